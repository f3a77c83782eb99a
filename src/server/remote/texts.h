// The texts of the remote-access library: web push refusals and the test notification, and
// the relay settings' refusals.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant {

inline constexpr std::string_view kPushUnavailable = "이 PC는 폰 알림을 보낼 수 없습니다.";
inline constexpr std::string_view kPushBadEndpoint = "알림 주소를 확인할 수 없습니다.";
inline constexpr std::string_view kPushBadKeys = "알림 열쇠를 확인할 수 없습니다.";
// Follows kProductTitle, so a new product title reaches the test notification without a change
// here.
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
// Stops right after the scheme. A host name, such as kRelayExampleHost, has to follow directly for
// the example to read as a whole address.
inline constexpr std::string_view kRelayBadAddress = "릴레이 주소를 확인해 주세요. 예: https://";
inline constexpr std::string_view kRelayNeedsHttps = "릴레이 주소는 https:// 로 시작해야 합니다.";
inline constexpr std::string_view kRelayNoQuery = "릴레이 주소에는 경로 뒤 ?, # 이 없어야 합니다.";
inline constexpr std::string_view kRelayNoDefault = "이 작업실에는 정해진 연결 서버가 없습니다.";
// Ends in a colon and a space because the cause of the failure is meant to follow it.
inline constexpr std::string_view kRelayIdentityFailed = "PC 열쇠를 만들지 못했습니다: ";

// Windows onto another PC.
inline constexpr std::string_view kPCNotPaired = "먼저 그 컴퓨터에서 연결을 허용받아야 합니다.";
inline constexpr std::string_view kPCBadKey = "그 컴퓨터의 연결 주소가 올바르지 않습니다.";
inline constexpr std::string_view kPCNoPort = "다른 컴퓨터 창을 열 주소를 만들지 못했습니다.";
// The name in the corner brackets is plain text with no tie to the screen it points at. If that
// screen is renamed, this text and kPCOpenFromApp have to change with it.
inline constexpr std::string_view kPCLaunchUsed =
    "이 링크는 한 번만 쓸 수 있습니다. 브레반트 코드의 「내 컴퓨터」에서 다시 열어 주세요.";
inline constexpr std::string_view kPCOpenFromApp =
    "이 창은 브레반트 코드의 「내 컴퓨터」에서 열어 주세요.";
inline constexpr std::string_view kPCUnreadable = "요청을 읽지 못했습니다.";
inline constexpr std::string_view kPCUnreachable =
    "그 컴퓨터에 연결하지 못했습니다. 켜져 있고 인터넷에 연결되어 있는지 확인해 주세요.";

// ---- my PCs and pairing ----

inline constexpr std::string_view kPCsSignInFirst =
    "먼저 브레반트 계정으로 로그인해 주세요. 같은 계정의 PC끼리 서로 열 수 있습니다.";
inline constexpr std::string_view kPCListFailed = "회사 서버에서 내 컴퓨터 목록을 받지 못했습니다.";
// Starts with a subject particle, so a computer's name must stand directly in front with no space
// between. "이(가)" carries both forms of the particle, since a name may end in a consonant or in a
// vowel.
inline constexpr std::string_view kPCOffSuffix =
    "이(가) 꺼져 있거나 인터넷에 연결되어 있지 않습니다.";
inline constexpr std::string_view kPCNotListed =
    "그 컴퓨터를 찾을 수 없습니다. 목록을 새로 고쳐 주세요.";
// The two literals are joined with nothing between them, so the space at the end of the first
// keeps the words apart.
inline constexpr std::string_view kPCKeyChanged =
    "그 컴퓨터의 열쇠가 처음 연결한 때와 다릅니다. 안전을 위해 열지 않았습니다. 그 컴퓨터에서 "
    "브레반트 코드를 다시 설치했다면 「연결 지우기」 뒤 다시 연결해 주세요.";
inline constexpr std::string_view kPCRelayOff =
    "폰 연결(중계소)이 꺼져 있어 다른 컴퓨터에 연결할 수 없습니다.";
inline constexpr std::string_view kPCConnectFailed =
    "그 컴퓨터에 연결하지 못했습니다. 켜져 있는지 확인해 주세요.";
inline constexpr std::string_view kPCRequestUnanswered =
    "그 컴퓨터가 요청을 받지 못했습니다. 그 컴퓨터의 브레반트 코드를 최신으로 업데이트해 주세요.";
inline constexpr std::string_view kPCCodeMismatch =
    "확인 숫자가 맞지 않아 멈췄습니다. 누군가 가운데에서 연결을 가로채고 있을 수 있습니다.";
inline constexpr std::string_view kPCConnectionLost =
    "그 컴퓨터와 연결이 끊겼습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kPCSaveFailed = "출입 정보를 저장하지 못했습니다.";
inline constexpr std::string_view kPCAllowedNoToken =
    "허용됐지만 출입 정보를 받지 못했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kPCRequestTimedOut =
    "요청 시간이 지났습니다. 다시 연결해 주세요.";
inline constexpr std::string_view kPCRequestLocalOnly = "다른 PC에서만 보낼 수 있는 요청입니다.";
inline constexpr std::string_view kPCTooManyRequests =
    "연결 요청이 많습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kPCRequestExpired =
    "요청이 만료되었습니다. 다른 PC에서 다시 연결해 주세요.";
// Opens with the same sentence as kPCNotListed but leaves out the advice to refresh the list.
inline constexpr std::string_view kPCUnknown = "그 컴퓨터를 찾을 수 없습니다.";

// ---- messages between PCs ----

inline constexpr std::string_view kPCOutboxFull =
    "Too many messages are waiting for other computers; try again once they are delivered.";
inline constexpr std::string_view kPCLinkGone = "그 컴퓨터와의 연결이 지워져 보내지 못했습니다.";
inline constexpr std::string_view kPCKeyUnusable =
    "그 컴퓨터의 연결 주소가 올바르지 않아 보내지 못했습니다.";
// A suffix like kPCOffSuffix. The week is written out in words, so it must agree with the time
// limit that is applied to a waiting message.
inline constexpr std::string_view kPCOffForAWeek =
    "이(가) 일주일 동안 꺼져 있어 보내지 못했습니다.";
// Starts with the possessive particle and therefore also needs a name directly in front.
inline constexpr std::string_view kPCTooOld = "의 브레반트 코드가 오래된 판이라 보내지 못했습니다.";
// Open at both ends: a name goes before it and the reason for the refusal after it.
inline constexpr std::string_view kPCRefusedMessage = "이(가) 받지 않았습니다: ";
inline constexpr std::string_view kPCMessageLocalOnly =
    "다른 컴퓨터에서만 보낼 수 있는 요청입니다.";
// A plain noun that fits where the fragments here expect a computer's name.
inline constexpr std::string_view kOtherComputer = "다른 컴퓨터";
// With kOtherComputer in front this reads "다른 컴퓨터에서 온 일 · ", and the separator leaves room for
// what follows.
inline constexpr std::string_view kFromOtherPC = "에서 온 일 · ";
inline constexpr std::string_view kQuoteOpen = "「";
inline constexpr std::string_view kQuoteClose = "」";
// Closes one quotation and opens the next, so it works only between kQuoteOpen with a first name
// and a second name with kSentFromSuffix: "「A」의 대화 「B」에서 보낸 메시지입니다. ".
inline constexpr std::string_view kSentFromConversation = "」의 대화 「";
inline constexpr std::string_view kSentFromSuffix = "」에서 보낸 메시지입니다. ";

}  // namespace brevant
