// brevant-update: the helper that finishes an installation after the shell has ended. It
// waits for the old process, points <root>/current at the new version (a new link renamed
// over the old one, so the link is never missing) and, with a relaunch, starts the new
// program on trial and waits for its mark that its main window shows the page (the file
// kCameUpFile in the data folder, named to it by kCameUpSetting). A new program that ends
// or stays without the mark is stopped together with everything that runs from its files
// (the server it started above all), the link goes back, "rolled back to <old>" is logged,
// the failed version is noted so that it is not offered again (failed_version.h), its files
// are removed and the old program is started. Only the previous version is kept beside the
// running one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/build_speed.h"
#include "base/problem.h"

namespace brevant::shell {

struct HelperOptions {
  std::string root;  // holds versions/ and current
  std::string from;  // the version that ran
  std::string to;  // the version installed
  std::string dataDir;  // where update.log is
  pid_t waitPid = 0;  // the old process
  bool relaunch = false;
  // A sanitized build's new version takes several times longer to show its page.
  std::chrono::milliseconds relaunchWait{std::chrono::seconds(120) * kSlowBuildFactor};
  std::chrono::milliseconds exitWait{std::chrono::seconds(60)};
  // How long the failed version's processes get to stop in order before they are killed.
  std::chrono::milliseconds stopWait{std::chrono::seconds(5)};
};

// --root R --from V --to V --wait-pid P --data-dir D [--relaunch] [--relaunch-wait-ms N]
Result<HelperOptions> helperOptions(const std::vector<std::string>& args);

// Runs the helper to its end: 0 when the new version is in place (and came up), 1 after a
// rollback, 2 when the link could not be changed.
int runUpdateHelper(const HelperOptions& options);

}  // namespace brevant::shell
