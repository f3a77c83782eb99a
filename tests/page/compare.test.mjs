// The endings of a build compare other than a clean pick, against a real git repository made
// by the test: dropping both sides after a confirmation that can be taken back, and a pick
// whose merge meets conflicts, which lists them by file and leaves the compare open until a
// later pick merges the resolved files.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { VIEWPORTS, checkAccess, finishPage, launchBrowser, pairedPage, screenshot, until } from "./harness.mjs";
import { record, repositoryServer, sideId, startCompare } from "./repository.mjs";

const REQUEST = "Add a greeting\n[[turn:write]] [[fileChange:codex.txt]]";

// Waits until both sides are done, as the enabled judge button shows.
async function bothDone(compare) {
  const judge = compare.getByRole("button", { name: "AI 판정 받기" });
  await until(() => judge.isEnabled(), (v) => v, "both sides done");
}

describe("compare endings", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`dropping both sides asks first and throws both copies away at ${size}`, async () => {
      const server = await repositoryServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { compare, claude, codex } = await startCompare(page, REQUEST);
        await bothDone(compare);
        const ids = [await sideId(claude), await sideId(codex)];
        const copies = [];
        for (const id of ids) copies.push((await record(page, id)).worktree.path);
        const drop = compare.getByRole("button", { name: "둘 다 버리기" });
        const confirm = compare.getByRole("alertdialog");
        const question = "두 작업 공간을 모두 버리고 두 대화를 보관합니다. 원래 폴더는 바뀌지 않습니다.";

        // Taken back: nothing happens.
        await drop.click();
        await confirm.getByText(question).waitFor();
        await confirm.getByRole("button", { name: "취소" }).click();
        await confirm.waitFor({ state: "hidden" });
        for (const id of ids) assert.equal((await record(page, id)).compare.state, "open");

        await drop.click();
        await confirm.getByText(question).waitFor();
        await checkAccess(page, `the drop question at ${size}`);
        await screenshot(page, `compare-drop-${size}`);
        for (const copy of copies) assert.equal(fs.existsSync(copy), true);
        await confirm.getByRole("button", { name: "이대로 하기" }).click();

        await page.locator(".banner", { hasText: "두 작업 공간을 버렸습니다." }).waitFor();
        for (const id of ids) {
          const r = await record(page, id);
          assert.equal(r.compare.state, "dropped");
          assert.equal(r.worktree.state, "removed");
          assert.ok(r.archivedAt, "archived");
        }
        for (const copy of copies) assert.equal(fs.existsSync(copy), false);
        for (const name of ["claude.txt", "codex.txt"]) assert.equal(fs.existsSync(path.join(server.project, name)), false, name);

        // Nothing is left to choose, and the compare says how it ended.
        await compare.locator(".compare-ended").getByText("두 결과를 모두 버려 비교를 마쳤습니다. 두 대화는 보관함에 있습니다.").waitFor();
        await drop.waitFor({ state: "hidden" });
        assert.equal(await compare.getByRole("button", { name: "AI 판정 받기" }).isVisible(), false);
        for (const side of [claude, codex]) assert.equal(await side.getByRole("button", { name: "이 결과 고르기" }).isDisabled(), true);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a pick that meets conflicts lists them by file and a later pick merges at ${size}`, async () => {
      const server = await repositoryServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const { compare, claude, codex } = await startCompare(page, REQUEST);
        await bothDone(compare);
        const ids = [await sideId(claude), await sideId(codex)];
        const copy = (await record(page, ids[0])).worktree.path;
        const other = (await record(page, ids[1])).worktree.path;

        // The original folder and Claude's copy both changed claude.txt and notes.txt.
        const inProject = (name) => path.join(server.project, name);
        fs.writeFileSync(inProject("claude.txt"), "from the project\n");
        fs.writeFileSync(inProject("notes.txt"), "project notes\n");
        fs.writeFileSync(path.join(copy, "notes.txt"), "copy notes\n");

        await claude.getByRole("button", { name: "이 결과 고르기" }).click();
        const confirm = compare.getByRole("alertdialog");
        await confirm.getByRole("button", { name: "이대로 하기" }).click();
        const conflicts = compare.locator(".compare-conflicts");
        await conflicts.getByText("양쪽이 같은 곳을 고친 파일이 있어 합치지 못했습니다.", { exact: false }).waitFor();
        assert.deepEqual(await conflicts.getByRole("listitem").allInnerTexts(), ["claude.txt", "notes.txt"]);
        await checkAccess(page, `the compare's merge conflicts at ${size}`);
        await screenshot(page, `compare-conflicts-${size}`);

        // Nothing was merged or removed: the compare stays open with both copies, and the
        // conflicts are marked in Claude's copy, whose agent is asked to resolve them.
        assert.equal(fs.readFileSync(inProject("claude.txt"), "utf8"), "from the project\n");
        assert.equal(fs.readFileSync(inProject("notes.txt"), "utf8"), "project notes\n");
        assert.match(fs.readFileSync(path.join(copy, "claude.txt"), "utf8"), /^<<<<<<< /m);
        for (const id of ids) assert.equal((await record(page, id)).compare.state, "open");
        assert.equal(fs.existsSync(other), true);
        await claude.locator(".msg-user", { hasText: "claude.txt, notes.txt" }).waitFor();

        // Resolved in the copy once the agent has answered, the next pick merges and keeps
        // Claude's side.
        await claude.locator(".msg-assistant", { hasText: "echo: 원래 폴더에 합치다가" }).waitFor();
        fs.writeFileSync(path.join(copy, "claude.txt"), "from claude and the project\n");
        fs.writeFileSync(path.join(copy, "notes.txt"), "project and copy notes\n");
        await bothDone(compare);
        await claude.getByRole("button", { name: "이 결과 고르기" }).click();
        await confirm.getByRole("button", { name: "이대로 하기" }).click();
        await page.locator(`.conversation[data-id="${ids[0]}"] .conv-name`, { hasText: /^Add a greeting$/ }).waitFor();
        assert.equal(fs.readFileSync(inProject("claude.txt"), "utf8"), "from claude and the project\n");
        assert.equal(fs.readFileSync(inProject("notes.txt"), "utf8"), "project and copy notes\n");
        await until(() => record(page, ids[1]), (r) => r === null, "the other side deleted");
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
