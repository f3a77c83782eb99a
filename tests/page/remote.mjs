// The outside services of the browser tests that reach beyond one PC: the fake account
// server (HTTPS on a test CA), the fake relay and the fake web push service, each a child
// process in a folder of the test's own, and a window whose browser trusts those services.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import https from "node:https";
import { WAIT, readJsonLines, showFromList, until, watchPage } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKES = path.resolve(here, "../fakes");
const PYTHON = "/usr/bin/python3";

export const CLAUDE_SCENARIOS = path.join(FAKES, "claude-scenarios");

// The first line a child prints, within the tests' deadline.
function firstLine(proc, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no first line from ${what}`)), WAIT);
    const onData = (d) => {
      out += d.toString();
      const end = out.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      proc.stdout.off("data", onData);
      // The rest of what it prints is read and dropped, so its pipe never fills.
      proc.stdout.resume();
      resolve(out.slice(0, end));
    };
    proc.stdout.on("data", onData);
    proc.once("exit", (code) => reject(new Error(`${what} ended (${code})`)));
  });
}

class Child {
  constructor(name) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), `brevant-${name}-`));
    this.proc = null;
  }

  async dispose() {
    if (this.proc && this.proc.exitCode === null && !this.proc.signalCode) {
      const ended = once(this.proc, "exit");
      this.proc.kill("SIGKILL");
      await ended;
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// The fake account server. `script` (read again by the fake for every request) may name
// the account that signs in next, faults, and more.
export class AccountServer extends Child {
  constructor() {
    super("account");
    this.scriptFile = path.join(this.tmp, "script.json");
    this.log = path.join(this.tmp, "account.log");
    this.script({});
  }

  script(value) {
    fs.writeFileSync(this.scriptFile, JSON.stringify(value));
  }

  async start() {
    this.proc = spawn(PYTHON, [path.join(FAKES, "fake-account-server"), "--certs", path.join(this.tmp, "certs"), "--script", this.scriptFile, "--log", this.log], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const hello = JSON.parse(await firstLine(this.proc, "the fake account server"));
    this.address = hello.address;
    this.ca = hello.ca;
    return this;
  }

  // What a brevant-server needs to use this account server.
  get env() {
    return { BREVANT_COMPANY_URL: this.address, BREVANT_COMPANY_CA_FILE: this.ca };
  }

  requests() {
    return readJsonLines(this.log);
  }
}

export class Relay extends Child {
  constructor() {
    super("relay");
  }

  async start() {
    this.proc = spawn(PYTHON, [path.join(FAKES, "fake-relay")], { stdio: ["ignore", "pipe", "inherit"] });
    const line = await firstLine(this.proc, "the fake relay");
    if (!line.startsWith("port ")) throw new Error(`the fake relay said ${line}`);
    this.url = "http://127.0.0.1:" + line.split(" ")[1];
    return this;
  }
}

// The fake push service: HTTPS on its own test CA, which the server trusts through
// SSL_CERT_FILE; it opens every message it receives as the browser would.
export class PushService extends Child {
  constructor() {
    super("push");
    this.folder = path.join(this.tmp, "service");
  }

  async start() {
    fs.mkdirSync(this.folder);
    this.proc = spawn(PYTHON, [path.join(FAKES, "fake-push"), "serve", this.folder], { stdio: ["ignore", "ignore", "inherit"] });
    const port = await until(
      () => {
        try {
          return fs.readFileSync(path.join(this.folder, "port"), "utf8").trim();
        } catch {
          return "";
        }
      },
      Boolean,
      "the fake push service's port",
    );
    this.origin = "https://127.0.0.1:" + port;
    this.ca = path.join(this.folder, "ca.pem");
    return this;
  }

  // A subscription of the service, as a browser's push manager would be given one.
  subscribe(subPath) {
    const ca = fs.readFileSync(this.ca);
    return new Promise((resolve, reject) => {
      https
        .get(`${this.origin}/subscribe?path=${encodeURIComponent(subPath)}`, { ca }, (res) => {
          let body = "";
          res.on("data", (d) => (body += d));
          res.on("end", () => resolve(JSON.parse(body)));
        })
        .on("error", reject);
    });
  }

  // The payloads the service received on paths holding `fragment`, as parsed JSON.
  payloads(fragment) {
    return readJsonLines(path.join(this.folder, "received.jsonl"))
      .filter((e) => String(e.path).includes(fragment))
      .map((e) => {
        try {
          return JSON.parse(e.payload);
        } catch {
          return { unreadable: e.payload, problems: e.problems };
        }
      });
  }
}

// A window whose browser accepts the test CAs of the fake services (the sign-in tab goes
// to the account server), and allows notifications.
export async function trustingPage(browser, viewport) {
  const context = await browser.newContext({ viewport, locale: "ko-KR", ignoreHTTPSErrors: true, permissions: ["notifications"] });
  const trusting = watchPage(await context.newPage());
  trusting.setDefaultTimeout(WAIT);
  trusting.errors = [];
  trusting.on("pageerror", (e) => trusting.errors.push(String(e)));
  return trusting;
}

// Pairs a trusting window through the server's setup address.
export async function pairedTrustingPage(browser, server, viewport) {
  const page = await trustingPage(browser, viewport);
  await page.goto(server.setupUrl());
  await page.locator(".workbench").waitFor();
  await page.locator('.feed-status[data-status="live"]').waitFor();
  return page;
}

// Opens one of the screens beside the conversations from the list's links.
export async function openScreen(page, name) {
  const screen = page.locator(`.screen-page.${name === "pcs" ? "my-pcs" : name}`);
  const link = page.locator(`.screen-link[data-screen-link="${name}"]`);
  await showFromList(screen, link, page.locator(".screen-page .back").first());
}

// Signs the server in to the account server from the account screen: the sign-in opens in
// a new tab, which comes back to the server's own page; the screen then shows the card.
export async function signIn(page, name = "김하나") {
  await openScreen(page, "account");
  const tab = page.context().waitForEvent("page");
  await page.getByRole("button", { name: "Google로 로그인" }).click();
  const opened = await tab;
  await opened.getByText("로그인했습니다").waitFor();
  await opened.close();
  await page.locator(".account-who .account-name", { hasText: name }).waitFor();
}

// Sets the relay address on the relay screen and waits until the link is up. The link's
// first connection may take a while on a loaded machine (the link retries with pauses), so
// this wait is longer than the others; a failure names what the screen showed.
export async function connectRelay(page, url) {
  await openScreen(page, "relay");
  await page.getByLabel("연결 서버 주소").fill(url);
  await page.getByRole("button", { name: "연결", exact: true }).click();
  try {
    await page.locator('.relay-state[data-state="connected"]').waitFor({ timeout: 4 * WAIT });
  } catch (e) {
    const shown = await page.locator(".relay-status").innerText().catch(() => "");
    throw new Error(`the relay link did not come up; the screen showed: ${shown}`, { cause: e });
  }
}

// Clicks `button` until `target` shows. What it waits for comes from another PC through
// the account server, after that PC's own timers (a share 5 s after a change, presence 10 s
// after one, sync passes), so on a loaded machine it may take longer than one wait.
export async function reloadUntil(button, target, what, deadline = 4 * WAIT) {
  const end = Date.now() + deadline;
  for (;;) {
    await button.click({ timeout: deadline });
    await button.and(button.page().locator(":not([aria-busy])")).waitFor({ timeout: deadline });
    if (await target.count()) return;
    if (Date.now() > end) assert.fail(`${what}: not shown`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
