// The agents screen and the preferences from the page with the fake agents: Claude signed
// in through its address and pasted code, Codex through its device code, a sign-in
// cancelled, both usage meters, the program check ending in the programs' state, and a
// preference changed that survives a reload.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, finishPage, launchBrowser, pairedPage, pageRequest, screenshot, until } from "./harness.mjs";

function signedOutServer() {
  const server = new Server();
  const codexState = path.join(server.tmp, "codex-state.json");
  fs.writeFileSync(
    codexState,
    JSON.stringify({
      account: null,
      rateLimits: { rateLimits: { limitId: "codex", primary: { windowDurationMins: 300, usedPercent: 37.25, resetsAt: 1700000000 } } },
    }),
  );
  server.codexTrigger = path.join(server.tmp, "codex-trigger");
  Object.assign(server.extraEnv, {
    FAKE_CLAUDE_AUTH: "signed-out",
    FAKE_CLAUDE_AUTH_FILE: path.join(server.tmp, "claude-auth"),
    FAKE_CODEX_STATE: codexState,
    FAKE_CODEX_LOGIN_TRIGGER: server.codexTrigger,
    // No registry answers: the program check ends with the programs' errors.
    NPM_REGISTRY: "http://127.0.0.1:9/",
  });
  return server;
}

describe("agents", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`Claude and Codex signed in from the agents screen, with usage and the program check at ${size}`, async () => {
      const server = await signedOutServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        await page.getByRole("link", { name: "AI 연결" }).click();
        const claude = page.locator('.agent-card[data-agent="claude"]');
        const codex = page.locator('.agent-card[data-agent="codex"]');
        await page.locator('.agent-card[data-agent="claude"][data-state="signedOut"]').waitFor();

        // Claude: the address to open, then the code pasted from it.
        await claude.getByRole("button", { name: "로그인" }).click();
        const link = claude.getByRole("link", { name: "로그인 페이지 열기" });
        await link.waitFor();
        assert.match(await link.getAttribute("href"), /^https:\/\/claude\.ai\/oauth\/authorize\?/);
        // A code half typed survives the screen's looks at the sign-in under way: the second
        // answer arrives only after the first was shown, as each look is asked after the last.
        const codeBox = claude.getByRole("textbox", { name: "로그인 코드" });
        await codeBox.fill("CO");
        const look = (r) => r.url().endsWith("/api/claude-login") && r.request().method() === "GET";
        await page.waitForResponse(look);
        await page.waitForResponse(look);
        assert.equal(await codeBox.inputValue(), "CO");
        await codeBox.fill(" CODE-9 ");
        await claude.getByRole("button", { name: "코드 보내기" }).click();
        await claude.locator(".sign-in", { hasText: "로그인했습니다." }).waitFor();
        await page.locator('.agent-card[data-agent="claude"][data-state="ready"]').waitFor();
        await page.locator('.agent-state[data-agent="claude"][data-state="ready"]').waitFor({ state: "attached" });

        // Codex: a cancelled sign-in first, then the device code and its address.
        await codex.getByRole("button", { name: "로그인" }).click();
        await codex.locator(".device-code").waitFor();
        await codex.getByRole("button", { name: "취소" }).click();
        await codex.getByRole("button", { name: "로그인" }).waitFor();
        await codex.getByRole("button", { name: "로그인" }).click();
        const code = codex.locator(".device-code");
        await code.waitFor();
        assert.ok((await code.innerText()).trim());
        assert.ok(await codex.getByRole("link", { name: "로그인 페이지 열기" }).getAttribute("href"));
        await screenshot(page, `codex-sign-in-${size}`);
        fs.writeFileSync(server.codexTrigger, "{}");
        await codex.locator(".sign-in", { hasText: "로그인했습니다." }).waitFor();
        await page.locator('.agent-card[data-agent="codex"][data-state="ready"]').waitFor();

        // Both meters, with what is left.
        await codex.getByRole("meter").first().waitFor();
        assert.equal(await codex.getByRole("meter").first().getAttribute("value"), "63");
        await claude.getByRole("button", { name: "다시 불러오기" }).click();
        await claude.getByRole("meter").first().waitFor();

        // The check: the button shows that it works, then the programs' state comes back.
        const check = page.getByRole("button", { name: "업데이트 확인" });
        await check.click();
        await page.locator('.program-check[aria-busy="true"]').or(page.locator(".program-error")).first().waitFor();
        await page.locator(".program-check:not([aria-busy])").waitFor();
        await claude.locator(".program-line", { hasText: "확인:" }).waitFor();
        await codex.locator(".program-line", { hasText: "확인:" }).waitFor();
        await screenshot(page, `agents-${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a preference changed survives a reload at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        await page.getByRole("link", { name: "설정" }).click();
        const suggestions = page.getByRole("switch", { name: /추천 답장/ });
        assert.equal(await suggestions.isChecked(), true);
        await suggestions.uncheck();
        await page.getByRole("combobox", { name: /먼저 계획 제안/ }).selectOption("big");
        await until(
          async () => (await pageRequest(page, "GET", "/api/state")).body.preferences,
          (p) => p.suggestions === false && p.planFirst === "big",
          "the stored preferences",
        );
        await page.reload();
        await page.locator('.feed-status[data-status="live"]').waitFor({ state: "attached" });
        const again = page.getByRole("switch", { name: /추천 답장/ });
        await page.waitForFunction(() => document.querySelector('[data-pref="suggestions"] input')?.checked === false);
        assert.equal(await again.isChecked(), false);
        assert.equal(await page.getByRole("combobox", { name: /먼저 계획 제안/ }).inputValue(), "big");
        assert.equal(await page.getByRole("switch", { name: /한국어로 답하기/ }).isChecked(), true);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
