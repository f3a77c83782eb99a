// The texts of the message flow: the refusals of sending, the queue and the conversation
// actions, and the labels of the progress it records.
#pragma once

#include <string_view>

#include "server/core/texts.h"

namespace brevant {

inline constexpr std::string_view kSendModeInvalid = "전송 방식을 확인해 주세요.";
inline constexpr std::string_view kQueueFull = "대기열에는 30개까지 넣을 수 있습니다.";
inline constexpr std::string_view kBusyUseNowOrQueue =
    "작업 중에는 지금 보내기 또는 대기열을 사용해 주세요.";
inline constexpr std::string_view kStillStopping =
    "중단을 기다리고 있습니다. 잠시 후 다시 보내 주세요.";
inline constexpr std::string_view kAgentConversationRefusal = "원래 대화에서 메시지를 보내 주세요.";
inline constexpr std::string_view kSkillInvalid = "스킬을 목록에서 다시 선택해 주세요.";
inline constexpr std::string_view kMessageInvalid = "메시지 내용을 확인해 주세요.";
// The text stored and sent for a message made of attachments only.
inline constexpr std::string_view kAttachmentsOnlyText = "첨부한 자료를 확인해 주세요.";
inline constexpr std::string_view kQueuedDeviceExpired =
    "대기열을 등록한 기기의 연결이 만료되었습니다.";
inline constexpr std::string_view kQueuedNotWaiting =
    "이미 처리 중이거나 확인이 필요한 메시지입니다.";
inline constexpr std::string_view kQueueEntryGone = "이미 전송 중이거나 처리한 메시지입니다.";
inline constexpr std::string_view kQueueActionUnknown = "지원하지 않는 대기열 요청입니다.";
// The label of a reasoning progress message.
inline constexpr std::string_view kReasoningLabel = "진행 요약";
inline constexpr std::string_view kFamilyWorking =
    "하위 대화를 포함한 작업이 끝난 뒤 다시 시도해 주세요.";
inline constexpr std::string_view kRemovedWorking = "작업이 끝난 뒤 다시 시도해 주세요.";
inline constexpr std::string_view kUnknownConversationAction = "지원하지 않는 대화 작업입니다.";

}  // namespace brevant
