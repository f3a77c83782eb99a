// The work log, the devices and the relay from the page, against the real server: a day's
// entry appears while the screen is open after a turn of the fake Claude agent; its
// summary is written by hand and then by the agent again; a phone paired with a fresh code
// is renamed and revoked, its open window then showing the revoked screen; the relay is
// switched on against the fake relay and off again; this browser subscribes to web push
// with the fake push service, which receives the test notification.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, checkAccess, finishPage, launchBrowser, newPage, pageRequest, pairedPage, screenshot, until } from "./harness.mjs";
import { CLAUDE_SCENARIOS, PushService, Relay, connectRelay, openScreen, pairedTrustingPage } from "./remote.mjs";

const SUMMARY = "노트 파일을 새로 만들었습니다.";

// A server whose fake Claude writes notes.txt in a turn and answers "SUMMARY" when asked
// for a work-log summary; a stand-in file manager on the PATH takes the folder openings.
function loggingServer() {
  const server = new Server({ scenarioFile: path.join(CLAUDE_SCENARIOS, "worklog.json") });
  const tools = path.join(server.tmp, "bin");
  fs.mkdirSync(tools);
  server.opened = path.join(server.tmp, "opened.log");
  fs.writeFileSync(path.join(tools, "gdbus"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${server.opened}'\n`, { mode: 0o700 });
  Object.assign(server.extraEnv, {
    FAKE_CLAUDE_PRINT: JSON.stringify({ when: "work-log", answer: SUMMARY }),
    PATH: tools + path.delimiter + process.env.PATH,
  });
  return server;
}

describe("records", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`a day's work log after a turn, its summary edited and rewritten, at ${size}`, async () => {
      const server = await loggingServer().start();
      const page = await pairedPage(browser, server, viewport);
      try {
        await openScreen(page, "worklog");
        await page.locator(".worklog-entries", { hasText: "아직 작업 기록이 없습니다." }).waitFor();

        // The turn runs while the screen is open: the feed's word brings the entry.
        const made = await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd: path.join(server.workspace, "alpha") });
        assert.equal(made.status, 201, JSON.stringify(made.body));
        const sent = await pageRequest(page, "POST", `/api/sessions/${made.body.id}/messages`, { text: "노트를 써 줘", clientId: "c-1" });
        assert.equal(sent.status, 200, JSON.stringify(sent.body));
        const entry = page.locator(".worklog-entry").first();
        await entry.waitFor();
        const day = await page.locator('.worklog-day[aria-pressed="true"]').getAttribute("data-day");
        assert.match(day, /^\d{4}-\d{2}-\d{2}$/);
        await page.locator(".worklog-entries h3", { hasText: day }).waitFor();
        assert.match(await entry.locator(".worklog-facts").innerText(), /작업 시간 약 \d+분 · 작업 1번 · 요청 1건 · 완료 1/);
        assert.match(await entry.locator(".worklog-head").innerText(), /alpha · Claude/);
        await entry.locator(".worklog-files summary").click();
        await entry.locator(".worklog-files code", { hasText: "notes.txt" }).waitFor();
        await entry.getByText("(요약 대기 중)").waitFor();
        await checkAccess(page, `the work log at ${size}`);

        // Written by hand: kept as written and marked.
        await entry.getByRole("button", { name: "요약 고치기" }).click();
        await entry.getByRole("textbox", { name: "요약" }).fill("직접 정리한 요약");
        await entry.getByRole("button", { name: "저장" }).click();
        await entry.locator(".worklog-summary p", { hasText: "직접 정리한 요약" }).waitFor();
        await entry.getByText("직접 쓴 요약").waitFor();
        // An empty summary is refused in place.
        await entry.getByRole("button", { name: "요약 고치기" }).click();
        await entry.getByRole("textbox", { name: "요약" }).fill("  ");
        await entry.getByRole("button", { name: "저장" }).click();
        await entry.locator(".error-line", { hasText: "요약을 적어 주세요." }).waitFor();
        await entry.getByRole("button", { name: "취소" }).click();

        // Written again by the agent: the new summary replaces the user's once it is stored.
        await entry.getByRole("button", { name: "AI에게 다시 쓰게 하기" }).click();
        await entry.locator(".worklog-summary p", { hasText: SUMMARY }).waitFor();
        assert.equal(await entry.getByText("직접 쓴 요약").count(), 0);
        const stored = await pageRequest(page, "GET", "/api/worklog");
        assert.equal(stored.body.entries[0].summary, SUMMARY);

        // The admin window opens the log's folder in the file manager.
        await page.getByRole("button", { name: "기록 폴더 열기" }).click();
        await until(() => (fs.existsSync(server.opened) ? fs.readFileSync(server.opened, "utf8") : ""), (t) => t.includes("ShowFolders"), "the folder opened");
        await screenshot(page, `worklog-${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a phone paired with a new code, renamed and revoked from the devices screen at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedPage(browser, server, viewport);
      let phone = null;
      try {
        await openScreen(page, "devices");
        const mine = page.locator(".device-row", { hasText: "지금 이 기기" });
        await mine.waitFor();
        // The window's own device cannot be revoked from here.
        assert.equal(await mine.getByRole("button", { name: "연결 끊기" }).count(), 0);

        await page.getByRole("button", { name: "새 연결 코드 만들기" }).click();
        const code = (await page.locator(".pairing-code").innerText()).trim();
        const left = page.locator(".pairing-code-left");
        const first = await left.innerText();
        assert.match(first, /^남은 시간 \d+:\d{2}$/);
        await until(() => left.innerText(), (t) => t !== first, "the time left counting down");
        await checkAccess(page, `the devices screen with a code at ${size}`);

        // The phone pairs with the code; the list shows it without a reload.
        phone = await newPage(browser, { width: 380, height: 500 });
        await phone.goto(`${server.origin}/#setup=${encodeURIComponent(code)}`);
        await phone.locator('.feed-status[data-status="live"]').waitFor();
        const row = page.locator(".device-row", { hasText: "새 기기" });
        await row.waitFor();
        assert.match(await row.innerText(), /폰·브라우저/);
        assert.match(await row.innerText(), /알림 꺼짐/);

        await row.getByRole("button", { name: "이름 바꾸기" }).click();
        await row.getByRole("textbox", { name: "기기 이름" }).fill("지하의 폰");
        await row.getByRole("button", { name: "저장" }).click();
        const renamed = page.locator(".device-row", { hasText: "지하의 폰" });
        await renamed.waitFor();

        page.once("dialog", (d) => d.accept());
        await renamed.getByRole("button", { name: "연결 끊기" }).click();
        await phone.locator('[data-screen="revoked"]').waitFor();
        await until(() => page.locator(".device-row").count(), (n) => n === 1, "the revoked phone gone from the list");
        await screenshot(page, `devices-${size}`);
      } finally {
        await phone?.context().close();
        await finishPage(page, server);
      }
    });

    test(`the relay switched on and off, and push on this browser at ${size}`, async (t) => {
      const relay = new Relay();
      const push = new PushService();
      t.after(() => Promise.all([relay.dispose(), push.dispose()]));
      await relay.start();
      await push.start();
      // The test push service listens on this machine, which the server refuses unless told.
      const server = await new Server({ env: { SSL_CERT_FILE: push.ca, BREVANT_PUSH_LOOPBACK: "1" } }).start();
      const subscription = await push.subscribe("/page-browser");
      const page = await pairedTrustingPage(browser, server, viewport);
      // The browser's own push service is out of reach here: its push manager hands out the
      // fake service's subscription and records the key the page asked with.
      await page.addInitScript((sub) => {
        let current = null;
        const made = () => ({ endpoint: sub.endpoint, toJSON: () => sub, unsubscribe: async () => ((current = null), true) });
        PushManager.prototype.subscribe = async function (options) {
          const key = new Uint8Array(options.applicationServerKey);
          globalThis.__pushKey = btoa(String.fromCharCode(...key)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
          current = made();
          return current;
        };
        PushManager.prototype.getSubscription = async function () {
          return current;
        };
      }, subscription);
      try {
        await page.reload();
        await page.locator('.feed-status[data-status="live"]').waitFor();
        await openScreen(page, "relay");
        await page.locator('.relay-state[data-state="off"]').waitFor();
        await connectRelay(page, relay.url);
        const host = (await page.locator(".relay-host").innerText()).trim();
        assert.match(host, /^[A-Za-z0-9_-]{8,}$/);
        await checkAccess(page, `the relay screen at ${size}`);

        // Push: the switch subscribes with the server's key; the service gets the test note.
        await page.locator('.push-state[data-state="off"]').waitFor();
        await page.getByRole("switch", { name: "이 브라우저에서 알림 받기" }).check();
        await page.locator('.push-state[data-state="on"]').waitFor();
        const key = (await pageRequest(page, "GET", "/api/push/key")).body.key;
        assert.equal(await page.evaluate(() => globalThis.__pushKey), key);
        const notes = await until(() => push.payloads("/page-browser"), (list) => list.length === 1, "the test notification");
        assert.deepEqual(notes[0], { title: "브레반트 코드", body: "알림이 켜졌습니다. AI 작업이 끝나면 여기로 알려 드립니다.", tag: "push-on" });
        await page.getByRole("button", { name: "시험 알림 보내기" }).click();
        await until(() => push.payloads("/page-browser"), (list) => list.length === 2, "the second test notification");
        await page.locator(".push-state", { hasText: "시험 알림을 보냈습니다." }).waitFor();
        const devices = (await pageRequest(page, "GET", "/api/devices")).body;
        assert.equal(devices[0].notifications, true);
        await page.getByRole("switch", { name: "이 브라우저에서 알림 받기" }).uncheck();
        await page.locator('.push-state[data-state="off"]').waitFor();
        assert.equal((await pageRequest(page, "GET", "/api/devices")).body[0].notifications, false);

        await page.getByRole("button", { name: "끄기" }).click();
        await page.locator('.relay-state[data-state="off"]').waitFor();
        await screenshot(page, `relay-${size}`);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
