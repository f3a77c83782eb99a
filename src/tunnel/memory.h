// Two Transports joined in memory: what one end writes, the other reads. The tunnel runs
// over it inside one process (the benchmark, tests).
#pragma once

#include <memory>
#include <utility>

#include "tunnel/tunnel.h"

namespace brevant::tunnel {

inline constexpr size_t kMemoryCapacity = 64;

// The two ends. Each direction holds up to capacity unread messages; a writer waits while
// it is full. Cutting either end ends both.
std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> MemoryPair(
    size_t capacity = kMemoryCapacity);

}  // namespace brevant::tunnel
