// Concurrency helpers: a one-shot Signal, a thread that runs timers, re-armable one-shot
// timers whose handlers can tell a stale firing from a current one, a bounded pool of
// worker threads, a group of tracked tasks that shutdown joins (short ones on the pool,
// long-running ones on threads of their own), and a serial queue that runs its work on
// such tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brevant {

using Duration = std::chrono::steady_clock::duration;
using Deadline = std::chrono::steady_clock::time_point;

// Fired once, waited for by any number of threads. Firing again does nothing.
class Signal {
 public:
  void fire();
  bool fired() const;
  void wait() const;
  // True when fired before the timeout ran out.
  bool waitFor(Duration timeout) const;
  bool waitUntil(Deadline deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// One thread that runs handlers at their due time, in due order (equal deadlines in arming
// order). A handler runs on that thread with no lock of the queue held, so it may arm or
// cancel timers, or call stop(), itself. Cancel cannot recall a handler that is already
// running or about to run. The destructor must not run on the queue's own thread (that is,
// from a handler).
class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();  // stops the thread; pending handlers are dropped
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  using Id = uint64_t;
  // Returns the id of the new timer, or 0 (never a real id) when the queue is stopped.
  Id after(Duration delay, std::function<void()> fn);
  // False when the timer already ran, was cancelled, or is running now.
  bool cancel(Id id);
  // Stops the thread after the handler that runs now (if any) and drops pending handlers;
  // later arms are ignored. Waits for the thread, except when called from a handler.
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Deadline, std::pair<Id, std::function<void()>>> due_;
  Id next_ = 1;
  bool stopped_ = false;
  std::mutex join_mu_;  // one joiner at a time; never taken on the queue's own thread
  std::thread thread_;
};

// A one-shot timer that can be armed again. Each arm takes a new token; the handler gets
// the token it was armed with and, under the caller's own lock, asks current(token) before
// acting, since a cancel or re-arm cannot recall a handler that is already queued.
//
// The timer counts as armed from reset/armIfIdle until a handler's current() answers true
// or stop(), so a handler must call current() once, or the timer stays armed and
// armIfIdle refuses from then on. Lock order: the caller's lock, then the timer's, then the
// queue's. Lifetime: a handler that already started may still call current() (and touch
// what its function captured), so the owner stops the TimerQueue (or otherwise knows the
// handlers finished) before destroying the timer; the destructor only cancels.
class OneShotTimer {
 public:
  explicit OneShotTimer(TimerQueue& q) : q_(q) {}
  ~OneShotTimer() { stop(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Arms (or re-arms) the timer; the previous arming is cancelled.
  uint64_t reset(Duration delay, std::function<void(uint64_t token)> fn);
  // Arms only when not armed now; returns false when it was armed already.
  bool armIfIdle(Duration delay, std::function<void(uint64_t token)> fn);
  void stop();
  bool armed() const;
  // True when token belongs to the latest arming and the timer was not stopped since.
  // A handler calls this once, under its own lock, and on true the timer counts as idle.
  bool current(uint64_t token);

 private:
  TimerQueue& q_;
  mutable std::mutex mu_;
  uint64_t token_ = 0;
  TimerQueue::Id id_ = 0;
  bool armed_ = false;
};

// A bounded set of worker threads that runs short tasks in the order they were posted. A
// worker starts when a task arrives and no worker is free, up to the bound; past it tasks
// wait in the queue, never dropped. A worker left idle for the linger time ends, so a quiet
// pool holds no thread. A task must not wait for an agent, a peer, a person or another task
// of the pool: a full pool would then wait for itself. Such work has a thread of its own.
class WorkerPool {
 public:
  explicit WorkerPool(size_t workers, Duration linger = std::chrono::seconds(2));
  ~WorkerPool() { stop(); }  // must not run on a worker of the pool
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn under the owner's tag (any address, or null). False only when no worker
  // could be started and none runs, so nothing would ever run it; fn is dropped then.
  bool post(const void* owner, std::function<void()> fn);
  // Takes back the oldest task queued (not yet started) under owner, for a caller that
  // runs it itself instead of waiting for a worker; null when none waits.
  std::function<void()> take(const void* owner);
  // Runs every queued task, including those the tasks post meanwhile, then ends and joins
  // the workers. The pool takes tasks again afterwards, starting workers anew.
  void stop();
  size_t bound() const { return bound_; }
  // Worker threads that have not ended (for tests).
  size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished();
  const size_t bound_;
  const Duration linger_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task arrived, or stop() began
  std::condition_variable done_cv_;  // a worker ended
  std::deque<std::pair<const void*, std::function<void()>>> queue_;
  size_t idle_ = 0;  // workers waiting for a task
  int stopping_ = 0;  // stop() calls in progress: idle workers end at once
  // A worker moves its own thread from running to finished as its last locked step.
  std::list<std::thread> running_threads_;
  std::list<std::thread> finished_threads_;
};

// The process's shared pool, sized from the core count; its workers start with the first
// task. Every task group posts its short tasks here.
WorkerPool& sharedWorkerPool();
// Runs what is queued on the shared pool and joins its workers; the last step of shutdown,
// once every task group was joined.
void stopSharedWorkerPool();

// Background tasks that shutdown joins, of two kinds chosen at each call:
//   spawn()          a short task, run by a worker of a bounded pool (by default the shared
//                    one). It may wait briefly (a lock, the disk, a server's answer within
//                    its time limit), never for an agent, a peer, a person or another task.
//   spawnDedicated() a long-running or blocking task, on a std::thread of its own, so it
//                    never waits for a pool worker nor holds one. A finished task's thread
//                    is joined by the next spawn or join, so a long-lived group does not
//                    pile up finished threads.
// join() waits for every task of either kind; a short task still queued when join()
// begins is run by the joining thread itself, so a join never waits for a worker to come
// free. spawn() after join() started (from any thread, a task of the group included) is
// refused.
//
// join() from inside a task of the group closes the group but cannot wait for its own
// task: it returns at once, and the owner's own join() (or the destructor) waits later.
// The destructor must not run inside a task of the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  explicit TaskGroup(WorkerPool& pool) : pool_(&pool) {}
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False when the group is closed (or the pool could not take the task).
  bool spawn(std::function<void()> fn);
  // False when the group is closed (or no thread could be started).
  bool spawnDedicated(std::function<void()> fn);
  // Refuses new tasks, waits for every running one and joins their threads.
  void join();
  // Tasks not finished yet, of both kinds (queued short ones included).
  size_t running() const;
  // Dedicated threads not joined yet, running or finished (for tests).
  size_t held() const;

 private:
  void joinFinished();
  void runPooled(std::function<void()> fn);
  WorkerPool& pool() const;
  WorkerPool* pool_ = nullptr;  // null: the shared pool
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t pooled_ = 0;  // short tasks queued or running
  // A task moves its own thread from running to finished as its last locked step.
  std::list<std::thread> running_threads_;
  std::list<std::thread> finished_threads_;
};

// Runs functions one at a time, in the order they were posted, on a short task of a group
// (a pool worker): a task starts when work arrives and none runs, and ends once the queue
// has stayed empty for the linger time (none by default, since a pooled task costs no
// thread start), so an idle queue holds no worker. The functions are short work, as every
// pooled task is. A function runs with no lock of the queue held and may post to it. Made
// through std::make_shared: a running task holds the queue.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(TaskGroup& tasks, Duration linger = {}) : tasks_(tasks), linger_(linger) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues fn. False when no task runs and the group refused a new one; then fn and
  // whatever else was queued are dropped.
  bool post(std::function<void()> fn);

 private:
  void drain();
  TaskGroup& tasks_;
  const Duration linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace brevant
