// The texts of the remote-access library: web push refusals and the test notification.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant {

inline constexpr std::string_view kPushUnavailable = "이 PC는 폰 알림을 보낼 수 없습니다.";
inline constexpr std::string_view kPushBadEndpoint = "알림 주소를 확인할 수 없습니다.";
inline constexpr std::string_view kPushBadKeys = "알림 열쇠를 확인할 수 없습니다.";
inline constexpr std::string_view kPushTestTitle = "브레반트 코드";
inline constexpr std::string_view kPushTestBody =
    "알림이 켜졌습니다. AI 작업이 끝나면 여기로 알려 드립니다.";

// Notification labels.
inline constexpr std::string_view kPushRunDone = "작업 완료";
inline constexpr std::string_view kPushRunFailed = "작업 오류";
inline constexpr std::string_view kPushApproval = "작업 승인 필요";
inline constexpr std::string_view kPushQuestion = "질문에 답변 필요";
inline constexpr std::string_view kPushPlan = "계획 검토 필요";

}  // namespace brevant
