/*
 * Reads both descriptor limits and writes them back with the soft one set to the hard.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brevant::platform {

Result<uint64_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail("reading the descriptor limit: " + errnoText(errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  // setrlimit sets both limits, so the copy carries the hard one through unchanged.
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return fail("raising the descriptor limit: " + errnoText(errno));
  }
  return static_cast<uint64_t>(raised.rlim_cur);
}

}  // namespace brevant::platform
