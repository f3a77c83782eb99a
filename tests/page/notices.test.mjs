// What the page hands the desktop shell about what needs the user: which events of the
// conversations are unread, which may pop up, which conversations keep their notifications,
// and the conversation a clicked notification opens. The shell's bridge is a recording
// stand-in; no browser is needed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DesktopNotices, notificationEvents } from "../../page/src/notify.js";

const ENDED = "2026-01-05T10:00:00.000Z";
const BEFORE = "2026-01-05T09:00:00.000Z";

function conv(id, fields = {}) {
  return { id, kind: "conversation", provider: "claude", title: "제목 " + id, messages: [], approvals: [], ...fields };
}

const run = (id, outcome = "completed") => ({ id, startedAt: BEFORE, endedAt: ENDED, outcome });

function model(...conversations) {
  return { sessions: new Map(conversations.map((c) => [c.id, c])), order: conversations.map((c) => c.id) };
}

// A bridge that records every sync and lets the test click a notification.
function bridge() {
  const shell = {
    syncs: [],
    sync: async (value) => {
      shell.syncs.push(value);
      return { count: value.unreadIds.length };
    },
    onOpen: (listener) => (shell.click = listener),
  };
  return shell;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("each kind of event that needs the user gets its own id, and nothing else does", () => {
  const events = notificationEvents([
    conv("a", { workRuns: [run("r1"), run("r2", "failed"), run("r3", "interrupted"), { id: "r4", outcome: "completed" }] }),
    conv("b", { approvals: [{ id: "p1" }, { id: "p2", questions: [{ question: "?" }] }, { id: "p3", kind: "plan" }], plan: { id: "plan1", status: "ready" } }),
    conv("c", {
      provider: "codex",
      messages: [
        { id: "m1", role: "assistant", questions: [{ id: "q" }] },
        { id: "m2", role: "assistant", questions: [{ id: "q" }] },
        { id: "m3", role: "user", clientId: "question:m2" },
      ],
    }),
    conv("d", { kind: "agent", workRuns: [run("r5")] }),
  ]);
  assert.deepEqual(
    events.map((e) => [e.id, e.label]),
    [
      ["a:run:r1", "작업 완료"],
      ["a:run:r2", "작업 오류"],
      ["b:approval:p1", "작업 승인 필요"],
      ["b:approval:p2", "질문에 답변 필요"],
      ["b:plan:plan1", "계획 검토 필요"],
      ["c:question:m1", "질문에 답변 필요"],
    ],
  );
});

test("what was there at the first picture is unread but pops up only when it comes later", async () => {
  const shell = bridge();
  const notices = new DesktopNotices(shell, { open: () => {} });
  const old = conv("a", { workRuns: [run("r1")] });
  notices.update(model(old), "");
  await settle();
  assert.deepEqual(shell.syncs, [{ unreadIds: ["a:run:r1"], unreadSessions: ["a"], popups: [] }]);

  const later = conv("b", { workRuns: [run("r2")] });
  notices.update(model(old, later), "");
  await settle();
  assert.deepEqual(shell.syncs[1], {
    unreadIds: ["a:run:r1", "b:run:r2"],
    unreadSessions: ["a", "b"],
    popups: [{ id: "b:run:r2", sessionId: "b", title: "Claude · 작업 완료", body: "제목 b" }],
  });
  // The same picture again is not sent again.
  notices.update(model(old, later), "");
  await settle();
  assert.equal(shell.syncs.length, 2);
});

test("the conversation looked at, a seen run and a hidden conversation are not unread", async () => {
  const cases = [
    ["looked at", conv("b", { workRuns: [run("r2")] }), "b"],
    ["seen after the run", conv("b", { workRuns: [run("r2")], seenAt: ENDED }), ""],
    ["archived", conv("b", { workRuns: [run("r2")], archivedAt: ENDED }), ""],
    ["deleted", conv("b", { workRuns: [run("r2")], deletedAt: ENDED }), ""],
  ];
  for (const [name, c, looking] of cases) {
    const shell = bridge();
    const notices = new DesktopNotices(shell, { open: () => {} });
    notices.update(model(conv("b")), looking);
    notices.update(model(c), looking);
    await settle();
    assert.deepEqual(shell.syncs.at(-1), { unreadIds: [], unreadSessions: [], popups: [] }, name);
  }
});

test("an approval that came while its conversation was looked at counts once left but never pops up", async () => {
  const shell = bridge();
  const notices = new DesktopNotices(shell, { open: () => {} });
  notices.update(model(conv("b")), "b");
  const waiting = conv("b", { approvals: [{ id: "p1" }] });
  notices.update(model(waiting), "b");
  notices.update(model(waiting), "");
  await settle();
  assert.deepEqual(shell.syncs.at(-1), { unreadIds: ["b:approval:p1"], unreadSessions: ["b"], popups: [] });
});

test("news that its conversation was looked at before it could pop up does not pop up later", async () => {
  const shell = bridge();
  const notices = new DesktopNotices(shell, { open: () => {} });
  notices.update(model(conv("b")), "");
  const waiting = conv("b", { approvals: [{ id: "p1" }] });
  notices.update(model(waiting), "");
  notices.update(model(waiting), "b");
  notices.update(model(waiting), "");
  await settle();
  assert.deepEqual(shell.syncs.at(-1), { unreadIds: ["b:approval:p1"], unreadSessions: ["b"], popups: [] });
});

test("a run read while its notification stood leaves the unread list and its conversation", async () => {
  const shell = bridge();
  const notices = new DesktopNotices(shell, { open: () => {} });
  notices.update(model(conv("a"), conv("b")), "");
  notices.update(model(conv("a", { workRuns: [run("r1")] }), conv("b", { workRuns: [run("r2")] })), "");
  await settle();
  assert.deepEqual(shell.syncs.at(-1).unreadIds, ["a:run:r1", "b:run:r2"]);
  notices.update(model(conv("a", { workRuns: [run("r1")], seenAt: ENDED }), conv("b", { workRuns: [run("r2")] })), "");
  await settle();
  assert.deepEqual(shell.syncs.at(-1), {
    unreadIds: ["b:run:r2"],
    unreadSessions: ["b"],
    popups: [{ id: "b:run:r2", sessionId: "b", title: "Claude · 작업 완료", body: "제목 b" }],
  });
});

test("the lists stay within what the shell takes in one sync", async () => {
  const shell = bridge();
  const notices = new DesktopNotices(shell, { open: () => {} });
  const many = Array.from({ length: 250 }, (_, i) => conv("c" + i));
  notices.update(model(...many), "");
  notices.update(model(...many.map((c) => ({ ...c, approvals: [{ id: "p" }] })), conv("x".repeat(400), { approvals: [{ id: "p" }] })), "");
  await settle();
  const last = shell.syncs.at(-1);
  assert.equal(last.unreadIds.length, 200);
  assert.equal(last.unreadSessions.length, 200);
  assert.equal(last.popups.length, 200);
  assert.ok(last.unreadIds.every((id) => id.length <= 300));
});

test("only the latest picture waits while a sync runs, and a click opens its conversation", async () => {
  let release;
  const shell = bridge();
  const plain = shell.sync;
  shell.sync = (value) => {
    plain(value);
    return shell.syncs.length === 1 ? new Promise((resolve) => (release = resolve)) : Promise.resolve({});
  };
  const opened = [];
  const notices = new DesktopNotices(shell, { open: (id) => opened.push(id) });
  notices.update(model(conv("a")), "");
  notices.update(model(conv("a", { approvals: [{ id: "p1" }] })), "");
  notices.update(model(conv("a", { approvals: [{ id: "p1" }, { id: "p2" }] })), "");
  assert.equal(shell.syncs.length, 1);
  release({});
  await settle();
  assert.deepEqual(
    shell.syncs.map((s) => s.unreadIds),
    [[], ["a:approval:p1", "a:approval:p2"]],
  );
  shell.click("a");
  assert.deepEqual(opened, ["a"]);
});
