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

// The page bridge: refusals of the caller check, one per command, and the commands' own
// failures.
inline constexpr std::string_view kRefuseUpdateStatus =
    "이 화면에서는 업데이트 상태를 읽을 수 없습니다.";
inline constexpr std::string_view kRefuseCheckForUpdate =
    "이 화면에서는 업데이트를 확인할 수 없습니다.";
inline constexpr std::string_view kRefuseRestartToUpdate = "이 화면에서는 다시 시작할 수 없습니다.";
inline constexpr std::string_view kRefusePermissionStatus =
    "이 화면에서는 권한 상태를 읽을 수 없습니다.";
inline constexpr std::string_view kRefuseRequestPermission =
    "이 화면에서는 권한을 요청할 수 없습니다.";
inline constexpr std::string_view kRefuseWindowActive = "이 화면에서는 창 상태를 읽을 수 없습니다.";
inline constexpr std::string_view kRefuseSyncNotifications =
    "이 화면에서는 알림을 변경할 수 없습니다.";
inline constexpr std::string_view kRefuseOpenPcWindow =
    "이 화면에서는 다른 컴퓨터 창을 열 수 없습니다.";
inline constexpr std::string_view kRefusePickFolder = "이 화면에서는 폴더를 고를 수 없습니다.";
inline constexpr std::string_view kRefuseRevealResult = "이 화면에서는 파일 위치를 열 수 없습니다.";
// chrome_theme answers a foreign caller and a theme outside the list alike.
inline constexpr std::string_view kChromeThemeInvalid = "창 설정 요청을 확인해 주세요.";
inline constexpr std::string_view kNotPcWindow = "다른 컴퓨터 창이 아닙니다.";
inline constexpr std::string_view kUnknownWindowAction = "알 수 없는 창 동작입니다.";
inline constexpr std::string_view kWindowMissing = "창을 찾을 수 없습니다.";
inline constexpr std::string_view kCheckAddress = "주소를 확인해 주세요.";
inline constexpr std::string_view kNotLaunchAddress = "다른 컴퓨터 창 주소가 아닙니다.";
inline constexpr std::string_view kWindowOpenFailedPrefix = "창을 열지 못했습니다: ";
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
