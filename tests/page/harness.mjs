// What the browser tests share: the real brevant-server on a temporary data folder and a
// free port, serving the built page, with the fake Claude and Codex agents in place of the
// real ones; Debian's chromium driven by playwright-core; and screenshots kept as test
// artifacts.
//
// Every wait has a generous deadline (the sanitizer build is slow) and ends as soon as
// what it waits for is there.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { after, afterEach, beforeEach } from "node:test";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export const SERVER = process.env.BREVANT_SERVER || "";
// The folder whose dist/ holds the built page (the server's application root).
export const PAGE_ROOT = process.env.BREVANT_PAGE_ROOT || (SERVER ? path.dirname(SERVER) : "");
export const ARTIFACTS = process.env.BREVANT_PAGE_ARTIFACTS || "";
export const CHROMIUM = process.env.BREVANT_CHROMIUM || "/usr/bin/chromium";
export const FAKE_CLAUDE = path.resolve(here, "../fakes/fake-claude");
export const FAKE_CODEX = path.resolve(here, "../fakes/fake-codex");
export const WAIT = 60_000; // ms
// The server's start: the sanitizer build's large program loads slowly on a loaded machine.
const START_WAIT = 2 * WAIT;
// The desktop window and the phone-sized one every main road is taken in.
export const VIEWPORTS = [
  { width: 1440, height: 940 },
  { width: 380, height: 500 },
];

// A port nothing listens on, below the kernel's range for outgoing connections: a port the
// kernel hands out could be taken by another test's client socket before the server binds it.
function localRangeStart() {
  try {
    return Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

function tryPort(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(0));
    s.listen(port, "127.0.0.1", () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

// Whether something accepts connections on the local port.
export function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Ports browsers refuse to load from (ERR_UNSAFE_PORT) within the range drawn from.
const BROWSER_REFUSED = new Set([10080]);

export async function freePort() {
  const low = Math.max(localRangeStart(), 10001);
  for (let i = 0; i < 200; i++) {
    const candidate = 10000 + Math.floor(Math.random() * (low - 10000));
    if (BROWSER_REFUSED.has(candidate)) continue;
    const port = await tryPort(candidate);
    if (port) return port;
  }
  const port = await tryPort(0);
  if (!port) throw new Error("no free port");
  return port;
}

function withDeadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export function scenario(name) {
  return path.join(here, "scenarios", name + ".json");
}

// A conversation record as the store keeps it, for seeding state.json.
export function conversation(fields) {
  const at = fields.createdAt || "2026-01-05T09:00:00.000Z";
  return {
    id: fields.id,
    kind: "conversation",
    provider: "claude",
    title: "새 대화",
    status: "idle",
    messages: [],
    approvals: [],
    settings: { model: "", effort: "", permission: "manual" },
    createdAt: at,
    updatedAt: at,
    ...fields,
  };
}

// Servers started and not yet disposed. A test that fails before its own cleanup would
// leave its server running, and the running child would keep this file's test process
// alive until CTest's limit; the last hook of the file stops whatever is left.
const running = new Set();
after(async () => {
  for (const server of [...running]) await server.dispose();
});

// What a failed test leaves for its reader: the log (standard error) of every server that ran
// during it, and what each of its windows saw go wrong: refused and failed requests, requests
// still unanswered, console errors and script errors, each with its time. A passing test
// prints nothing.
const windows = new Set(); // watched windows whose context is still open
let testBegan = 0; // Date.now() when the running test began
let testServers = new Set(); // the servers that ran during the running test
let testWindows = new Set(); // the windows open during the running test

beforeEach(() => {
  testBegan = Date.now();
  testServers = new Set(running);
  for (const server of running) server.logMark = server.stderr.length;
  testWindows = new Set(windows);
});

afterEach((t) => {
  if (t.passed) return;
  const out = [`--- what the test "${t.name}" left to diagnose it`];
  for (const server of testServers) {
    out.push(`--- the log of the server on port ${server.port}:`, server.stderr.slice(server.logMark).trimEnd() || "(empty)");
  }
  for (const page of testWindows) {
    const notes = page.diagnosis.notes.filter((n) => n.at >= testBegan);
    for (const [request, at] of page.diagnosis.pending) notes.push({ at, text: `asked, and still unanswered: ${request.method()} ${request.url()}` });
    const seen = notes.sort((a, b) => a.at - b.at).map((n) => `${new Date(n.at).toISOString()} ${n.text}`);
    out.push(`--- what the window saw go wrong:`, seen.join("\n") || "(nothing)");
  }
  console.error(out.join("\n"));
});

// Keeps what the window sees go wrong for the diagnosis of a failed test. Requests unanswered
// when the window closes are noted as such: closing it ends them.
export function watchPage(page) {
  const diagnosis = { notes: [], pending: new Map() };
  page.diagnosis = diagnosis;
  const note = (text, at = Date.now()) => diagnosis.notes.push({ at, text });
  page.on("request", (request) => diagnosis.pending.set(request, Date.now()));
  page.on("requestfinished", (request) => diagnosis.pending.delete(request));
  page.on("requestfailed", (request) => {
    if (diagnosis.pending.delete(request)) note(`failed: ${request.method()} ${request.url()} (${request.failure()?.errorText || "no reason"})`);
  });
  page.on("response", async (response) => {
    if (response.status() < 400) return;
    const at = Date.now();
    const request = response.request();
    let body = "";
    try {
      body = (await response.text()).slice(0, 500);
    } catch {
      /* the window closed first */
    }
    note(`refused: ${request.method()} ${request.url()} ${response.status()} ${body}`, at);
  });
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") note(`console ${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (e) => note(`script error: ${e.stack || e}`));
  page.on("close", () => {
    for (const [request, at] of diagnosis.pending) note(`asked, and unanswered when the window closed: ${request.method()} ${request.url()}`, at);
    diagnosis.pending.clear();
    windows.delete(page);
  });
  windows.add(page);
  testWindows.add(page);
  return page;
}

// One server with its folders. `sessions` seeds state.json, with the free keys of `data`
// (sections, preferences) beside them; `scenario` names the fake agent's script. The folders "alpha" and "beta" exist in the workspace root, unless
// `noWorkspace` leaves the root unmade.
export class Server {
  constructor({ sessions, data, scenarioFile, env, ownPage, noWorkspace } = {}) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevant-page-"));
    // A copy of the page that the test may change, instead of the built one.
    this.root = PAGE_ROOT;
    if (ownPage) {
      this.root = path.join(this.tmp, "root");
      fs.cpSync(path.join(PAGE_ROOT, "dist"), path.join(this.root, "dist"), { recursive: true });
    }
    this.data = path.join(this.tmp, "data");
    this.workspace = path.join(this.tmp, "coding");
    fs.mkdirSync(this.data, { mode: 0o700 });
    for (const name of noWorkspace ? [] : ["alpha", "beta", path.join("alpha", "nested")]) {
      fs.mkdirSync(path.join(this.workspace, name), { recursive: true });
    }
    if (sessions) {
      for (const s of sessions) if (!s.cwd) s.cwd = path.join(this.workspace, "alpha");
      fs.writeFileSync(
        path.join(this.data, "state.json"),
        JSON.stringify({ version: 1, ...data, sessions, devices: [] }),
        { mode: 0o600 },
      );
    }
    this.scenarioFile = scenarioFile;
    this.extraEnv = env || {};
    this.proc = null;
    this.stderr = "";
  }

  async start(port) {
    this.port = port || this.port || (await freePort());
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (!k.startsWith("BREVANT_") && !k.startsWith("ORVO_") && !k.startsWith("FAKE_CLAUDE_") && !k.startsWith("FAKE_CODEX_")) env[k] = v;
    }
    Object.assign(env, {
      BREVANT_DATA_DIR: this.data,
      BREVANT_PORT: String(this.port),
      BREVANT_APP_ROOT: this.root,
      BREVANT_WORKSPACE_ROOT: this.workspace,
      BREVANT_CLAUDE_PATH: FAKE_CLAUDE,
      BREVANT_CODEX_PATH: FAKE_CODEX,
      CLAUDE_CONFIG_DIR: path.join(this.tmp, "claude-config"),
      // The sign-in check names the folder too, so the server never reads the user's own.
      FAKE_CLAUDE_CONFIG_DIR: path.join(this.tmp, "claude-config"),
      FAKE_CLAUDE_LOG: path.join(this.tmp, "fake-claude.log"),
      FAKE_CODEX_LOG: path.join(this.tmp, "fake-codex.log"),
      ...(this.scenarioFile ? { FAKE_CLAUDE_SCENARIO: this.scenarioFile } : {}),
      ...this.extraEnv,
    });
    this.proc = spawn(SERVER, [], { env, stdio: ["pipe", "pipe", "pipe"] });
    running.add(this);
    if (!testServers.has(this)) {
      this.logMark = this.stderr.length;
      testServers.add(this);
    }
    this.proc.stderr.on("data", (d) => (this.stderr += d.toString()));
    const ready = new Promise((resolve, reject) => {
      let out = "";
      this.proc.stdout.on("data", (d) => {
        out += d.toString();
        if (out.includes("\n")) resolve(out.split("\n")[0]);
      });
      this.proc.once("exit", (code) => reject(new Error(`server ended (${code}) before its ready line:\n${this.stderr}`)));
    });
    await withDeadline(ready, START_WAIT, "the server's ready line");
    return this;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  launch() {
    return JSON.parse(fs.readFileSync(path.join(this.data, "launch.json"), "utf8"));
  }

  // The one-time setup address the server wrote for this start.
  setupUrl() {
    return this.launch().url;
  }

  // A fresh setup address, as the desktop shell asks for one with owner-request.json.
  async newSetupUrl() {
    const nonce = "page-test-" + Math.random().toString(36).slice(2);
    // Written whole and renamed into place, as the shell does: the server reads the file on
    // its own tick and deletes what it read, so a file it finds half written is lost.
    const request = path.join(this.data, "owner-request.json");
    fs.writeFileSync(request + ".tmp", JSON.stringify({ nonce }));
    fs.renameSync(request + ".tmp", request);
    const deadline = Date.now() + WAIT;
    while (Date.now() < deadline) {
      try {
        const launch = this.launch();
        if (launch.nonce === nonce) return launch.url;
      } catch {
        /* being rewritten */
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("no answer to the owner request");
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
    const ended = once(this.proc, "exit");
    this.proc.stdin.write("shutdown\n");
    try {
      await withDeadline(ended, WAIT, "the server to stop");
    } catch {
      this.proc.kill("SIGKILL");
      await ended;
    }
  }

  async dispose() {
    await this.stop();
    running.delete(this);
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
  });
}

// A new browser window; page errors fail the test that reads `page.errors`.
export async function newPage(browser, viewport = { width: 1440, height: 940 }) {
  const context = await browser.newContext({ viewport, locale: "ko-KR" });
  const page = watchPage(await context.newPage());
  page.setDefaultTimeout(WAIT);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

// A window paired through the server's setup address, showing the workbench.
// A window that fails to pair is closed here, since the caller gets no page to close.
export async function pairedPage(browser, server, viewport) {
  const page = await newPage(browser, viewport);
  try {
    await page.goto(server.setupUrl());
    await page.locator(".workbench").waitFor();
    await page.locator('.feed-status[data-status="live"]').waitFor();
  } catch (e) {
    await page.context().close();
    throw e;
  }
  return page;
}

// Opens a conversation from the list with a click, as a person does, and gives its view. A
// feed document that comes during the click rebuilds the list, and a click whose press and
// release land on different elements opens nothing; so the click is made again while the
// view has not shown. A click on the conversation already open changes nothing.
export async function openConversation(page, id) {
  const view = page.locator(`.conversation[data-id="${id}"]`);
  return showFromList(view, page.locator(`.conv-item[data-id="${id}"]`), page.locator(".conversation .back"));
}

// Clicks `item` of the list until `shown` shows, and gives `shown`. In a narrow window the
// list shows only once what is open is left with its `back` button. A "back" the caller has
// just pressed may still be on screen for a moment and then go, so every step here is tried
// with a short wait and the whole is tried again until the deadline.
export async function showFromList(shown, item, back) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    try {
      if (await shown.isVisible()) return shown;
      if (!(await item.isVisible()) && (await back.isVisible())) await back.click({ timeout: 2_000 });
      await item.click({ timeout: 2_000 });
      await shown.waitFor({ timeout: 2_000 });
      return shown;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
  }
}

export async function screenshot(page, name) {
  if (!ARTIFACTS) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + ".png") });
}

// The request the page itself makes, with its cookie and origin, from inside the page.
export function pageRequest(page, method, url, body) {
  return page.evaluate(
    async ([method, url, body]) => {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const res = await fetch(url, init);
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    [method, url, body],
  );
}

// Whether the element shows inside its conversation's scroller, its end in the visible part.
export function inScrollerView(locator) {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const port = el.closest(".scroller").getBoundingClientRect();
    return box.bottom > port.top && box.top < port.bottom && box.bottom <= port.bottom + 1;
  });
}

// Whether the conversation's scroller that holds the element sits at its end.
export function scrollerAtEnd(locator) {
  return locator.evaluate((el) => {
    const s = el.closest(".scroller");
    return s.scrollHeight - s.scrollTop - s.clientHeight < 2;
  });
}

// Whether the element lies wholly inside a window of the given size.
export async function insideWindow(locator, viewport) {
  const box = await locator.boundingBox();
  return Boolean(box) && box.x >= 0 && box.x + box.width <= viewport.width + 1 && box.y >= 0 && box.y + box.height <= viewport.height + 1;
}

// Waits for the first of several locators to be visible and gives its index.
export async function firstOf(locators, timeout = WAIT) {
  let any = locators[0];
  for (const l of locators.slice(1)) any = any.or(l);
  await any.first().waitFor({ timeout });
  for (let i = 0; i < locators.length; i++) {
    if (await locators[i].first().isVisible()) return i;
  }
  return 0;
}

// Waits until `done` shows; fails with the server's refusal when the page shows one in
// `error` instead.
export async function doneOrRefused(done, error, what) {
  const shown = error.and(error.page().locator(":not([hidden])"));
  if ((await firstOf([done, shown])) === 0) return;
  const message = (await shown.first().innerText()).trim();
  throw new Error(`${what} was refused: ${message}`);
}

// Ends a test's page and its server; the page must have shown no script error.
export async function finishPage(page, server) {
  try {
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await server.dispose();
  }
}

// Types `text` into the open conversation's message box, sends it with Enter and waits until
// `done` shows, failing with the composer's refusal when one shows instead.
export async function sendMessage(view, text, done, what) {
  await view.locator(".composer-input").fill(text);
  await view.locator(".composer-input").press("Enter");
  await doneOrRefused(done, view.locator(".composer .error-line"), what);
}

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
let axeSource = "";

// Checks what the page shows with axe-core, in the light and the dark color scheme, and
// fails on serious or critical findings, naming each rule and the elements it found.
export async function checkAccess(page, what) {
  // Evaluated through the browser's debugging protocol, which the page's script policy
  // does not cover.
  axeSource ||= fs.readFileSync(AXE, "utf8");
  if (!(await page.evaluate(() => typeof globalThis.axe === "object"))) await page.evaluate(axeSource);
  const found = [];
  for (const colorScheme of ["dark", "light"]) {
    await page.emulateMedia({ colorScheme });
    const violations = await page.evaluate(async () => {
      const result = await globalThis.axe.run(document, { resultTypes: ["violations"] });
      return result.violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    found.push(...violations.map((v) => `${colorScheme}: ${v}`));
  }
  assert.deepEqual(found, [], `accessibility of ${what}`);
}

// Opens the create dialog and waits for its run settings, which come after the dialog: until
// then their fields stand disabled and the dialog's choice of them is not known.
export async function openCreateDialog(page) {
  await page.getByRole("button", { name: "+ 새 대화" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("combobox", { name: "권한", disabled: false }).waitFor();
  return dialog;
}

// Polls `read` until `ok` holds for what it gives; fails naming `what` and the last value.
export async function until(read, ok, what) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > deadline) assert.fail(`${what}: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Scrolls the conversation to its top and waits until the page has seen it there. The page
// learns of a scroll from its scroll event, which comes with the next frame; a redraw before
// it still follows the end and takes the view back down. So the scroll is made again until
// its event finds the view at the top.
export function scrollToTop(scroller) {
  return until(
    () =>
      scroller.evaluate(
        (el) =>
          new Promise((resolve) => {
            el.addEventListener("scroll", () => resolve(el.scrollTop), { once: true });
            el.scrollTop = el.scrollTop === 0 ? 1 : 0;
          }),
      ),
    (top) => top === 0,
    "the scroll to the top, as the page saw it",
  );
}

// The JSON lines of a fake's log file ([] while it is not there).
export function readJsonLines(file) {
  let text = "";
  try {
    text = fs.readFileSync(file, "utf8");
  } catch {
    return [];
  }
  const out = [];
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    try {
      out.push(JSON.parse(line));
    } catch {
      /* a line being written */
    }
  }
  return out;
}
