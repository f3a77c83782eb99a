// The conversation list and one conversation, on conversations seeded into state.json:
// messages by role, unread marks, rename, archive and restore, the queue's controls,
// errors shown where the user acted, creating a conversation, and the narrow layout with a
// long list.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  conversation,
  doneOrRefused,
  finishPage,
  insideWindow,
  launchBrowser,
  newPage,
  openConversation,
  pairedPage,
  pageRequest,
  screenshot,
  sendMessage,
  until,
} from "./harness.mjs";

const FIRST = "11111111-1111-4111-8111-111111111111";
const SECOND = "22222222-2222-4222-8222-222222222222";
const CODEX = "33333333-3333-4333-8333-333333333333";

function seeds() {
  return [
    conversation({
      id: FIRST,
      title: "로그 정리",
      createdAt: "2026-01-05T09:00:00.000Z",
      updatedAt: "2026-01-05T09:05:00.000Z",
      seenAt: "2026-01-05T09:05:00.000Z",
      messages: [
        { id: "u1", role: "user", text: "로그 파일을 정리해 줘", at: "2026-01-05T09:00:01.000Z" },
        { id: "t1", role: "progress", label: "thinking", text: "어떤 로그가 있는지 먼저 본다" },
        { id: "k1", role: "tool", label: "Bash", text: '{\n  "command": "ls logs"\n}', output: "a.log\nb.log", status: "completed" },
        { id: "a1", role: "assistant", text: "로그 두 개를 찾았습니다: `a.log`, **b.log** <img src=x>\n```sh\nls logs\n```\n끝." },
        { id: "s1", role: "system", text: "Claude 작업을 완료하지 못했습니다. 다시 시도해 주세요." },
      ],
      // The store pauses a loaded queue. The first entry's device is gone, so sending it
      // fails with the server's message.
      queue: [
        { id: "q-1", text: "첫 대기 메시지", attachments: [], deviceId: "000000000000000000000000", status: "waiting", at: "2026-01-05T09:06:00.000Z" },
        { id: "q-2", text: "둘째 대기 메시지", attachments: [], deviceId: "000000000000000000000000", status: "waiting", at: "2026-01-05T09:06:01.000Z" },
      ],
    }),
    conversation({
      id: SECOND,
      title: "읽지 않은 대화",
      createdAt: "2026-01-05T08:00:00.000Z",
      updatedAt: "2026-01-05T10:00:00.000Z",
      seenAt: "2026-01-05T08:30:00.000Z",
      messages: [{ id: "a2", role: "assistant", text: "새 답변이 있습니다." }],
    }),
    conversation({
      id: CODEX,
      provider: "codex",
      title: "코덱스 대화",
      createdAt: "2026-01-04T08:00:00.000Z",
      updatedAt: "2026-01-04T08:00:00.000Z",
      settings: { model: "", effort: "", permission: "workspace" },
    }),
  ];
}

describe("conversations", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function start() {
    server = await new Server({ sessions: seeds() }).start();
    return pairedPage(browser, server);
  }

  const finish = (page) => finishPage(page, server);

  // When the server last had the conversation seen, and when it last changed.
  const seenAndChanged = (page, id) =>
    page.evaluate(async (id) => {
      const c = await (await fetch("/api/sessions/" + id)).json();
      return { seenAt: c.seenAt, updatedAt: c.updatedAt };
    }, id);
  const seenSinceChanged = (c) => typeof c.seenAt === "string" && c.seenAt >= c.updatedAt;

  test("the list shows title, agent, status and unread; opening a conversation marks it seen", async () => {
    const page = await start();
    try {
      const items = page.locator(".conv-item");
      await assert.doesNotReject(items.nth(2).waitFor());
      // Most recently active first.
      assert.deepEqual(await page.locator(".conv-title").allInnerTexts(), ["읽지 않은 대화", "로그 정리", "코덱스 대화"]);
      const unread = page.locator(`.conv-item[data-id="${SECOND}"]`);
      assert.equal(await unread.locator(".unread-dot").count(), 1);
      assert.equal(await page.locator(`.conv-item[data-id="${FIRST}"] .unread-dot`).count(), 0);
      assert.match(await page.locator(`.conv-item[data-id="${CODEX}"]`).innerText(), /Codex/);
      assert.match(await page.locator(`.conv-item[data-id="${FIRST}"]`).innerText(), /Claude[\s\S]*대기/);

      // Each line drawn from here on is a new element: a change to one conversation's line
      // draws that line again and keeps the others' elements, and the selection's mark moves.
      await page.evaluate(() => document.querySelectorAll(".conv-item").forEach((el) => (el.drawnBefore = true)));
      await openConversation(page, SECOND);
      // The server records the visit and the feed brings it back.
      await until(() => seenAndChanged(page, SECOND), seenSinceChanged, "the visit as the server has it");
      await openConversation(page, FIRST);
      await page.locator(`.conv-item[data-id="${SECOND}"]:not(.unread)`).waitFor();
      const lines = () =>
        [...document.querySelectorAll(".conv-item")].map((el) => [el.dataset.id, Boolean(el.drawnBefore), el.classList.contains("selected"), el.getAttribute("aria-current")]);
      assert.deepEqual(await page.evaluate(lines), [
        [SECOND, false, false, null],
        [FIRST, true, true, "page"],
        [CODEX, true, false, null],
      ]);
    } finally {
      await finish(page);
    }
  });

  test("a conversation left right after its answer came stays read", async () => {
    const page = await start();
    try {
      // Opening the unread conversation reports it seen; the answer that follows within
      // the pause between two reports is held back until the pause ends, and the user
      // leaves before that.
      const view = await openConversation(page, SECOND);
      await sendMessage(view, "짧게 답해 줘", view.locator(".msg-assistant", { hasText: "짧게 답해 줘" }), "sending a message");
      await view.locator('.composer .primary[data-mode="send"]').waitFor();
      // Its line never shows the unread mark once the user left: not even until the
      // server's record of the visit comes back over the feed.
      await page.evaluate((id) => {
        const list = document.querySelector(".conv-list");
        window.shownUnread = false;
        new MutationObserver(() => {
          if (list.querySelector(`.conv-item[data-id="${CSS.escape(id)}"].unread`)) window.shownUnread = true;
        }).observe(list, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      }, SECOND);
      await openConversation(page, FIRST);
      await until(() => seenAndChanged(page, SECOND), seenSinceChanged, "the visit as the server has it");
      await page.locator(`.conv-item[data-id="${SECOND}"]:not(.unread)`).waitFor();
      assert.equal(await page.evaluate(() => window.shownUnread), false, "the line showed the unread mark after the user left");
    } finally {
      await finish(page);
    }
  });

  test("messages show by role, and a tool call opens to its input and output", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, FIRST);
      const roles = await view.locator(".msg").evaluateAll((els) => els.map((e) => e.dataset.role));
      assert.deepEqual(roles, ["user", "progress", "tool", "assistant", "system"]);
      assert.equal(await view.locator('.msg-user .bubble').innerText(), "로그 파일을 정리해 줘");
      const tool = view.locator('.msg-tool[data-id="k1"]');
      assert.match(await tool.locator("summary").innerText(), /Bash[\s\S]*완료/);
      await tool.locator("summary").click();
      assert.equal(await tool.locator(".tool-output").innerText(), "a.log\nb.log");
      assert.match(await tool.locator(".tool-input").innerText(), /ls logs/);
      assert.match(await view.locator(".msg-system").innerText(), /완료하지 못했습니다/);
      // An answer's code marks are set apart; markup in it stays text.
      const answer = view.locator('.msg-assistant[data-id="a1"] .bubble');
      assert.equal(await answer.locator("p code").innerText(), "a.log");
      assert.equal(await answer.locator("strong").innerText(), "b.log");
      assert.equal(await answer.locator(".code-block").innerText(), "ls logs");
      assert.equal(await answer.locator("img").count(), 0);
      assert.match(await answer.innerText(), /<img src=x>[\s\S]*끝\./);
      await screenshot(page, "conversation");
    } finally {
      await finish(page);
    }
  });

  test("rename, archive and restore go through the server and come back over the feed", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, FIRST);
      await view.locator("button", { hasText: "이름 바꾸기" }).click();

      // A blank title is refused by the server; its message shows beside the header.
      await view.locator(".rename-input").fill("   ");
      await view.locator(".rename button[type=submit]").click();
      await page.locator(".conversation > .error-line", { hasText: "입력 내용을 확인해 주세요." }).waitFor();

      await view.locator(".rename-input").fill("정리된 로그");
      await view.locator(".rename-input").press("Enter");
      await view.locator(".conv-name", { hasText: "정리된 로그" }).waitFor();
      await page.locator(`.conv-item[data-id="${FIRST}"] .conv-title`, { hasText: "정리된 로그" }).waitFor();

      await view.locator("button", { hasText: "보관" }).click();
      await view.locator(".conv-note", { hasText: "보관한 대화입니다" }).waitFor();
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor({ state: "detached" });
      assert.equal(await view.locator(".composer").isVisible(), false);

      await page.locator(".archive-toggle").click();
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor();
      await screenshot(page, "archive");
      await view.locator(".head-actions button", { hasText: "복원" }).click();
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor({ state: "detached" });
      await page.locator(".archive-toggle").click();
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor();
      await view.locator(".composer").waitFor();
    } finally {
      await finish(page);
    }
  });

  test("the queue's entries can be edited, resumed, paused and removed", async () => {
    const page = await start();
    try {
      await openConversation(page, FIRST);
      const queue = page.locator(".queue");
      await queue.waitFor();
      assert.match(await queue.locator(".queue-head").innerText(), /대기열 2[\s\S]*일시정지/);

      // Edit the second entry.
      const second = queue.locator('.queue-item[data-id="q-2"]');
      await second.locator("button", { hasText: "수정" }).click();
      await queue.locator("textarea.queue-edit").fill("고친 대기 메시지");
      await queue.locator(".queue-item.editing button", { hasText: "저장" }).click();
      const edited = second.locator(".queue-text", { hasText: "고친 대기 메시지" });
      await doneOrRefused(edited, page.locator(".dock-scroll > .error-line"), "editing a queue entry");

      // Resuming sends the head, whose device is gone: it fails and pauses the queue again.
      await queue.locator(".queue-head button", { hasText: "재개" }).click();
      const first = queue.locator('.queue-item[data-id="q-1"]');
      await first.locator(".queue-error", { hasText: "대기열을 등록한 기기의 연결이 만료되었습니다." }).waitFor();
      await queue.locator(".queue-head .paused").waitFor();

      // A failed head holds the queue: resuming now leaves it resumed, and pause pauses.
      await queue.locator(".queue-head button", { hasText: "재개" }).click();
      await queue.locator(".queue-head .paused").waitFor({ state: "detached" });
      await queue.locator(".queue-head button", { hasText: "일시정지" }).click();
      await queue.locator(".queue-head .paused").waitFor();
      await screenshot(page, "queue");

      await first.locator("button", { hasText: "삭제" }).click();
      await first.waitFor({ state: "detached" });
      assert.match(await queue.locator(".queue-head").innerText(), /대기열 1/);
    } finally {
      await finish(page);
    }
  });

  test("a new conversation is made with the chosen agent and folder", async () => {
    const page = await start();
    try {
      await page.locator(".new-conv").click();
      const dialog = page.locator("form.dialog");
      await dialog.waitFor();
      await screenshot(page, "new-conversation");

      // Without a folder the dialog says so.
      await dialog.locator("button[type=submit]").click();
      await dialog.locator(".error-line", { hasText: "작업 폴더를 선택해 주세요." }).waitFor();

      // The folder browser reaches a folder inside a suggested one.
      await dialog.locator("button", { hasText: "다른 폴더 찾아보기" }).click();
      await dialog.locator(".browser-list button", { hasText: "alpha" }).click();
      await dialog.locator(".browser-list button", { hasText: "nested" }).click();
      await dialog.locator(".browser-path", { hasText: path.join("alpha", "nested") }).waitFor();
      await dialog.locator("button", { hasText: "이 폴더 사용" }).click();
      await dialog.locator(".chosen-folder", { hasText: "nested" }).waitFor();

      // A suggested folder and the Codex agent.
      await dialog.locator('.folder-choice[data-path$="beta"]').click();
      await dialog.locator('input[value="codex"]').check();
      await dialog.locator('input[name="title"]').fill("새 작업");
      await dialog.locator("button[type=submit]").click();

      const made = page.locator('.conversation:not([data-id="' + FIRST + '"])');
      await doneOrRefused(made, dialog.locator(".error-line"), "creating a conversation");
      await made.locator(".conv-name", { hasText: "새 작업" }).waitFor();
      assert.match(await made.locator(".head-meta").innerText(), /Codex[\s\S]*beta/);
    } finally {
      await finish(page);
    }
  });

  test("the workbench fits a 380x500 window: the list, then the conversation with its composer", async () => {
    const viewport = { width: 380, height: 500 };
    server = await new Server({ sessions: seeds() }).start();
    const page = await pairedPage(browser, server, viewport);
    try {
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor();
      await screenshot(page, "narrow-list");
      const view = await openConversation(page, FIRST);
      assert.equal(await page.locator(".sidebar").isVisible(), false);
      for (const el of [view.locator(".conv-head"), view.locator(".composer .primary"), view.locator(".composer-input")]) {
        const box = await el.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= viewport.width + 1, "inside the window's width");
        assert.ok(box.y >= 0 && box.y + box.height <= viewport.height + 1, "inside the window's height");
      }
      // Nothing scrolls sideways.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
      await screenshot(page, "narrow-conversation");
      await view.locator(".back").click();
      await page.locator(".sidebar").waitFor();
    } finally {
      await finish(page);
    }
  });

  test("at 380x500 a long list shows at least five conversations, and every control around it stays at hand", async () => {
    const viewport = { width: 380, height: 500 };
    const many = Array.from({ length: 12 }, (_, i) => {
      const at = `2026-01-05T10:${String(i).padStart(2, "0")}:00.000Z`;
      return conversation({ id: `00000000-0000-4000-8000-0000000000${String(i).padStart(2, "0")}`, title: `대화 ${i}`, updatedAt: at, seenAt: at });
    });
    server = await new Server({ sessions: many }).start();
    const page = await pairedPage(browser, server, viewport);
    try {
      await page.locator(".conv-item").nth(11).waitFor({ state: "attached" });
      const shown = await page.locator(".conv-list").evaluate((list) => {
        const port = list.getBoundingClientRect();
        return [...list.querySelectorAll(".conv-item")].filter((item) => {
          const box = item.getBoundingClientRect();
          return box.top >= port.top - 1 && box.bottom <= port.bottom + 1 && box.bottom <= window.innerHeight + 1;
        }).length;
      });
      assert.ok(shown >= 5, `conversations wholly in view: ${shown}`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), "the page does not overflow");
      await screenshot(page, "narrow-long-list");

      // Each control of the list is still there, brought into the window where it has to be.
      const controls = [
        page.getByRole("button", { name: "+ 새 대화" }),
        page.getByRole("button", { name: "+ 섹션" }),
        page.locator(".archive-toggle"),
        page.locator(".feed-status"),
        ...(await page.locator(".screen-link").all()),
      ];
      assert.equal(controls.length, 12);
      for (const control of controls) {
        await control.scrollIntoViewIfNeeded();
        assert.ok(await insideWindow(control, viewport), `${await control.innerText()} in view`);
      }
      // The last of the screens opens from its link.
      await page.locator(".screen-link").last().click();
      await page.locator(".screen-page").waitFor();
    } finally {
      await finish(page);
    }
  });

  test("state feed documents and a refused request reach the page as the server sent them", async () => {
    const page = await start();
    try {
      // A message for an archived conversation is refused with the server's own text.
      const reply = await pageRequest(page, "POST", `/api/sessions/${CODEX}/archive`, {});
      assert.equal(reply.status, 200);
      await page.locator(`.conv-item[data-id="${CODEX}"]`).waitFor({ state: "detached" });
      await page.goto(server.origin + "/#/c/" + CODEX);
      const view = page.locator(`.conversation[data-id="${CODEX}"]`);
      await view.locator(".conv-note", { hasText: "보관한 대화입니다" }).waitFor();
      const refused = await pageRequest(page, "POST", `/api/sessions/${CODEX}/messages`, { text: "안녕", clientId: "c-1" });
      assert.equal(refused.status, 400);
      assert.equal(refused.body.error, "보관한 대화는 먼저 복원해 주세요.");
    } finally {
      await finish(page);
    }
  });
});
