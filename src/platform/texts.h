// The texts of the OS layer: how a refused keep-awake hold is logged, and how the hold names
// itself to the system's list of sleep inhibitors.
#pragma once

#include <string_view>

namespace brevant::platform {

// How the caller logs a hold that could not be had (a printf format for the reason).
inline constexpr const char* kKeepAwakeRefused = "잠자기 막기: %s";
// Who holds the PC awake, and why, as the system's inhibitor list shows it.
inline constexpr std::string_view kKeepAwakeWho = "Brevant Code";
inline constexpr std::string_view kKeepAwakeWhy = "Agents may be working";

}  // namespace brevant::platform
