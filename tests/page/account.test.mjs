// The product account and what it reaches, from the page, against real servers and the
// fake account server and relay: signing in through a new tab and out again; a team
// created, an invite made and taken up from a second server, a refused invite shown as the
// account server words it; two PCs paired through the relay with the same match code on
// both screens, then one opened in a window onto the other, and a conversation that one
// PC's agent started on the other shown there with where it came from.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, WAIT, checkAccess, finishPage, launchBrowser, pageRequest, screenshot } from "./harness.mjs";
import { AccountServer, CLAUDE_SCENARIOS, Relay, connectRelay, openScreen, pairedTrustingPage, reloadUntil, signIn } from "./remote.mjs";

const SECOND = { id: "acct-2", name: "박둘", email: "dul@example.com" };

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
