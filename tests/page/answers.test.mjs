// How an answer reads in a desktop window and a phone-sized one, on conversations seeded
// into state.json: numbered lists keep their numbers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, conversation, finishPage, launchBrowser, openConversation, pairedPage, screenshot } from "./harness.mjs";

const LISTS = "12121212-1212-4212-8212-121212121212";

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
    }),
  ];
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
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
