// The workspace pane of a conversation whose folder is a git repository made by the test:
// the tree with folders loaded when opened, the search, previews of text, a picture and a
// binary file; changes against git and against a saved baseline with their line diffs; and
// renaming, trashing and restoring, with a rename onto an existing name refused in place.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, conversation, finishPage, launchBrowser, openConversation, pairedPage, screenshot, until } from "./harness.mjs";

const ID = "77777777-7777-4777-8777-777777777777";
// A 2x2 picture.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",
  "base64",
);

function git(folder, ...args) {
  return execFileSync(
    "git",
    ["-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", ...args],
    { cwd: folder, encoding: "utf8" },
  );
}

// A conversation on "project": README.md, notes.txt, src/main.js, src/deep/util.js,
// logo.png and data.bin, all committed.
function projectServer() {
  const server = new Server({ sessions: [conversation({ id: ID, title: "파일 대화" })] });
  const project = path.join(server.workspace, "project");
  server.project = project;
  fs.mkdirSync(path.join(project, "src", "deep"), { recursive: true });
  fs.writeFileSync(path.join(project, "README.md"), "# project\nfirst line\nsecond line\n");
  fs.writeFileSync(path.join(project, "notes.txt"), "notes\n");
  fs.writeFileSync(path.join(project, "src", "main.js"), "const a = 1;\nconst b = 2;\nexport { a, b };\n");
  fs.writeFileSync(path.join(project, "src", "deep", "util.js"), "export const util = true;\n");
  fs.writeFileSync(path.join(project, "logo.png"), PNG);
  fs.writeFileSync(path.join(project, "data.bin"), Buffer.from([0, 1, 2, 255, 0, 7, 0, 0]));
  git(project, "init", "-q");
  git(project, "add", "-A");
  git(project, "commit", "-q", "-m", "start");
  const state = JSON.parse(fs.readFileSync(path.join(server.data, "state.json"), "utf8"));
  state.sessions[0].cwd = project;
  fs.writeFileSync(path.join(server.data, "state.json"), JSON.stringify(state), { mode: 0o600 });
  return server;
}

async function openPane(browser, server, viewport) {
  const page = await pairedPage(browser, server, viewport);
  const view = await openConversation(page, ID);
  await view.getByRole("button", { name: "파일", exact: true }).click();
  const pane = view.locator(".files-pane");
  await pane.waitFor();
  return { page, view, pane };
}

const row = (scope, p) => scope.locator(`li[data-path="${p}"]`).first();

// Whether the start of each of the diff's cells holding `texts` is inside what its scrolling
// box and the window show (a line longer than the box runs on out of sight).
function linesInView(diff, texts) {
  return diff.evaluate((el, texts) => {
    const port = el.querySelector(".diff-scroll").getBoundingClientRect();
    const cells = [...el.querySelectorAll("td.diff-text")];
    return texts.every((text) => {
      const cell = cells.find((c) => c.textContent === text);
      if (!cell) return false;
      const box = cell.getBoundingClientRect();
      return box.width > 0 && box.left >= port.left - 1 && box.left < Math.min(port.right, window.innerWidth);
    });
  }, texts);
}

describe("workspace pane", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`the tree, the search and the previews at ${size}`, async () => {
      const server = await projectServer().start();
      const { page, pane } = await openPane(browser, server, viewport);
      try {
        const tree = pane.locator(".file-tree");
        // Folders first, and their entries only once opened.
        await row(tree, "src").waitFor();
        const top = await tree.locator(":scope > li").evaluateAll((els) => els.map((e) => e.dataset.path));
        assert.deepEqual(top, ["src", "data.bin", "logo.png", "notes.txt", "README.md"]);
        assert.equal(await tree.locator('li[data-path="src/main.js"]').count(), 0);
        await tree.getByRole("button", { name: "src", exact: true }).click();
        await row(tree, "src/main.js").waitFor();
        assert.equal(await tree.locator('li[data-path="src/deep/util.js"]').count(), 0);
        await tree.getByRole("button", { name: "deep", exact: true }).click();
        await row(tree, "src/deep/util.js").waitFor();

        // Text with its line numbers.
        await tree.getByRole("button", { name: "main.js", exact: true }).click();
        const preview = pane.locator('.preview[data-kind="text"]');
        await preview.waitFor();
        const lines = await preview.locator(".code-line").evaluateAll((els) => els.map((e) => [e.querySelector(".ln").textContent, e.querySelector(".code-text").textContent]));
        assert.deepEqual(lines, [["1", "const a = 1;"], ["2", "const b = 2;"], ["3", "export { a, b };"]]);
        await checkAccess(page, `the tree and a text preview at ${size}`);
        await screenshot(page, `files-text-${size}`);

        // The picture itself, and the binary file's line.
        await tree.getByRole("button", { name: "logo.png", exact: true }).click();
        const img = pane.locator('.preview[data-kind="image"] img');
        await img.waitFor();
        assert.equal(await img.evaluate((el) => el.complete && el.naturalWidth), 2);
        await tree.getByRole("button", { name: "data.bin", exact: true }).click();
        await pane.locator('.preview[data-kind="binary"] .preview-note', { hasText: "이 형식은 텍스트로 미리 볼 수 없습니다." }).waitFor();

        // The search finds files by any part of their path, as the user types.
        await pane.getByRole("searchbox", { name: "파일 이름으로 찾기" }).pressSequentially("UTIL");
        const results = pane.locator(".search-results");
        await row(results, "src/deep/util.js").waitFor();
        assert.equal(await results.locator("li").count(), 1);
        assert.equal(await results.locator(".search-truncated").count(), 0);
        await checkAccess(page, `the search at ${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`changes against git and against a baseline, with their diffs at ${size}`, async () => {
      const server = projectServer();
      // A file whose every line will change: too different for a line diff.
      const lines = (mark) => Array.from({ length: 5001 }, (_, i) => `${mark}${i}\n`).join("");
      fs.writeFileSync(path.join(server.project, "big.txt"), lines("a"));
      git(server.project, "add", "big.txt");
      git(server.project, "commit", "-q", "-m", "big");
      await server.start();
      const { page, pane } = await openPane(browser, server, viewport);
      try {
        // A changed line longer than any window: the diff scrolls sideways.
        const changed = "first line changed" + " and grown longer".repeat(20);
        fs.writeFileSync(path.join(server.project, "README.md"), `# project\n${changed}\nsecond line\n`);
        await pane.getByRole("tab", { name: "바뀐 파일" }).click();
        const list = pane.locator(".change-list");
        const readme = list.locator('li[data-path="README.md"][data-status="modified"]');
        await readme.waitFor();
        assert.equal(await list.locator("li.change-item").count(), 1);
        await readme.getByRole("button", { name: /README\.md/ }).click();

        const diff = pane.locator(".diff");
        await diff.waitFor();
        // The pane is narrower than two columns need, in the wide window too: one column.
        assert.equal(await diff.getAttribute("data-layout"), "unified");
        // The changed line as removed and added, each with its sign and line number.
        const cells = await diff.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
        assert.deepEqual(cells, [
          ["1", "1", " ", "# project"],
          ["2", "", "−", "first line"],
          ["", "2", "+", changed],
          ["3", "3", " ", "second line"],
        ]);
        // The added line is wider than the pane (and so is the column of both): where each
        // line starts is in view.
        assert.ok(await linesInView(diff, ["first line", changed]), "the removed and the added line in view");
        // Reached with the keyboard, the arrow keys scroll it.
        const scroll = diff.getByRole("region", { name: "README.md 비교" });
        await scroll.focus();
        assert.equal(await scroll.evaluate((el) => el === document.activeElement), true);
        await until(
          async () => {
            await page.keyboard.press("ArrowRight");
            return scroll.evaluate((el) => el.scrollLeft);
          },
          (left) => left > 0,
          "the diff's scroll after arrow keys",
        );
        await scroll.evaluate((el) => {
          el.scrollLeft = 0;
        });
        await checkAccess(page, `the change list and a diff at ${size}`);
        await screenshot(page, `files-diff-${size}`);

        if (viewport.width >= 1100) {
          // Where the pane is wide enough, old and new stand side by side, both in view; made
          // narrow again, it goes back to one column.
          const wide = await page.addStyleTag({ content: ".files-slot { flex-basis: 1000px !important; }" });
          await diff.and(page.locator('[data-layout="split"]')).waitFor();
          const pair = await diff.locator("tbody tr").nth(1).evaluate((tr) => [...tr.cells].map((c) => c.textContent));
          assert.deepEqual(pair, ["2", "−", "first line", "2", "+", changed]);
          assert.ok(await linesInView(diff, ["first line", changed]), "both sides in view");
          await wide.evaluate((el) => el.remove());
          await diff.and(page.locator('[data-layout="unified"]')).waitFor();
        }

        // After a baseline, only what changed since shows against it.
        await pane.getByRole("button", { name: "지금 상태를 기준으로 저장" }).click();
        await pane.getByText("기준으로 저장했습니다.", { exact: false }).waitFor();
        await pane.getByRole("button", { name: "저장한 기준과 비교" }).click();
        await list.getByText("바뀐 파일이 없습니다.").waitFor();
        fs.writeFileSync(path.join(server.project, "src", "main.js"), "const a = 10;\nconst b = 2;\nexport { a, b };\n");
        await pane.getByRole("button", { name: "다시 불러오기" }).click();
        await list.locator('li[data-path="src/main.js"][data-status="modified"]').waitFor();
        assert.deepEqual(await list.locator("li.change-item").evaluateAll((els) => els.map((e) => e.dataset.path)), ["src/main.js"]);
        await list.getByRole("button", { name: /src\/main\.js/ }).click();
        await diff.locator("tr", { hasText: "const a = 10;" }).first().waitFor();

        // Against git both files show again.
        await pane.getByRole("button", { name: "최근 커밋과 비교" }).click();
        await list.locator('li[data-path="README.md"]').waitFor();
        assert.equal(await list.locator("li.change-item").count(), 2);

        // Too different to compare: said so instead of rows.
        fs.writeFileSync(path.join(server.project, "big.txt"), lines("b"));
        await pane.getByRole("button", { name: "다시 불러오기" }).click();
        await list.getByRole("button", { name: /big\.txt/ }).click();
        await diff.locator(".diff-unavailable", { hasText: "변경량이 많아 줄 비교를 생략했습니다." }).waitFor();
        assert.equal(await diff.getAttribute("data-layout"), "none");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`rename, trash and restore, and a rename onto an existing name refused at ${size}`, async () => {
      const server = await projectServer().start();
      const { page, pane } = await openPane(browser, server, viewport);
      try {
        const tree = pane.locator(".file-tree");
        const notes = row(tree, "notes.txt");
        await notes.waitFor();

        // Onto an existing name: refused next to the file, nothing changed.
        await notes.locator(`summary[aria-label="notes.txt 작업"]`).click();
        await notes.getByRole("button", { name: "이름 바꾸기" }).click();
        await notes.getByRole("textbox", { name: "새 이름" }).fill("README.md");
        await notes.getByRole("button", { name: "이름 바꾸기" }).click();
        await notes.getByRole("alert").getByText("같은 이름의 항목이 있습니다. 기존 파일은 덮어쓰지 않습니다.").waitFor();
        await checkAccess(page, `a refused rename at ${size}`);
        assert.equal(fs.readFileSync(path.join(server.project, "notes.txt"), "utf8"), "notes\n");
        assert.equal(fs.readFileSync(path.join(server.project, "README.md"), "utf8"), "# project\nfirst line\nsecond line\n");

        // A free name: renamed on disk and in the tree.
        await notes.getByRole("textbox", { name: "새 이름" }).fill("todo.txt");
        await notes.getByRole("button", { name: "이름 바꾸기" }).click();
        const todo = row(tree, "todo.txt");
        await todo.waitFor();
        assert.equal(fs.existsSync(path.join(server.project, "notes.txt")), false);
        assert.equal(fs.readFileSync(path.join(server.project, "todo.txt"), "utf8"), "notes\n");

        // To the trash and back.
        await todo.locator(`summary[aria-label="todo.txt 작업"]`).click();
        await todo.getByRole("button", { name: "휴지통으로" }).click();
        await tree.locator('li[data-path="todo.txt"]').waitFor({ state: "detached" });
        assert.equal(fs.existsSync(path.join(server.project, "todo.txt")), false);
        await pane.getByRole("tab", { name: "휴지통" }).click();
        const item = pane.locator('.trash-item[data-path="todo.txt"]');
        await item.waitFor();
        await checkAccess(page, `the trash at ${size}`);
        await item.getByRole("button", { name: "되살리기" }).click();
        await pane.getByText("휴지통이 비어 있습니다.").waitFor();
        assert.equal(fs.readFileSync(path.join(server.project, "todo.txt"), "utf8"), "notes\n");
        await pane.getByRole("tab", { name: "파일", exact: true }).click();
        await row(tree, "todo.txt").waitFor();
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
