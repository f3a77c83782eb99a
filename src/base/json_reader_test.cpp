// parse against the reference reader: for every text the same value (number bits and text
// bytes included) or the same Problem, on the texts where the two could part (what simdjson
// refuses and the reference reader repairs, what simdjson accepts and the reference reader
// refuses or reads otherwise) and on random documents and random damage to them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reference.h"
#include "base/value.h"
#include "support/read_outcome.h"

namespace brevant {
namespace {

using testing::readOutcome;

void expectSameAsReference(std::string_view text) {
  EXPECT_EQ(readOutcome(parse(text)), readOutcome(parseReference(text)))
      << "text: " << stringify(Value(std::string(text)));
}

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, AgreesWithTheReferenceWhereTheReadersCouldPart) {
  using namespace std::string_literals;
  const std::string cases[] = {
      // Bad UTF-8, in values and keys: repaired to U+FFFD.
      "\"\xFF\"",
      "{\"a\xC3\":\"\xE4\xB8x\"}",
      "[\"\xC0\xAF\",\"\xED\xA0\x80\",\"\xF4\x90\x80\x80\",\"\x80\xED\x95\x9C\"]",
      "[1,\xFF]",
      // Lone surrogate escapes, in values and keys: U+FFFD; whole pairs stay.
      R"(["\ud800","a\uDC00b","\ud800\u0041","\ud800\ud800\udc00","\udc00\ud800"])",
      R"({"\ud800k":"\udfff","\ud83d\ude00":"\\ud800"})",
      // Nesting up to the limit is read, beyond it refused, also where simdjson's own
      // limit is higher.
      nested(1000, "[", "", "]"),
      nested(1001, "[", "", "]"),
      nested(1024, "[", "", "]"),
      nested(1025, "[", "", "]"),
      nested(500, "{\"\":[", "1", "]}"),
      nested(500, "{\"\":[", "{}", "]}"),
      nested(999, "[", "{\"a\":[]}", "]"),
      nested(999, "[", "{\"a\":1}", "]"),
      // Numbers at the edges of a double.
      "[1.7976931348623157e308,1.7976931348623158e308,1.7976931348623159e308]",
      "[-1.7976931348623157e308,-1.7976931348623159e308,1e308,1e309,-1e309]",
      "[4.9e-324,5e-324,2.4703282292062327e-324,2.4703282292062328e-324,2.4e-324]",
      "[2.2250738585072011e-308,2.2250738585072014e-308,1e-400,-1e-400,100000e-329]",
      // Integers: 2^53 neighbours, int64 and uint64 bounds and beyond, very long ones.
      "[9007199254740992,9007199254740993,9007199254740995,-9007199254740993]",
      "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,-18446744073709551616]",
      "[123456789012345678901234567890,-123456789012345678901234567890]",
      "1" + std::string(400, '0'),
      "-" + std::string(400, '9') + ".5",
      // Zero and its sign.
      "[-0,-0.0,-0e5,-0E-5,0e999999,-0e999999,-0.0000001e-330,0,0.0,-0.0e+0]",
      "-0",
      // Exponents and long mantissas.
      "[1E+2,1e-2,1e0,1E00000000000000000000002,0.000001e315,1.5e99999999999999999999999]",
      "[12345678901234567890123e-3,0.1000000000000000055511151231257827021181583404541015625]",
      "[7.2057594037927933e16,9007199254740993.0000000000000001,2.5e-1]",
      // Duplicate keys, sorted and not: the later one wins.
      R"({"b":1,"a":2,"b":{"x":3},"a":[4],"c":null,"c":"z","":0,"":1})",
      R"({"a":1,"b":2,"a":3})",
      // What the reference reader refuses itself, with its own error texts.
      "{\"a\":1}\0"s,
      "[1]\0junk"s,
      "[1,\0 2]"s,
      "\"a\0\""s,
      "1\0"s,
      "\xEF\xBB\xBF{}",
      "",
      "   ",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "1 2",
      "01",
      "1.",
      "-",
      "tru",
      "true1",
      "[\"a\x01\"]",
      "\"\\x\"",
      "{'a':1}",
      "NaN",
      "\"unclosed",
      "[1e400,01e400]",
      R"(["\ud800",)",
      "[\"\xFF\",]",
      // Plain documents, including scalars at the top and escapes.
      R"( {"s":"x\u00e9\n","n":-12,"f":1.5e2,"t":true,"f2":false,"z":null,"a":[1,[2],{}]} )",
      R"(["\u0000\u001f\"\\\/\b\f\n\r\t","한글 😀",""])",
      "\"top\"",
      "true",
      "null",
      "42",
  };
  for (const std::string& text : cases) expectSameAsReference(text);
}

// Random documents with the pieces where the readers could part, written with random white
// space, then the same texts damaged at random (bytes changed, dropped, or inserted).
class RandomDocument {
 public:
  explicit RandomDocument(uint64_t seed) : rng_(seed) {}

  std::string text(int depth) {
    switch (pick(depth > 6 ? 3 : 5)) {
      case 0:
        return number();
      case 1:
        return string();
      case 2:
        return pick(3) == 0 ? "null" : pick(2) == 0 ? "true" : "false";
      case 3: {
        std::string s = "[" + space();
        for (size_t i = 0, n = pick(5); i < n; ++i) {
          if (i > 0) s += "," + space();
          s += text(depth + 1) + space();
        }
        return s + "]";
      }
      default: {
        std::string s = "{" + space();
        for (size_t i = 0, n = pick(5); i < n; ++i) {
          if (i > 0) s += "," + space();
          s += string() + space() + ":" + space() + text(depth + 1) + space();
        }
        return s + "}";
      }
    }
  }

  std::string damaged(std::string s) {
    for (size_t i = 0, n = 1 + pick(3); i < n && !s.empty(); ++i) {
      size_t at = pick(s.size());
      switch (pick(3)) {
        case 0:
          s[at] = static_cast<char>(pick(256));
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, "\"\\{}[],:-0e.\xFF\xED"[pick(14)]);
          break;
      }
    }
    return s;
  }

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  std::string space() {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return spaces[pick(7)];
  }

  std::string number() {
    static const char* edges[] = {"-0",
                                  "-0.0",
                                  "0e999",
                                  "1e309",
                                  "-1e309",
                                  "1e-400",
                                  "-1e-400",
                                  "5e-324",
                                  "2.4703282292062327e-324",
                                  "1.7976931348623158e308",
                                  "1.7976931348623159e308",
                                  "9007199254740993",
                                  "18446744073709551615",
                                  "18446744073709551616",
                                  "-9223372036854775809",
                                  "123456789012345678901234567890",
                                  "0.1000000000000000055511151231257827"};
    if (pick(3) == 0) return edges[pick(std::size(edges))];
    std::string s = pick(2) == 0 ? "-" : "";
    s += pick(4) == 0 ? "0" : std::to_string(1 + pick(9));
    for (size_t i = 0, n = pick(22); i < n; ++i) s += static_cast<char>('0' + pick(10));
    if (pick(2) == 0) {
      s += ".";
      for (size_t i = 0, n = 1 + pick(20); i < n; ++i) s += static_cast<char>('0' + pick(10));
    }
    if (pick(2) == 0) {
      s += pick(2) == 0 ? "e" : "E";
      static const char* signs[] = {"", "+", "-"};
      s += signs[pick(3)];
      s += std::to_string(pick(2) == 0 ? pick(30) : pick(400));
    }
    return s;
  }

  std::string string() {
    static const char* pieces[] = {"a",
                                   "key",
                                   "b",
                                   "한글",
                                   "😀",
                                   "\\n",
                                   "\\\"",
                                   "\\\\",
                                   "\\u00e9",
                                   "\\u0000",
                                   "\\ud800",
                                   "\\udc00",
                                   "\\ud83d\\ude00",
                                   "\xFF",
                                   "\xC3",
                                   "\xED\xA0\x80",
                                   "\xF0\x9F\x98",
                                   "/"};
    std::string s = "\"";
    for (size_t i = 0, n = pick(4); i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s + "\"";
  }

  std::mt19937_64 rng_;
};

TEST(JsonReader, AgreesWithTheReferenceOnRandomAndDamagedDocuments) {
  RandomDocument random(20);
  for (int i = 0; i < 3000; ++i) {
    std::string text = random.text(0);
    expectSameAsReference(text);
    expectSameAsReference(random.damaged(text));
    if (HasFailure()) break;
  }
}

// A text past the size read with the thread's kept parser, and a small one after it: both
// read by a parser of their own or the kept one, with the same outcomes.
TEST(JsonReader, ReadsLargeAndSmallTextsAlike) {
  std::string filler;
  for (int i = 0; i < 55; ++i) filler += "한글 \\ud83d\\ude00 x";
  std::string large = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) large += ',';
    large += R"({"id":)" + std::to_string(i) + R"(,"text":")" + filler + "\"}";
  }
  large += "]";
  ASSERT_GT(large.size(), size_t{64} << 10);
  expectSameAsReference(large);
  Result<Value> v = parse(large);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 100u);
  EXPECT_TRUE(str(v->at(99), "text").starts_with("한글 😀 x한글"));
  large.back() = ',';
  expectSameAsReference(large);
  expectSameAsReference(R"({"small":[1,2]})");
}

}  // namespace
}  // namespace brevant
