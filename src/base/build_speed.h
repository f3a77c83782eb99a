#pragma once

namespace brevant {

// How many times longer a program waits on a peer in a sanitized build (the test build),
// whose programs start and answer several times slower than a release build's and far
// slower again on a loaded machine. A release build keeps its bounds as they are.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 8;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

}  // namespace brevant
