#include "base/sync.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace brevant {

// ---- Signal ----

void Signal::fire() {
  // Notified under the lock: a waiter commonly destroys the Signal as soon as its wait
  // returns, which it cannot do before this unlocks.
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  cv_.notify_all();
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::waitFor(Duration timeout) const {
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Signal::waitUntil(Deadline deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

// ---- TimerQueue ----

namespace {
// The queue whose loop runs on this thread, so stop() from a handler knows not to join.
thread_local const TimerQueue* runningQueue = nullptr;
}  // namespace

TimerQueue::TimerQueue() {
  thread_ = std::thread([this] { loop(); });
}

TimerQueue::~TimerQueue() { stop(); }

TimerQueue::Id TimerQueue::after(Duration delay, std::function<void()> fn) {
  Deadline at = std::chrono::steady_clock::now() + delay;
  Id id;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = next_++;
    due_.emplace(at, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_one();
  return id;
}

bool TimerQueue::cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  // A linear walk: a queue holds a handful of timers.
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      due_.erase(it);
      return true;
    }
  }
  return false;
}

void TimerQueue::stop() {
  decltype(due_) dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(due_);
  }
  cv_.notify_all();
  dropped.clear();  // handlers' captures are destroyed without the queue lock held
  if (runningQueue == this) return;  // from a handler: the loop ends when it returns
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::loop() {
  runningQueue = this;
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    Deadline at = first->first;  // a copy: cancel may erase the entry while we wait
    if (at > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    due_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  runningQueue = nullptr;
}

// ---- OneShotTimer ----

namespace {
std::function<void()> bind(std::function<void(uint64_t)> fn, uint64_t token) {
  return [fn = std::move(fn), token] { fn(token); };
}
}  // namespace

uint64_t OneShotTimer::reset(Duration delay, std::function<void(uint64_t token)> fn) {
  std::lock_guard lock(mu_);
  if (armed_) q_.cancel(id_);
  uint64_t token = ++token_;
  id_ = q_.after(delay, bind(std::move(fn), token));
  armed_ = id_ != 0;  // a stopped queue never fires
  return token;
}

bool OneShotTimer::armIfIdle(Duration delay, std::function<void(uint64_t token)> fn) {
  std::lock_guard lock(mu_);
  if (armed_) return false;
  uint64_t token = ++token_;
  id_ = q_.after(delay, bind(std::move(fn), token));
  armed_ = id_ != 0;
  return true;
}

void OneShotTimer::stop() {
  std::lock_guard lock(mu_);
  if (armed_) q_.cancel(id_);
  armed_ = false;
}

bool OneShotTimer::armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

bool OneShotTimer::current(uint64_t token) {
  std::lock_guard lock(mu_);
  if (!armed_ || token != token_) return false;
  armed_ = false;
  return true;
}

// ---- WorkerPool ----

WorkerPool::WorkerPool(size_t workers, Duration linger)
    : bound_(std::max<size_t>(1, workers)), linger_(linger) {}

bool WorkerPool::post(const void* owner, std::function<void()> fn) {
  joinFinished();
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  queue_.emplace_back(owner, std::move(fn));
  // Enough idle workers for every queued task, or no room for another: one will take it.
  if (queue_.size() <= idle_ || running_threads_.size() >= bound_) {
    work_cv_.notify_one();
    return true;
  }
  // The worker finds its own node through `it`. It cannot end before the node holds its
  // thread, because its last step takes mu_, which we hold until then.
  auto it = running_threads_.emplace(running_threads_.end());
  try {
    *it = std::thread([this, it] { work(it); });
  } catch (const std::system_error&) {
    running_threads_.erase(it);
    if (!running_threads_.empty()) return true;  // a running worker gets to it
    dropped = std::move(queue_.back().second);
    queue_.pop_back();
    return false;
  }
  return true;
}

std::function<void()> WorkerPool::take(const void* owner) {
  std::lock_guard lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->first != owner) continue;
    std::function<void()> fn = std::move(it->second);
    queue_.erase(it);
    return fn;
  }
  return nullptr;
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_ > 0) break;
      ++idle_;
      bool arrived =
          work_cv_.wait_for(lock, linger_, [this] { return !queue_.empty() || stopping_ > 0; });
      --idle_;
      if (!arrived) break;  // idle for the linger time
      continue;
    }
    std::function<void()> fn = std::move(queue_.front().second);
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // captures go without the lock held
    lock.lock();
  }
  finished_threads_.splice(finished_threads_.end(), running_threads_, self);
  done_cv_.notify_all();
}

void WorkerPool::joinFinished() {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_threads_);
  }
  // Each has passed its last locked step; join only waits for the thread to exit.
  for (auto& t : finished) t.join();
}

void WorkerPool::stop() {
  {
    std::unique_lock lock(mu_);
    ++stopping_;
    work_cv_.notify_all();
    // The workers run the queue dry and end; a task posted meanwhile starts a worker of its
    // own, which ends the same way.
    done_cv_.wait(lock, [this] { return running_threads_.empty(); });
    --stopping_;
  }
  joinFinished();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return running_threads_.size();
}

namespace {
// Short tasks mostly wait on the disk, the network or the application lock rather than
// compute, so the bound stays above the core count of a small machine.
size_t sharedPoolBound() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16); }
}  // namespace

// Never destroyed: stopSharedWorkerPool ends its workers, and a task group still joining at
// the exit finds it in place.
WorkerPool& sharedWorkerPool() {
  static WorkerPool* const shared = new WorkerPool(sharedPoolBound());
  return *shared;
}

void stopSharedWorkerPool() { sharedWorkerPool().stop(); }

// ---- TaskGroup ----

namespace {
// The task group whose task runs on this thread now, of either kind, so that a join from
// inside one of its tasks knows not to wait for itself.
thread_local const TaskGroup* currentGroup = nullptr;

// Marks the thread as running a task of the group for the scope.
class InGroup {
 public:
  explicit InGroup(const TaskGroup* g) : previous_(std::exchange(currentGroup, g)) {}
  ~InGroup() { currentGroup = previous_; }
  InGroup(const InGroup&) = delete;
  InGroup& operator=(const InGroup&) = delete;

 private:
  const TaskGroup* previous_;
};
}  // namespace

WorkerPool& TaskGroup::pool() const { return pool_ ? *pool_ : sharedWorkerPool(); }

bool TaskGroup::spawn(std::function<void()> fn) {
  joinFinished();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Posted under mu_, so a join that has closed the group finds every task of it either
  // queued (and takes it) or already counted as running.
  bool posted = pool().post(
      this, [this, fn = std::move(fn)]() mutable { runPooled(std::exchange(fn, nullptr)); });
  if (posted) ++pooled_;
  return posted;
}

void TaskGroup::runPooled(std::function<void()> fn) {
  {
    InGroup in(this);
    fn();
    fn = nullptr;  // captures go before the task counts as finished
  }
  std::lock_guard done(mu_);
  --pooled_;
  cv_.notify_all();
}

bool TaskGroup::spawnDedicated(std::function<void()> fn) {
  joinFinished();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // The task finds its own node through `it`. It cannot finish before the node holds its
  // thread, because its last step takes mu_, which we hold until then.
  auto it = running_threads_.emplace(running_threads_.end());
  try {
    *it = std::thread([this, it, fn = std::move(fn)]() mutable {
      {
        InGroup in(this);
        fn();
        fn = nullptr;  // captures go before the task counts as finished
      }
      std::lock_guard done(mu_);
      finished_threads_.splice(finished_threads_.end(), running_threads_, it);
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    running_threads_.erase(it);
    return false;
  }
  return true;
}

void TaskGroup::joinFinished() {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_threads_);
  }
  // Each has passed its last locked step; join only waits for the thread to exit.
  for (auto& t : finished) t.join();
}

void TaskGroup::join() {
  bool anyPooled;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    anyPooled = pooled_ > 0;
  }
  if (currentGroup == this) return;  // a task cannot wait for itself
  // Short tasks still queued run here rather than wait for a worker: the join never
  // depends on a worker coming free.
  if (anyPooled) {
    while (std::function<void()> queued = pool().take(this)) queued();
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pooled_ == 0 && running_threads_.empty(); });
  }
  joinFinished();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return pooled_ + running_threads_.size();
}

size_t TaskGroup::held() const {
  std::lock_guard lock(mu_);
  return running_threads_.size() + finished_threads_.size();
}

bool SerialQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    if (running_) {
      cv_.notify_one();
      return true;
    }
    running_ = true;
  }
  bool spawned = false;
  try {
    spawned = tasks_.spawn([self = shared_from_this()] { self->drain(); });
  } catch (...) {
    spawned = false;
  }
  if (!spawned) {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(mu_);
    running_ = false;
    dropped.swap(queue_);
  }
  return spawned;
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, linger_, [&] { return !queue_.empty(); })) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

}  // namespace brevant
