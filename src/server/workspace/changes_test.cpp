/*
 * Exercises Changes, Capture and baseline of WorkspaceFiles on real folders and real git
 * repositories. A test builds a folder, then commits it or captures a baseline, then alters the
 * files, and compares the returned list, which lines() flattens to short strings. The capture or
 * commit has to come before the edits, because only differences from that state are listed. The
 * capture and baseline tests also read the folder on disk, where `current` holds the id of the one
 * JSON baseline in use.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/value.h"
#include "server/workspace/files.h"
#include "server/workspace/paths.h"
#include "server/workspace/texts.h"
#include "support/app_support.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;

using testing::git;

// A repository at <tmp>/repo whose first commit holds the given files.
std::string makeRepo(const TempDir& tmp,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  std::string root = tmp.file("repo");
  EXPECT_TRUE(makeDirs(root));
  // No branch name is passed, yet tests below expect `main`, so the git configuration in effect
  // has to supply that name.
  git(tmp.path(), {"init", "-q", "repo"});
  for (const auto& [name, text] : files) {
    // A name such as sub/in.txt needs its parent folder before the file can be written.
    EXPECT_TRUE(makeDirs(dirName(root + "/" + name)));
    writeText(root + "/" + name, text);
  }
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "first"});
  return root;
}

// "path status code" of every entry, in order ("path status" for the snapshot base).
std::vector<std::string> lines(const Value& list) {
  std::vector<std::string> out;
  for (const Value& e : list.get("entries").asArray()) {
    std::string line = str(e, "path") + " " + str(e, "status");
    // The two-letter git code keeps its blank: "[M ]" is a staged change and "[ M]" one made only
    // in the work tree. Snapshot entries have no code.
    if (e.contains("code")) line += " [" + str(e, "code") + "]";
    out.push_back(line);
  }
  return out;
}

// Serves as the authorize callback of Capture; an empty Result means success, so the capture may
// go on.
Result<> allow() { return {}; }

// The order of the members matters: they are initialized as declared, and the path given to files
// comes from tmp.
struct Fixture {
  TempDir tmp;
  WorkspaceFiles files{tmp.file("data/workspace-baselines")};
};

TEST(ChangesTest, WithoutUsableGitOnlyTheBaselineDecides) {
  struct Case {
    const char* name;
    std::string base;
    bool captured;
    bool needsBaseline;
  };
  // With git out of reach, a saved baseline does not fill the list, it only turns needsBaseline
  // off and adds baselineAt.
  const Case cases[] = {
      {"git, no baseline", "git", false, true},
      {"snapshot, no baseline", "snapshot", false, true},
      {"git, baseline", "git", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string work = f.tmp.file("work");
    ASSERT_TRUE(makeDirs(work));
    writeText(work + "/a.txt", "a\n");
    if (c.captured) {
      ASSERT_TRUE(f.files.Capture(work, allow));
    }
    // Written after the capture, so the folder differs from the baseline in the third case. The
    // list must still be empty, since the base asked for there is git.
    writeText(work + "/b.txt", "b\n");
    testing::EnvGuard path;
    // The folder named here is never created, so no git program can be found through PATH. It is
    // set only once the files are ready.
    path.set("PATH", f.tmp.file("empty-bin"));
    auto list = f.files.Changes(work, c.base);
    ASSERT_TRUE(list) << list.error().Message;
    EXPECT_FALSE(list->get("git").asBool());
    EXPECT_EQ(str(*list, "base"), c.base);
    EXPECT_EQ(str(*list, "note"), kGitMissing);
    EXPECT_TRUE(list->get("entries").asArray().empty());
    EXPECT_EQ(list->get("needsBaseline").asBool(), c.needsBaseline);
    EXPECT_EQ(list->contains("baselineAt"), c.captured);
    EXPECT_FALSE(list->contains("truncated"));
    EXPECT_FALSE(list->contains("branch"));
  }
}

TEST(ChangesTest, RepositoryWithoutCommitsListsEverythingAsAdded) {
  Fixture f;
  std::string root = f.tmp.file("repo");
  git(f.tmp.path(), {"init", "-q", "repo"});
  writeText(root + "/staged.txt", "s\n");
  writeText(root + "/loose.txt", "l\n");
  git(root, {"add", "staged.txt"});
  // An empty base is treated as git.
  auto list = f.files.Changes(root, "");
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_TRUE(list->get("git").asBool());
  EXPECT_FALSE(list->contains("head"));
  // Tracked entries come before untracked ones; by name alone loose.txt would be first.
  EXPECT_EQ(lines(*list),
            (std::vector<std::string>{"staged.txt added [A ]", "loose.txt added [??]"}));
  // A git list carries truncated even when it is false, while the snapshot list and the list made
  // without git leave the key out.
  EXPECT_FALSE(list->get("truncated").asBool());
  EXPECT_FALSE(list->contains("needsBaseline"));
}

// Only files whose work-tree content differs from the commit show: a change staged and then
// undone in the work tree gives no entry, a change that was staged still does.
TEST(ChangesTest, GitListKeepsOnlyContentThatDiffersFromTheCommit) {
  Fixture f;
  std::string root = makeRepo(f.tmp, {{"staged.txt", "1\n"},
                                      {"reverted.txt", "1\n"},
                                      {"gone.txt", "1\n"},
                                      {"edited.txt", "1\n"},
                                      {"same.txt", "1\n"}});
  writeText(root + "/staged.txt", "2\n");
  git(root, {"add", "staged.txt"});
  // After these steps the index holds "2" while the commit and the work tree both hold "1". Git
  // itself reports such a file as changed twice, so the list has to compare the content to leave
  // it out.
  writeText(root + "/reverted.txt", "2\n");
  git(root, {"add", "reverted.txt"});
  writeText(root + "/reverted.txt", "1\n");
  ASSERT_TRUE(removeFile(root + "/gone.txt"));
  writeText(root + "/edited.txt", "2\n");
  writeText(root + "/new.txt", "n\n");
  auto list = f.files.Changes(root, "git");
  ASSERT_TRUE(list) << list.error().Message;
  // same.txt was never touched and is absent. new.txt is last because it is untracked, although
  // its name sorts before staged.txt.
  EXPECT_EQ(lines(*list),
            (std::vector<std::string>{"edited.txt modified [ M]", "gone.txt deleted [ D]",
                                      "staged.txt modified [M ]", "new.txt added [??]"}));
  EXPECT_EQ(str(*list, "branch"), "main");
  // head is the first 8 characters of the full commit id.
  EXPECT_EQ(str(*list, "head"), git(root, {"rev-parse", "HEAD"}).substr(0, 8));
}

TEST(ChangesTest, ConflictShowsEvenWithTheCommittedContent) {
  Fixture f;
  std::string root = makeRepo(f.tmp, {{"a.txt", "base\n"}});
  git(root, {"checkout", "-q", "-b", "other"});
  writeText(root + "/a.txt", "theirs\n");
  git(root, {"commit", "-q", "-am", "theirs"});
  git(root, {"checkout", "-q", "main"});
  writeText(root + "/a.txt", "ours\n");
  git(root, {"commit", "-q", "-am", "ours"});
  // Both branches changed the same line, so the merge stops with a conflict and git exits with an
  // error; the false argument goes with that expected failure.
  git(root, {"merge", "-q", "other"}, false);
  // The work tree now equals HEAD, which would normally drop the file from the list. The index is
  // still unmerged, so the entry has to stay until the conflict is resolved there.
  writeText(root + "/a.txt", "ours\n");
  auto list = f.files.Changes(root, "git");
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_EQ(lines(*list), (std::vector<std::string>{"a.txt conflict [UU]"}));
}

TEST(ChangesTest, SubFolderListsOnlyItsFilesRelativeToIt) {
  Fixture f;
  std::string root =
      makeRepo(f.tmp, {{"top.txt", "1\n"}, {"sub/in.txt", "1\n"}, {"subway.txt", "1\n"}});
  writeText(root + "/top.txt", "2\n");
  // subway.txt begins with the letters of the folder name but lies outside it. Comparing prefixes
  // without the slash would list it by mistake.
  writeText(root + "/subway.txt", "2\n");
  writeText(root + "/sub/in.txt", "2\n");
  writeText(root + "/sub/new.txt", "n\n");
  auto list = f.files.Changes(root + "/sub", "git");
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_EQ(lines(*list), (std::vector<std::string>{"in.txt modified [ M]", "new.txt added [??]"}));
}

TEST(ChangesTest, GitListStopsAtOneThousandEntries) {
  for (int count : {1000, 1001}) {
    SCOPED_TRACE(count);
    Fixture f;
    // keep.txt stays as committed and so takes no place in the list; only the new files count
    // towards the limit.
    std::string root = makeRepo(f.tmp, {{"keep.txt", "1\n"}});
    for (int i = 0; i < count; ++i) writeText(root + "/f" + std::to_string(i), "x");
    auto list = f.files.Changes(root, "git");
    ASSERT_TRUE(list) << list.error().Message;
    EXPECT_EQ(list->get("entries").size(), 1000u);
    // Exactly 1,000 entries are a complete list. With 1,001 the list is cut to 1,000 and says so.
    EXPECT_EQ(list->get("truncated").asBool(), count > 1000);
  }
}

TEST(ChangesTest, SnapshotListComparesWithTheBaseline) {
  Fixture f;
  std::string work = f.tmp.file("work");
  ASSERT_TRUE(makeDirs(work + "/.hidden"));
  writeText(work + "/same.txt", "same\n");
  writeText(work + "/edited.txt", "one\n");
  writeText(work + "/gone.txt", "gone\n");
  writeText(work + "/.hidden/h.txt", "h\n");
  auto saved = f.files.Capture(work, allow);
  ASSERT_TRUE(saved) << saved.error().Message;
  // All four files count, the one inside the hidden folder included.
  EXPECT_EQ(saved->get("count").asNumber(), 4);

  // The edits keep the file sizes, as "one\n" and "two\n" are both 4 bytes, so a comparison of
  // sizes alone would miss them.
  writeText(work + "/edited.txt", "two\n");
  writeText(work + "/.hidden/h.txt", "H\n");
  ASSERT_TRUE(removeFile(work + "/gone.txt"));
  writeText(work + "/added.txt", "new\n");
  auto list = f.files.Changes(work, "snapshot");
  ASSERT_TRUE(list) << list.error().Message;
  // Files known to the baseline come first, in name order, and the added ones follow; sorted as a
  // whole, added.txt would come before edited.txt.
  EXPECT_EQ(lines(*list), (std::vector<std::string>{".hidden/h.txt modified", "edited.txt modified",
                                                    "gone.txt deleted", "added.txt added"}));
  EXPECT_EQ(list->get("baselineAt"), saved->get("at"));
  EXPECT_FALSE(list->contains("truncated"));
  EXPECT_FALSE(list->contains("needsBaseline"));
}

TEST(ChangesTest, SnapshotListReadsAtMostOneThousandFiles) {
  for (int count : {1000, 1001}) {
    SCOPED_TRACE(count);
    Fixture f;
    std::string work = f.tmp.file("work");
    ASSERT_TRUE(makeDirs(work));
    writeText(work + "/f0", "x");
    // The capture is made while the folder holds one file, because Capture has a limit of 1,000
    // files too and would refuse the larger case before Changes is tried.
    ASSERT_TRUE(f.files.Capture(work, allow));
    for (int i = 1; i < count; ++i) writeText(work + "/f" + std::to_string(i), "x");
    auto list = f.files.Changes(work, "snapshot");
    // Unlike the git list, which is cut short, the snapshot list fails as a whole past the limit.
    // At 1,000 files, f0 is unchanged and the other 999 are added.
    if (count > 1000) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().Message, kChangesTooManyFiles);
    } else {
      ASSERT_TRUE(list) << list.error().Message;
      EXPECT_EQ(list->get("entries").size(), 999u);
    }
  }
}

// Sets the access and modification times to the same whole second. ASSERT_EQ needs a void
// function, and a failure leaves only this helper, not the calling test.
void setModified(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file past 10 MiB has no hash: one that grew past it is modified; one that was already
// that large is compared by size and time alone.
TEST(ChangesTest, LargeFilesCompareBySizeAndTime) {
  Fixture f;
  std::string work = f.tmp.file("work");
  ASSERT_TRUE(makeDirs(work));
  // One byte more than 10 * 1024 * 1024 = 10485760.
  const std::string big(10485761, 'b');
  writeText(work + "/grows.txt", "small\n");
  writeText(work + "/big.txt", big);
  // A fixed time can be given to the file again after it is rewritten, which makes the rewrite
  // invisible to a check of size and time.
  setModified(work + "/big.txt", 1000000);
  writeText(work + "/touched.txt", big);
  setModified(work + "/touched.txt", 1000000);
  ASSERT_TRUE(f.files.Capture(work, allow));

  writeText(work + "/grows.txt", big);
  // big.txt gets another first byte but the old size and time, so it is expected to be missing
  // from the list. touched.txt is the reverse: the same bytes with a new time count as modified.
  std::string sameSize = big;
  sameSize[0] = 'c';
  writeText(work + "/big.txt", sameSize);
  setModified(work + "/big.txt", 1000000);
  setModified(work + "/touched.txt", 2000000);
  auto list = f.files.Changes(work, "snapshot");
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_EQ(lines(*list), (std::vector<std::string>{"grows.txt modified", "touched.txt modified"}));
}

TEST(CaptureTest, WritesPrivateBaselineAndMovesThePointer) {
  Fixture f;
  std::string work = f.tmp.file("work");
  ASSERT_TRUE(makeDirs(work));
  writeText(work + "/a.txt", "a\n");
  // The eight-byte PNG signature is enough for the kind image here, although no real picture data
  // follows it.
  writeText(work + "/p.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  ASSERT_TRUE(f.files.Capture(work, allow));
  auto first = f.files.baseline(work);
  // Two levels are checked: the Result tells whether reading worked, the optional inside it
  // whether there is a baseline at all.
  ASSERT_TRUE(first && *first);
  writeText(work + "/a.txt", "b\n");
  ASSERT_TRUE(f.files.Capture(work, allow));
  auto second = f.files.baseline(work);
  ASSERT_TRUE(second && *second);

  auto where = f.files.baselinePath(work);
  ASSERT_TRUE(where);
  // Each work folder has its own directory, named by the sha of its path, so baselines of
  // different folders do not mix.
  EXPECT_EQ(*where, f.tmp.file("data/workspace-baselines/") + sha(work));
  struct stat st {};
  ASSERT_EQ(::stat(where->c_str(), &st), 0);
  // The mask drops the file type bits. Baselines hold copies of the user's texts, so only the
  // owner may enter the directory, and the JSON file below is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string firstId = str(**first, "id");
  const std::string secondId = str(**second, "id");
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(*readFile(*where + "/current"), secondId);
  // The earlier baseline stays on disk; only the pointer moved.
  std::vector<std::string> names;
  auto listed = listFolder(*where);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) names.push_back(e.name);
  std::vector<std::string> want = {firstId + ".json", secondId + ".json", "current"};
  // The ids decide the order of the names, so the expected list is sorted to match what listFolder
  // returns. The exact match also proves that no temporary file remains.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  ASSERT_EQ(::stat((*where + "/" + secondId + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Value files = (*second)->get("files");
  EXPECT_EQ(str(files.get("a.txt"), "text"), "b\n");
  EXPECT_EQ(str(files.get("p.png"), "kind"), "image");
  // A picture is recorded by its kind, without an `image` entry.
  EXPECT_FALSE(files.get("p.png").contains("image"));
}

TEST(CaptureTest, RefusalsLeaveThePreviousBaselineInUse) {
  struct Case {
    const char* name;
    int files;
    size_t bytesEach;
    int failingCall;  // which authorize call fails, 0 for none
    std::string_view error;
    bool newFileWritten;
  };
  // Both limits are inclusive: 1,000 files or 40 texts of kTextPreviewBytes pass, and one more of
  // either is refused before a baseline file is written.
  const Case cases[] = {
      {"1,000 files", 1000, 1, 0, "", true},
      {"1,001 files", 1001, 1, 0, kCaptureTooManyFiles, false},
      {"texts of 20 MiB", 40, kTextPreviewBytes, 0, "", true},
      {"texts past 20 MiB", 41, kTextPreviewBytes, 0, kCaptureTextTooLarge, false},
      {"first authorize fails", 1, 1, 1, "gone", false},
      {"second authorize fails", 1, 1, 2, "gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string work = f.tmp.file("work");
    ASSERT_TRUE(makeDirs(work + "/node_modules"));
    // This file must be skipped by the capture. If it counted, the case of 1,000 files would reach
    // 1,001 and be refused.
    writeText(work + "/node_modules/skipped.js", "x");
    writeText(work + "/first.txt", "first");
    ASSERT_TRUE(f.files.Capture(work, allow));
    auto where = f.files.baselinePath(work);
    ASSERT_TRUE(where);
    const std::string before = *readFile(*where + "/current");
    // Removed so that the folder holds exactly c.files files to be counted.
    ASSERT_TRUE(removeFile(work + "/first.txt"));
    for (int i = 0; i < c.files; ++i) {
      writeText(work + "/f" + std::to_string(i), std::string(c.bytesEach, 't'));
    }
    int calls = 0;
    auto got = f.files.Capture(work, [&]() -> Result<> {
      // calls is 1 at the first check, so a failingCall of 0 never matches. The second check comes
      // after the baseline file is written but before the pointer moves, so a refusal there leaves
      // an extra file that is not in use.
      if (++calls == c.failingCall) return fail("gone");
      return {};
    });
    const bool newPointer = *readFile(*where + "/current") != before;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got->get("count").asNumber(), c.files);
      EXPECT_TRUE(newPointer);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.error);
      EXPECT_FALSE(newPointer);
    }
    // Two entries are the first baseline and `current`; a third is the newly written baseline,
    // whether or not the pointer moved to it.
    EXPECT_EQ(listFolder(*where)->size(), c.newFileWritten ? 3u : 2u);
  }
}

TEST(BaselineTest, PointerFileDecidesWhichBaselineIsRead) {
  struct Case {
    const char* name;
    std::string pointer;  // written over `current` after a capture
    bool found;
    std::string_view error;
  };
  // A pointer that is not shaped like an id is an error, so it cannot lead to a path outside the
  // directory. A well-formed id without a file is no error and reads as having no baseline.
  const Case cases[] = {
      {"surrounded by white space", "", true, ""},
      {"no id", "../../etc/passwd", false, kBaselineUnreadable},
      {"id of no file", "00000000-0000-4000-8000-000000000000", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string work = f.tmp.file("work");
    ASSERT_TRUE(makeDirs(work));
    ASSERT_TRUE(f.files.Capture(work, allow));
    auto where = f.files.baselinePath(work);
    std::string id = *readFile(*where + "/current");
    // An empty pointer in the table stands for the real id with white space around it, since that
    // id is known only after the capture.
    writeText(*where + "/current", c.pointer.empty() ? " \n" + id + "\n" : c.pointer);
    auto got = f.files.baseline(work);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(str(**got, "id"), id);
    }
  }
}

TEST(CaptureTest, LeftoverNextPointerIsReplaced) {
  Fixture f;
  std::string work = f.tmp.file("work");
  ASSERT_TRUE(makeDirs(work));
  ASSERT_TRUE(f.files.Capture(work, allow));
  auto where = f.files.baselinePath(work);
  // Stands in for a pointer update that was cut off halfway; it must neither block the next
  // capture nor end up as the pointer.
  writeText(*where + "/current.next", "half");
  auto got = f.files.Capture(work, allow);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(fileExists(*where + "/current.next"));
  EXPECT_EQ(str(**f.files.baseline(work), "at"), str(*got, "at"));
}

}  // namespace
}  // namespace brevant
