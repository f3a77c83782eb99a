// Helpers of the Codex driver's tests, which live in namespace brevant::codextest so that
// they see these helpers unqualified: a record matcher, JSON literals, and a harness that
// builds the application with the driver, either on the fake agent server
// (tests/fakes/fake-codex, over real pipes) or on recording channels that keep what the
// driver writes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/recording_channel.h"

namespace brevant {

// What the Codex driver's tests reach of its private state.
struct CodexTestAccess {
  // The approval requests of the agent not answered yet.
  static size_t pendingApprovals(Codex& codex, Locked& lock) {
    return codex.pendingApprovals(lock);
  }
  // The id the next request to the agent server gets.
  static int64_t nextRequestId(Codex& codex) { return codex.nextRequestId(); }
  // Started processes whose end has not been handled yet.
  static size_t connections(Codex& codex, Locked& lock) { return codex.connections(lock); }
  static void setCallTimeout(Codex& codex, Locked& lock, std::chrono::milliseconds limit) {
    codex.setCallTimeout(lock, limit);
  }
  // The process id of the running agent server; 0 when none.
  static int processId(Codex& codex, Locked& lock) { return codex.processId(lock); }
};

}  // namespace brevant

namespace brevant::codextest {

using namespace std::chrono_literals;

inline Value json(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

using testing::holds;

// The tests folder of the source tree.
using testing::testTools;

struct Harness {
  testing::TempDir dir;
  testing::LogLines logs;
  std::unique_ptr<App> app;
  Codex* codex = nullptr;  // held by the app's drivers; destroyed before the rest of the app

  // What the driver wrote, when it runs on recording channels.
  std::mutex recordMu;
  std::vector<Value> wrote;
  // Answers a request written to a recording channel (null: no reply).
  std::function<Value(const Value& request)> replyTo;
  // The recording channel opened last.
  std::shared_ptr<testing::RecordingChannel> channel;

  // options: changed before the driver is built. state: the fake's FAKE_CODEX_STATE
  // (empty: none). delay: its FAKE_CODEX_DELAY. recording: run on recording channels without a
  // process, connected from the start. program: a file name in the test folder to run
  // instead of the fake.
  explicit Harness(const std::function<void(CodexOptions&)>& options = {},
                   const std::string& state = "", const std::string& delay = "",
                   bool recording = false, const std::string& program = "") {
    Config cfg = testing::appConfig(dir);
    cfg.CodexPath = program.empty() ? testTools() + "/fakes/fake-codex" : dir.file(program);
    cfg.Log = std::make_shared<Logger>(logs.sink());
    setenv("FAKE_CODEX_LOG", dir.file("fake.log").c_str(), 1);
    if (state.empty()) {
      unsetenv("FAKE_CODEX_STATE");
    } else {
      testing::writeText(dir.file("state.json"), state);
      setenv("FAKE_CODEX_STATE", dir.file("state.json").c_str(), 1);
    }
    if (delay.empty()) {
      unsetenv("FAKE_CODEX_DELAY");
    } else {
      setenv("FAKE_CODEX_DELAY", delay.c_str(), 1);
    }
    app = testing::makeApp(cfg);
    CodexOptions o;
    o.callTimeout = 10s;
    o.exitWait = 200ms;
    o.hooks.browserConfig = [](Locked&, bool) { return Value::object(); };
    o.hooks.instruction = [](Locked&, const Value&) { return std::string("Answer in Korean."); };
    if (recording) {
      o.open = [this](Command, OnLine onLine, OnStderr,
                      OnExit) -> Result<std::shared_ptr<LineChannel>> {
        auto opened = std::make_shared<testing::RecordingChannel>();
        channel = opened;
        opened->onPost = [this, onLine](const std::string& line) {
          Value message = json(line);
          {
            std::lock_guard g(recordMu);
            wrote.push_back(message);
          }
          if (!replyTo || !message.contains("method") || !message.get("id").isNumber()) return;
          Value reply = replyTo(message);
          if (reply.isNull()) return;
          // Replies go straight to the waiter; nothing here takes the application lock.
          reply.set("id", message.get("id"));
          onLine(stringify(reply));
        };
        return opened;
      };
    }
    if (options) options(o);
    auto made = newCodex(*app, std::move(o));
    codex = made.get();
    app->drivers().add(Provider::Codex, std::move(made));
    if (recording) {
      Locked lock = app->lock();
      EXPECT_TRUE(codex->connect(lock));
    }
  }
  ~Harness() { dropCodex(); }

  // Destroys the driver, ahead of what its tasks reach.
  void dropCodex() {
    app->drivers().take(Provider::Codex).reset();
    codex = nullptr;
  }

  std::vector<Value> written() {
    std::lock_guard g(recordMu);
    return wrote;
  }

  Value conversation(Locked& lock, const std::string& extra = "{}") {
    Value input = json(extra);
    if (!input.contains("provider")) input.set("provider", "codex");
    if (!input.contains("cwd")) input.set("cwd", dir.path());
    return app->store().Create(lock, input);
  }

  // The objects the fake read, in order.
  std::vector<Value> inbound() {
    std::vector<Value> out;
    std::string text = testing::readText(dir.file("fake.log"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      Value entry = parseObj(std::string_view(text).substr(pos, nl - pos));
      if (str(entry, "event") == "in") out.push_back(entry.get("message"));
      pos = nl + 1;
    }
    return out;
  }
  std::vector<Value> inbound(const std::string& method) {
    std::vector<Value> out;
    for (const Value& m : inbound()) {
      if (str(m, "method") == method) out.push_back(m);
    }
    return out;
  }
  int starts() {
    std::string text = testing::readText(dir.file("fake.log"));
    int n = 0;
    for (size_t p = 0; (p = text.find("\"event\": \"start\"", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  bool logged(const std::string& part) {
    for (const auto& line : logs.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Waits (at most 10 s) until the condition holds under the application lock.
  bool until(const std::function<bool(Locked&)>& cond) {
    return testing::eventually(
        [&] {
          Locked lock = app->lock();
          return cond(lock);
        },
        10s);
  }

  // Sends as the flow does: the conversation running, then Send.
  Result<> send(const Value& conversation, const std::string& text,
                const std::string& clientId = "") {
    Locked lock = app->lock();
    conversation.set("status", "running");
    return codex->Send(
        lock, conversation, text, [] { return Result<>(); }, {}, nullptr, clientId);
  }
};

}  // namespace brevant::codextest
