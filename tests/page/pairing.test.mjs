// Pairing through the one-time setup address, the screens for an address that can no
// longer be used and for a window that is not paired, and the state feed's reconnection.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, launchBrowser, newPage, pairedPage, screenshot, until } from "./harness.mjs";

describe("pairing", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("the setup address pairs the window once; the address is taken out of the address bar", async () => {
    const server = await new Server().start();
    try {
      const url = server.setupUrl();
      const page = await pairedPage(browser, server);
      assert.equal(new URL(page.url()).hash, "", "the token must not stay in the address bar");
      await screenshot(page, "workbench-empty");

      // The cookie keeps the window paired across a reload.
      await page.reload();
      await page.locator('.feed-status[data-status="live"]').waitFor();

      // The same address again, in a browser without the cookie.
      const other = await newPage(browser);
      await other.goto(url);
      const box = other.locator('[data-screen="pair-expired"]');
      await box.waitFor();
      assert.match(await box.innerText(), /만료되었거나 이미 사용됐습니다/);
      await screenshot(other, "pair-expired");

      // The plain address in a browser that never paired.
      const stranger = await newPage(browser);
      await stranger.goto(server.origin + "/");
      await stranger.locator('[data-screen="unpaired"]').waitFor();

      assert.deepEqual([...page.errors, ...other.errors, ...stranger.errors], []);
      await Promise.all([page, other, stranger].map((p) => p.context().close()));
    } finally {
      await server.dispose();
    }
  });

  test("a setup address pasted into an open tab pairs it; the other tabs of the browser go on", async () => {
    const server = await new Server().start();
    try {
      // A tab that never paired shows the screen that asks for the address.
      const page = await newPage(browser);
      await page.goto(server.origin + "/");
      await page.locator('[data-screen="unpaired"]').waitFor();

      // The address pasted into that tab pairs it without a reload.
      await page.goto(server.setupUrl());
      await page.locator('.feed-status[data-status="live"]').waitFor();
      assert.equal(new URL(page.url()).hash, "");

      // A second tab of the same browser with a conversation route open.
      const other = await page.context().newPage();
      other.errors = [];
      other.on("pageerror", (e) => other.errors.push(String(e)));
      await other.goto(server.origin + "/#/c/none");
      await other.locator('.feed-status[data-status="live"]').waitFor();

      // A fresh setup address pasted into the first tab: it pairs again and keeps its place;
      // the other tab holds the browser's new cookie and stays on its workbench.
      await page.goto(server.origin + "/#/c/kept");
      const fresh = await server.newSetupUrl();
      await page.goto(fresh);
      await page.waitForFunction(() => location.hash === "#/c/kept");
      await page.locator('.feed-status[data-status="live"]').waitFor();
      // The old device's feeds were closed; the other tab reconnects on the new cookie.
      await until(() => other.evaluate(async () => (await (await fetch("/api/hello")).json()).paired), (paired) => paired === true, "the other tab's pairing");
      await other.locator('.feed-status[data-status="live"]').waitFor();
      assert.equal(await other.locator('[data-screen="revoked"]').count(), 0);
      assert.equal(await page.locator('[data-screen="revoked"]').count(), 0);
      assert.ok(!page.url().includes("setup="), "the token must not stay in the address bar");

      // An address that was already used, pasted into a paired tab, changes nothing.
      await page.goto(fresh);
      await page.waitForFunction(() => !location.hash.includes("setup="));
      await page.locator('.feed-status[data-status="live"]').waitFor();
      assert.equal(await page.locator(".workbench").count(), 1);
      assert.deepEqual([...page.errors, ...other.errors], []);
      await page.context().close();
    } finally {
      await server.dispose();
    }
  });

  test("a window paired again elsewhere is told so and stops reconnecting (close 1008)", async () => {
    const server = await new Server().start();
    try {
      const first = await pairedPage(browser, server);
      const second = await newPage(browser);
      await second.goto(await server.newSetupUrl());
      await second.locator('.feed-status[data-status="live"]').waitFor();

      const revoked = first.locator('[data-screen="revoked"]');
      await revoked.waitFor();
      assert.match(await revoked.innerText(), /다른 창에서 이 PC를 다시 연결했습니다/);
      await screenshot(first, "device-replaced");
      await Promise.all([first, second].map((p) => p.context().close()));
    } finally {
      await server.dispose();
    }
  });

  test("the feed reconnects after the server restarts and the window stays paired", async () => {
    const server = await new Server().start();
    try {
      const page = await pairedPage(browser, server);
      await server.stop();
      await page.locator('.feed-status[data-status="retrying"]').waitFor();
      await server.start(server.port);
      await page.locator('.feed-status[data-status="live"]').waitFor();
      assert.equal(await page.locator(".workbench").count(), 1);
      // The server still serves this page's build, so no reload is asked for. The page compares
      // the builds before the reconnection, or after it when the server was still away at that
      // check: the banner is looked at once the page has marked the comparison made.
      await page.locator('#app[data-build="current"]').waitFor();
      assert.equal(await page.locator(".banner").isVisible(), false);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      await server.dispose();
    }
  });

  // The page compares its build with the server's before each reconnection. When the server
  // is still away at that check and back by the reconnection (here: every /api/hello fails
  // until the feed is live again), the builds are compared once the feed is back.
  for (const away of [false, true]) {
    const when = away ? ", also when the server was away at the check before the reconnection" : "";
    test(`a window whose page build the restarted server no longer serves asks for a reload${when}`, async () => {
      const server = await new Server({ ownPage: true }).start();
      try {
        const page = await pairedPage(browser, server);
        if (away) {
          await page.route("**/api/hello", async (route) => {
            try {
              if (await page.locator('.feed-status[data-status="live"]').count()) await route.continue();
              else await route.abort();
            } catch {
              /* the window is closing */
            }
          });
        }
        await server.stop();
        const index = path.join(server.root, "dist", "index.html");
        fs.writeFileSync(index, fs.readFileSync(index, "utf8").replace(/assets\/index-[A-Za-z0-9_-]+\.js/, "assets/index-newer.js"));
        await server.start(server.port);
        await page.locator('.feed-status[data-status="live"]').waitFor();
        await page.locator(".banner", { hasText: "화면이 업데이트되었습니다. 새로고침해 주세요." }).waitFor();
        assert.equal(await page.locator("#app").getAttribute("data-build"), "outdated");
        await page.context().close();
      } finally {
        await server.dispose();
      }
    });
  }
});
