// Waiting on a condition under a Context: its stop token and its deadline end the wait.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/problem.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

// Waits until pred holds; fails with kCancelled or kDeadline when the context ends first.
template <typename Pred>
Result<> waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const Context& ctx, Pred pred) {
  std::stop_token stop = ctx.stop;
  if (ctx.deadline) {
    if (cv.wait_until(lock, stop, *ctx.deadline, pred)) return {};
  } else if (cv.wait(lock, stop, pred)) {
    return {};
  }
  if (stop.stop_requested()) return fail(std::string(kCancelled));
  return fail(std::string(kDeadline));
}

}  // namespace brevant::tunnel
