// Talking to the fake Claude agent through the page: a sent message and its streamed
// answer, stopping a turn, answering a tool approval while a queued message waits for the
// turn to end, and answering a question card. A card test skips when the server refuses
// the agent's permission prompts (approval cards not built yet).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  conversation,
  doneOrRefused,
  inScrollerView,
  launchBrowser,
  openConversation,
  pageRequest,
  pairedPage,
  scenario,
  screenshot,
  scrollToTop,
  sendMessage,
} from "./harness.mjs";

const ID = "44444444-4444-4444-8444-444444444444";

// Whether the server told the fake agent that it does not handle its permission prompts
// (the answer the Claude driver gives before approval cards are built).
function promptRefused(server) {
  let log = "";
  try {
    log = fs.readFileSync(path.join(server.tmp, "fake-claude.log"), "utf8");
  } catch {
    return false;
  }
  return log.split("\n").some((line) => line.includes('"control_response"') && line.includes("Unsupported control request"));
}

// Waits for the card, or skips when the server refused the agent's prompt.
async function cardOrSkipped(t, server, view, card, what) {
  const refused = view.locator(".msg-assistant", { hasText: "받았습니다" }).or(view.locator(".msg-assistant", { hasText: "마쳤습니다" }));
  const error = view.locator(".composer .error-line");
  await doneOrRefused(card.or(refused), error, "sending a message");
  if (await card.isVisible()) return false;
  if (promptRefused(server)) {
    t.skip(`${what}: the server refuses the agent's permission prompt ("Unsupported control request")`);
    return true;
  }
  throw new Error(`${what}: the turn went on without a card`);
}

describe("messages", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // A paired window showing one idle Claude conversation whose agent plays `name`, with
  // `messages` already in it.
  async function open(name, messages = []) {
    const server = await new Server({
      sessions: [conversation({ id: ID, title: "에이전트와 대화", messages })],
      scenarioFile: scenario(name),
    }).start();
    const page = await pairedPage(browser, server);
    const view = await openConversation(page, ID);
    await view.locator(".composer").waitFor();
    return { server, page, view };
  }

  async function close({ server, page }) {
    try {
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
      await server.dispose();
    }
  }

  test("a sent message shows at once and the answer streams in; stop ends the turn", async () => {
    const s = await open("stream-stop");
    const { page, view } = s;
    try {
      const answer = view.locator(".msg-assistant .bubble", { hasText: "받은 메시지: 목록을 보여 줘 · 계속 작업하는 중" });
      await sendMessage(view, "목록을 보여 줘", answer, "sending a message");
      assert.equal(await view.locator(".msg-user .bubble").innerText(), "목록을 보여 줘");
      assert.equal(await view.locator(".composer-input").inputValue(), "");
      // While the agent works the composer offers the queue and "now", and a stop button.
      await view.locator(".working", { hasText: "작업 중" }).waitFor();
      assert.equal(await view.locator(".composer .primary").innerText(), "대기열에 넣기");
      assert.equal(await view.locator(".composer .secondary").innerText(), "지금 보내기");
      await screenshot(page, "streaming");

      await view.locator(".composer .stop").click();
      const idle = view.locator(".composer .primary", { hasText: "보내기" }).and(view.locator('[data-mode="send"]'));
      await doneOrRefused(idle, view.locator(".composer .error-line"), "stopping a turn");
      await view.locator(".working").waitFor({ state: "hidden" });
      assert.equal(await view.locator(".composer .stop").isVisible(), false);
      // The streamed text stays.
      assert.equal(await view.locator(".msg-assistant").count(), 1);
    } finally {
      await close(s);
    }
  });

  test("a message queued while the agent works waits in the queue and is sent now on request", async () => {
    const s = await open("queue-now");
    const { page, view } = s;
    try {
      const busy = view.locator(".msg-assistant", { hasText: "긴 작업을 하는 중" });
      await sendMessage(view, "첫 요청", busy, "sending a message");

      const entry = view.locator(".queue-item", { hasText: "둘째 요청" });
      await sendMessage(view, "둘째 요청", entry, "queueing a message");
      assert.equal(await entry.getAttribute("data-status"), "waiting");
      await screenshot(page, "queue-while-working");

      // The agent still works, so only "send now" moves the entry: into the running turn,
      // or after stopping it.
      await entry.locator("button", { hasText: "지금 보내기" }).click();
      const answered = view.locator(".msg-assistant", { hasText: "둘째 요청" });
      await doneOrRefused(answered, view.locator(".dock-scroll > .error-line"), "sending a queued message now");
      await view.locator(".queue").waitFor({ state: "hidden" });
      assert.deepEqual(await view.locator(".msg-user .bubble").allInnerTexts(), ["첫 요청", "둘째 요청"]);
    } finally {
      await close(s);
    }
  });

  test("a message queued while the agent waits for an approval is sent after the answer", async (t) => {
    const s = await open("approval-queue");
    const { page, view } = s;
    try {
      await view.locator(".composer-input").fill("첫 요청");
      await view.locator(".composer .primary").click();
      const card = view.locator(".card-tool");
      if (await cardOrSkipped(t, s.server, view, card, "a tool approval")) return;
      assert.match(await card.innerText(), /파일 목록 보기[\s\S]*명령\s+ls/);
      await view.locator(".msg-assistant", { hasText: "파일 목록을 확인하겠습니다." }).waitFor();

      // The agent is busy: Enter queues.
      const queued = view.locator(".queue-item", { hasText: "다음 요청" });
      await sendMessage(view, "다음 요청", queued, "queueing a message");
      await screenshot(page, "approval-and-queue");

      await card.locator("button", { hasText: "허용" }).click();
      const done = view.locator(".msg-assistant", { hasText: "확인을 마쳤습니다." });
      await doneOrRefused(done, card.locator(".error-line"), "answering an approval");
      await card.waitFor({ state: "detached" });
      // What was decided stays in the conversation as a line.
      await view.locator(".msg-decision", { hasText: "허용했습니다" }).waitFor();

      // The turn ended, so the queue sends its message and the agent answers it.
      await view.locator(".msg-assistant", { hasText: "대기열 메시지 처리: 다음 요청" }).waitFor();
      await view.locator(".queue").waitFor({ state: "hidden" });
      const users = await view.locator(".msg-user .bubble").allInnerTexts();
      assert.deepEqual(users, ["첫 요청", "다음 요청"]);
    } finally {
      await close(s);
    }
  });

  test("a question card is answered with a choice", async (t) => {
    const s = await open("question");
    const { page, view } = s;
    try {
      await view.locator(".composer-input").fill("코드를 써 줘");
      await view.locator(".composer .primary").click();
      const card = view.locator(".card-question");
      if (await cardOrSkipped(t, s.server, view, card, "a question card")) return;
      assert.match(await card.innerText(), /언어[\s\S]*어느 언어로 쓸까요\?[\s\S]*C\+\+[\s\S]*Python/);

      // Without a choice the card asks for one and sends nothing.
      await card.locator("button[type=submit]").click();
      await card.locator(".error-line", { hasText: "각 질문에 답변해 주세요." }).waitFor();

      await card.locator("label.option", { hasText: "Python" }).locator("input").check();
      await screenshot(page, "question");
      await card.locator("button[type=submit]").click();
      const done = view.locator(".msg-assistant", { hasText: "답변을 받았습니다." });
      await doneOrRefused(done, card.locator(".error-line"), "answering a question");
      await card.waitFor({ state: "detached" });
      // What was answered stays in the conversation as a line.
      await view.locator(".msg-decision", { hasText: "답변했습니다: Python" }).waitFor();
    } finally {
      await close(s);
    }
  });

  // Enough earlier messages that the conversation scrolls.
  const history = Array.from({ length: 30 }, (_, i) => ({
    id: "h" + i,
    role: i % 2 ? "assistant" : "user",
    text: `이전 메시지 ${i}\n${"내용이 긴 줄입니다. ".repeat(8)}`,
  }));

  test("the view follows sends: scrolled up, a sent message and its answer come into view", async () => {
    const s = await open("answer", history);
    const { view } = s;
    try {
      const scroller = view.locator(".scroller");
      assert.ok(await inScrollerView(view.locator('.msg[data-id="h29"]')), "the conversation opens at its end");
      await scrollToTop(scroller);
      await view.locator('.msg[data-id="h0"]').waitFor();

      const answer = view.locator(".msg-assistant", { hasText: "답변: 맨 아래로" });
      await sendMessage(view, "맨 아래로", answer, "sending a message");
      await view.page().waitForFunction((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2, await scroller.elementHandle());
      assert.ok(await inScrollerView(view.locator(".msg-user", { hasText: "맨 아래로" })));
      assert.ok(await inScrollerView(answer));
    } finally {
      await close(s);
    }
  });

  test("scrolled up while the agent writes, a new-message button jumps to the end", async () => {
    const s = await open("queue-now", history);
    const { page, view } = s;
    try {
      const busy = view.locator(".msg-assistant", { hasText: "긴 작업을 하는 중" });
      await sendMessage(view, "첫 요청", busy, "sending a message");
      const scroller = view.locator(".scroller");
      await scrollToTop(scroller);
      // A message sent from elsewhere (another window of the same browser) lands meanwhile.
      const sent = await pageRequest(page, "POST", `/api/sessions/${ID}/messages`, { text: "다른 창에서", clientId: "elsewhere-1", mode: "now" });
      assert.equal(sent.status, 200);
      await view.locator(".msg-assistant", { hasText: "작업 중에 받은 메시지: 다른 창에서" }).waitFor({ state: "attached" });
      // The reader stays where they were and is offered the way down.
      assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);
      const jump = view.locator(".jump", { hasText: "새 메시지" });
      await jump.click();
      await jump.waitFor({ state: "hidden" });
      assert.ok(await inScrollerView(view.locator(".msg-assistant", { hasText: "작업 중에 받은 메시지: 다른 창에서" })));
    } finally {
      await close(s);
    }
  });

  test("scrolled up while the agent writes, a scroll whose event has not come yet is not undone by a redraw", async () => {
    const s = await open("queue-now", history);
    const { page, view } = s;
    try {
      const busy = view.locator(".msg-assistant", { hasText: "긴 작업을 하는 중" });
      await sendMessage(view, "첫 요청", busy, "sending a message");
      const scroller = view.locator(".scroller");
      // The reader scrolls up; the page does not hear of it before the next redraw (its
      // scroll events are held back here).
      await scroller.evaluate((el) => {
        window.heldScrolls = (e) => e.target === el && e.stopImmediatePropagation();
        window.addEventListener("scroll", window.heldScrolls, true);
        el.scrollTop = 0;
      });
      const sent = await pageRequest(page, "POST", `/api/sessions/${ID}/messages`, { text: "다른 창에서", clientId: "elsewhere-2", mode: "now" });
      assert.equal(sent.status, 200);
      await view.locator(".msg-assistant", { hasText: "작업 중에 받은 메시지: 다른 창에서" }).waitFor({ state: "attached" });
      assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);
      await view.locator(".jump", { hasText: "새 메시지" }).waitFor();
      await page.evaluate(() => window.removeEventListener("scroll", window.heldScrolls, true));
    } finally {
      await close(s);
    }
  });

  test("a double Enter sends the message once and shows no error", async () => {
    const s = await open("answer");
    const { page, view } = s;
    try {
      // The first send is held on its way, so the second Enter comes while it is in flight.
      let posts = 0;
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      let held;
      const arrived = new Promise((resolve) => (held = resolve));
      await page.route("**/api/sessions/*/messages", async (route) => {
        posts += 1;
        held();
        await gate;
        await route.continue();
      });
      await view.locator(".composer-input").fill("한 번만");
      await view.locator(".composer-input").press("Enter");
      await arrived;
      await view.locator(".composer-input").press("Enter");
      release();
      const answer = view.locator(".msg-assistant", { hasText: "답변: 한 번만" });
      await doneOrRefused(answer, view.locator(".composer .error-line"), "sending a message");
      assert.equal(posts, 1);
      assert.deepEqual(await view.locator(".msg-user .bubble").allInnerTexts(), ["한 번만"]);
      assert.equal(await view.locator(".composer .error-line").isVisible(), false);
      await page.unroute("**/api/sessions/*/messages");
    } finally {
      await close(s);
    }
  });

  test("a send that fails is marked in the conversation and sent again once with its button", async () => {
    const s = await open("answer");
    const { page, view } = s;
    try {
      await page.route("**/api/sessions/*/messages", (route) => route.abort(), { times: 1 });
      await view.locator(".composer-input").fill("다시 해 줘");
      await view.locator(".composer-input").press("Enter");
      const failed = view.locator(".msg-failed", { hasText: "다시 해 줘" });
      await failed.waitFor();
      // One error, on the failed message; the box is free for the next one.
      assert.match(await failed.innerText(), /보내지 못했습니다[\s\S]*PC에 연결할 수 없습니다/);
      assert.equal(await view.locator(".composer .error-line").isVisible(), false);
      assert.equal(await view.locator(".composer-input").inputValue(), "");
      await screenshot(page, "failed-send");

      await failed.locator("button", { hasText: "다시 보내기" }).click();
      const answer = view.locator(".msg-assistant", { hasText: "답변: 다시 해 줘" });
      await doneOrRefused(answer, failed.locator(".error-line"), "sending again");
      await failed.waitFor({ state: "detached" });
      assert.deepEqual(await view.locator(".msg-user .bubble").allInnerTexts(), ["다시 해 줘"]);
    } finally {
      await close(s);
    }
  });

  test("a stop leaves the queued message waiting in a queue that says it was paused by the stop", async () => {
    const s = await open("stream-stop");
    const { page, view } = s;
    try {
      const streaming = view.locator(".msg-assistant", { hasText: "계속 작업하는 중" });
      await sendMessage(view, "오래 걸리는 일", streaming, "sending a message");
      const entry = view.locator(".queue-item", { hasText: "그다음 일" });
      await sendMessage(view, "그다음 일", entry, "queueing a message");

      await view.locator(".composer .stop").click();
      const why = view.locator('.queue-why[data-reason="stopped"]');
      await doneOrRefused(why, view.locator(".composer .error-line"), "stopping a turn");
      assert.match(await why.innerText(), /중단해서 대기열이 일시정지되었습니다/);
      assert.match(await view.locator(".queue-head").innerText(), /일시정지[\s\S]*재개/);
      assert.equal(await entry.getAttribute("data-status"), "waiting");
      await screenshot(page, "queue-paused-by-stop");
    } finally {
      await close(s);
    }
  });
});
