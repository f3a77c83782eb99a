// parse: simdjson's validating DOM reader for the text it accepts, with Value built straight
// from its document, and the reference reader (json.cpp) for everything else. simdjson
// refuses what the reference reader repairs (bad UTF-8 bytes, lone surrogate escapes,
// numbers beyond a double) and what it refuses (a NUL byte and a byte order mark among
// them), so handing over every refusal keeps the values, the repairs and the error texts
// exactly the reference reader's. The one place where simdjson accepts text the reference
// reader refuses is checked while building: nesting deeper than kJsonMaxDepth (simdjson
// allows a little more). Duplicate keys are kept by simdjson and resolved here as the
// reference reader resolves them.
#include <simdjson.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_reference.h"
#include "base/value.h"

namespace brevant {

namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read with a parser kept by the thread, so the frequent small
// reads (agent lines, request bodies, settings) reuse its buffers, which halves simdjson's
// part for a line of a few hundred bytes. A larger text gets a parser of its own, freed at
// once: a parser's buffers take about 16 times the largest text it read, which a kept one
// would hold for as long as its thread lives.
constexpr size_t kKeptParserLimit = size_t{16} << 10;

// Builds out from e; false when a container would be nested deeper than the reference
// reader allows (depth counts the containers around e).
bool build(dom::element e, Value& out, size_t depth) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      if (depth >= kJsonMaxDepth) return false;
      dom::object fields = e.get_object().value_unsafe();
      // The members are built in place in the object's array, sized once; simdjson's count
      // stops at 0xFFFFFF, where the fields are counted instead.
      size_t count = fields.size();
      if (count >= 0xFFFFFF) {
        count = 0;
        for (dom::key_value_pair field : fields) {
          (void)field;
          ++count;
        }
      }
      Object::Builder items(count);
      for (dom::key_value_pair field : fields) {
        if (!build(field.value, items.add(field.key), depth + 1)) return false;
      }
      // Keys nearly always come sorted (every text we write has them so); when they do not,
      // finish() sorts them and a later duplicate key wins, as in JSON.parse.
      out = Value(items.finish());
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth >= kJsonMaxDepth) return false;
      dom::array list = e.get_array().value_unsafe();
      Array items;
      items.reserve(list.size());
      for (dom::element item : list) {
        if (!build(item, items.emplace_back(), depth + 1)) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case dom::element_type::STRING:
      out = Value(e.get_string().value_unsafe());
      return true;
    // Integers convert to the nearest double, as the reference reader converts them.
    case dom::element_type::INT64:
      out = Value(static_cast<double>(e.get_int64().value_unsafe()));
      return true;
    case dom::element_type::UINT64:
      out = Value(static_cast<double>(e.get_uint64().value_unsafe()));
      return true;
    case dom::element_type::DOUBLE:
      out = Value(e.get_double().value_unsafe());
      return true;
    case dom::element_type::BOOL:
      out = Value(e.get_bool().value_unsafe());
      return true;
    case dom::element_type::NULL_VALUE:
      out = Value();
      return true;
  }
  return false;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  thread_local dom::parser kept;
  dom::parser own;
  dom::parser& parser = text.size() <= kKeptParserLimit ? kept : own;
  dom::element root;
  // The text is copied into the parser's padded buffer: simdjson reads a little past the end.
  if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
    Value v;
    if (build(root, v, 0)) return v;
  }
  return parseReference(text);
}

}  // namespace brevant
