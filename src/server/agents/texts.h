// The texts the agent drivers show the user: the refusals, notices and card titles of the
// Claude and Codex connections.
#pragma once

#include <string_view>

#include "server/core/texts.h"

namespace brevant {

// The title of a background task the agent gave none.
inline constexpr std::string_view kBackgroundTaskTitle = "백그라운드 작업";
inline constexpr std::string_view kRewindPointNotFound =
    "이 메시지 지점을 Claude 기록에서 찾지 못했습니다.";
inline constexpr std::string_view kHistoryNotMoved =
    "Claude의 대화 기록을 사본 쪽으로 옮기지 못했습니다. ";
inline constexpr std::string_view kHelperTitle = "보조 대화";
inline constexpr std::string_view kClaudeStartTimeout =
    "Claude 연결 준비 시간이 초과되었습니다. 다시 보내 주세요.";
inline constexpr std::string_view kClaudeLineFailure = "Claude 응답을 처리하지 못했습니다: ";
inline constexpr std::string_view kClaudeStopped = "중단된 대화입니다. 다시 보내 주세요.";
inline constexpr std::string_view kClaudeEnded = "Claude 연결이 종료되었습니다.";
inline constexpr std::string_view kClaudeEndedContinue =
    "Claude 연결이 종료되었습니다. 다시 메시지를 보내 이어갈 수 있습니다.";
inline constexpr std::string_view kClaudeSignInRace =
    "Claude 로그인 정보가 새로 바뀌는 순간과 겹쳐 이번 요청이 멈췄습니다. 로그인은 그대로이니 "
    "같은 요청을 다시 보내 주세요.";
inline constexpr std::string_view kAppClosing = "앱이 종료되었습니다.";
inline constexpr std::string_view kClaudeSigningIn =
    "Claude 로그인 중입니다. 연결이 완료된 뒤 다시 보내 주세요.";
inline constexpr std::string_view kInitRefused = "연결 준비 실패";
inline constexpr std::string_view kContextBasis = "최근 모델 입력 · 캐시 포함";
inline constexpr std::string_view kTurnFailed =
    "Claude 작업을 완료하지 못했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kPlanNotEnded =
    "기존 계획 대화가 종료되지 않았습니다. 잠시 후 다시 시작해 주세요.";
inline constexpr std::string_view kTaskGone = "이미 끝났거나 찾을 수 없는 작업입니다.";
inline constexpr std::string_view kControlRefused = "Claude가 요청을 처리하지 못했습니다.";
inline constexpr std::string_view kControlNoAnswer =
    "Claude가 답하지 않았습니다. 다시 시도해 주세요.";
// Approval and question cards, and the plan card.
inline constexpr std::string_view kCardGone = "이미 처리되었거나 만료된 요청입니다.";
inline constexpr std::string_view kPlanCardNotApproved =
    "계획 카드에서 실행 위치를 선택해 주세요. 카드가 없으면 새로고침해 주세요.";
inline constexpr std::string_view kQuestionNeedsAnswer = "질문에 답변을 입력해 주세요.";
inline constexpr std::string_view kToolDenied = "사용자가 이번 작업을 거절했습니다.";
inline constexpr std::string_view kQuestionTitle = "Claude가 질문했습니다";
inline constexpr std::string_view kQuestionDetail = "답변을 입력해 주세요.";
inline constexpr std::string_view kToolCardSuffix = " 작업 확인";
// The model catalog's texts.
inline constexpr std::string_view kClaudeCatalogTimeout =
    "Claude 모델 목록을 불러오지 못했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kClaudeCatalogClosed = "Claude 모델 목록 연결이 종료되었습니다.";
inline constexpr std::string_view kClaudeCatalogFailed = "Claude 모델 목록을 읽을 수 없습니다.";
// The usage reader's texts.
inline constexpr std::string_view kClaudeUsageTimeout = "Claude 사용량 조회 시간이 초과되었습니다.";
inline constexpr std::string_view kClaudeUsageClosed = "Claude 사용량 연결이 종료되었습니다.";
inline constexpr std::string_view kClaudeUsageFailed =
    "현재 Claude에서 사용량을 조회할 수 없습니다.";
inline constexpr std::string_view kCodexNoConnection = "코덱스 연결이 없습니다.";
inline constexpr std::string_view kCodexLost =
    "코덱스 연결이 종료되었습니다. 다시 메시지를 보내면 연결합니다.";
inline constexpr std::string_view kCodexTimeout = "코덱스 응답을 기다리는 시간이 초과됐습니다.";
inline constexpr std::string_view kCodexRestarting =
    "코덱스를 새 버전으로 바꾸는 중입니다. 다시 시도해 주세요.";
inline constexpr std::string_view kCodexSubscriptionChanged =
    "구독 로그인이 변경되었습니다. PC에서 다시 확인해 주세요.";
inline constexpr std::string_view kCodexSteerSignIn = "PC에서 구독 로그인을 확인해 주세요.";
inline constexpr std::string_view kCodexCardExpired = "이미 처리되었거나 만료된 확인 요청입니다.";
inline constexpr std::string_view kCodexApprovalTitle = "코덱스가 확인을 요청합니다";
inline constexpr std::string_view kCodexComputerTitle = "PC 조종 도구 실행을 허용할까요?";
inline constexpr std::string_view kCodexRunError = "코덱스 실행 오류";
inline constexpr std::string_view kCodexTurnError = "실행 중 오류가 발생했습니다.";
inline constexpr std::string_view kCodexWorking = "작업 중";
inline constexpr std::string_view kCodexOutputCut = "\n… 실행 결과가 길어 일부만 표시합니다.";
inline constexpr std::string_view kCodexContextBasis = "최근 모델 요청";
inline constexpr std::string_view kCodexRewindMissing =
    "이 메시지 지점을 코덱스 기록에서 찾지 못했습니다.";
inline constexpr std::string_view kCodexTaskNotOwned =
    "이미 종료되었거나 이 대화의 작업이 아닙니다.";
inline constexpr std::string_view kCodexTaskNotStopped =
    "작업이 이미 종료되었거나 중지하지 못했습니다. 목록을 새로고침해 주세요.";
inline constexpr std::string_view kCodexSkillUnavailable =
    "선택한 스킬을 사용할 수 없습니다. / 목록에서 다시 선택해 주세요.";
inline constexpr std::string_view kCodexSkillAmbiguous =
    "이름이 같은 스킬이 여러 개입니다. / 목록에서 사용할 스킬을 선택해 주세요.";
inline constexpr std::string_view kCodexSkillUnknown =
    "이 Codex 작업 폴더에서 사용할 수 없는 스킬입니다. / 목록에서 다시 선택해 주세요.";
inline constexpr std::string_view kCodexSkillWarning = "일부 스킬을 읽지 못했습니다.";
inline constexpr std::string_view kQuestionGone = "이미 답변했거나 찾을 수 없는 질문입니다.";
inline constexpr std::string_view kQuestionUnanswered = "각 질문에 답변해 주세요.";
// The line that joins a question to its answer in the message sent for an answered card.
inline constexpr std::string_view kAnswerLead = "\n답변: ";
// The file name of a picture a tool returned: the tool's label (or kToolResultLabel), the
// picture's number and its extension.
inline constexpr std::string_view kToolResultLabel = "도구";
inline constexpr const char* kToolResultFileFormat = "%s-결과-%d.%s";
// The agents' sign-ins from the page.
inline constexpr std::string_view kSignInElsewhere = "다른 PC 화면에서 로그인 중입니다.";
inline constexpr std::string_view kClaudeStillWorking =
    "Claude 작업이 끝나거나 중단된 뒤 다시 연결해 주세요.";
inline constexpr std::string_view kClaudeSignInFailed =
    "로그인을 완료하지 못했습니다. 다시 연결을 눌러 새 로그인 화면을 열어 주세요.";
inline constexpr std::string_view kClaudeSignInExpired =
    "로그인 시간이 만료됐습니다. 다시 연결해 주세요.";
inline constexpr std::string_view kSignInRequestExpired =
    "로그인 요청이 만료됐습니다. 다시 연결해 주세요.";
inline constexpr std::string_view kCheckSignInCode =
    "공식 로그인 화면에 표시된 인증 코드를 확인해 주세요.";
inline constexpr std::string_view kCodexCodeExpired =
    "코드 유효 시간이 지났습니다. 다시 시작해 주세요.";
inline constexpr std::string_view kCodexSignInFailed = "로그인하지 못했습니다. 다시 시도해 주세요.";

// The usage meters: window labels, bucket labels and refusals.
inline constexpr std::string_view kUsageFiveHours = "5시간";
inline constexpr std::string_view kUsageWeekly = "주간";
inline constexpr std::string_view kUsageMinutes = "분";
inline constexpr std::string_view kUsageHours = "시간";
inline constexpr std::string_view kUsageLimit = "사용 한도";
inline constexpr std::string_view kUsageWeeklyOf = "주간 · ";
inline constexpr std::string_view kUsageWeeklySeparate = "주간 · 별도 한도";
inline constexpr std::string_view kUsageWeeklyOpus = "주간 · Opus";
inline constexpr std::string_view kUsageWeeklySonnet = "주간 · Sonnet";
inline constexpr std::string_view kUsageCodexSignIn = "PC에서 Codex 구독 로그인을 확인해 주세요.";
inline constexpr std::string_view kUsageChooseAgent = "사용량을 조회할 AI를 선택해 주세요.";
// The one-off connector listing of a folder failed.
inline constexpr std::string_view kConnectorsFailed =
    "Claude 커넥터 목록을 불러오지 못했습니다. 다시 시도해 주세요.";

// The program upkeep: a program whose version cannot be read after its pass, and a failed
// install of the private Node.js (a printf format of the error's text), which is only logged.
inline constexpr std::string_view kProgramNotFound =
    "프로그램을 찾지 못했습니다. 잠시 뒤 다시 확인합니다.";
inline constexpr const char* kNodeInstallFailedFormat = "Node.js 설치 실패: %s";
// A pass's step for a program ended by a fault of the server itself (logged in full).
inline constexpr std::string_view kUpkeepFault =
    "프로그램을 확인하지 못했습니다. 다음 확인 때 다시 시도합니다.";
// The registry named no usable latest Claude version.
inline constexpr std::string_view kClaudeLatestUnknown =
    "Claude 최신 버전을 확인하지 못했습니다. 사용할 수 있는 지역인지 확인해 주세요.";
// The installers' refusals.
inline constexpr std::string_view kDownloadFailed = "내려받지 못했습니다 (%d)";
inline constexpr std::string_view kClaudeInfoUnreadable = "Claude 설치 정보를 읽지 못했습니다.";
inline constexpr std::string_view kClaudeNotOfficial =
    "내려받은 Claude가 공식 파일과 달라 설치하지 않았습니다.";
inline constexpr std::string_view kNodeIndexUnreadable = "Node.js 버전 목록을 읽지 못했습니다.";
inline constexpr std::string_view kNodeNotOfficial =
    "내려받은 Node.js가 공식 파일과 달라 설치하지 않았습니다.";
inline constexpr std::string_view kNodeArchiveInvalid = "Node.js 압축 파일이 올바르지 않습니다.";
inline constexpr std::string_view kSignatureUnchecked =
    "내려받은 설치 파일의 서명을 확인하지 못했습니다.";
inline constexpr std::string_view kSignatureMismatch =
    "내려받은 설치 파일의 서명이 맞지 않아 설치하지 않았습니다.";
// A version the registry serves without any signature, refused unless the setting that
// accepts them is on.
inline constexpr std::string_view kUnsignedRefused =
    "서명이 없는 버전이라 설치하지 않았습니다. 서명을 제공하지 않는 레지스트리를 쓴다면 "
    "BREVANT_NPM_ALLOW_UNSIGNED=1로 설정하세요.";
inline constexpr std::string_view kInstallTooLong =
    "설치가 너무 오래 걸려 멈췄습니다. 다음 확인 때 다시 시도합니다.";

// The errors of a one-shot question to the Claude program: no answer within the limit, and
// a run that failed or printed nothing usable.
inline constexpr std::string_view kClaudeLate = "Claude의 답이 시간 안에 오지 않았습니다.";
inline constexpr std::string_view kClaudeNoAnswer = "Claude의 답을 받지 못했습니다.";

}  // namespace brevant
