/*
 * Checks codexChangedFiles on an object with a change list, a bare array and text that does not
 * parse.
 */
#include "server/core/changed_files.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(CodexChangedFiles, StructuredAndFallbackForms) {
  auto files = codexChangedFiles(
      R"({"changes":[{"path":"a.txt","kind":"add"},{"path":"b.txt","kind":{"type":"delete"}},)"
      R"({"path":"c.txt","kind":"update"},{"kind":"add"},"x"]})");
  // Five items give three files: the object without a path and the plain text "x" are skipped.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].created);
  EXPECT_FALSE(files[0].deleted);
  EXPECT_TRUE(files[1].deleted);
  EXPECT_FALSE(files[2].created || files[2].deleted);

  auto bare = codexChangedFiles(R"([{"path":"d.txt","kind":"add"}])");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].path, "d.txt");

  // Not JSON: every "path" member with a text still counts, escapes decoded.
  auto loose = codexChangedFiles(R"(cut off {"path" : "dir\\e.txt", "path":"f\"g.txt", "path)");
  // The cut-off "path at the end has no closing quote or value, so it adds no third file.
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[0].path, R"(dir\e.txt)");
  EXPECT_EQ(loose[1].path, R"(f"g.txt)");
  EXPECT_FALSE(loose[0].created);
}

}  // namespace
}  // namespace brevant
