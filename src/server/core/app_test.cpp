/*
 * Exercises the application object against a scripted disk, a captured log and fake components:
 * the lock discipline, the change hook with its delayed publication, and smaller operations such
 * as driver choice and start-up. A test builds a `Harness`, takes the lock and calls into the app,
 * while steps and publications report back by appending to a call log or vector that the test
 * compares. The publication comes from a timer and needs the lock itself, so tests let their token
 * go before waiting for it. Threads that must overlap are ordered with `Signal`s, and the absence
 * of a publication is checked after the timers have passed its due time.
 */
#include "server/core/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/sync.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using fakes::CallLog;
using testing::eventually;
using testing::freeForOthers;
using testing::LogLines;
using testing::ScriptedDisk;
using testing::TempDir;

// Owns what the app reaches by pointer or reference: the disk, the log sink and this object
// itself, captured by the sync hook. A harness must therefore stay at its address while its app
// lives.
struct Harness {
  TempDir dir;
  ScriptedDisk disk;
  LogLines log;
  CallLog calls;
  // What the change hook runs for every conversation; set before the first change.
  std::function<void(const Value& conversation, const std::string& now)> workProgress;
  std::unique_ptr<App> app;

  explicit Harness(std::chrono::milliseconds publish = 70ms,
                   std::chrono::milliseconds save = 1000ms) {
    Config cfg = testing::appConfig(dir);
    cfg.Log = std::make_shared<Logger>(log.sink());
    AppOptions o;
    o.publishDelay = publish;
    o.saveDelay = save;
    o.disk = &disk;
    // Looks `workProgress` up at call time, so a test can set it after the app was built. While it
    // is empty the hook does nothing.
    o.syncWorkProgress = [this](const Value& conversation, const std::string& now) {
      if (workProgress) workProgress(conversation, now);
    };
    app = testing::makeApp(cfg, o);
  }
  // Ends the app while the disk, the log and the hook it uses still exist, whatever the order of
  // the members.
  ~Harness() { app.reset(); }
};

// ---- the lock discipline ----

// A function that takes `Locked&` refuses a token that does not hold the lock on the
// calling thread, in every build: the process ends with the check's message.
TEST(AppLockDeathTest, ALockedFunctionWithoutTheLockAborts) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a plain fork, which matters in a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(App&)> call;
  };
  const Case cases[] = {
      {"the token released by unlocked, used inside the work",
       [](App& app) {
         Locked lock = app.lock();
         // `unlocked` has released the token by the time its work runs, so the check in `changed`
         // finds a token that owns nothing.
         app.unlocked(lock, [&] { app.changed(lock); });
       }},
      {"a moved-from token",
       [](App& app) {
         Locked lock = app.lock();
         // The move leaves `lock` without a mutex. `taken` holds the lock on this very thread,
         // which shows that the token passed is what counts, not the thread's state alone.
         Locked taken = std::move(lock);
         app.cancelAllOperations(lock);
       }},
      {"a token held by another thread",
       [](App& app) {
         Locked lock = app.lock();
         // Here the token does own the lock, but the thread that uses it is not the one that took
         // it. Checking ownership of the token alone would let this through.
         std::thread other([&] { (void)app.busyConversation(lock, "c1"); });
         other.join();
       }},
      {"the store's save with a released token",
       [](App& app) {
         Locked lock = app.lock();
         app.unlocked(lock, [&] { (void)app.store().Flush(lock); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is built inside the statement, so the app and its threads belong to the child
    // that dies and the parent keeps nothing to clean up.
    EXPECT_DEATH(
        {
          Harness h;
          c.call(*h.app);
        },
        "the application lock is not held by this thread");
  }
}

TEST(AppLock, UnlockedRetakesTheLockOnEveryPath) {
  Harness h;
  App& a = *h.app;
  enum class Way { Return, Error, Throw };
  for (Way way : {Way::Return, Way::Error, Way::Throw}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Taken anew for each way and released at the end of the turn, so one way cannot leave the
    // lock in a state that hides a failure of the next.
    Locked lock = a.lock();
    bool releasedInside = false;
    auto work = [&]() -> Result<int> {
      releasedInside = freeForOthers(AppTestAccess::mutex(a));
      if (way == Way::Throw) throw std::runtime_error("broke");
      if (way == Way::Error) return fail("no");
      return 7;
    };
    // The exception leaves through `unlocked`, whose `Relock` destructor takes the lock while the
    // stack unwinds. The checks below therefore hold for this way as well.
    if (way == Way::Throw) {
      EXPECT_THROW(a.unlocked(lock, work), std::runtime_error);
    } else {
      auto r = a.unlocked(lock, work);
      EXPECT_EQ(r.has_value(), way == Way::Return);
    }
    EXPECT_TRUE(releasedInside) << "the work runs without the lock";
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(freeForOthers(AppTestAccess::mutex(a))) << "the lock is held again";
  }
  // sleep waits with the lock released.
  Locked lock = a.lock();
  // Atomic because this thread polls it while the other one writes it. The other thread blocks on
  // the mutex until a `sleep` below lets go of it.
  std::atomic<bool> tookIt{false};
  std::thread other([&] {
    std::lock_guard g(AppTestAccess::mutex(a));
    tookIt = true;
  });
  // Each sleep releases the lock only while it waits, so the other thread can take it only
  // then; on a loaded machine it may need several turns to get there.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!tookIt && std::chrono::steady_clock::now() < until) a.sleep(lock, 50ms);
  EXPECT_TRUE(tookIt);
  other.join();
}

TEST(AppLock, ExclusiveRefusesASecondHolderAndAlwaysReleases) {
  Harness h;
  App& a = *h.app;
  Locked lock = a.lock();

  // A nested call with the same key gets 409 and its action does not run.
  bool innerRan = false;
  // A default `Result<>` is a success, so the failure asserted below can come only from the
  // refused inner call.
  Result<> nested;
  auto outer = a.exclusive(lock, "c1", [&]() -> Result<> {
    nested = a.exclusive(lock, "c1", [&]() -> Result<> {
      innerRan = true;
      return {};
    });
    // The refused call returns before its `Release` guard exists, so it must not have erased the
    // key that the outer call still holds.
    EXPECT_TRUE(a.busyConversation(lock, "c1"));
    return {};
  });
  EXPECT_TRUE(outer);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(nested.error().Message, "앞선 요청을 처리 중입니다.");
  EXPECT_FALSE(innerRan);
  EXPECT_FALSE(AppTestAccess::busy(a).contains("c1"));

  // Released after an early error return and after an exception.
  auto early =
      a.exclusive(lock, "c1", []() -> Result<> { return fail(ErrorKind::Internal, "early"); });
  EXPECT_EQ(early.error().Kind, ErrorKind::Internal) << "the action's own error is returned";
  EXPECT_FALSE(AppTestAccess::busy(a).contains("c1"));
  // Nothing after the throw in the action runs; the key is given back by the guard's destructor
  // during unwinding.
  EXPECT_THROW(a.exclusive(lock, "c1", []() -> Result<> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(AppTestAccess::busy(a).contains("c1"));

  // A value passes through.
  auto v = a.exclusive(lock, "upload:c1", []() -> Result<int> { return 5; });
  // The key `upload:c1` differs from `c1`: keys are plain strings compared whole, so one
  // conversation can have several independent ones.
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
}

TEST(AppLock, ExclusiveRefusesAnotherRequestWhileTheFirstWaitsUnlocked) {
  Harness h;
  App& a = *h.app;
  Signal entered, release;
  std::thread first([&] {
    Locked lock = a.lock();
    auto r = a.exclusive(lock, "c1", [&]() -> Result<> {
      // Letting the lock go while the key stays held is the case that keys exist for: another
      // request can get in and must be turned away by the key, not by the mutex.
      a.unlocked(lock, [&] {
        entered.fire();
        release.wait();
      });
      return {};
    });
    EXPECT_TRUE(r);
  });
  // `entered` fires inside the unlocked work, so from here on the key is taken and the lock is
  // free to take.
  ASSERT_TRUE(entered.waitFor(5s));
  {
    Locked lock = a.lock();
    auto second = a.exclusive(lock, "c1", []() -> Result<> { return {}; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Kind, ErrorKind::Conflict);
    EXPECT_TRUE(a.exclusive(lock, "c2", []() -> Result<> { return {}; })) << "other keys pass";
  }
  // The block above has already given the lock back. The first thread needs it to return from
  // `unlocked`, so joining with the lock held would deadlock.
  release.fire();
  first.join();
  Locked lock = a.lock();
  EXPECT_TRUE(a.exclusive(lock, "c1", []() -> Result<> { return {}; }));
}

TEST(AppLock, CancellableAuthorize) {
  Harness h;
  App& a = *h.app;
  Locked lock = a.lock();

  // A stop cancels: authorize fails with 400 even though the device check passes.
  auto r = a.cancellable(
      lock, "c1", [] { return Result<>{}; },
      [&](const Authorize& authorize) {
        // Called before and after the cancel, the same `authorize` gives two answers: it shares
        // the operation record with the app and reads the flag at the time of the call.
        EXPECT_TRUE(authorize());
        EXPECT_TRUE(a.busyConversation(lock, "c1"));
        a.cancelOperation(lock, "c1");
        return authorize();
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
  EXPECT_EQ(r.error().Message, "작업을 시작하기 전에 중단했습니다.");
  // The entry goes when the action ends, cancelled or not. One left behind would keep the
  // conversation counted as busy.
  EXPECT_FALSE(AppTestAccess::pending(a).contains("c1"));

  // The caller's check runs first and its error wins.
  auto denied = a.cancellable(
      lock, "c1", [] { return Result<>(fail(ErrorKind::Unauthenticated, "device gone")); },
      [&](const Authorize& authorize) {
        // Sets up both grounds for refusal at once, so the kind of the error shows which was
        // tested first: Unauthenticated from the check, not Invalid from the cancel.
        a.cancelAllOperations(lock);
        return authorize();
      });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Kind, ErrorKind::Unauthenticated);
  EXPECT_FALSE(AppTestAccess::pending(a).contains("c1"));
}

TEST(AppLock, OverlappingCancellableKeepsTheNewerEntry) {
  Harness h;
  App& a = *h.app;
  // These force one order: the first registers and waits, the second registers over it under the
  // same id, the first ends, and then the second looks at its own entry.
  Signal firstIn, secondIn, firstDone;
  std::thread first([&] {
    Locked lock = a.lock();
    // A null check is allowed and is skipped, which leaves the cancelled flag as the one ground
    // for refusal.
    auto r = a.cancellable(lock, "c1", nullptr, [&](const Authorize&) -> Result<> {
      a.unlocked(lock, [&] {
        firstIn.fire();
        secondIn.wait();
      });
      return {};
    });
    EXPECT_TRUE(r);
    // Fired after `cancellable` has returned, so the first's removal has already been tried. The
    // first still holds the lock here, and the second gets it back once this thread's token is
    // gone.
    firstDone.fire();
  });
  ASSERT_TRUE(firstIn.waitFor(5s));
  Locked lock = a.lock();
  auto second = a.cancellable(lock, "c1", nullptr, [&](const Authorize& authorize) -> Result<> {
    // Keeps the second's own operation to compare by identity. A removal by id alone would have
    // erased it when the first ended.
    auto mine = AppTestAccess::pending(a).at("c1");
    a.unlocked(lock, [&] {
      secondIn.fire();
      firstDone.wait();
    });
    EXPECT_EQ(AppTestAccess::pending(a).at("c1"), mine)
        << "the first's end leaves the second's entry";
    // The stop must reach the newer operation, since the map now holds that one under the id.
    a.cancelOperation(lock, "c1");
    return authorize();
  });
  // Joining with the lock held cannot block here: the first thread gave the lock up for the last
  // time before this one could retake it.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message, "작업을 시작하기 전에 중단했습니다.");
  EXPECT_FALSE(AppTestAccess::pending(a).contains("c1"));
}

// ---- the change hook and the publication ----

// Whether the first publication in the log comes after the given number of change hooks
// (every run of the change hook logs "schedule").
bool publishedAfterEveryChange(const std::vector<std::string>& calls, size_t changes) {
  // Counts hooks up to the first publication. With "schedule", "schedule", "publishDelta" the
  // result is true for 2 changes and false for 20; without a publication it is false.
  size_t hooks = 0;
  for (const std::string& call : calls) {
    if (call == "schedule") ++hooks;
    if (call == "publishDelta") return hooks == changes;
  }
  return false;
}

TEST(AppChanged, RunsItsStepsInOrderThenPublishes) {
  Harness h(20ms);
  App& a = *h.app;
  fakes::attachChangeFakes(a, h.calls);
  std::set<std::string> times;
  h.workProgress = [&](const Value& c, const std::string& now) {
    h.calls.add("sync:" + str(c, "id"));
    // A set, so equal time texts collapse into one entry and a size of 1 proves that both
    // conversations got the same text.
    times.insert(now);
  };
  {
    Locked lock = a.lock();
    a.store().Create(lock, Value::object({{"id", "a"}}));
    a.store().Create(lock, Value::object({{"id", "b"}}));
    a.changed(lock);
  }
  ASSERT_TRUE(h.calls.waitFor("publishDelta", 1, 5s));
  EXPECT_EQ(h.calls.calls(),
            (std::vector<std::string>{"sync:a", "sync:b", "schedule", "publishDelta"}));
  EXPECT_EQ(times.size(), 1u) << "one time text for every conversation";
}

// A change naming its conversation reaches the steps with that record alone, and work runs
// are synced for it and for the conversations still working; what a step touches is looked
// at by the steps after it and by every step of the next pass; a change naming none (or a
// step touching no record) reaches every conversation.
TEST(AppChanged, ANamedChangeReachesTheTouchedAndWorkingConversationsOnly) {
  Harness h(20ms);
  App& a = *h.app;
  // `synced` records the work run sync, which comes before the steps; `seen` records what the
  // second step looks at. A record touched by the first step can thus appear in `seen` one pass
  // earlier than in `synced`.
  std::vector<std::string> synced;
  std::vector<std::string> seen;
  h.workProgress = [&](const Value& c, const std::string&) { synced.push_back(str(c, "id")); };
  // Compares which conversations were reached, not the order in which they were visited.
  auto ids = [](const std::vector<std::string>& v) {
    std::vector<std::string> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  Value touchNext;  // what the first step touches in its next pass
  {
    Locked lock = a.lock();
    // An object touches that record, and a bool touches an empty value, which stands for every
    // conversation. The variable is cleared at once so that the touch happens in one pass.
    a.observeChanges(lock, [&](Locked& held, const Changes&) {
      if (touchNext.isObject() || touchNext.isBool()) {
        a.touched(held, touchNext.isBool() ? Value() : touchNext);
        touchNext = Value();
      }
    });
    a.observeChanges(lock, [&](Locked&, const Changes& changes) {
      changes.each(
          a.store().Sessions,
          [&](const Value& c) { return a.store().find(str(c, "id")).sameObj(c); },
          [&](const Value& c) { seen.push_back(str(c, "id")); });
    });
    for (const char* id : {"a", "b", "c"}) a.store().Create(lock, Value::object({{"id", id}}));
    // Makes "a" working, so the sync takes it in at later changes that name another record, until
    // a case below sets it idle.
    a.store().find("a").set("status", "running");
    a.changed(lock);
  }
  EXPECT_EQ(ids(synced), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(seen), (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    const char* name;
    std::function<void(Locked&)> change;
    std::vector<std::string> synced, seen;
  };
  // The cases share one app and must run in this order, since each starts from what the last left
  // pending. "c", touched by a step in the second case, is synced in the third although that
  // change names just "b".
  const Case cases[] = {
      {"named", [&](Locked& l) { a.changed(l, a.store().find("b")); }, {"a", "b"}, {"b"}},
      {"touched by a step",
       [&](Locked& l) {
         touchNext = a.store().find("c");
         a.changed(l, a.store().find("b"));
       },
       {"a", "b"},
       {"b", "c"}},
      {"touched the pass before",
       [&](Locked& l) { a.changed(l, a.store().find("b")); },
       {"a", "b", "c"},
       {"b", "c"}},
      {"no longer working",
       [&](Locked& l) {
         // "a" is synced once more because it was working after the last pass. That sync sees it
         // idle, so the next case expects "b" alone.
         a.store().find("a").set("status", "idle");
         a.changed(l, a.store().find("a"));
       },
       {"a"},
       {"a"}},
      {"not working", [&](Locked& l) { a.changed(l, a.store().find("b")); }, {"b"}, {"b"}},
      {"a step touching every one",
       [&](Locked& l) {
         touchNext = Value(true);
         a.changed(l, a.store().find("b"));
       },
       {"b"},
       {"a", "b", "c"}},
      // The step's touch reaches the next pass too; a record named after it left the store
      // reaches no step.
      {"after a step touched every one, one removed",
       [&](Locked& l) {
         // Keeps a handle on the record so that it can still be named after it has left the store.
         Value c = a.store().find("c");
         std::erase_if(a.store().Sessions, [&](const Value& x) { return x.sameObj(c); });
         a.changed(l, a.store().find("b"));
         a.changed(l, c);
       },
       {"a", "b"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    synced.clear();
    seen.clear();
    Locked lock = a.lock();
    c.change(lock);
    EXPECT_EQ(ids(synced), c.synced) << c.name;
    EXPECT_EQ(ids(seen), c.seen) << c.name;
  }
}

// Inside a batch, changedSoon names its record and owes a pass: the next `changed` runs it
// with the record among its own, or else the batch runs it as the last open one closes.
// Without a batch it is a change of its own.
TEST(AppChanged, ABatchHoldsBackTheSoonChangesUntilAChangeOrItsEnd) {
  Harness h(20ms);
  App& a = *h.app;
  std::vector<std::vector<std::string>> passes;  // the records each pass looked at
  {
    Locked lock = a.lock();
    // Adds one entry per pass, so the shape of `passes` shows how many passes ran as well as what
    // they covered.
    a.observeChanges(lock, [&](Locked&, const Changes& changes) {
      std::vector<std::string> seen;
      changes.each(
          a.store().Sessions, [](const Value&) { return true; },
          [&](const Value& c) { seen.push_back(str(c, "id")); });
      std::sort(seen.begin(), seen.end());
      passes.push_back(std::move(seen));
    });
    for (const char* id : {"a", "b", "c"}) a.store().Create(lock, Value::object({{"id", id}}));
  }
  using Passes = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::function<void(Locked&)> change;
    Passes want;
  };
  auto soon = [&](Locked& l, const char* id) { a.changedSoon(l, a.store().find(id)); };
  const Case cases[] = {
      {"no batch",
       [&](Locked& l) {
         // Two calls without a batch give two passes with one record each.
         soon(l, "a");
         soon(l, "b");
       },
       {{"a"}, {"b"}}},
      {"held to the end",
       [&](Locked& l) {
         ChangeBatch batch(a, l);
         soon(l, "a");
         soon(l, "b");
         // Naming "a" again adds nothing: three calls end in a single pass over "a" and "b".
         soon(l, "a");
         EXPECT_TRUE(passes.empty());
       },
       {{"a", "b"}}},
      {"taken by a change, nothing left owed",
       [&](Locked& l) {
         ChangeBatch batch(a, l);
         soon(l, "a");
         // This pass takes the waiting "a" along with "c" and settles the debt, so the batch runs
         // nothing as it closes.
         a.changed(l, a.store().find("c"));
       },
       {{"a", "c"}}},
      {"owed again after a change",
       [&](Locked& l) {
         ChangeBatch batch(a, l);
         soon(l, "a");
         a.changed(l, a.store().find("c"));
         // Comes after the pass that took "a", so it owes a new one, which runs as the batch
         // closes and covers "b" alone.
         soon(l, "b");
       },
       {{"a", "c"}, {"b"}}},
      {"nested batches run it as the outer one closes",
       [&](Locked& l) {
         ChangeBatch outer(a, l);
         {
           ChangeBatch inner(a, l);
           // The inner batch closes right after this with the pass still owed. Another batch is
           // open, so the pass waits for the outer one.
           soon(l, "b");
         }
         EXPECT_TRUE(passes.empty());
       },
       {{"b"}}},
      {"a batch with nothing owed runs no pass", [&](Locked& l) { ChangeBatch batch(a, l); }, {}},
  };
  for (const Case& c : cases) {
    passes.clear();
    {
      // Taken outside the case so that the lock is still held when a batch made in it is
      // destroyed, since its destructor may run a pass.
      Locked lock = a.lock();
      c.change(lock);
    }
    EXPECT_EQ(passes, c.want) << c.name;
  }
}

// A change watcher that logs its passes.
class LoggingWatcher : public ChangeWatcher {
 public:
  LoggingWatcher(fakes::CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  // The app calls `watchChanges`; a watcher that overrides just this method is reached through the
  // base class.
  void watch(Locked&) override { log_.add(name_ + ".watch"); }

 private:
  fakes::CallLog& log_;
  std::string name_;
};

TEST(AppChanged, RunsTheObserversInTheirOrderAfterTheWorkRunsUntilTheApplicationQuiesces) {
  fakes::CallLog watchers;
  // The watchers and their log are declared before the harness, so they outlive the app, which
  // keeps references to them.
  LoggingWatcher first(watchers, "first");
  LoggingWatcher second(watchers, "second");
  Harness h(20ms);
  App& a = *h.app;
  h.workProgress = [&](const Value&, const std::string&) { watchers.add("sync"); };
  {
    Locked lock = a.lock();
    a.observeChanges(lock, first);
    // Registers a plain observer between two watchers to show that the different overloads share
    // one ordered list.
    a.observeChanges(lock, [&watchers](Locked&) { watchers.add("log"); });
    a.observeChanges(lock, second);
    a.observePublications(lock, [&watchers](Locked&) { watchers.add("published"); });
    a.store().Create(lock, Value::object({{"id", "a"}}));
    a.changed(lock);
  }
  ASSERT_TRUE(watchers.waitFor("published", 1, 5s));
  EXPECT_EQ(watchers.calls(),
            (std::vector<std::string>{"sync", "first.watch", "log", "second.watch", "published"}));
  // Once quiesced (twice: the second call does nothing), a change reaches no observer and
  // arms no publication.
  a.quiesce();
  a.quiesce();
  {
    Locked lock = a.lock();
    a.changed(lock);
  }
  // Still 1 from the change before: after `quiesce` the hook returns without running the sync or a
  // step.
  EXPECT_EQ(watchers.count("first.watch"), 1u);
  EXPECT_EQ(watchers.count("sync"), 1u);
}

TEST(AppChanged, ABurstGivesOnePublicationAndALaterChangeAnother) {
  Harness h(80ms, 150ms);
  App& a = *h.app;
  fakes::attachChangeFakes(a, h.calls);
  // Creating the app may already have written the state, so writes are counted from here.
  size_t writes = h.disk.writes();
  auto start = std::chrono::steady_clock::now();
  {
    Locked lock = a.lock();
    // All twenty run under one hold of the lock, so the publication cannot slip in between two of
    // them.
    for (int i = 0; i < 20; ++i) a.changed(lock);
  }
  ASSERT_TRUE(h.calls.waitFor("publishDelta", 1, 5s));
  // `start` was taken before the first change, so the publication cannot be earlier than 80 ms
  // after it, whichever change armed the timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_TRUE(publishedAfterEveryChange(h.calls.calls(), 20))
      << "one publication for the whole burst";
  // Any other publication armed by the burst was due by now.
  ASSERT_TRUE(testing::timersPassed(a.timers(), 80ms));
  EXPECT_EQ(h.calls.count("publishDelta"), 1u);
  EXPECT_EQ(h.calls.count("schedule"), 20u) << "the steps run on every change";
  // The publication scheduled the delayed save.
  EXPECT_TRUE(eventually([&] { return h.disk.writes() == writes + 1; }));

  {
    Locked lock = a.lock();
    a.changed(lock);
  }
  // Waits for a count of 2, which shows that a publication that has run leaves the hook able to
  // arm the next.
  ASSERT_TRUE(h.calls.waitFor("publishDelta", 2, 5s));
}

TEST(AppChanged, TwentyMessagesGiveOneWriteAndOnePublication) {
  Harness h(50ms, 200ms);
  App& a = *h.app;
  fakes::attachChangeFakes(a, h.calls);
  Value c;
  size_t writes;
  {
    Locked lock = a.lock();
    c = a.store().Create(lock, Value::object());
    // Read after `Create`, so that a write made for the new conversation would not count against
    // the burst.
    writes = h.disk.writes();
    for (int i = 0; i < 20; ++i) {
      // The twenty calls reuse the id "m" with a text that grows from 0 to 19 characters, as when
      // a message arrives piece by piece.
      a.store().Message(lock, c, Value::object({{"id", "m"}, {"text", std::string(i, 'x')}}));
      a.changed(lock);
    }
  }
  ASSERT_TRUE(h.calls.waitFor("publishDelta", 1, 5s));
  EXPECT_TRUE(publishedAfterEveryChange(h.calls.calls(), 20))
      << "the burst ends before the publication";
  ASSERT_TRUE(eventually([&] { return h.disk.writes() == writes + 1; }));
  // Any other publication armed by the burst, and the save it would arm, was due by now.
  ASSERT_TRUE(testing::timersPassed(a.timers(), 50ms + 200ms + 50ms));
  EXPECT_EQ(h.calls.count("publishDelta"), 1u);
  EXPECT_EQ(h.disk.writes(), writes + 1);
}

TEST(AppChanged, StoppedPublicationDoesNotRun) {
  Harness h(40ms);
  App& a = *h.app;
  fakes::attachChangeFakes(a, h.calls);
  {
    Locked lock = a.lock();
    a.changed(lock);
    // The lock has been held since the change, so the publication it armed cannot have run yet and
    // the stop must call it off.
    a.stopPublication(lock);
    a.changed(lock);  // a change after the stop arms nothing either
  }
  // A publication the changes had armed was due by now.
  ASSERT_TRUE(testing::timersPassed(a.timers(), 40ms));
  EXPECT_EQ(h.calls.count("publishDelta"), 0u);
}

// ---- other operations ----

TEST(AppOther, ProviderFor) {
  Harness h;
  App& a = *h.app;
  CallLog log;
  a.drivers().add(Provider::Claude, std::make_unique<fakes::FakeDriver>(log, "claude"));
  a.drivers().add(Provider::Codex, std::make_unique<fakes::FakeDriver>(log, "codex"));
  Driver* claude = a.drivers().get(Provider::Claude);
  Driver* codex = a.drivers().get(Provider::Codex);
  Locked lock = a.lock();
  struct Case {
    Value conversation;
    Driver* want;
  };
  // The match is exact: "Codex" with a capital and the number 3 are treated like a missing
  // provider and give the Claude driver.
  std::vector<Case> cases = {
      {Value::object(), claude},
      {Value::object({{"provider", "codex"}}), codex},
      {Value::object({{"provider", "claude"}}), claude},
      {Value::object({{"provider", "Codex"}}), claude},
      {Value::object({{"provider", 3}}), claude},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a.providerFor(lock, c.conversation), c.want) << stringify(c.conversation);
}

TEST(AppOther, ScreenBuild) {
  struct Case {
    std::optional<std::string> page;  // none: no dist folder
    std::string want;
  };
  // The tag may hold letters, digits, "_" and "-" but must not be empty, so "index-.js" gives
  // nothing. In the fourth case a slash breaks off "index-a", the search goes on, and
  // "index-b2.js" wins over the later "index-c.js".
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {R"(<script type="module" src="/assets/index-Ab_9-x.js"></script>)",
       "assets/index-Ab_9-x.js"},
      {R"(<link href="/assets/index-abc.css"><script src="/assets/index-.js">)", ""},
      {"assets/index-a/assets/index-b2.js assets/index-c.js", "assets/index-b2.js"},
      {"no script here", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.page) {
      // The page is written after the app was built, so `screenBuild` has to read it when called.
      std::filesystem::create_directories(h.dir.file("dist"));
      testing::writeText(h.dir.file("dist/index.html"), *c.page);
    }
    EXPECT_EQ(h.app->screenBuild(), c.want) << c.page.value_or("(none)");
  }
}

TEST(AppOther, LogfWritesDateTimeAndText) {
  Harness h;
  h.app->logf("State save: %s %d", "x", 3);
  auto lines = h.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The 20 characters before the text are ten for the date, a blank, eight for the time and
  // another blank. The newline is added by the log, not by the caller.
  ASSERT_EQ(l.size(), 20u + std::string("State save: x 3\n").size()) << l;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(l[i]))) << l;
  }
  // Picks the separators at 4, 7, 10, 13, 16 and 19: two slashes, a blank, two colons and a blank.
  EXPECT_EQ(l.substr(4, 1) + l.substr(7, 1) + l.substr(10, 1) + l.substr(13, 1) + l.substr(16, 1) +
                l.substr(19, 1),
            "// :: ");
  EXPECT_EQ(l.substr(20), "State save: x 3\n");
}

TEST(AppOther, NewAppRefusesAnUnreadableState) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  // A lone brace is JSON cut short, as a state file would be after an incomplete write.
  testing::writeText(dir.file("data/state.json"), "{");
  Config cfg;
  cfg.DataDir = dir.file("data");
  cfg.Log = std::make_shared<Logger>([](std::string_view) {});
  auto a = newApp(cfg);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message, "저장된 작업실을 읽을 수 없습니다. 원본을 보존했습니다.");
  // The refused start must leave the file byte for byte as it was, since it may be the user's one
  // copy.
  EXPECT_EQ(testing::readText(dir.file("data/state.json")), "{");
}

TEST(AppOther, NewAppStartsWithDisconnectedAccounts) {
  Harness h;
  EXPECT_EQ(stringify(h.app->accounts()),
            R"({"claude":{"connected":false},"codex":{"connected":false}})");
  // The state file exists after a start with no change made, so a new data folder gets one at
  // once.
  EXPECT_TRUE(testing::exists(h.dir.file("data/state.json")));
}

}  // namespace
}  // namespace brevant
