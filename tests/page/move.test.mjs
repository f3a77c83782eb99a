// Moving a conversation that already talked with its agent into a separate work copy, from
// the conversation's menu, against a real git repository made by the test: the copy's badge
// and note show, the agent's next changes land in the copy and not in the original folder;
// outside git the move is refused in place.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { VIEWPORTS, checkAccess, conversation, finishPage, launchBrowser, openConversation, openCreateDialog, pairedPage, screenshot, sendMessage } from "./harness.mjs";
import { openedId, record, repositoryServer } from "./repository.mjs";

const OUTSIDE = "88888888-8888-4888-8888-888888888888";
const MOVED_NOTE = "이 대화를 따로 작업 공간(폴더 사본)으로 옮겼습니다.";

async function moveFromMenu(view) {
  await view.locator(".conv-menu > summary").click();
  await view.getByRole("button", { name: "작업 공간으로 옮기기" }).click();
}

describe("moving a conversation into a work copy", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a conversation moves into a copy where the agent then works at ${size}`, async () => {
      // A conversation in "alpha", a folder outside any repository.
      const seen = { updatedAt: "2026-01-05T09:00:00.000Z", seenAt: "2026-01-05T09:00:00.000Z" };
      const server = await repositoryServer([conversation({ id: OUTSIDE, title: "폴더 밖 대화", ...seen })]).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // Outside git the move is refused next to the conversation, which stays as it was.
        let view = await openConversation(page, OUTSIDE);
        await moveFromMenu(view);
        await view.locator(".copy-area .error-line", { hasText: "이 폴더는 깃으로 관리하지 않아 사본을 만들 수 없습니다." }).waitFor();
        assert.equal(await view.locator(".copy-badge").isVisible(), false);
        assert.equal((await record(page, OUTSIDE)).worktree, undefined);

        // A conversation made in the repository, as it was, talks with its agent first. In a
        // narrow window the list with its button shows once the open conversation is left.
        const back = view.locator(".back");
        if (await back.isVisible()) await back.click();
        const dialog = await openCreateDialog(page);
        await dialog.getByRole("option", { name: "project" }).click();
        await dialog.getByRole("button", { name: "만들기" }).click();
        view = page.locator(".conversation");
        // The folder line is left out of narrow windows.
        await view.locator(".conv-folder", { hasText: server.project }).waitFor({ state: "attached" });
        const id = openedId(page);
        await sendMessage(view, "first", view.getByText("echo: first"), "the first message");
        await page.locator(".conversation .status-idle").waitFor();
        await moveFromMenu(view);

        const badge = view.locator(".copy-badge");
        await badge.waitFor();
        const moved = await record(page, id);
        const copy = moved.worktree;
        assert.equal(copy.state, "active");
        assert.equal(await badge.innerText(), `작업 공간 · ${copy.branch}`);
        assert.equal(moved.cwd, copy.path);
        await view.locator(".msg-system", { hasText: MOVED_NOTE }).waitFor();
        assert.equal(await view.locator(".conv-folder").textContent(), copy.path);
        // A conversation already in a copy is not offered the move again.
        await view.locator(".conv-menu > summary").click();
        assert.equal(await view.getByRole("button", { name: "작업 공간으로 옮기기" }).isVisible(), false);
        await view.locator(".conv-menu > summary").click();
        await checkAccess(page, `a conversation moved into a copy at ${size}`);
        await screenshot(page, `copy-moved-${size}`);

        // The agent's next change lands in the copy; the original folder stays as it was.
        await sendMessage(view, "Write it\n[[turn:write]]", view.getByText("Claude wrote claude.txt; the build passes."), "the message in the copy");
        assert.equal(fs.readFileSync(path.join(copy.path, "claude.txt"), "utf8"), "from claude\n");
        assert.equal(fs.existsSync(path.join(server.project, "claude.txt")), false);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
