// What a JSON reader made of a text, written so that two different outcomes never give the
// same text: the Problem's message, or the value with each number as the bits of its double
// (0 and -0, and the infinities, differ) and each text as its length and raw bytes. Used to
// show that two readers agree on a text, value for value and error text for error text.
// Header-only, so that the fuzz targets, which link no test library, can use it too.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/value.h"

namespace brevant::testing {

inline void appendOutcome(std::string& out, const Value& v) {
  auto text = [&out](const std::string& s) {
    out += 's' + std::to_string(s.size()) + ':';
    out += s;
  };
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Type::Number: {
      char bits[24];
      std::snprintf(bits, sizeof bits, "n%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.asNumber())));
      out += bits;
      return;
    }
    case Value::Type::String:
      text(v.asString());
      return;
    case Value::Type::Object:
      out += '{';
      for (const auto& [key, item] : v.asObject()) {
        text(key);
        out += ':';
        appendOutcome(out, item);
        out += ',';
      }
      out += '}';
      return;
    case Value::Type::Array:
      out += '[';
      for (const Value& item : v.asArray()) {
        appendOutcome(out, item);
        out += ',';
      }
      out += ']';
      return;
  }
}

inline std::string readOutcome(const Result<Value>& r) {
  if (!r) return "problem " + std::string(kindName(r.error().Kind)) + ": " + r.error().Message;
  std::string out = "value ";
  appendOutcome(out, *r);
  return out;
}

}  // namespace brevant::testing
