#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/reindent.h"
#include "base/value.h"

namespace brevant {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

Value mustParse(std::string_view text) {
  Result<Value> r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().Message);
  return r ? *r : Value();
}

TEST(Stringify, SortsKeysAndLeavesHtmlAlone) {
  Value v = Value::object({{"b", 1}, {"a", "<b>&</b>"}});
  EXPECT_EQ(stringify(v), R"({"a":"<b>&</b>","b":1})");
  EXPECT_EQ(stringifyState(v), R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e","b":1})");
  // Byte order: upper case before lower case, shorter prefix first, UTF-8 after ASCII.
  Value keys = Value::object({{"b", 0}, {"B", 0}, {"ab", 0}, {"a", 0}, {"가", 0}, {"z", 0}});
  EXPECT_EQ(stringify(keys), R"({"B":0,"a":0,"ab":0,"b":0,"z":0,"가":0})");
}

TEST(Stringify, NonFiniteNumbersAreNullInPlace) {
  double nan = std::nan("");
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(stringify(Value(nan)), "null");
  EXPECT_EQ(stringify(Value(-inf)), "null");
  EXPECT_EQ(stringify(Value::object({{"a", nan}, {"b", Value::array({1, inf, 2})}})),
            R"({"a":null,"b":[1,null,2]})");
}

TEST(Stringify, NumbersAsJavaScriptWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1, "1"},
      {-0.0, "0"},
      {0, "0"},
      {-5, "-5"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740991, "9007199254740991"},
      {9007199254740993.0, "9007199254740992"},
      {1e16, "10000000000000000"},
      {1776000000000, "1776000000000"},
      {3.14159, "3.14159"},
      {1.0 / 3, "0.3333333333333333"},
      {100.25, "100.25"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(stringify(Value(c.v)), c.want) << c.want;
}

TEST(Stringify, EscapesAsJSONStringify) {
  std::string text = "q\" b\\ \b\f\n\r\t";
  text += std::string("\x00\x01\x1f\x7f", 4);
  text += "\u2028\u2029 한글 😀 é";
  EXPECT_EQ(stringify(Value(text)),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\u2028\u2029 한글 😀 é\"");
  // Keys are escaped the same way.
  EXPECT_EQ(stringify(Value::object({{"a\nb", 1}})), R"({"a\nb":1})");
}

// Plain ASCII is scanned in words of eight bytes: a byte that needs escaping or checking
// must be seen at every position of a word, in the first, a middle and the last word, and
// in the bytes after the last whole word.
TEST(Stringify, EscapesAtEveryPositionOfALongText) {
  struct Case {
    std::string in;
    std::string plain;  // as stringify writes it
    std::string state;  // as stringifyState writes it
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\xFF", kFFFD, kFFFD},
      {"\xE4\xB8", kFFFD + kFFFD, kFFFD + kFFFD},
      {"é", "é", "é"},
      {"한", "한", "한"},
      {"😀", "😀", "😀"},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 27; ++at) {
      std::string text(27, 'a');
      text.insert(at, c.in);
      // Built by appending: GCC 12 warns falsely (-Wrestrict) about "\"" + std::string.
      std::string head = "\"";
      head += text.substr(0, at);
      std::string tail = text.substr(at + c.in.size()) + "\"";
      EXPECT_EQ(stringify(Value(text)), head + c.plain + tail) << c.plain << " at " << at;
      EXPECT_EQ(stringifyState(Value(text)), head + c.state + tail) << c.state << " at " << at;
    }
  }
}

// The text is scanned sixteen bytes at a time for bytes to escape and bytes that start
// multi-byte characters. Each case is written into texts of plain ASCII, Korean, emoji and
// mixes of them, of every length up to a few words of sixteen, at every character boundary,
// so that it falls at every place of a word, across the end of a word and in the bytes after
// the last whole word; characters around it run across word ends too.
TEST(Stringify, EscapesAmongMultiByteTextAtEveryPlace) {
  struct Case {
    std::string in;
    std::string plain;  // as stringify writes it
    std::string state;  // as stringifyState writes it
  };
  const Case cases[] = {
      {"", "", ""},
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\t", "\\t", "\\t"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\x7f"},
      {"<&>", "<&>", "\\u003c\\u0026\\u003e"},
      {"\xFF", kFFFD, kFFFD},
      {"\xE4\xB8", kFFFD + kFFFD, kFFFD + kFFFD},  // a character cut short
      {"\xC0\xAF", kFFFD + kFFFD, kFFFD + kFFFD},  // an overlong form
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD},  // a lone surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD,
       kFFFD + kFFFD + kFFFD + kFFFD},  // beyond U+10FFFF
      {"\x80", kFFFD, kFFFD},  // a continuation byte alone
      {"é\"한\n😀", "é\\\"한\\n😀", "é\\\"한\\n😀"},
  };
  const std::string units[] = {"a", "한", "a한", "😀", "é", "ab😀", "\u2028"};
  for (const std::string& unit : units) {
    for (size_t count = 0; count * unit.size() <= 52; ++count) {
      for (size_t at = 0; at <= count; ++at) {
        std::string head, tail;
        for (size_t i = 0; i < at; ++i) head += unit;
        for (size_t i = at; i < count; ++i) tail += unit;
        for (const Case& c : cases) {
          Value text(head + c.in + tail);
          EXPECT_EQ(stringify(text), "\"" + head + c.plain + tail + "\"")
              << c.plain << " after " << at << " of " << count << " " << unit;
          EXPECT_EQ(stringifyState(text), "\"" + head + c.state + tail + "\"")
              << c.state << " after " << at << " of " << count << " " << unit;
        }
      }
    }
  }
}

TEST(Stringify, BadBytesInTextBecomeFFFD) {
  // Texts made in the server (not read from JSON) can still hold bad bytes; the written
  // JSON must stay valid UTF-8.
  EXPECT_EQ(stringify(Value("a\xFF" + std::string("b\xE4\xB8"))),
            "\"a" + kFFFD + "b" + kFFFD + kFFFD + "\"");
}

TEST(Indent, TwoBlanksPerLevelAsJSONStringify) {
  Value v = Value::object({{"b", Value::array({1, Value::object(), Value::array()})},
                           {"a", Value::object({{"x", "y"}})},
                           {"c", std::nan("")}});
  EXPECT_EQ(indent(v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": \"y\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": null\n"
            "}");
  EXPECT_EQ(indent(Value::object()), "{}");
  EXPECT_EQ(indent(Value::array()), "[]");
  EXPECT_EQ(indent(Value("<")), "\"<\"");
}

TEST(Parse, ReadsEveryKindAndNumbersAsDoubles) {
  Value v = mustParse(R"( {"s":"x\u00e9\n","n":-12,"f":1.5e2,"t":true,"f2":false,"z":null,
                          "a":[1,[2],{}],"o":{"k":"v"}} )");
  EXPECT_EQ(str(v, "s"), "xé\n");
  EXPECT_EQ(num(v, "n"), -12);
  EXPECT_EQ(num(v, "f"), 150);
  EXPECT_TRUE(boolean(v, "t"));
  EXPECT_TRUE(v["f2"].isBool());
  EXPECT_TRUE(v.contains("z"));
  EXPECT_TRUE(v["z"].isNull());
  EXPECT_EQ(v["a"].size(), 3u);
  EXPECT_EQ(v["a"].at(1).at(0).asNumber(), 2);
  EXPECT_EQ(str(obj(v, "o"), "k"), "v");
  EXPECT_TRUE(mustParse("\"top\"").isString());
  EXPECT_EQ(mustParse("42").asNumber(), 42);
}

TEST(Parse, LargeIntegersRoundAsJavaScriptDoes) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1, ties to even
      {"9007199254740995", 9007199254740996.0},  // ties to even, upwards
      {"18446744073709551615", 18446744073709551616.0},  // uint64 max
      {"-9223372036854775808", -9223372036854775808.0},  // int64 min
      {"123456789012345678901234567890", 1.2345678901234568e29},  // beyond uint64
      {"-123456789012345678901234567890", -1.2345678901234568e29},
      {"1e308", 1e308},
      {"5e-324", 5e-324},
  };
  for (const Case& c : cases) {
    Value v = mustParse(c.text);
    ASSERT_TRUE(v.isNumber()) << c.text;
    EXPECT_EQ(v.asNumber(), c.want) << c.text;
  }
  EXPECT_EQ(stringify(mustParse("123456789012345678901234567890")), "1.2345678901234568e+29");
}

TEST(Parse, NumbersBeyondADoubleReadAsJavaScriptDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  std::string huge = "1";
  huge.append(400, '0');
  struct Case {
    std::string text;
    double want;  // for 0, the sign is checked too
  };
  const Case cases[] = {
      {"1e309", inf},
      {"-1e309", -inf},
      {"1E+400", inf},
      {"-1.5e99999999999999999999999", -inf},
      {huge, inf},
      {"-" + huge + ".5", -inf},
      {"0.000001e315", inf},
      {"1.7976931348623159e308", inf},  // rounds past the largest double
      {"1.7976931348623158e308", 1.7976931348623157e308},  // rounds down to it
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"-0.0000001e-330", -0.0},
      {"100000e-329", 0.0},  // 1e-324, below half the smallest double
      {"0e999999", 0.0},
      {"-0e999999", -0.0},
  };
  for (const Case& c : cases) {
    Value v = mustParse(c.text);
    ASSERT_TRUE(v.isNumber()) << c.text;
    EXPECT_EQ(v.asNumber(), c.want) << c.text;
    EXPECT_EQ(std::signbit(v.asNumber()), std::signbit(c.want)) << c.text;
  }
  // Each literal lands in its own place, among strings and keys that look like numbers, and
  // the writers give null for it.
  Value v = mustParse(R"({"1e400":[1,1e400,"-1e400",2,-1e999,{"k":1e309}],"n":3})");
  EXPECT_EQ(stringify(v), R"({"1e400":[1,null,"-1e400",2,null,{"k":null}],"n":3})");
  EXPECT_EQ(v["1e400"].at(1).asNumber(), inf);
  EXPECT_EQ(v["1e400"].at(4).asNumber(), -inf);
  EXPECT_EQ(indent(Value::array({inf})), "[\n  null\n]");
  // Both repairs in one text, in either order.
  for (const char* text : {R"([1e400,"\ud800"])", R"(["\ud800",1e400])"}) {
    Value both = mustParse(text);
    EXPECT_EQ(stringify(both),
              text[1] == '1' ? "[null,\"" + kFFFD + "\"]" : "[\"" + kFFFD + "\",null]")
        << text;
  }
}

// One table for the reader and indentRaw, which must accept exactly the same texts: NUL
// bytes (where nlohmann's reader stops as if the text had ended), control characters, a
// byte order mark, numbers beyond a double, and texts that only look like those.
TEST(Json, ParseAndIndentRawAcceptTheSameTexts) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{\"a\":1}\0junk"s, false},
      {"{\"a\":1}\0"s, false},
      {"\0{\"a\":1}"s, false},
      {"[1,\0 2]"s, false},
      {"[1\0]"s, false},
      {"{\"a\"\0:1}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"\"\0\""s, false},
      {"\0"s, false},
      {"{\"a\":1} \n\0 \n"s, false},
      {"[\"a\x01\"]", false},
      {"[\"tab\there\"]", false},
      {"[\"line\nbreak\"]", false},
      {"[\"\x1f\"]", false},
      {"[1]\x01", false},
      {"\xEF\xBB\xBF{}", false},
      {"[1e400,01e400]", false},
      {"[1e400,1e400 1]", false},
      {"[1e400,1e400x]", false},
      {"[1e400,-01e400]", false},
      {"[1e400,]", false},
      {"{\"a\":1} \n\t ", true},
      {" [1] \r\n", true},
      {"[\"\x7f\"]", true},
      {"[\"\\u0000\\u001f\"]", true},
      {"[1e309,-1e309]", true},
      {"{\"a\":1e400}\n", true},
      {"[1e-400,-1e-400]", true},
      {"1e99999999999999999999999", true},
      {"[\"1e400\",1e400]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<Value> parsed = parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid);
    std::string raw = indentRaw(c.text);
    if (!c.valid) {
      EXPECT_EQ(raw, c.text);
      continue;
    }
    Result<Value> again = parse(raw);
    ASSERT_TRUE(again.has_value()) << raw;
    EXPECT_EQ(*again, *parsed);
  }
  EXPECT_EQ(indentRaw("[1e309,-1e-400]\n"), "[\n  1e309,\n  -1e-400\n]\n");
  Result<Value> r = parse("{\"a\":1}\0junk"s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "invalid JSON: NUL byte at offset 7");
}

// The re-indenting step alone, on bytes that are not JSON: it stays within the text, ends,
// and changes nothing but the white space between tokens.
TEST(Reindent, AnyBytesOnlyChangeWhiteSpace) {
  using namespace std::string_literals;
  auto nonSpace = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
  };
  const std::string cases[] = {
      "{\"a\":1}\0junk"s, "{\0}"s, "[\0"s,    "\"abc"s,    "\"abc\\"s, "[\"a\\\"]"s,
      "]]]]}"s,           "}{"s,   "[ }"s,    "{ \0 }"s,   ":,:,"s,    "\"\0\" \0 "s,
      "[1,\0 2]"s,        "\0"s,   "tru\0e"s, "\\\"\"\\"s, "[[[[[["s,  "{\"a\":[}]"s,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // In a buffer of its exact size, so that a read past its end is caught.
    auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    EXPECT_EQ(nonSpace(detail::reindent({bytes.get(), text.size()})), nonSpace(text));
  }
  // Far deeper than the reader allows: the indentation stops growing at its limit.
  std::string deep = std::string(5000, '[') + "1";
  EXPECT_LT(detail::reindent(deep).size(), deep.size() * 2002);
}

TEST(Parse, LaterDuplicateKeyWins) {
  Value v = mustParse(R"({"a":1,"b":2,"a":{"x":3}})");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(num(obj(v, "a"), "x"), 3);
  EXPECT_EQ(stringify(v), R"({"a":{"x":3},"b":2})");
}

TEST(Parse, InvalidUTF8BecomesOneFFFDPerByte) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"\xFF", kFFFD},
      {"a\xC3", "a" + kFFFD},  // truncated 2-byte
      {std::string("\xE4\xB8") + "a", kFFFD + kFFFD + "a"},  // truncated 3-byte
      {"\xC0\xAF", kFFFD + kFFFD},  // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},  // encoded surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {std::string("\x80") + "한", kFFFD + "한"},  // stray continuation
      {"ok 한글 😀", "ok 한글 😀"},  // valid stays as it is
  };
  for (const Case& c : cases) {
    Value v = mustParse("{\"k\":\"" + c.bytes + "\",\"" + c.bytes + "\":1}");
    EXPECT_EQ(str(v, "k"), c.want);
    EXPECT_TRUE(v.contains(c.want));
  }
}

TEST(Parse, LoneSurrogateEscapesBecomeFFFD) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("a\uDC00b")", "a" + kFFFD + "b"},
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ud800\ud800\udc00")", kFFFD + "\xF0\x90\x80\x80"},  // second pair is whole
      {R"("\udc00\ud800")", kFFFD + kFFFD},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("x\ud800")", "x" + kFFFD},
  };
  for (const Case& c : cases) EXPECT_EQ(mustParse(c.text).asString(), c.want) << c.text;
  // Also in keys and deep inside.
  Value v = mustParse(R"({"a":[{"\ud800k":"\udfff"}]})");
  EXPECT_EQ(str(v["a"].at(0), kFFFD + "k"), kFFFD);
}

TEST(Parse, ErrorsAreProblems) {
  for (const char* bad : {"", "  ", "{", "{\"a\":}", "[1,]", "nul", "{'a':1}", "1 2", "NaN",
                          "\"a\x01\"", "// c\n1", "\"\\x\""}) {
    Result<Value> r = parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
    EXPECT_TRUE(r.error().Message.starts_with("invalid JSON: ")) << r.error().Message;
    EXPECT_EQ(r.error().Message.find("[json.exception"), std::string::npos);
  }
}

TEST(Parse, RefusesNestingTooDeepForTheStack) {
  std::string deep(100000, '[');
  Result<Value> r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message.find("nesting"), std::string::npos);
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse(fine).has_value());
}

TEST(Json, RoundTrips) {
  const char* texts[] = {
      R"({"a":[1,-2.5,"x",true,false,null,{}],"b":{"c":[]},"d":"한글 \"q\" \\ \n😀"})",
      R"([0.1,1e-7,1e+21,123456789012345680000,5e-324,-1.7976931348623157e+308])",
      R"("\u0000\u001f<>&")",
      R"({})",
      R"([])",
  };
  for (const char* text : texts) {
    Value v = mustParse(text);
    EXPECT_EQ(stringify(v), text);
    EXPECT_EQ(mustParse(indent(v)), v);
    EXPECT_EQ(mustParse(stringifyState(v)), v);
    EXPECT_EQ(stringify(mustParse(indentRaw(text))), text);
  }
}

TEST(IndentRaw, KeepsOrderSpellingAndTrailingSpace) {
  EXPECT_EQ(indentRaw(""), "{}");
  EXPECT_EQ(indentRaw(" \n\t "), "{}");
  EXPECT_EQ(indentRaw("\u3000\u00a0"), "{}");
  for (const char* notJSON :
       {"not json", "{\"a\":1", "{\"a\":1}}", "\xEF\xBB\xBF{}", "01", "{\"a\":1,}", "[1] x"}) {
    EXPECT_EQ(indentRaw(notJSON), notJSON);
  }
  EXPECT_EQ(
      indentRaw("  {\"b\":1.50,\"a\":[ ],\"c\":{ },\"d\":[1e2, \"x, y\",{\"e\":\"}\\\"\"}]}\n\n"),
      "{\n"
      "  \"b\": 1.50,\n"
      "  \"a\": [],\n"
      "  \"c\": {},\n"
      "  \"d\": [\n"
      "    1e2,\n"
      "    \"x, y\",\n"
      "    {\n"
      "      \"e\": \"}\\\"\"\n"
      "    }\n"
      "  ]\n"
      "}\n\n");
  EXPECT_EQ(indentRaw("1.50 "), "1.50 ");
  EXPECT_EQ(indentRaw("[\"\\u003c\"]"), "[\n  \"\\u003c\"\n]");
  // Text the reader repairs counts as JSON here too, and is kept byte for byte.
  EXPECT_EQ(indentRaw("[\"\\ud800\"]"), "[\n  \"\\ud800\"\n]");
  EXPECT_EQ(indentRaw("[\"\xFF\"]"), "[\n  \"\xFF\"\n]");
}

TEST(ParseObj, OnlyObjects) {
  Value o = parseObj(R"({"a":1})");
  ASSERT_TRUE(o.isObject());
  EXPECT_EQ(num(o, "a"), 1);
  for (const char* notObj : {"[1]", "[{\"a\":1}]", "1", "\"s\"", "null", "garbage", "", "{"}) {
    EXPECT_TRUE(parseObj(notObj).isNull()) << notObj;
  }
}

}  // namespace
}  // namespace brevant
