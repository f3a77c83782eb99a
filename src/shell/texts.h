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

// Notifications, the badge, the folder dialog and the reveal of a result file.
inline constexpr std::string_view kBadgeDescriptionPrefix = "확인하지 않은 알림 ";
inline constexpr std::string_view kBadgeDescriptionSuffix = "개";
inline constexpr std::string_view kNotifyFailed =
    "데스크톱 알림을 표시하지 못했습니다. 앱 안의 알림 목록을 확인해 주세요.";
inline constexpr std::string_view kNotifyRequestInvalid = "알림 요청을 확인해 주세요.";
inline constexpr std::string_view kFolderDialogTitle = "작업할 폴더 고르기";
inline constexpr std::string_view kFolderDialogFailed = "폴더 선택 창을 열지 못했습니다.";
inline constexpr std::string_view kRevealCheckFailed = "파일 위치를 확인하지 못했습니다.";
inline constexpr std::string_view kRevealOpenFailed = "파일 위치를 열지 못했습니다.";

}  // namespace brevant::shell
