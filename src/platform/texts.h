// The texts of the OS layer: how a refused or unavailable keep-awake hold is logged, and how
// the hold names itself to the system's list of sleep inhibitors.
#pragma once

#include <string_view>

namespace brevant::platform {

// How the caller logs a hold that could not be had (a printf format for the reason).
inline constexpr const char* kKeepAwakeRefused = "잠자기 막기: %s";
// The one line the caller logs when this PC has no way to hold it awake at all (no system
// bus, no logind, no inhibitor program): a fact of the PC, not a failure.
inline constexpr std::string_view kKeepAwakeUnavailable =
    "잠자기 막기는 이 PC에서 쓸 수 없어 사용하지 않습니다.";
// Who holds the PC awake, and why, as the system's inhibitor list shows it.
inline constexpr std::string_view kKeepAwakeWho = "Brevant Code";
inline constexpr std::string_view kKeepAwakeWhy = "Agents may be working";

}  // namespace brevant::platform
