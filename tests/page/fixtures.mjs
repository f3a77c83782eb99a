// Conversations the view and access tests seed into state.json.
import { conversation } from "./harness.mjs";

export const CODEX = "55555555-5555-4555-8555-555555555555";
export const NOTES = "66666666-6666-4666-8666-666666666666";

export const MARKDOWN = [
  "## 결과",
  "",
  "| 파일 | 줄 수 |",
  "|:--|--:|",
  "| a.log | 12 |",
  "| b.log | 7 |",
  "",
  "- 첫째 항목",
  "- 둘째 항목 `C:\\logs`",
  "",
  "[안내서](https://example.com/guide) · [나쁜 링크](javascript:alert(1)) · <script>window.ran = 1</script>",
  "[파일](ftp://example.com/f) · [상대](/api/state) · [메일](mailto:me@example.com)",
  "",
  "```js",
  "console.log('안녕');",
  "```",
].join("\n");

// A Codex conversation that scrolls, asks a question and has a paused queue; and one whose
// answer is Markdown.
export function viewSeeds() {
  const messages = Array.from({ length: 30 }, (_, i) => ({
    id: "m" + i,
    role: i % 2 ? "assistant" : "user",
    text: `메시지 ${i}\n${"긴 문장이 이어집니다. ".repeat(10)}`,
  }));
  messages.push({
    id: "ask",
    role: "assistant",
    text: "어떻게 할까요?",
    questions: [
      { id: "q1", header: "방식", question: "어느 쪽으로 고칠까요?", options: [{ label: "작게", description: "필요한 곳만" }, { label: "크게" }] },
    ],
  });
  return [
    conversation({
      id: CODEX,
      provider: "codex",
      title: "코덱스 질문",
      updatedAt: "2026-01-05T10:00:00.000Z",
      seenAt: "2026-01-05T10:00:00.000Z",
      settings: { model: "", effort: "", permission: "workspace" },
      messages,
      queue: [{ id: "q-a", text: "대기 중인 부탁", attachments: [], deviceId: "000000000000000000000000", status: "waiting", at: "2026-01-05T10:01:00.000Z" }],
    }),
    conversation({
      id: NOTES,
      title: "마크다운 답변",
      updatedAt: "2026-01-05T09:00:00.000Z",
      seenAt: "2026-01-05T09:00:00.000Z",
      messages: [
        { id: "u1", role: "user", text: "정리해 줘" },
        { id: "a1", role: "assistant", text: MARKDOWN },
      ],
    }),
  ];
}

export const RICH = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
export const RICH_CHILD = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
export const SECTION_ID = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
export const ENGLISH_ANSWER = "The parser now reads nested lists, and all of the tests pass after the refactoring.";

// A conversation in a section with everything the page shows around an answer: an offer of
// a sub-conversation (and the child it already has), a proposed plan, the suggested next
// message, a translated answer, a failed hand-off, a pull request and a background task.
export function richSeeds() {
  const at = "2026-01-05T09:00:00.000Z";
  return {
    data: { sections: [{ id: SECTION_ID, name: "백엔드" }] },
    sessions: [
      conversation({
        id: RICH,
        title: "파서 정리",
        sectionId: SECTION_ID,
        updatedAt: "2026-01-05T10:00:00.000Z",
        seenAt: "2026-01-05T10:00:00.000Z",
        messages: [
          { id: "u1", role: "user", text: "파서를 정리해 줘" },
          { id: "a1", role: "assistant", text: ENGLISH_ANSWER, korean: "이제 파서가 중첩된 목록을 읽고, 정리한 뒤에도 테스트가 모두 통과합니다." },
        ],
        subtaskOffers: [
          { id: "o-1", title: "테스트 보강", prompt: "파서 테스트를 보강해 줘", reason: "따로 해도 되는 일입니다.", status: "open", at, settings: { model: "", effort: "", permission: "acceptEdits" } },
        ],
        planProposals: [
          { id: "p-1", at, plan: "## 할 일\n- 오류 메시지를 다듬는다", decisions: [{ question: "범위", options: ["작게", "크게"], recommended: 0, why: "빠르다" }], afterMessageId: "a1" },
        ],
        suggestion: { text: "응 진행해 줘", after: "a1" },
        handoff: { status: "failed", clientId: "handoff:abcdefghijkl", at, error: "메모를 받지 못했습니다." },
        pullRequests: [{ url: "https://github.com/team/app/pull/7", repo: "team/app", number: 7, state: "OPEN", title: "파서 고침", foundAt: at }],
        backgroundTasks: [{ id: "bg-1", state: "running", toolUseId: null, title: "long build", output: "", startedAt: at, updatedAt: at }],
      }),
      conversation({
        id: RICH_CHILD,
        title: "파서 정리 · 하위 작업",
        parentId: RICH,
        updatedAt: "2026-01-05T09:30:00.000Z",
        seenAt: "2026-01-05T09:30:00.000Z",
      }),
    ],
  };
}
