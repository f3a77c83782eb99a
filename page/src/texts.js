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

// What a desktop notification says needs the user, after the agent's name.
export const NOTICE = {
  done: "작업 완료",
  failed: "작업 오류",
  approval: "작업 승인 필요",
  question: "질문에 답변 필요",
  plan: "계획 검토 필요",
};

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
// The desktop shell's own folder dialog.
export const PICK_FOLDER = "폴더 찾아보기";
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
export const ANSWER_STOPPED = "여기서 중단했습니다";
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
export const CODE_BLOCK = (lang) => (lang ? `코드 (${lang})` : "코드");
export const COPY = "복사";
export const COPIED = "복사했습니다";
export const COPY_FAILED = "복사하지 못했습니다";

// Queue
export const QUEUE_TITLE = "대기열";
export const QUEUE_PAUSED = "일시정지";
export const QUEUE_UNFOLD = "펼치기";
export const QUEUE_FOLD = "접기";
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

// History of a conversation
export const EDIT_MESSAGE = "메시지 고치기";
export const EDITED_MESSAGE = "고친 메시지";
export const REWIND = "여기로 되감기";
export const REWINDING = "되감는 중…";
export const RESTART = "새 대화로 다시 시작";
export const RESTARTING = "새 대화를 만드는 중…";
export const REWIND_HELP =
  "되감기는 이 메시지 뒤의 대화를 지우고 고친 메시지로 이어 갑니다. 다시 시작은 이 대화를 그대로 두고 새 대화에서 이어 갑니다.";
export const REWIND_FELL_BACK = "AI의 기억에서 그 지점을 찾지 못해, 고친 메시지로 새 대화를 시작했습니다.";
export const FORK = "여기서 갈라지기";
export const FORKING = "새 대화로 복사하는 중…";
export const TRANSLATE = "한국어로 번역";
export const TRANSLATING = "번역하는 중…";
export const HIDE_TRANSLATION = "번역 닫기";
export const TRANSLATION = "한국어 번역";
export const HANDOFF = "새 대화로 넘기기";
export const HANDOFF_CONFIRM = "AI가 지금까지의 작업을 정리한 메모를 쓰고, 그 메모로 새 대화를 시작합니다. 이 대화는 보관됩니다. 계속할까요?";
export const HANDOFF_ASKING = "요청하는 중…";
export const HANDOFF_STATUS = {
  writing: "AI가 넘겨줄 메모를 쓰는 중입니다…",
  starting: "새 대화를 시작하는 중입니다…",
  done: "새 대화로 넘겼습니다.",
  failed: "새 대화로 넘기지 못했습니다.",
};
export const OPEN_FRESH = "새 대화 열기";

// Sections and sub-conversations in the list
export const NEW_SECTION = "섹션";
export const SECTION = "섹션";
export const SECTION_NAME = "섹션 이름";
export const SECTION_NAME_NEEDED = "섹션 이름을 입력해 주세요.";
export const NO_SECTION = "섹션 없음";
export const NO_SECTIONS_YET = "섹션이 아직 없습니다. 목록 아래의 ‘+ 섹션’으로 만들 수 있습니다.";
export const DELETE_SECTION = "섹션 삭제";
export const DELETE_SECTION_CONFIRM = (name) => `‘${name}’ 섹션을 삭제할까요? 안의 대화는 섹션 없음으로 옮겨집니다.`;
export const SECTION_MENU = (name) => `${name} 섹션 메뉴`;
export const MOVE_TO_SECTION = "이 대화를 옮길 섹션";
export const CHILD_BADGE = "하위";
export const OVERLAP_MARK = "다른 대화와 같은 파일을 고쳤습니다";
export const SCREENS = "화면";
export const MORE_ACTIONS = "대화 메뉴";
export const REPORT_TO_PARENT = "상위 대화로 결과 보내기";
export const REPORT_SENT = "상위 대화로 결과를 보냈습니다.";
export const SENDING = "보내는 중…";
export const STARTING = "시작하는 중…";
export const STOPPING = "중단하는 중…";
export const SAVING = "저장하는 중…";
export const DISMISSING = "닫는 중…";
export const CANCELLING = "취소하는 중…";

// Offers, plans and suggestions
export const OFFER_TITLE = "하위 대화 제안";
export const OFFER_PROMPT = "새 대화에 보낼 내용";
export const CHILD_AGENT = "맡길 AI";
export const START_CHILD = "하위 대화 시작";
export const CHILD_STARTED = (title) => `하위 대화를 시작했습니다: ${title}`;
export const PLAN_TITLE = "실행할 계획";
export const PLAN_WHERE = "실행할 곳";
export const PLAN_HERE = "이 대화에서";
export const PLAN_CHILD = "새 하위 대화에서";
export const PLAN_START = "실행 시작";
export const PLAN_REVISE = "계획 고쳐 달라고 하기";
export const PLAN_REVISE_PREFIX = "계획에서 고칠 점: ";
export const PLAN_STATUS = { starting: "계획 실행을 준비하는 중…" };
export const PROPOSAL_TITLE = "AI가 제안한 계획";
export const RECOMMENDED = "추천";
export const GO_AHEAD = "진행";
export const CHANGE_PLAN = "수정";
export const GO_AHEAD_MESSAGE = "진행해 주세요.";
export const CHANGE_PLAN_PREFIX = "계획을 이렇게 바꿔 주세요: ";
export const PROPOSAL_CLOSED = "이 계획 이후에 대화가 이어져 버튼이 닫혔습니다.";
export const SUGGESTION = "추천 답장";
export const OVERLAP_TITLE = "다른 대화에서도 같은 파일을 고쳤습니다";
export const OVERLAP_LIVE = "지금 고치는 중";
export const OVERLAP_TOLD = "AI에게 알렸습니다";

// A running conversation
export const HOURS = "시간";
export const MINUTES = "분";
export const SECONDS = "초";

// The conversation's tools
export const TOOLS = "도구";
export const CONVERSATION_TOOLS = "대화 도구";
export const AGENT_SETTINGS = "AI 설정";
export const MODEL = "모델";
export const DEFAULT_MODEL = "기본 모델";
export const EFFORT = "노력 수준";
export const DEFAULT_EFFORT = "기본";
export const EFFORTS = { minimal: "최소", low: "낮음", medium: "보통", high: "높음", xhigh: "매우 높음", max: "최대" };
export const PERMISSION = "권한";
export const PERMISSIONS = {
  manual: "직접 승인",
  acceptEdits: "편집 허용",
  plan: "계획 모드",
  bypassPermissions: "전체 접근",
  workspace: "작업 폴더",
  readOnly: "읽기 전용",
  full: "전체 접근",
};
export const SAVE_SETTINGS = "설정 저장";
// The model and permission at hand in the composer and in the create dialog.
export const RUN_SETTINGS = "모델과 권한";
export const CONNECTORS = "커넥터";
export const NO_CONNECTORS = "이 대화에서 쓸 수 있는 커넥터가 없습니다.";
export const CONNECTOR_STATUS = { connected: "연결됨", failed: "연결 실패", pending: "연결하는 중", "needs-auth": "인증 필요", disabled: "꺼짐" };
export const BACKGROUND_TASKS = "백그라운드 작업";
export const BACKGROUND_TASK = "이름 없는 작업";
export const NO_TASKS = "백그라운드에서 실행 중인 작업이 없습니다.";
export const TASK_OUTPUT = "작업 출력의 마지막 부분";
export const TASK_STATE = { running: "실행 중", finished: "끝남", failed: "실패", stopped: "멈춤", unknown: "상태 모름" };
export const LOCAL_SERVERS = "개발 서버";
export const NO_SERVERS = "이 폴더에서 실행 중인 개발 서버가 없습니다.";
export const OPEN_SERVER = "열기";
export const PULL_REQUESTS = "풀 리퀘스트";
export const NO_PULLS = "AI가 연 풀 리퀘스트가 없습니다.";
export const PULL_STATE = { OPEN: "열림", MERGED: "병합됨", CLOSED: "닫힘", unknown: "확인 전" };
export const REFRESH = "다시 불러오기";

// Skills in the composer
export const SKILLS = "스킬";
export const NO_SKILLS = "맞는 스킬이 없습니다.";

// The agents screen
export const AGENTS_SCREEN = "AI 연결";
export const SIGN_IN = "로그인";
export const SIGN_IN_AGAIN = "다시 로그인";
export const SIGN_IN_STARTING = "로그인을 준비하는 중…";
export const SIGN_IN_PREPARING = "로그인 주소를 받는 중…";
export const SIGN_IN_BUSY = "다른 로그인이 진행 중입니다…";
export const CLAUDE_SIGN_IN_STEPS = "로그인 페이지를 열어 로그인한 뒤, 페이지에 나온 코드를 아래에 붙여 넣어 주세요.";
export const CODEX_SIGN_IN_STEPS = "로그인 페이지를 열고 아래 코드를 입력해 주세요.";
export const OPEN_SIGN_IN_PAGE = "로그인 페이지 열기";
export const SIGN_IN_CODE = "로그인 코드";
export const SIGN_IN_CODE_NEEDED = "로그인 코드를 붙여 넣어 주세요.";
export const SEND_CODE = "코드 보내기";
export const DEVICE_CODE = "기기 코드";
export const SIGN_IN_WAITING = "로그인을 기다리는 중…";
export const VERIFYING = "확인하는 중…";
export const SIGN_IN_DONE = "로그인했습니다.";
export const SIGN_IN_CANCELLED = "로그인을 취소했습니다.";
export const VERSION = "버전";
export const UNKNOWN_VERSION = "알 수 없음";
export const PROGRAM_STATE = { installing: "설치하는 중", updating: "업데이트하는 중" };
export const PROGRAM_DEFERRED = "작업 중이라 업데이트를 미뤘습니다.";
// A program version that the registry served without a signature, accepted by the setting.
export const PROGRAM_UNSIGNED = "서명 없이 설치됨";
export const CHECKED_AT = "확인:";
// The server's phrases about a sign-in (byte for byte) and what each becomes beside the
// agent's sign-in button, away from it, and in a conversation; the page's button is "로그인".
export const SIGN_IN_PHRASES = [
  {
    said: "앱의 ‘Claude 다시 연결’을 눌러",
    card: "‘로그인’을 눌러",
    elsewhere: `‘${AGENTS_SCREEN}’ 화면에서 Claude의 ‘로그인’을 눌러`,
    conversation: `‘${AGENTS_SCREEN}’ 화면에서 Claude의 ‘로그인’을 눌러`,
  },
  { said: "로그인한 뒤, 이 대화에서 다시 보내 주세요.", card: "로그인해 주세요.", elsewhere: "로그인해 주세요." },
  { said: "다시 연결을 눌러", card: "‘로그인’을 눌러", elsewhere: `‘${AGENTS_SCREEN}’ 화면의 ‘로그인’을 눌러` },
  { said: "다시 연결해 주세요.", card: "다시 로그인해 주세요.", elsewhere: "다시 로그인해 주세요." },
];
// Installing an agent program that is missing.
export const INSTALL = "설치";
export const INSTALLING = "설치하는 중…";
export const INSTALL_ABOUT = (agent, others) =>
  `‘설치’를 누르면 인터넷에서 ${agent} 프로그램을 내려받아 이 PC에 설치합니다. 내려받는 양은 수백 MB가 될 수 있고, 몇 분 걸릴 수 있습니다.` +
  (others ? ` 이미 설치된 ${others}도 새 버전이 있으면 함께 업데이트합니다.` : "");
export const INSTALL_MANUAL = "직접 설치하기";
export const INSTALL_MANUAL_STEPS = "터미널에서 아래 명령으로 설치한 뒤 브레반트 코드를 다시 시작해 주세요.";
export const INSTALL_COMMAND = { claude: "npm install -g @anthropic-ai/claude-code", codex: "npm install -g @openai/codex" };
// A program installed whose account the server has not read again yet.
export const PROGRAM_ARRIVED = "설치를 마쳤습니다. 로그인 상태를 확인하는 중입니다.";
// The server says a missing program "is being installed" whenever its upkeep is on, also
// after the upkeep's pass ended without installing it; the page says that only while an
// install runs, and otherwise that the program is not there.
export const PROGRAM_BEING_INSTALLED = "를 설치하고 있습니다. 1~2분 뒤 다시 눌러 주세요.";
export const PROGRAM_NOT_INSTALLED = (agent) => `${agent}가 이 PC에 설치되어 있지 않습니다.`;
export const CHECK_UPDATES_ABOUT =
  "‘업데이트 확인’은 Claude와 Codex 프로그램의 새 버전을 찾아, 있으면 인터넷에서 내려받아 설치합니다. 설치되지 않은 프로그램은 새로 설치합니다. 내려받는 양은 수백 MB가 될 수 있습니다.";
export const CHECK_UPDATES = "업데이트 확인";
export const CHECKING_PROGRAMS = "업데이트를 확인하는 중…";
export const USAGE = "구독 사용량";
export const REMAINING = "남음";
export const RESETS_AT = "초기화:";
export const NO_USAGE = "사용량 정보가 없습니다.";

// Preferences
export const PREFERENCES = "설정";
export const PREFERENCES_NOTE = "모든 대화에 적용됩니다. 바꾼 설정은 다음에 AI가 시작할 때부터 쓰입니다.";
export const AGENT_PREFERENCES = "AI 프로그램";
export const PREF = {
  koreanAnswers: ["한국어로 답하기", "AI가 화면에 보이는 모든 글을 한국어로 씁니다."],
  suggestions: ["추천 답장", "AI의 답 다음에 보낼 만한 메시지를 추천합니다."],
  workHabits: ["확인하고 보고하기", "끝났다고 하기 전에 직접 실행해 확인하고, 정해진 순서로 보고합니다."],
  plainWords: ["쉬운 말로 설명", "코드를 읽지 않는 사람도 알 수 있게 설명합니다."],
  keepAwake: ["PC 깨어 있게 하기", "브레반트 코드가 실행 중인 동안 PC가 잠자기에 들어가지 않게 합니다."],
  claudeChrome: ["Claude 브라우저 도구", "Claude가 Chrome을 써서 웹 페이지를 확인할 수 있습니다."],
  codexChrome: ["Codex 컴퓨터 사용 도구", "Codex가 기본 제공되는 컴퓨터 사용 도구를 씁니다."],
  claudeHooks: ["Claude 자체 훅", "Claude에 직접 설정한 훅을 켜 둡니다."],
  codexHooks: ["Codex 자체 훅", "Codex에 직접 설정한 훅을 켜 둡니다."],
  planFirst: ["먼저 계획 제안", "AI가 바꾸기 전에 계획을 먼저 보여 줄 때"],
};
export const PLAN_FIRST = { always: "항상", big: "큰 작업만", off: "하지 않음" };

// Children and deleting from a conversation's menu
export const NEW_CHILD = "하위 대화 만들기";
export const DELETE_CONVERSATION = "대화 삭제";
export const DELETING = "삭제하는 중…";
export const DELETE_QUESTION = "이 대화를 삭제할까요? 삭제한 대화는 되돌릴 수 없습니다.";
export const DELETE_FAMILY_QUESTION = (n) => `이 대화에는 하위 대화가 ${n}개 있습니다. 함께 삭제하거나, 하위 대화는 남겨 둘 수 있습니다. 삭제한 대화는 되돌릴 수 없습니다.`;
export const DELETE_WITH_CHILDREN = "하위 대화까지 삭제";
export const DELETE_KEEP_CHILDREN = "이 대화만 삭제";

// Work copies
export const SEPARATE_COPY = "따로 작업 공간(폴더 사본)에서 하기";
export const SEPARATE_COPY_HELP = "원래 폴더는 합치기 전까지 바뀌지 않습니다.";
export const WORK_COPY_CHECKING = "작업 공간을 만들 수 있는지 확인하는 중…";
export const WORK_COPY_BADGE = "작업 공간";
export const WORK_COPY_MOVE = "작업 공간으로 옮기기";
export const WORK_COPY_MERGE = "원래 폴더에 합치기";
export const WORK_COPY_DISCARD = "사본 버리기";
export const WORK_COPY_MERGING = "합치는 중…";
export const WORK_COPY_DISCARDING = "버리는 중…";
export const WORK_COPY_MOVING = "옮기는 중…";
export const WORK_COPY_DISCARD_QUESTION = "이 작업 공간의 바뀐 내용을 모두 버리고 대화를 보관합니다. 원래 폴더는 바뀌지 않습니다. 버릴까요?";
export const WORK_COPY_MERGED = (n) => `원래 폴더에 파일 ${n}개를 합쳤습니다.`;
export const WORK_COPY_CONFLICTS = "양쪽이 같은 곳을 고친 파일이 있어 합치지 못했습니다. 작업 공간 쪽 파일에 충돌 표시를 넣었고, AI에게 정리를 부탁했습니다:";

// Compare
export const COMPARE_ENTRY = "Claude와 Codex에게 함께 맡기기";
export const COMPARE_BACK = "한 AI에게 맡기기";
export const COMPARE_REQUEST = "맡길 일";
export const COMPARE_MODE = "방식";
export const COMPARE_MODES = {
  build: ["만들기", "두 AI가 각자 작업 공간에서 끝까지 만들고, 하나를 골라 원래 폴더에 합칩니다."],
  plan: ["계획만", "두 AI가 계획만 세우고, 마음에 드는 계획의 대화를 남깁니다."],
};
export const COMPARE_START = "함께 맡기기";
export const COMPARE_TITLE = "비교";
export const COMPARE_OPEN = "비교 화면";
export const COMPARE_OPEN_SIDE = "대화 열기";
export const COMPARE_WAITING = "두 AI가 일을 마친 뒤에 판정을 받거나 고를 수 있습니다.";
export const COMPARE_GONE = "이 비교는 이미 끝났습니다.";
export const COMPARE_ENDED_PICKED = (agent) => `${agent} 쪽을 골라 비교를 마쳤습니다.`;
export const COMPARE_ENDED_DROPPED = "두 결과를 모두 버려 비교를 마쳤습니다. 두 대화는 보관함에 있습니다.";
export const COMPARE_OPEN_KEPT = "고른 대화 열기";
export const COMPARE_ANSWER_THERE = "대화에서 확인하기";
export const COMPARE_JUDGE = "AI 판정 받기";
export const COMPARE_JUDGING = "판정하는 중…";
export const COMPARE_DROP = "둘 다 버리기";
export const COMPARE_PICK_BUILD = "이 결과 고르기";
export const COMPARE_PICK_PLAN = "이 계획 고르기";
export const COMPARE_PICKING = "고르는 중…";
export const COMPARE_DROPPING = "버리는 중…";
export const COMPARE_CONFIRM = "이대로 하기";
export const COMPARE_WILL_PICK_BUILD = (mine, other) => `${mine}의 작업 공간을 원래 폴더에 합치고, ${other}의 작업 공간과 대화는 지웁니다.`;
export const COMPARE_WILL_PICK_PLAN = (mine, other) => `${mine}의 대화를 남기고, ${other}의 대화는 멈춘 뒤 지웁니다.`;
export const COMPARE_WILL_DROP = "두 작업 공간을 모두 버리고 두 대화를 보관합니다. 원래 폴더는 바뀌지 않습니다.";
export const COMPARE_DROPPED = "두 작업 공간을 버렸습니다.";
export const VERDICT_TITLE = "AI 판정";
export const VERDICT_PICK = { claude: "Claude 쪽을 추천합니다", codex: "Codex 쪽을 추천합니다", either: "어느 쪽을 골라도 괜찮습니다", "": "추천을 받지 못했습니다" };
export const VERDICT_FILES = "바뀐 파일";
export const VERDICT_ADDED = "추가한 줄";
export const VERDICT_REMOVED = "지운 줄";
export const VERDICT_SIDE = "AI";

// The workspace pane: files, changes and the trash of a conversation's folder
export const FILES = "파일";
export const FILES_PANE = "작업 폴더";
export const FILES_TAB = "파일";
// What a tool card asks to run, named before it: a command, or the file a tool works on.
export const CALL_KIND = { command: "명령", file: FILES };
export const FULL_INPUT = "전체 입력 보기";
export const CHANGES_TAB = "바뀐 파일";
export const TRASH_TAB = "휴지통";
export const FILE_SEARCH = "파일 이름으로 찾기";
export const FILE_TREE = "폴더 내용";
export const SEARCH_TRUNCATED = "찾은 파일이 많아 일부만 보여 줍니다. 더 자세히 적어 주세요.";
export const LIST_TRUNCATED = "항목이 많아 일부만 보여 줍니다.";
export const NO_FILES = "파일이 없습니다.";
export const NO_MATCHES = "맞는 파일이 없습니다.";
export const EMPTY_FOLDER = "빈 폴더입니다.";
export const PREVIEW = "미리보기";
export const PREVIEW_CLOSE = "미리보기 닫기";
export const PREVIEW_LARGE = (size) => `파일이 너무 커서 미리 볼 수 없습니다 (${size}).`;
export const FILE_ACTIONS = (name) => `${name} 작업`;
export const FILE_RENAME = "이름 바꾸기";
export const FILE_NEW_NAME = "새 이름";
export const FILE_TRASH = "휴지통으로";
export const FILE_RESTORE = "되살리기";
export const FILE_RESTORED = (p) => `${p}을(를) 되살렸습니다.`;
export const TRASH_EMPTY = "휴지통이 비어 있습니다.";
export const BASE_GIT = "최근 커밋과 비교";
export const BASE_SNAPSHOT = "저장한 기준과 비교";
export const BASE_CHOICE = "비교 기준";
export const SAVE_BASELINE = "지금 상태를 기준으로 저장";
export const SAVING_BASELINE = "저장하는 중…";
export const BASELINE_SAVED = (n) => `파일 ${n}개를 기준으로 저장했습니다.`;
export const BASELINE_AT = "저장한 기준:";
export const NEEDS_BASELINE = "비교할 기준이 없습니다. 지금 상태를 기준으로 저장해 주세요.";
export const NO_CHANGES = "바뀐 파일이 없습니다.";
export const CHANGES_TRUNCATED = "바뀐 파일이 많아 1,000개까지만 보여 줍니다.";
export const CHANGE_STATUS = {
  added: ["+", "추가"],
  modified: ["~", "수정"],
  deleted: ["−", "삭제"],
  conflict: ["!", "충돌"],
};
export const DIFF_ADDED = "추가된 줄";
export const DIFF_REMOVED = "지운 줄";
export const DIFF_OLD_LINE = "이전 줄 번호";
export const DIFF_NEW_LINE = "현재 줄 번호";
export const DIFF_COUNTS = (add, del) => `+${add} −${del}`;
export const DIFF_NEWLINE = "파일 끝 줄바꿈이 바뀌었습니다.";
export const DIFF_LINE_ENDING = "줄바꿈 방식(CRLF/LF)이 바뀌었습니다.";
// The names of regions that scroll: focusable, so the keyboard scrolls them too.
export const DIFF_OF = (path) => `${path} 비교`;
export const FILE_TEXT_OF = (path) => `${path} 내용`;

// Attachments in the composer
export const ATTACH = "파일 첨부";
export const ATTACHMENTS = "첨부 파일";
export const ATTACH_REMOVE = (name) => `${name} 빼기`;
export const ATTACH_UPLOADING = "올리는 중";
export const ATTACH_WAIT = "첨부 파일을 다 올린 뒤에 보내 주세요.";
export const EARLIER_MESSAGES = (n) => `이전 메시지 보기 (${n}개 더 있음)`;

// Times written the Korean way
export const AM = "오전";
export const PM = "오후";
export const SECONDS_AGO = (n) => `${n}초 전`;
export const MINUTES_AGO = (n) => `${n}분 전`;
export const HOURS_AGO = (n) => `${n}시간 전`;
export const DAYS_AGO = (n) => `${n}일 전`;
export const ME = "나";

// The work log
export const WORKLOG = "작업 기록";
export const WORKLOG_NOTE = "AI가 일한 날마다 대화별로 남는 기록입니다. 요약은 마지막 작업이 끝나고 조금 뒤에 저절로 쓰입니다.";
export const WORKLOG_OPEN_FOLDER = "기록 폴더 열기";
export const WORKLOG_DAYS = "작업한 날";
export const WORKLOG_COUNT = (n) => `${n}건`;
export const WORKLOG_DAY = (day) => `${day}의 작업`;
export const WORKLOG_EMPTY = "아직 작업 기록이 없습니다.";
export const WORKLOG_MINUTES = (n) => `작업 시간 약 ${n}분`;
export const WORKLOG_RUNS = (n) => `작업 ${n}번`;
export const WORKLOG_REQUESTS = (n) => `요청 ${n}건`;
export const OUTCOME = { completed: "완료", interrupted: "중단", failed: "오류" };
export const WORKLOG_FILES = (n) => `고친 파일 ${n}개`;
export const WORKLOG_MORE_FILES = (n) => `그 밖에 ${n}개`;
export const WORKLOG_REVEAL = "폴더에서 보기";
export const WORKLOG_REVEAL_FILE = (path) => `${path} 폴더에서 보기`;
export const WORKLOG_SUMMARY = "요약";
export const WORKLOG_SUMMARY_WAITING = "(요약 대기 중)";
export const WORKLOG_EDITED = "직접 쓴 요약";
export const WORKLOG_SUMMARY_FAILED = (why) => `요약을 쓰지 못했습니다: ${why}`;
export const WORKLOG_SUMMARY_NEEDED = "요약을 적어 주세요.";
export const WORKLOG_EDIT = "요약 고치기";
export const WORKLOG_REWRITE = "AI에게 다시 쓰게 하기";
export const WORKLOG_REWRITING = "요청하는 중…";
export const WORKLOG_REWRITE_ASKED = "요약을 다시 쓰고 있습니다. 다 쓰면 기록에 나타납니다.";
export const WORKLOG_SHARE_WITH = (team) => `팀 「${team}」과 나누기`;
export const WORKLOG_CHOOSE_TEAM = "이 프로젝트를 나눌 팀을 골라 주세요";
export const WORKLOG_BEFORE_TEAM = (team) => `팀 「${team}」에 들기 전의 기록이라 나누지 않습니다.`;
export const WORKLOG_TEAMMATES = "팀원의 작업";
export const WORKLOG_LEFT_MEMBER = "나간 팀원";

// The product account
export const ACCOUNT = "브레반트 계정";
export const ACCOUNT_NOTE = "계정으로 로그인하면 팀과 작업 기록을 나누고, 내 다른 컴퓨터를 이 화면에서 열 수 있습니다.";
export const ACCOUNT_SIGNED_OUT = "로그인하지 않았습니다.";
export const ACCOUNT_REQUIRED = "이 작업실은 브레반트 계정으로 로그인해야 쓸 수 있습니다.";
export const SIGN_IN_GOOGLE = "Google로 로그인";
export const ACCOUNT_WAITING = "새 탭에서 로그인을 마쳐 주세요. 마치면 여기에 계정이 나타납니다.";
export const ACCOUNT_OPEN_AGAIN = "로그인 페이지 다시 열기";
export const ACCOUNT_NO_NAME = "이름 없음";
export const SIGN_OUT = "로그아웃";
export const SIGNING_OUT = "로그아웃하는 중…";
export const DELETE_ACCOUNT = "계정 탈퇴";
export const DELETE_ACCOUNT_CONFIRM = "계정을 지우면 팀과 나눈 기록도 모두 사라집니다. 탈퇴할까요?";
export const DELETING_ACCOUNT = "탈퇴하는 중…";

// Teams
export const TEAM = "팀";
export const TEAM_SIGN_IN_FIRST = "팀을 쓰려면 먼저 브레반트 계정으로 로그인해 주세요.";
export const TEAM_NEW = "새 팀 만들기";
export const TEAM_NAME = "팀 이름";
export const TEAM_NAME_NEEDED = "팀 이름을 적어 주세요.";
export const TEAM_CREATE = "만들기";
export const TEAM_CREATING = "만드는 중…";
export const TEAM_JOIN = "초대받은 팀에 들어가기";
export const TEAM_INVITE_LINK = "초대 링크";
export const TEAM_PREVIEW = "확인";
export const TEAM_PREVIEW_TEXT = (name, n) => `팀 「${name}」 · 팀원 ${n}명`;
export const TEAM_ALREADY_MEMBER = "이미 이 팀의 팀원입니다.";
export const TEAM_JOIN_CONFIRM = "이 팀에 들어가기";
export const TEAM_JOINING = "들어가는 중…";
export const TEAM_NONE = "아직 속한 팀이 없습니다.";
export const TEAM_SYNC = "팀 목록 새로 고침";
export const TEAM_ROLE = { owner: "팀장", member: "팀원" };
export const TEAM_NOT_READY = "팀 열쇠를 기다리는 중";
export const TEAM_MEMBERS = "팀원";
export const TEAM_INVITE = "초대 링크 만들기";
export const TEAM_INVITING = TEAM_CREATING;
export const TEAM_INVITE_UNTIL = (when) => `${when}까지 쓸 수 있습니다.`;
export const TEAM_INVITE_ELSEWHERE = (when) => `다른 기기에서 만든 초대 링크가 ${when}까지 열려 있습니다.`;
export const TEAM_LEAVE = "팀 나가기";
export const TEAM_MEMBER_ROLE = (name) => `${name}의 역할`;
export const TEAM_REMOVE = "내보내기";
export const TEAM_REMOVE_MEMBER = (name) => `${name} 내보내기`;
export const TEAM_REMOVE_CONFIRM = (name) => `${name}을(를) 팀에서 내보낼까요?`;
export const TEAM_REMOVING = "내보내는 중…";
export const TEAM_LEAVE_CONFIRM = (name) => `팀 「${name}」에서 나갈까요?`;
export const TEAM_LEAVING = "나가는 중…";
export const TEAM_LOG = "팀 작업 기록";
export const TEAM_LOG_OF = (name) => `「${name}」의 작업 기록`;
export const TEAM_LOG_EMPTY = "팀에 나눈 기록이 아직 없습니다.";
export const TEAM_LOG_LOCKED = (n) => `이 PC가 열 수 없는 기록 ${n}개`;
export const PRESENCE_BOARD = "지금 하는 일";
export const PRESENCE_UNREAD = "팀원의 상태를 불러오지 못했습니다.";
export const PRESENCE_ONLINE = "접속 중";
export const PRESENCE_OFFLINE = "접속 안 함";
export const PRESENCE_HEARD = (when) => `${when} 소식`;
export const PRESENCE_NEVER = "소식 없음";
export const PRESENCE_PRIVATE = "나누지 않은 프로젝트의 작업";
export const PRESENCE_STATE = { working: "작업 중", waiting: "답을 기다림", done: "끝남" };
export const TEAM_THIS_PC_FINGERPRINT = "이 PC의 기기 지문";
export const TEAM_FINGERPRINT = "지문";
export const TEAM_KEY_DEVICES = (n) => `팀 열쇠를 건넨 기기 ${n}대`;
export const TEAM_KEY_DEVICES_NOTE = "이 PC가 팀 열쇠를 건넨 기기입니다. 어느 기기가 열쇠를 받을지는 회사 서버가 정합니다. 지문이 내 기기나 팀원의 기기 팀 화면에 보이는 지문과 같은지 확인해 주세요.";
export const TEAM_NEW_DEVICE = "새 기기";
export const TEAM_NEW_DEVICES = (n) => `이 PC가 처음 보는 기기 ${n}대에 팀 열쇠를 건넸습니다. 내 기기나 팀원의 기기가 맞는지 아래 지문으로 확인해 주세요.`;
export const TEAM_DEVICES_SEEN = "확인했습니다";
export const TEAM_SEALED_AT = (when) => `${when}에 건넴`;
export const SHARE_PROJECTS = "프로젝트별 나누기";
export const SHARE_NOTE = "프로젝트 폴더마다 작업 기록을 어느 팀과 나눌지 고릅니다.";
export const SHARE_DEFAULT = "기본 (팀이 하나면 그 팀)";
export const SHARE_NONE = "나누지 않음";
export const SHARE_WITH_TEAM = (name) => `「${name}」과 나누기`;
export const SHARE_CHOOSE = "팀이 여럿이라 골라야 나눕니다.";
export const SHARE_GOES_TO = (name) => `지금은 「${name}」과 나눕니다.`;
export const SHARE_GOES_NOWHERE = "지금은 나누지 않습니다.";

// My PCs
export const MY_PCS = "내 컴퓨터";
export const MY_PCS_NOTE = "같은 계정으로 로그인한 컴퓨터입니다. 처음 열 때는 두 화면의 확인 숫자를 맞춰 보고 그 컴퓨터에서 허용합니다.";
export const PC_SIGN_IN_FIRST = "내 다른 컴퓨터를 보려면 먼저 브레반트 계정으로 로그인해 주세요.";
export const PC_NONE = "이 계정에 연결된 컴퓨터가 없습니다.";
export const PC_NO_NAME = "이름 없는 컴퓨터";
export const PC_STATE = { this: "이 PC", online: "켜짐", offline: "꺼짐" };
export const PC_PAIRED = "연결됨";
export const PC_KEY_CHANGED = "열쇠가 바뀜";
export const PC_OPEN = "열기";
export const PC_PAIR = "연결하기";
export const PC_OPENING = "여는 중…";
export const PC_BAD_ADDRESS = "열 수 없는 주소를 받았습니다.";
export const PC_FORGET = "연결 지우기";
export const PC_FORGETTING = "지우는 중…";
export const PC_FORGET_CONFIRM = (name) => `「${name}」과의 연결을 지울까요? 다시 열려면 처음부터 연결해야 합니다.`;
export const PC_CONNECTING = "그 컴퓨터에 연결하는 중…";
export const PC_MATCH_HINT = "그 컴퓨터 화면에 같은 확인 숫자가 보이면 그 컴퓨터에서 허용해 주세요:";
export const PC_ALLOWED = "연결했습니다. 「열기」를 누르면 창이 열립니다.";
export const PC_REFUSED = "그 컴퓨터에서 거절했습니다.";
export const PC_FAILED = "연결하지 못했습니다.";
export const PC_CONVERSATIONS = "이 컴퓨터와 주고받은 대화";
export const PC_REQUESTS = "이 PC에 들어오려는 컴퓨터";
export const PC_REQUEST_TEXT = (name) => `「${name}」이(가) 이 PC를 열려고 합니다.`;
export const PC_MATCH_CHECK = "그 컴퓨터 화면의 확인 숫자와 같은지 보세요:";
export const PC_REQUEST_LEFT = (left) => `남은 시간 ${left}`;
export const PC_ALLOW = "허용";
export const PC_DENY = "거절";
export const PC_ANSWERING = "답하는 중…";

// Devices
export const DEVICES = "기기";
export const DEVICES_NOTE = "이 PC에 연결된 기기입니다. 연결을 끊으면 그 기기의 열린 화면이 바로 닫힙니다.";
export const DEVICES_NONE = "연결된 기기가 없습니다.";
export const DEVICE_NO_NAME = "이름 없는 기기";
export const DEVICE_ADMIN = "관리 화면";
export const DEVICE_COMPUTER = "다른 컴퓨터";
export const DEVICE_PHONE = "폰·브라우저";
export const DEVICE_MODEL = (model) => `모델 ${model}`;
export const DEVICE_USED = (when) => `마지막 사용 ${when}`;
export const DEVICE_PAIRED_AT = (when) => `연결 ${when}`;
export const DEVICE_THIS = "지금 이 기기";
export const DEVICE_NOTIFY_ON = "알림 켜짐";
export const DEVICE_NOTIFY_OFF = "알림 꺼짐";
export const DEVICE_RENAME = "이름 바꾸기";
export const DEVICE_NEW_NAME = "기기 이름";
export const DEVICE_NAME_NEEDED = "기기 이름을 적어 주세요.";
export const DEVICE_REVOKE = "연결 끊기";
export const DEVICE_REVOKING = "끊는 중…";
export const DEVICE_REVOKE_CONFIRM = (name) => `「${name}」의 연결을 끊을까요?`;
export const PAIRING_CODE_TITLE = "폰 연결 코드";
export const PAIRING_CODE_NOTE = "폰 앱에 이 코드를 넣으면 폰이 이 PC에 연결됩니다. 코드는 한 번만 쓸 수 있습니다.";
export const PAIRING_CODE_NEW = "새 연결 코드 만들기";
export const PAIRING_CODE_MAKING = TEAM_CREATING;
export const PAIRING_CODE_LEFT = (left) => `남은 시간 ${left}`;
export const PAIRING_CODE_EXPIRED = "코드를 쓸 수 있는 시간이 지났습니다. 새 코드를 만들어 주세요.";

// The relay link and notifications
export const RELAY = "연결 서버와 알림";
export const RELAY_NOTE = "폰과 다른 컴퓨터는 연결 서버(중계소)를 거쳐 이 PC에 들어옵니다.";
export const RELAY_URL = "연결 서버 주소";
export const RELAY_TOKEN = "연결 서버 토큰 (없으면 비워 두세요)";
export const RELAY_SAVE = "연결";
export const RELAY_OFF = "끄기";
export const RELAY_DEFAULT = "기본 연결 서버 쓰기";
export const RELAY_IS_OFF = "연결 서버를 쓰지 않습니다.";
export const RELAY_CONNECTED = "연결됨";
export const RELAY_DISCONNECTED = "연결 안 됨";
export const RELAY_HOST = "이 PC의 번호";
export const RELAY_KEY = "이 PC의 열쇠";
export const RELAY_PHONES = "지금 연결된 기기";
export const PUSH = "알림";
export const PUSH_NOTE = "AI의 작업이 끝나거나 답을 기다릴 때 이 브라우저로 알려 드립니다.";
export const PUSH_ON_THIS_BROWSER = "이 브라우저에서 알림 받기";
export const PUSH_UNSUPPORTED = "이 브라우저는 알림을 받을 수 없습니다.";
export const PUSH_BLOCKED = "브라우저가 알림을 막았습니다. 브라우저 설정에서 알림을 허용해 주세요.";
export const PUSH_IS_ON = "이 브라우저로 알림을 받고 있습니다.";
export const PUSH_IS_OFF = "이 브라우저로는 알림을 받지 않습니다.";
export const PUSH_TURNED_ON = "알림을 켰습니다. 확인 알림을 보냈습니다.";
export const PUSH_WORKING = "바꾸는 중…";
export const PUSH_TEST = "시험 알림 보내기";
export const PUSH_TEST_SENT = "시험 알림을 보냈습니다.";

// The desktop shell's title bar
export const WINDOW_MINIMIZE = "최소화";
export const WINDOW_MAXIMIZE = "최대화";
export const WINDOW_RESTORE = "이전 크기로";
export const WINDOW_CLOSE = "닫기";
export const UPDATE_READY = (version) => (version ? `업데이트 ${version} 준비됨` : "업데이트 준비됨");
export const UPDATE_RESTART = "다시 시작";
export const UPDATE_RESTART_HINT = "브레반트 코드를 다시 시작해 업데이트를 적용합니다.";
export const UPDATE_WAITING = "작업이 끝나면 다시 시작합니다";
export const UPDATE_RESTART_NOW = "지금 다시 시작";
export const UPDATE_CHECKING = CHECKING_PROGRAMS;
export const UPDATE_LATEST = (version) => `최신 버전입니다 (${version})`;
export const UPDATE_CHECK_FAILED = "업데이트를 확인하지 못했습니다.";

// Feedback
export const FEEDBACK_TITLE = "피드백 보내기";
export const FEEDBACK_KIND = "종류";
export const FEEDBACK_PROBLEM = "문제 알리기";
export const FEEDBACK_IDEA = "아이디어 제안";
export const FEEDBACK_TEXT = "내용";
export const FEEDBACK_TEXT_HINT = "무슨 일이 있었는지, 또는 어떤 점이 있으면 좋을지 적어 주세요.";
export const FEEDBACK_CONTACT = "연락받을 곳 (선택)";
export const FEEDBACK_PICTURES = "사진 (3장까지)";
export const FEEDBACK_INCLUDE_INFO = "진단 정보 함께 보내기 (앱 버전, 최근 오류와 업데이트 기록)";
export const FEEDBACK_EMPTY = "내용을 적어 주세요.";
export const FEEDBACK_TOO_LONG = "내용은 5000자까지 보낼 수 있습니다.";
export const FEEDBACK_TOO_MANY_PICTURES = "사진은 3장까지 보낼 수 있습니다.";
export const FEEDBACK_PICTURE_UNREADABLE = "사진을 읽지 못했습니다.";
export const FEEDBACK_SENDING = "보내는 중…";
export const FEEDBACK_SENT = "피드백을 보냈습니다. 고맙습니다.";
export const FEEDBACK_CLOSE = "닫기";

// What the browser's push service said when it refused, in the browser's own words.
export const PUSH_REFUSED = (detail) => `이 브라우저가 알림 등록을 거절했습니다. 브라우저의 알림 허용과 네트워크를 확인해 주세요.${detail ? ` (${detail})` : ""}`;

// Hidden entries in the workspace pane, and a look into a folder before a conversation starts
export const SHOW_HIDDEN = "숨긴 항목 보기";
export const FOLDER_PEEK = "이 폴더 살펴보기";
export const FOLDER_FILES_SEARCH = "이 폴더에서 파일 찾기";
export const FOLDER_SKILLS = (agent) => `${agent}에서 쓸 수 있는 스킬`;
export const NO_FOLDER_SKILLS = "이 폴더에서 쓸 수 있는 스킬이 없습니다.";

// Settings of a sub-conversation
export const CHILD_SETTINGS = "하위 대화 설정";
export const CHILD_CREATE = "만들기";

// A queued message's files
export const QUEUE_ATTACHMENTS = "첨부한 파일";
export const QUEUE_ATTACHMENT_REMOVE = (name) => `${name} 첨부 빼기`;

// What came before: rewound messages, and the conversation this one continues
export const REWOUND_GROUP = "되감은 메시지";
export const REWOUND_COUNT = (n, at) => `${n}개${at ? ` · ${at}` : ""}`;
export const CONTINUED_FROM = "이전 대화에서 넘겨받았습니다";
export const CLEARED_FROM = "정리하기 전 대화";
export const RESTART_OF = "고친 메시지로 다시 시작한 원래 대화";
export const PREDECESSOR_GONE = "(찾을 수 없는 대화)";

// Requests the system wrote for the user
export const SYSTEM_REQUEST = "시스템이 보낸 요청";
export const PLAN_RUN_REQUEST = "계획 실행 요청";
export const COMPARE_NOTE = "비교 안내";

// A fork's mark at the end of its title, kept in view when the title is cut.
export const FORK_SUFFIX = " (포크)";

// The work copy after a clean merge
export const WORK_COPY_MERGED_MARK = "합침 완료";
export const WORK_COPY_CLOSE = "사본 정리";
export const WORK_COPY_CLOSE_QUESTION = "바뀐 내용은 이미 원래 폴더에 합쳤습니다. 이 작업 공간을 지우고 대화를 보관할까요?";

// Keyboard shortcuts
export const SHORTCUTS_TITLE = "단축키";
export const SHORTCUTS = [
  ["Alt+N", "새 대화"],
  ["Alt+↑ / Alt+↓", "이전·다음 대화"],
  ["Esc", "AI 답변 중단 (메시지 입력 중)"],
];
export const SHORTCUT_LIST = "단축키: " + SHORTCUTS.map(([k, what]) => `${k} ${what}`).join(", ");
// The word that opens the note a compare adds to its request, as the server writes it.
export const COMPARE_NOTE_WORD = "비교";
export const STOP_SHORTCUT = "AI 답변 중단 (Esc)";
