// The texts the server core shows the user (refusals, default names and notices) and the
// close reasons it gives the page. A text several libraries show lives here, once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/texts.h"

namespace brevant {

// Agent output shown in a conversation (messages, tool inputs and outputs) is cut to this
// many UTF-16 code units.
inline constexpr int64_t kShownTextLimit = 12000;

inline constexpr std::string_view kNeedJSON = "JSON 요청이 필요합니다.";
inline constexpr std::string_view kUnreadableInput = "입력을 읽을 수 없습니다.";
inline constexpr std::string_view kInputTooLong = "입력 내용이 너무 깁니다.";
inline constexpr std::string_view kCheckInput = "입력 내용을 확인해 주세요.";
inline constexpr std::string_view kPageMissing = "앱 화면을 찾을 수 없습니다. 먼저 빌드해 주세요.";
inline constexpr std::string_view kUnsupportedRequest = "지원하지 않는 요청입니다.";
// The answer to a path no route serves.
inline constexpr std::string_view kNoSuchRoute = "요청을 찾을 수 없습니다.";
inline constexpr std::string_view kProgramNotInstalled = "가 이 PC에 설치되어 있지 않습니다.";
// What follows a missing program's name and kProgramNotInstalled: what to install, and the
// setting that points at a program installed elsewhere (a printf format of the program's
// file name and the setting's name).
inline constexpr const char* kInstallProgramFormat =
    " %s 프로그램을 설치하고 로그인한 뒤 서버를 다시 시작해 주세요. 다른 곳에 설치했다면 %s "
    "설정에 그 경로를 적어 주세요.";
// What follows a missing program's name while the upkeep installs it.
inline constexpr std::string_view kProgramBeingInstalled =
    "를 설치하고 있습니다. 1~2분 뒤 다시 눌러 주세요.";
inline constexpr std::string_view kCodexSignInNeeded =
    "PC의 Codex에 ChatGPT 구독 계정으로 로그인해 주세요.";
inline constexpr std::string_view kDefaultPlan = "구독";
inline constexpr std::string_view kBusyMessage = "앞선 요청을 처리 중입니다.";
inline constexpr std::string_view kCancelledMessage = "작업을 시작하기 전에 중단했습니다.";
// The refusal of a state document that cannot be read; the file is left as is.
inline constexpr std::string_view kStateUnreadable =
    "저장된 작업실을 읽을 수 없습니다. 원본을 보존했습니다.";
inline constexpr std::string_view kHostRefused = "허용되지 않은 접속 주소입니다.";
inline constexpr std::string_view kOriginRefused = "이 앱 화면에서 다시 시도해 주세요.";
inline constexpr std::string_view kNotPaired = "PC에서 기기 연결 코드를 발급해 주세요.";
inline constexpr std::string_view kAdminOnly = "PC의 관리 화면에서만 할 수 있습니다.";
inline constexpr std::string_view kTooManyAttempts =
    "연결 시도가 많습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kCodeSpent = "코드가 만료되었거나 이미 사용됐습니다.";
inline constexpr std::string_view kArchivedRefusal = "보관한 대화는 먼저 복원해 주세요.";
inline constexpr std::string_view kStopping = "앱을 종료하는 중입니다.";
inline constexpr std::string_view kDeviceMissing = "기기를 찾을 수 없습니다.";
inline constexpr std::string_view kOwnDevice = "현재 PC 연결은 여기서 해제할 수 없습니다.";
// The line the server prints once it listens (a printf format of the one-time setup
// address, which pairs the browser window that opens it as this PC's own).
inline constexpr const char* kReadyFormat =
    "Brevant Code ready: %s (이 PC의 브라우저에서 이 주소를 열면 관리 화면이 연결됩니다. 한 "
    "번만, 15분 안에 쓸 수 있습니다.)";
inline constexpr std::string_view kAlreadyRunning =
    "이 작업실이 이미 실행 중입니다. 기존 창을 사용해 주세요.";
// Close reasons of `closeDevice`, given by the routes that remove or replace a device.
inline constexpr std::string_view kDeviceRevoked = "Device revoked";
inline constexpr std::string_view kDeviceReplaced = "Device replaced";
// The labels and descriptions of the permission choices of Codex and Claude.
inline constexpr std::string_view kWorkspaceLabel = "작업 폴더";
inline constexpr std::string_view kWorkspaceDescription =
    "작업 폴더를 수정할 수 있고, 범위를 벗어나는 작업은 확인합니다.";
inline constexpr std::string_view kReadOnlyLabel = "읽기 전용";
inline constexpr std::string_view kReadOnlyDescription =
    "파일 변경과 실행 권한이 필요한 작업은 확인합니다.";
inline constexpr std::string_view kFullAccessLabel = "전체 접근";
inline constexpr std::string_view kCodexFullAccessDescription =
    "PC 전체 파일과 네트워크에 접근하며 작업 승인 없이 실행합니다.";
inline constexpr std::string_view kManualLabel = "직접 승인";
inline constexpr std::string_view kManualDescription = "권한이 필요한 도구 실행을 직접 승인합니다.";
inline constexpr std::string_view kAcceptEditsLabel = "편집 허용";
inline constexpr std::string_view kAcceptEditsDescription =
    "파일 편집을 허용하고 다른 작업은 확인합니다.";
inline constexpr std::string_view kPlanModeLabel = "계획 모드";
inline constexpr std::string_view kPlanModeDescription = "변경을 실행하기 전에 계획을 세웁니다.";
inline constexpr std::string_view kClaudeFullAccessDescription =
    "PC 전체 파일과 명령 실행을 승인 없이 허용합니다.";
// validateSettings' refusals.
inline constexpr std::string_view kModelUnavailable = "현재 사용할 수 있는 모델을 선택해 주세요.";
inline constexpr std::string_view kEffortUnavailable =
    "이 모델에서 지원하는 노력 수준을 선택해 주세요.";
inline constexpr std::string_view kPermissionUnavailable = "권한을 다시 선택해 주세요.";
// The first part of every standing instruction while the Korean-answers preference is on.
inline constexpr std::string_view kKoreanAnswers =
    "Always write everything the user sees in Korean (한국어), whatever language the code, "
    "tool output, files or earlier messages use: replies, the short progress notes between "
    "steps, to-do and task list items (their titles and descriptions), plans and questions. "
    "Keep code, commands, file paths, identifiers and quoted text as they are.";
inline constexpr std::string_view kDefaultDeviceName = "연결된 기기";
inline constexpr std::string_view kDefaultPCName = "내 PC";
// Labels that earlier versions gave by default and the load-time clean-up rewrites.
inline constexpr std::string_view kOldPhoneLabel = "내 휴대폰";
inline constexpr std::string_view kRelaySuffix = " · 릴레이";
inline constexpr std::string_view kAndroidPhone = "안드로이드 폰";
inline constexpr std::string_view kStatusUnknown =
    "Claude 로그인 상태를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kStatusUnreadable =
    "Claude 로그인 상태를 읽지 못했습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kClaudeSignedOut =
    "Claude 로그인이 만료되거나 해제되었습니다. 앱의 ‘Claude 다시 연결’을 눌러 기존 구독 "
    "계정으로 로그인한 뒤, 이 대화에서 다시 보내 주세요.";
// workspaceFolder's refusals.
inline constexpr std::string_view kChooseFolder = "PC의 작업 폴더를 선택해 주세요.";
inline constexpr std::string_view kNotAFolder = "작업 폴더가 아닙니다.";
// The folder browser's answers about a folder it cannot show.
inline constexpr std::string_view kFolderMissing = "폴더가 없습니다. 경로를 확인해 주세요.";
inline constexpr std::string_view kWorkspaceRootMissing =
    "기본 작업 폴더가 아직 없습니다. 만들거나 다른 폴더를 입력해 주세요.";
inline constexpr std::string_view kFolderUnreadable = "폴더를 읽을 수 없습니다.";
inline constexpr std::string_view kWorkspaceRootNotMade = "기본 작업 폴더를 만들지 못했습니다.";
// The lead of a conversation's creation that failed in the words of an agent or the system.
inline constexpr std::string_view kConversationNotMade = "대화를 만들지 못했습니다: ";
inline constexpr std::string_view kQueueInterrupted =
    "앱이 전송 중 종료되었습니다. 대화에 도착했는지 확인해 주세요.";
inline constexpr std::string_view kPlanInterrupted =
    "앱이 실행 준비 중 종료되었습니다. 실행 대화의 내용을 확인해 주세요.";
// The title of a conversation nobody named yet; its first message names it.
inline constexpr std::string_view kNewConversationTitle = "새 대화";
inline constexpr std::string_view kChooseAgent = "AI를 선택해 주세요.";
inline constexpr std::string_view kChildTitleSuffix = " · 하위 작업";
inline constexpr std::string_view kHelperOnlyRename =
    "보조 대화는 원래 대화에서 이어서 지시할 수 있습니다.";
inline constexpr std::string_view kOutdatedPage =
    "화면이 업데이트되었습니다. 새로고침 후 채팅으로 보내 주세요.";
inline constexpr std::string_view kAnswerTheQuestion = "질문에 답변해 주세요.";
inline constexpr std::string_view kNotEditedLead =
    "이 메시지는 AI의 기억에서 그 지점을 찾지 못해 고칠 수 없었습니다. 고친 내용을 입력창에 넣어 "
    "두었으니 새 메시지로 보내 주세요. (";
inline constexpr std::string_view kSameFolderBusy =
    "같은 폴더에서 진행 중인 작업이 끝난 뒤 파일을 변경해 주세요.";
inline constexpr std::string_view kPermissionNotNeeded = "이 컴퓨터에서는 필요 없는 권한입니다.";
// The answer to a page of an older build that still speaks the terminal messages.
inline constexpr std::string_view kRefreshNotice = "화면이 업데이트되었습니다. 새로고침해 주세요.";
// The label of a device paired without one.
inline constexpr std::string_view kNewDeviceLabel = "새 기기";
inline constexpr std::string_view kUnsupportedAttachment = "지원하지 않는 첨부 요청입니다.";
inline constexpr std::string_view kAttachToOriginal = "원래 대화에 첨부해 주세요.";
inline constexpr std::string_view kHelperConnectors = "보조 대화는 원래 대화에서 바꿀 수 있습니다.";
// Refusals of the workspace views of a conversation.
inline constexpr std::string_view kUnsupportedFileRequest = "지원하지 않는 파일 요청입니다.";
inline constexpr std::string_view kChooseBaseAgain = "비교 기준을 다시 선택해 주세요.";
// The refusal of a sign-in request whose action is unknown.
inline constexpr std::string_view kCheckSignInRequest = "로그인 요청을 확인해 주세요.";

// Background tasks of a conversation: the refusals of the background-task rows.
inline constexpr std::string_view kCheckTaskRequest = "작업 요청을 확인해 주세요.";
inline constexpr std::string_view kUnsupportedTaskRequest = "지원하지 않는 작업입니다.";

// ---- the account server ----
// The signed-in account changed while a request of the page waited for the account server.
inline constexpr std::string_view kSignInChanged = "로그인이 바뀌었습니다.";
// The account route was sent an action it does not know.
inline constexpr std::string_view kCheckAccountRequest = "계정 요청을 확인해 주세요.";

// ---- messages to the user's other PCs, as the agents read them ----
inline constexpr std::string_view kNoOtherComputer =
    "No other computer is connected yet. The user first opens it once from 내 컴퓨터 on this "
    "computer (and allows it on that one).";
inline constexpr std::string_view kNoConnectionYet =
    " yet. The user opens it once from 내 컴퓨터 on this computer (and allows it there); then "
    "send again.";

}  // namespace brevant
