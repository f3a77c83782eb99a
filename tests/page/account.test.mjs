// The product account and what it reaches, from the page, against real servers and the
// fake account server and relay: signing in through a new tab and out again; a team
// created, an invite made and taken up from a second server, a refused invite shown as the
// account server words it; a device that the account server lists for a team's key shown
// on the team screen, with a notice until the user has seen it; two PCs paired through the relay with the same match code on
// both screens, then one opened in a window onto the other, and a conversation that one
// PC's agent started on the other shown there with where it came from.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, WAIT, checkAccess, finishPage, launchBrowser, pageRequest, screenshot } from "./harness.mjs";
import { AccountServer, CLAUDE_SCENARIOS, Relay, connectRelay, openScreen, pairedTrustingPage, reloadUntil, signIn } from "./remote.mjs";

const SECOND = { id: "acct-2", name: "박둘", email: "dul@example.com" };
// An account of its own, whose only device is the one PC of the test.
const THIRD = { id: "acct-3", name: "최셋", email: "set@example.com" };

// A POST to the fake account server, trusting its test CA; its answer parsed.
function companyPost(company, route, body, token = "") {
  const data = JSON.stringify(body);
  const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) };
  if (token) headers.Authorization = "Bearer " + token;
  return new Promise((resolve, reject) => {
    const req = https.request(company.address + route, { method: "POST", ca: fs.readFileSync(company.ca), headers }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${route}: ${res.statusCode} ${text}`))));
    });
    req.on("error", reject);
    req.end(data);
  });
}

// The fingerprint a device key shows with: the first 8 bytes of the SHA-256 of its bytes.
function fingerprint(publicKey) {
  const hex = crypto.createHash("sha256").update(Buffer.from(publicKey, "base64")).digest("hex");
  return hex.slice(0, 16).match(/.{4}/g).join(" ");
}

describe("account", () => {
  let browser;
  let company;
  before(async () => {
    browser = await launchBrowser();
    company = await new AccountServer().start();
  });
  after(async () => {
    await browser?.close();
    await company?.dispose();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`signed in through a new tab and out again at ${size}`, async () => {
      company.script({});
      const server = await new Server({ env: company.env }).start();
      const page = await pairedTrustingPage(browser, server, viewport);
      try {
        await openScreen(page, "account");
        await page.locator('.account-card [data-state="signed-out"]').waitFor();
        await checkAccess(page, `the account screen signed out at ${size}`);
        await signIn(page);
        await page.locator(".account-email", { hasText: "hana@example.com" }).waitFor();
        // The picture lies on another site, which the page does not load: its initial shows.
        assert.equal(await page.locator(".account-who .avatar").innerText(), "김");
        await checkAccess(page, `the account card at ${size}`);
        await screenshot(page, `account-${size}`);

        await page.getByRole("button", { name: "로그아웃" }).click();
        await page.locator('.account-card [data-state="signed-out"]').waitFor();
        assert.ok(company.requests().some((r) => r.path === "/auth/sign-out"));
      } finally {
        await finishPage(page, server);
      }
    });
  }

  test("a team made on one PC and joined from another by its invite link", async () => {
    company.script({});
    const viewport = VIEWPORTS[0];
    const first = await new Server({ env: company.env }).start();
    const second = await new Server({ env: company.env }).start();
    const page = await pairedTrustingPage(browser, first, viewport);
    const other = await pairedTrustingPage(browser, second, VIEWPORTS[1]);
    try {
      await signIn(page);
      await openScreen(page, "team");
      await page.getByRole("textbox", { name: "팀 이름" }).fill("디자인팀");
      await page.getByRole("button", { name: "만들기" }).click();
      const card = page.locator(".team-card", { hasText: "디자인팀" });
      await card.waitFor();
      await card.locator(".team-member", { hasText: "김하나 (나)" }).waitFor();
      assert.match(await card.locator(".team-head").innerText(), /팀장/);
      await card.getByRole("button", { name: "초대 링크 만들기" }).click();
      const link = await card.locator(".invite-url").inputValue();
      assert.match(link, /\/join\/[A-Za-z0-9_-]{20,}$/);
      await checkAccess(page, "the team screen with a team and its invite");

      // The second PC signs in as another account and takes the invite up.
      company.script({ account: SECOND });
      await signIn(other, SECOND.name);
      await openScreen(other, "team");
      // An invite the account server does not know is refused in its own words.
      await other.getByRole("textbox", { name: "초대 링크" }).fill("https://join.test/join/" + "x".repeat(24));
      await other.getByRole("button", { name: "확인" }).click();
      await other.locator(".screen-page.team .error-line", { hasText: "초대가 만료되었습니다." }).waitFor();
      await other.getByRole("textbox", { name: "초대 링크" }).fill(link);
      await other.getByRole("button", { name: "확인" }).click();
      await other.locator(".team-preview", { hasText: "팀 「디자인팀」 · 팀원 1명" }).waitFor();
      await other.getByRole("button", { name: "이 팀에 들어가기" }).click();
      const joined = other.locator(".team-card", { hasText: "디자인팀" });
      await joined.locator(".team-member", { hasText: "박둘 (나)" }).waitFor();
      await joined.locator(".team-member", { hasText: "김하나" }).waitFor();
      await checkAccess(other, "the team screen after joining, phone-sized");
      await screenshot(other, "team-joined");

      // The owner makes the new member an owner too, then removes them.
      const member = card.locator(".team-member", { hasText: "박둘" });
      await reloadUntil(page.locator(".team-sync"), member, "the new member on the owner's PC");
      await checkAccess(page, "the team screen with another member");
      await member.getByRole("combobox", { name: "박둘의 역할" }).selectOption("owner");
      await member.getByText("dul@example.com · 팀장").waitFor();
      page.once("dialog", (d) => d.accept());
      await member.getByRole("button", { name: "박둘 내보내기" }).click();
      await member.waitFor({ state: "detached" });
      assert.deepEqual(other.errors, []);
    } finally {
      await other.context().close();
      await second.dispose();
      await finishPage(page, first);
    }
  });

  test("a device the account server lists for a team's key shows on the team screen until seen", async () => {
    company.script({ account: THIRD });
    const server = await new Server({ env: company.env }).start();
    const page = await pairedTrustingPage(browser, server, VIEWPORTS[0]);
    try {
      await signIn(page, THIRD.name);
      await openScreen(page, "team");
      await page.getByRole("textbox", { name: "팀 이름" }).fill("보안팀");
      await page.getByRole("button", { name: "만들기", exact: true }).click();
      const card = page.locator(".team-card", { hasText: "보안팀" });
      await card.waitFor();
      const teamId = await card.getAttribute("data-team");
      // This PC's own fingerprint is shown, to compare with what other screens show.
      const registered = JSON.parse(company.requests().filter((r) => r.path === "/auth/device").at(-1).body);
      await page.locator(".team-this-pc .fingerprint", { hasText: fingerprint(registered.publicKey) }).waitFor();
      assert.equal(await card.locator(".key-devices").count(), 0);

      // The account server lists a device of its own under this account: the next sync
      // seals the team's key to it, and the screen says so.
      const { token } = await companyPost(company, "/test/token", { account: THIRD });
      const publicKey = crypto.randomBytes(32).toString("base64");
      const planted = await companyPost(company, "/test/device", { account: THIRD.id, name: "낯선 기기", publicKey }, token);
      await page.getByRole("button", { name: "팀 목록 새로 고침" }).click();
      const notice = card.locator(".key-devices-notice");
      await notice.getByText("이 PC가 처음 보는 기기 1대에 팀 열쇠를 건넸습니다.", { exact: false }).waitFor();
      await card.locator(".team-head .key-devices-new", { hasText: "새 기기" }).waitFor();
      const row = card.locator(`.key-device[data-device="${planted.id}"]`);
      assert.match(await row.innerText(), /낯선 기기/);
      assert.equal((await row.locator(".fingerprint").innerText()).trim(), fingerprint(publicKey));
      assert.equal(await row.getAttribute("data-seen"), "false");
      const envelopes = company.requests().filter((r) => r.path === `/teams/${teamId}/envelopes`);
      assert.ok(envelopes.some((r) => JSON.parse(r.body).envelopes.some((e) => e.deviceId === planted.id)));
      await checkAccess(page, "the team screen with a new key device");
      await screenshot(page, "team-new-key-device");

      // Seen: the notice and the mark go, the device stays listed, also after a reload.
      await notice.getByRole("button", { name: "확인했습니다" }).click();
      await notice.waitFor({ state: "detached" });
      await card.locator(".key-devices-new").waitFor({ state: "detached" });
      await page.reload();
      await openScreen(page, "team");
      await card.locator(`.key-device[data-device="${planted.id}"][data-seen="true"]`).waitFor({ state: "attached" });
      assert.equal(await card.locator(".key-devices-notice").count(), 0);
      assert.deepEqual(page.errors, []);
    } finally {
      await finishPage(page, server);
    }
  });

  test("two PCs paired through the relay with one match code, then one opened onto the other", async () => {
    company.script({});
    const relay = await new Relay().start();
    const scenarioFile = path.join(CLAUDE_SCENARIOS, "pc-message.json");
    const a = await new Server({ env: company.env, scenarioFile }).start();
    const b = await new Server({ env: company.env, scenarioFile }).start();
    const pageA = await pairedTrustingPage(browser, a, VIEWPORTS[0]);
    const pageB = await pairedTrustingPage(browser, b, VIEWPORTS[1]);
    try {
      for (const page of [pageA, pageB]) {
        await signIn(page);
        await connectRelay(page, relay.url);
      }
      const hostB = (await pageB.locator(".relay-host").innerText()).trim();
      // B publishes its address when its list is read; A then finds it.
      await openScreen(pageB, "pcs");
      await pageB.getByRole("button", { name: "다시 불러오기" }).click();
      await openScreen(pageA, "pcs");
      const rowB = pageA.locator(".pc-row", { has: pageA.locator(".pc-name") }).filter({ hasNot: pageA.locator(".pc-state-this") });
      await reloadUntil(pageA.locator(".pc-refresh"), rowB, "the other PC in the list");
      await pageA.locator(".pc-row .pc-state-this").waitFor();
      await rowB.getByRole("button", { name: "연결하기" }).click();
      const codeA = rowB.locator('.pc-opening[data-state="waiting"] .match-code');
      await codeA.waitFor();
      const code = (await codeA.innerText()).trim();
      assert.match(code, /^\d{3} \d{3}$/);
      await checkAccess(pageA, "my PCs waiting for the other PC");

      const request = pageB.locator(".pc-request");
      await request.waitFor();
      assert.equal((await request.locator(".match-code").innerText()).trim(), code);
      assert.match(await request.locator("[data-expires]").innerText(), /^남은 시간 \d+:\d{2}$/);
      await checkAccess(pageB, "my PCs with a request, phone-sized");
      await request.getByRole("button", { name: "허용" }).click();
      await request.waitFor({ state: "detached" });

      await rowB.locator('.pc-opening[data-state="allowed"]').waitFor();
      await rowB.locator(".state-badge", { hasText: "연결됨" }).waitFor();
      const tab = pageA.context().waitForEvent("page");
      await rowB.getByRole("button", { name: "열기" }).click();
      const onto = await tab;
      onto.setDefaultTimeout(WAIT);
      // The window shows B's own page through this PC's proxy, with B's relay host.
      await onto.locator('.feed-status[data-status="live"]').waitFor();
      assert.match(onto.url(), /^http:\/\/127\.0\.0\.1:\d+\//);
      assert.notEqual(new URL(onto.url()).port, String(a.port));
      assert.notEqual(new URL(onto.url()).port, String(b.port));
      await onto.close();
      await screenshot(pageA, "my-pcs-paired");

      // A's agent hands work to B: on B it arrives as a conversation of its own, listed
      // under A and saying where it came from.
      const made = await pageRequest(pageA, "POST", "/api/sessions", { provider: "claude", cwd: path.join(a.workspace, "alpha"), title: "Release" });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      const sent = await pageRequest(pageA, "POST", `/api/sessions/${made.body.id}/messages`, { text: "ask the other PC [[turn:send]]", clientId: "c-1" });
      assert.equal(sent.status, 200, JSON.stringify(sent.body));
      const linked = pageB.locator(".pc-conversations a");
      await reloadUntil(pageB.locator(".pc-refresh"), linked, "the conversation from A listed on B");
      await linked.click();
      await pageB.locator(".conversation .msg-from", { hasText: "다른 PC에서" }).waitFor();
      assert.match(await pageB.locator(".conversation .msg-from").first().innerText(), /Release/);

      pageA.once("dialog", (d) => d.accept());
      await rowB.getByRole("button", { name: "연결 지우기" }).click();
      await rowB.getByRole("button", { name: "연결하기" }).waitFor();
      assert.ok(hostB);
      assert.deepEqual(pageB.errors, []);
    } finally {
      await pageB.context().close();
      await b.dispose();
      await finishPage(pageA, a);
      await relay.dispose();
    }
  });
});
