/*
 * Checks folder-relative paths and merged file records, using messages built in memory. Two
 * helpers shape values like stored tool messages and conversations; the tests pass them through
 * the public functions and read the fields of the result. Message order and end times do not
 * always agree here, which matters because merging follows the first and sorting the second.
 */
#include "server/records/work_results.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

// Leaves out `at`, so an empty `endedAt` gives a message with no time at all.
Value tool(std::string label, std::string text, std::string endedAt, std::string status = "done") {
  return Value::object({{"role", "tool"},
                        {"label", label},
                        {"text", text},
                        {"status", status},
                        {"endedAt", endedAt}});
}

Value conversation(std::string id, std::string cwd, Array msgs) {
  return Value::object({{"id", id}, {"cwd", cwd}, {"messages", Value(std::move(msgs))}});
}

// The Apple row would pass a prefix test made without the closing slash; the proj//lib row needs
// doubled separators folded into one.
TEST(WorkspaceRelative, Cases) {
  struct Case {
    const char* folder;
    const char* path;
    Value want;
  } cases[] = {
      {R"(C:\Work\App)", "c:/work/app/src/a.go", "src/a.go"},
      {R"(C:\Work\App)", R"(C:\Work\Apple\a.go)", nullptr},
      {R"(C:\Work\App)", R"(./src\b.go)", "src/b.go"},
      {"/home/u/proj/", "/home/u/proj//lib/X.c", "lib/X.c"},
      {"/home/u/proj", "/home/u/other/x", nullptr},
      {"/home/u/proj", "notes.md", "notes.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspaceRelative(c.folder, c.path), c.want) << c.folder << " " << c.path;
  }
}

TEST(WorkResults, FoldsOneFileAcrossSpellingsAndSortsLatestFirst) {
  Array msgs{
      tool("Write", R"({"file_path":"/p/Src/A.txt"})", "2026-01-01T10:00:00.000Z"),
      tool("Edit", R"({"file_path":"/p/other.txt"})", "2026-01-01T10:05:00.000Z"),
      tool("Edit", R"({"file_path":"/p\\src//a.TXT"})", "2026-01-01T10:10:00.000Z"),
      // Failed and non-file tools change nothing.
      tool("Edit", R"({"file_path":"/p/failed.txt"})", "2026-01-01T11:00:00.000Z", "failed"),
      tool("Bash", R"({"command":"rm -rf x"})", "2026-01-01T11:00:00.000Z"),
      tool("NotebookEdit", R"({"notebook_path":"nb.ipynb"})", ""),
      tool("fileChange", R"({"changes":[{"path":"/p/other.txt","kind":"delete"}]})",
           "2026-01-01T10:07:00.000Z"),
      Value::object({{"role", "assistant"}, {"text", R"({"file_path":"/p/z"})"}}),
  };
  Array out = workResults(Array{conversation("c1", "/p", msgs)});
  // Five touches count and fall on three files: A.txt twice, other.txt twice, nb.ipynb once.
  ASSERT_EQ(out.size(), 3u);

  EXPECT_EQ(str(out[0], "path"), R"(/p\src//a.TXT)");
  EXPECT_EQ(str(out[0], "name"), "a.TXT");
  EXPECT_EQ(out[0]["relative"], Value("src/a.TXT"));
  EXPECT_TRUE(boolean(out[0], "created"));  // the first touch created it
  EXPECT_EQ(num(out[0], "edits"), 2);
  EXPECT_EQ(str(out[0], "sessionId"), "c1");

  // The delete comes after the nb.ipynb message in the list, yet its 10:07 sorts between 10:10 and
  // the empty time.
  EXPECT_EQ(str(out[1], "path"), "/p/other.txt");
  EXPECT_TRUE(boolean(out[1], "deleted"));
  EXPECT_FALSE(boolean(out[1], "created"));
  EXPECT_EQ(str(out[1], "at"), "2026-01-01T10:07:00.000Z");

  // No time at all sorts last.
  EXPECT_EQ(str(out[2], "path"), "nb.ipynb");
  EXPECT_EQ(out[2]["relative"], Value("nb.ipynb"));
}

// The delete arrives as a bare array here and inside `changes` in the test above; both shapes have
// to yield the file.
TEST(WorkResults, LaterWriteAfterDeleteIsNoLongerDeleted) {
  Array msgs{
      tool("fileChange", R"([{"path":"/p/x","kind":"delete"}])", "2026-01-01T10:00:00.000Z"),
      tool("Write", R"({"file_path":"/p/x"})", "2026-01-01T10:01:00.000Z"),
  };
  Array out = workResults(Array{conversation("c", "/p", msgs)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(boolean(out[0], "deleted"));
  EXPECT_FALSE(boolean(out[0], "created"));  // the first touch (a delete) did not create it
}

}  // namespace
}  // namespace brevant
