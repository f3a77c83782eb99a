// The slot that holds the server the shell started, and the crash watch on it. Whoever ends
// that server on purpose (the quit, an update, a restart into another program) takes it out
// of the slot first. So a server that ends while it is still in the slot ended without being
// asked to: the watch takes it out and hands it over, and the shell starts one again, at
// most a few times in a short while (RestartBudget).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/files.h"
#include "shell/server/server.h"

namespace brevant::shell {

class ServerSlot {
 public:
  ServerSlot();
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;

  // Takes the server out of the slot: from then on its end is the taker's business.
  std::optional<ServerChild> take();
  bool has();
  // Puts a server into the slot; an earlier one still there is let go without being stopped.
  void store(ServerChild child);

  // Waits until the server in the slot ends while it is still there, then takes it out and
  // gives it (ended, not yet reaped). A server taken out before its end is no longer
  // watched; one stored later is. None once a stop is requested.
  std::optional<ServerChild> waitForUnaskedEnd(std::stop_token stop);

 private:
  void wake();

  std::mutex mu_;  // guards child_
  std::optional<ServerChild> child_;
  UniqueFd wake_;  // an eventfd: the slot changed, or a stop was requested
};

// How many restarts are allowed within a window of time: a server that keeps ending is not
// started again without end.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RestartBudget(int limit = 3, Clock::duration window = std::chrono::minutes(1))
      : limit_(limit), window_(window) {}

  // True, with the restart counted, when fewer than `limit` restarts were counted in the
  // window that ends at now; false (nothing counted) when the budget is spent.
  bool take(Clock::time_point now);

 private:
  int limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> restarts_;
};

}  // namespace brevant::shell
