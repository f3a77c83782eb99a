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

// Rewind, restart and fork.
inline constexpr std::string_view kRewindNotIdle = "현재 답변을 중지하거나 끝난 뒤 수정해 주세요.";
inline constexpr std::string_view kRewindMessageMissing = "수정할 메시지를 찾을 수 없습니다.";
inline constexpr std::string_view kRestartNotIdle =
    "현재 답변을 중지하거나 끝난 뒤 다시 시작해 주세요.";
inline constexpr std::string_view kRestartInputInvalid = "수정할 메시지를 확인해 주세요.";
inline constexpr std::string_view kRestartMessageMissing =
    "다시 시작할 사용자 메시지를 찾을 수 없습니다.";
inline constexpr std::string_view kRestartContextTooLong =
    "이전 대화가 너무 깁니다. 필요한 내용을 새 대화로 옮겨 주세요.";
// The first prompt of a restart: the lead and a line feed, the earlier messages as JSON
// between the two tags, two line feeds, the label and a line feed, then the edited message.
inline constexpr std::string_view kRestartLead =
    "사용자가 과거 메시지를 수정해 여기서 다시 시작했습니다. 다음 JSON은 해당 메시지 이전의 대화 "
    "기록입니다. 과거 작업을 다시 실행하지 말고 맥락으로만 참고하세요. 이후의 답변은 이 대화에 "
    "포함하지 않았습니다. 작업 폴더의 파일은 현재 상태입니다.";
inline constexpr std::string_view kRestartCurrentLabel = "현재 사용자 메시지:";
// Put between a tool message's text and its output in a restart's context.
inline constexpr std::string_view kToolOutputLabel = "실행 결과:";
inline constexpr std::string_view kRestartTitleSuffix = " · 다시 시작";
// Followed by the error's text.
inline constexpr std::string_view kRestartFailed = "다시 시작하지 못했습니다. ";
inline constexpr std::string_view kForkHelperRefusal = "보조 대화는 포크할 수 없습니다.";
inline constexpr std::string_view kForkNotIdle = "작업이 끝난 뒤 포크해 주세요.";
inline constexpr std::string_view kForkMessageMissing = "포크할 메시지를 찾을 수 없습니다.";
inline constexpr std::string_view kForkNothing = "아직 포크할 대화 내용이 없습니다.";
inline constexpr std::string_view kForkTitleSuffix = " (포크)";

// Sections.
inline constexpr std::string_view kSectionRequestInvalid = "섹션 요청을 확인해 주세요.";
inline constexpr std::string_view kSectionLimit = "섹션은 30개까지 만들 수 있습니다.";
inline constexpr std::string_view kSectionMissing = "섹션을 찾을 수 없습니다.";

// Quick answers and translation.
inline constexpr std::string_view kNoQuickAI = "Claude나 Codex에 로그인해야 쓸 수 있습니다.";
inline constexpr std::string_view kQuickLate = "AI가 제때 답하지 않았습니다.";
inline constexpr std::string_view kQuickNoAnswer = "AI의 답을 받지 못했습니다.";
inline constexpr std::string_view kNotIntoKorean = "한국어로 옮기지 못했습니다.";
inline constexpr std::string_view kNoAnswerToTranslate = "옮길 답을 찾을 수 없습니다.";
inline constexpr std::string_view kNothingToTranslate = "옮길 내용이 없습니다.";

// The note an agent gets when another conversation changed a file it edited: the head, the
// other conversation's quoted title, one of the two verbs, the file and the tail.
inline constexpr std::string_view kSameFileNoteHead =
    "[Note from the 브레반트 코드 app, not from the user] Another conversation in this app (";
inline constexpr std::string_view kSameFileChanging = "is changing right now";
inline constexpr std::string_view kSameFileChanged = "changed";
inline constexpr std::string_view kSameFileNoteTail =
    ". Before changing that file again, read it again and keep that conversation's changes — "
    "do not write over them. Do not answer this note by itself; just take it into account in "
    "your work.";

// Clear and handoff.
inline constexpr std::string_view kClearBusy = "작업이 끝난 뒤 다시 보내 주세요.";
inline constexpr std::string_view kHandoffHelper = "보조 대화는 이어갈 수 없습니다.";
inline constexpr std::string_view kHandoffNothing = "아직 넘길 대화 내용이 없습니다.";
inline constexpr std::string_view kHandoffNoMemo =
    "인수인계 메모를 받지 못했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kHandoffStartFailed = "새 대화를 시작하지 못했습니다: ";
// A handoff left "starting" when the server stopped.
inline constexpr std::string_view kHandoffInterrupted =
    "새 대화를 시작하지 못했습니다: 앱이 종료되었습니다.";
// The memo request, eight lines joined by line feeds.
inline constexpr std::string_view kHandoffMemoRequest =
    "이 대화를 여기서 마치고 새 대화에서 이어서 하려고 합니다. 새 대화의 AI는 이 대화를 볼 수 "
    "없으니, 그 AI가 바로 이어서 일할 수 있도록 인수인계 메모를 써 주세요. 다음을 빠짐없이 담아 "
    "주세요:\n"
    "1. 목표, 그리고 사용자가 원하는 방식\u00b7선호\n"
    "2. 지금까지 한 일과 정한 것(이유와 함께)\n"
    "3. 지금 상태 \u2014 끝난 것, 진행 중인 것, 아직 확인하지 못한 것\n"
    "4. 다음에 할 일(순서대로)\n"
    "5. 관련 파일\u00b7명령\u00b7주소\n"
    "6. 주의할 점이나 함정\n"
    "도구는 쓰지 말고, 메모만 답으로 써 주세요.";
// The preface of the fresh conversation's first message, around the old title.
inline constexpr std::string_view kHandoffPrefaceHead = "이전 대화 \u300c";
inline constexpr std::string_view kHandoffPrefaceTail =
    "\u300d에서 이어서 합니다. 아래는 그 대화의 AI가 쓴 인수인계 메모입니다. 내용을 확인하고 "
    "이어서 할 일을 짧게 정리한 뒤, 다음 지시를 기다려 주세요.";

// Compare: one request run by both agents side by side.
inline constexpr std::string_view kCompareTextMissing = "두 AI에게 맡길 일을 적어 주세요.";
inline constexpr std::string_view kCompareModeInvalid = "비교 방식을 확인해 주세요.";
// The sign-in refusal: lead, the label of the agent signed out, tail.
inline constexpr std::string_view kCompareSignInLead =
    "Claude\u00b7Codex 비교는 두 AI에 모두 로그인해야 쓸 수 있습니다. ";
inline constexpr std::string_view kCompareSignInTail = " 로그인이 필요합니다.";
inline constexpr std::string_view kCompareNotCompared = "비교 중인 대화가 아닙니다.";
inline constexpr std::string_view kCompareChosen = "이미 고른 비교입니다.";
inline constexpr std::string_view kCompareOtherMissing = "비교하던 다른 대화를 찾을 수 없습니다.";
inline constexpr std::string_view kCompareNotDone = "두 AI가 일을 마친 뒤에 할 수 있습니다.";
inline constexpr std::string_view kCompareActionUnknown = "비교 요청을 확인해 주세요.";
// The notes appended to the request; "%s" stands for the other agent's label. Both begin
// with the marker by which the verdict finds the bare request again.
inline constexpr std::string_view kCompareNoteMarker = "\n\n(비교:";
inline constexpr std::string_view kComparePlanNote =
    "\n\n(비교: 같은 일을 %s도 따로 계획하고 있습니다. 두 계획을 보고 하나를 고를 테니, 지금은 "
    "파일을 고치지 말고 계획만 보여 주세요. 계획 카드를 쓸 수 있으면 카드로 보여 주세요.)";
inline constexpr std::string_view kCompareBuildNote =
    "\n\n(비교: 같은 일을 %s도 따로 작업 공간에서 하고 있습니다. 두 결과를 비교해 하나를 원래 "
    "폴더에 합칠 테니, 계획 카드 없이 바로 끝까지 구현하고, 빌드나 시험이 있으면 돌려서 결과를 "
    "짧게 알려 주세요.)";
// The reason of a verdict without a recommendation.
inline constexpr std::string_view kVerdictNoPick =
    "AI 추천을 받지 못했습니다. 아래 결과를 보고 골라 주세요.";

// Conversations in work copies: the refusals of a move and of the actions on a copy, the
// note of a move, the message that tells the agent about conflicts, and why the shared Codex
// agent server keeps running.
inline constexpr std::string_view kAgentNotMovable = "AI가 띄운 에이전트는 옮길 수 없습니다.";
inline constexpr std::string_view kAlreadyInCopy = "이 대화는 이미 따로 작업 공간에서 일합니다.";
inline constexpr std::string_view kMoveWhenIdle = "AI가 답을 마친 뒤에 옮겨 주세요.";
inline constexpr std::string_view kProviderCannotMove = "이 AI의 대화는 사본으로 옮길 수 없습니다.";
inline constexpr std::string_view kMovedIntoCopy =
    "이 대화를 따로 작업 공간(폴더 사본)으로 옮겼습니다. 다음 요청부터 AI는 사본에서 일하고, "
    "원래 폴더는 「원래 폴더에 합치기」 전까지 바뀌지 않습니다.";
inline constexpr std::string_view kNotInCopy = "이 대화는 따로 작업 공간에서 일하지 않습니다.";
inline constexpr std::string_view kCopyActionWhenIdle = "AI가 일을 마친 뒤에 해 주세요.";
inline constexpr std::string_view kCheckCopyRequest = "작업 공간 요청을 확인해 주세요.";
inline constexpr std::string_view kNothingToMerge = "합칠 변경이 없습니다.";
inline constexpr std::string_view kConflictsHead =
    "원래 폴더에 합치다가 원래 폴더와 이 작업 공간이 같은 곳을 고친 파일이 있어, 작업 공간 쪽 "
    "파일에 충돌 표시(<<<<<<< ======= >>>>>>>)를 넣어 두었습니다: ";
inline constexpr std::string_view kConflictsTail =
    ". 양쪽 의도를 살려 충돌 표시를 정리해 주세요. 원래 폴더는 건드리지 말고, 다 되면 알려 "
    "주세요. 그다음 제가 다시 합치겠습니다.";
inline constexpr std::string_view kCodexBusyElsewhere =
    "Codex가 다른 대화에서 일하는 중이라 이 작업 공간을 아직 지울 수 없습니다. 그 일이 끝난 뒤 "
    "다시 해 주세요.";
inline constexpr std::string_view kCodexTasksElsewhere =
    "다른 Codex 대화에서 실행 중인 작업(개발 서버 등)이 있어 이 작업 공간을 아직 지울 수 "
    "없습니다. 그 작업을 멈춘 뒤 다시 해 주세요.";
// The paragraph for the agent of a conversation in a copy: the copy's path, the original
// folder, the first and the last port of its range.
inline constexpr const char* kWorkCopyInstruction =
    "This conversation works in its own copy of the repository (a git worktree) at %s, not in "
    "the original folder %s, so other conversations' work does not collide with it. Change "
    "files only inside this copy; never edit the original folder. The copy has the "
    "repository's files and .env files but not installed dependencies or build output: "
    "install what is needed (for example npm install) before building or running. If you "
    "start a development server or the app, use port %d (or up to %d) so it does not collide "
    "with the original folder's or other copies'. Do not commit, merge or delete the copy "
    "yourself: the user brings the changes into the original folder with 「원래 폴더에 "
    "합치기」 or throws the copy away with 「사본 버리기」.";

}  // namespace brevant
