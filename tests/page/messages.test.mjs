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
  launchBrowser,
  openConversation,
  pairedPage,
  scenario,
  screenshot,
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

  // A paired window showing one idle Claude conversation whose agent plays `name`.
  async function open(name) {
    const server = await new Server({
      sessions: [conversation({ id: ID, title: "에이전트와 대화" })],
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
      await view.locator(".composer-input").fill("목록을 보여 줘");
      await view.locator(".composer-input").press("Enter");
      const answer = view.locator(".msg-assistant .bubble", { hasText: "받은 메시지: 목록을 보여 줘 · 계속 작업하는 중" });
      await doneOrRefused(answer, view.locator(".composer .error-line"), "sending a message");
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
      await view.locator(".composer-input").fill("첫 요청");
      await view.locator(".composer-input").press("Enter");
      const busy = view.locator(".msg-assistant", { hasText: "긴 작업을 하는 중" });
      await doneOrRefused(busy, view.locator(".composer .error-line"), "sending a message");

      await view.locator(".composer-input").fill("둘째 요청");
      await view.locator(".composer-input").press("Enter");
      const entry = view.locator(".queue-item", { hasText: "둘째 요청" });
      await doneOrRefused(entry, view.locator(".composer .error-line"), "queueing a message");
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
      assert.match(await card.innerText(), /파일 목록 보기[\s\S]*"command": "ls"/);
      await view.locator(".msg-assistant", { hasText: "파일 목록을 확인하겠습니다." }).waitFor();

      // The agent is busy: Enter queues.
      await view.locator(".composer-input").fill("다음 요청");
      await view.locator(".composer-input").press("Enter");
      const queued = view.locator(".queue-item", { hasText: "다음 요청" });
      await doneOrRefused(queued, view.locator(".composer .error-line"), "queueing a message");
      await screenshot(page, "approval-and-queue");

      await card.locator("button", { hasText: "허용" }).click();
      const done = view.locator(".msg-assistant", { hasText: "확인을 마쳤습니다." });
      await doneOrRefused(done, card.locator(".error-line"), "answering an approval");
      await card.waitFor({ state: "detached" });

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
    } finally {
      await close(s);
    }
  });
});
