#include "base/sync.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brevant {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kLong = 2s;

// Collects values from handler threads.
struct Log {
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Spins (yielding) until pred holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kLong;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Signal, WaitForTimesOutWhenNotFired) {
  Signal s;
  EXPECT_FALSE(s.waitFor(10ms));
  EXPECT_FALSE(s.waitUntil(std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(s.fired());
}

TEST(Signal, FiredFromAnotherThreadWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      s.wait();
      woken++;
    });
  }
  std::thread firer([&] { s.fire(); });
  EXPECT_TRUE(s.waitFor(kLong));
  firer.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  s.fire();  // again: nothing happens
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(TimerQueue, RunsHandlersInDueOrder) {
  // Delays 30, 10 and 20 ms armed in that order come due 10, 20, 30 provided arming took
  // less than the 10 ms spacing; on a machine too busy for that, try again.
  for (int attempt = 0; attempt < 5; attempt++) {
    Log log;
    Signal done;
    TimerQueue q;  // destroyed first: no handler outlives the state it touches
    auto arm = [&](int ms) {
      q.after(std::chrono::milliseconds(ms), [&, ms] {
        log.add(ms);
        if (log.get().size() == 3) done.fire();
      });
    };
    auto start = std::chrono::steady_clock::now();
    arm(30);
    arm(10);
    arm(20);
    bool quick = std::chrono::steady_clock::now() - start < 10ms;
    ASSERT_TRUE(done.waitFor(kLong));
    if (!quick) continue;
    EXPECT_EQ(log.get(), (std::vector<int>{10, 20, 30}));
    return;
  }
  GTEST_SKIP() << "arming never took less than 10 ms";
}

TEST(TimerQueue, CancelPreventsARun) {
  Log log;
  Signal done;
  TimerQueue q;
  TimerQueue::Id a = q.after(10ms, [&] { log.add(1); });
  TimerQueue::Id b = q.after(30ms, [&] {
    log.add(2);
    done.fire();
  });
  EXPECT_TRUE(q.cancel(a));
  EXPECT_FALSE(q.cancel(a));
  ASSERT_TRUE(done.waitFor(kLong));
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  EXPECT_FALSE(q.cancel(b));  // already ran
  EXPECT_FALSE(q.cancel(0));
}

TEST(TimerQueue, CancelCannotRecallARunningHandler) {
  Signal started, release, done;
  TimerQueue q;
  TimerQueue::Id id = q.after(0ms, [&] {
    started.fire();
    release.wait();
    done.fire();
  });
  ASSERT_TRUE(started.waitFor(kLong));
  EXPECT_FALSE(q.cancel(id));
  release.fire();
  EXPECT_TRUE(done.waitFor(kLong));
}

TEST(TimerQueue, HandlerMayArmAndCancelTimers) {
  Log log;
  Signal done;
  TimerQueue q;
  // Due long after the test ends: the handler's cancel must find it still armed, however
  // late a loaded machine runs the handler.
  TimerQueue::Id doomed = q.after(1h, [&] { log.add(99); });
  q.after(0ms, [&] {
    log.add(1);
    EXPECT_TRUE(q.cancel(doomed));
    q.after(1ms, [&] {
      log.add(2);
      done.fire();
    });
  });
  ASSERT_TRUE(done.waitFor(kLong));
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2}));
}

TEST(TimerQueue, StopFromAHandlerDoesNotDeadlockAndLaterArmsAreIgnored) {
  Signal done;
  std::atomic<bool> late = false;
  auto q = std::make_unique<TimerQueue>();
  q->after(0ms, [&] {
    q->stop();
    EXPECT_EQ(q->after(0ms, [&] { late = true; }), 0u);
    done.fire();
  });
  ASSERT_TRUE(done.waitFor(kLong));
  EXPECT_EQ(q->after(0ms, [&] { late = true; }), 0u);
  q.reset();  // joins the thread that ended after the handler
  EXPECT_FALSE(late);
}

TEST(TimerQueue, DestructorDropsPendingHandlersWithoutWaitingForThem) {
  std::atomic<bool> ran = false;
  auto start = std::chrono::steady_clock::now();
  {
    TimerQueue q;
    q.after(1h, [&] { ran = true; });
  }
  // Waiting for the handler would take an hour; anything that returns at all has not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);
  EXPECT_FALSE(ran);
}

// The pattern the server uses: re-arms and handlers both run under the caller's lock, and
// a handler acts only when its token is still current. The first handler is made to be
// already running (waiting for the lock) when the timer is re-armed, so cancel cannot
// recall it and only the token check stops it.
TEST(OneShotTimer, AStaleHandlerSeesItsTokenIsNotCurrent) {
  std::mutex app;
  std::vector<std::pair<uint64_t, bool>> seen;  // guarded by app
  Signal entered, latestRan;
  uint64_t latest = 0;
  TimerQueue q;
  OneShotTimer timer(q);
  auto handler = [&](uint64_t token) {
    entered.fire();
    std::lock_guard lock(app);
    seen.emplace_back(token, timer.current(token));
    if (token == latest) latestRan.fire();
  };
  uint64_t first;
  {
    std::lock_guard lock(app);
    first = timer.reset(0ms, handler);
    ASSERT_TRUE(entered.waitFor(kLong));
    latest = timer.reset(5ms, handler);
    EXPECT_NE(first, latest);
    EXPECT_TRUE(timer.armed());
  }
  ASSERT_TRUE(latestRan.waitFor(kLong));
  q.stop();  // every handler has finished
  std::lock_guard lock(app);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{first, false}, {latest, true}}));
  EXPECT_FALSE(timer.armed());
  EXPECT_FALSE(timer.current(latest));  // true only once
}

// reset() and stop() must take a not yet fired arming out of the queue: its handler, which
// here does not even check its token, must never run. The arming is due in 20 ms and later
// work in 40 ms, so the check holds when the test itself took less than 20 ms to cancel;
// on a machine too busy for that, try again.
TEST(OneShotTimer, ResetAndStopCancelAnArmingThatHasNotFired) {
  for (int attempt = 0; attempt < 5; attempt++) {
    Log log;
    Signal resetDone, laterDone;
    TimerQueue q;
    OneShotTimer timer(q), other(q);
    auto start = std::chrono::steady_clock::now();
    timer.reset(20ms, [&](uint64_t) { log.add(1); });
    timer.reset(40ms, [&](uint64_t t) {
      if (timer.current(t)) log.add(2);
      resetDone.fire();
    });
    other.reset(20ms, [&](uint64_t) { log.add(3); });
    other.stop();
    q.after(40ms, [&] { laterDone.fire(); });
    bool quick = std::chrono::steady_clock::now() - start < 20ms;
    ASSERT_TRUE(resetDone.waitFor(kLong));
    ASSERT_TRUE(laterDone.waitFor(kLong));
    q.stop();
    if (!quick) continue;
    EXPECT_EQ(log.get(), (std::vector<int>{2}));
    return;
  }
  GTEST_SKIP() << "arming never took less than 20 ms";
}

TEST(OneShotTimer, StopMakesTheTokenStale) {
  TimerQueue q;
  OneShotTimer timer(q);
  uint64_t token = timer.reset(1h, [](uint64_t) {});
  EXPECT_TRUE(timer.armed());
  timer.stop();
  EXPECT_FALSE(timer.armed());
  EXPECT_FALSE(timer.current(token));
}

TEST(OneShotTimer, ArmIfIdleArmsOnlyAnIdleTimer) {
  Signal release, handled;
  std::atomic<int> acted = 0;
  TimerQueue q;
  OneShotTimer timer(q);
  auto handler = [&](uint64_t token) {
    release.wait();
    if (timer.current(token)) acted++;
    handled.fire();
  };
  EXPECT_TRUE(timer.armIfIdle(0ms, handler));
  EXPECT_FALSE(timer.armIfIdle(0ms, handler));  // armed, or fired but not yet current()
  release.fire();
  ASSERT_TRUE(handled.waitFor(kLong));
  EXPECT_EQ(acted, 1);
  EXPECT_FALSE(timer.armed());
  EXPECT_TRUE(timer.armIfIdle(1h, handler));
  timer.stop();
  q.stop();
}

// Both kinds of task keep the group's promises: join waits for them, refuses new ones
// meanwhile, and returns at once from inside a task of the group.
struct TaskKind {
  const char* name;
  bool (TaskGroup::*spawn)(std::function<void()>);
};
const TaskKind kKinds[] = {{"short", &TaskGroup::spawn}, {"dedicated", &TaskGroup::spawnDedicated}};

TEST(TaskGroup, JoinWaitsForTasksAndRefusesSpawnMeanwhile) {
  for (const TaskKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TaskGroup g;
    auto spawn = [&](std::function<void()> fn) { return (g.*kind.spawn)(std::move(fn)); };
    Signal go, joining, joined;
    std::atomic<bool> finished = false;
    std::atomic<int> innerSpawn = -1;
    ASSERT_TRUE(spawn([&] {
      go.wait();
      innerSpawn = spawn([] {}) ? 1 : 0;  // join() is in progress
      finished = true;
    }));
    std::thread joiner([&] {
      joining.fire();
      g.join();
      joined.fire();
    });
    joining.wait();
    // Once join() has closed the group, spawn answers false.
    ASSERT_TRUE(eventually([&] { return !spawn([] {}); }));
    EXPECT_FALSE(joined.fired());  // the task still waits for go
    go.fire();
    ASSERT_TRUE(joined.waitFor(kLong));
    joiner.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(innerSpawn, 0);
    EXPECT_EQ(g.running(), 0u);
    EXPECT_EQ(g.held(), 0u);
    EXPECT_FALSE(spawn([] {}));
  }
}

TEST(TaskGroup, JoinFromInsideATaskClosesWithoutDeadlock) {
  for (const TaskKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TaskGroup g;
    Signal returned;
    ASSERT_TRUE((g.*kind.spawn)([&] {
      g.join();
      returned.fire();
    }));
    ASSERT_TRUE(returned.waitFor(kLong));
    EXPECT_FALSE(g.spawn([] {}));
    EXPECT_FALSE(g.spawnDedicated([] {}));
    g.join();
    EXPECT_EQ(g.running(), 0u);
    EXPECT_EQ(g.held(), 0u);
  }
}

TEST(TaskGroup, FinishedThreadsDoNotPileUp) {
  TaskGroup g;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(eventually([&] { return g.running() == 0; }));
    ASSERT_TRUE(g.spawnDedicated([&] { ran++; }));
    // Every earlier thread had finished, so spawn joined it; only the new one is held.
    ASSERT_LE(g.held(), 1u);
  }
  g.join();
  EXPECT_EQ(ran, 200);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(g.held(), 0u);
}

TEST(TaskGroup, ManyConcurrentTasksOfBothKindsAllRunBeforeJoinReturns) {
  std::atomic<int> ran = 0;
  {
    TaskGroup g;
    for (int i = 0; i < 50; i++) {
      auto task = [&] {
        std::this_thread::yield();
        ran++;
      };
      ASSERT_TRUE(i % 2 ? g.spawn(task) : g.spawnDedicated(task));
    }
  }  // the destructor joins
  EXPECT_EQ(ran, 50);
}

// A pool whose every worker waits at a gate, until the test opens it.
struct BusyPool {
  explicit BusyPool(size_t workers) : pool(workers) {
    for (size_t i = 0; i < workers; i++) {
      EXPECT_TRUE(pool.post(nullptr, [this] {
        started++;
        gate.wait();
      }));
    }
    EXPECT_TRUE(eventually([&] { return started == static_cast<int>(pool.bound()); }));
  }
  ~BusyPool() { gate.fire(); }  // then the pool, declared last, stops first
  Signal gate;
  std::atomic<int> started = 0;
  WorkerPool pool;
};

TEST(WorkerPool, AFullPoolQueuesTasksRatherThanDroppingOrAddingThreads) {
  BusyPool busy(2);
  Log log;
  for (int i = 0; i < 20; i++) ASSERT_TRUE(busy.pool.post(nullptr, [&, i] { log.add(i); }));
  // Every worker still waits at the gate: the tasks are queued, no thread was added.
  EXPECT_EQ(busy.pool.threads(), 2u);
  EXPECT_TRUE(log.get().empty());
  busy.gate.fire();
  ASSERT_TRUE(eventually([&] { return log.get().size() == 20; }));
  std::vector<int> all(20);
  for (int i = 0; i < 20; i++) all[i] = i;
  std::vector<int> seen = log.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, all);  // each ran once
  EXPECT_LE(busy.pool.threads(), 2u);
}

// A join runs its group's queued tasks itself: with every worker held, it still returns,
// and the dedicated task of the group never waited for a worker either.
TEST(WorkerPool, JoinAndDedicatedTasksNeverWaitForABusyPool) {
  BusyPool busy(1);
  TaskGroup g(busy.pool);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(g.spawn([&] { ran++; }));
  Signal dedicated;
  ASSERT_TRUE(g.spawnDedicated([&] { dedicated.fire(); }));
  ASSERT_TRUE(dedicated.waitFor(kLong));
  EXPECT_EQ(ran, 0);  // the only worker is still at the gate
  Signal joined;
  std::thread joiner([&] {
    g.join();
    joined.fire();
  });
  EXPECT_TRUE(joined.waitFor(kLong)) << "the join waited for the busy worker";
  busy.gate.fire();  // lets a failed join end
  joiner.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(busy.started, 1);
}

TEST(WorkerPool, StopRunsEveryQueuedTaskThenEndsTheWorkers) {
  std::atomic<int> ran = 0;
  Signal stopped;
  std::thread stopper;
  {
    BusyPool busy(1);
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(busy.pool.post(nullptr, [&] {
        // A task posted while the pool stops runs too.
        if (ran++ == 0) {
          EXPECT_TRUE(busy.pool.post(nullptr, [&] { ran++; }));
        }
      }));
    }
    stopper = std::thread([&] {
      busy.pool.stop();
      stopped.fire();
    });
    busy.gate.fire();
    ASSERT_TRUE(stopped.waitFor(kLong));
    stopper.join();
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(busy.pool.threads(), 0u);
    // A stopped pool takes work again.
    Signal later;
    ASSERT_TRUE(busy.pool.post(nullptr, [&] { later.fire(); }));
    EXPECT_TRUE(later.waitFor(kLong));
  }
}

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(4, 1ms);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 8; i++) ASSERT_TRUE(pool.post(nullptr, [&] { ran++; }));
  ASSERT_TRUE(eventually([&] { return ran == 8; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

// Several threads post at once: every function runs once, one at a time, each poster's in
// its own order; an idle queue gives its task up and takes a new one for later work.
TEST(SerialQueue, RunsInPostedOrderOneAtATimeAndHoldsNoThreadWhenIdle) {
  TaskGroup g;
  auto q = std::make_shared<SerialQueue>(g);
  constexpr int kPosters = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kPosters);  // touched only by the queue's functions
  std::atomic<int> inside = 0, overlaps = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        EXPECT_TRUE(q->post([&, p, i] {
          if (inside.fetch_add(1) != 0) overlaps++;
          seen[p].push_back(i);
          inside.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(eventually([&] { return g.running() == 0; }));
  EXPECT_EQ(overlaps, 0);
  for (int p = 0; p < kPosters; p++) {
    ASSERT_EQ(seen[p].size(), size_t{kEach});
    for (int i = 0; i < kEach; i++) EXPECT_EQ(seen[p][i], i);
  }
  Signal ran;
  ASSERT_TRUE(q->post([&] { ran.fire(); }));
  EXPECT_TRUE(ran.waitFor(kLong));
  g.join();
  EXPECT_FALSE(q->post([] { ADD_FAILURE() << "ran after the group was joined"; }));
}

}  // namespace
}  // namespace brevant
