// What the work-copy and compare tests share: a server whose workspace holds "project", a
// real git repository with one commit, and the fake agents' compare scenario; the
// conversation record as the server keeps it; and the id of the opened conversation.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Server, pageRequest } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The fake Claude writes claude.txt on "[[turn:write]]"; the fake Codex writes the file a
// "[[fileChange:...]]" mark names.
const SCENARIO = path.resolve(here, "../fakes/claude-scenarios/compare.json");
export const VERDICT = { pick: "claude", reason: "Claude만 인사말 파일을 만들고 빌드를 확인했습니다." };

export function git(folder, ...args) {
  return execFileSync(
    "git",
    ["-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", ...args],
    { cwd: folder, encoding: "utf8" },
  );
}

// A server whose workspace holds "project", a git repository with one commit. `sessions`
// seeds conversations as the Server does.
export function repositoryServer(sessions) {
  const server = new Server({
    sessions,
    scenarioFile: SCENARIO,
    env: { FAKE_CLAUDE_PRINT: JSON.stringify([{ when: "You compare two AI coding results", answer: JSON.stringify(VERDICT) }]) },
  });
  server.project = path.join(server.workspace, "project");
  fs.mkdirSync(server.project);
  fs.writeFileSync(path.join(server.project, "README.md"), "# project\n");
  git(server.project, "init", "-q");
  git(server.project, "add", "-A");
  git(server.project, "commit", "-q", "-m", "start");
  return server;
}

export async function bothSignedIn(page) {
  for (const p of ["claude", "codex"]) {
    await page.locator(`.agent-state[data-agent="${p}"][data-state="ready"]`).waitFor({ state: "attached" });
  }
}

export function openedId(page) {
  const hash = new URL(page.url()).hash;
  return decodeURIComponent(hash.replace(/^#\/(c|compare)\//, ""));
}

// The conversation record from the server, or null once it is gone.
export async function record(page, id) {
  const answer = await pageRequest(page, "GET", `/api/sessions/${id}`);
  return answer.status === 200 ? answer.body : null;
}

// Hands `text` to both agents from the create dialog (a build compare in "project" unless
// told otherwise) and gives the compare view and its two sides.
export async function startCompare(page, text, { plan = false, folder = "project" } = {}) {
  await bothSignedIn(page);
  await page.getByRole("button", { name: "+ 새 대화" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Claude와 Codex에게 함께 맡기기" }).click();
  await dialog.getByRole("textbox", { name: "맡길 일" }).fill(text);
  if (plan) await dialog.getByRole("radio", { name: /계획만/ }).check();
  await dialog.getByRole("option", { name: folder }).click();
  await dialog.getByRole("button", { name: "함께 맡기기" }).click();
  const compare = page.locator(".compare");
  return {
    compare,
    claude: compare.locator('.compare-side[data-side="claude"]'),
    codex: compare.locator('.compare-side[data-side="codex"]'),
  };
}

// The conversation id a compare side links to.
export async function sideId(side) {
  return decodeURIComponent((await side.locator(".side-link").getAttribute("href")).slice("#/c/".length));
}
