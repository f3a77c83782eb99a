// Fixtures of the Claude driver's tests: the application with the driver and one
// conversation, either with a bare run (no process; what the driver writes is kept by a
// recording channel and the test feeds the agent's lines itself) or running the fake agent program
// (tests/fakes/fake-claude) with a scenario of tests/fakes/claude-scenarios over real pipes.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "server/agents/claude.h"
#include "support/app_support.h"
#include "support/claude_test_access.h"
#include "support/fake_components.h"
#include "support/recording_channel.h"

namespace brevant::testing {

using namespace std::chrono_literals;

// Lets every call through.
inline Result<> allow() { return {}; }

// The texts of a JSON array (none for anything else).
inline std::vector<std::string> texts(const Value& array) {
  std::vector<std::string> out;
  if (array.isArray()) {
    for (const Value& v : array.asArray()) out.push_back(v.asString());
  }
  return out;
}

// The application with the Claude driver and one conversation; the flow is a fake that logs
// its calls.
class ClaudeApp {
 public:
  ClaudeApp(const ClaudeApp&) = delete;
  ClaudeApp& operator=(const ClaudeApp&) = delete;

  // The conversation's key, read under the lock.
  Value get(std::string_view key) {
    Locked lock = app->lock();
    return conversation.get(key).clone();
  }
  Value message(const Value& of, std::string_view id) {
    Locked lock = app->lock();
    return messageByID(of, id).clone();
  }
  Value message(std::string_view id) { return message(conversation, id); }
  Result<> approve(const std::string& id, bool allowed, const Value& answers = nullptr) {
    Locked lock = app->lock();
    return claude->Approve(lock, conversation, id, allowed, answers);
  }
  // How often the driver said the record changed.
  size_t changes() const { return calls.count("schedule"); }

  TempDir dir;
  EnvGuard env;
  fakes::CallLog calls;
  // Where the driver keeps the pictures tools return; it outlives the application.
  std::unique_ptr<Attachments> files;
  std::unique_ptr<App> app;
  Claude* claude = nullptr;
  Value conversation;

 protected:
  ClaudeApp() = default;

  // Builds the application on cfg with the driver, and the conversation from record. The
  // driver keeps pictures in `given`, or nowhere without it.
  void build(const Config& cfg, ClaudeOptions options, const Value& record,
             std::unique_ptr<Attachments> given = nullptr) {
    files = given ? std::move(given) : std::make_unique<fakes::NoAttachments>();
    app = makeApp(cfg);
    fakes::countChanges(*app, calls);
    auto made = newClaude(*app, *files, std::move(options));
    claude = made.get();
    app->drivers().add(Provider::Claude, std::move(made));
    Locked lock = app->lock();
    conversation = app->store().Create(lock, record);
  }
};

// The driver with a bare run of the conversation: no process, so what the driver writes to
// the agent is kept by the run's recording channel, and the test feeds the agent's lines
// itself.
class ClaudeBareRun : public ClaudeApp {
 public:
  explicit ClaudeBareRun(const std::string& record, ClaudeOptions options = {},
                         std::unique_ptr<Attachments> pictures = nullptr) {
    build(appConfig(dir), std::move(options), parseObj(record), std::move(pictures));
    Locked lock = app->lock();
    run = std::make_shared<ClaudeRun>(app->timers());
    run->conversationId = str(conversation, "id");
    run->proc = channel;
    ClaudeTestAccess::runs(*claude)[run->conversationId] = run;
  }

  Result<> feed(const Value& v) {
    Locked lock = app->lock();
    return ClaudeTestAccess::receive(*claude, lock, conversation, *run, v, stringify(v));
  }
  // The lines written to the agent so far, taken from the channel.
  std::vector<Value> written() { return parsed(channel->take()); }
  // Waits until the channel holds a line, then takes them all.
  std::vector<Value> awaitWritten() { return parsed(channel->take(10s)); }

  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<ClaudeRun> run;

 private:
  static std::vector<Value> parsed(const std::vector<std::string>& lines) {
    std::vector<Value> out;
    for (const auto& text : lines) out.push_back(parseObj(text));
    return out;
  }
};

// The driver running the fake agent (signed in, its configuration folder `config`, its log
// `logPath`) with a scenario, and one conversation in the folder `work`.
class ClaudeHarness : public ClaudeApp {
 public:
  // scenario: a file name of tests/fakes/claude-scenarios without ".json"; empty: the fake's
  // plain echo.
  explicit ClaudeHarness(const std::string& scenario = "", ClaudeOptions options = fastOptions()) {
    EXPECT_TRUE(makeDirs(work));
    env.set("FAKE_CLAUDE_LOG", logPath);
    env.set("FAKE_CLAUDE_CONFIG_DIR", config);
    env.set("FAKE_CLAUDE_AUTH", "signed-in");
    env.set("ANTHROPIC_API_KEY", "must-not-reach-the-agent");
    env.set("FAKE_CLAUDE_SCENARIO",
            scenario.empty() ? "" : testTools() + "/fakes/claude-scenarios/" + scenario + ".json");
    Config cfg = appConfig(dir);
    cfg.ClaudePath = testTools() + "/fakes/fake-claude";
    options.markTasksDisconnected = [this](const Value&) { calls.add("markTasksDisconnected"); };
    build(cfg, std::move(options), Value::object({{"cwd", work}}));
    Locked lock = app->lock();
    EXPECT_TRUE(claude->Create(lock, conversation, nullptr));
    mirror = std::make_shared<ClaudeRun>(app->timers());
    mirror->configDirectory = config;
  }

  // Short waits, still generous for a loaded machine.
  static ClaudeOptions fastOptions() {
    ClaudeOptions o;
    o.handshake = 10s;
    o.controlWait = 10s;
    o.planWait = 10s;
    o.outputWait = 200ms;
    return o;
  }

  Result<> send(const std::string& text, const Array& attachments = {}) {
    Locked lock = app->lock();
    conversation.set("status", "running");  // as the flow does before it sends
    return claude->Send(lock, conversation, text, allow, attachments, nullptr, "");
  }
  Result<> steer(const std::string& text, const Array& attachments = {}) {
    Locked lock = app->lock();
    return claude->Steer(lock, conversation, text, allow, attachments, nullptr, "");
  }
  std::string status() { return get("status").asString(); }
  bool waitIdle() {
    return eventually([&] { return status() == "idle"; });
  }
  // Waits until the conversation shows the card; gives it (null on time-out).
  Value awaitCard(const std::string& id) {
    Value found;
    eventually(
        [&] {
          Value cards = get("approvals");
          if (!cards.isArray()) return false;
          for (const Value& c : cards.asArray()) {
            if (str(c, "id") == id) found = c;
          }
          return !found.isNull();
        },
        10000ms);
    return found;
  }
  // The conversation's live run (null: none).
  std::shared_ptr<ClaudeRun> run() {
    Locked lock = app->lock();
    auto& runs = ClaudeTestAccess::runs(*claude);
    auto it = runs.find(str(conversation, "id"));
    return it == runs.end() ? nullptr : it->second;
  }
  std::vector<Value> systemMessages() {
    std::vector<Value> out;
    Locked lock = app->lock();
    for (const Value& m : messages(conversation)) {
      if (str(m, "role") == "system") out.push_back(m.clone());
    }
    return out;
  }
  // Replaces the conversation's messages with (role, text) pairs.
  void setMessages(const std::vector<std::pair<std::string, std::string>>& list) {
    Locked lock = app->lock();
    Value array = Value::array();
    for (const auto& [role, text] : list) {
      array.push(Value::object({{"id", uuid()}, {"role", role}, {"text", text}}));
    }
    conversation.set("messages", array);
  }
  // The conversations of the sub-agents of the conversation.
  std::vector<Value> agents() {
    Locked lock = app->lock();
    std::vector<Value> out;
    for (const Value& c : app->store().Sessions) {
      if (str(c, "parentId") == str(conversation, "id")) out.push_back(c);
    }
    return out;
  }

  // The agent's transcripts of the conversation.
  std::string project() const { return claudeProjectFolder(config, work); }
  std::string session() {
    Locked lock = app->lock();
    return str(conversation, "providerId");
  }
  std::string transcriptPath() { return joinPath(project(), session() + ".jsonl"); }
  // The transcript mirror on `mirror`, a run of its own that reads the fake's configuration.
  void scan() {
    Locked lock = app->lock();
    ClaudeTestAccess::scan(*claude, lock, conversation, *mirror);
  }

  // The fake's log entries of one event kind.
  std::vector<Value> logged(const std::string& event) {
    std::vector<Value> out;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
      Value v = parseObj(line);
      if (str(v, "event") == event) out.push_back(v);
    }
    return out;
  }
  // The JSON lines the driver wrote to the agent.
  std::vector<Value> inputs() {
    std::vector<Value> out;
    for (const Value& e : logged("input")) out.push_back(parseObj(str(e, "line")));
    return out;
  }
  // The control answers the fake received, in order.
  std::vector<Value> answers() {
    std::vector<Value> out;
    for (const Value& e : logged("control_response")) out.push_back(e.get("response"));
    return out;
  }

  std::string work = dir.file("work");
  std::string config = dir.file("config");
  std::string logPath = dir.file("fake.log");
  std::shared_ptr<ClaudeRun> mirror;
};

}  // namespace brevant::testing
