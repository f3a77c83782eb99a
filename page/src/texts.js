// The page's interface texts. Texts the server also uses are copied byte for byte.

export const APP_NAME = "브레반트 코드";

// Pairing and connection
export const PAIRING = "이 PC와 연결하는 중입니다…";
export const PAIR_FAILED_TITLE = "연결 주소를 사용할 수 없습니다";
export const PAIR_EXPIRED_BODY =
  "이 연결 주소는 만료되었거나 이미 사용됐습니다. 연결 주소는 한 번만, 15분 안에 쓸 수 있습니다.";
export const PAIR_AGAIN_HINT =
  "PC에서 브레반트 코드를 다시 실행하면 새 연결 주소가 열립니다.";
export const PAIR_ERROR_TITLE = "연결하지 못했습니다";
export const UNPAIRED_TITLE = "이 브라우저는 아직 연결되지 않았습니다";
export const UNPAIRED_BODY =
  "PC에서 브레반트 코드를 실행하면 표시되는 연결 주소를 이 브라우저에서 열어 주세요.";
// The close reasons the server gives the feed when it removes or replaces this device.
export const CLOSE_REPLACED = "Device replaced";
export const CLOSE_REVOKED = "Device revoked";
export const REVOKED_TITLE = "이 화면의 연결이 끝났습니다";
export const REPLACED_BODY = "다른 창에서 이 PC를 다시 연결했습니다. 지금 쓰는 창에서 계속해 주세요.";
export const REVOKED_BODY = "이 기기의 연결이 해제되었습니다.";
export const EXPIRED_BODY = "이 기기의 연결이 만료되었습니다.";
export const SERVER_UNREACHABLE = "PC의 브레반트 코드에 연결할 수 없습니다.";
export const RETRY = "다시 시도";
export const RELOAD = "새로고침";
export const PAGE_UPDATED = "화면이 업데이트되었습니다. 새로고침해 주세요.";
export const FEED_LIVE = "연결됨";
export const CONNECTION = "PC 연결 상태";
export const FEED_CONNECTING = "연결하는 중…";
export const FEED_RETRYING = "연결이 끊겼습니다. 다시 연결하는 중…";
export const REQUEST_FAILED = "요청을 처리하지 못했습니다.";
export const OFFLINE = "PC에 연결할 수 없습니다. 잠시 후 다시 시도해 주세요.";

// The list
export const NEW_CONVERSATION = "새 대화";
export const CONVERSATIONS = "대화";
export const ARCHIVE = "보관함";
export const BACK_TO_LIST = "대화 목록";
export const NO_CONVERSATIONS = "아직 대화가 없습니다. 새 대화를 시작해 보세요.";
export const NO_ARCHIVED = "보관한 대화가 없습니다.";
export const UNREAD = "읽지 않음";
export const PICK_CONVERSATION = "왼쪽에서 대화를 고르거나 새 대화를 시작해 주세요.";
export const HELPER_BADGE = "보조";

export const AGENTS = { claude: "Claude", codex: "Codex" };

export const STATUS = {
  idle: "대기",
  running: "작업 중",
  approval: "확인 필요",
  stopping: "중단하는 중",
  connecting: "시작하는 중",
  unknown: "알 수 없음",
};

export const PHASE = {
  responding: "답변을 쓰는 중",
  thinking: "생각하는 중",
  tool: "도구를 실행하는 중",
  working: "작업하는 중",
};

// Creating a conversation
export const CREATE_TITLE = "새 대화 시작";
export const CHOOSE_AGENT = "AI";
export const CHOOSE_FOLDER = "작업 폴더";
export const AGENT_STATE = {
  checking: "확인하는 중",
  missing: "설치되지 않음",
  signedOut: "로그인 필요",
  ready: "사용 가능",
};
export const TYPE_FOLDER = "폴더 경로 입력";
export const OPEN_FOLDER = "열기";
export const FOLDER_NOT_ABSOLUTE = "/로 시작하는 전체 경로를 입력해 주세요.";
export const MAKE_ROOT = "작업 폴더 만들기";
export const ROOT_MISSING = "작업 폴더가 아직 없습니다. 만들면 바로 쓸 수 있습니다.";
export const BROWSE_FOLDERS = "다른 폴더 찾아보기";
export const UP_FOLDER = "상위 폴더";
export const USE_THIS_FOLDER = "이 폴더 사용";
export const NO_SUBFOLDERS = "하위 폴더가 없습니다.";
export const NO_WORKSPACES = "작업 폴더 목록이 비어 있습니다. 다른 폴더를 찾아보세요.";
export const TITLE_OPTIONAL = "제목 (선택)";
export const CREATE = "만들기";
export const CANCEL = "취소";
export const PICK_A_FOLDER = "작업 폴더를 선택해 주세요.";
export const LOADING = "불러오는 중…";

// A conversation
export const RENAME = "이름 바꾸기";
export const SAVE = "저장";
export const ARCHIVE_ACTION = "보관";
export const RESTORE = "복원";
export const STOP = "중단";
export const ARCHIVED_NOTE = "보관한 대화입니다. 복원하면 이어서 쓸 수 있습니다.";
export const DELETED_NOTE = "휴지통에 있는 대화입니다. 복원하면 이어서 쓸 수 있습니다.";
export const HELPER_NOTE = "보조 대화는 원래 대화에서 이어서 지시할 수 있습니다.";
export const CONVERSATION_TEXT = "대화 내용";
export const EMPTY_CONVERSATION = "메시지를 보내 대화를 시작하세요.";
export const FOLDER_LABEL = "폴더";
export const RENAME_LABEL = "새 대화 이름";

export const ROLE = {
  user: "나",
  assistant: "AI",
  system: "알림",
};
export const THINKING = "생각";
export const TOOL_INPUT = "입력";
export const TOOL_OUTPUT = "결과";
export const TOOL_STATUS = {
  preparing: "준비 중",
  running: "실행 중",
  completed: "완료",
  failed: "실패",
  // A tool still open when its run ended: the run was stopped or broke off.
  unknown: "중단됨",
};
export const FROM_CONVERSATION = "다른 대화에서";
export const FROM_PC = "다른 PC에서";

// Composer
export const PLACEHOLDER_IDLE = "메시지를 입력하세요 (Enter로 보내기, Shift+Enter로 줄바꿈)";
export const PLACEHOLDER_TOUCH = "메시지를 입력하세요";
export const MESSAGE_BOX = "보낼 메시지";
export const PLACEHOLDER_BUSY = "작업 중입니다. 대기열에 넣거나 지금 보낼 수 있습니다.";
export const SEND = "보내기";
export const QUEUE = "대기열에 넣기";
export const SEND_NOW = "지금 보내기";
export const EMPTY_MESSAGE = "메시지 내용을 입력해 주세요.";
export const SEND_FAILED = "보내지 못했습니다";
export const SEND_AGAIN = "다시 보내기";
export const NEW_MESSAGES = "새 메시지";

// Markdown
export const COPY = "복사";
export const COPIED = "복사했습니다";
export const COPY_FAILED = "복사하지 못했습니다";

// Queue
export const QUEUE_TITLE = "대기열";
export const QUEUE_PAUSED = "일시정지";
export const QUEUE_PAUSED_WHY = {
  stopped: "작업을 중단해서 대기열이 일시정지되었습니다. 재개하면 이어서 보냅니다.",
  failed: "오류가 생겨 대기열이 일시정지되었습니다. 확인한 뒤 재개해 주세요.",
  other: "대기열이 일시정지되었습니다. 앱을 다시 시작했거나 일시정지를 눌렀을 때 멈춥니다. 재개하면 이어서 보냅니다.",
};
export const PAUSE = "일시정지";
export const RESUME = "재개";
export const EDIT = "수정";
export const REMOVE = "삭제";
export const QUEUE_STATUS = {
  waiting: "대기",
  dispatching: "보내는 중",
  failed: "실패",
};

// Cards
export const ALLOW = "허용";
export const DENY = "거절";
export const ANSWER = "답변 보내기";
export const OTHER_ANSWER = "직접 입력";
export const ANSWER_EACH = "각 질문에 답변해 주세요.";
export const QUESTION_TITLE = "AI의 질문";
export const DISMISS = "닫기";
export const DECIDED = {
  allowed: "허용했습니다",
  denied: "거절했습니다",
  answered: "답변했습니다",
  dismissed: "질문을 닫았습니다",
};
export const PLAN_CARD_NOTE = "계획 카드는 이 화면에서 아직 처리할 수 없습니다.";
