// The texts of the remote-access library: web push refusals and the test notification, and
// the relay settings' refusals.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant {

inline constexpr std::string_view kPushUnavailable = "이 PC는 폰 알림을 보낼 수 없습니다.";
inline constexpr std::string_view kPushBadEndpoint = "알림 주소를 확인할 수 없습니다.";
inline constexpr std::string_view kPushBadKeys = "알림 열쇠를 확인할 수 없습니다.";
inline constexpr std::string_view kPushTestTitle = kProductTitle;
inline constexpr std::string_view kPushTestBody =
    "알림이 켜졌습니다. AI 작업이 끝나면 여기로 알려 드립니다.";

// Notification labels.
inline constexpr std::string_view kPushRunDone = "작업 완료";
inline constexpr std::string_view kPushRunFailed = "작업 오류";
inline constexpr std::string_view kPushApproval = "작업 승인 필요";
inline constexpr std::string_view kPushQuestion = "질문에 답변 필요";
inline constexpr std::string_view kPushPlan = "계획 검토 필요";

// Relay settings.
inline constexpr std::string_view kRelayExampleHost = "relay.example.com";
inline constexpr std::string_view kRelayBadAddress = "릴레이 주소를 확인해 주세요. 예: https://";
inline constexpr std::string_view kRelayNeedsHttps = "릴레이 주소는 https:// 로 시작해야 합니다.";
inline constexpr std::string_view kRelayNoQuery = "릴레이 주소에는 경로 뒤 ?, # 이 없어야 합니다.";
inline constexpr std::string_view kRelayNoDefault = "이 작업실에는 정해진 연결 서버가 없습니다.";
inline constexpr std::string_view kRelayIdentityFailed = "PC 열쇠를 만들지 못했습니다: ";

// Windows onto another PC.
inline constexpr std::string_view kPCNotPaired = "먼저 그 컴퓨터에서 연결을 허용받아야 합니다.";
inline constexpr std::string_view kPCBadKey = "그 컴퓨터의 연결 주소가 올바르지 않습니다.";
inline constexpr std::string_view kPCNoPort = "다른 컴퓨터 창을 열 주소를 만들지 못했습니다.";
inline constexpr std::string_view kPCLaunchUsed =
    "이 링크는 한 번만 쓸 수 있습니다. 브레반트 코드의 「내 컴퓨터」에서 다시 열어 주세요.";
inline constexpr std::string_view kPCOpenFromApp =
    "이 창은 브레반트 코드의 「내 컴퓨터」에서 열어 주세요.";
inline constexpr std::string_view kPCUnreadable = "요청을 읽지 못했습니다.";
inline constexpr std::string_view kPCUnreachable =
    "그 컴퓨터에 연결하지 못했습니다. 켜져 있고 인터넷에 연결되어 있는지 확인해 주세요.";

}  // namespace brevant
