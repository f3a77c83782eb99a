// Giving memory the program freed back to the system. The allocator keeps freed memory for
// later allocations; after a one-off burst (loading the state, writing a page its first
// state) most of it would stay counted against the process for as long as it runs.
#pragma once

namespace brevant::platform {

// Returns the free memory the allocator holds to the system where it can. Takes the
// allocator's own locks for a moment (a few milliseconds on a large heap), so it runs off
// the application lock.
void returnFreeMemory();

}  // namespace brevant::platform
