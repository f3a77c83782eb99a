// A line channel without a program: it keeps every line posted to it, in order, and hands
// each to an optional hook, which may answer through the opener's line callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/line_process.h"

namespace brevant::testing {

class RecordingChannel : public LineChannel {
 public:
  // Called with each accepted line after it was kept, with no lock of the channel held.
  std::function<void(const std::string& line)> onPost;
  // When set, the write of the next accepted line fails with this error, and the input
  // closes, as a line process does when its child stops reading.
  std::optional<Problem> failWrites;

  Result<> post(std::string line, OnWriteFailed onFailed) override {
    std::optional<Problem> failure;
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(std::string(kInputClosed));
      lines_.push_back(line);
      failure = failWrites;
      if (failure) closed_ = true;
    }
    cv_.notify_all();
    if (onPost) onPost(line);
    if (failure && onFailed) onFailed(*failure);
    return {};
  }
  void closeInput() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  void kill() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    killed_ = true;
  }
  bool exited() const override { return false; }
  pid_t pid() const override { return 0; }

  bool killed() const {
    std::lock_guard lk(mu_);
    return killed_;
  }
  // The lines posted so far.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Takes the lines posted so far; waits up to `patience` for at least one.
  std::vector<std::string> take(std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, patience, [&] { return !lines_.empty(); });
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  bool killed_ = false;
};

}  // namespace brevant::testing
