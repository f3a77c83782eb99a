// The server core (src/server/core): the one application object `App` with its lock, the
// lock discipline (`unlocked`, `sleep`, `exclusive`, `cancellable`), the change hook
// `changed` and its 70 ms publication; the store and the state file
// (store.h, statefile.h); and the interfaces through which core reaches the
// components of the other subsystems (components.h, and driver.h for the agent drivers),
// which the server's main wires.
//
// One non-recursive lock, `mu`, guards all server state. A function that needs it takes the
// held lock (`Locked&`). Slow work runs inside `unlocked`, after which the caller treats
// everything it read as stale: it calls its `authorize` and looks records up again.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/auth.h"
#include "server/core/components.h"
#include "server/core/config.h"
#include "server/core/driver.h"
#include "server/core/drivers.h"
#include "server/core/keep_awake.h"
#include "server/core/lock.h"
#include "server/core/store.h"
#include "server/core/texts.h"

namespace brevant {

// Durations and seams of the application object; tests shorten the delays and replace the
// disk, the server's main passes the load-time repairs of the flow and the devices and the
// flow's bringing of the work runs up to date.
struct AppOptions {
  std::chrono::milliseconds publishDelay{70};
  std::chrono::milliseconds saveDelay{1000};
  std::chrono::milliseconds renameRetry{100};
  LoadRepairs repairs;
  StateDisk* disk = nullptr;
  // Run by `changed` with one time text for every conversation the change touched and every
  // one that was working or had an open work run after it last ran; unset, nothing is run.
  std::function<void(const Value& conversation, const std::string& now)> syncWorkProgress;
};

// One pending operation (`operation`): cancelled by the conversation's stop and by Shutdown.
struct Operation {
  bool cancelled = false;
};

class App;
class Feed;
class WorkCopyPort;
struct BrevantSignedIn;
struct BrevantSigningIn;

// Builds the application object (`newApp`): copies the configuration and loads the store;
// its error (an unreadable state.json, for one) is returned. The components of the other
// subsystems are attached afterwards by the server's main.
Result<std::unique_ptr<App>> newApp(Config cfg, AppOptions opts = {});

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

 private:
  std::mutex mu_;  // the application lock; not re-entrant
  const Config cfg_;
  // Declared before everything that arms timers on it: it outlives them, and `quiesce` stops
  // it first so no handler runs while the rest is torn down.
  TimerQueue timers_;
  std::shared_ptr<Logger> log_;
  AppOptions opts_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
  Value accounts_;
  Drivers drivers_;
  ProgramPaths programPaths_;
  std::unique_ptr<Feed> feed_;
  std::unique_ptr<KeepAwake> keepAwake_;
  std::set<std::string, std::less<>> busy_;  // keys held by `exclusive` and `holdKey`
  std::map<std::string, std::shared_ptr<Operation>, std::less<>> operations_;  // by conversation
  std::atomic<bool> stopping_{false};
  std::stop_source stops_;

 public:
  // ---- what the application shares ----

  const Config& cfg() const { return cfg_; }
  Store& store() { return *store_; }
  // Device authorisation: set by the server's start, null before it.
  Auth* auth() { return auth_.get(); }
  void setAuth(std::unique_ptr<Auth> auth) { auth_ = std::move(auth); }
  // The agents' account views, {"codex": {...}, "claude": {...}}; read and changed under the
  // lock.
  Value& accounts() { return accounts_; }
  // The agent drivers by provider, the way core reaches the agents. The components of the
  // other subsystems are owned by the server's main, which destroys them after `quiesce` and
  // before the application object; the drivers, joined by `quiesce`, outlive them.
  Drivers& drivers() { return drivers_; }
  // The agent programs in use (the Codex one changes when the upkeep finds a newer install).
  ProgramPaths& programPaths() { return programPaths_; }
  // The state feed (feed.h), made by newApp; the publication hands it every delta.
  Feed& feed() { return *feed_; }
  // The keep-awake hold, made by newApp; the server's start and stop and the preferences
  // let it follow what is wanted.
  KeepAwake& keepAwake() { return *keepAwake_; }

  // The server is stopping: set once by the stop, never cleared. Returns whether this call
  // set it.
  bool stopping() const { return stopping_.load(); }
  bool markStopping() {
    bool already = false;
    return stopping_.compare_exchange_strong(already, true);
  }
  // Raised when the server stops: requests to outside services end at once.
  std::stop_token stopToken() const { return stops_.get_token(); }
  void requestStop() { stops_.request_stop(); }

  // The model catalogs by provider: one fetch per provider, kept until the agent's sign-in
  // changes (see catalog.h). Read and changed with the lock held.
  struct CatalogEntry {
    Signal done;
    Value result;
    std::optional<Problem> err;
  };
  using Catalogs = std::map<std::string, std::shared_ptr<CatalogEntry>, std::less<>>;
  Catalogs& catalogs() { return catalogs_; }

  // The product account (records): the signed-in record, absent when signed out, and the
  // sign-in under way, absent when none. A record is replaced, never changed in place by a
  // new sign-in, so whoever held it across a wait tells a change by identity. Read and
  // replaced with the lock held.
  const std::shared_ptr<BrevantSignedIn>& brevantAccount() const { return brevantAccount_; }
  void setBrevantAccount(std::shared_ptr<BrevantSignedIn> record) {
    brevantAccount_ = std::move(record);
  }
  const std::shared_ptr<BrevantSigningIn>& accountSignIn() const { return accountSignIn_; }
  void setAccountSignIn(std::shared_ptr<BrevantSigningIn> attempt) {
    accountSignIn_ = std::move(attempt);
  }

  // Takes the application lock; the returned token is the only way to hold it.
  Locked lock() { return Locked(mu_); }

  // ---- lock discipline (all with the lock held) ----

  // Releases the lock, runs the work and takes the lock again before returning, also when
  // the work returns early or throws.
  template <typename Fn>
  decltype(auto) unlocked(Locked& lock, Fn&& work) {
    checkHeld(lock);
    lock.unlock();
    struct Relock {
      Locked& l;
      ~Relock() { l.lock(); }
    } relock{lock};
    return std::forward<Fn>(work)();
  }

  // Waits for the duration with the lock released.
  void sleep(Locked& lock, std::chrono::nanoseconds d) {
    unlocked(lock, [d] { std::this_thread::sleep_for(d); });
  }

  // Runs the action while holding the busy key; Conflict "앞선 요청을 처리 중입니다." without
  // running it when the key is held. The key is released whichever way the action ends.
  template <typename Fn>
  auto exclusive(Locked& lock, std::string_view key, Fn&& action) -> decltype(action()) {
    checkHeld(lock);
    if (busy_.contains(key)) return fail(ErrorKind::Conflict, std::string(kBusyMessage));
    auto it = busy_.emplace(key).first;
    struct Release {
      std::set<std::string, std::less<>>& busy;
      std::set<std::string, std::less<>>::iterator it;
      ~Release() { busy.erase(it); }
    } release{busy_, it};
    return std::forward<Fn>(action)();
  }

  // Registers a pending operation under the conversation id and runs the action with its
  // `authorize`: the caller's check first (its error wins), then Invalid "작업을 시작하기 전에
  // 중단했습니다." once the operation was cancelled. The entry is removed when the action
  // ends, only while it still holds this operation.
  template <typename Fn>
  auto cancellable(Locked& lock, const std::string& id, Check check, Fn&& action)
      -> decltype(action(std::declval<const Authorize&>())) {
    checkHeld(lock);
    auto op = std::make_shared<Operation>();
    operations_.insert_or_assign(id, op);
    struct Remove {
      App& app;
      const std::string& id;
      const std::shared_ptr<Operation>& op;
      ~Remove() {
        auto it = app.operations_.find(id);
        if (it != app.operations_.end() && it->second == op) app.operations_.erase(it);
      }
    } remove{*this, id, op};
    Authorize authorize = [check = std::move(check), op]() -> Result<> {
      if (check) {
        if (auto r = check(); !r) return r;
      }
      if (op->cancelled) return fail(std::string(kCancelledMessage));
      return {};
    };
    return std::forward<Fn>(action)(authorize);
  }

  // Whether a conversation counts as busy: a busy key or a pending operation under its id.
  bool busyConversation(Locked& lock, std::string_view id) const;
  // Whether the busy key is held (by `exclusive` or `holdKey`).
  bool keyHeld(Locked& lock, std::string_view key) const;
  // Takes the busy key for a hold that spans several calls; false, taking nothing, when it
  // is held. `releaseKey` gives it back.
  bool holdKey(Locked& lock, std::string_view key);
  void releaseKey(Locked& lock, std::string_view key);
  // Whether any busy key or pending operation is held: the server counts as working.
  bool anyHeld(Locked& lock) const;
  // Marks the conversation's pending operation cancelled (the stop action), or all of them
  // (Shutdown).
  void cancelOperation(Locked& lock, std::string_view id);
  void cancelAllOperations(Locked& lock);

  // ---- change publication ----

  // The change hook: every change of shared state ends with one call of it. Without a
  // conversation, any of them may have changed and every step looks at all of them; with one,
  // the caller changed only that record since its last call, and the steps look at it and at
  // what was touched since they last ran.
  void changed(Locked& lock);
  void changed(Locked& lock, const Value& conversation);
  // A change of the record alone whose pass may wait while a `ChangeBatch` is open: the record
  // is named for the next pass, which runs at the next `changed` or when the last open batch
  // closes, whichever comes first. With no batch open it is `changed` with the record.
  void changedSoon(Locked& lock, const Value& conversation);
  // Names a conversation a step of `changed` changed besides the ones it was given: the later
  // steps of this pass and every step of the next one look at it too.
  void touched(Locked& lock, const Value& conversation);
  // Stops an armed publication and keeps later changes from arming another (Shutdown).
  void stopPublication(Locked& lock);
  // Adds a step `changed` runs after the work runs are brought up to date, after the steps
  // added before it and before the publication is armed. Added by whoever owns what the
  // step reaches; once `quiesce` has run no step runs again, so the owner may then go.
  void observeChanges(Locked& lock, ChangeStep step);
  void observeChanges(Locked& lock, ChangeObserver observer) {
    observeChanges(
        lock, [observer = std::move(observer)](Locked& held, const Changes&) { observer(held); });
  }
  void observeChanges(Locked& lock, ChangeWatcher& watcher) {
    observeChanges(lock, [&watcher](Locked& held, const Changes& changes) {
      watcher.watchChanges(held, changes);
    });
  }
  // Adds a step every publication runs after the feed's delta, in the order added.
  void observePublications(Locked& lock, ChangeObserver observer);

  // ---- teardown ----

  // Ends everything that runs on its own and could reach a component: the timers stop, the
  // requests to outside services end, no change reaches an observer any more and every
  // agent process ends with its callbacks returned. The components may be destroyed after
  // it; the drivers stay, refusing new processes. Runs once; later calls do nothing.
  void quiesce();

  // ---- other operations ----

  // One line through the log: local date and time, a blank, the text.
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Logger& logger() { return *log_; }
  // The driver the record's `provider` names; the Claude driver when it names none.
  Driver* providerFor(Locked& lock, const Value& conversation) const;
  // The page build identifier ("assets/index-<tag>.js" in dist/index.html), or "".
  std::string screenBuild() const;
  std::string distFolder() const;

  TimerQueue& timers() { return timers_; }
  const AppOptions& options() const { return opts_; }

 private:
  Catalogs catalogs_;
  std::shared_ptr<BrevantSignedIn> brevantAccount_;
  std::shared_ptr<BrevantSigningIn> accountSignIn_;
  friend Result<std::unique_ptr<App>> newApp(Config cfg, AppOptions opts);
  friend struct AppTestAccess;  // tests/support/app_test_access.h
  App(Config cfg, AppOptions opts);
  void checkHeld(const Locked& lock) const {
    brevant::checkHeld(lock);
    if (!lock.holds(mu_)) [[unlikely]] {
      std::fputs("the lock held is not this application's lock\n", stderr);
      std::abort();
    }
  }
  void publish(uint64_t token);
  // Runs the steps over what was touched since they last ran.
  void runSteps(Locked& lock);

  // First ports of work copies being made: taken until the copy's record is stored or the
  // copy is given up. Only the hold (`WorkCopyPort`) and the choice of the next port use
  // them.
  friend class WorkCopyPort;
  friend int nextWorkCopyPort(App& app, Locked& lock);
  std::set<int> workCopyPorts_;

  OneShotTimer publishTimer_{timers_};
  bool publicationStopped_ = false;  // set by stopPublication, for good
  bool changesCut_ = false;  // set by quiesce, for good: `changed` then does nothing
  bool quiesced_ = false;  // quiesce has run
  std::vector<ChangeStep> changeObservers_;  // run by `changed`, in their order
  // What was touched since the steps last ran, and during a pass the pass's own set (which
  // `touched` extends for the steps after the one that touched).
  Changes pending_;
  Changes* passing_ = nullptr;
  // The conversations that were working or had an open work run after their last sync, by
  // id: synced at every change, since their runs close and note the time without a change of
  // their own record.
  std::map<std::string, Value, std::less<>> working_;
  std::vector<ChangeObserver> publicationObservers_;  // run by `publish`, in their order
  // The open `ChangeBatch`es, and whether a `changedSoon` since the last pass owes one.
  friend class ChangeBatch;
  int batches_ = 0;
  bool owed_ = false;
};

// Holds back the passes of `changedSoon` while it lives, under one hold of the lock, and runs
// the one they owe as it goes: a reader that takes a burst of an agent's lines together runs
// one pass for the lines that changed only what no step looks at line by line. Made and
// destroyed with the lock held.
class ChangeBatch {
 public:
  ChangeBatch(App& app, Locked& lock);
  ~ChangeBatch();
  ChangeBatch(const ChangeBatch&) = delete;
  ChangeBatch& operator=(const ChangeBatch&) = delete;

 private:
  App& app_;
  Locked& lock_;
};

}  // namespace brevant
