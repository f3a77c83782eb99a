// What the page reads off the feed's records, on its own: the list grouped by sections with
// children under their parents, the settings a new conversation starts with, an agent's
// state beside its program's, which answers get a translation button, which suggestion
// and proposal buttons still stand, the skills a typed word picks, a run's running time and
// the line a tool card reads off the tool's input.
import assert from "node:assert/strict";
import { test } from "node:test";
import { callSummary } from "../../page/src/cards.js";
import { agentState } from "../../page/src/create.js";
import { mostlyForeign } from "../../page/src/history.js";
import { answeredAfter, elapsed, runStart, standingSuggestion } from "../../page/src/record.js";
import { startingSettings } from "../../page/src/runsettings.js";
import { groupConversations } from "../../page/src/sections.js";
import { matchingSkills } from "../../page/src/skills.js";

const S1 = { id: "s1", name: "백엔드" };
const S2 = { id: "s2", name: "화면" };

// The groups as [section id or "", [[id, depth], ...]].
function shape(groups) {
  return groups.map((g) => [g.section ? g.section.id : "", g.items.map(({ c, depth }) => [c.id, depth])]);
}

test("conversations fall into their sections with children under their parents", () => {
  const cases = [
    {
      what: "a child follows its parent, a grandchild one step further",
      list: [{ id: "p" }, { id: "x" }, { id: "c", parentId: "p" }, { id: "g", parentId: "c" }],
      want: [["s1", []], ["s2", []], ["", [["p", 0], ["c", 1], ["g", 2], ["x", 0]]]],
    },
    {
      what: "a child whose parent is not shown stands on its own",
      list: [{ id: "c", parentId: "gone" }],
      want: [["s1", []], ["s2", []], ["", [["c", 0]]]],
    },
    {
      what: "a helper is never taken for a child",
      list: [{ id: "p" }, { id: "h", parentId: "p", kind: "agent" }],
      want: [["s1", []], ["s2", []], ["", [["p", 0], ["h", 0]]]],
    },
    {
      what: "sections keep their order; an unknown section counts as none",
      list: [{ id: "a", sectionId: "s2" }, { id: "b", sectionId: "s1" }, { id: "c", sectionId: "gone" }],
      want: [["s1", [["b", 0]]], ["s2", [["a", 0]]], ["", [["c", 0]]]],
    },
    {
      what: "a child in another section shows there; one in none stays under its parent",
      list: [{ id: "p", sectionId: "s1" }, { id: "c", parentId: "p", sectionId: "s2" }, { id: "d", parentId: "p" }],
      want: [["s1", [["p", 0], ["d", 1]]], ["s2", [["c", 0]]], ["", []]],
    },
  ];
  for (const { what, list, want } of cases) assert.deepEqual(shape(groupConversations(list, [S1, S2])), want, what);
});

test("answers mostly in another language get a translation", () => {
  const cases = [
    ["The parser now reads nested lists and the tests pass.", true],
    ["파서가 이제 중첩 목록을 읽고 테스트가 통과합니다.", false],
    ["`parse()` 함수를 고쳤고 테스트 12개가 모두 통과했습니다.", false],
    ["Fixed the parser; 테스트 통과.", true],
    ["ok 👍 123", false],
    ["𝒜𝒜𝒜𝒜한글한글", false],
    [undefined, false],
  ];
  for (const [text, want] of cases) assert.equal(mostlyForeign(text), want, String(text));
});

test("a suggestion and a proposal's buttons stand until the user writes again", () => {
  const messages = [
    { id: "u1", role: "user", text: "해 줘" },
    { id: "a1", role: "assistant", text: "했습니다" },
    { id: "t1", role: "tool", text: "" },
  ];
  assert.equal(answeredAfter(messages, "a1"), false);
  assert.equal(answeredAfter([...messages, { id: "u2", role: "user", text: "더" }], "a1"), true);
  assert.equal(answeredAfter(messages, "gone"), true);
  assert.equal(answeredAfter([], ""), false);

  const suggestion = { text: "응 진행해 줘", after: "a1" };
  const cases = [
    ["follows the newest answer", { messages, suggestion }, "응 진행해 줘"],
    ["a newer answer came", { messages: [...messages, { id: "a2", role: "assistant", text: "또" }], suggestion }, ""],
    ["the user wrote", { messages: [...messages, { id: "u2", role: "user", text: "더" }], suggestion }, ""],
    ["no suggestion", { messages }, ""],
  ];
  for (const [what, c, want] of cases) assert.equal(standingSuggestion(c), want, what);
});

test("a typed word picks skills by name, invocation or alias", () => {
  const skills = [
    { name: "compact", invocation: "/compact" },
    { name: "review", invocation: "/review", aliases: ["rv"] },
    { name: "lint", invocation: "$lint", path: "/s/lint" },
  ];
  const names = (word) => matchingSkills(skills, word).map((s) => s.name);
  assert.deepEqual(names(""), ["compact", "review", "lint"]);
  assert.deepEqual(names("RE"), ["review"]);
  assert.deepEqual(names("rv"), ["review"]);
  assert.deepEqual(names("$li"), ["lint"]);
  assert.deepEqual(names("x"), []);
});

test("a running turn's time comes from its newest open run", () => {
  assert.equal(elapsed(0), "0초");
  assert.equal(elapsed(59_999), "59초");
  assert.equal(elapsed(61_000), "1분 1초");
  assert.equal(elapsed(3_600_000 + 5_000), "1시간 0분 5초");
  assert.equal(runStart({ workRuns: [{ startedAt: "2026-01-05T09:00:00.000Z" }] }), Date.parse("2026-01-05T09:00:00.000Z"));
  assert.ok(Number.isNaN(runStart({ workRuns: [{ startedAt: "2026-01-05T09:00:00.000Z", endedAt: "2026-01-05T09:01:00.000Z" }] })));
  assert.ok(Number.isNaN(runStart({})));
});

test("a tool card reads the call off the tool's input as the agent sent it", () => {
  const cases = [
    ["a shell tool's command", { command: "echo approved", description: "확인" }, { kind: "command", text: "echo approved" }],
    ["a command given as its words", { command: ["git", "status"] }, { kind: "command", text: "git status" }],
    ["a Codex command as text", "rm x", { kind: "command", text: "rm x" }],
    ["a file tool's path", { content: "x", file_path: "/work/a.txt" }, { kind: "file", text: "/work/a.txt" }],
    ["a notebook's path", { new_source: "x", notebook_path: "/work/n.ipynb" }, { kind: "file", text: "/work/n.ipynb" }],
    ["the files of a change", [{ path: "a.txt" }, { path: "b/c.txt" }], { kind: "file", text: "a.txt, b/c.txt" }],
    ["otherwise the first text argument", { max: 3, query: "  ", url: "https://example.com" }, { kind: "", text: "https://example.com" }],
    ["an input without text", { count: 2 }, null],
    ["no input", null, null],
  ];
  for (const [what, input, want] of cases) assert.deepEqual(callSummary(input), want, what);
});

test("a new conversation starts with the settings of the latest one of its agent", () => {
  const catalog = {
    defaultModel: "sonnet",
    models: [
      { value: "sonnet", efforts: ["low", "high"] },
      { value: "opus", efforts: ["high"] },
    ],
    permissions: ["manual", "acceptEdits", "plan", "bypassPermissions"].map((value) => ({ value })),
  };
  const at = (n) => `2026-01-0${n}T09:00:00.000Z`;
  const settings = (model, effort, permission) => ({ model, effort, permission });
  const cases = [
    ["the first conversation has full access", [], settings("", "", "bypassPermissions")],
    ["another agent's conversations do not count", [{ provider: "codex", updatedAt: at(2), settings: settings("", "", "readOnly") }], settings("", "", "bypassPermissions")],
    [
      "the most recent one wins; archived, deleted and helper conversations do not count",
      [
        { provider: "claude", updatedAt: at(1), settings: settings("opus", "high", "acceptEdits") },
        { provider: "claude", updatedAt: at(3), archivedAt: at(3), settings: settings("", "", "manual") },
        { provider: "claude", updatedAt: at(4), deletedAt: at(4), settings: settings("", "", "manual") },
        { provider: "claude", kind: "agent", updatedAt: at(5), settings: settings("", "", "manual") },
      ],
      settings("opus", "high", "acceptEdits"),
    ],
    ["a plan mode is not carried over", [{ provider: "claude", updatedAt: at(1), settings: settings("", "", "plan") }], settings("", "", "manual")],
    ["a model that left the catalog is dropped", [{ provider: "claude", updatedAt: at(1), settings: settings("haiku", "low", "manual") }], settings("", "low", "manual")],
    ["an effort the model lacks is dropped", [{ provider: "claude", createdAt: at(1), settings: settings("opus", "low", "bypassPermissions") }], settings("opus", "", "bypassPermissions")],
  ];
  for (const [what, list, want] of cases) assert.deepEqual(startingSettings(list, "claude", catalog), want, what);
  assert.equal(startingSettings([], "codex", { permissions: [{ value: "full" }] }).permission, "full");
});

test("an agent whose program was just installed is checked, not missing", () => {
  const missing = { claude: { connected: false, installed: false, error: "Claude가 없습니다." } };
  const cases = [
    ["no program view", missing, undefined, "missing"],
    ["no version yet", missing, { claude: { checkedAt: "x", error: "e", version: "" } }, "missing"],
    ["being installed", missing, { claude: { version: "1.0.0", state: "installing" } }, "missing"],
    ["installed, the account not read again", missing, { claude: { version: "1.0.0", checkedAt: "x" } }, "checking"],
    ["signed in", { claude: { connected: true } }, { claude: { version: "1.0.0" } }, "ready"],
  ];
  for (const [what, accounts, programs, want] of cases) assert.equal(agentState(accounts, "claude", programs).state, want, what);
});
