// The control session against the fake agent's control mode (tests/fakes/
// fake-claude-control), which logs its command line and every line it reads, and answers each
// request as FAKE_CLAUDE_CONTROL plans it.
#include "server/agents/claude_control.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "server/agents/claude_account.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {
using ScopedEnv = testing::EnvGuard;

using namespace std::chrono_literals;
using testing::TempDir;

// Generous: only a broken session makes a test wait this long.
constexpr auto kPatience = 10s;

// Sets environment variables for one test and puts the old values back.

std::string fakeControl() { return joinPath(testing::testTools(), "fakes/fake-claude-control"); }

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// One App whose Claude program is the fake, with a log and a plan for the fake.
struct Session {
  TempDir dir;
  ScopedEnv env;
  std::unique_ptr<App> app;

  explicit Session(const std::string& plans = "{}") {
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = fakeControl();
    app = testing::makeApp(std::move(cfg));
    env.set("FAKE_CLAUDE_LOG", dir.file("fake.log"));
    env.set("FAKE_CLAUDE_CONTROL", plans);
    env.set("FAKE_CLAUDE_AUTH", "signed-in");
    env.set("ANTHROPIC_API_KEY", "must-not-reach-the-agent");
  }

  std::vector<Value> log() const {
    std::vector<Value> out;
    std::ifstream in(dir.file("fake.log"));
    for (std::string line; std::getline(in, line);) out.push_back(parseObj(line));
    return out;
  }
  Value start() const {
    for (const Value& e : log()) {
      if (str(e, "event") == "start") return e;
    }
    return Value();
  }
  // The control requests the fake read, in order.
  std::vector<Value> inputs() const {
    std::vector<Value> out;
    for (const Value& e : log()) {
      if (str(e, "event") == "input") out.push_back(parseObj(str(e, "line")));
    }
    return out;
  }
  // Whether the fake's process has ended (and been reaped) by now or soon.
  bool ended() const {
    Value s = start();
    if (!s.isObject()) {
      ADD_FAILURE() << "the fake never started";
      return false;
    }
    pid_t pid = static_cast<pid_t>(num(s, "pid"));
    return testing::eventually([pid] { return gone(pid); }, kPatience);
  }
};

TEST(ClaudeControl, CatalogSessionAsksInitializeOnceAndReadsTheModels) {
  Session s;
  Result<Value> view;
  {
    Locked lock = s.app->lock();
    view = claudeCatalog(*s.app, lock, s.dir.path());
  }
  ASSERT_TRUE(view) << view.error().Message;
  Value want = parseObj(R"json({
    "models": [
      {"value": "default", "label": "Default (recommended)", "resolvedModel": "fake-large-2",
       "efforts": ["low", "medium", "high"],
       "description": "The most capable model for everyday work"},
      {"value": "fast", "label": "Fast", "resolvedModel": "fake-small-2", "efforts": [],
       "description": "Quick answers for small tasks"}
    ],
    "commands": [
      {"name": "compact", "description": "Summarise the conversation so far",
       "argumentHint": "<instructions>", "builtin": true},
      {"name": "review", "description": "Review the current changes (project)",
       "argumentHint": "", "aliases": ["rv"]}
    ],
    "defaultModel": "default"
  })json");
  EXPECT_EQ(stringify(*view), stringify(want));

  Value start = s.start();
  Value wantArgs = parseObj(R"({"a": ["--setting-sources", "user", "--settings",
    "{\"disableAllHooks\":true}", "--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}",
    "--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
    "--no-session-persistence"]})")["a"];
  EXPECT_EQ(stringify(start["args"]), stringify(wantArgs));
  EXPECT_EQ(str(start, "cwd"), *realpath(s.dir.path()));
  EXPECT_FALSE(obj(start, "env").contains("ANTHROPIC_API_KEY"));

  std::vector<Value> in = s.inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(str(in[0], "type"), "control_request");
  EXPECT_EQ(str(in[0], "request_id").size(), 36u);
  EXPECT_EQ(stringify(in[0]["request"]), R"({"hooks":{},"subtype":"initialize"})");
  EXPECT_TRUE(s.ended());
}

// Lines that are no JSON, of another type, for another request or for the already answered
// initialize request do not disturb the session.
TEST(ClaudeControl, UsageSessionAsksGetUsageAfterInitializeAndIgnoresStrayLines) {
  Session s(R"({"get_usage": {"before": [
    "not json at all",
    "{\"type\": \"assistant\", \"message\": {}}",
    "{\"type\": \"control_response\", \"response\": {\"subtype\": \"error\", \"request_id\": \"{initId}\"}}",
    "{\"type\": \"control_response\", \"response\": {\"subtype\": \"error\", \"request_id\": \"someone-else\"}}"
  ]}})");
  Result<Value> usage;
  {
    Locked lock = s.app->lock();
    usage = readClaudeUsage(*s.app, lock);
  }
  ASSERT_TRUE(usage) << usage.error().Message;
  EXPECT_EQ(stringify(*usage), stringify(parseObj(R"({"available": true, "limits": {
    "five_hour": {"utilization": 37.25, "resets_at": "2026-12-14T20:00:00+09:00"},
    "seven_day": {"utilization": 12, "resets_at": "2026-12-20T00:00:00Z"}}})")));

  std::vector<Value> in = s.inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(str(in[0]["request"], "subtype"), "initialize");
  EXPECT_EQ(stringify(in[1]["request"]), R"({"skip_behaviors":true,"subtype":"get_usage"})");
  EXPECT_NE(str(in[0], "request_id"), str(in[1], "request_id"));
  // The usage session runs in the server's own folder.
  char* here = ::getcwd(nullptr, 0);
  EXPECT_EQ(str(s.start(), "cwd"), here);
  ::free(here);
  EXPECT_TRUE(s.ended());
}

// Every way a usage session can fail, with the requests the agent saw; the process is ended
// whichever way the session ends, also when the agent hangs past the deadline or no longer
// reads its input.
// Runs a session through `run` with the deadline given. A case that must end on its deadline
// needs the fake to have read its requests first, yet the deadline counts from the first
// request and the fake's own start may take longer on a loaded machine: a run whose fake had
// not read them all is ended and run again in a fresh session with twice the deadline.
template <typename Run>
Result<Value> runUntilTheFakeRead(std::unique_ptr<Session>& s, const std::string& plans,
                                  std::chrono::milliseconds deadline, size_t requests,
                                  bool onTheDeadline, Run run) {
  for (;;) {
    s.reset();  // the old session puts its environment back before the new one sets it
    s = std::make_unique<Session>(plans);
    Result<Value> got;
    {
      Locked lock = s->app->lock();
      got = run(claudeControlHost(*s->app, lock, deadline));
    }
    if (!onTheDeadline || s->inputs().size() >= requests || deadline >= kPatience) return got;
    if (Value st = s->start(); st.isObject()) {
      EXPECT_TRUE(
          testing::eventually([&] { return gone(static_cast<pid_t>(num(st, "pid"))); }, kPatience));
    }
    deadline *= 2;
  }
}

TEST(ClaudeControl, UsageFailuresEndTheProcess) {
  struct Case {
    const char* name;
    const char* plans;
    std::chrono::milliseconds deadline;
    std::optional<std::string_view> message;  // none: a write error
    size_t requests;
  };
  const Case cases[] = {
      {"initialize refused", R"({"initialize": {"do": "error", "error": "nope"}})", 10s,
       kClaudeUsageFailed, 1},
      {"exit before initialize", R"({"initialize": {"do": "exit"}})", 10s, kClaudeUsageClosed, 1},
      {"initialize never answered", R"({"initialize": {"do": "hang"}})", 1s, kClaudeUsageTimeout,
       1},
      {"get_usage refused", R"({"get_usage": {"do": "error"}})", 10s, kClaudeUsageFailed, 2},
      {"exit before get_usage", R"({"get_usage": {"do": "exit", "code": 0}})", 10s,
       kClaudeUsageClosed, 2},
      {"get_usage never answered", R"({"get_usage": {"do": "hang"}})", 1s, kClaudeUsageTimeout, 2},
      {"input closed after initialize", R"({"initialize": {"closeInput": true, "then": "hang"}})",
       10s, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Session> held;
    Result<Value> usage =
        runUntilTheFakeRead(held, c.plans, c.deadline, c.requests, c.message == kClaudeUsageTimeout,
                            [](const ClaudeControlHost& host) { return readClaudeUsage(host); });
    Session& s = *held;
    ASSERT_FALSE(usage);
    if (c.message) {
      EXPECT_EQ(usage.error().Message, *c.message);
    } else {
      for (std::string_view m : {kClaudeUsageFailed, kClaudeUsageClosed, kClaudeUsageTimeout}) {
        EXPECT_NE(usage.error().Message, m);
      }
    }
    EXPECT_EQ(s.inputs().size(), c.requests);
    EXPECT_TRUE(s.ended());
  }
}

TEST(ClaudeControl, CatalogFailuresUseTheCatalogTexts) {
  struct Case {
    const char* plans;
    std::chrono::milliseconds deadline;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"initialize": {"do": "error"}})", 10s, kClaudeCatalogFailed},
      {R"({"initialize": {"do": "exit"}})", 10s, kClaudeCatalogClosed},
      {R"({"initialize": {"do": "hang"}})", 1s, kClaudeCatalogTimeout},
      {R"({"initialize": {"response": {"commands": [], "models": []}}})", 10s,
       kClaudeCatalogFailed},
      {R"({"initialize": {"response": "no object"}})", 10s, kClaudeCatalogFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plans);
    std::unique_ptr<Session> held;
    Result<Value> view =
        runUntilTheFakeRead(held, c.plans, c.deadline, 1, c.message == kClaudeCatalogTimeout,
                            [](const ClaudeControlHost& host) { return claudeCatalog(host, ""); });
    Session& s = *held;
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Message, c.message);
    EXPECT_TRUE(s.ended());
  }
}

TEST(ClaudeControl, SignedOutStartsNoSession) {
  Session s;
  s.env.set("FAKE_CLAUDE_AUTH", "signed-out");
  Result<Value> view;
  {
    Locked lock = s.app->lock();
    view = claudeCatalog(*s.app, lock, "");
  }
  ASSERT_FALSE(view);
  EXPECT_EQ(codeOf(view.error()), kClaudeLoginRequired);
  EXPECT_TRUE(s.log().empty());
}

// While the session waits for the agent, others can take the application lock; the session
// holds it again when it returns.
TEST(ClaudeControl, WaitsWithTheLockReleased) {
  Session s(R"({"initialize": {"do": "hang"}})");
  bool freeWhileWaiting = false;
  std::thread other([&] {
    bool asked = testing::eventually([&] { return !s.inputs().empty(); }, kPatience);
    if (asked) {
      freeWhileWaiting = testing::eventually(
          [&] { return testing::freeForOthers(AppTestAccess::mutex(*s.app)); }, kPatience);
    }
    // Ends the session early: the agent goes away.
    Value start = s.start();
    if (start.isObject()) ::kill(static_cast<pid_t>(num(start, "pid")), SIGKILL);
  });
  Result<Value> view;
  bool heldAfter = false;
  {
    Locked lock = s.app->lock();
    view = claudeCatalog(claudeControlHost(*s.app, lock, 3 * kPatience), "");
    heldAfter = lock.owns_lock() && !testing::freeForOthers(AppTestAccess::mutex(*s.app));
  }
  other.join();
  EXPECT_TRUE(freeWhileWaiting);
  EXPECT_TRUE(heldAfter);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message, kClaudeCatalogClosed);
}

// The engine alone: the send callback plays the process, answering (or ending) before the
// asker waits, so no case waits for anything but the one with a deadline already passed.
TEST(ControlRequests, AnswersAreMatchedByIdAndTurnedIntoResults) {
  struct Case {
    const char* name;
    const char* answer;  // the "response" object given under the request's id; null: none
    bool end;  // the process ends after the line was sent
    bool agentError;
    const char* want;  // the result as JSON, or the failure text
  } cases[] = {
      {"success gives the response", R"({"subtype":"success","response":{"a":1}})", false, false,
       R"({"a":1})"},
      {"a response that is no object is null", R"({"subtype":"success","response":[1]})", false,
       false, "null"},
      {"a refusal gives the caller's text", R"({"subtype":"error","error":"nope"})", false, false,
       "refused"},
      {"or the agent's own error", R"({"subtype":"error","error":"nope"})", false, true, "nope"},
      {"an error that is no text is written out", R"({"subtype":"error","error":{"x":1}})", false,
       true, R"({"x":1})"},
      {"a refusal without an error", R"({"subtype":"error"})", false, true, "refused"},
      {"an answer before the end still counts", R"({"subtype":"success","response":{}})", true,
       false, "{}"},
      {"the end without an answer", nullptr, true, false, "closed"},
      {"no answer by the deadline", nullptr, false, false, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRequests controls;
    std::string sent;
    auto send = [&](const Value& line) -> Result<> {
      sent = stringify(line);
      // An answer to another request is not taken.
      EXPECT_FALSE(controls.take(Value::object({{"request_id", "other"}, {"subtype", "success"}})));
      if (c.answer != nullptr) {
        Value answer = parseObj(c.answer);
        answer.set("request_id", line.get("request_id"));
        EXPECT_TRUE(controls.take(answer));
        // A second answer to the same request is taken and dropped.
        EXPECT_TRUE(controls.take(
            Value::object({{"request_id", line.get("request_id")}, {"subtype", "error"}})));
      }
      if (c.end) controls.end();
      return {};
    };
    // Only the case without an answer or an end has to reach its deadline.
    auto until =
        std::chrono::steady_clock::now() + (c.answer == nullptr && !c.end ? 0s : kPatience);
    auto got = controls.ask(Value::object({{"subtype", "probe"}}), send, until, nullptr,
                            {"timeout", "closed", "refused", c.agentError});
    EXPECT_TRUE(sent.starts_with(R"({"request":{"subtype":"probe"},"request_id":")")) << sent;
    EXPECT_TRUE(sent.ends_with(R"(","type":"control_request"})")) << sent;
    EXPECT_EQ(got ? stringify(*got) : got.error().Message, c.want);
  }

  // A line that cannot be sent fails with the send's error, and the id is let go.
  ControlRequests controls;
  std::string id;
  auto got = controls.ask(Value::object(),
                          [&](const Value& line) -> Result<> {
                            id = str(line, "request_id");
                            return fail("pipe closed");
                          },
                          std::chrono::steady_clock::now() + kPatience, nullptr,
                          {"timeout", "closed", "refused", false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "pipe closed");
  EXPECT_FALSE(controls.take(Value::object({{"request_id", id}, {"subtype", "success"}})));
}

TEST(ClaudeCatalogView, ShapesTheInitializeAnswer) {
  struct Case {
    const char* answer;
    const char* want;  // null: fails with the catalog's "cannot read" text
  };
  const Case cases[] = {
      {"null", nullptr},
      {R"({"commands": []})", nullptr},
      {R"({"models": []})", nullptr},
      {R"({"models": {"value": "x"}})", nullptr},
      // Entries that are no objects are skipped; missing keys become null, missing effort
      // levels an empty list; absent commands an empty list.
      {R"({"models": [5, {"value": "a", "supportedEffortLevels": null}], "extra": 1})",
       R"({"commands":[],"defaultModel":"default","models":[{"description":null,"efforts":[],"label":null,"resolvedModel":null,"value":"a"}]})"},
      // Values are copied as the agent sent them.
      {R"({"models": [{"value": 7, "displayName": "S", "resolvedModel": "r", "description": "d",
          "supportedEffortLevels": "high"}], "commands": null})",
       R"({"commands":[],"defaultModel":"default","models":[{"description":"d","efforts":"high","label":"S","resolvedModel":"r","value":7}]})"},
      {R"({"models": ["only text"], "commands": [{"name": "x"}]})",
       R"({"commands":[{"name":"x"}],"defaultModel":"default","models":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto answer = parse(c.answer);
    ASSERT_TRUE(answer);
    Result<Value> view = claudeCatalogView(*answer);
    if (!c.want) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().Message, kClaudeCatalogFailed);
      continue;
    }
    ASSERT_TRUE(view) << view.error().Message;
    EXPECT_EQ(stringify(*view), c.want);
  }
}

TEST(ClaudeUsageView, TakesAvailabilityAndLimitsAsThePageWould) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"null", R"({"available":false,"limits":null})"},
      {R"({"rate_limits_available": true, "rate_limits": {"a": 1}})",
       R"({"available":true,"limits":{"a":1}})"},
      {R"({"rate_limits_available": "true", "rate_limits": {}})",
       R"({"available":false,"limits":{}})"},
      {R"({"rate_limits_available": 1, "rate_limits": ""})",
       R"({"available":false,"limits":null})"},
      {R"({"rate_limits_available": true, "rate_limits": 0})",
       R"({"available":true,"limits":null})"},
      {R"({"rate_limits_available": true, "rate_limits": []})",
       R"({"available":true,"limits":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto answer = parse(c.answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stringify(claudeUsageView(*answer)), c.want);
  }
}

}  // namespace
}  // namespace brevant
