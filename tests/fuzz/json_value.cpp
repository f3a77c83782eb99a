// Fuzz target of the JSON value: whatever the bytes, the reader and the writers keep what
// value.h promises.
// - parse accepts exactly the texts that are JSON by its grammar (RFC 8259) and nested at most
//   1000 levels deep, as the raw scanner (json_scan.h), written apart from the reader,
//   recognises them.
// - Text parse accepts is written by stringify as valid UTF-8 that reads back as the same
//   value (a number beyond a double was Infinity and comes back as null), and writing that
//   again gives the same text; stringifyState writes no raw '<', '>' or '&' and reads back as
//   stringify's text does; indent reads back as the same value.
// - indentRaw gives, for text parse accepts, text that reads as the very same value; for text
//   it refuses, the text unchanged ("{}" when blank). Its re-indenting step alone, given any
//   bytes, changes nothing but the white space between tokens.
// - The raw scanner's members and items: an object or array exactly where parse gives one,
//   and each member's raw value, the last of a repeated key, reads as the parsed member.
// - The bytes as a text (a value and a key), and their first eight bytes as a double, come
//   back from the writers as they were (bad UTF-8 bytes as U+FFFD).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "base/reindent.h"
#include "base/text.h"
#include "base/value.h"

namespace {

using brevant::Result;
using brevant::Value;

std::string_view input;  // for the report of a failed check

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_value: check failed: %s\ninput as a JSON text: %s\n", what,
               brevant::stringify(Value(std::string(input))).c_str());
  std::abort();
}
#define CHECK(cond) check((cond), #cond)

// Whether b is what a becomes when written as JSON and read back: the same, except that a
// number that is not finite was written as null.
bool sameAfterWriting(const Value& a, const Value& b) {
  switch (a.type()) {
    case Value::Type::Number:
      if (!std::isfinite(a.asNumber())) return b.isNull();
      return b.isNumber() && a.asNumber() == b.asNumber();
    case Value::Type::Array: {
      if (!b.isArray() || a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameAfterWriting(a.asArray()[i], b.asArray()[i])) return false;
      }
      return true;
    }
    case Value::Type::Object: {
      if (!b.isObject() || a.size() != b.size()) return false;
      auto j = b.asObject().begin();
      for (const auto& [key, item] : a.asObject()) {
        if (key != j->first || !sameAfterWriting(item, j->second)) return false;
        ++j;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool validUTF8(std::string_view s) { return brevant::validUTF8(s) == s; }

bool noHtmlCharacters(std::string_view s) { return s.find_first_of("<>&") == std::string::npos; }

std::string nonSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The writers and the reader on a value parse gave.
void checkParsed(const Value& v) {
  std::string text = brevant::stringify(v);
  CHECK(validUTF8(text));
  Result<Value> back = brevant::parse(text);
  CHECK(back.has_value());
  CHECK(sameAfterWriting(v, *back));
  CHECK(brevant::stringify(*back) == text);

  std::string state = brevant::stringifyState(v);
  CHECK(noHtmlCharacters(state));
  Result<Value> stateBack = brevant::parse(state);
  CHECK(stateBack.has_value());
  CHECK(*stateBack == *back);

  Result<Value> indented = brevant::parse(brevant::indent(v));
  CHECK(indented.has_value());
  CHECK(sameAfterWriting(v, *indented));
}

// The writers on values made from the bytes directly, as the server makes texts that never
// went through the reader: a text, a key and a double.
void checkMade(std::string_view bytes) {
  std::string repaired = brevant::validUTF8(bytes);
  for (const Value& v : {Value(std::string(bytes)), Value::object({{std::string(bytes), 1}})}) {
    std::string text = brevant::stringify(v);
    CHECK(validUTF8(text));
    Result<Value> back = brevant::parse(text);
    CHECK(back.has_value());
    CHECK(v.isString() ? back->asString() == repaired : back->contains(repaired));
    std::string state = brevant::stringifyState(v);
    CHECK(noHtmlCharacters(state));
    Result<Value> stateBack = brevant::parse(state);
    CHECK(stateBack.has_value() && *stateBack == *back);
  }
  if (bytes.size() >= sizeof(double)) {
    double d;
    std::memcpy(&d, bytes.data(), sizeof d);
    std::string text = brevant::stringify(Value(d));
    Result<Value> back = brevant::parse(text);
    CHECK(back.has_value());
    CHECK(sameAfterWriting(Value(d), *back));
    CHECK(brevant::stringify(*back) == text);
  }
}

// The raw scanner on the same bytes, against what parse made of them.
void checkScanned(std::string_view bytes, const Result<Value>& v) {
  auto members = brevant::jsonMembers(bytes);
  CHECK(members.has_value() == (v && v->isObject()));
  CHECK(brevant::jsonItems(bytes).has_value() == (v && v->isArray()));
  if (!members) return;
  for (const brevant::JsonMember& m : *members) {
    CHECK(v->contains(m.key));
    Result<Value> member = brevant::parse(*brevant::jsonMember(*members, m.key));
    CHECK(member.has_value() && *member == v->get(m.key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  input = bytes;

  CHECK(nonSpace(brevant::detail::reindent(bytes)) == nonSpace(bytes));

  Result<Value> v = brevant::parse(bytes);
  CHECK(v.has_value() == brevant::jsonValueAt(bytes, {}).has_value());
  std::string raw = brevant::indentRaw(bytes);
  if (v) {
    checkParsed(*v);
    Result<Value> rawBack = brevant::parse(raw);
    CHECK(rawBack.has_value());
    CHECK(*rawBack == *v);
  } else {
    CHECK(raw == (brevant::blank(bytes) ? std::string_view("{}") : bytes));
  }

  checkScanned(bytes, v);
  checkMade(bytes);
  return 0;
}
