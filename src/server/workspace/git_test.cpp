/*
 * Checks the git runner and the repository facts with the real git program on small repositories
 * in temporary folders. The fixture's own git helper prepares each repository and supplies
 * expected ids, while runGit and repository are the calls under test. Many tests change the
 * environment of the test process, because the runner reads it anew for each run; such a change
 * has to come after any setup that needs the normal environment. The list of variables git names
 * is cached once per process and so shared by the tests, but a failed question is not cached.
 */
#include "server/workspace/git.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "server/workspace/texts.h"
#include "support/app_support.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;

using testing::git;

// git ends an id with a newline, which must go before the id is compared or passed on as an
// argument.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A repository with one commit of a.txt ("one") and a folder sub/deeper, at <tmp>/<name>.
std::string makeRepo(const TempDir& tmp, const std::string& name,
                     const std::string& text = "one\n") {
  std::string root = tmp.file(name);
  EXPECT_TRUE(makeDirs(root + "/sub/deeper"));
  // The folder already exists at this point; git init accepts that and adds its .git folder to it.
  git(tmp.path(), {"init", "-q", name});
  writeText(root + "/a.txt", text);
  writeText(root + "/sub/deeper/b.txt", "b\n");
  // The two files added here are the whole index, which the test of GIT_INDEX_FILE compares by
  // name.
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "first"});
  return root;
}

TEST(RepositoryTest, TopFolderGivesRootHeadAndBranch) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  auto info = repository(root);
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->reason, "");
  // git prints the top folder with links resolved, so this holds only if the temporary folder's
  // own path contains none.
  EXPECT_EQ(info->root, root);
  EXPECT_EQ(info->prefix, "");
  EXPECT_EQ(info->head, trimmed(git(root, {"rev-parse", "HEAD"})));
  // A full SHA-1 id in hexadecimal, not an abbreviated one.
  EXPECT_EQ(info->head.size(), 40u);
  // makeRepo names no branch, so this relies on main being the initial branch git picks in the
  // fixture.
  EXPECT_EQ(info->branch, "main");
}

TEST(RepositoryTest, SubFolderGivesItsPathWithSlashes) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  auto info = repository(root + "/sub/deeper");
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->root, root);
  // What is left of "<root>/sub/deeper" once the root and its slash are cut off.
  EXPECT_EQ(info->prefix, "sub/deeper");
}

TEST(RepositoryTest, WorkFolderReachedThroughALinkIsResolved) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  // The link lies beside the repository, not in it. Compared as text, <tmp>/link is not below
  // <tmp>/repo, and the call would end with the unknown scope error; resolving the link first
  // turns it into <tmp>/repo/sub.
  ASSERT_EQ(::symlink((root + "/sub").c_str(), tmp.file("link").c_str()), 0);
  auto info = repository(tmp.file("link"));
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_EQ(info->root, root);
  EXPECT_EQ(info->prefix, "sub");
}

TEST(RepositoryTest, DetachedHeadNamesTheCommitsFirstEightCharacters) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  std::string head = trimmed(git(root, {"rev-parse", "HEAD"}));
  // HEAD now holds a commit instead of a branch, so `symbolic-ref` fails and the start of the id
  // stands in for the name.
  git(root, {"checkout", "-q", "--detach", "HEAD"});
  auto info = repository(root);
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_EQ(info->head, head);
  EXPECT_EQ(info->branch, head.substr(0, 8));
}

TEST(RepositoryTest, RepositoryWithoutCommitsIsAvailableWithItsBranch) {
  TempDir tmp;
  // HEAD names its branch even before the first commit. Only the lookup of the commit fails, with
  // an error that noRevision matches, so head stays empty and the call succeeds. The unusual
  // branch name rules out a match by default.
  git(tmp.path(), {"init", "-q", "-b", "trunk", "fresh"});
  auto info = repository(tmp.file("fresh"));
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->head, "");
  EXPECT_EQ(info->branch, "trunk");
}

TEST(RepositoryTest, FolderOutsideAnyRepositoryIsNotAvailableWithoutReason) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.file("plain")));
  // A repository above the temporary folder would make this test meaningless.
  testing::EnvGuard ceiling;
  // Stops git's upward search at the temporary folder. It works only because this variable is not
  // among those the runner removes.
  ceiling.set("GIT_CEILING_DIRECTORIES", tmp.path());
  auto info = repository(tmp.file("plain"));
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_FALSE(info->available);
  // The lack of a repository is an ordinary state with nothing to tell the user, unlike a missing
  // git, which sets a reason.
  EXPECT_EQ(info->reason, "");
  EXPECT_EQ(info->root, "");
}

TEST(RepositoryTest, OtherGitFailureIsTheUnreadableProblem) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  // Inside the git folder there is no work tree to name.
  auto info = repository(root + "/.git");
  // git's complaint here is about the missing work tree and does not match notRepo, so it becomes
  // an error instead of a result that is merely not available.
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message, kGitUnreadable);
  EXPECT_EQ(info.error().Kind, ErrorKind::Invalid);
}

TEST(RepositoryTest, GitMissingFromThePathIsNotAnError) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  ASSERT_TRUE(makeDirs(tmp.file("empty-bin")));
  testing::EnvGuard path;
  // Set only after makeRepo, which needs git itself. The folder is empty, so the program lookup
  // finds nothing.
  path.set("PATH", tmp.file("empty-bin"));

  auto info = repository(root);
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_FALSE(info->available);
  EXPECT_EQ(info->reason, kGitMissing);

  auto ran = runGit(root, {"status"});
  ASSERT_FALSE(ran);
  // The flag is what lets repository tell a program that could not be found from a run that
  // failed.
  EXPECT_TRUE(ran.error().notFound);
}

TEST(RunGitTest, FailuresCarryTheExitAndStandardErrorForThePatterns) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  auto bad = runGit(root, {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().notFound);
  // The message holds just the exit status; what git wrote is kept apart in stderrText for the
  // patterns.
  EXPECT_EQ(bad.error().err.Message, "exit status 128");
  EXPECT_TRUE(RE2::PartialMatch(bad.error().stderrText, noRevision())) << bad.error().stderrText;

  ASSERT_TRUE(makeDirs(tmp.file("plain")));
  testing::EnvGuard ceiling;
  ceiling.set("GIT_CEILING_DIRECTORIES", tmp.path());
  auto outside = runGit(tmp.file("plain"), {"status"});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(RE2::PartialMatch(outside.error().stderrText, notRepo()))
      << outside.error().stderrText;
}

TEST(RunGitTest, OutputOfExactlyFourMebibytesPassesAndOneByteMoreFails) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  // The runner captures up to one byte beyond the limit, so 4194305 bytes arrive in full and are
  // refused by their size, while 4194304 pass.
  struct Case {
    size_t size;
    bool passes;
  } cases[] = {{kGitOutputMax, true}, {kGitOutputMax + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string file = tmp.file("blob-" + std::to_string(c.size));
    writeText(file, std::string(c.size, 'x'));
    // Stores the file as a blob and prints its id. Reading the blob back gives exactly its bytes,
    // with no newline added, so the output size is the file size.
    std::string id = trimmed(git(root, {"hash-object", "-w", file}));
    auto out = runGit(root, {"cat-file", "blob", id});
    if (c.passes) {
      ASSERT_TRUE(out) << out.error().err.Message;
      EXPECT_EQ(out->size(), c.size);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().err.Message, kGitOutputTooLarge);
      // A run that is too long has not failed in git, so there is no error text a pattern could
      // match by mistake.
      EXPECT_EQ(out.error().stderrText, "");
      EXPECT_FALSE(out.error().notFound);
    }
  }
}

TEST(RunGitTest, PathArgumentsAreTakenLiterally) {
  TempDir tmp;
  std::string root = makeRepo(tmp, "repo");
  // A file whose name is itself a pattern, next to a.txt, which that pattern would match.
  writeText(root + "/*.txt", "star\n");
  git(root, {"add", "--", "*.txt"});
  auto out = runGit(root, {"ls-files", "--", "*.txt"});
  ASSERT_TRUE(out) << out.error().err.Message;
  // Taken as a pattern, the argument would list a.txt as well; GIT_LITERAL_PATHSPECS=1 leaves the
  // one file of that very name.
  EXPECT_EQ(*out, "*.txt\n");
}

TEST(RunGitTest, RunPastTheLimitIsKilledAndFails) {
  TempDir tmp;
  std::string bin = tmp.file("bin");
  ASSERT_TRUE(makeDirs(bin));
  // A git that hangs on every command but the question for its variables.
  writeText(bin + "/git",
            "#!/bin/sh\ncase \"$*\" in *--local-env-vars*) exit 1;; esac\nexec /bin/sleep 600\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  testing::EnvGuard path;
  // The script is now the only git to be found, and it calls sleep by its full path because the
  // search path holds nothing else. Its quick failure on the question for variables matters: that
  // run has its own limit of 12 seconds, and hanging there would delay the run measured here.
  path.set("PATH", bin);
  // Far below the 600 seconds of the sleep, so only the kill can end the run this early.
  auto out = runGit(tmp.path(), {"status"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().notFound);
  EXPECT_EQ(out.error().err.Message, "git did not finish within 200 ms");
}

// Each variable points git at something other than the work folder's own repository: with
// the server's environment passed on as it is git reads the other repository (checked
// first, so the fixture shows the fault), through runGit it reads the folder's own.
TEST(RunGitTest, RepositoryVariablesOfTheServerDoNotReachGit) {
  TempDir tmp;
  // The two texts differ so that the output alone tells which repository was read.
  std::string work = makeRepo(tmp, "work", "work text\n");
  std::string other = makeRepo(tmp, "other", "other text\n");
  writeText(other + "/only-other.txt", "x\n");
  // Added but not committed: the other index lists one file more, while its HEAD still holds only
  // the first commit.
  git(other, {"add", "."});
  writeText(tmp.file("fake-diff"), "#!/bin/sh\necho EXTERNAL-DIFF-RAN\n");
  ASSERT_EQ(::chmod(tmp.file("fake-diff").c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> args;
    std::function<void(const std::string& out)> check;
  } cases[] = {
      {"GIT_DIR",
       other + "/.git",
       {"cat-file", "-p", "HEAD:a.txt"},
       [](const std::string& out) { EXPECT_EQ(out, "work text\n"); }},
      {"GIT_INDEX_FILE",
       other + "/.git/index",
       {"ls-files"},
       [](const std::string& out) { EXPECT_EQ(out, "a.txt\nsub/deeper/b.txt\n"); }},
      {"GIT_OBJECT_DIRECTORY",
       other + "/.git/objects",
       {"cat-file", "-p", "HEAD:a.txt"},
       [](const std::string& out) { EXPECT_EQ(out, "work text\n"); }},
      {"GIT_CONFIG_PARAMETERS",
       "'diff.noprefix'='true'",
       {"diff"},
       [](const std::string& out) {
         // With diff.noprefix in force the line would read "--- a.txt".
         EXPECT_NE(out.find("--- a/a.txt"), std::string::npos) << out;
       }},
      {"GIT_EXTERNAL_DIFF",
       tmp.file("fake-diff"),
       {"diff"},
       [](const std::string& out) {
         EXPECT_EQ(out.find("EXTERNAL-DIFF-RAN"), std::string::npos) << out;
         // Shows that git made its own diff, since a missing marker alone would also fit an empty
         // output.
         EXPECT_NE(out.find("+changed"), std::string::npos) << out;
       }},
  };
  // Changed after the commit, so that both diff cases have something to print. The cases with
  // cat-file read the committed text and are not affected.
  writeText(work + "/a.txt", "changed\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each guard covers one case and its variable.
    testing::EnvGuard env;
    env.set(c.name, c.value);
    auto plain = run(runOptions(command({}, "git", c.args, work)));
    // Asks only that git could be run. A non-zero exit is allowed, as with the other object store,
    // where the commit of HEAD cannot be found.
    ASSERT_TRUE(plain);
    auto out = runGit(work, c.args);
    ASSERT_TRUE(out) << out.error().err.Message << " " << out.error().stderrText;
    EXPECT_NE(plain->out, *out) << "the variable changes nothing in this fixture";
    c.check(*out);
  }
  // The repository facts read the work folder's own repository too.
  testing::EnvGuard dir;
  dir.set("GIT_DIR", other + "/.git");
  auto info = repository(work);
  ASSERT_TRUE(info) << info.error().Message;
  EXPECT_EQ(info->root, work);
  // GIT_DIR is still set here, and --git-dir on the command line takes precedence over it, so the
  // expected id is that of the work repository.
  EXPECT_EQ(info->head, trimmed(git(work, {"--git-dir", work + "/.git", "rev-parse", "HEAD"})));
}

TEST(GitEnvTest, RemovesRepositoryVariablesInAnyCaseAndAddsTheFixedOnes) {
  // The installed git may name further variables, so the list is searched for the important ones
  // and not compared as a whole.
  std::vector<std::string> removed = gitRemovedVariables();
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE",
                           "GIT_OBJECT_DIRECTORY", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_EXTERNAL_DIFF"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), name), removed.end()) << name;
  }
  // Names are compared in upper case, so "git_dir" and "Git_Index_File" go too. GIT_AUTHOR_NAME is
  // not local to a repository and stays.
  std::vector<std::string> env =
      gitEnvFrom({"PATH=/usr/bin", "git_dir=/x", "Git_Index_File=/y", "GIT_OBJECT_DIRECTORY=/z",
                  "GIT_AUTHOR_NAME=Kim", "GIT_TERMINAL_PROMPT=1", "HOME=/home/u"},
                 removed);
  // Kept entries hold their order and the fixed two come last. The old GIT_TERMINAL_PROMPT=1 is
  // still present, as overriding it is left to position.
  std::vector<std::string> want = {"PATH=/usr/bin",           "GIT_AUTHOR_NAME=Kim",
                                   "GIT_TERMINAL_PROMPT=1",   "HOME=/home/u",
                                   "GIT_LITERAL_PATHSPECS=1", "GIT_TERMINAL_PROMPT=0"};
  EXPECT_EQ(env, want);
  // The later entry wins when the child's environment is made.
  ProcessSpec childCmd;
  // Without the test process's own variables, the child's environment comes from the list above
  // alone.
  childCmd.inheritEnv = false;
  childCmd.env = env;
  std::vector<std::string> child = childEnvironment(childCmd);
  EXPECT_NE(std::find(child.begin(), child.end(), "GIT_TERMINAL_PROMPT=0"), child.end());
  EXPECT_EQ(std::find(child.begin(), child.end(), "GIT_TERMINAL_PROMPT=1"), child.end());
}

}  // namespace
}  // namespace brevant
