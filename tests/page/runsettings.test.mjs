// The model and permission of a conversation in sight: the create dialog offers both with
// what the new conversation would get selected (full access for the first one), a choice
// made there is what the conversation runs with, and the composer's button names both and
// changes them in place. The folders below the settings stay where they are when the
// settings arrive.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, finishPage, insideWindow, launchBrowser, openCreateDialog, pageRequest, pairedPage, screenshot, until } from "./harness.mjs";

async function settingsOf(page, id) {
  const answer = await pageRequest(page, "GET", `/api/sessions/${id}`);
  return answer.body?.settings;
}

function openedId(page) {
  return decodeURIComponent(new URL(page.url()).hash.replace(/^#\/c\//, ""));
}

async function create(page, dialog) {
  await dialog.getByRole("option", { name: "alpha" }).click();
  await dialog.getByRole("button", { name: "만들기" }).click();
  const view = page.locator(".conversation");
  await view.waitFor();
  return view;
}

describe("model and permission", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`the create dialog and the composer show and change the model and permission at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // The first conversation of each agent would run with full access: the dialog says so.
        let dialog = await openCreateDialog(page);
        const permission = dialog.getByRole("combobox", { name: "권한" });
        const model = dialog.getByRole("combobox", { name: "모델" });
        assert.equal(await permission.inputValue(), "bypassPermissions");
        assert.equal(await model.inputValue(), "");
        await dialog.getByText("PC 전체 파일과 명령 실행을 승인 없이 허용합니다.").waitFor();
        await dialog.getByRole("radio", { name: /Codex/ }).check();
        await until(() => permission.inputValue().catch(() => ""), (v) => v === "full", "Codex's first permission");
        await dialog.getByRole("radio", { name: /Claude/ }).check();
        await until(() => permission.inputValue().catch(() => ""), (v) => v === "bypassPermissions", "Claude's first permission");
        await checkAccess(page, `the create dialog with its model and permission at ${size}`);
        await screenshot(page, `create-settings-${size}`);

        // Taken as offered: the conversation runs with full access, and its composer says so.
        let view = await create(page, dialog);
        const first = openedId(page);
        const button = view.locator(".run-settings");
        await button.filter({ hasText: "전체 접근" }).waitFor();
        assert.match(await button.getAttribute("class"), /unguarded/);
        assert.equal((await settingsOf(page, first)).permission, "bypassPermissions");

        // Changed in place from the composer: the server's settings follow, and so does the button.
        await button.click();
        const panel = view.getByRole("group", { name: "모델과 권한" });
        await panel.waitFor();
        assert.ok(await insideWindow(panel, viewport), "the panel lies inside the window");
        await checkAccess(page, `the composer's model and permission at ${size}`);
        await screenshot(page, `composer-settings-${size}`);
        await panel.getByRole("radio", { name: /직접 승인/ }).check();
        await until(() => settingsOf(page, first), (s) => s?.permission === "manual", "the permission set from the composer");
        await button.filter({ hasText: "직접 승인" }).waitFor();
        assert.doesNotMatch(await button.getAttribute("class"), /unguarded/);
        await page.keyboard.press("Escape");
        await panel.waitFor({ state: "hidden" });

        // The next conversation is offered what the last one had; a different choice made in
        // the dialog is what the new conversation runs with.
        if (viewport.width < 760) await view.locator(".back").click();
        dialog = await openCreateDialog(page);
        assert.equal(await dialog.getByRole("combobox", { name: "권한" }).inputValue(), "manual");
        await dialog.getByRole("combobox", { name: "권한" }).selectOption("acceptEdits");
        view = await create(page, dialog);
        await until(() => openedId(page), (id) => id && id !== first, "the second conversation opened");
        const second = openedId(page);
        assert.equal((await settingsOf(page, second)).permission, "acceptEdits");
        await view.locator(".run-settings", { hasText: "편집 허용" }).waitFor();
      } finally {
        await finishPage(page, server);
      }
    });

    test(`the create dialog's folders stay in place when its run settings arrive at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // The catalog is held back until the folders are measured.
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/api/options/claude", async (route) => {
          await held;
          await route.continue();
        });
        await page.getByRole("button", { name: "+ 새 대화" }).click();
        const dialog = page.getByRole("dialog");
        const folder = dialog.getByRole("option", { name: "alpha" });
        await folder.waitFor();
        assert.equal(await dialog.getByRole("combobox", { name: "권한", disabled: false }).count(), 0);
        const before = await folder.boundingBox();
        release();
        await dialog.getByRole("combobox", { name: "권한", disabled: false }).waitFor();
        // Within a pixel: the reserved line and the drawn one may differ by a fraction.
        const after = await folder.boundingBox();
        assert.ok(Math.abs(after.y - before.y) < 1 && Math.abs(after.x - before.x) < 1, JSON.stringify({ before, after }));
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
