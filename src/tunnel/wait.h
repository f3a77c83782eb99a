// Waiting on a condition under a Context: its stop token and its deadline end the wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/problem.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

// Waits until pred holds; fails with kCancelled or kDeadline when the context ends first.
Result<> waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const Context& ctx, const std::function<bool()>& pred);

}  // namespace brevant::tunnel
