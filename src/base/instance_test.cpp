/*
 * Checks that a running.json counts only while the process it names is alive, started no later
 * than the record and runs the expected program. The test's own pid serves as the live server,
 * passed straight to instanceRunning or written into a record that runningInstance reads back.
 */
#include "base/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/proc.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

std::string selfName() { return programName(programPath()); }

TEST(Instance, OnlyALiveProcessOfTheProgramStartedBeforeItsRecordCounts) {
  int64_t self = ::getpid();
  auto started = processStarted(self);
  ASSERT_TRUE(started);
  EXPECT_LE(*started, clock().now());
  EXPECT_TRUE(instanceRunning(self, clock().now(), selfName()));
  EXPECT_TRUE(instanceRunning(self, clock().now(), "")) << "any program";
  EXPECT_FALSE(instanceRunning(self, *started - 1h, selfName()))
      << "a process that took over the id after the record was written";

  // Another program under a live id.
  ProcessSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto other = Process::start(sleeper);
  ASSERT_TRUE(other);
  int64_t pid = (*other)->pid();
  EXPECT_TRUE(processAlive(pid));
  // The record time is now, so the start time passes and only the program name can refuse the
  // child.
  EXPECT_FALSE(instanceRunning(pid, clock().now(), selfName()));
  EXPECT_TRUE(instanceRunning(pid, clock().now(), "sleep"));
  (*other)->kill();
  (*other)->wait();
  // A killed child keeps its process table entry until wait collects it, so both calls must come
  // first.
  EXPECT_FALSE(processAlive(pid)) << "reaped";
  EXPECT_FALSE(instanceRunning(pid, clock().now(), "sleep"));

  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{INT_MAX} + 1}) {
    EXPECT_FALSE(instanceRunning(bad, clock().now(), "")) << bad;
  }
}

TEST(Instance, TheRecordNamesALiveProcessOnlyWithAWholePid) {
  testing::TempDir dir;
  const std::string path = dir.file(std::string(kRunningFile));
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool running;
    int64_t port;
  } cases[] = {
      {"{\"pid\":" + self + ",\"port\":4400}", true, 4400},
      {"{\"pid\":" + self + "}", true, 0},
      {"{\"pid\":" + self + ".5,\"port\":4400}", false, 0},
      {"{\"pid\":\"" + self + "\"}", false, 0},
      {"{\"port\":4400}", false, 0},
      {"not json", false, 0},
  };
  // With pid 1234 the third text holds 1234.5, which wholeNumber turns into 0, and runningInstance
  // refuses pid 0 before looking at any process; a missing port also reads as 0 but refuses
  // nothing.
  for (const Case& c : cases) {
    ASSERT_TRUE(replaceFile(path, c.text));
    auto found = runningInstance(path, selfName());
    EXPECT_EQ(found.has_value(), c.running) << c.text;
    if (found) {
      EXPECT_EQ(found->port, c.port) << c.text;
    }
  }
  // This also frees the name for symlink below, which fails on an existing path.
  ASSERT_TRUE(removeFile(path));
  EXPECT_FALSE(readRunningRecord(path)) << "no file";

  // A link in place of the record is not followed.
  const std::string target = dir.file("elsewhere.json");
  ASSERT_TRUE(replaceFile(target, "{\"pid\":" + self + "}"));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(readRunningRecord(path));
}

}  // namespace
}  // namespace brevant
