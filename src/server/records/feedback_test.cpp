/*
 * Checks the log-tail reader behind the diagnostic block against real files in a temporary folder,
 * for the number of lines kept, the two size limits and a missing file.
 */
#include "server/records/feedback.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

TEST(LastLines, KeepsTheTailOfTheFile) {
  testing::TempDir dir;
  std::string longLine(600, 'x');
  // 307,200 bytes, more than the 262,144 read from the end, so in the last case the line "first"
  // is out of reach although five lines are asked for.
  std::string bigStart(300 * 1024, 'a');
  struct Case {
    const char* what;
    std::string content;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"fewer lines than asked", "one\ntwo\n", 5, "one\ntwo"},
      {"the last ones only", "1\n2\n3\n4\n", 2, "3\n4"},
      {"a last line without a line end", "1\n2", 5, "1\n2"},
      {"carriage returns before line ends", "1\r\n2\r\n", 5, "1\n2"},
      {"a long line cut", longLine + "\nend\n", 5, std::string(500, 'x') + "…\nend"},
      // 256 KiB before the end falls inside the first line: its rest is the first line read.
      {"a file over 256 KiB read from its tail", bigStart + "\nlast\n", 5,
       std::string(500, 'a') + "…\nlast"},
      {"only the last 256 KiB", "first\n" + bigStart + "\n", 5, std::string(500, 'a') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFile(dir.file("log"), c.content));
    EXPECT_EQ(lastLines(dir.file("log"), c.n), c.want);
  }
  EXPECT_EQ(lastLines(dir.file("missing"), 5), "");
}

TEST(LastLines, CutsByCodePoints) {
  testing::TempDir dir;
  std::string hangul;
  // One character over the limit, at three UTF-8 bytes each: a cut counted in bytes would keep far
  // fewer and could split one.
  for (int i = 0; i < 501; ++i) hangul += "가";
  ASSERT_TRUE(writeFile(dir.file("log"), hangul + "\n"));
  std::string want;
  for (int i = 0; i < 500; ++i) want += "가";
  EXPECT_EQ(lastLines(dir.file("log"), 1), want + "…");
}

}  // namespace
}  // namespace brevant
