// The measurement of a compare side on real git repositories.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/flow/compare_verdict.h"
#include "server/workspace/work_copies.h"
#include "support/app_support.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::json;
using testing::TempDir;

// A repository whose state at the start is the base of a side that works in it.
struct SideRepo {
  // The four lines of a.txt are what the deletion counts in the tests below rest on: a file cut to
  // one of them has lost 3.
  SideRepo() {
    git(dir.path(), {"init", "-q"});
    std::ofstream(dir.file("a.txt")) << "one\ntwo\nthree\nfour\n";
    git(dir.path(), {"add", "-A"});
    git(dir.path(), {"commit", "-q", "-m", "start"});
    // The tree must be taken before a test writes to the folder, or the test's own change would be
    // part of the base and measure as nothing.
    auto tree = stateTree(dir.path(), false);
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().Message);
    record = Value::object({{"path", dir.path()}, {"base", tree ? *tree : ""}});
  }
  TempDir dir;
  Value record;
};

TEST(ReadSide, MeasuresTheCopyAgainstItsBase) {
  {
    SideRepo repo;
    CompareSide side = readSide("codex", repo.record, "answer");
    EXPECT_EQ(side.provider, "codex");
    EXPECT_EQ(side.lastAnswer, "answer");
    EXPECT_EQ(side.files, 0);
    EXPECT_EQ(side.add, 0);
    EXPECT_EQ(side.del, 0);
    EXPECT_EQ(side.patch, "");
  }
  {
    SideRepo repo;
    // Opening the file truncates it, so four lines become "four": 3 deleted, 0 added. The stream
    // is a temporary that closes at the end of the statement, so the text is on disk before the
    // side is read.
    std::ofstream(repo.dir.file("a.txt")) << "four\n";
    CompareSide side = readSide("claude", repo.record, "");
    EXPECT_EQ(side.files, 1);
    EXPECT_EQ(side.add, 0);
    EXPECT_EQ(side.del, 3);
    EXPECT_NE(side.patch.find("-one\n-two\n-three\n"), std::string::npos) << side.patch;
  }
}

TEST(ReadSide, ASideWithoutACopyOrWhoseStateCannotBeReadIsEmpty) {
  TempDir notRepo;
  // In turn: no record, a record without a path, and a folder that is no git repository. The
  // answer passed in must survive even where nothing can be measured.
  const Value records[] = {
      Value(),
      json("{}"),
      Value::object({{"path", notRepo.path()}, {"base", "0000"}}),
  };
  for (const Value& record : records) {
    CompareSide side = readSide("claude", record, "kept");
    EXPECT_EQ(side.files + side.add + side.del, 0) << stringify(record);
    EXPECT_EQ(side.patch, "") << stringify(record);
    EXPECT_EQ(side.lastAnswer, "kept");
  }
}

TEST(ReadSide, ALargeChangeIsReadOnlyAsFarAsThePatchNeeds) {
  SideRepo repo;
  {
    // About 50 MB of new lines.
    std::ofstream big(repo.dir.file("big.txt"));
    // 99 characters and a newline make 100 bytes, and 500,000 such lines make 50 MB. The enclosing
    // block closes the stream before the measurement.
    const std::string line(99, 'x');
    for (int i = 0; i < 500000; ++i) big << line << '\n';
  }
  CompareSide side = readSide("claude", repo.record, "");
  EXPECT_EQ(side.files, 1);
  // The count covers the whole file although the patch stops at its cap.
  EXPECT_EQ(side.add, 500000);
  EXPECT_EQ(jsLen(side.patch), kSidePatchMax);
  EXPECT_TRUE(side.patch.starts_with("diff --git a/big.txt b/big.txt\n"))
      << side.patch.substr(0, 80);
}

TEST(ReadSide, ADiffThatNeverEndsIsReadToTheCapAndEnded) {
  SideRepo repo;
  // The repository's diff driver for one file prints without end; what was read up to the
  // cap is the patch, and the driver goes with git's process group.
  TempDir tools;
  const std::string driver = tools.file("endless-diff");
  {
    // The shell writes its own process id and then `exec` turns it into `yes`, which keeps that
    // id. The file therefore names the endless writer itself.
    std::ofstream script(driver);
    script << "#!/bin/sh\necho $$ > " << tools.file("driver.pid") << "\nexec yes endless\n";
  }
  ASSERT_EQ(::chmod(driver.c_str(), 0700), 0);
  // This setting and the attributes written next both live inside .git, so neither counts as a
  // changed file and `files` stays 1.
  git(repo.dir.path(), {"config", "diff.endless.command", driver});
  { std::ofstream(repo.dir.file(".git/info/attributes")) << "*.txt diff=endless\n"; }
  std::ofstream(repo.dir.file("a.txt")) << "one\n";
  CompareSide side = readSide("claude", repo.record, "");
  EXPECT_EQ(side.files, 1);
  // Of four lines only "one" is left. The count is right even though the driver prints no real
  // diff.
  EXPECT_EQ(side.del, 3);
  EXPECT_EQ(jsLen(side.patch), kSidePatchMax);
  EXPECT_TRUE(side.patch.starts_with("endless\nendless\n")) << side.patch.substr(0, 80);
  const std::string pid = testing::readText(tools.file("driver.pid"));
  ASSERT_FALSE(pid.empty());
  // Signal 0 only asks whether the process exists, and ESRCH says it is gone. The check repeats
  // because the process may take a moment to disappear.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; },
                                  10000ms));
}

}  // namespace
}  // namespace brevant
