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
