// Recording fakes of the component interfaces (components.h), for the tests of core and of
// the subsystems above it. Each fake appends what was called to one shared CallLog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/feed.h"
#include "server/core/one_shot.h"
#include "server/core/runtime.h"
#include "support/app_support.h"
#include "support/app_test_access.h"

namespace brevant::fakes {

// The calls made, in order, readable from the test's thread while timers run.
class CallLog {
 public:
  void add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  // Waits until `call` was made at least n times; false on time-out.
  bool waitFor(const std::string& call, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c == call;
      return k >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// An attachments store that holds no file: a message without attachments goes with its
// text as it is, any attachment id is refused, and nothing is saved, copied or removed.
class NoAttachments : public Attachments {
 public:
  Result<Value> Upload(Locked&, const Value&, net::Request&, const Check&,
                       const std::string&) override {
    return std::unexpected(notAvailable());
  }
  Result<Array> Resolve(Locked&, const Value&, const Value& ids) override {
    if (ids.isNull() || (ids.isArray() && ids.size() == 0)) return Array{};
    return std::unexpected(notAvailable());
  }
  std::string Prompt(const std::string& text, const Array&) override { return text; }
  Value SaveImage(Locked&, const Value&, const std::string&, const std::string&) override {
    return Value();
  }
  void RemoveFolder(const std::string&) override {}
};

// Work copies for a harness built before its test chooses: every copy is refused as not
// available until the test places real work copies in `real`, which then do the work.
class TestWorkCopies : public WorkCopies {
 public:
  Result<NewWorkCopy> Make(const std::string& folder, int port) override {
    if (!real) return std::unexpected(notAvailable());
    return real->Make(folder, port);
  }
  Result<> Remove(const Value& record) override {
    if (!real) return std::unexpected(notAvailable());
    return real->Remove(record);
  }
  std::unique_ptr<WorkCopies> real;
};

// Logs "schedule" for every change, where the server's main arms the flow's scheduler.
inline void countChanges(App& a, CallLog& log) {
  Locked lock = a.lock();
  a.observeChanges(lock, [&log](Locked&) { log.add("schedule"); });
}

// The state feed with its publication recorded instead of broadcast.
class FakePublisher : public Feed {
 public:
  FakePublisher(App& app, CallLog& log) : Feed(app), log_(log) {}
  void publishDelta(Locked&) override { log_.add("publishDelta"); }

 private:
  CallLog& log_;
};

// A scripted agent driver: each operation answers what `outcome` says for its name ("Send",
// "Create", ...; success when absent), optionally after `delay` with the lock released (set
// `app` for that), and records the call in `calls` and the shared log (name + "." + op).
class FakeDriver : public Driver, public Steering, public AgentSignIn, public PageSignIn {
 public:
  enum class Outcome { Ok, Error, CannotSteer, RewindPointMissing };
  struct Call {
    std::string op;
    std::string conversationId;
    std::string text;  // Send/Steer text, Approve card id
    bool allow = false;
    Value answers;
    int64_t index = 0;
    size_t attachments = 0;
    std::string clientId;  // Send/Steer
    Value skill;  // Send/Steer
  };

  FakeDriver(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  Result<> Approve(Locked& l, const Value& c, const std::string& id, bool allow,
                   const Value& answers) override {
    Call call = made("Approve", c);
    call.text = id;
    call.allow = allow;
    call.answers = answers;
    return answer(l, std::move(call));
  }
  Result<> Create(Locked& l, const Value& c, const Value&) override {
    auto r = answer(l, made("Create", c));
    if (r) c.set("providerId", "fake-" + str(c, "id"));
    return r;
  }
  Result<> Rewind(Locked& l, const Value& c, int64_t index) override {
    Call call = made("Rewind", c);
    call.index = index;
    return answer(l, std::move(call));
  }
  Result<> Send(Locked& l, const Value& c, const std::string& text, const Authorize& authorize,
                const Array& attachments, const Value& skill,
                const std::string& clientId) override {
    if (auto a = authorize ? authorize() : Result<>(); !a) return a;
    Call call = made("Send", c);
    call.text = text;
    call.attachments = attachments.size();
    call.clientId = clientId;
    call.skill = skill;
    return answer(l, std::move(call), c);
  }
  Result<> Steer(Locked& l, const Value& c, const std::string& text, const Authorize& authorize,
                 const Array& attachments, const Value& skill,
                 const std::string& clientId) override {
    if (!steers) return std::unexpected(errCannotSteer());
    if (auto a = authorize ? authorize() : Result<>(); !a) return a;
    Call call = made("Steer", c);
    call.text = text;
    call.attachments = attachments.size();
    call.clientId = clientId;
    call.skill = skill;
    return answer(l, std::move(call), c);
  }
  // The capabilities of the agent the fake is named after, steering as `steers` says, and
  // of its optional abilities only those the fake has (steering and sign-in); a fake with
  // more names them in its own.
  Capabilities capabilities() const override {
    Capabilities can = agentCapabilities();
    can.steer = steers;
    can.moveFolder = false;
    can.questionCards = false;
    can.sharedServer = false;
    can.processPerConversation = false;
    can.backgroundTasks = false;
    can.stopBackgroundTask = false;
    return can;
  }
  // The capabilities of the agent the fake is named after.
  Capabilities agentCapabilities() const {
    return capabilitiesOf(parseProvider(name_).value_or(Provider::Claude));
  }
  Steering* steering() override { return this; }
  AgentSignIn* agentSignIn() override { return this; }
  PageSignIn* pageSignIn() override { return this; }
  Result<> Stop(Locked& l, const Value& c) override { return answer(l, made("Stop", c), c); }
  void refreshAccount(Locked& l) override { (void)answer(l, made("refreshAccount", Value())); }
  Result<> checkSignIn(Locked& l, const std::string& folder) override {
    Call call = made("checkSignIn", Value());
    call.text = folder;
    return answer(l, std::move(call));
  }
  Result<Value> fetchCatalog(Locked& l) override {
    if (auto r = answer(l, made("Catalog", Value())); !r) return std::unexpected(r.error());
    return catalog;
  }
  bool signingIn(Locked& l) const override {
    return (claudeSignIn && claudeSignIn->Active(l)) || (codexSignIn && codexSignIn->Waiting(l));
  }
  void accountRead(Locked&) override {}

  const std::string& name() const { return name_; }
  size_t count(std::string_view op) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
  }

  std::map<std::string, Outcome, std::less<>> outcome;
  bool steers = true;  // false: the driver cannot steer, as one without the ability
  Problem error{ErrorKind::Invalid, "fake driver failure", ""};
  std::chrono::milliseconds delay{0};
  App* app = nullptr;  // needed for a delay
  // Run with the lock held right after a Send, Steer or Stop is recorded (before the delay
  // and the outcome), as a driver changes the conversation: by operation name.
  std::map<std::string, std::function<void(Locked&, const Value& conversation)>, std::less<>>
      during;
  std::vector<Call> calls;
  // The agent's own sign-in from the page, which `signingIn` asks, as the real drivers are
  // given theirs; null: none.
  const ClaudeSignIn* claudeSignIn = nullptr;
  const CodexSignIn* codexSignIn = nullptr;
  Value catalog = Value::object(
      {{"models", Value::array({Value::object({{"value", "default"},
                                               {"label", "Default"},
                                               {"efforts", Value::array({"low", "high"})}})})},
       {"defaultModel", "default"}});

 private:
  static Call made(std::string op, const Value& conversation) {
    Call call;
    call.op = std::move(op);
    call.conversationId = str(conversation, "id");
    return call;
  }
  Result<> answer(Locked& l, Call call, const Value& conversation = Value()) {
    std::string op = call.op;
    calls.push_back(std::move(call));
    log_.add(name_ + "." + op);
    if (auto hook = during.find(op); hook != during.end() && hook->second) {
      hook->second(l, conversation);
    }
    if (delay.count() > 0 && app != nullptr) app->sleep(l, delay);
    auto it = outcome.find(op);
    Outcome o = it == outcome.end() ? Outcome::Ok : it->second;
    switch (o) {
      case Outcome::Ok:
        return {};
      case Outcome::Error:
        return std::unexpected(error);
      case Outcome::CannotSteer:
        return std::unexpected(errCannotSteer());
      case Outcome::RewindPointMissing:
        return std::unexpected(
            Problem{ErrorKind::Invalid, "no such point", "REWIND_POINT_MISSING"});
    }
    return {};
  }

  CallLog& log_;
  std::string name_;
};

// Attaches every recording fake that the change hook and the publication reach.
inline void attachChangeFakes(App& a, CallLog& log) {
  countChanges(a, log);
  AppTestAccess::setFeed(a, std::make_unique<FakePublisher>(a, log));
}

// An application whose agent programs are the given files (none: paths where nothing is),
// with a log that counts the changes ("schedule").
struct ProgramsApp {
  explicit ProgramsApp(bool upkeep = false, std::string claude = {}, std::string codex = {}) {
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = claude.empty() ? dir.file("claude") : claude;
    cfg.CodexPath = codex.empty() ? dir.file("codex") : codex;
    cfg.KeepProgramsCurrent = upkeep;
    app = testing::makeApp(cfg);
    countChanges(*app, calls);
  }
  std::string claudeView() {
    Locked lock = app->lock();
    return stringify(app->accounts().get("claude"));
  }
  // Registers a fake driver for each agent and the upkeep beside them, as the server's main
  // registers the real ones; the upkeep must outlive the application.
  void keptBy(AgentPrograms& upkeep) {
    for (Provider p : kProviders) {
      app->drivers().add(p, std::make_unique<FakeDriver>(calls, std::string(providerName(p))));
    }
    app->drivers().keepPrograms(&upkeep);
  }

  testing::TempDir dir;
  CallLog calls;
  std::unique_ptr<App> app;
};

// Sign-ins that only say whether they are under way (set `active` / `waiting`).
struct FakeClaudeSignIn : ClaudeSignIn {
  bool active = false;
  Value View(Locked&, const std::string&) override { return Value(); }
  Result<Value> Start(Locked&, const std::string&) override { return Value(); }
  Result<Value> Submit(Locked&, const std::string&, const std::string&, const Value&) override {
    return Value();
  }
  Result<Value> Cancel(Locked&, const std::string&, const std::string&) override { return Value(); }
  void Close(Locked&) override {}
  bool Active(Locked&) const override { return active; }
};
struct FakeCodexSignIn : CodexSignIn {
  bool waiting = false;
  Value View(Locked&) override { return Value(); }
  Result<Value> Start(Locked&) override { return Value(); }
  Value Cancel(Locked&) override { return Value(); }
  void SignedInMeanwhile(Locked&) override {}
  void event(Locked&, const std::string&, const Value&) override {}
  bool Waiting(Locked&) const override { return waiting; }
};

// A stand-in for the program upkeep: counts the passes started and the idle-restart
// looks; a started pass stays "running" until the test ends it.
class FakeUpkeep : public AgentPrograms {
 public:
  Value Status(Locked&) override { return Value::object(); }
  bool running(Locked&) const override { return runningNow; }
  bool StartCheck(Locked&) override {
    if (runningNow) return false;
    runningNow = true;
    ++started;
    return true;
  }
  void restartCodexWhenIdle(Locked&) override { ++restartLooks; }

  bool runningNow = false;
  int started = 0;
  int restartLooks = 0;
};

// Claude questions put straight to a program in its one-shot mode (the fake Claude program
// by default), without a sign-in check: for the tests of the callers below the agents,
// which see each question in the fake's log. Any failed run is the error "no answer".
class ProgramQuestions final : public ClaudeQuestions {
 public:
  explicit ProgramQuestions(std::string program = testing::fakeClaude())
      : program_(std::move(program)) {}
  std::vector<std::string> args(std::string_view model,
                                std::string_view systemPrompt) const override {
    return {"--model", std::string(model), "--system-prompt", std::string(systemPrompt), "--print"};
  }
  Result<std::string> ask(const std::string& folder, const std::string& model,
                          const std::string& systemPrompt, const std::string& prompt,
                          Duration limit, std::stop_token cancel) override {
    OneShotRun run;
    run.program = program_;
    run.args = args(model, systemPrompt);
    run.folder = folder;
    run.env = subscriptionEnv();
    run.input = prompt;
    run.limit = limit;
    run.cancel = std::move(cancel);
    auto ran = runOneShot(run);
    if (!ran || !ran->ok()) return fail("no answer");
    return std::move(ran->out);
  }

 private:
  std::string program_;
};

}  // namespace brevant::fakes
