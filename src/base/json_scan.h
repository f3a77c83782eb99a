// Reading the members of a JSON object text, or the items of an array text, without building
// a Value: each member's key and the raw text of its value exactly as written, so that JSON
// an agent sent can be shown in its own member order and number spelling.
//
// The scanner is strict: it accepts exactly the texts parse accepts (the grammar of RFC 8259,
// brackets matched, nesting no deeper than kJsonMaxDepth), so a raw span it hands out is
// always a whole, well-formed JSON value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct JsonMember {
  std::string key;  // decoded as parse decodes it
  std::string_view value;  // the raw text of the value, without the blanks around it
};

// The members of the object that is the whole text (blanks around it allowed), in text
// order with repeated keys kept; none when the text is not one well-formed JSON object.
std::optional<std::vector<JsonMember>> jsonMembers(std::string_view text);

// The raw items of the array that is the whole text; none when the text is not one
// well-formed JSON array.
std::optional<std::vector<std::string_view>> jsonItems(std::string_view text);

// The raw value of the member named key, the last one when the key is repeated (as parse
// keeps it); none when there is no such member.
std::optional<std::string_view> jsonMember(const std::vector<JsonMember>& members,
                                           std::string_view key);

// The raw value reached from the object text through the members named by path in turn
// (an empty path: the text itself, when it is one well-formed value); none when a step is
// missing or not an object.
std::optional<std::string_view> jsonValueAt(std::string_view text,
                                            std::span<const std::string> path);

}  // namespace brevant
