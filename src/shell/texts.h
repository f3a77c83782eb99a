// The shell's own texts, shown to the user.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant::shell {

inline constexpr std::string_view kStartFailedPrefix =
    "작업실을 시작하지 못했습니다. 기록을 확인해 주세요: ";
inline constexpr std::string_view kShellStartFailed = "브레반트 코드를 시작하지 못했습니다";
inline constexpr std::string_view kTrayOpen = "열기";
inline constexpr std::string_view kTrayFeedback = "피드백 보내기";
inline constexpr std::string_view kTrayVersionPrefix = "버전 ";
inline constexpr std::string_view kTrayCheckUpdate = "업데이트 확인";
inline constexpr std::string_view kTrayQuit = "종료";

}  // namespace brevant::shell
