// The whole driver against the fake agent program (tests/fakes/fake-claude) over real pipes.
// Each test names a scenario file of tests/fakes/claude-scenarios.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/agents/claude.h"
#include "server/agents/claude_test_support.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"

namespace brevant {
namespace {
using namespace std::chrono_literals;
using testing::allow;
using testing::ClaudeHarness;
using testing::eventually;
using testing::texts;

// The run must appear unbroken and in order, so an option is found only with its own value
// directly behind it.
bool contains(const std::vector<std::string>& list, const std::vector<std::string>& run) {
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end();
}

bool gone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists. An error other than ESRCH,
  // such as missing permission, means that it does.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that has ended but was not yet waited for still answers signal 0, so its state is
  // read as well; "Z" counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain ")", so the last one is
  // searched. In "123 (sh) Z 1" it is at 7 and the state at 9.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Sends three messages in one conversation: the first starts the agent, the second must reach the
// same process, and the third, after a change of settings, must replace it.
TEST(ClaudeDriver, StreamsAnAnswerReusesTheProcessAndRestartsOnNewSettings) {
  ClaudeHarness d("");
  ASSERT_TRUE(d.send("hello"));
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(str(d.message("claude:msg_0"), "text"), "echo: hello");
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));
  // The mirror at the turn's end found the new transcript.
  EXPECT_EQ(d.get("claudeStarted"), Value(true));

  auto starts = d.logged("start");
  // Each send asks for the sign-in state first, which the fake logs as a start of its own. The
  // counts below follow from that: 2 after the first send, 3 after the second, 5 after the third.
  ASSERT_EQ(starts.size(), 2u);  // `auth status`, then the agent
  std::vector<std::string> args = texts(starts[1].get("args"));
  std::string session = str(d.conversation, "providerId");
  EXPECT_TRUE(contains(args, {"--setting-sources", "user", "--settings",
                              R"({"disableAllHooks":true})", "--mcp-config"}));
  EXPECT_TRUE(contains(
      args, {"--allowedTools", std::string(kClaudeAllowedTools), "--permission-mode", "manual",
             "--permission-prompt-tool", "stdio", "--print", "--verbose", "--input-format",
             "stream-json", "--output-format", "stream-json", "--include-partial-messages",
             "--system-prompt-snapshot", "off", "--append-system-prompt"}));
  // A new conversation names its session itself; the same id must come back behind "--resume" when
  // the process is replaced.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--session-id", session}));
  auto at = std::find(args.begin(), args.end(), "--mcp-config");
  // Stops here if the option is missing, since the next line reads the argument after it.
  ASSERT_NE(at, args.end());
  EXPECT_EQ(parseObj(*(at + 1)).get("mcpServers").get("brevant"),
            Value::object({{"type", "sdk"}, {"name", "brevant"}}));
  at = std::find(args.begin(), args.end(), "--append-system-prompt");
  EXPECT_TRUE((at + 1)->starts_with(std::string(kClaudePromptIntro)));
  Value env = starts[1].get("env");
  EXPECT_EQ(str(env, "CLAUDE_CODE_ENABLE_TODO_TOOLS"), "1");
  // The agent must not receive an API key from the environment, and the effort variable appears
  // only once the settings name an effort.
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_EFFORT_LEVEL"));
  EXPECT_EQ(str(starts[1], "cwd"), d.work);

  auto in = d.inputs();
  // The order matters as much as the count: the initialize request comes first, and the user's
  // text only after it.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(stringify(in[0].get("request")),
            R"({"hooks":{},"sdkMcpServers":["brevant"],"subtype":"initialize"})");
  EXPECT_EQ(stringify(in[1]), R"({"message":{"content":"hello","role":"user"},"type":"user"})");

  // The same settings: one more line to the same process.
  ASSERT_TRUE(d.send("again"));
  // The second answer is "msg_1" because the same process goes on counting.
  ASSERT_TRUE(eventually([&] { return d.message("claude:msg_1").isObject(); }));
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(d.logged("start").size(), 3u);  // one more `auth status` only

  // New settings end the process and start one that resumes the session.
  {
    // The record is changed under the lock, and the block gives the lock back before the next
    // send.
    Locked lock = d.app->lock();
    d.conversation.set("settings", Value::object({{"model", "opus"},
                                                  {"effort", "high"},
                                                  {"permission", "bypassPermissions"}}));
  }
  ASSERT_TRUE(d.send("third"));
  ASSERT_TRUE(d.waitIdle());
  starts = d.logged("start");
  ASSERT_EQ(starts.size(), 5u);
  args = texts(starts[4].get("args"));
  // The changed settings show up as arguments, and the session resumed is the one the first
  // process opened, so the conversation goes on.
  EXPECT_TRUE(contains(args, {"--model", "opus", "--effort", "high",
                              "--allow-dangerously-skip-permissions", "--resume", session}));
  EXPECT_TRUE(contains(args, {"--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(str(starts[4].get("env"), "CLAUDE_CODE_EFFORT_LEVEL"), "high");
  EXPECT_EQ(d.get("claudeStarted"), Value(true));
  // The new process counts from 0 again, so its answer takes the place of the first message's
  // text.
  EXPECT_EQ(str(d.message("claude:msg_0"), "text"), "echo: third");
  EXPECT_TRUE(d.systemMessages().empty());  // the replaced process left no message
  // One call for three sends: reusing a process marks nothing, and only the end of the replaced
  // one does.
  EXPECT_EQ(d.calls.count("markTasksDisconnected"), 1u);
}

TEST(ClaudeDriver, TheTranscriptIsScannedEveryTickAndAtTheEndOfATurn) {
  ClaudeOptions options = ClaudeHarness::fastOptions();
  options.watchTick = 20ms;
  // Atomic because the scans may run on another thread than the reads below. Declared before the
  // harness, it also outlives the callback that counts in it.
  std::atomic<int> scans{0};
  options.scan = [&](Locked&, const Value&) { ++scans; };
  ClaudeHarness d("", options);
  ASSERT_TRUE(d.send("hi"));
  ASSERT_TRUE(d.waitIdle());
  EXPECT_GE(scans.load(), 1);
  int before = scans.load();
  // Nothing is sent any more, so three further scans can only come from the ticks.
  EXPECT_TRUE(eventually([&] { return scans.load() >= before + 3; }));  // the watcher ticks
}

// Builds the argument lists directly, without starting an agent, and changes one field of the
// conversation at a time.
TEST(ClaudeDriver, SessionArgumentsFollowForkAndTranscript) {
  ClaudeHarness d("");
  Locked lock = d.app->lock();
  Value c = d.conversation;
  c.set("providerId", "P");
  d.app->store().Data.set("preferences", Value::object({{"claudeChrome", false}}));
  auto tailOf = [&](bool started) {
    auto args = ClaudeTestAccess::arguments(*d.claude, lock, c, started);
    auto at = std::find(args.begin(), args.end(), "--append-system-prompt");
    // Skips the option and its prompt text, so the comparisons cover just the arguments that
    // depend on the conversation.
    return std::vector<std::string>(at + 2, args.end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(tailOf(false), (V{"--session-id", "P"}));
  c.set("forkFrom", "F");
  // A fork that has not started resumes the source "F" but gets its own id "P".
  EXPECT_EQ(tailOf(false), (V{"--resume", "F", "--fork-session", "--session-id", "P"}));
  c.set("forkAt", "U");
  EXPECT_EQ(tailOf(false), (V{"--resume", "F", "--resume-session-at", "U", "--fork-session",
                              "--session-id", "P"}));
  // Once the conversation has started, its own session is resumed and the fork fields, though
  // still set, no longer count.
  EXPECT_EQ(tailOf(true), (V{"--resume", "P"}));
  c.set("settings", Value::object({{"permission", "plan"}, {"effort", "low"}}));
  // The "plan" permission adds nothing to this part of the list; only the effort does.
  EXPECT_EQ(tailOf(true), (V{"--effort", "low", "--resume", "P"}));
  d.app->store().Data.set("preferences",
                          Value::object({{"claudeChrome", true}, {"claudeHooks", true}}));
  auto args = ClaudeTestAccess::arguments(*d.claude, lock, c, true);
  // With hooks allowed, the "--settings" pair that turns them off, present in the first test, is
  // gone from between these arguments.
  EXPECT_EQ(V(args.begin(), args.begin() + 3), (V{"--setting-sources", "user", "--mcp-config"}));
  EXPECT_TRUE(contains(args, {"--chrome", "--effort", "low"}));
}

TEST(ClaudeDriver, ToolCallWithItsResult) {
  ClaudeHarness d("tool");
  ASSERT_TRUE(d.send("list"));
  ASSERT_TRUE(d.waitIdle());
  // The message is found under the id of the tool call, and the result is joined to that same
  // message rather than shown as one of its own.
  Value t = d.message("toolu_1");
  EXPECT_EQ(str(t, "role"), "tool");
  EXPECT_EQ(str(t, "label"), "Bash");
  EXPECT_EQ(str(t, "status"), "completed");
  // The call's input is shown as indented JSON, while the result is kept as plain text.
  EXPECT_EQ(str(t, "text"), "{\n  \"command\": \"ls\"\n}");
  EXPECT_EQ(str(t, "output"), "a.txt\nb.txt");
  EXPECT_TRUE(has(t, "startedAt") && has(t, "endedAt"));
  EXPECT_EQ(str(d.message("claude:msg_0"), "text"), "Two files.");
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));
}

TEST(ClaudeDriver, SteerAddsToTheRunningTurn) {
  ClaudeHarness d("steer");
  {
    Locked lock = d.app->lock();
    d.conversation.set("status", "running");
    // The status alone is not enough: it says "running", but there is no process that could take
    // the text.
    auto refused = d.claude->Steer(lock, d.conversation, "early", allow, {}, nullptr, "");
    ASSERT_FALSE(refused);  // no run yet
    EXPECT_TRUE(isCannotSteer(refused.error()));
  }
  ASSERT_TRUE(d.send("start"));
  ASSERT_TRUE(
      eventually([&] { return d.message("claude:m0").isNull() && d.status() == "running"; }));
  {
    Locked lock = d.app->lock();
    // The run now exists, but a turn that waits for an approval must not be steered.
    d.conversation.set("status", "approval");
    auto refused = d.claude->Steer(lock, d.conversation, "no", allow, {}, nullptr, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isCannotSteer(refused.error()));
    // Set back by hand, as the steer below would otherwise be refused for the same reason.
    d.conversation.set("status", "running");
  }
  ASSERT_TRUE(d.steer("turn left"));
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(str(d.message("claude:msg_0"), "text"), "steered: turn left");
  auto in = d.inputs();
  // The initialize request, the first message and one steer: neither of the refused texts reached
  // the agent. The steer differs from a normal message by its "priority".
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(stringify(in[2]),
            R"({"message":{"content":"turn left","role":"user"},"priority":"next","type":"user"})");
}

TEST(ClaudeDriver, StopMidTurnEndsTheWholeProcessGroup) {
  ClaudeHarness d("stop");
  ASSERT_TRUE(d.send("work"));
  // The partial text proves that the agent is in the middle of a turn when it is stopped.
  ASSERT_TRUE(eventually([&] { return str(d.message("claude:m0"), "text") == "working"; }));
  auto grandchildren = d.logged("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  pid_t grandchild = static_cast<pid_t>(num(grandchildren[0], "pid"));
  // Checked while alive, because its absence at the end would otherwise prove nothing.
  EXPECT_FALSE(gone(grandchild));
  {
    Locked lock = d.app->lock();
    ASSERT_TRUE(d.claude->Stop(lock, d.conversation));
    // Stop returns before the process has ended; the status goes from "stopping" to idle when the
    // end is handled.
    EXPECT_EQ(str(d.conversation, "status"), "stopping");
  }
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(d.get("workOutcome"), Value("interrupted"));
  // A stop by the user is no failure: unlike after a crash, the queue is not paused and no message
  // is left.
  EXPECT_TRUE(d.get("queuePaused").isNull());
  EXPECT_TRUE(d.systemMessages().empty());
  EXPECT_EQ(d.run(), nullptr);
  // The grandchild is not the driver's own child, so its end may show a little after the
  // conversation is idle.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  // Stop without a run only sets idle.
  Locked lock = d.app->lock();
  // The run is already gone; the status is set by hand to show that Stop does not wait for an end
  // that cannot come.
  d.conversation.set("status", "running");
  ASSERT_TRUE(d.claude->Stop(lock, d.conversation));
  EXPECT_EQ(str(d.conversation, "status"), "idle");
}

TEST(ClaudeDriver, StopBetweenTurnsKeepsTheProcessAndTheLastOutcome) {
  ClaudeHarness d("");
  ASSERT_TRUE(d.send("one"));
  ASSERT_TRUE(d.waitIdle());
  ASSERT_EQ(d.get("workOutcome"), Value("completed"));
  auto run = d.run();
  ASSERT_NE(run, nullptr);
  const size_t starts = d.logged("start").size();
  {
    Locked lock = d.app->lock();
    ASSERT_TRUE(d.claude->Stop(lock, d.conversation));
    EXPECT_EQ(str(d.conversation, "status"), "idle");
    // With no turn to interrupt, the run must not be marked, since a marked run takes no more
    // writes.
    EXPECT_FALSE(run->stopping);
    EXPECT_EQ(d.conversation.get("workOutcome"), Value("completed"));
  }
  // The next message goes to the same process.
  ASSERT_TRUE(d.send("two"));
  ASSERT_TRUE(d.waitIdle());
  // Compares the run object itself; a restart would have made another one.
  EXPECT_EQ(d.run(), run);
  EXPECT_EQ(d.logged("start").size(), starts + 1);  // one more `auth status` only
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));
  EXPECT_TRUE(d.systemMessages().empty());
}

TEST(ClaudeDriver, TheAgentsControlRequestsAreAnsweredSoItNeverWaits) {
  ClaudeHarness d("permission");
  ASSERT_TRUE(d.send("do it"));
  // The permission prompt waits for the user's answer; the tools server answers at once.
  ASSERT_TRUE(eventually([&] { return d.get("approvals").size() == 1; }));
  {
    Locked lock = d.app->lock();
    ASSERT_TRUE(d.claude->Approve(lock, d.conversation, "fake-1", true, nullptr));
  }
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(str(d.message("claude:msg_0"), "text"), "went on");
  auto answers = d.logged("control_response");
  // One answer for the permission prompt and one for the tools server; a missing one would leave
  // the agent waiting.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(str(answers[0].get("response"), "subtype"), "success");
  EXPECT_EQ(
      answers[1].get("response"),
      parseObj(
          R"({"subtype":"success","request_id":"fake-2","response":{"mcp_response":{"jsonrpc":"2.0","id":1,"result":{"tools":[]}}}})"));
  // The answered approval is taken out, which leaves an empty list and not an absent one.
  EXPECT_EQ(d.get("approvals"), Value::array());
}

// The crashed agent leaves a grandchild that holds standard error open; the end is still
// handled once the output has been quiet for the configured wait.
TEST(ClaudeDriver, CrashMidTurnEndsIdleWithTheErrorOutput) {
  ClaudeHarness d("crash");
  ASSERT_TRUE(d.send("go"));
  ASSERT_TRUE(d.waitIdle());
  // The process ended before the turn did, so the turn counts as failed and the queue is held
  // back.
  EXPECT_EQ(d.get("workOutcome"), Value("failed"));
  EXPECT_EQ(d.get("queuePaused"), Value(true));
  auto system = d.systemMessages();
  ASSERT_EQ(system.size(), 1u);
  // What the agent wrote to standard error becomes the message, its line feed included.
  EXPECT_EQ(str(system[0], "text"), "fatal: the agent broke\n");
  EXPECT_EQ(d.run(), nullptr);
  // The part of the answer that had already arrived is kept.
  EXPECT_EQ(str(d.message("claude:m0"), "text"), "half an ans");
}

TEST(ClaudeDriver, AnExitAfterTheTurnSpeaksOnlyWithANonZeroCode) {
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    ClaudeHarness d("exit-" + std::to_string(code));
    ASSERT_TRUE(d.send("hi"));
    // Waits for the run to go, not for idle: the turn ends first and the process only afterwards.
    ASSERT_TRUE(eventually([&] { return d.run() == nullptr; }));
    EXPECT_EQ(d.status(), "idle");
    // The turn was complete before the exit, so even code 1 does not change its outcome; it only
    // adds the message and pauses the queue.
    EXPECT_EQ(d.get("workOutcome"), Value("completed"));
    auto system = d.systemMessages();
    if (code == 0) {
      EXPECT_TRUE(system.empty());
      EXPECT_TRUE(d.get("queuePaused").isNull());
    } else {
      ASSERT_EQ(system.size(), 1u);
      EXPECT_EQ(str(system[0], "text"), "closing\n");
      EXPECT_EQ(d.get("queuePaused"), Value(true));
    }
  }
}

TEST(ClaudeDriver, UnreadableOutputFailsTheRun) {
  ClaudeHarness d("garbage");
  ASSERT_TRUE(d.send("go"));
  ASSERT_TRUE(d.waitIdle());
  auto system = d.systemMessages();
  ASSERT_EQ(system.size(), 1u);
  // Only the beginning is compared, as the text goes on after the fixed words.
  EXPECT_TRUE(str(system[0], "text").starts_with(std::string(kClaudeLineFailure)))
      << str(system[0], "text");
  EXPECT_EQ(d.get("workOutcome"), Value("failed"));
}

TEST(ClaudeDriver, HandshakeLimitAndFailedStarts) {
  ClaudeOptions fast = ClaudeHarness::fastOptions();
  // Short, because this scenario never answers the handshake and the test has to wait the limit
  // out.
  fast.handshake = 300ms;
  {
    ClaudeHarness d("silent-init", fast);
    auto sent = d.send("hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message, kClaudeStartTimeout);
    ASSERT_TRUE(d.waitIdle());
    EXPECT_EQ(d.get("workOutcome"), Value("failed"));
    EXPECT_TRUE(d.systemMessages().empty());  // the flow reports the send's error itself
    EXPECT_EQ(d.run(), nullptr);
    // The user's text must not be written before the handshake is done; here it never was.
    for (const Value& line : d.inputs()) EXPECT_NE(str(line, "type"), "user");
  }
  {
    ClaudeHarness d("init-exit");
    auto sent = d.send("hi");
    ASSERT_FALSE(sent);
    // When the agent exits during the handshake, its error output is the send's error in place of
    // the time limit's text.
    EXPECT_EQ(sent.error().Message, "cannot start the session\n");
  }
  {
    // A process that cannot start (its working folder is gone) leaves no run behind.
    ClaudeHarness d("");
    Locked lock = d.app->lock();
    d.conversation.set("cwd", d.dir.file("missing"));
    // Calls the start step directly, so the failure comes from the missing folder and not from a
    // check made earlier in a send.
    auto started =
        ClaudeTestAccess::start(*d.claude, lock, d.conversation, ClaudeAccountInfo{}, allow);
    EXPECT_FALSE(started);
    EXPECT_TRUE(ClaudeTestAccess::runs(*d.claude).empty());
  }
}

TEST(ClaudeDriver, StopDuringTheHandshake) {
  ClaudeHarness d("silent-init");
  Result<> sent;
  // The send blocks in the handshake, so it needs a thread of its own while this one calls Stop.
  std::thread sender([&] { sent = d.send("hi"); });
  // Stop has something to end only once the run is registered; an earlier call would just set the
  // status.
  ASSERT_TRUE(eventually([&] { return d.run() != nullptr; }));
  {
    Locked lock = d.app->lock();
    ASSERT_TRUE(d.claude->Stop(lock, d.conversation));
  }
  // `sent` is written by the other thread and may be read only after the join.
  sender.join();
  ASSERT_FALSE(sent);
  // The waiting send learns that it was cancelled, not that the time ran out.
  EXPECT_EQ(sent.error().Message, kCancelledMessage);
  ASSERT_TRUE(d.waitIdle());
  EXPECT_TRUE(d.systemMessages().empty());
}

TEST(ClaudeDriver, LostSignInEndsIdleAndTellsTheUser) {
  ClaudeHarness d("signin-lost");
  ASSERT_TRUE(d.send("hi"));
  ASSERT_TRUE(eventually([&] {
    auto r = d.run();
    // Waits for the handshake to be over, so the loss of the sign-in hits a running turn and not
    // the start.
    return r && r->ready;
  }));
  // Changed only now: the first send must pass the sign-in check, and later checks must find the
  // user signed out.
  d.env.set("FAKE_CLAUDE_AUTH", "signed-out");
  ASSERT_TRUE(d.steer("go on"));
  ASSERT_TRUE(eventually([&] { return d.systemMessages().size() == 1; }));
  EXPECT_EQ(str(d.systemMessages()[0], "text"), kClaudeSignedOut);
  EXPECT_EQ(d.status(), "idle");
  EXPECT_EQ(d.get("workOutcome"), Value("failed"));
  EXPECT_EQ(d.get("queuePaused"), Value(true));
  Locked lock = d.app->lock();
  EXPECT_EQ(d.app->accounts().get("claude"),
            Value::object({{"connected", false}, {"error", std::string(kClaudeSignedOut)}}));
  // The next send is refused by the sign-in check and leaves the record as it is.
  d.app->unlocked(lock, [&] { eventually([&] { return d.run() == nullptr; }); });
  auto sent = d.claude->Send(lock, d.conversation, "again", allow, {}, nullptr, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Code, "CLAUDE_LOGIN_REQUIRED");
}

TEST(ClaudeDriver, ControlRequestsAndConnectorRules) {
  ClaudeOptions fast = ClaudeHarness::fastOptions();
  // Keeps the wait for the request that is never answered short.
  fast.controlWait = 300ms;
  ClaudeHarness d("controls", fast);
  {
    Locked lock = d.app->lock();
    // One name with a space and one empty: the first becomes "mcp__git_hub", the second must give
    // no rule.
    d.conversation.set("connectorsOff", Value::array({"git hub", ""}));
  }
  ASSERT_TRUE(d.send("hi"));
  ASSERT_TRUE(d.waitIdle());
  auto in = d.inputs();
  ASSERT_GE(in.size(), 3u);
  // The rules are the second line and the user's message the third, so they hold before the agent
  // starts to work.
  EXPECT_EQ(
      stringify(in[1].get("request")),
      R"({"settings":{"permissions":{"deny":["mcp__git_hub"]}},"subtype":"apply_flag_settings"})");
  EXPECT_EQ(str(in[2], "type"), "user");

  auto run = d.run();
  ASSERT_NE(run, nullptr);
  Locked lock = d.app->lock();
  auto status =
      ClaudeTestAccess::control(*d.claude, lock, run, Value::object({{"subtype", "mcp_status"}}));
  ASSERT_TRUE(status);
  EXPECT_EQ(stringify(*status), R"({"mcpServers":[{"name":"github","status":"connected"}]})");
  auto refused =
      ClaudeTestAccess::control(*d.claude, lock, run, Value::object({{"subtype", "refuse_me"}}));
  ASSERT_FALSE(refused);
  // A refusal hands on the agent's reason as JSON text.
  EXPECT_EQ(refused.error().Message, R"({"reason":"no"})");
  auto quiet =
      ClaudeTestAccess::control(*d.claude, lock, run, Value::object({{"subtype", "quiet"}}));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message, kControlNoAnswer);
  // The request that ran out of time must be removed too, or it would stay in the table for good.
  EXPECT_EQ(run->controls.waiting(), 0u);

  // Background tasks: only a running one of a ready run is stopped.
  d.conversation.set(
      "backgroundTasks",
      parseObj(R"({"t":[{"id":"k1","state":"running"},{"id":"k2","state":"finished"}]})").get("t"));
  // Returns success without showing that the agent was told; the search through the agent's input
  // further down does that.
  auto stopped = d.claude->StopBackgroundTask(lock, d.conversation, "k1", allow);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Value::object({{"ok", true}}));
  auto finished = d.claude->StopBackgroundTask(lock, d.conversation, "k2", allow);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message, kTaskGone);
  // Polls with the lock released, so that the driver can go on working in the meantime.
  d.app->unlocked(lock, [&] {
    EXPECT_TRUE(eventually([&] {
      for (const Value& line : d.inputs()) {
        if (str(line.get("request"), "subtype") == "stop_task" &&
            str(line.get("request"), "task_id") == "k1") {
          return true;
        }
      }
      return false;
    }));
  });
}

TEST(ClaudeDriver, AFullPipeNeverHoldsTheLock) {
  ClaudeHarness d("no-read");
  ASSERT_TRUE(d.send("x"));
  ASSERT_TRUE(eventually(
      [&] { return d.message("claude:m0").isNull() && d.run() && d.run()->ready; }, 30s));
  // A picture much larger than the pipe: the agent reads nothing any more.
  std::string picture = d.dir.file("big.png");
  // 2 << 20 is 2,097,152 bytes, far beyond the 64 KiB a Linux pipe holds by default, so the write
  // cannot finish.
  testing::writeText(picture, std::string(2 << 20, 'p'));
  Array attachments = {Value::object({{"path", picture}, {"image", true}, {"mime", "image/png"}})};
  ASSERT_TRUE(d.steer("look", attachments));
  // Accepted although the first picture is still stuck: a steer does not wait until the agent has
  // read it.
  ASSERT_TRUE(d.steer("and this", attachments));
  // Other work may take the lock for a moment (a publication, the agent's output); what
  // must not happen is the blocked write keeping it.
  EXPECT_TRUE(
      eventually([&] { return testing::freeForOthers(AppTestAccess::mutex(*d.app)); }, 30s));
  {
    Locked lock = d.app->lock();
    // Stopping must work as well while a write is blocked.
    ASSERT_TRUE(d.claude->Stop(lock, d.conversation));
  }
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(d.get("workOutcome"), Value("interrupted"));
  // Writing to a stopped run is refused.
  auto run = std::make_shared<ClaudeRun>(d.app->timers());
  run->stopping = true;
  Locked lock = d.app->lock();
  auto w = ClaudeTestAccess::write(*d.claude, lock, *run, Value::object());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message, kClaudeStopped);
}

TEST(ClaudeDriver, PauseReconnectCloseAndForget) {
  ClaudeHarness d("");
  ASSERT_TRUE(d.send("one"));
  ASSERT_TRUE(d.waitIdle());
  {
    Locked lock = d.app->lock();
    ASSERT_TRUE(d.claude->PauseForPlan(lock, d.conversation));
    // The run leaves the table within the call, while the lock is still held, and not only when
    // the process has ended.
    EXPECT_TRUE(ClaudeTestAccess::runs(*d.claude).empty());
    EXPECT_EQ(str(d.conversation, "status"), "idle");
    ASSERT_TRUE(d.claude->PauseForPlan(lock, d.conversation));  // no run: just idle
  }
  ASSERT_TRUE(d.send("two"));
  ASSERT_TRUE(d.waitIdle());
  {
    Locked lock = d.app->lock();
    // The run is between turns, so it may be dropped; the next send starts a new process.
    d.claude->ReconnectIdle(lock);
    EXPECT_TRUE(ClaudeTestAccess::runs(*d.claude).empty());
  }
  EXPECT_TRUE(d.systemMessages().empty());
  // Ending a process between turns is not a failure and leaves the last turn's outcome as it was.
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));

  ASSERT_TRUE(d.send("three"));
  ASSERT_TRUE(d.waitIdle());
  // Holding the pointer keeps the run alive after the driver drops it, so its end can still be
  // waited for.
  auto run = d.run();
  ASSERT_NE(run, nullptr);
  {
    Locked lock = d.app->lock();
    d.claude->Close(lock);
    EXPECT_TRUE(run->stopping);
  }
  // Waited for outside the block above, because the end cannot be handled while this thread holds
  // the lock.
  EXPECT_TRUE(run->closed.waitFor(5s));
  EXPECT_EQ(d.run(), nullptr);

  ASSERT_TRUE(d.send("four"));
  // Taken without waiting for idle, so Forget may meet a turn that is still running.
  run = d.run();
  ASSERT_NE(run, nullptr);
  {
    Locked lock = d.app->lock();
    d.claude->Forget(lock, str(d.conversation, "id"));
    EXPECT_TRUE(ClaudeTestAccess::runs(*d.claude).empty());
  }
  EXPECT_TRUE(run->closed.waitFor(5s));
}

// The teardown ends the agents' processes (and waits for what their ends set off) when the
// application quiesces, before any component is destroyed: a component destroyed while an
// agent still runs could be reached by that agent's end. A watcher, ended as the server
// ends main's components, notes as it is destroyed whether the agent of a held turn still
// runs.
TEST(ClaudeDriver, TheTeardownEndsTheAgentBeforeAnyComponentGoes) {
  ClaudeHarness d("stop");
  ASSERT_TRUE(d.send("work"));
  ASSERT_TRUE(eventually([&] { return str(d.message("claude:m0"), "text") == "working"; }));
  // The sign-in check logs its start before the agent does, so the last entry is the agent.
  const pid_t agent = static_cast<pid_t>(num(d.logged("start").back(), "pid"));
  ASSERT_FALSE(gone(agent));

  class Witness : public ChangeWatcher {
   public:
    Witness(pid_t agent, std::optional<bool>& ran) : agent_(agent), ran_(ran) {}
    // Runs at the moment the component is destroyed, which is the moment the order of the teardown
    // is judged.
    ~Witness() override { ran_ = !gone(agent_); }
    void watch(Locked&) override {}

   private:
    pid_t agent_;
    std::optional<bool>& ran_;
  };
  // Empty until the watcher is destroyed, so a watcher that never went is told apart from one that
  // found the agent gone. Declared outside the block because the watcher writes to it through a
  // reference.
  std::optional<bool> ranAtTeardown;
  {
    testing::AppParts parts;
    parts.observe(*d.app);
    parts.changeWatchers.push_back(std::make_unique<Witness>(agent, ranAtTeardown));
  }
  // Destroys the application while the turn is still held open; the checks below are valid only
  // after this.
  d.app.reset();
  ASSERT_TRUE(ranAtTeardown.has_value());
  EXPECT_FALSE(*ranAtTeardown);
}

}  // namespace
}  // namespace brevant
