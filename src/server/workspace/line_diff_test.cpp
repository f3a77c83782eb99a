/*
 * Tests the comparison at three levels: cutting into lines, the edit script and the finished rows.
 * Row tests turn the result into short strings through `shown`, so a table of cases can state
 * whole outcomes. The limits are tried on both sides of their boundary, and random texts are
 * checked against an independent dynamic program. Tests of diffLines that are not about time allow
 * 60 seconds, so the deadline does not decide their outcome.
 */
#include "server/workspace/line_diff.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "server/workspace/texts.h"

namespace brevant {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row as "<type> <old> <new> <text>", a missing number as ".".
std::vector<std::string> shown(const Value& result) {
  std::vector<std::string> out;
  for (const Value& row : result.get("rows").asArray()) {
    auto number = [&](const char* key) {
      Value v = row.get(key);
      return v.isNull() ? std::string(".") : std::to_string(static_cast<long>(v.asNumber()));
    };
    const std::string& type = str(row, "type");
    // The sign stands for the type, so an unchanged first line "a" is shown as "= 1 1 a" and a
    // removed one as "- 1 . a".
    const char mark = type == "add" ? '+' : type == "remove" ? '-' : '=';
    out.push_back(std::string(1, mark) + " " + number("old") + " " + number("new") + " " +
                  str(row, "text"));
  }
  return out;
}

// n numbered lines starting at `first`, each ending in "\n".
std::string numberedLines(int n, const std::string& prefix = "line ", int first = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(first + i) + "\n";
  return out;
}

TEST(LineTokens, CutsAfterEveryNewlineAndKeepsANonEmptyTail) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(lineTokens(""), V{});
  EXPECT_EQ(lineTokens("a"), V{"a"});
  EXPECT_EQ(lineTokens("a\n"), V{"a\n"});
  // Only "\n" ends a line, so the "\r" stays inside its token and the empty line is a token of its
  // own.
  EXPECT_EQ(lineTokens("a\r\n\nb"), (V{"a\r\n", "\n", "b"}));
}

// One comparison with its expected rows in the form `shown` gives. The flags default to false, so
// a case names them only when one is set.
struct CompareCase {
  const char* name;
  std::string oldText;
  std::string newText;
  std::vector<std::string> rows;
  bool newlineChanged = false;
  bool lineEndingChanged = false;
};

TEST(CompareText, RowsNumbersAndFlags) {
  // In the case of a newline added at the end, "b" and "b\n" are different tokens, which is why
  // the same text shows up once as removed and once as added.
  const std::vector<CompareCase> cases = {
      {"two empty texts", "", "", {}},
      {"a file that no longer exists", "a\nb\n", "", {"- 1 . a", "- 2 . b"}, true},
      {"a new file", "", "a\nb", {"+ . 1 a", "+ . 2 b"}},
      {"removal comes before addition", "a", "b", {"- 1 . a", "+ . 1 b"}},
      {"a newline added at the end", "a\nb", "a\nb\n", {"= 1 1 a", "- 2 . b", "+ . 2 b"}, true},
      {"only Windows line ends", "a\nb\n", "a\r\nb\r\n", {"= 1 1 a", "= 2 2 b"}, false, true},
      {"a lone carriage return ends the last line", "a\r", "a\r", {"= 1 1 a"}},
      {"empty lines are rows",
       "x\n\ny\n",
       "x\n\nz\n\n",
       {"= 1 1 x", "= 2 2 ", "- 3 . y", "+ . 3 z", "+ . 4 "}},
      {"a change between equal stretches",
       "a\nb\nc\nd\n",
       "a\nB\nc\nd\ne\n",
       {"= 1 1 a", "- 2 . b", "+ . 2 B", "= 3 3 c", "= 4 4 d", "+ . 5 e"}},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = compareText(c.oldText, c.newText);
    ASSERT_FALSE(got.contains("unavailable")) << str(got, "unavailable");
    EXPECT_EQ(shown(got), c.rows);
    // The expected totals are counted from the signs of the expected rows, so a case cannot state
    // rows and totals that disagree.
    const auto count = [&](char mark) {
      return std::count_if(c.rows.begin(), c.rows.end(),
                           [&](const std::string& r) { return r[0] == mark; });
    };
    EXPECT_EQ(num(got, "added"), count('+'));
    EXPECT_EQ(num(got, "removed"), count('-'));
    EXPECT_EQ(got.get("newlineChanged").asBool(), c.newlineChanged);
    EXPECT_EQ(got.get("lineEndingChanged").asBool(), c.lineEndingChanged);
  }
}

TEST(CompareText, SixThousandLinesAreComparedAndOneMoreIsNot) {
  // 5,999 newlines: 6,000 lines by count.
  const std::string most = numberedLines(5999);
  const std::string tooMany = numberedLines(6000);
  // The tail has no newline, so the new text still counts 6,000 lines. The search slides over the
  // 5,999 common lines and needs a single addition.
  Value compared = compareText(most, most + "tail");
  EXPECT_FALSE(compared.contains("unavailable"));
  EXPECT_EQ(num(compared, "added"), 1);
  // The long text is tried on each side, since either one alone must be enough to refuse the
  // comparison.
  EXPECT_EQ(str(compareText(tooMany, "x"), "unavailable"), kCompareTooManyLines);
  EXPECT_EQ(str(compareText("x", tooMany), "unavailable"), kCompareTooManyLines);
}

TEST(CompareText, UnrelatedLongTextsGiveUp) {
  // Each text counts 5,002 lines and passes the line limit, but with no line in common the script
  // needs 5,001 + 5,001 = 10,002 edits, two over the limit. A slow machine may hit the time limit
  // first, which gives the same reason.
  const std::string before = numberedLines(5001, "old ");
  const std::string after = numberedLines(5001, "new ");
  EXPECT_EQ(str(compareText(before, after), "unavailable"), kCompareTooManyEdits);
}

TEST(DiffLines, EditLimitIsInclusive) {
  // "a" -> "b" needs two edits.
  EXPECT_TRUE(diffLines("a\n", "b\n", seconds(60), 2).has_value());
  EXPECT_FALSE(diffLines("a\n", "b\n", seconds(60), 1).has_value());
}

TEST(DiffLines, ThePassedDeadlineStopsAnySearchButNotEqualTexts) {
  // A negative limit puts the deadline in the past, so the first round of edits is already
  // refused. Equal texts are finished by the slide before that round.
  EXPECT_FALSE(diffLines("a\n", "b\n", milliseconds(-1), 100).has_value());
  auto same = diffLines("a\nb\n", "a\nb\n", milliseconds(-1), 100);
  ASSERT_TRUE(same.has_value());
  // Both common lines belong to one stretch, not one stretch per line.
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].value, "a\nb\n");
}

TEST(DiffLines, RunsMergeAndCarryTheirLines) {
  // The last "k" of the new text has no newline and so differs from the old "k\n". Only the first
  // line is common, and the rest must come out as one removal of three lines and one addition of
  // four.
  auto runs = diffLines("k\nx\ny\nk\n", "k\np\nq\nr\nk", seconds(60), 100);
  ASSERT_TRUE(runs.has_value());
  std::vector<std::string> got;
  for (const DiffComponent& r : *runs) {
    got.push_back(std::string(r.added     ? "+"
                              : r.removed ? "-"
                                          : "=") +
                  std::to_string(r.count) + ":" + r.value);
    // The finished stretches stand alone; a link left here would keep part of the search's chain
    // alive.
    EXPECT_EQ(r.previous, nullptr);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"=1:k\n", "-3:x\ny\nk\n", "+4:p\nq\nr\nk"}));
}

// The length of the longest common subsequence of two token lists, by the plain dynamic
// program.
size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Row 0 and column 0 stand for empty prefixes and stay 0, so the loops can start at 1 without a
  // special case.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // A match extends the result for both shorter prefixes; otherwise the better result of
      // dropping one last line is carried on.
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

TEST(DiffLines, RandomTextsGetAShortestScriptThatRebuildsBoth) {
  // The fixed seed gives the same texts in every run, so a failing round can be repeated.
  std::mt19937 random(12345);
  const char* lines[] = {"a\n", "b\n", "c\n", "\n", "d"};
  auto text = [&] {
    std::string out;
    const int n = static_cast<int>(random() % 12);
    // Only the first four entries are drawn here. "d" has no newline and may only come last, or it
    // would merge with the line after it. So few different lines make common ones frequent.
    for (int i = 0; i < n; ++i) out += lines[random() % 4];
    if (random() % 3 == 0) out += lines[4];
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    const std::string before = text();
    const std::string after = text();
    SCOPED_TRACE("old \"" + before + "\" new \"" + after + "\"");
    // A text has at most 11 drawn lines and the tail, so no pair needs more than 24 edits and a
    // script must be found.
    auto runs = diffLines(before, after, seconds(60), 1000);
    ASSERT_TRUE(runs.has_value());
    std::string rebuiltOld;
    std::string rebuiltNew;
    size_t added = 0;
    size_t removed = 0;
    for (const DiffComponent& r : *runs) {
      EXPECT_GT(r.count, 0u);
      EXPECT_EQ(lineTokens(r.value).size(), r.count);
      // Leaving out the additions must give back the old text, and leaving out the removals the
      // new one.
      if (!r.added) rebuiltOld += r.value;
      if (!r.removed) rebuiltNew += r.value;
      if (r.added) added += r.count;
      if (r.removed) removed += r.count;
    }
    EXPECT_EQ(rebuiltOld, before);
    EXPECT_EQ(rebuiltNew, after);
    const auto o = lineTokens(before);
    const auto n = lineTokens(after);
    // Each common line saves one removal and one addition. With 3 old lines, 4 new ones and 2 in
    // common, the shortest script has 3 + 4 - 4 = 3 edits.
    EXPECT_EQ(added + removed, o.size() + n.size() - 2 * lcs(o, n));
  }
}

}  // namespace
}  // namespace brevant
