// Polling for a condition in tests that may run on a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace brevant::testing {

// Polls until pred holds or the time-out passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace brevant::testing
