// Work copies and the compare from the page, against a real git repository made by the test:
// a conversation created in a separate copy (refused with its reason outside git), merged
// back and thrown away after a confirmation; and one request handed to both fake agents,
// shown side by side, judged and picked.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { VIEWPORTS, checkAccess, finishPage, launchBrowser, openCreateDialog, pairedPage, screenshot, sendMessage, until } from "./harness.mjs";
import { VERDICT, openedId, record, repositoryServer, sideId, startCompare } from "./repository.mjs";

describe("work copies and compare", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a conversation in a separate work copy, merged and thrown away at ${size}`, async () => {
      const server = await repositoryServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const dialog = await openCreateDialog(page);
        const separate = dialog.getByRole("checkbox", { name: "따로 작업 공간(폴더 사본)에서 하기" });

        // Outside git the choice stays off and says why.
        await dialog.getByRole("option", { name: "alpha" }).click();
        const why = dialog.locator(".separate-why");
        await until(() => why.innerText(), (t) => t && !t.includes("확인하는 중") && !t.includes("선택해"), "the reason of the work-copy check");
        assert.equal(await separate.isDisabled(), true);

        await dialog.getByRole("option", { name: "project" }).click();
        // The folder chosen and the reason shown beside the choice come with it, for a failure
        // to say whether the click chose the folder and what the check answered.
        const choice = async () => ({ enabled: await separate.isEnabled(), chosen: await dialog.locator(".chosen-folder").innerText(), why: await why.innerText() });
        await until(choice, (v) => v.enabled, "the separate choice allowed in the repository");
        await separate.check();
        await checkAccess(page, `the create dialog with a separate copy at ${size}`);
        await dialog.getByRole("button", { name: "만들기" }).click();

        const view = page.locator(".conversation");
        const badge = view.locator(".copy-badge");
        await badge.waitFor();
        const id = openedId(page);
        const copy = (await record(page, id)).worktree;
        assert.equal(copy.state, "active");
        assert.equal(await badge.innerText(), `작업 공간 · ${copy.branch}`);

        // The agent writes in the copy; the merge brings the file into the project.
        await sendMessage(view, "Write it\n[[turn:write]]", view.getByText("Claude wrote claude.txt; the build passes."), "the message");
        await page.locator(".conversation .status-idle").waitFor();
        assert.equal(fs.existsSync(path.join(server.project, "claude.txt")), false);
        await view.getByRole("button", { name: "원래 폴더에 합치기" }).click();
        await view.locator(".copy-merged", { hasText: "원래 폴더에 파일 1개를 합쳤습니다." }).waitFor();
        assert.equal(fs.readFileSync(path.join(server.project, "claude.txt"), "utf8"), "from claude\n");

        // Merged, the copy is no longer offered for merging, only for clearing up; that asks
        // first, and the copy stays until the answer.
        await view.getByRole("button", { name: "사본 정리" }).click();
        assert.equal(await view.getByRole("button", { name: "원래 폴더에 합치기" }).count(), 0);
        const confirm = view.getByRole("alertdialog", { name: "사본 버리기" });
        await confirm.getByText("바뀐 내용은 이미 원래 폴더에 합쳤습니다.", { exact: false }).waitFor();
        await checkAccess(page, `the throw-away question at ${size}`);
        await screenshot(page, `copy-discard-${size}`);
        assert.equal(fs.existsSync(copy.path), true);
        await confirm.getByRole("button", { name: "사본 정리" }).click();
        await badge.waitFor({ state: "hidden" });
        await until(() => fs.existsSync(copy.path), (v) => !v, "the copy removed");
        assert.equal((await record(page, id)).worktree.state, "removed");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`one request by both agents side by side, judged and picked at ${size}`, async () => {
      const server = await repositoryServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { compare, claude, codex } = await startCompare(page, "Add a greeting\n[[turn:write]] [[fileChange:codex.txt]]");
        await claude.getByText("Claude wrote claude.txt; the build passes.").waitFor();
        await codex.getByText("echo: Add a greeting", { exact: false }).first().waitFor();
        assert.equal(await compare.locator("#compare-title").innerText(), "Add a greeting");

        // Next to each other on a wide window, one under the other on a narrow one.
        const a = await claude.boundingBox();
        const b = await codex.boundingBox();
        if (viewport.width > 760) {
          assert.ok(Math.abs(a.y - b.y) < 2 && b.x >= a.x + a.width, `side by side: ${JSON.stringify([a, b])}`);
        } else {
          assert.ok(b.y >= a.y + a.height, `stacked: ${JSON.stringify([a, b])}`);
        }

        // The verdict: the pick, its reason and both sides' counts.
        const judge = compare.getByRole("button", { name: "AI 판정 받기" });
        await until(() => judge.isEnabled(), (v) => v, "judging allowed once both are done");
        await judge.click();
        const verdict = compare.locator(".verdict-card");
        await verdict.getByText("Claude 쪽을 추천합니다").waitFor();
        await verdict.getByText(VERDICT.reason).waitFor();
        for (const side of ["claude", "codex"]) {
          const cells = await verdict.locator(`tr[data-side="${side}"] td`).allInnerTexts();
          assert.deepEqual(cells, ["1", "+1", "−0"], side);
        }
        await checkAccess(page, `the compare with its verdict at ${size}`);
        await screenshot(page, `compare-verdict-${size}`);

        // Picking says what it will do and does nothing before the answer.
        const ids = [await sideId(claude), await sideId(codex)];
        await claude.getByRole("button", { name: "이 결과 고르기" }).click();
        const confirm = compare.getByRole("alertdialog");
        await confirm.getByText("Claude의 작업 공간을 원래 폴더에 합치고, Codex의 작업 공간과 대화는 지웁니다.").waitFor();
        assert.equal(fs.existsSync(path.join(server.project, "claude.txt")), false);
        await confirm.getByRole("button", { name: "이대로 하기" }).click();

        // The kept side opens under its own title; the other is gone.
        await page.locator(`.conversation[data-id="${ids[0]}"] .conv-name`, { hasText: /^Add a greeting$/ }).waitFor();
        assert.equal(fs.readFileSync(path.join(server.project, "claude.txt"), "utf8"), "from claude\n");
        assert.equal(fs.existsSync(path.join(server.project, "codex.txt")), false);
        await until(() => record(page, ids[1]), (r) => r === null, "the other side deleted");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a plan compare keeps the chosen side and stops and removes the other at ${size}`, async () => {
      const server = await repositoryServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // Codex keeps planning until it is stopped.
        const { compare, claude, codex } = await startCompare(page, "Plan the greeting\n[[hold]]", { plan: true, folder: "alpha" });
        await claude.locator(".msg-assistant").first().waitFor();
        await codex.locator(".status-running").waitFor();
        assert.equal(await compare.getByRole("button", { name: "AI 판정 받기" }).count(), 0);
        const codexId = await sideId(codex);

        await claude.getByRole("button", { name: "이 계획 고르기" }).click();
        const confirm = compare.getByRole("alertdialog");
        await confirm.getByText("Claude의 대화를 남기고, Codex의 대화는 멈춘 뒤 지웁니다.").waitFor();
        await checkAccess(page, `the plan choice asked at ${size}`);
        assert.notEqual(await record(page, codexId), null);
        await confirm.getByRole("button", { name: "이대로 하기" }).click();
        await page.locator(".conversation .conv-name", { hasText: /^Plan the greeting$/ }).waitFor();
        await until(() => record(page, codexId), (r) => r === null, "the other side stopped and deleted");
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
