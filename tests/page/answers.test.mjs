// How an answer reads in a desktop window and a phone-sized one, on conversations seeded
// into state.json and with the fake Claude agent: numbered lists keep their numbers, an
// answer a stop cut short says so, a code block's text starts at its edge, scrolls from the
// keyboard and is highlighted from the highlighter's tokens, and a tool card shows the call
// it asks for.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  Server,
  VIEWPORTS,
  checkAccess,
  conversation,
  doneOrRefused,
  finishPage,
  launchBrowser,
  openConversation,
  pairedPage,
  scenario,
  screenshot,
  sendMessage,
  until,
} from "./harness.mjs";

const LISTS = "12121212-1212-4212-8212-121212121212";
const STOPPED = "13131313-1313-4313-8313-131313131313";
const TALK = "14141414-1414-4414-8414-141414141414";
const CODE = "15151515-1515-4515-8515-151515151515";

// A code block whose first line is longer than any window.
const LONG_LINE = `const message = "${"가나다라마바사 ".repeat(30)}";`;
const MARKUP = '<img src="x" onerror="window.ran = 1">';
const CODE_ANSWER = ["고친 코드입니다:", "", "```js", LONG_LINE, "console.log(message);", "```", "", "```html", MARKUP, "```", "", "```nolang", "const x = 1;", "```"].join("\n");

// Three numbered lists: one from 1, one going on from 3 and one from 0.
const NUMBERED = ["할 일:", "", "1. 읽기", "2. 고치기", "", "이어서:", "", "3. 시험", "4. 정리", "", "처음부터:", "", "0. 준비", "1. 시작"].join("\n");

function seeds() {
  return [
    conversation({
      id: LISTS,
      title: "번호 목록",
      messages: [
        { id: "u1", role: "user", text: "순서대로 알려 줘" },
        { id: "a1", role: "assistant", text: NUMBERED },
      ],
      workRuns: [run("r0", 1, "completed", "u1")],
    }),
    // Three turns: the first stopped while it answered (the next request lands inside its
    // run, before the next run starts), the second finished, the third stopped before any
    // answer.
    conversation({
      id: STOPPED,
      title: "멈춘 답변",
      messages: [
        { id: "u1", role: "user", text: "첫 부탁" },
        { id: "a1", role: "assistant", text: "절반만 쓴 답" },
        { id: "u2", role: "user", text: "둘째 부탁" },
        { id: "a2", role: "assistant", text: "끝까지 쓴 답" },
        { id: "u3", role: "user", text: "셋째 부탁" },
      ],
      workRuns: [run("r1", 1, "interrupted", "u1"), run("r2", 3, "completed", "u2"), run("r3", 5, "interrupted", "u3")],
    }),
    conversation({ id: TALK, title: "에이전트와 대화" }),
    conversation({
      id: CODE,
      title: "코드 답변",
      messages: [
        { id: "u1", role: "user", text: "코드를 보여 줘" },
        { id: "a1", role: "assistant", text: CODE_ANSWER },
      ],
    }),
  ];
}

// An ended work run as the server records it: the place of its first message among the
// conversation's messages, how it ended and the user's message that started it.
function run(id, messageIndex, outcome, userMessageId) {
  const at = "2026-01-05T09:00:00.000Z";
  return { id, startedAt: at, lastObservedAt: at, endedAt: at, messageIndex, outcome, userMessageId, afterMessageId: userMessageId };
}

// The ids of the messages each stop mark follows, in order.
function marked(view) {
  return view.locator(".msg-stopped").evaluateAll((els) => els.map((el) => el.previousElementSibling?.dataset.id));
}

describe("answers", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a numbered list counts from its first number at ${size}`, async () => {
      const server = await new Server({ sessions: seeds() }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, LISTS);
        const lists = view.locator('.msg-assistant[data-id="a1"] .markdown ol');
        await lists.nth(2).waitFor();
        // The attribute as written, and the number the browser counts the first item from.
        const starts = await lists.evaluateAll((els) => els.map((ol) => [ol.getAttribute("start"), ol.start]));
        assert.deepEqual(starts, [
          [null, 1],
          ["3", 3],
          ["0", 0],
        ]);
        await screenshot(page, `numbered-lists-${size}`);
        // A finished answer carries no stop mark.
        assert.deepEqual(await marked(view), []);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a code block starts its text at its edge, scrolls from the keyboard and is highlighted at ${size}`, async () => {
      const server = await new Server({ sessions: seeds() }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, CODE);
        const block = view.getByRole("region", { name: "코드 (js)" });
        await block.waitFor();
        assert.equal(await block.innerText(), `${LONG_LINE}\nconsole.log(message);`);
        // The first line begins where the block's text begins, as the second does.
        const starts = await block.evaluate((pre, second) => {
          const code = pre.querySelector("code");
          const edge = pre.getBoundingClientRect().left + pre.clientLeft + parseFloat(getComputedStyle(pre).paddingLeft);
          // The first character of a line, found among the code's text nodes.
          const at = (offset) => {
            const walk = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
            for (let node = walk.nextNode(); node; node = walk.nextNode()) {
              if (offset < node.length) {
                const range = document.createRange();
                range.setStart(node, offset);
                range.setEnd(node, offset + 1);
                return range.getBoundingClientRect().left;
              }
              offset -= node.length;
            }
            return NaN;
          };
          return [at(0) - edge, at(second) - edge];
        }, LONG_LINE.length + 1);
        for (const start of starts) assert.ok(Math.abs(start) < 0.5, `a line starts ${start}px from the edge`);

        // Reached with the keyboard, the arrow keys scroll it.
        await block.focus();
        assert.equal(await block.evaluate((el) => el === document.activeElement), true);
        await until(
          async () => {
            await page.keyboard.press("ArrowRight");
            return block.evaluate((el) => el.scrollLeft);
          },
          (left) => left > 0,
          "the block's scroll after arrow keys",
        );
        await checkAccess(page, `highlighted code blocks at ${size}`);
        await screenshot(page, `code-block-${size}`);

        // Highlighted as token spans around text; markup in the code stays text and runs
        // nothing; a language the highlighter does not know stays plain.
        const kinds = (name) => view.getByRole("region", { name }).locator("span.tok").evaluateAll((els) => els.map((el) => [el.className, el.textContent]));
        const js = await kinds("코드 (js)");
        for (const want of [["tok tok-keyword", "const"], ["tok tok-string", `"${"가나다라마바사 ".repeat(30)}"`], ["tok tok-function", "log"]]) {
          assert.ok(js.some(([c, t]) => c === want[0] && t === want[1]), `${want} among ${JSON.stringify(js.slice(0, 8))}`);
        }
        const html = view.getByRole("region", { name: "코드 (html)" });
        assert.equal(await html.innerText(), MARKUP);
        assert.ok((await kinds("코드 (html)")).some(([c, t]) => c.includes("tok-attr-name") && t === "onerror"));
        assert.equal(await html.locator("img").count(), 0);
        assert.equal(await page.evaluate(() => window.ran), undefined);
        assert.deepEqual(await kinds("코드 (nolang)"), []);
        assert.equal(await view.getByRole("region", { name: "코드 (nolang)" }).innerText(), "const x = 1;");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a tool card shows the command it asks to run, with the whole input on demand at ${size}`, async () => {
      const server = await new Server({ sessions: seeds(), scenarioFile: scenario("approval-queue") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, TALK);
        const card = view.locator(".card-tool");
        await sendMessage(view, "파일을 보여 줘", card, "sending a message");
        assert.equal(await card.locator(".card-title").innerText(), "파일 목록 보기");
        assert.deepEqual(await card.locator(".call-line > *").allInnerTexts(), ["명령", "ls"]);
        const input = card.locator(".call-input pre");
        assert.equal(await input.isVisible(), false);
        assert.doesNotMatch(await card.innerText(), /"command"/);
        await card.getByText("전체 입력 보기").click();
        assert.deepEqual(JSON.parse(await input.innerText()), { command: "ls" });
        await checkAccess(page, `a tool card at ${size}`);
        await screenshot(page, `tool-card-${size}`);
        await card.getByRole("button", { name: "허용" }).click();
        await view.locator(".msg-assistant", { hasText: "확인을 마쳤습니다." }).waitFor();
      } finally {
        await finishPage(page, server);
      }
    });

    test(`an answer a stop cut short is marked as stopped at ${size}`, async () => {
      const server = await new Server({ sessions: seeds(), scenarioFile: scenario("stream-stop") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, TALK);
        const answer = view.locator(".msg-assistant", { hasText: "계속 작업하는 중" });
        await sendMessage(view, "목록을 보여 줘", answer, "sending a message");
        await view.locator(".composer .stop").click();
        const mark = view.locator(".msg-stopped");
        await doneOrRefused(mark, view.locator(".composer .error-line"), "stopping a turn");
        assert.equal(await mark.innerText(), "여기서 중단했습니다");
        assert.deepEqual(await marked(view), [await answer.getAttribute("data-id")]);
        await screenshot(page, `answer-stopped-${size}`);
        await checkAccess(page, `a stopped answer at ${size}`);

        // Under the cut answer, not under the next request nor the finished answer; and
        // under the request a stop ended before the agent answered.
        if (viewport.width < 760) await view.locator(".back").click();
        const seeded = await openConversation(page, STOPPED);
        await seeded.locator('.msg[data-id="u3"]').waitFor();
        assert.deepEqual(await marked(seeded), ["a1", "u3"]);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
