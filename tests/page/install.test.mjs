// An agent whose program is missing, from the agents screen: no sign-in before the program
// is there, an install that says what it downloads and how much, the command to install it
// by hand, and the install's progress and outcome as the server reports them. And the
// sign-in texts as the page labels its buttons, wherever they show: the agents screen, the
// create dialog and a conversation's note.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, conversation, finishPage, launchBrowser, openConversation, pairedPage, screenshot } from "./harness.mjs";

const SIGNED_OUT = "31313131-3131-4131-8131-313131313131";
// The server's note in a conversation whose send found Claude signed out.
const SIGNED_OUT_NOTE =
  "Claude 로그인이 만료되거나 해제되었습니다. 앱의 ‘Claude 다시 연결’을 눌러 기존 구독 계정으로 로그인한 뒤, 이 대화에서 다시 보내 주세요.";

// No Claude program anywhere the server looks, nothing installed by itself, and a registry
// that answers nothing: an install fails, and says so.
function missingClaudeServer() {
  return new Server({
    env: {
      BREVANT_CLAUDE_PATH: "",
      PATH: "/usr/bin:/bin",
      BREVANT_PROGRAM_UPKEEP: "0",
      BREVANT_NPM_REGISTRY: "http://127.0.0.1:9/",
    },
  });
}

describe("agent install and sign-in texts", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a missing agent program is installed from its card, which says what it downloads at ${size}`, async () => {
      const server = await missingClaudeServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        await page.getByRole("link", { name: "AI 연결" }).click();
        const claude = page.locator('.agent-card[data-agent="claude"][data-state="missing"]');
        await claude.waitFor();
        const install = claude.getByRole("button", { name: "설치", exact: true });
        await install.waitFor();
        assert.equal(await claude.getByRole("button", { name: "로그인" }).count(), 0, "no sign-in before the program is there");
        await claude.getByText(/Claude 프로그램을 내려받아 이 PC에 설치합니다\. 내려받는 양은 수백 MB가 될 수 있고/).waitFor();
        assert.doesNotMatch(await claude.innerText(), /알 수 없음/);
        await claude.getByText("직접 설치하기").click();
        await claude.getByText("npm install -g @anthropic-ai/claude-code").waitFor();
        await page.getByText(/업데이트 확인’은 .* 내려받아 설치합니다/).waitFor();
        // The reason shows once on the page.
        const body = await page.locator("body").innerText();
        assert.equal(body.split("Claude가 이 PC에 설치되어 있지 않습니다.").length - 1, 1, "the reason shown once");
        await checkAccess(page, `a missing agent's card at ${size}`);
        await screenshot(page, `agent-install-${size}`);

        // The install runs an upkeep pass; the card follows it to its end without a reload.
        const asked = page.waitForRequest((r) => r.url().endsWith("/api/programs/check") && r.method() === "POST");
        await install.click();
        await asked;
        await claude.locator(".program-error").waitFor();
        await install.waitFor();
        assert.equal(await install.isEnabled(), true);
        assert.equal(await page.getByRole("button", { name: "업데이트 확인" }).isEnabled(), true);
      } finally {
        await finishPage(page, server);
      }
    });
  }

  test("a missing program's card says it is being installed only while an install runs", async () => {
    // The upkeep is on: its pass at the start finds no registry and ends without the program.
    const server = await new Server({
      env: { BREVANT_CLAUDE_PATH: "", PATH: "/usr/bin:/bin", BREVANT_PROGRAM_UPKEEP: "1", BREVANT_NPM_REGISTRY: "http://127.0.0.1:9/" },
    }).start();
    const page = await pairedPage(browser, server, VIEWPORTS[0]);
    try {
      await page.getByRole("link", { name: "AI 연결" }).click();
      const claude = page.locator('.agent-card[data-agent="claude"][data-state="missing"]');
      await claude.locator(".program-error").waitFor();
      const line = claude.locator(".account-line");
      // The server's "being installed" would be untrue now that the pass has ended.
      await line.getByText("Claude가 이 PC에 설치되어 있지 않습니다.", { exact: true }).waitFor();
    } finally {
      await finishPage(page, server);
    }
  });

  test("a signed-out Claude's texts name the buttons the page has", async () => {
    const sessions = [conversation({ id: SIGNED_OUT, title: "signed out", messages: [{ id: "n1", role: "system", text: SIGNED_OUT_NOTE }] })];
    const server = await new Server({ sessions, env: { FAKE_CLAUDE_AUTH: "signed-out" } }).start();
    const page = await pairedPage(browser, server, VIEWPORTS[0]);
    try {
      await page.getByRole("link", { name: "AI 연결" }).click();
      const claude = page.locator('.agent-card[data-agent="claude"][data-state="signedOut"]');
      await claude.waitFor();
      const line = claude.locator(".account-line");
      await line.getByText("‘로그인’을 눌러", { exact: false }).waitFor();
      assert.doesNotMatch(await line.innerText(), /다시 연결|이 대화에서/);
      await claude.getByRole("button", { name: "로그인", exact: true }).waitFor();
      // The usage meters' refusal of a signed-out account says it in the same words.
      const usage = claude.locator(".usage p");
      await usage.getByText("‘로그인’을 눌러", { exact: false }).waitFor();
      assert.doesNotMatch(await claude.innerText(), /다시 연결|이 대화에서/);

      await page.getByRole("button", { name: "+ 새 대화" }).click();
      const help = page.getByRole("dialog").locator('.agent-choice[data-agent="claude"] .agent-help');
      await help.getByText("‘AI 연결’ 화면에서 Claude의 ‘로그인’을 눌러", { exact: false }).waitFor();
      assert.doesNotMatch(await help.innerText(), /다시 연결|이 대화에서/);
      await page.keyboard.press("Escape");

      // In the conversation the note names the screen and its button, and still asks to send again.
      const view = await openConversation(page, SIGNED_OUT);
      const note = view.locator('.msg[data-id="n1"]');
      await note.getByText("‘AI 연결’ 화면에서 Claude의 ‘로그인’을 눌러 기존 구독 계정으로 로그인한 뒤, 이 대화에서 다시 보내 주세요.").waitFor();
      assert.doesNotMatch(await note.innerText(), /다시 연결/);
    } finally {
      await finishPage(page, server);
    }
  });
});
