// Installing a verified release. An updatable install keeps each version in
// <root>/versions/<version>/ (bin/, dist/, VERSION) and runs through the link <root>/current
// to one of them. The release is verified again, unpacked into a private staging folder
// beside the versions, checked for its VERSION and renamed into place; then the
// before-install hook runs and brevant-update, started from the running bin/ in a session
// of its own, swaps the link once this process has ended (and, with a relaunch, starts the
// new program and rolls back when it does not come up). Any other layout (a package
// manager's, the build tree) cannot be updated in place and is refused.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/problem.h"
#include "shell/updater/package.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kUpdateHelper = "brevant-update";
// The name start of the private folder a release is unpacked into before it is renamed
// into place.
inline constexpr std::string_view kStagingPrefix = ".staging-";
// In the data folder: the mark a version on trial writes once it came up (update_helper.h).
inline constexpr std::string_view kCameUpFile = "update-came-up";

struct InstallLayout {
  std::string root;  // holds versions/ and current
  std::string version;  // the folder name of the running version
};

// The layout the application root belongs to: <root>/versions/<version> that <root>/current
// points at. Refused with the reason for any other place.
Result<InstallLayout> updatableInstall(const std::string& appRoot);

struct InstallRequest {
  std::string appRoot;  // the running application root
  std::string dataDir;
  std::string publicKey;
  std::string running;  // the running version
  bool relaunch = false;
  UpdateLimits limits;
  pid_t waitForPid = 0;  // the process brevant-update waits for; 0: this one
};

// Prepares the release and starts brevant-update; on success the caller ends the process
// with exit code 0 at once. The hook of the release has run when this returns success,
// and may have run when it returns an error.
Result<> installRelease(const InstallRequest& request, const PendingUpdate& update);

}  // namespace brevant::shell
