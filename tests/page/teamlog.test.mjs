// A team's shared work log and presence board from the page, with two servers of two
// accounts on the fake account server: the project folder is shared with the team from the
// team screen; the teammate's PC then shows the entry beside its own work log, and the
// team's board shows who works on what and how long ago their PC was heard from; once the
// author leaves the team, the entry stays under "나간 팀원".
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, WAIT, checkAccess, finishPage, launchBrowser, pageRequest, screenshot } from "./harness.mjs";
import { AccountServer, CLAUDE_SCENARIOS, openScreen, pairedTrustingPage, reloadUntil, signIn } from "./remote.mjs";

const SECOND = { id: "acct-2", name: "박둘", email: "dul@example.com" };
const SUMMARY = "노트 파일을 새로 만들었습니다.";

describe("team log", () => {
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

  test("a shared project's entry and its author's presence on a teammate's PC", async () => {
    company.script({});
    const first = new Server({ env: company.env, scenarioFile: path.join(CLAUDE_SCENARIOS, "worklog.json") });
    first.extraEnv.FAKE_CLAUDE_PRINT = JSON.stringify({ when: "work-log", answer: SUMMARY });
    await first.start();
    const second = await new Server({ env: company.env }).start();
    const page = await pairedTrustingPage(browser, first, VIEWPORTS[0]);
    const other = await pairedTrustingPage(browser, second, VIEWPORTS[1]);
    try {
      await signIn(page);
      await openScreen(page, "team");
      await page.getByRole("textbox", { name: "팀 이름" }).fill("디자인팀");
      await page.getByRole("button", { name: "만들기" }).click();
      const card = page.locator(".team-card", { hasText: "디자인팀" });
      await card.getByRole("button", { name: "초대 링크 만들기" }).click();
      const link = await card.locator(".invite-url").inputValue();

      company.script({ account: SECOND });
      await signIn(other, SECOND.name);
      await openScreen(other, "team");
      await other.getByRole("textbox", { name: "초대 링크" }).fill(link);
      await other.getByRole("button", { name: "확인" }).click();
      await other.getByRole("button", { name: "이 팀에 들어가기" }).click();
      await other.locator(".team-card .team-member", { hasText: "김하나" }).waitFor();

      // A turn on the first PC, summarised, in the folder "alpha".
      const made = await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd: path.join(first.workspace, "alpha") });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      await pageRequest(page, "POST", `/api/sessions/${made.body.id}/messages`, { text: "노트를 써 줘", clientId: "c-1" });
      await openScreen(page, "worklog");
      const entry = page.locator(".worklog-entry").first();
      await entry.getByRole("button", { name: "AI에게 다시 쓰게 하기" }).click();
      await entry.locator(".worklog-summary p", { hasText: SUMMARY }).waitFor();

      // The folder goes to the team, chosen on the team screen.
      await openScreen(page, "team");
      const row = page.locator(".project-row", { hasText: "alpha" });
      // The folder joins the team's list with the next team reading.
      await reloadUntil(page.locator(".team-sync"), row, "the project among the team's folders");
      await row.getByRole("combobox").selectOption({ label: "「디자인팀」과 나누기" });
      await row.getByText("지금은 「디자인팀」과 나눕니다.").waitFor();
      await checkAccess(page, "the team screen with a shared project");
      await openScreen(page, "worklog");
      assert.equal(await entry.getByRole("switch", { name: "팀 「디자인팀」과 나누기" }).isChecked(), true);

      // The teammate's PC: the entry under its author's name, beside its own (empty) log.
      await openScreen(other, "worklog");
      const theirs = other.locator(".worklog-entry.teammate", { hasText: "김하나" });
      await reloadUntil(other.locator(".worklog-reload"), theirs, "the shared entry on the teammate's PC");
      assert.match(await theirs.innerText(), new RegExp(SUMMARY));
      assert.match(await theirs.innerText(), /alpha · Claude · 디자인팀/);
      await checkAccess(other, "a teammate's entry in the work log, phone-sized");

      // The board: the author online, with the conversation that just finished.
      await openScreen(other, "team");
      await other.getByRole("button", { name: "팀 작업 기록" }).click();
      const author = other.locator(".presence-row", { hasText: "김하나" });
      const done = author.locator('[data-state="done"]');
      await reloadUntil(other.locator(".team-log-reload"), other.locator('.presence-row[data-online="true"] [data-state="done"]'), "the author's presence");
      assert.match(await done.innerText(), /끝남 노트를 써 줘 · alpha · Claude/);
      assert.match(await author.innerText(), /접속 중 · \d+(초|분) 전 소식/);
      await other.locator(".team-entry", { hasText: "김하나" }).waitFor();
      await checkAccess(other, "the team log and presence board, phone-sized");
      await screenshot(other, "team-log");

      // The author leaves: the entry stays, its author now a member who left.
      page.once("dialog", (d) => d.accept());
      await openScreen(page, "team");
      await page.getByRole("button", { name: "팀 나가기" }).click();
      await page.locator(".team-card").waitFor({ state: "detached" });
      await other.locator(".team-card .team-members:not(:has-text('김하나'))").waitFor({ timeout: 4 * WAIT });
      await reloadUntil(other.locator(".team-log-reload"), other.locator(".team-entry", { hasText: "나간 팀원" }), "the entry of a member who left");
      assert.deepEqual(other.errors, []);
    } finally {
      await other.context().close();
      await second.dispose();
      await finishPage(page, first);
    }
  });
});
