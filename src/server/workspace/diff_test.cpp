/*
 * Checks the result of WorkspaceFiles::Diff for a file against the last commit and against a saved
 * baseline. The fixture gives each test a fresh work folder, in which it writes and commits or
 * captures the old state before writing the new one. Results are then read through diff(), which
 * expects success, or refusal(), which expects an error and returns its message. A folder becomes
 * a repository only where the test runs git init.
 */
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/value.h"
#include "server/workspace/files.h"
#include "server/workspace/texts.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;
namespace fs = std::filesystem;

// The length is given because the bytes include zeros: without it the string would end after the
// 8-byte signature. With four more bytes and "IHDR" it makes 16.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A work folder that is a git repository (or not), with its baselines beside it.
class FileDiff : public ::testing::Test {
 protected:
  std::string work() const { return dir.file("work"); }
  std::string at(const std::string& relative) const { return work() + "/" + relative; }
  void file(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(at(relative)).parent_path());
    writeText(at(relative), bytes);
  }
  // Runs the real git in the work folder; its output, or a test failure.
  std::string git(std::vector<std::string> args) { return testing::git(work(), std::move(args)); }
  // With -A, deletions are staged along with new and changed files.
  void commitAll() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "change"});
  }
  std::string head() {
    std::string id = git({"rev-parse", "HEAD"});
    return id.substr(0, 8);
  }
  // On failure the test is marked as failed and gets an empty object, so its later checks still
  // run without touching a missing value.
  Value diff(const std::string& path, const std::string& base = "git") {
    auto got = files.Diff(work(), path, base);
    EXPECT_TRUE(got.has_value()) << path << ": " << got.error().Message;
    return got ? *got : Value::object();
  }
  std::string refusal(const std::string& path, const std::string& base = "git") {
    auto got = files.Diff(work(), path, base);
    EXPECT_FALSE(got.has_value()) << path;
    return got ? std::string() : got.error().Message;
  }
  // Each row as "<type> <text>".
  static std::vector<std::string> rows(const Value& result) {
    std::vector<std::string> out;
    // A result without rows gives an empty list, so a test that must tell the two apart also
    // checks `unavailable`.
    if (!arr(result, "rows").isArray()) return out;
    for (const Value& row : arr(result, "rows").asArray()) {
      out.push_back(str(row, "type") + " " + str(row, "text"));
    }
    return out;
  }

  // The folder has to exist before git can run in it.
  void SetUp() override { ASSERT_TRUE(makeDirs(work())); }

  TempDir dir;
  WorkspaceFiles files{dir.file("baselines")};
};

TEST_F(FileDiff, AgainstTheLastCommit) {
  git({"init", "-q"});
  file("kept.txt", "a\nb\n");
  file("gone.txt", "x\n");
  file("picture.png", kPicture);
  // One byte above the 524288 that are read from git, so the old side is binary although it is
  // plain text.
  file("big.txt", std::string(524289, 'x'));
  commitAll();
  file("kept.txt", "a\nc\n");
  ASSERT_EQ(::unlink(at("gone.txt").c_str()), 0);
  file("new.txt", "n\n");
  // The name still ends in .png, but the new kind is text: the bytes decide.
  file("picture.png", "now text\n");
  file("big.txt", "small\n");
  const std::string label = std::string(kLastCommitLabel) + head();

  struct Case {
    std::string path;
    std::vector<std::string> rows;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"kept.txt", {"equal a", "remove b", "add c"}, "text", "text"},
      {"gone.txt", {"remove x"}, "text", "missing"},
      {"new.txt", {"add n"}, "missing", "text"},
      {"picture.png", {}, "binary", "text"},
      {"big.txt", {}, "binary", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Value got = diff(c.path);
    EXPECT_EQ(str(got, "path"), c.path);
    EXPECT_EQ(str(got, "base"), "git");
    EXPECT_EQ(str(got, "label"), label);
    EXPECT_EQ(str(got, "beforeKind"), c.before);
    EXPECT_EQ(str(got, "afterKind"), c.after);
    EXPECT_EQ(rows(got), c.rows);
    // Every case here that has no rows was not comparable, so the reason must be present exactly
    // then.
    EXPECT_EQ(got.contains("unavailable"), c.rows.empty());
  }
  Value big = diff("big.txt");
  EXPECT_EQ(num(big, "beforeSize"), 524289);
  EXPECT_EQ(num(big, "afterSize"), 6);
  EXPECT_EQ(str(big, "unavailable"), kCompareNotText);
  EXPECT_EQ(num(diff("gone.txt"), "afterSize"), 0);
}

TEST_F(FileDiff, APictureNowIsNotComparedButItsKindIsTold) {
  git({"init", "-q"});
  file("p.png", "text before\n");
  commitAll();
  file("p.png", kPicture);
  Value got = diff("p.png");
  EXPECT_EQ(str(got, "beforeKind"), "text");
  EXPECT_EQ(str(got, "afterKind"), "image");
  EXPECT_EQ(str(got, "unavailable"), kCompareNotText);
  EXPECT_FALSE(got.contains("rows"));
}

TEST_F(FileDiff, LinksSubRepositoriesAndFoldersInTheCommitAreRefused) {
  git({"init", "-q"});
  file("target.txt", "t\n");
  ASSERT_EQ(::symlink("target.txt", at("link").c_str()), 0);
  file("folder/inside.txt", "i\n");
  commitAll();
  // Cuts off the line break after the 40-digit id, which would otherwise end up inside the
  // argument below.
  const std::string commit = git({"rev-parse", "HEAD"}).substr(0, 40);
  // Mode 160000 marks a sub-repository. Writing the entry straight into the index avoids creating
  // a real one, and the commit below takes it from there without another add.
  git({"update-index", "--add", "--cacheinfo", "160000," + commit + ",module"});
  git({"commit", "-q", "-m", "module"});
  // A link in the work folder is refused before git is asked.
  EXPECT_EQ(refusal("link"), kPathLinked);
  // Where the work folder now has a file or nothing, the commit's entry decides.
  ASSERT_EQ(::unlink(at("link").c_str()), 0);
  file("link", "a file now\n");
  fs::remove_all(at("folder"));
  // link is a blob with mode 120000, module is a commit entry and folder a tree, so the first is
  // refused by its mode and the others by the pattern. Only link exists in the work folder at this
  // point.
  for (const std::string path : {"link", "module", "folder"}) {
    EXPECT_EQ(refusal(path), kCompareLinkOrSubrepo) << path;
  }
}

TEST_F(FileDiff, AWorkFolderInsideTheRepositoryUsesItsPrefix) {
  git({"init", "-q"});
  file("sub/a.txt", "old\n");
  file("a.txt", "top\n");
  commitAll();
  file("sub/a.txt", "new\n");
  // Both folders hold an a.txt. If the prefix were lost, the old side would be the top one and the
  // first row would be "remove top". The empty base is reported as git.
  auto got = files.Diff(at("sub"), "a.txt", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(rows(*got), (std::vector<std::string>{"remove old", "add new"}));
  EXPECT_EQ(str(*got, "base"), "git");
}

TEST_F(FileDiff, ARepositoryWithoutCommitsHasAnEmptyOldSide) {
  git({"init", "-q"});
  file("a.txt", "one\ntwo\n");
  // The file was never added to git; with no commit to look in, its whole text counts as new.
  Value got = diff("a.txt");
  EXPECT_EQ(str(got, "label"), kBeforeFirstCommitLabel);
  EXPECT_EQ(str(got, "beforeKind"), "missing");
  EXPECT_EQ(rows(got), (std::vector<std::string>{"add one", "add two"}));
}

TEST_F(FileDiff, RefusalsOfThePathAndTheBase) {
  file("a.txt", "a\n");
  // The folder is no repository and has no baseline, yet the first two refusals are about the
  // path, because it is checked before the base.
  EXPECT_EQ(refusal(""), kChooseFile);
  EXPECT_EQ(refusal("../a.txt"), kPathUnsupported);
  EXPECT_EQ(refusal("a.txt", "git"), kFolderNeedsBaseline);
  EXPECT_EQ(refusal("a.txt", "snapshot"), kSaveBaselineFirst);
}

TEST_F(FileDiff, AgainstTheSavedBaseline) {
  file("a.txt", "one\ntwo\n");
  file("gone.txt", "g\n");
  auto saved = files.Capture(work(), [] { return Result<>(); });
  ASSERT_TRUE(saved.has_value()) << saved.error().Message;
  // The edits come after the capture, so the old side must come from the saved texts; gone.txt can
  // then be shown from there alone.
  file("a.txt", "one\n2\n");
  ASSERT_EQ(::unlink(at("gone.txt").c_str()), 0);
  file("new.txt", "n");

  Value changed = diff("a.txt", "snapshot");
  EXPECT_EQ(str(changed, "base"), "snapshot");
  EXPECT_EQ(str(changed, "label"), str(*saved, "at"));
  EXPECT_EQ(rows(changed), (std::vector<std::string>{"equal one", "remove two", "add 2"}));
  EXPECT_EQ(rows(diff("gone.txt", "snapshot")), std::vector<std::string>{"remove g"});
  // The missing line break at the end of the file does not change the row.
  EXPECT_EQ(rows(diff("new.txt", "snapshot")), std::vector<std::string>{"add n"});
}

}  // namespace
}  // namespace brevant
