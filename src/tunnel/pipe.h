// A synchronous pipe without a buffer: a write returns only once the reader has taken
// every byte, or the pipe was closed. The host side hands request body pieces to the
// handler through one, so a body is never held in memory whole.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"

namespace brevant::tunnel {

class Pipe {
 public:
  using Clock = std::chrono::steady_clock;
  // The body must have passed whole by the deadline, when one is given: after it, the
  // reader's waits and the writer's fail with "tunnel: request body too slow", and the
  // reading end is closed.
  explicit Pipe(std::optional<Clock::time_point> deadline = std::nullopt) : deadline_(deadline) {}
  // Waits until the reader took all of data; fails when the reading end is closed, stop
  // is requested or the deadline passes first.
  Result<> write(std::stop_token stop, std::string_view data);
  // Ends the body: the reader sees its end, or the error when one is given.
  void closeWrite(std::optional<Problem> err = std::nullopt);
  // Up to n bytes; 0 at the end of the body.
  Result<size_t> read(char* buf, size_t n);
  // The reader is done: waiting and later writes fail with err.
  void closeRead(Problem err);

 private:
  // Waits under lock until pred holds or stop; at the deadline the reading end closes.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
               const std::function<bool()>& pred);

  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string_view offered_;  // what the writer waits to hand over
  bool writeClosed_ = false;
  std::optional<Problem> writeErr_;
  std::optional<Problem> readClosed_;
};

// The reading end of a pipe as a request body.
class PipeBody final : public net::Body {
 public:
  explicit PipeBody(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> read(char* buf, size_t n) override { return p_->read(buf, n); }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace brevant::tunnel
