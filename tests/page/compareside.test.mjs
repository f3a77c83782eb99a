// A compare seen through to its end from its own screen: a side that waits for an approval
// is answered there, and once a plan is chosen the compare's address shows how it ended
// and leads to the conversation that was kept, or says that nothing is left.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, conversation, finishPage, launchBrowser, pairedPage, screenshot, until } from "./harness.mjs";
import { record, sideId, startCompare } from "./repository.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCENARIO = path.resolve(here, "../fakes/claude-scenarios/compare-ask.json");
// An earlier Claude conversation that asks before it runs tools: the compare's Claude side
// starts with the same permission.
const EARLIER = "12121212-1212-4121-8121-121212121212";

describe("compare sides and endings", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a side's approval is answered in the compare and the ended compare says how it ended at ${size}`, async () => {
      const server = await new Server({ sessions: [conversation({ id: EARLIER, title: "earlier" })], scenarioFile: SCENARIO }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { compare, claude, codex } = await startCompare(page, "Plan the file list", { plan: true, folder: "alpha" });
        const claudeId = await sideId(claude);
        const codexId = await sideId(codex);

        // The approval waits on the Claude side and is given there.
        const allow = claude.getByRole("button", { name: "허용" });
        await allow.waitFor();
        await claude.getByText("ls", { exact: true }).waitFor();
        assert.equal(await claude.getByRole("link", { name: "대화에서 확인하기" }).getAttribute("href"), `#/c/${claudeId}`);
        await checkAccess(page, `a compare side waiting for an approval at ${size}`);
        await screenshot(page, `compare-approval-${size}`);
        await allow.click();
        await claude.locator(".msg-assistant", { hasText: "Claude listed the files" }).waitFor();
        await allow.waitFor({ state: "detached" });
        assert.equal(await claude.getByRole("link", { name: "대화에서 확인하기" }).isVisible(), false);

        // Claude's plan is kept; the page goes on to its conversation.
        await claude.getByRole("button", { name: "이 계획 고르기" }).click();
        await compare.getByRole("alertdialog").getByRole("button", { name: "이대로 하기" }).click();
        await page.locator(`.conversation[data-id="${claudeId}"]`).waitFor();

        // The compare's address afterwards: how it ended and the way to the kept conversation,
        // with no empty buttons and no links to conversations that are gone.
        await page.evaluate((id) => (location.hash = "#/compare/" + encodeURIComponent(id)), claudeId);
        const ended = compare.locator(".compare-ended");
        await ended.getByText("Claude 쪽을 골라 비교를 마쳤습니다.").waitFor();
        assert.equal(await compare.locator("#compare-title").innerText(), "Plan the file list");
        for (const b of await compare.getByRole("button").all()) {
          if (await b.isVisible()) assert.notEqual((await b.innerText()).trim() || (await b.getAttribute("aria-label")), "", "a button without a name");
        }
        assert.equal(await compare.getByRole("link", { name: "대화 열기", exact: true }).count(), 0);
        await checkAccess(page, `an ended compare at ${size}`);
        await screenshot(page, `compare-ended-${size}`);
        await ended.getByRole("link", { name: "고른 대화 열기" }).click();
        await page.locator(`.conversation[data-id="${claudeId}"]`).waitFor();

        // From the side that was deleted, nothing is left to open.
        await until(() => record(page, codexId), (r) => r === null, "the other side deleted");
        await page.evaluate((id) => (location.hash = "#/compare/" + encodeURIComponent(id)), codexId);
        await compare.locator(".compare-ended").getByText("이 비교는 이미 끝났습니다.").waitFor();
        assert.equal(await compare.locator("#compare-title").innerText(), "비교");
        assert.equal(await compare.locator(".compare-sides").isVisible(), false);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
