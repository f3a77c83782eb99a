// The application lock as it appears in signatures: a function that needs the one
// application lock held takes `Locked&`, so every call site shows it.
//
// Only `App` makes a `Locked` (`App::lock`), so a token always stands for the application
// lock. It remembers the thread that holds it: `held()` is true only while the lock is held
// and the caller is that thread. `checkHeld` tests that in every build, release included:
// it costs a comparison or two, and a call without the lock is a data race that tests
// would otherwise pass by luck.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace brevant {

class App;

namespace testing {
struct LockedForTests;
}

class Locked {
 public:
  // Holds nothing, like a moved-from token; a holder that takes the lock later assigns one
  // made by `App::lock`.
  Locked() = default;
  Locked(Locked&& other) noexcept
      : held_(std::move(other.held_)), owner_(std::exchange(other.owner_, {})) {}
  Locked& operator=(Locked&& other) noexcept {
    held_ = std::move(other.held_);
    owner_ = std::exchange(other.owner_, {});
    return *this;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Takes the lock again after `unlock`, on the calling thread.
  void lock() {
    held_.lock();
    owner_ = std::this_thread::get_id();
  }
  void unlock() {
    owner_ = {};
    held_.unlock();
  }
  bool owns_lock() const { return held_.owns_lock(); }
  // Whether the lock is held and the calling thread holds it.
  bool held() const { return held_.owns_lock() && owner_ == std::this_thread::get_id(); }
  // Whether this token holds exactly this mutex, from the calling thread.
  bool holds(const std::mutex& mu) const { return held() && held_.mutex() == &mu; }

 private:
  friend class App;
  friend struct testing::LockedForTests;

  explicit Locked(std::mutex& mu) : held_(mu), owner_(std::this_thread::get_id()) {}
  Locked(std::mutex& mu, std::try_to_lock_t) : held_(mu, std::try_to_lock) {
    if (held_.owns_lock()) owner_ = std::this_thread::get_id();
  }

  std::unique_lock<std::mutex> held_;
  std::thread::id owner_;
};

// Aborts with a message unless the token holds the lock on the calling thread.
inline void checkHeld(const Locked& lock) {
  if (!lock.held()) [[unlikely]] {
    std::fputs("the application lock is not held by this thread\n", stderr);
    std::abort();
  }
}

}  // namespace brevant
