/*
 * Passes a body from a writer's thread to a reader's: write publishes a view of its caller's bytes
 * and sleeps until read has copied them out or the reading end closes. One mutex guards the state,
 * and one condition variable wakes both sides.
 */
#include "tunnel/pipe.h"

#include <cstring>

#include "tunnel/tunnel.h"

namespace brevant::tunnel {

namespace {
constexpr std::string_view kTooSlow = "tunnel: request body too slow";
}  // namespace

bool Pipe::waitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                   const std::function<bool()>& pred) {
  if (!deadline_) return cv_.wait(lock, stop, pred);
  if (cv_.wait_until(lock, stop, *deadline_, pred)) return true;
  // A requested stop also ends the wait, but must not close the reading end. After a timeout pred
  // is true, since both callers' conditions include readClosed_, so they report kTooSlow.
  if (!stop.stop_requested() && !readClosed_) {
    readClosed_ = Problem{ErrorKind::Invalid, std::string(kTooSlow), ""};
    cv_.notify_all();
  }
  return pred();
}

Result<> Pipe::write(std::stop_token stop, std::string_view data) {
  std::unique_lock lock(mu_);
  if (readClosed_) return std::unexpected(*readClosed_);
  if (writeClosed_) return fail("write on a closed pipe");
  offered_ = data;
  cv_.notify_all();
  bool done = waitFor(lock, stop, [&] { return offered_.empty() || readClosed_.has_value(); });
  // The view points into the caller's memory, so it must be gone before write returns.
  offered_ = {};
  if (!done) return fail(std::string(kCancelled));
  if (readClosed_) return std::unexpected(*readClosed_);
  return {};
}

void Pipe::closeWrite(std::optional<Problem> err) {
  {
    std::lock_guard lock(mu_);
    if (writeClosed_) return;
    writeClosed_ = true;
    writeErr_ = std::move(err);
  }
  cv_.notify_all();
}

Result<size_t> Pipe::read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  if (n == 0) return size_t{0};
  waitFor(lock, {}, [&] { return !offered_.empty() || writeClosed_ || readClosed_.has_value(); });
  if (readClosed_) return std::unexpected(*readClosed_);
  if (!offered_.empty()) {
    size_t k = std::min(n, offered_.size());
    std::memcpy(buf, offered_.data(), k);
    offered_.remove_prefix(k);
    // Ten offered bytes read with n = 4 go as 4, 4 and 2, and only the last read wakes the writer.
    if (offered_.empty()) cv_.notify_all();
    return k;
  }
  if (writeErr_) return std::unexpected(*writeErr_);
  return size_t{0};
}

void Pipe::closeRead(Problem err) {
  {
    std::lock_guard lock(mu_);
    if (readClosed_) return;
    readClosed_ = std::move(err);
  }
  cv_.notify_all();
}

}  // namespace brevant::tunnel
