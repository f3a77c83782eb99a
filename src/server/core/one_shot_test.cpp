/*
 * Runs runOneShot against a fake Claude program and checks what comes back: the output, the flags
 * for a passed cap, limit or cancel, and the error of a program that cannot start. Each test makes
 * a Fixture, takes a ready run from question() and changes only the fields it is about.
 * FAKE_CLAUDE_PRINT tells the fake how to behave, and the log it writes shows what it received.
 */
#include "server/core/one_shot.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/runtime.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::fakeClaude;
using testing::logEvents;
using testing::TempDir;

// A one-shot question of the fake Claude program.
const std::vector<std::string> kQuestionArgs = {"--model", "haiku", "--system-prompt", "system",
                                                "--print"};

// Signal 0 is never delivered; it only asks whether the pid exists. ESRCH is checked because a
// process we may not signal (EPERM) also fails but still exists.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Fixture {
  Fixture() { env.set("FAKE_CLAUDE_LOG", log); }
  OneShotRun question(std::string input = "question") {
    OneShotRun run;
    run.program = fakeClaude();
    run.args = kQuestionArgs;
    run.folder = dir.path();
    run.env = subscriptionEnv();
    run.input = std::move(input);
    run.limit = 60s;
    return run;
  }
  // Stays above log, which is built from it: members are initialised in the order declared.
  TempDir dir;
  std::string log = dir.file("claude.log");
  EnvGuard env;
};

TEST(RunOneShot, HandsTheInputOverByteForByteAsOneArgumentList) {
  Fixture f;
  f.env.set("FAKE_CLAUDE_PRINT", R"({"answer": "{input}"})");
  // A shell in between would expand or split this text, and the file "pwned" would then appear in
  // the run's folder.
  const std::string input = "$(touch pwned) `id` 'single' \"double\" \\ ;|&\n둘째 줄\n\n";
  auto ran = runOneShot(f.question(input));
  ASSERT_TRUE(ran) << ran.error().Message;
  EXPECT_TRUE(ran->ok());
  EXPECT_EQ(ran->out, input);
  EXPECT_FALSE(testing::exists(f.dir.file("pwned")));
  auto start = logEvents(f.log, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(str(start[0], "cwd"), f.dir.path());
  std::vector<std::string> args;
  for (const Value& a : start[0].get("args").asArray()) args.push_back(a.asString());
  EXPECT_EQ(args, kQuestionArgs);
  auto in = logEvents(f.log, "stdin");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(str(in[0], "text"), input);
}

TEST(RunOneShot, KeepsAtMostTheCapOfALargeAnswer) {
  Fixture f;
  // 5 MiB.
  f.env.set("FAKE_CLAUDE_PRINT", R"({"answer": "0123456789abcdef", "repeat": 327680})");
  auto ran = runOneShot(f.question());
  ASSERT_TRUE(ran) << ran.error().Message;
  // Passing the cap is no error of the call: the run comes back with its output cut to the cap.
  EXPECT_TRUE(ran->overCap);
  EXPECT_FALSE(ran->ok());
  EXPECT_EQ(ran->out.size(), kOneShotOutputCap);
}

// The fake starts a grandchild in its process group and hangs; the limit ends both. A limit
// that passes before the fake could start its grandchild shows nothing about the group, so
// such a run is made again with a longer limit.
TEST(RunOneShot, TheLimitEndsTheWholeProcessGroup) {
  EXPECT_TRUE(testing::withGrowingLimit(500ms, 60s, [](std::chrono::milliseconds limit) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    // A new log for each attempt, so a grandchild of an earlier one is not counted.
    Fixture f;
    f.env.set("FAKE_CLAUDE_PRINT", R"({"grandchild": true, "hang": true})");
    OneShotRun run = f.question();
    run.limit = limit;
    auto ran = runOneShot(run);
    EXPECT_TRUE(ran) << ran.error().Message;
    // A longer limit would not help here, so true ends the attempts; the EXPECT above has already
    // failed the test.
    if (!ran) return true;
    EXPECT_TRUE(ran->timedOut);
    EXPECT_FALSE(ran->ok());
    auto child = logEvents(f.log, "grandchild");
    if (child.empty()) return false;
    EXPECT_EQ(child.size(), 1u);
    pid_t pid = static_cast<pid_t>(child[0].get("pid").asNumber());
    // A killed process keeps its pid until it is reaped, so one check straight away could still
    // find it.
    EXPECT_TRUE(testing::eventually([&] { return gone(pid); }));
    return true;
  })) << "no run started its grandchild before the limit";
}

TEST(RunOneShot, ACancelEndsARunAtOnce) {
  Fixture f;
  f.env.set("FAKE_CLAUDE_PRINT", R"({"hang": true})");
  std::stop_source stop;
  OneShotRun run = f.question();
  run.limit = {};
  run.cancel = stop.get_token();
  // runOneShot blocks this thread, so the cancel has to come from another.
  std::thread canceller([&] {
    // Once the fake has read its input, it only waits.
    (void)testing::eventually([&] { return !logEvents(f.log, "stdin").empty(); }, 30s);
    stop.request_stop();
  });
  auto ran = runOneShot(run);
  // Joined before the ASSERT, which may return: destroying a joinable thread ends the whole
  // program.
  canceller.join();
  ASSERT_TRUE(ran) << ran.error().Message;
  EXPECT_TRUE(ran->cancelled);
  EXPECT_FALSE(ran->ok());
}

TEST(RunOneShot, AMissingProgramFailsToStart) {
  Fixture f;
  OneShotRun run = f.question();
  run.program = f.dir.file("nowhere");
  auto ran = runOneShot(run);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Code, kProgramMissing);
}

}  // namespace
}  // namespace brevant
