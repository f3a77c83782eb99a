/*
 * Runs the work copy functions against a real git in throwaway repositories and judges them by
 * what is left behind: files, index, branches and tree objects. A test builds a `Repo`, usually
 * makes a copy through it, changes one or both sides and then calls the function under test. The
 * merge and removal tests turn the returned record into a `WorkCopy` first, as a caller would.
 * Where a case could end early or late, the setup fixes the outcome beforehand, for example with a
 * stop requested before the call or a file that cannot be deleted.
 */
#include "server/workspace/work_copies.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "server/workspace/texts.h"
#include "support/app_support.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::git;
using testing::TempDir;
using testing::writeText;

// A failed read becomes a visible marker, so a comparison reports it as a difference and the test
// goes on.
std::string read(const std::string& path) { return readFile(path).value_or("<missing>"); }

// `lstat` does not follow links, so a link counts as existing even when its target is gone. The
// tests that expect no link in the copy depend on this.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A repository at <tmp>/repo with a committed a.txt, b.txt and sub/c.txt and a .gitignore
// that ignores build/ and *.log.
struct Repo {
  // Must stay before `root`, whose initializer calls it: members are initialized in declaration
  // order. The copies land in this folder too, because they are made beside the repository.
  TempDir tmp;
  std::string root = tmp.file("repo");

  // The folders are made first and `git init` then turns the existing `repo` folder into a
  // repository.
  Repo() {
    EXPECT_TRUE(makeDirs(root + "/sub"));
    git(tmp.path(), {"init", "-q", "repo"});
    writeText(root + "/a.txt", "a1\na2\na3\n");
    writeText(root + "/b.txt", "b1\nb2\nb3\n");
    writeText(root + "/sub/c.txt", "c1\n");
    writeText(root + "/.gitignore", "build/\n*.log\n");
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "first"});
  }

  // An empty argument stands for the repository's top folder. A failure is recorded without ending
  // the test, and the caller goes on with an empty result.
  MadeWorkCopy copy(const std::string& folder = "") {
    auto made = makeWorkCopy(folder.empty() ? root : folder, 41000);
    EXPECT_TRUE(made) << (made ? "" : made.error().Message);
    return made ? *made : MadeWorkCopy{};
  }

  // The listing keeps git's markers and line ends, so the tests compare it only with the empty
  // string, which means that no copy's branch exists.
  std::string branches() { return git(root, {"branch", "--list", "brevant/*"}); }
};

// Covers a folder outside a repository, a repository without a commit, and a subfolder, for which
// the answer is the repository's top folder and not the folder asked about.
TEST(WorkCopyRoot, TellsWhyAFolderCannotHaveACopy) {
  TempDir tmp;
  std::string plain = tmp.file("plain");
  std::string empty = tmp.file("empty");
  ASSERT_TRUE(makeDirs(plain));
  // Initialized but never committed to, so HEAD names a branch that does not exist yet and there
  // is no commit to start a worktree from.
  git(tmp.path(), {"init", "-q", "empty"});
  Repo repo;
  struct Case {
    std::string folder;
    std::string want;  // the root, or the refusal
    bool ok;
  } cases[] = {
      {plain, std::string(kCopyNotGit), false},
      {empty, std::string(kCopyNoCommit), false},
      {repo.root + "/sub", repo.root, true},
  };
  for (const Case& c : cases) {
    auto root = workCopyRoot(c.folder);
    ASSERT_EQ(root.has_value(), c.ok) << c.folder;
    EXPECT_EQ(c.ok ? *root : root.error().Message, c.want) << c.folder;
    if (!c.ok) {
      EXPECT_EQ(root.error().Kind, ErrorKind::Invalid);
    }
  }
}

TEST(GitIn, ACapEndsGitAndIsAResultOnlyWhenAsked) {
  Repo repo;
  // Far larger than both the cap of 1000 and a default Linux pipe buffer of 64 KiB, so git is
  // still writing when the cap is reached.
  writeText(repo.root + "/big.txt", std::string(300000, 'x'));
  GitInOptions capped;
  capped.cap = 1000;
  capped.capIsResult = true;
  // Prints the committed a.txt, 9 bytes, which stays below the cap; `--path` only selects the
  // filters to apply.
  auto out = gitIn(repo.root, {"cat-file", "--filters", "--path=big.txt", "HEAD:a.txt"}, capped);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_FALSE(out->capped);  // a short output is whole

  auto big = gitIn(repo.root, {"hash-object", "-w", "big.txt"});
  ASSERT_TRUE(big);
  // `hash-object` ends the id with a newline, which would make it an unknown object name in the
  // next commands.
  std::string id(trim(big->out));
  out = gitIn(repo.root, {"cat-file", "blob", id}, capped);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_TRUE(out->capped);
  EXPECT_EQ(out->out.size(), 1000u);

  // The same cap without `capIsResult`: reaching it must now fail the run instead of handing back
  // a cut output.
  GitInOptions strict;
  strict.cap = 1000;
  auto refused = gitIn(repo.root, {"cat-file", "blob", id}, strict);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message.find("git cat-file"), std::string::npos);

  // With `cap` left at 0 the default of 256 MiB applies, so the 300000 bytes arrive whole.
  auto whole = gitIn(repo.root, {"cat-file", "blob", id});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->out.size(), 300000u);
}

TEST(GitIn, AFailureNamesTheSubcommandAndGitsError) {
  Repo repo;
  auto out = gitIn(repo.root, {"rev-parse", "--verify", "nothing-here"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message.starts_with("git rev-parse: exit status 128: fatal:"))
      << out.error().Message;
}

TEST(GitIn, AStopRequestEndsGit) {
  Repo repo;
  std::stop_source stops;
  // Requested before the run starts, so the result does not depend on how quickly git finishes.
  stops.request_stop();
  GitInOptions opts;
  opts.stop = stops.get_token();
  auto out = gitIn(repo.root, {"rev-parse", "HEAD"}, opts);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message.find("git rev-parse: "), std::string::npos) << out.error().Message;
}

TEST(StateTree, APrivateIndexLeavesTheFoldersIndexAloneAndKeepsIgnoredTrackedFiles) {
  Repo repo;
  // A tracked file that an ignore rule added later matches.
  writeText(repo.root + "/kept.log", "old\n");
  // `-f` is needed because the ignore rule `*.log` already matches the file.
  git(repo.root, {"add", "-f", "kept.log"});
  git(repo.root, {"commit", "-q", "-m", "tracked log"});
  writeText(repo.root + "/a.txt", "changed\n");
  writeText(repo.root + "/new.txt", "new\n");
  writeText(repo.root + "/other.log", "ignored\n");

  // The private index has to start from the folder's own one. Started empty, `git add -A` would
  // pass over kept.log as an ignored file and the tree would lose it.
  auto tree = stateTree(repo.root, true);
  ASSERT_TRUE(tree) << tree.error().Message;
  EXPECT_EQ(git(repo.root, {"diff", "--cached", "--name-only"}), "");  // own index untouched
  std::string names = git(repo.root, {"ls-tree", "-r", "--name-only", *tree});
  EXPECT_NE(names.find("kept.log"), std::string::npos) << names;
  EXPECT_NE(names.find("new.txt"), std::string::npos) << names;
  EXPECT_EQ(names.find("other.log"), std::string::npos) << names;
  // The index was private but the objects are in the repository's own store, so a later command
  // can read the tree.
  EXPECT_EQ(git(repo.root, {"cat-file", "blob", *tree + ":a.txt"}), "changed\n");
}

TEST(MakeWorkCopy, PlacesTheFolderInsideTheCopyAndRecordsIt) {
  Repo repo;
  TempDir other;
  // Reaches `sub` from outside the repository. The place inside the copy must come from the
  // resolved folder, while `origin` keeps the path as it was given.
  std::string link = other.file("link");
  ASSERT_EQ(::symlink((repo.root + "/sub").c_str(), link.c_str()), 0);
  struct Case {
    std::string folder;
    std::string place;
  } cases[] = {{repo.root, ""}, {repo.root + "/sub", "/sub"}, {link, "/sub"}};
  for (const Case& c : cases) {
    MadeWorkCopy made = repo.copy(c.folder);
    std::string path = str(made.record, "path");
    EXPECT_EQ(made.folder, path + c.place) << c.folder;
    EXPECT_EQ(dirName(path), joinPath(dirName(repo.root), ".brevant-copies"));
    EXPECT_TRUE(RE2::FullMatch(lastElement(path), "repo-[0-9a-f]{8}")) << path;
    // "repo-" is five characters long, so `substr(5)` leaves the digits: a folder repo-0a1b2c3d
    // belongs to the branch brevant/0a1b2c3d.
    EXPECT_EQ(str(made.record, "branch"), "brevant/" + lastElement(path).substr(5));
    EXPECT_EQ(str(made.record, "root"), repo.root);
    EXPECT_EQ(str(made.record, "origin"), c.folder);
    EXPECT_EQ(str(made.record, "state"), "active");
    EXPECT_EQ(made.record.get("port").asNumber(), 41000);
    EXPECT_EQ(read(path + "/sub/c.txt"), "c1\n");
  }
}

// The copies hold the repository's files and its .env files: their folder is the user's
// alone, whatever the repository's own parent allows.
TEST(MakeWorkCopy, MakesTheCopiesFolderPrivate) {
  Repo repo;
  repo.copy();
  struct stat st;
  ASSERT_EQ(::lstat(joinPath(repo.tmp.path(), ".brevant-copies").c_str(), &st), 0);
  // The mask drops the file type bits, which `st_mode` holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MakeWorkCopy, CarriesUncommittedChangesButNotUntrackedFiles) {
  Repo repo;
  writeText(repo.root + "/a.txt", "changed\n");
  writeText(repo.root + "/b.txt", "staged\n");
  // One change is staged and the other is not, because the copy must carry both and the original
  // must keep them apart afterwards.
  git(repo.root, {"add", "b.txt"});
  writeText(repo.root + "/untracked.txt", "u\n");
  MadeWorkCopy made = repo.copy();
  std::string path = str(made.record, "path");
  EXPECT_EQ(read(path + "/a.txt"), "changed\n");
  EXPECT_EQ(read(path + "/b.txt"), "staged\n");
  EXPECT_FALSE(exists(path + "/untracked.txt"));
  EXPECT_EQ(read(repo.root + "/a.txt"), "changed\n");
  EXPECT_EQ(git(repo.root, {"diff", "--cached", "--name-only"}), "b.txt\n");
  // The start state is the copy's state.
  EXPECT_EQ(git(path, {"cat-file", "blob", str(made.record, "base") + ":a.txt"}), "changed\n");
}

TEST(MakeWorkCopy, CopiesIgnoredEnvFilesWithTheirPermissions) {
  Repo repo;
  writeText(repo.root + "/.gitignore", "build/\n*.log\n.env*\nnode_modules/\n");
  ASSERT_TRUE(makeDirs(repo.root + "/sub/deep"));
  ASSERT_TRUE(makeDirs(repo.root + "/build"));
  ASSERT_TRUE(makeDirs(repo.root + "/node_modules"));
  writeText(repo.root + "/.env", "SECRET=1\n");
  // Narrower than the mode a new file usually gets, so finding 0600 in the copy shows that the
  // bits were taken from the source.
  ASSERT_EQ(::chmod((repo.root + "/.env").c_str(), 0600), 0);
  writeText(repo.root + "/sub/deep/.env.local", "L=1\n");
  writeText(repo.root + "/.envrc", "R=1\n");
  // Matches the name pattern but lies in an ignored folder, so it must be left out; run.log below
  // is the opposite case, ignored but not an .env file.
  writeText(repo.root + "/build/.env", "inside an ignored folder\n");
  writeText(repo.root + "/node_modules/x.js", "x\n");
  writeText(repo.root + "/run.log", "log\n");
  git(repo.root, {"add", ".gitignore"});
  git(repo.root, {"commit", "-q", "-m", "ignore env"});

  std::string path = str(repo.copy().record, "path");
  EXPECT_EQ(read(path + "/.env"), "SECRET=1\n");
  EXPECT_EQ(read(path + "/sub/deep/.env.local"), "L=1\n");
  EXPECT_EQ(read(path + "/.envrc"), "R=1\n");
  EXPECT_FALSE(exists(path + "/build"));
  EXPECT_FALSE(exists(path + "/node_modules"));
  EXPECT_FALSE(exists(path + "/run.log"));
  struct stat st;
  ASSERT_EQ(::stat((path + "/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only regular files are copied, never through a link on either side and never over a file
// the copy already has.
TEST(CopyEnvFiles, FollowsNoLinkAndOverwritesNothing) {
  Repo repo;
  writeText(repo.root + "/.gitignore", ".env*\n");
  TempDir outside;
  writeText(outside.file("secret"), "not for the copy\n");
  ASSERT_TRUE(makeDirs(repo.root + "/linked"));
  // A tracked file makes `linked` a folder of the repository proper, in which only .env is
  // ignored; `git add -A` leaves that one out of the commit.
  writeText(repo.root + "/linked/keep.txt", "tracked\n");
  writeText(repo.root + "/linked/.env", "L=1\n");
  git(repo.root, {"add", "-A"});
  git(repo.root, {"commit", "-q", "-m", "linked"});
  writeText(repo.root + "/sub/.env", "S=1\n");
  writeText(repo.root + "/.env", "TOP=1\n");
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), (repo.root + "/.env.link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a copy that did not skip
  // it could hang here.
  ASSERT_EQ(::mkfifo((repo.root + "/.env.pipe").c_str(), 0600), 0);

  // A plain folder and not a worktree, so that the obstacles can be laid out before `copyEnvFiles`
  // runs.
  std::string copy = repo.tmp.file("copy");
  ASSERT_TRUE(makeDirs(copy + "/sub"));
  writeText(copy + "/sub/.env", "kept\n");
  // Writing to `linked/.env` in the copy would follow this link and create the file in `outside`.
  ASSERT_EQ(::symlink(outside.path().c_str(), (copy + "/linked").c_str()), 0);
  copyEnvFiles(repo.root, copy);

  // Shows that copying did take place, so the missing files below were skipped one by one.
  EXPECT_EQ(read(copy + "/.env"), "TOP=1\n");
  EXPECT_EQ(read(copy + "/sub/.env"), "kept\n");
  EXPECT_FALSE(exists(outside.file(".env")));  // not written through the linked folder
  EXPECT_FALSE(exists(copy + "/.env.link"));
  EXPECT_FALSE(exists(copy + "/.env.pipe"));
}

TEST(MakeWorkCopy, RefusesACopiesFolderThatIsALink) {
  Repo repo;
  TempDir elsewhere;
  std::string copies = joinPath(dirName(repo.root), ".brevant-copies");
  // Following this link would put the copies, with the .env files in them, into a folder somewhere
  // else.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), copies.c_str()), 0);
  auto made = makeWorkCopy(repo.root, 41000);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message, kCopiesFolderNotMade);
  EXPECT_EQ(repo.branches(), "");
}

// The folder on the PATH holding the real git program.
std::string realGit() {
  // Answers the full path of the first executable `git` in PATH order, or an empty string when
  // there is none.
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t end = rest.find(':');
    std::string candidate = joinPath(std::string(rest.substr(0, end)), "git");
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon. Without this exit `npos + 1` would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Only a patch that git refuses for the original folder's present state asks the user to
// try again; an apply that did not finish is reported as the failure it is.
TEST(MergeWorkCopy, AFailedApplyIsReportedByItsCause) {
  // Looked up before PATH changes: the script below hands over to this path, and a lookup by name
  // would find the script again. The name hides the `git` helper within this test.
  const std::string git = realGit();
  ASSERT_FALSE(git.empty());
  struct Case {
    std::string name;
    std::string onApply;  // what a git standing in for the real one does for "apply"
    std::string message;  // how the error begins
  } cases[] = {
      {"refused", "exit 1", std::string(kOriginalChangedMeanwhile)},
      {"killed", "kill -KILL $$", std::string(kMergeFailed) + "git apply: signal 9"},
      {"fatal", "exit 128", std::string(kMergeFailed) + "git apply: exit status 128"},
  };
  for (const Case& c : cases) {
    Repo repo;
    WorkCopy w = WorkCopy::from(repo.copy().record);
    writeText(w.path + "/a.txt", "a1\ncopy\na3\n");
    TempDir bin;
    // Looks through all arguments because `-c` options come before the subcommand. For `apply` it
    // first drains standard input, so the writer does not meet a closed pipe, then ends as the
    // case says; `$$` is the script's own process, so the signal is seen as git's. Other
    // subcommands go on to the real program.
    std::string script =
        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = apply ]; then\n"
        "    cat >/dev/null\n    " +
        c.onApply + "\n  fi\ndone\nexec '" + git + "' \"$@\"\n";
    writeText(bin.file("git"), script);
    ASSERT_EQ(::chmod(bin.file("git").c_str(), 0700), 0);
    testing::EnvGuard env;
    env.set("PATH", bin.path() + ":" + ::getenv("PATH"));
    auto merged = mergeWorkCopy(w);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_TRUE(merged.error().Message.starts_with(c.message))
        << c.name << ": " << merged.error().Message;
    EXPECT_EQ(read(repo.root + "/a.txt"), "a1\na2\na3\n") << c.name;
  }
}

// The user's own git configuration must not change the patch the merge applies.
TEST(MergeWorkCopy, MergesCleanlyWhateverTheUsersDiffConfiguration) {
  // Left to take effect, these settings would spoil a patch: missing a/ and b/ prefixes, colour
  // codes, the output of another program in place of the diff, or upper-case text that is not in
  // the file.
  struct Case {
    std::string name;
    std::string config;
  } cases[] = {
      {"plain", ""},
      {"no prefix", "[diff]\n\tnoprefix = true\n"},
      {"colour always", "[color]\n\tui = always\n"},
      {"external diff", "[diff]\n\texternal = /bin/false\n"},
      {"text conversion", "[diff \"upper\"]\n\ttextconv = tr a-z A-Z\n"},
  };
  for (const Case& c : cases) {
    Repo repo;
    testing::EnvGuard env;
    // Lies beside the repository and not in it, so it never shows up as an untracked file of the
    // original folder.
    std::string config = repo.tmp.file("gitconfig");
    writeText(config, c.config);
    env.set("GIT_CONFIG_GLOBAL", config);
    // Assigns the `upper` driver to the text files; it has an effect only in the last case, whose
    // configuration defines that driver.
    writeText(repo.root + "/.gitattributes", "*.txt diff=upper\n");
    MadeWorkCopy made = repo.copy();
    WorkCopy w = WorkCopy::from(made.record);
    writeText(w.path + "/a.txt", "a1\ncopy\na3\n");
    writeText(w.path + "/new.txt", "new\n");
    // The original changes a file that the copy leaves alone. The merge must keep this edit and
    // not list b.txt among the files taken.
    writeText(repo.root + "/b.txt", "b1\noriginal\nb3\n");

    auto merged = mergeWorkCopy(w);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().Message;
    EXPECT_EQ(merged->files, (std::vector<std::string>{"a.txt", "new.txt"})) << c.name;
    EXPECT_TRUE(merged->conflicts.empty()) << c.name;
    EXPECT_EQ(read(repo.root + "/a.txt"), "a1\ncopy\na3\n") << c.name;
    EXPECT_EQ(read(repo.root + "/new.txt"), "new\n") << c.name;
    EXPECT_EQ(read(repo.root + "/b.txt"), "b1\noriginal\nb3\n") << c.name;
    // The next merge counts from the copy's state at this one, so changes already taken are not
    // brought over again.
    EXPECT_EQ(str(merged->changes, "base"), *stateTree(w.path, false)) << c.name;
    EXPECT_TRUE(merged->changes.get("mergedAt").isString()) << c.name;
    // The original folder's index was not touched.
    EXPECT_EQ(git(repo.root, {"diff", "--cached", "--name-only"}), "") << c.name;
  }
}

TEST(MergeWorkCopy, AnUnchangedCopyHasNothingToMerge) {
  Repo repo;
  WorkCopy w = WorkCopy::from(repo.copy().record);
  // Only the original differs from `base`. Whether there is something to merge depends on the
  // copy's side alone.
  writeText(repo.root + "/a.txt", "original changed\n");
  auto merged = mergeWorkCopy(w);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().Code, kNothingToMergeCode);
  EXPECT_EQ(read(repo.root + "/a.txt"), "original changed\n");
}

TEST(MergeWorkCopy, AChangedTrackedButIgnoredFileMergesCleanly) {
  Repo repo;
  writeText(repo.root + "/kept.log", "old\n");
  git(repo.root, {"add", "-f", "kept.log"});
  git(repo.root, {"commit", "-q", "-m", "tracked log"});
  WorkCopy w = WorkCopy::from(repo.copy().record);
  // The file is ignored but tracked, so it has to be in the trees of both sides. Missing from the
  // original's tree, it would look deleted there and conflict with this edit.
  writeText(w.path + "/kept.log", "new\n");
  auto merged = mergeWorkCopy(w);
  ASSERT_TRUE(merged) << merged.error().Message;
  EXPECT_EQ(merged->files, std::vector<std::string>{"kept.log"});
  EXPECT_TRUE(merged->conflicts.empty());
  EXPECT_EQ(read(repo.root + "/kept.log"), "new\n");
}

TEST(MergeWorkCopy, ConflictsGoIntoTheCopyAndTheResolutionMergesNext) {
  Repo repo;
  MadeWorkCopy made = repo.copy();
  WorkCopy w = WorkCopy::from(made.record);
  writeText(w.path + "/a.txt", "a1\ncopy\na3\n");
  // Both sides replace the second line, which a three-way merge cannot settle by itself.
  writeText(repo.root + "/a.txt", "a1\noriginal\na3\n");

  auto merged = mergeWorkCopy(w);
  ASSERT_TRUE(merged) << merged.error().Message;
  EXPECT_EQ(merged->conflicts, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(merged->files.empty());
  EXPECT_EQ(read(repo.root + "/a.txt"), "a1\noriginal\na3\n");
  std::string marked = read(w.path + "/a.txt");
  EXPECT_NE(marked.find("<<<<<<<"), std::string::npos) << marked;
  EXPECT_NE(marked.find(">>>>>>>"), std::string::npos) << marked;
  EXPECT_FALSE(merged->changes.get("mergedAt").isString());
  // After a conflict the new `base` is the original's present state, whose text now stands between
  // the markers in the copy.
  EXPECT_EQ(git(repo.root, {"cat-file", "blob", str(merged->changes, "base") + ":a.txt"}),
            "a1\noriginal\na3\n");

  // Does what a caller does with the record changes. The second line is now "original" in `base`
  // and in the original folder and "both" in the copy, so only one side has changed and the merge
  // is clean.
  w.base = str(merged->changes, "base");
  writeText(w.path + "/a.txt", "a1\nboth\na3\n");
  auto again = mergeWorkCopy(w);
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(repo.root + "/a.txt"), "a1\nboth\na3\n");
}

TEST(RemoveWorkCopy, RemovesTheCopyAndItsBranch) {
  Repo repo;
  WorkCopy w = WorkCopy::from(repo.copy().record);
  ASSERT_NE(repo.branches(), "");
  ASSERT_TRUE(removeWorkCopy(w));
  EXPECT_FALSE(exists(w.path));
  EXPECT_EQ(repo.branches(), "");
  EXPECT_EQ(git(repo.root, {"worktree", "list", "--porcelain"}).find(w.path), std::string::npos);
}

TEST(RemoveWorkCopy, ACopyDeletedByHandIsPrunedAndItsBranchDeleted) {
  Repo repo;
  WorkCopy w = WorkCopy::from(repo.copy().record);
  // Git still has the worktree registered and treats the branch as checked out there, so the entry
  // must be pruned before the branch can be deleted.
  std::filesystem::remove_all(w.path);
  ASSERT_TRUE(removeWorkCopy(w, std::chrono::milliseconds(1)));
  EXPECT_EQ(repo.branches(), "");
  EXPECT_EQ(git(repo.root, {"worktree", "list", "--porcelain"}).find(w.path), std::string::npos);
}

TEST(RemoveWorkCopy, ADamagedRecordDeletesNothing) {
  Repo repo;
  WorkCopy real = WorkCopy::from(repo.copy().record);
  std::string outside = repo.tmp.file("outside-12345678");
  ASSERT_TRUE(makeDirs(outside));
  // These paths each miss the shape of a copy in another way: the repository, a fitting name under
  // the wrong parent, the copies folder itself, and the right parent with another repository's
  // name. The third case even passes the real branch, which must survive as well.
  struct Case {
    std::string name;
    std::string path;
    std::string branch;
  } cases[] = {
      {"the repository itself", repo.root, "main"},
      {"a folder beside the copies", outside, "brevant/12345678"},
      {"the copies folder", dirName(real.path), real.branch},
      {"another repository's name", joinPath(dirName(real.path), "other-12345678"), "x"},
  };
  for (const Case& c : cases) {
    WorkCopy w = real;
    w.path = c.path;
    w.branch = c.branch;
    EXPECT_FALSE(removeWorkCopy(w, std::chrono::milliseconds(1))) << c.name;
  }
  EXPECT_EQ(read(repo.root + "/a.txt"), "a1\na2\na3\n");
  EXPECT_TRUE(exists(outside));
  EXPECT_TRUE(exists(real.path + "/a.txt"));
  // The name of the first branch depends on git's configuration, so either one will do.
  EXPECT_NE(git(repo.root, {"branch", "--list", "main", "master"}), "");
  EXPECT_NE(repo.branches(), "");
}

// Makes the file impossible to delete: a read-only parent for an ordinary user, the
// immutable flag for the superuser. False where neither can be had.
bool pin(const std::string& file) {
  // Deleting a file needs write permission on its folder, not on the file. The superuser is not
  // held back by permissions, hence the flag below.
  if (::geteuid() != 0) return ::chmod(dirName(file).c_str(), 0500) == 0;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  // Writes the flags only if they could be read, so the file's other flags are kept. File systems
  // without such flags fail here, and the calling test is then skipped.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Undoes `pin`, and has to run before an assertion that can leave the test; otherwise the
// temporary folder could not be deleted either.
void unpin(const std::string& file) {
  if (::geteuid() != 0) {
    (void)::chmod(dirName(file).c_str(), 0700);
    return;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

TEST(RemoveWorkCopy, AFolderThatStaysIsTriedFiveTimesThenReported) {
  Repo repo;
  WorkCopy w = WorkCopy::from(repo.copy().record);
  ASSERT_TRUE(makeDirs(w.path + "/held"));
  writeText(w.path + "/held/file", "x\n");
  if (!pin(w.path + "/held/file")) GTEST_SKIP() << "no way to make a file undeletable here";
  // A short wait keeps the test quick: five tries have four waits between them, about 20 ms.
  auto removed = removeWorkCopy(w, std::chrono::milliseconds(5));
  unpin(w.path + "/held/file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message, kCopyNotRemoved);
  EXPECT_NE(repo.branches(), "");  // the branch stays with its copy
  // The failed tries may have deleted parts of the folder around the held file; removing what is
  // left must still succeed.
  ASSERT_TRUE(removeWorkCopy(w, std::chrono::milliseconds(5)));
  EXPECT_FALSE(exists(w.path));
}

// A stop request (the server shutting down) ends the tries at once instead of waiting
// between them.
TEST(RemoveWorkCopy, AStopRequestEndsTheTries) {
  Repo repo;
  WorkCopy w = WorkCopy::from(repo.copy().record);
  ASSERT_TRUE(makeDirs(w.path + "/held"));
  writeText(w.path + "/held/file", "x\n");
  if (!pin(w.path + "/held/file")) GTEST_SKIP() << "no way to make a file undeletable here";
  std::stop_source stops;
  stops.request_stop();
  // With a wait of 24 hours, a removal that slept between tries despite the stop request would
  // show up as a hanging test.
  auto removed = removeWorkCopy(w, std::chrono::hours(24), stops.get_token());
  unpin(w.path + "/held/file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message, kCopyNotRemoved);
  EXPECT_TRUE(exists(w.path));
}

}  // namespace
}  // namespace brevant
