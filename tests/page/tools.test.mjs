// A conversation's tools from the page with the fake agents: the agent's settings from its
// catalog, a connector switched off, a background task's output tail and its stop, a local
// development server and a pull request with open links; in the composer a skill picked
// with "/" (a Codex skill going with its path), and around an answer its translation, the suggested next message and the note
// on a file another conversation wrote too.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  accepts,
  conversation,
  finishPage,
  freePort,
  launchBrowser,
  openConversation,
  pairedPage,
  pageRequest,
  readJsonLines,
  screenshot,
  sendMessage,
  until,
  VIEWPORTS,
} from "./harness.mjs";

const TOOLS = "99999999-9999-4999-8999-999999999999";
const SCENARIOS = path.resolve(import.meta.dirname, "../fakes/claude-scenarios");
const ENGLISH = "Please summarise what changed in the parser and whether the tests still pass after the refactoring.";

// The control requests of a subtype that the fake Claude agent read.
function controlRequests(server, subtype) {
  const out = [];
  for (const entry of readJsonLines(path.join(server.tmp, "fake-claude.log"))) {
    if (entry.event !== "input") continue;
    try {
      const request = JSON.parse(entry.line).request;
      if (request && request.subtype === subtype) out.push(request);
    } catch {
      /* another kind of line */
    }
  }
  return out;
}

describe("tools", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`settings, connectors, a background task, a local server and a pull request at ${size}`, async () => {
      const server = new Server({
        scenarioFile: path.join(SCENARIOS, "background-task.json"),
        sessions: [
          conversation({
            id: TOOLS,
            title: "도구",
            pullRequests: [{ url: "https://github.com/team/app/pull/7", repo: "team/app", number: 7, state: "OPEN", title: "파서 고침", foundAt: "2026-01-05T09:00:00.000Z" }],
          }),
        ],
      });
      // The agent's background output lies in the server's own temporary folder.
      const tmpdir = path.join(server.tmp, "tmp");
      const outputs = path.join(tmpdir, "claude", "tasks");
      fs.mkdirSync(outputs, { recursive: true });
      server.extraEnv.TMPDIR = tmpdir;
      await server.start();
      const folder = path.join(server.workspace, "alpha");
      const port = await freePort();
      const web = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1"], { cwd: folder, stdio: "ignore" });
      const page = await pairedPage(browser, server, viewport);
      try {
        // The server reads the listening ports at most every few seconds, so the web server
        // listens before the panel first asks.
        await until(() => accepts(port), Boolean, "the web server in the folder listening");
        const view = await openConversation(page, TOOLS);
        const output = path.join(outputs, "bg-1.output");
        fs.writeFileSync(output, "compiling\n".repeat(700) + "done\n");
        await sendMessage(view, output, view.locator(".msg-assistant", { hasText: "Started." }), "the background task");
        await until(
          async () => (await pageRequest(page, "GET", `/api/sessions/${TOOLS}`)).body,
          (c) => c.status === "idle" && (c.backgroundTasks || []).some((t) => t.state === "running"),
          "the running task",
        );

        await view.getByRole("button", { name: "도구" }).click();
        const panel = view.getByRole("region", { name: "대화 도구" });

        // The settings from the catalog: the default model's effort and the permission ladder.
        await panel.locator(".model-select").waitFor();
        await panel.getByRole("combobox", { name: "노력 수준" }).selectOption("high");
        await panel.getByRole("radio", { name: /편집 허용/ }).check();
        await panel.getByRole("button", { name: "설정 저장" }).click();
        await until(
          async () => (await pageRequest(page, "GET", `/api/sessions/${TOOLS}`)).body.settings,
          (s) => s.effort === "high" && s.permission === "acceptEdits" && s.model === "",
          "the saved settings",
        );

        // A connector switched off reaches the agent as a deny rule.
        const github = panel.getByRole("switch", { name: /github/ });
        assert.equal(await github.isChecked(), true);
        await github.uncheck();
        await until(
          async () => (await pageRequest(page, "GET", `/api/sessions/${TOOLS}`)).body.connectorsOff,
          (off) => JSON.stringify(off) === '["github"]',
          "the connector switched off",
        );
        await until(() => controlRequests(server, "apply_flag_settings"), (list) => list.length > 0, "the deny rule");

        // The task's tail, then its stop.
        const task = panel.locator('.task[data-task="bg-1"]');
        await task.locator(".task-title", { hasText: "long build" }).waitFor();
        await task.locator(".task-output", { hasText: /compiling\ndone/ }).waitFor();
        await task.getByRole("button", { name: "중단" }).click();
        await until(() => controlRequests(server, "stop_task"), (list) => list.length === 1, "the stop");
        assert.deepEqual(controlRequests(server, "stop_task"), [{ subtype: "stop_task", task_id: "bg-1" }]);

        // The local server in the folder, and the pull request.
        await panel.getByRole("button", { name: "다시 불러오기" }).nth(1).click();
        const local = panel.locator(`.local-server[data-port="${port}"]`);
        await local.waitFor();
        assert.equal(await local.getByRole("link", { name: "열기" }).getAttribute("href"), `http://127.0.0.1:${port}/`);
        const pull = panel.locator('.pull[data-state="OPEN"]');
        assert.equal(await pull.getByRole("link", { name: "파서 고침" }).getAttribute("href"), "https://github.com/team/app/pull/7");
        await pull.locator(".pull-state", { hasText: "열림" }).waitFor();
        await screenshot(page, `tools-${size}`);
      } finally {
        web.kill();
        await once(web, "exit").catch(() => {});
        await finishPage(page, server);
      }
    });

    test(`a Codex skill picked with '/' goes with the message by its own path at ${size}`, async () => {
      // Two skills share a name: only the path the page sends tells the agent which one.
      const server = new Server();
      const state = path.join(server.tmp, "codex-state.json");
      const skills = [
        { name: "review", description: "사용자 검토", path: "/skills/user/review/SKILL.md", scope: "user" },
        { name: "review", description: "저장소 검토", path: "/skills/repo/review/SKILL.md", scope: "repo" },
      ];
      fs.writeFileSync(state, JSON.stringify({ skills: { data: [{ cwd: server.workspace, errors: [], skills }] } }));
      server.extraEnv.FAKE_CODEX_STATE = state;
      await server.start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const made = await pageRequest(page, "POST", "/api/sessions", { provider: "codex", cwd: path.join(server.workspace, "alpha") });
        assert.equal(made.status, 201, JSON.stringify(made.body));
        const view = await openConversation(page, made.body.id);
        const input = view.locator(".composer-input");
        await input.fill("/re");
        await view.getByRole("option", { name: /저장소 검토/ }).waitFor();
        await input.press("ArrowDown");
        assert.equal(await view.getByRole("option", { name: /저장소 검토/ }).getAttribute("aria-selected"), "true");
        await input.press("Tab");
        assert.equal(await input.inputValue(), "$review ");
        await input.pressSequentially("the diff");
        await input.press("Enter");
        const started = await until(
          () => readJsonLines(path.join(server.tmp, "fake-codex.log")).filter((e) => e.event === "in" && e.message?.method === "turn/start"),
          (list) => list.length > 0,
          "the turn with the skill",
        );
        assert.deepEqual(started[0].message.params.input, [
          { type: "text", text: "$review the diff" },
          { type: "skill", name: "review", path: "/skills/repo/review/SKILL.md" },
        ]);
      } finally {
        await finishPage(page, server);
      }
    });
  }

  test("a skill picked with '/', a translation, a suggestion taken and an overlap note", async () => {
    const rules = [
      { when: "You translate", answer: "번역된 답입니다." },
      { when: "You write, in the user's place", answer: "응 진행해 줘" },
    ];
    const server = await new Server({ scenarioFile: path.join(SCENARIOS, "overlap.json"), env: { FAKE_CLAUDE_PRINT: JSON.stringify(rules) } }).start();
    const page = await pairedPage(browser, server);
    try {
      const cwd = path.join(server.workspace, "alpha");
      const first = (await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd, title: "첫째" })).body.id;
      const second = (await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd, title: "둘째" })).body.id;
      const view = await openConversation(page, first);

      // "/re" lists the review skill; Enter takes it and the message goes with its name.
      const input = view.locator(".composer-input");
      await input.fill("/re");
      const option = view.getByRole("option", { name: /\/review/ });
      await option.waitFor();
      assert.equal(await option.getAttribute("aria-selected"), "true");
      await input.press("Enter");
      assert.equal(await input.inputValue(), "/review ");
      await input.pressSequentially("the diff");
      await input.press("Enter");
      await view.locator(".msg-assistant", { hasText: "echo: /review the diff" }).waitFor();

      // An answer mostly in English: its translation, then the suggestion taken.
      await sendMessage(view, ENGLISH, view.locator(".msg-assistant", { hasText: "echo: Please" }), "the English message");
      const answer = view.locator(".msg-assistant", { hasText: "echo: Please" });
      // The stored translation comes back on the feed with the message, which is drawn
      // anew: the translation stays open.
      await answer.evaluate((el) => (el.dataset.before = "1"));
      await answer.getByRole("button", { name: "한국어로 번역" }).click();
      const redrawn = view.locator(".msg-assistant:not([data-before])", { hasText: "echo: Please" });
      await redrawn.waitFor();
      assert.equal(await redrawn.locator(".translation:not([hidden]) .translation-text").innerText(), "번역된 답입니다.");
      const chip = view.locator(".suggestion-chip");
      await chip.waitFor();
      await chip.click();
      assert.equal(await input.inputValue(), "응 진행해 줘");
      await chip.waitFor({ state: "detached" });

      // Both conversations write one file: each shows the other.
      await input.fill("");
      await sendMessage(view, "[[turn:write]] a", view.locator(".msg-assistant", { hasText: "Wrote the shared file." }), "the first write");
      const other = await openConversation(page, second);
      await sendMessage(other, "[[turn:write]] b", other.locator(".msg-assistant", { hasText: "Wrote the shared file." }), "the second write");
      const note = other.locator(".overlap-note");
      await note.locator(".overlap", { hasText: "notes/shared.txt" }).waitFor();
      await note.getByRole("button", { name: "첫째" }).click();
      await page.locator(`.conversation[data-id="${first}"] .overlap-note`).waitFor();
      await page.locator(`.conv-item[data-id="${second}"] .overlap-mark`).waitFor();
      await screenshot(page, "overlap");
    } finally {
      await finishPage(page, server);
    }
  });

});
