/*
 * Checks the JSON scanner, which hands back pieces of a text as they were written, against the
 * full reader on the same input. The first test runs a table of texts through both and expects one
 * verdict. The later ones pin down what the scanner returns: member and item text, order, repeated
 * keys and lookups along a path. The tests share no state, and each keeps its text alive while it
 * looks at the results.
 */
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/value.h"

namespace brevant {
namespace {

// The object counts as the first level and arrays make up the rest: nested(3) gives {"a":[[0]]}.
std::string nested(size_t levels, std::string_view inner = "") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += i == 0 ? "{\"a\":" : "[";
  s += inner.empty() ? "0" : inner;
  // Closes from the inside out. The test runs before the decrement, so the body sees levels - 1
  // down to 0, and zero levels skip it.
  for (size_t i = levels; i-- > 0;) s += i == 0 ? "}" : "]";
  return s;
}

// The scanner accepts exactly what the reader accepts as an object, so every case is checked
// against parse as well as against the expected answer.
TEST(JsonScan, AcceptsExactlyTheObjectsParseAccepts) {
  struct Case {
    const char* name;
    // A std::string, since a C string would end at the NUL byte of one case; that case passes its
    // length of 10 for the same reason.
    std::string text;
    bool ok;
  } cases[] = {
      {"an empty object with blanks around", " \t{ }\r\n", true},
      {"every kind of value",
       R"({"s":"x","n":-1.5e+3,"z":0,"t":true,"f":false,"u":null,"a":[],"o":{}})", true},
      {"escapes of every kind", R"({"k\"\\\/\b\f\n\r\t\u00e9":"\ud800 \uD83D\uDE00"})", true},
      {"brackets inside strings", R"({"a":"}]","b":["{[",{"c":"]"}]})", true},
      {"an object closed by a bracket", R"({"a":1])", false},
      {"an array closed by a brace", R"({"a":[1}})", false},
      {"a nested object closed by a bracket", R"({"a":{"b":1]})", false},
      {"an unterminated string", R"({"a":"x})", false},
      {"an unterminated key", R"({"a)", false},
      {"an escape cut at the end", "{\"a\":\"x\\", false},
      {"an unknown escape", R"({"a":"\x"})", false},
      {"a short unicode escape", R"({"a":"\u12g4"})", false},
      {"a raw control character", "{\"a\":\"x\ty\"}", false},
      {"a NUL byte in a string", std::string("{\"a\":\"x\0\"}", 10), false},
      {"a bare word", R"({"a":undefined})", false},
      {"a misspelt literal", R"({"a":nul})", false},
      {"a number with a leading zero", R"({"a":01})", false},
      {"a number without digits after the point", R"({"a":1.})", false},
      {"a plus sign", R"({"a":+1})", false},
      {"a missing colon", R"({"a" 1})", false},
      {"a trailing comma", R"({"a":1,})", false},
      {"a key that is not a string", R"({a:1})", false},
      {"text after the object", R"({"a":1} x)", false},
      {"two objects", R"({}{})", false},
      {"an array is no object", "[1]", false},
      {"a byte order mark", "\xEF\xBB\xBF{}", false},
      {"blank text", "  ", false},
      {"nested to the limit", nested(kJsonMaxDepth), true},
      {"nested past the limit", nested(kJsonMaxDepth + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonMembers(c.text).has_value(), c.ok);
    auto parsed = parse(c.text);
    // Parsing alone is not enough: "[1]" parses but is no object, so both sides must say false.
    EXPECT_EQ(parsed && parsed->isObject(), c.ok);
  }
}

TEST(JsonScan, MembersKeepTheirRawTextAndOrder) {
  // Keys come back unescaped, values untouched: 1.50 keeps its zero and the array its inner
  // blanks, while blanks around a value are dropped.
  auto members = jsonMembers(R"( { "b" : 1.50 , "a\"b":[ 1, {"c":"]"} ],"가":"x}", "e":{ } } )");
  ASSERT_TRUE(members);
  // Must stop the test on a mismatch, as the loop below indexes four members.
  ASSERT_EQ(members->size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"b", "1.50"}, {"a\"b", R"([ 1, {"c":"]"} ])"}, {"가", R"("x}")"}, {"e", "{ }"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*members)[i].key, want[i].first);
    EXPECT_EQ((*members)[i].value, want[i].second);
  }
  auto items = jsonItems(R"([ 1e2 ,"x, y",[],{"a":[2]} ])");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string_view>{"1e2", "\"x, y\"", "[]", R"({"a":[2]})"}));
  EXPECT_FALSE(jsonItems(R"([1,2})"));
  EXPECT_FALSE(jsonItems(R"({"a":1})"));
}

// A repeated key is kept by the scanner and resolved as parse resolves it: the last wins,
// also on the way down a path.
TEST(JsonScan, TheLastOfRepeatedKeysWins) {
  std::string text = R"({"p":{"x":1},"p":{"x":2,"x":3},"q":0})";
  auto members = jsonMembers(text);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 3u);
  EXPECT_EQ(jsonMember(*members, "p"), R"({"x":2,"x":3})");
  EXPECT_FALSE(jsonMember(*members, "r"));
  std::vector<std::string> path = {"p", "x"};
  // The second p is entered and its last x taken; a first match would give 1.
  EXPECT_EQ(jsonValueAt(text, path), "3");
  EXPECT_EQ(stringify(*parse(text)), R"({"p":{"x":3},"q":0})");

  // Here q holds the number 0, so there is nothing to step into.
  std::vector<std::string> missing = {"q", "x"};
  EXPECT_FALSE(jsonValueAt(text, missing));
  // An empty path gives the whole value without outer blanks, and it need not be an object; the
  // text must still be valid.
  EXPECT_EQ(jsonValueAt(" [1] ", {}), "[1]");
  EXPECT_FALSE(jsonValueAt("[1", {}));
}

}  // namespace
}  // namespace brevant
