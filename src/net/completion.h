// A result that a websocket's I/O thread hands to the caller waiting for it. Private to the
// net library's websocket files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace brevant::net {

template <typename T>
class Completion {
 public:
  // The first value set stands; a later one is dropped.
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The result; nullopt when the stop is requested or the deadline passes first.
  std::optional<T> wait(std::stop_token stop,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return value_.has_value(); };
    bool got =
        deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
    if (!got) return std::nullopt;
    return std::move(value_);
  }
  // The result; nullopt when the deadline passes first.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    return wait({}, deadline);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace brevant::net
