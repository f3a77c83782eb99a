// Recording fakes of the component interfaces (components.h), for the tests of core and of
// the subsystems above it. Each fake appends what was called to one shared CallLog.
#pragma once

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/core/app.h"

namespace brevant::fakes {

// The calls made, in order, readable from the test's thread while timers run.
class CallLog {
 public:
  void add(std::string call) {
    {
      // The inner scope releases the mutex before the notify below, so a woken waiter can take it
      // at once instead of blocking on the caller that woke it.
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  // Hands out a copy made under the mutex, so a test can walk the list while another thread still
  // appends to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Adds 1 for each entry equal to the whole string: with "flow.Close" and "workLog.Close"
    // logged, "flow.Close" counts 1 and "Close" counts 0.
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  // Waits until `call` was made at least n times; false on time-out.
  bool waitFor(const std::string& call, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate recounts the whole log at the start and on each wake-up, so calls logged
    // before the wait count too, and n = 0 returns true at once. On time-out the result is the
    // predicate's last answer, so a call that arrives just in time still gives true.
    return cv_.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c == call;
      return k >= n;
    });
  }
  // Later counts start from zero: a waitFor that follows needs n new calls, whatever was logged
  // before.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Mutable, like the condition variable, because the const readers lock and wait on it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class FakeFlow : public Flow {
 public:
  explicit FakeFlow(CallLog& log) : log_(log) {}
  void schedule(Locked&) override { log_.add("schedule"); }
  void Close(Locked&) override { log_.add("flow.Close"); }

 private:
  // Held by reference, here and in the other fakes that record: the log must outlive the fake.
  CallLog& log_;
};

class FakeWatchers : public ChangeWatchers {
 public:
  explicit FakeWatchers(CallLog& log) : log_(log) {}
  void watchHandoffs(Locked&) override { log_.add("watchHandoffs"); }
  void watchSuggestions(Locked&) override { log_.add("watchSuggestions"); }
  void watchOverlaps(Locked&) override { log_.add("watchOverlaps"); }
  void watchDroppedCompares(Locked&) override { log_.add("watchDroppedCompares"); }

 private:
  CallLog& log_;
};

class FakeWorkLog : public WorkLog {
 public:
  explicit FakeWorkLog(CallLog& log) : log_(log) {}
  bool Observe(Locked&, const Array&) override {
    // Logged before the throw, so the call can be seen in the log even when it fails.
    log_.add("workLog.Observe");
    if (throwOnObserve) throw std::runtime_error("observe broke");
    return false;
  }
  void Close(Locked&) override { log_.add("workLog.Close"); }
  // Read at each Observe, so a test can turn the failure on and off between calls.
  bool throwOnObserve = false;

 private:
  CallLog& log_;
};

class FakePresence : public Presence {
 public:
  explicit FakePresence(CallLog& log) : log_(log) {}
  void presenceSoon(Locked&) override { log_.add("presenceSoon"); }

 private:
  CallLog& log_;
};

class FakeActivity : public ActivityNote {
 public:
  explicit FakeActivity(CallLog& log) : log_(log) {}
  void noteActivity(Locked&) override { log_.add("noteActivity"); }

 private:
  CallLog& log_;
};

// Takes no log: calls to it leave no trace in the order a test checks.
class FakePrograms : public ProgramUpkeep {
 public:
  Value status(Locked&) override { return Value::object(); }
  void restartCodexWhenIdle(Locked&) override {}
};

class FakePublisher : public DeltaPublisher {
 public:
  explicit FakePublisher(CallLog& log) : log_(log) {}
  void publishDelta(Locked&) override { log_.add("publishDelta"); }

 private:
  CallLog& log_;
};

class FakePush : public Push {
 public:
  explicit FakePush(CallLog& log) : log_(log) {}
  void Observe(Locked&, const Array&, const Array&,
               std::function<void(const std::string&)> gone) override {
    lastGone = std::move(gone);  // before the call is logged: tests wait on the log
    log_.add("push.Observe");
  }
  // The callback of the latest Observe, for a test to invoke itself. It is empty until the first
  // call, and calling an empty std::function throws.
  std::function<void(const std::string&)> lastGone;

 private:
  CallLog& log_;
};

class FakeClaudeLogin : public ClaudeLogin {
 public:
  bool Active(Locked&) override {
    // A test drives this by setting status: "waiting" gives true, while the initial empty string
    // or "idle" gives false.
    return status == "starting" || status == "waiting" || status == "verifying";
  }
  // A fixed answer that does not follow status.
  Value View(Locked&, const std::string&) override { return Value::object({{"status", "idle"}}); }
  void Close(Locked&) override {}
  std::string status;  // empty: no sign-in run
};

class FakeProvider : public Provider {
 public:
  FakeProvider(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  Result<> Approve(Locked&, const Value&, const std::string&, bool, const Value&) override {
    log_.add(name_ + ".Approve");
    return {};
  }
  Result<> Create(Locked&, const Value&, const Value&) override {
    log_.add(name_ + ".Create");
    return {};
  }
  Result<> Rewind(Locked&, const Value&, int64_t) override {
    log_.add(name_ + ".Rewind");
    return {};
  }
  Result<> Send(Locked&, const Value&, const std::string&, const Authorize&, const Array&,
                const Value&, const std::string&) override {
    // The name prefix keeps two fakes apart in one log: one named "codex" logs "codex.Send". The
    // arguments are dropped and authorize is not run.
    log_.add(name_ + ".Send");
    return {};
  }
  Result<> Stop(Locked&, const Value&) override {
    log_.add(name_ + ".Stop");
    return {};
  }
  const std::string& name() const { return name_; }

 private:
  CallLog& log_;
  std::string name_;
};

// Attaches every recording fake that the change hook and the publication reach.
inline void attachChangeFakes(App& a, CallLog& log) {
  // Each assignment destroys the component held before, so pointers taken to it earlier dangle.
  // The log must outlive the application, which owns the fakes from here on.
  a.flow = std::make_unique<FakeFlow>(log);
  a.watchers = std::make_unique<FakeWatchers>(log);
  a.workLog = std::make_unique<FakeWorkLog>(log);
  a.presence = std::make_unique<FakePresence>(log);
  a.activity = std::make_unique<FakeActivity>(log);
  a.programs = std::make_unique<FakePrograms>();
  a.feed = std::make_unique<FakePublisher>(log);
  a.push = std::make_unique<FakePush>(log);
}

}  // namespace brevant::fakes
