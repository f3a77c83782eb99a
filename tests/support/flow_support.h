// The bench of the pipeline and queue tests: an application on a temporary data folder with
// the real flow and attachments, a scripted driver for each agent, and short durations so
// the scheduler and the stop wait run in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "server/flow/conversation_flow.h"
#include "server/workspace/attachments.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant::testing {

using namespace std::chrono_literals;

inline FlowOptions fastFlow() {
  FlowOptions o;
  o.scheduleDelay = 1ms;
  o.stopPoll = 1ms;
  o.stopWait = 5s;  // a stop that the test completes at once never gets near it
  return o;
}

struct FlowBench {
  explicit FlowBench(FlowOptions options = fastFlow()) : opts(options) { open(); }
  // The flow's tasks end while every other part of the application still exists.
  ~FlowBench() { close(); }

  void open() {
    Config cfg = appConfig(dir);
    cfg.Log = std::make_shared<Logger>(lines.sink());
    AppOptions o;
    o.publishDelay = 1ms;
    o.disk = &disk;
    app = makeApp(cfg, o);
    ASSERT_TRUE(app);
    installDrivers();
    parts.observe(*app);
    parts.attachments = newAttachments(*app);
    parts.flow =
        std::make_unique<ConversationFlow>(*app, *parts.attachments, copies, questions, opts);
  }
  // Puts fake drivers of type D in the application's Claude and Codex places.
  template <class D = fakes::FakeDriver>
  std::pair<D*, D*> installDrivers() {
    auto c = std::make_unique<D>(log, "claude");
    auto x = std::make_unique<D>(log, "codex");
    std::pair<D*, D*> made{c.get(), x.get()};
    claude = made.first;
    codex = made.second;
    claude->app = codex->app = app.get();
    app->drivers().add(Provider::Claude, std::move(c));
    app->drivers().add(Provider::Codex, std::move(x));
    return made;
  }
  void close() {
    parts.end();
    app.reset();
  }
  // Stops the application and starts it again on the same data folder.
  void restart() {
    close();
    open();
  }

  ConversationFlow& flow() { return static_cast<ConversationFlow&>(*parts.flow); }
  fakes::FakeDriver& driver(const std::string& provider) {
    return provider == "codex" ? *codex : *claude;
  }

  // A new conversation of the provider with the keys of `extra` (JSON) over it.
  Value conversation(Locked& lock, const std::string& provider = "claude",
                     const std::string& extra = "{}") {
    Value input = parseObj(extra);
    input.set("provider", provider);
    return app->store().Create(lock, input);
  }
  // A paired device whose link expires after the given time from now.
  std::string device(Locked&, const std::string& id = "D1",
                     std::chrono::milliseconds left = std::chrono::hours(1)) {
    app->store().Devices.push_back(
        Value::object({{"id", id},
                       {"admin", false},
                       {"expires", static_cast<double>(nowMillis() + left.count())}}));
    return id;
  }
  // An uploaded file of the conversation: its record and the file on the disk.
  std::string attachment(Locked&, const Value& conversation, const std::string& name) {
    std::string id = uuid();
    Value record = Value::object({{"id", id},
                                  {"name", name},
                                  {"size", 5},
                                  {"image", false},
                                  {"sessionId", str(conversation, "id")}});
    auto& files = static_cast<AttachmentStore&>(*parts.attachments);
    EXPECT_TRUE(writeNew(files.file(str(conversation, "id"), record), "bytes"));
    Value list = conversation.get("attachments");
    if (!list.isArray()) {
      list = Value::array();
      conversation.set("attachments", list);
    }
    list.push(record);
    return id;
  }

  // The ops the driver was asked for on the conversation, joined by ",".
  std::string ops(const std::string& provider, const Value& conversation) {
    std::string out;
    for (const auto& call : driver(provider).calls) {
      if (call.conversationId != str(conversation, "id")) continue;
      if (!out.empty()) out += ",";
      out += call.op;
    }
    return out;
  }

  TempDir dir;
  LogLines lines;
  ScriptedDisk disk;  // the state file's disk, where a test can hold a save
  fakes::CallLog log;
  FlowOptions opts;
  // The flow's Claude questions: the fake Claude program's one-shot mode.
  fakes::ProgramQuestions questions;
  // The flow's work copies: refused until a test places real ones.
  fakes::TestWorkCopies copies;
  std::unique_ptr<App> app;
  // The flow and the attachments, and what a test adds; they go before the application.
  AppParts parts;
  fakes::FakeDriver* claude = nullptr;
  fakes::FakeDriver* codex = nullptr;
};

// The ids (or texts) of the object items of a list.
inline std::vector<std::string> field(const std::vector<Value>& items, std::string_view key) {
  std::vector<std::string> out;
  for (const Value& v : items) out.push_back(str(v, key));
  return out;
}

}  // namespace brevant::testing
