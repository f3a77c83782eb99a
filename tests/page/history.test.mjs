// The history of a conversation from the page with the fake Claude agent: an answered
// message edited and rewound (the history after it goes), a rewind whose point the agent
// lacks restarting in a new conversation (and the page saying so), a fork from an answer,
// "/clear" and a hand-off, each ending in the conversation the server made. An open editor
// keeps what was typed in it while the conversation is drawn again.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  conversation,
  finishPage,
  launchBrowser,
  openConversation,
  pairedPage,
  pageRequest,
  screenshot,
  sendMessage,
  until,
  VIEWPORTS,
} from "./harness.mjs";

const ANSWERED = "77777777-7777-4777-8777-777777777777";

// The texts of the user's messages and the answers, in order; those a rewind took away are
// folded apart and not among them.
function bubbles(view) {
  return view.locator(".messages > .msg-user .bubble, .messages > .msg-assistant .bubble").allInnerTexts();
}

function untilBubbles(view, want) {
  return until(
    async () => (await bubbles(view)).map((t) => t.trim()),
    (got) => JSON.stringify(got) === JSON.stringify(want),
    "the messages shown",
  );
}

// The id of the conversation the page shows.
function shownId(page) {
  return page.evaluate(() => decodeURIComponent(location.hash.replace(/^#\/c\//, "")));
}

// A conversation made from the page's own request, opened, with its messages answered.
async function talked(page, server, texts) {
  const made = await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd: path.join(server.workspace, "alpha"), title: "고치기" });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const view = await openConversation(page, made.body.id);
  const shown = [];
  for (const text of texts) {
    shown.push(text, "echo: " + text);
    await sendMessage(view, text, view.locator(".msg-assistant .bubble", { hasText: "echo: " + text }), "a message");
    await page.locator(`.conversation[data-id="${made.body.id}"][data-status="idle"]`).waitFor();
  }
  await untilBubbles(view, shown);
  return { id: made.body.id, view };
}

// A server holding one conversation (ANSWERED) of the given user messages, each with its
// echo answered (ids u1, a1, u2, a2, ...), opened in a paired page with the last user
// message's editor open and `typed` written in it.
async function editingSeeded(browser, viewport, title, texts, typed) {
  const messages = texts.flatMap((text, i) => [
    { id: `u${i + 1}`, role: "user", text },
    { id: `a${i + 1}`, role: "assistant", text: "echo: " + text },
  ]);
  const server = await new Server({ sessions: [conversation({ id: ANSWERED, title, messages })] }).start();
  const page = await pairedPage(browser, server, viewport);
  try {
    const view = await openConversation(page, ANSWERED);
    const message = view.locator(`.msg-user[data-id="u${texts.length}"]`);
    await message.getByRole("button", { name: "수정" }).click();
    await message.locator(".edit-message").fill(typed);
    return { server, page, view, message };
  } catch (e) {
    await finishPage(page, server);
    throw e;
  }
}

describe("history", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`an answered message edited and rewound leaves the shortened history at ${size}`, async () => {
      const server = await new Server({ env: { FAKE_CLAUDE_UNIQUE_IDS: "1" } }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { id, view } = await talked(page, server, ["one", "two", "three"]);
        const two = view.locator(".msg-user", { hasText: "two" });
        await two.getByRole("button", { name: "수정" }).click();
        await two.locator(".edit-message").fill("two edited");
        await two.getByRole("button", { name: "여기로 되감기" }).click();
        await untilBubbles(view, ["one", "echo: one", "two edited", "echo: two edited"]);
        assert.equal(await shownId(page), id);
        // What the rewind took away stays, folded where it was.
        const rewound = view.locator(".msg-rewound");
        assert.equal(await rewound.count(), 1);
        assert.equal(await rewound.evaluate((el) => el.previousElementSibling.querySelector(".bubble")?.innerText.trim()), "echo: one");
        await rewound.locator("> summary").click();
        const gone = await rewound.locator(".msg-user .bubble, .msg-assistant .bubble").allInnerTexts();
        assert.deepEqual(gone.map((t) => t.trim()), ["two", "echo: two", "three", "echo: three"]);
        await screenshot(page, `rewound-${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a rewind the agent cannot make restarts in a new conversation and says so at ${size}`, async () => {
      // Seeded answers have no agent history behind them: the server falls back to a restart.
      const { server, page, message: second } = await editingSeeded(browser, viewport, "기억 없는 대화", ["first", "second"], "second again");
      try {
        await second.getByRole("button", { name: "여기로 되감기" }).click();
        await page.locator(".banner", { hasText: "새 대화를 시작했습니다" }).waitFor();
        await page.waitForFunction((old) => !location.hash.endsWith(old), ANSWERED);
        const freshId = await shownId(page);
        assert.notEqual(freshId, ANSWERED);
        const child = page.locator(`.conversation[data-id="${freshId}"]`);
        await child.locator(".msg-user .bubble", { hasText: "second again" }).waitFor();
        // The source keeps its messages.
        const source = await pageRequest(page, "GET", `/api/sessions/${ANSWERED}`);
        assert.deepEqual(source.body.messages.map((m) => m.text), ["first", "echo: first", "second", "echo: second"]);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`an open message editor keeps what was typed when the feed comes back with the conversation at ${size}`, async () => {
      const { server, page, view, message: first } = await editingSeeded(browser, viewport, "고치는 중", ["first"], "first, typed again");
      try {
        // The feed's new state after a restart brings every record anew. (The list's feed
        // status is out of sight on a narrow window while a conversation is open.)
        await server.stop();
        await page.locator('.feed-status[data-status="retrying"]').waitFor({ state: "attached" });
        await server.start(server.port);
        await page.locator('.feed-status[data-status="live"]').waitFor({ state: "attached" });
        await view.locator(".msg-assistant .bubble", { hasText: "echo: first" }).waitFor();
        assert.equal(await first.locator(".edit-message").inputValue(), "first, typed again");
        await first.locator(".message-editor").getByRole("button", { name: "취소" }).click();
        await first.locator(".message-editor").waitFor({ state: "detached" });
        assert.equal((await first.locator(".bubble").innerText()).trim(), "first");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a restart from an edited message goes on in a new conversation and leaves this one at ${size}`, async () => {
      const server = await new Server({ env: { FAKE_CLAUDE_UNIQUE_IDS: "1" } }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { id, view } = await talked(page, server, ["one", "two"]);
        const two = view.locator(".msg-user", { hasText: "two" });
        await two.getByRole("button", { name: "수정" }).click();
        await two.locator(".edit-message").fill("two restarted");
        await two.getByRole("button", { name: "새 대화로 다시 시작" }).click();
        await page.waitForFunction((old) => location.hash.startsWith("#/c/") && !location.hash.endsWith(old), id);
        const restartId = await shownId(page);
        const restarted = page.locator(`.conversation[data-id="${restartId}"]`);
        await restarted.locator(".msg-user .bubble", { hasText: "two restarted" }).waitFor();
        await restarted.locator(".msg-assistant", { hasText: "two restarted" }).waitFor();
        const source = await pageRequest(page, "GET", `/api/sessions/${id}`);
        assert.deepEqual(source.body.messages.map((m) => m.text), ["one", "echo: one", "two", "echo: two"]);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a running conversation shows that it works and for how long, until it is stopped at ${size}`, async () => {
      const server = await new Server({ scenarioFile: path.resolve(import.meta.dirname, "../fakes/claude-scenarios/held-turn.json") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const made = await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd: path.join(server.workspace, "alpha") });
        const view = await openConversation(page, made.body.id);
        await sendMessage(view, "hold", view.locator(".working:not([hidden])"), "the held turn");
        await view.locator(".working .elapsed", { hasText: /초$/ }).waitFor();
        assert.match(await view.locator(".working").innerText(), /작업 중/);
        await view.getByRole("button", { name: "중단" }).click();
        await view.locator(".working").waitFor({ state: "hidden" });
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a fork from an answer goes on in a new conversation at ${size}`, async () => {
      const server = await new Server({ env: { FAKE_CLAUDE_UNIQUE_IDS: "1" } }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { id, view } = await talked(page, server, ["one", "two"]);
        await view.locator(".msg-assistant", { hasText: "echo: one" }).getByRole("button", { name: "여기서 갈라지기" }).click();
        await page.waitForFunction((old) => location.hash.startsWith("#/c/") && !location.hash.endsWith(old), id);
        const forkId = await shownId(page);
        const fork = page.locator(`.conversation[data-id="${forkId}"]`);
        await fork.locator(".conv-name", { hasText: "(포크)" }).waitFor();
        await untilBubbles(fork, ["one", "echo: one"]);
        await sendMessage(fork, "four", fork.locator(".msg-assistant .bubble", { hasText: "echo: four" }), "a message to the fork");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`/clear and a hand-off each continue in a fresh conversation at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { id, view } = await talked(page, server, ["one"]);
        await view.locator(".composer-input").fill("/clear");
        await view.locator(".composer-input").press("Enter");
        await page.waitForFunction((old) => location.hash.startsWith("#/c/") && !location.hash.endsWith(old), id);
        const clearedId = await shownId(page);
        const cleared = page.locator(`.conversation[data-id="${clearedId}"]`);
        await cleared.locator(".empty-note").waitFor();
        await untilBubbles(cleared, []);

        // The hand-off: the agent writes its memo, a fresh conversation starts with it and the
        // page shows each step ending in a link to the fresh conversation.
        await sendMessage(cleared, "work", cleared.locator(".msg-assistant .bubble", { hasText: "echo: work" }), "a message");
        page.once("dialog", (d) => d.accept());
        await cleared.locator(".conv-menu > summary").click();
        await cleared.getByRole("button", { name: "새 대화로 넘기기" }).click();
        const done = cleared.locator('.handoff-line[data-status="done"]');
        await done.waitFor();
        await done.getByRole("button", { name: "새 대화 열기" }).click();
        await page.waitForFunction((old) => location.hash.startsWith("#/c/") && !location.hash.endsWith(old), clearedId);
        const freshId = await shownId(page);
        const fresh = page.locator(`.conversation[data-id="${freshId}"]`);
        await fresh.locator(".msg-user").first().waitFor();
        await screenshot(page, `handed-off-${size}`);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
