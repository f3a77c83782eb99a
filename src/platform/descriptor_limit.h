// The process's limit on open descriptors. Many systems start a process with a soft limit of
// 1,024, far below the hard limit; a server whose every connection holds a descriptor raises
// it at start, so the limit it runs into is its own connection cap, not the system's.
#pragma once

#include <cstdint>

#include "base/problem.h"

namespace brevant::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the limit now in
// force (unchanged when it already was the hard limit).
Result<uint64_t> raiseDescriptorLimit();

}  // namespace brevant::platform
