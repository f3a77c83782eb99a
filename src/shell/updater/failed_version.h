// The release that did not come up: when brevant-update rolls a new version back, it notes
// that version in the data folder, and the update checks leave it, and every version not
// newer than it, alone from then on, so a broken release is not downloaded, installed and
// rolled back over and over. A newer release is offered as usual.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant::shell {

inline constexpr std::string_view kFailedUpdateFile = "failed-update.json";

// Notes the version (replacing an earlier note): {"version": "<version>"}, owner-only.
Result<> rememberFailedVersion(const std::string& dataDir, const std::string& version);

// The version noted; none when there is no note or it cannot be read as one.
std::optional<std::string> failedVersion(const std::string& dataDir);

// Whether a release of the announced version is passed over: a version was noted as
// failed and the announced one is not newer than it.
bool passedOver(const std::string& dataDir, std::string_view announced);

}  // namespace brevant::shell
