// The page takes the conversation list first and a conversation's messages when it opens
// it; a feed delta redraws only what changed, and an answer streaming on builds again only
// the blocks of its text that its new end can still change.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, conversation, finishPage, launchBrowser, newPage, openConversation, pageRequest, pairedPage, sendMessage, until } from "./harness.mjs";

const FIRST = "11111111-aaaa-4aaa-8aaa-111111111111";
const SECOND = "22222222-bbbb-4bbb-8bbb-222222222222";

function seeds() {
  const at = "2026-01-05T10:00:00.000Z";
  const messages = (tag) =>
    Array.from({ length: 6 }, (_, i) => ({ id: `${tag}${i}`, role: i % 2 ? "assistant" : "user", text: `${tag} 메시지 ${i}\n\n- 항목 하나\n- 항목 둘` }));
  return [
    conversation({ id: FIRST, title: "첫째 대화", updatedAt: at, seenAt: at, messages: messages("a") }),
    conversation({ id: SECOND, title: "둘째 대화", updatedAt: at, seenAt: at, messages: messages("b") }),
  ];
}

// Every feed document the page receives and every page message it sends, in order.
function recordFeed(page) {
  const seen = { url: "", received: [], sent: [] };
  page.on("websocket", (ws) => {
    seen.url = ws.url();
    ws.on("framereceived", (f) => seen.received.push(JSON.parse(f.payload)));
    ws.on("framesent", (f) => seen.sent.push(JSON.parse(f.payload)));
  });
  return seen;
}

// Marks every message element drawn now, so that a later look tells which are the same nodes.
const markMessages = (view) =>
  view.locator(".messages > .msg[data-id]").evaluateAll((els) => {
    for (const el of els) el.listFirstMark = el.dataset.id;
    return els.map((el) => el.dataset.id);
  });

// Set in the page before its scripts: the page counts as hidden while `__window.hidden` says so,
// and animation frames are held (never run) while it is hidden, as a hidden window holds them,
// or while `__window.holdFrames` says so.
function hideableWindow() {
  const state = (window.__window = { hidden: false, holdFrames: false, held: 0 });
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => state.hidden });
  Object.defineProperty(Document.prototype, "visibilityState", { configurable: true, get: () => (state.hidden ? "hidden" : "visible") });
  const frame = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => (state.hidden || state.holdFrames ? -++state.held : frame(fn));
  window.cancelAnimationFrame = (id) => id > 0 && cancel(id);
}

// The ids of the message elements that are still the nodes markMessages marked.
const stillMarked = (view) =>
  view.locator(".messages > .msg[data-id]").evaluateAll((els) => els.filter((el) => el.listFirstMark === el.dataset.id).map((el) => el.dataset.id));

// The fake Claude's scenario for "[[turn:pieces]]": an answer streamed in the pieces, one to a
// publication, that then waits for a steer before it ends, so that what the page shows
// until then was told piece by piece.
function piecesScenario(pieces) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brevant-listfirst-"));
  const ev = (event) => ({ emit: { type: "stream_event", event } });
  const steps = [
    ev({ type: "message_start", message: { id: "m-pieces", model: "fake-model" } }),
    ev({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
  ];
  for (const text of pieces) steps.push(ev({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } }), { pause: 0.15 });
  steps.push({ await: "steer" });
  const file = path.join(dir, "pieces.json");
  fs.writeFileSync(file, JSON.stringify({ marked: { pieces: steps } }));
  return file;
}

// Set in the page before its scripts: while `__tamper.armed`, the next delta that carries an
// appended text says the page holds one unit more than it does, as a delta built on a step
// the page missed would.
function tamperedFeed() {
  const state = (window.__tamper = { armed: false, done: 0 });
  const Native = WebSocket;
  window.WebSocket = class extends Native {
    set onmessage(fn) {
      super.onmessage = (ev) => {
        if (state.armed && typeof ev.data === "string" && ev.data.includes('"textTail"')) {
          const doc = JSON.parse(ev.data);
          for (const s of doc.sessions || []) for (const m of s.messages || []) if (typeof m.textFrom === "number") m.textFrom += 1;
          state.armed = false;
          state.done += 1;
          return fn.call(this, new MessageEvent("message", { data: JSON.stringify(doc) }));
        }
        return fn.call(this, ev);
      };
    }
  };
}

describe("the list first and a conversation's messages when it opens", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("the list comes without messages, and opening a conversation asks for its own", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await newPage(browser);
    const feed = recordFeed(page);
    try {
      await page.goto(server.setupUrl());
      await page.locator('.feed-status[data-status="live"]').waitFor();
      assert.match(feed.url, /\/ws\?list=1$/);
      const state = feed.received.find((d) => d.type === "state");
      assert.equal(state.listFirst, true);
      assert.deepEqual(
        state.sessions.map((s) => [s.id, s.title, "messages" in s]),
        [
          [FIRST, "첫째 대화", false],
          [SECOND, "둘째 대화", false],
        ],
      );
      await page.locator(`.conv-item[data-id="${SECOND}"]`).waitFor();
      assert.deepEqual(feed.sent, [], "nothing is asked for while no conversation is open");

      const view = await openConversation(page, FIRST);
      await view.locator('.msg[data-id="a5"]').waitFor();
      assert.deepEqual(await view.locator(".messages > .msg[data-id]").evaluateAll((els) => els.map((el) => el.dataset.id)), ["a0", "a1", "a2", "a3", "a4", "a5"]);
      assert.deepEqual(feed.sent, [{ type: "messages", id: FIRST }]);
      const answer = feed.received.find((d) => d.type === "messages");
      assert.equal(answer.id, FIRST);
      assert.deepEqual(
        answer.messages.map((m) => m.id),
        ["a0", "a1", "a2", "a3", "a4", "a5"],
      );

      // A change in a conversation not opened reaches the list; its messages are asked for
      // only when it opens, and then whole, the new one among them.
      const sent = await pageRequest(page, "POST", `/api/sessions/${SECOND}/messages`, { text: "다른 창에서", clientId: "elsewhere-2", mode: "send" });
      assert.equal(sent.status, 200);
      await page.locator(`.conv-item[data-id="${SECOND}"].unread`).waitFor();
      const other = await openConversation(page, SECOND);
      await other.locator(".msg-assistant", { hasText: "echo: 다른 창에서" }).waitFor();
      await other.locator('.msg[data-id="b0"]').waitFor();
      const asked = () => feed.sent.filter((m) => m.type !== "seen");
      assert.deepEqual(asked(), [
        { type: "messages", id: FIRST },
        { type: "messages", id: SECOND },
      ]);
      // Looking at the unread one is reported through the feed, and the list shows it read.
      await page.locator(`.conv-item[data-id="${SECOND}"]:not(.unread)`).waitFor();
      assert.ok(feed.sent.some((m) => m.type === "seen" && m.id === SECOND), JSON.stringify(feed.sent));

      // Back to the first: it was taken once and is not asked for again.
      await openConversation(page, FIRST);
      await page.locator(`.conversation[data-id="${FIRST}"] .msg[data-id="a5"]`).waitFor();
      assert.equal(asked().length, 2);
    } finally {
      await finishPage(page, server);
    }
  });

  test("a message arriving leaves the other message elements the same nodes", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, FIRST);
      await view.locator('.msg[data-id="a5"]').waitFor();
      const before = await markMessages(view);
      await sendMessage(view, "새 질문", view.locator(".msg-assistant", { hasText: "echo: 새 질문" }), "the message");
      assert.deepEqual(await stillMarked(view), before);
    } finally {
      await finishPage(page, server);
    }
  });

  test("an answer streaming on keeps its element and the blocks its new end cannot change", async () => {
    const server = await new Server({ sessions: seeds(), scenarioFile: path.resolve(import.meta.dirname, "../fakes/claude-scenarios/grow.json") }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, FIRST);
      const answer = view.locator(".msg-assistant", { hasText: "첫 문단입니다." });
      await sendMessage(view, "길게 답해 줘", answer.locator("p", { hasText: "첫 문단입니다." }), "the message");
      await answer.evaluate((el) => {
        el.answerMark = "answer";
        el.querySelector("p").answerMark = "first";
      });
      const before = await markMessages(view);
      const sent = await pageRequest(page, "POST", `/api/sessions/${FIRST}/messages`, { text: "계속", clientId: "more-2", mode: "now" });
      assert.equal(sent.status, 200);
      await answer.locator("p", { hasText: "둘째 문단: 계속" }).waitFor();
      assert.deepEqual(await answer.evaluate((el) => [el.answerMark, el.querySelector("p").answerMark]), ["answer", "first"]);
      const kept = await stillMarked(view);
      assert.deepEqual(
        kept.filter((id) => before.includes(id)),
        before,
      );
    } finally {
      await finishPage(page, server);
    }
  });

  test("a hidden window, which gets no animation frames, draws what the feed brings at once", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await newPage(browser);
    await page.addInitScript(hideableWindow);
    const feed = recordFeed(page);
    try {
      await page.goto(server.setupUrl());
      await page.locator('.feed-status[data-status="live"]').waitFor();
      const view = await openConversation(page, FIRST);
      await view.locator('.msg[data-id="a5"]').waitFor();
      // Every delta of an answer has come while the frames were held: it waits for a frame
      // until the window is hidden, and then shows.
      // The conversation's status as the feed told it last: a list-first delta tells it
      // only when it changed, and a turn may begin and end within one delta.
      const statusTold = (docs) => {
        let status;
        for (const d of docs) {
          for (const s of Array.isArray(d.sessions) ? d.sessions : []) {
            const told = s.id !== FIRST ? null : d.type === "state" ? s : (s.details ?? s.detailsChanged);
            if (told && "status" in told) status = told.status;
          }
        }
        return status;
      };
      const answered = async (text) => {
        const from = feed.received.length;
        const sent = await pageRequest(page, "POST", `/api/sessions/${FIRST}/messages`, { text, clientId: "hidden-" + from, mode: "send" });
        assert.equal(sent.status, 200);
        await until(
          () => {
            const docs = feed.received.slice(from);
            const at = docs.findIndex((d) => JSON.stringify(d).includes("echo: " + text));
            return at >= 0 && statusTold(feed.received) === "idle";
          },
          Boolean,
          "the answer and the end of its turn in the feed",
        );
        return view.locator(".msg-assistant", { hasText: "echo: " + text });
      };
      await page.evaluate(() => (window.__window.holdFrames = true));
      const first = await answered("가려지기 전");
      assert.equal(await first.count(), 0, "drawn at the next frame");
      await page.evaluate(() => {
        window.__window.hidden = true;
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await first.waitFor();
      // While hidden, each change is drawn as it comes.
      await (await answered("가려진 동안")).waitFor();
      assert.ok(await page.evaluate(() => window.__window.held > 0), "frames were asked for while they were held");
    } finally {
      await finishPage(page, server);
    }
  });

  test("an answer drawn on piece by piece shows what drawing it whole shows", async () => {
    const server = await new Server({ sessions: seeds() }).start();
    const page = await pairedPage(browser, server);
    try {
      const mismatches = await page.evaluate(async () => {
        const tag = document.querySelector('script[type="module"]').src.match(/index-([^/]+)\.js$/)[1];
        const { growMarkdown, markdownElement } = await import(`/assets/${tag}/markdown.js`);
        const texts = [
          "첫 문단\n\n둘째 문단이 이어지고\n\n셋째",
          "문단\n\n제목이 될 줄\n---\n\n다음",
          "목록\n\n- 하나\n- 둘\n\n- 느슨해진 셋\n\n끝 문단",
          "```js\nconst a = 1;\n\nconst b = 2;\n```\n\n코드 뒤\n\n    들여 쓴 코드\n\n    이어지는 코드\n\n끝",
          "| a | b |\n|---|---|\n| 1 | 2 |\n\n표 뒤 문단\n\n> 인용\n\n> 다음 인용\n\n끝",
          "[링크][r] 앞 문단\n\n가운데\n\n[r]: https://example.com\n\n뒤",
          "# 제목\n\n문단 **굵게** 와 `코드`\n\n1. 하나\n2. 둘\n\n***\n\n마지막 https://example.com 주소",
          "줄 끝이\r\n다른 글\r\n\r\n둘째",
        ];
        const out = [];
        for (const text of texts) {
          for (const step of [1, 3, 7]) {
            const box = markdownElement(text.slice(0, step));
            for (let end = step * 2; end < text.length + step; end += step) {
              const part = text.slice(0, Math.min(end, text.length));
              if (!growMarkdown(box, part)) out.push(["not grown", part]);
              const whole = markdownElement(part).innerHTML;
              if (box.innerHTML !== whole) out.push([part, box.innerHTML, whole]);
            }
          }
        }
        // A text that is no longer the start of the new one is not drawn on.
        const box = markdownElement("처음 글");
        if (growMarkdown(box, "다른 글")) out.push(["grew over a different text"]);
        // The copy button of a code block that grew copies the grown code.
        const copied = [];
        Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t) => copied.push(t) } });
        const code = markdownElement("앞 문단\n\n```js\nconst a");
        growMarkdown(code, "앞 문단\n\n```js\nconst a = 1;\n```");
        code.querySelector(".copy-code").click();
        await new Promise((r) => setTimeout(r));
        if (copied[0] !== "const a = 1;") out.push(["copied", copied]);
        return out;
      });
      assert.deepEqual(mismatches, []);
    } finally {
      await finishPage(page, server);
    }
  });
  test("an answer told by its appended parts shows what it shows whole, also after a missed part", async () => {
    const pieces = ["첫 조각은 ", "**굵게** 이어지고", "\n\n둘째 문단 😀 ", "그리고 ", "목록:\n\n- 하나", "\n- 둘", " 끝"];
    const server = await new Server({ sessions: seeds(), scenarioFile: piecesScenario(pieces) }).start();
    const page = await newPage(browser);
    await page.addInitScript(tamperedFeed);
    const feed = recordFeed(page);
    try {
      await page.goto(server.setupUrl());
      await page.locator('.feed-status[data-status="live"]').waitFor();
      const view = await openConversation(page, FIRST);
      await view.locator('.msg[data-id="a5"]').waitFor();
      const answer = view.locator(".msg-assistant").last();
      // The first delta that tells the answer by an appended part says the page holds
      // another length: the page asks for the conversation's messages again and goes on from
      // them.
      await page.evaluate(() => (window.__tamper.armed = true));
      await sendMessage(view, "조각으로 답해 줘\n[[turn:pieces]]", view.locator(".msg-assistant", { hasText: "첫 조각은" }), "the message");
      await view.locator(".msg-assistant", { hasText: "둘 끝" }).waitFor();
      assert.equal(await page.evaluate(() => window.__tamper.done), 1);
      const grown = feed.received.filter((d) => d.type === "delta" && JSON.stringify(d).includes('"textTail"'));
      assert.ok(grown.length >= 2, "deltas told the answer by its appended parts");
      assert.deepEqual(
        feed.sent.filter((m) => m.type === "messages" && m.id === FIRST).length,
        2,
        "the conversation's messages were asked for again after the missed part",
      );
      const pieced = await answer.evaluate((el) => el.querySelector(".bubble").innerHTML);
      assert.ok(pieced.includes("둘째 문단"), pieced);

      // The same conversation taken whole, by a page loaded again, shows the same answer.
      await page.reload();
      await page.locator('.feed-status[data-status="live"]').waitFor();
      const again = page.locator(`.conversation[data-id="${FIRST}"]`);
      await again.locator(".msg-assistant", { hasText: "끝" }).waitFor();
      assert.equal(await again.locator(".msg-assistant").last().evaluate((el) => el.querySelector(".bubble").innerHTML), pieced);
    } finally {
      await finishPage(page, server);
    }
  });
  test("a working conversation's spinner turns as an animated image of the page's colours", async () => {
    const server = await new Server({ sessions: seeds(), scenarioFile: piecesScenario(["생각 중"]) }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, FIRST);
      await view.locator('.msg[data-id="a5"]').waitFor();
      await sendMessage(view, "기다려 줘\n[[turn:pieces]]", view.locator(".msg-assistant", { hasText: "생각 중" }), "the message");
      const spinner = view.locator(".working .spinner");
      await spinner.waitFor();
      // The image's address, its animation, and the size the image decodes to.
      const look = () =>
        spinner.evaluate(async (el) => {
          const style = getComputedStyle(el);
          const image = style.backgroundImage;
          const url = /^url\("(blob:[^"]+)"\)$/.exec(image)?.[1];
          let size = 0;
          if (url) {
            const img = new Image();
            img.src = url;
            size = await img.decode().then(
              () => img.naturalWidth,
              () => -1,
            );
          }
          return { image, animation: style.animationName, size };
        });
      const light = await look();
      assert.match(light.image, /^url\("blob:/);
      assert.deepEqual([light.animation, light.size], ["none", 24]);
      // Another colour scheme draws it again in that scheme's colours.
      await page.emulateMedia({ colorScheme: "dark" });
      await until(look, (now) => now.image !== light.image && now.size === 24, "the spinner drawn for the dark scheme");
      // Asked for less motion, it does not turn.
      await page.emulateMedia({ reducedMotion: "reduce" });
      await until(look, (now) => now.image === "none" && now.animation === "none", "a still spinner");
    } finally {
      await finishPage(page, server);
    }
  });
});
