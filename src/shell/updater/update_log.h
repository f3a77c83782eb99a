// update.log in the data folder: one line per update event, "<unix seconds> <message>",
// appended by opening, writing and closing the file each time. It is never shortened.
#pragma once

#include <string>
#include <string_view>

namespace brevant::shell {

inline constexpr std::string_view kUpdateLog = "update.log";

// Appends the line; every failure (a missing data folder included) is ignored.
void writeUpdateLog(const std::string& dataDir, std::string_view message);

}  // namespace brevant::shell
