// A long conversation: it opens with its newest messages drawn and draws earlier ones as the
// reader scrolls up or asks for them, keeping in place what they were looking at; the plan
// card to answer is drawn however far back it was proposed; and a message arriving, or an
// answer streaming on, leaves a selection in what was already there as it was.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, checkAccess, conversation, finishPage, launchBrowser, openConversation, pageRequest, pairedPage, screenshot, sendMessage, until } from "./harness.mjs";

const ID = "99999999-9999-4999-8999-999999999999";
const COUNT = 300;

function seeds({ proposalAfter } = {}) {
  const messages = Array.from({ length: COUNT }, (_, i) => ({
    id: "m" + i,
    role: i % 2 ? "assistant" : "user",
    text: `메시지 ${i}: ${"긴 대화의 한 줄입니다. ".repeat(3)}`,
  }));
  const at = "2026-01-05T10:00:00.000Z";
  return [
    conversation({
      id: ID,
      title: "긴 대화",
      updatedAt: at,
      seenAt: at,
      messages,
      ...(proposalAfter ? { planProposals: [{ id: "p-far", at, plan: "## 할 일\n- 오래된 계획", decisions: [], afterMessageId: proposalAfter }] } : {}),
    }),
  ];
}

// The drawn message ids, in order.
const drawn = (view) => view.locator(".messages > .msg[data-id]").evaluateAll((els) => els.map((el) => el.dataset.id));

// Selects the element's text and gives it.
const select = (locator) =>
  locator.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return getSelection().toString();
  });

// Where the element is from the top of its scroller.
const offset = (locator) =>
  locator.evaluate((el) => el.getBoundingClientRect().top - el.closest(".scroller").getBoundingClientRect().top);

describe("a long conversation", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("opens at its newest messages and draws earlier ones as the reader goes up", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, ID);
      const last = view.locator(`.msg[data-id="m${COUNT - 1}"]`);
      await last.waitFor();
      const first = await drawn(view);
      assert.ok(first.length < COUNT / 2, `only the newest are drawn: ${first.length}`);
      assert.equal(first[first.length - 1], `m${COUNT - 1}`);
      const earlier = view.getByRole("button", { name: /^이전 메시지 보기/ });
      assert.equal(await earlier.innerText(), `이전 메시지 보기 (${COUNT - first.length}개 더 있음)`);
      await checkAccess(page, "a long conversation with earlier messages to draw");
      await screenshot(page, "long-conversation");

      // Scrolled up to the top, the earlier messages come in above what was there, which stays
      // where the reader saw it.
      const top = view.locator(`.msg[data-id="${first[0]}"]`);
      const seen = await top.evaluate((el) => {
        el.closest(".scroller").scrollTop = 0;
        return el.getBoundingClientRect().top - el.closest(".scroller").getBoundingClientRect().top;
      });
      const more = await until(() => drawn(view), (ids) => ids.length > first.length, "earlier messages drawn");
      assert.deepEqual(more.slice(more.length - first.length), first);
      const now = await offset(top);
      assert.ok(Math.abs(now - seen) < 2, `the message that was at the top stays there: ${seen} then ${now}`);

      // From the keyboard, the button draws the rest, down to the first message.
      while (await earlier.isVisible()) {
        await earlier.focus();
        await page.keyboard.press("Enter");
      }
      assert.deepEqual(await drawn(view), Array.from({ length: COUNT }, (_, i) => "m" + i));
    } finally {
      await finishPage(page, server);
    }
  });

  test("the newest plan card is drawn however far back it was proposed", async () => {
    const server = await new Server({ sessions: seeds({ proposalAfter: "m10" }) }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, ID);
      const card = view.locator('.msg-proposal[data-proposal="p-far"]');
      await card.waitFor({ state: "attached" });
      // Right after the message it follows.
      assert.equal(await card.evaluate((el) => el.previousElementSibling?.dataset.id), "m10");
    } finally {
      await finishPage(page, server);
    }
  });

  test("a message arriving leaves what the reader selected in earlier messages", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, ID);
      const bubble = view.locator(`.msg[data-id="m${COUNT - 2}"] .bubble`);
      const text = await select(bubble);
      assert.match(text, new RegExp(`메시지 ${COUNT - 2}`));
      // Sent from another window, so nothing in this one takes the focus.
      const sent = await pageRequest(page, "POST", `/api/sessions/${ID}/messages`, { text: "새 질문", clientId: "elsewhere-1", mode: "send" });
      assert.equal(sent.status, 200);
      await view.locator(".msg-assistant", { hasText: "echo: 새 질문" }).waitFor();
      assert.equal(await page.evaluate(() => getSelection().toString()), text);
    } finally {
      await finishPage(page, server);
    }
  });

  test("an answer streaming on leaves a selection in its first paragraph", async () => {
    const server = await new Server({ sessions: seeds(), scenarioFile: path.resolve(import.meta.dirname, "../fakes/claude-scenarios/grow.json") }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, ID);
      const answer = view.locator(".msg-assistant", { hasText: "첫 문단입니다." });
      const first = answer.locator("p", { hasText: "첫 문단입니다." });
      await sendMessage(view, "길게 답해 줘", first, "the message");
      const text = await select(first);
      // The agent goes on once it is told more.
      const sent = await pageRequest(page, "POST", `/api/sessions/${ID}/messages`, { text: "계속", clientId: "more-1", mode: "now" });
      assert.equal(sent.status, 200);
      await answer.locator("p", { hasText: "둘째 문단: 계속" }).waitFor();
      assert.equal(await page.evaluate(() => getSelection().toString()), text);
    } finally {
      await finishPage(page, server);
    }
  });
});
