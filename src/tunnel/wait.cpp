/*
 * Blocks on a condition variable until the predicate holds, a stop is requested or the optional
 * deadline passes, and turns the last two into errors.
 */
#include "tunnel/wait.h"

namespace brevant::tunnel {

Result<> waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const Context& ctx, const std::function<bool()>& pred) {
  std::stop_token stop = ctx.stop;
  if (ctx.deadline) {
    if (cv.wait_until(lock, stop, *ctx.deadline, pred)) return {};
  } else if (cv.wait(lock, stop, pred)) {
    return {};
  }
  // Tested first, so a wait that is both stopped and past its deadline reports kCancelled.
  if (stop.stop_requested()) return fail(std::string(kCancelled));
  return fail(std::string(kDeadline));
}

}  // namespace brevant::tunnel
