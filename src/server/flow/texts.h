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

// Child conversations and their reports.
inline constexpr std::string_view kOfferHandled = "이미 처리한 제안입니다.";
inline constexpr std::string_view kChooseAgentAgain = "AI를 다시 선택해 주세요.";
inline constexpr std::string_view kNoChildOfHelper =
    "보조 대화에서는 하위 대화를 만들 수 없습니다.";
inline constexpr std::string_view kNotFromAnother = "다른 대화에서 시작한 대화가 아닙니다.";
inline constexpr std::string_view kParentMissing = "상위 대화를 찾을 수 없습니다.";
inline constexpr std::string_view kNoAnswerToReport = "상위 대화로 보낼 답이 아직 없습니다.";
// A report reads: lead, the child's title, tail, two line breaks, the summary.
inline constexpr std::string_view kReportLead = "하위 대화 「";
inline constexpr std::string_view kReportTail = "」에서 보낸 결과입니다.";
// Plan cards.
inline constexpr std::string_view kPlanMissing =
    "계획 내용을 받지 못했습니다. Claude에게 계획을 다시 보여 달라고 요청해 주세요.";
inline constexpr std::string_view kPlanRecheck = "현재 대화의 실행할 계획을 다시 확인해 주세요.";
inline constexpr std::string_view kPlanTaken = "이미 처리 중이거나 끝난 계획입니다.";
inline constexpr std::string_view kPlanChooseTarget = "실행 위치와 권한을 선택해 주세요.";
inline constexpr std::string_view kPlanFinishOthers =
    "다른 작업이나 확인 요청을 마친 뒤 시작해 주세요.";
inline constexpr std::string_view kPlanReviseRecheck = "수정할 계획을 다시 확인해 주세요.";
// The execution prompt is this lead, two line breaks and the plan.
inline constexpr std::string_view kPlanExecutionLead =
    "사용자가 아래 계획을 검토하고 실행 시작을 선택했습니다. 선택된 실행 권한을 유지하면서 이 "
    "대화에서 계획을 구현하고 검증해 주세요. 계획 승인 여부를 다시 묻지 마세요. 도구별 추가 "
    "승인은 현재 권한에 따르세요.";
inline constexpr std::string_view kPlanChildTitleSuffix = " · 계획 실행";
// Followed by the error's text.
inline constexpr std::string_view kPlanStartFailed =
    "계획 실행을 시작하지 못했습니다. 대화 내용을 확인한 뒤 다시 지시해 주세요. ";

// Quick answers and translation.
inline constexpr std::string_view kNoQuickAI = "Claude나 Codex에 로그인해야 쓸 수 있습니다.";
inline constexpr std::string_view kQuickLate = "AI가 제때 답하지 않았습니다.";
inline constexpr std::string_view kQuickNoAnswer = "AI의 답을 받지 못했습니다.";
inline constexpr std::string_view kNotIntoKorean = "한국어로 옮기지 못했습니다.";
inline constexpr std::string_view kNoAnswerToTranslate = "옮길 답을 찾을 수 없습니다.";
inline constexpr std::string_view kNothingToTranslate = "옮길 내용이 없습니다.";

}  // namespace brevant
