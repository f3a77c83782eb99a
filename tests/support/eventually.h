// Polling for a condition in tests that may run on a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace brevant::testing {

// Polls until pred holds or the time-out passes. Every caller waits for something that must
// happen, so the time-out only ends a hung test: it is long enough for a sanitized build on
// a machine loaded far past its cores, and costs nothing when the condition comes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace brevant::testing
