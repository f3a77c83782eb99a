#include "base/text.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Text, JsLenCountsUtf16Units) {
  struct Case {
    std::string text;
    int64_t len;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kEmoji, 2},
      {"\xED\x95\x9C\xEA\xB8\x80", 2},  // a two-syllable Korean word
      {"a\xFF"
       "b",
       3},  // an invalid byte counts as one
      {"\xED\xA0\x80", 3},  // an encoded lone surrogate is three invalid bytes
      {"\xE2\x82", 2},  // a cut-off sequence: one per byte
      {"\xC0\xAF", 2},  // an overlong form is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(jsLen(c.text), c.len) << c.text;
}

TEST(Text, SliceFollowsThePage) {
  struct Case {
    std::string text;
    int64_t start, end;
    std::string want;
  } cases[] = {
      {"abcdef", -2, kToEnd, "ef"},
      {"abcdef", 4, 2, ""},
      {"abcdef", 2, 100, "cdef"},
      {"abcdef", -100, 2, "ab"},
      {"abcdef", 0, -1, "abcde"},
      {"ab" + kEmoji, 0, 3, "ab" + kFFFD},  // the cut leaves half the pair
      {"ab" + kEmoji, 3, kToEnd, kFFFD},  // the other half alone
      {"ab" + kEmoji + "c", 2, 4, kEmoji},
      {"x\xFFy", 1, 2, kFFFD},  // an invalid byte is one unit
      {"\xED\x95\x9C\xEA\xB8\x80", -1, kToEnd, "\xEA\xB8\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsSlice(c.text, c.start, c.end), c.want) << c.text << " " << c.start << " " << c.end;
}

TEST(Text, SliceBounds) {
  using Bounds = std::pair<int64_t, int64_t>;
  EXPECT_EQ(sliceBounds(6, -2, kToEnd), Bounds(4, 6));
  EXPECT_EQ(sliceBounds(6, 4, 2), Bounds(4, 4));
  EXPECT_EQ(sliceBounds(0, -1, 5), Bounds(0, 0));
}

TEST(Text, HeadTailFirstLine) {
  EXPECT_EQ(head("abc", 10), "abc");
  EXPECT_EQ(head("abcdef", 2), "ab");
  EXPECT_EQ(tail("abc", 10), "abc");
  EXPECT_EQ(tail("abcdef", 2), "ef");
  EXPECT_EQ(tail("abcdef", 0), "");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("only"), "only");
}

TEST(Text, ValidUtf8AndRunes) {
  EXPECT_EQ(validUTF8("a\xFF"
                      "b"),
            "a" + kFFFD + "b");
  EXPECT_EQ(validUTF8(kFFFD + kEmoji), kFFFD + kEmoji);  // valid text stays as it is
  EXPECT_EQ(runeCount("a" + kEmoji + "\xED\x95\x9C"), 3);
  EXPECT_EQ(cutRunes("a" + kEmoji + "b", 2), "a" + kEmoji);
  EXPECT_EQ(cutRunes("ab", 5), "ab");
}

TEST(Text, TrimRemovesJavaScriptWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xEF\xBB\xBF"), "x");  // U+3000 and U+FEFF
  EXPECT_EQ(trim("\xC2\xA0\xE2\x80\xA8"), "");  // U+00A0 and U+2028
  EXPECT_TRUE(blank(" \r\n"));
  EXPECT_FALSE(blank(" 0 "));
  EXPECT_EQ(trim("\xFF "), "\xFF");  // an invalid byte is no space
  EXPECT_TRUE(ascii("plain"));
  EXPECT_FALSE(ascii(kEmoji));
}

}  // namespace
}  // namespace brevant
