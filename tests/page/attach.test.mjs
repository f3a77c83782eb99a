// Attachments from the composer: a picture pasted into the message box is previewed,
// uploaded and reaches the fake agent with the message, and can be downloaded from the sent
// message; a picture over the server's limit, picked with the file button, shows the server's
// refusal beside the file and is not sent.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, conversation, finishPage, launchBrowser, openConversation, pageRequest, pairedPage, readJsonLines, screenshot, sendMessage, until } from "./harness.mjs";

const ID = "88888888-8888-4888-8888-888888888888";
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==";
const PNG = Buffer.from(PNG_BASE64, "base64");

describe("attachments", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a pasted picture reaches the agent and a too large one is refused at ${size}`, async () => {
      const server = await new Server({ sessions: [conversation({ id: ID, title: "첨부 대화" })] }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, ID);
        const input = view.locator(".composer-input");
        await input.focus();
        await input.evaluate((el, bytes) => {
          const data = new DataTransfer();
          data.items.add(new File([new Uint8Array(bytes)], "shot.png", { type: "image/png" }));
          el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        }, [...PNG]);
        const item = view.locator(".attach-item", { hasText: "shot.png" });
        await item.locator('img[alt="shot.png"]').waitFor();
        await view.locator('.attach-item[data-state="done"]').waitFor();
        await checkAccess(page, `a picture waiting in the composer at ${size}`);
        await screenshot(page, `attach-${size}`);

        await sendMessage(view, "이 그림을 봐 주세요", view.locator(".msg-user .attachments img"), "the message with the picture");
        await view.locator(".attach-item").first().waitFor({ state: "detached" });
        // The agent got the picture itself with the message.
        const log = path.join(server.tmp, "fake-claude.log");
        await until(
          () => readJsonLines(log).filter((e) => e.event === "input" && String(e.line || "").includes(PNG_BASE64)).length,
          (n) => n === 1,
          "the picture in the agent's input",
        );
        // And the sent message offers it for download.
        const href = await view.locator(".msg-user .attachments a").first().getAttribute("href");
        const got = await page.evaluate(async (url) => {
          const res = await fetch(url);
          return { status: res.status, type: res.headers.get("Content-Type"), size: (await res.arrayBuffer()).byteLength };
        }, href);
        assert.deepEqual(got, { status: 200, type: "image/png", size: PNG.length });

        // A picture over 5 MB: the server's reason beside it, nothing to send.
        const big = Buffer.concat([PNG, Buffer.alloc(5 * 1024 * 1024)]);
        await view.locator(".attach-picker").setInputFiles({ name: "big.png", mimeType: "image/png", buffer: big });
        const refused = view.locator('.attach-item[data-state="failed"]', { hasText: "big.png" });
        await refused.getByRole("alert").getByText("이미지는 5 MB 이하로 첨부해 주세요.").waitFor();
        await checkAccess(page, `a refused attachment at ${size}`);
        await refused.getByRole("button", { name: "big.png 빼기" }).click();
        await view.locator(".attach-item").first().waitFor({ state: "detached" });
        const record = await pageRequest(page, "GET", `/api/sessions/${ID}`);
        assert.equal(record.body.attachments.length, 1);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
