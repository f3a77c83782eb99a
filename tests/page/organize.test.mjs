// Sections and the work an agent hands the user, from the page with the fake Claude agent:
// sections made, filled from the conversation's menu and by dragging, renamed and deleted;
// a conversation read further up keeping its place, with no new-messages button, as it moves;
// a child made from the menu and its parent deleted without it; an offered sub-conversation
// started from its card, shown under its parent, and its reports arriving in the parent
// with a link back; the plan card of plan mode started here or in a child, or sent back; a
// proposed plan answered with a decision.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  conversation,
  finishPage,
  launchBrowser,
  openConversation,
  pairedPage,
  pageRequest,
  screenshot,
  scrollToTop,
  sendMessage,
  VIEWPORTS,
} from "./harness.mjs";
import { CODEX, viewSeeds } from "./fixtures.mjs";

const FIRST = "11111111-1111-4111-8111-111111111111";
const SECTION = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const SECOND = "22222222-2222-4222-8222-222222222222";
const PROPOSED = "88888888-8888-4888-8888-888888888888";
const SCENARIOS = path.resolve(import.meta.dirname, "../fakes/claude-scenarios");

async function sections(page) {
  return (await pageRequest(page, "GET", "/api/state")).body.sections;
}

async function newConversation(page, server, title) {
  const made = await pageRequest(page, "POST", "/api/sessions", { provider: "claude", cwd: path.join(server.workspace, "alpha"), title });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  return made.body.id;
}

describe("organize", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("sections are made, filled from the menu and by dragging, renamed and deleted", async () => {
    const server = await new Server({
      sessions: [
        conversation({ id: FIRST, title: "첫 대화", updatedAt: "2026-01-05T10:00:00.000Z", seenAt: "2026-01-05T10:00:00.000Z" }),
        conversation({ id: SECOND, title: "둘째 대화", updatedAt: "2026-01-05T09:00:00.000Z", seenAt: "2026-01-05T09:00:00.000Z" }),
      ],
    }).start();
    const page = await pairedPage(browser, server);
    try {
      await page.getByRole("button", { name: "+ 섹션" }).click();
      await page.getByRole("textbox", { name: "섹션 이름" }).fill("백엔드");
      await page.getByRole("textbox", { name: "섹션 이름" }).press("Enter");
      const head = page.locator(".section-head", { hasText: "백엔드" });
      await head.waitFor();
      const [section] = await sections(page);
      assert.equal(section.name, "백엔드");
      const group = page.locator(`.conv-group[data-section="${section.id}"]`);

      // From the conversation's menu.
      const view = await openConversation(page, FIRST);
      await view.locator(".conv-menu > summary").click();
      await view.getByRole("combobox", { name: "이 대화를 옮길 섹션" }).selectOption(section.id);
      await group.locator(`.conv-item[data-id="${FIRST}"]`).waitFor();

      // By dragging onto the section's heading.
      await page.locator(`.conv-item[data-id="${SECOND}"]`).dragTo(head);
      await group.locator(`.conv-item[data-id="${SECOND}"]`).waitFor();
      await screenshot(page, "sections");

      // A section's menu in use stays open while the list changes under it.
      const second = await openConversation(page, SECOND);
      await head.locator(".section-menu > summary").click();
      await head.locator(".section-menu[open]").evaluate((el) => (el.dataset.before = "1"));
      const sent = await pageRequest(page, "POST", `/api/sessions/${SECOND}/messages`, { text: "meanwhile", clientId: "c-meanwhile" });
      assert.equal(sent.status, 200, JSON.stringify(sent.body));
      await second.locator(".msg-assistant", { hasText: "echo: meanwhile" }).waitFor();
      await page.locator('.section-menu[open][data-before="1"]').waitFor();
      await head.getByRole("button", { name: "이름 바꾸기" }).click();
      await page.getByRole("textbox", { name: "섹션 이름" }).fill("서버");
      await page.getByRole("textbox", { name: "섹션 이름" }).press("Enter");
      await page.locator(".section-head", { hasText: "서버" }).waitFor();

      page.once("dialog", (d) => d.accept());
      const renamed = page.locator(".section-head", { hasText: "서버" });
      await renamed.locator(".section-menu > summary").click();
      await renamed.getByRole("button", { name: "섹션 삭제" }).click();
      await renamed.waitFor({ state: "detached" });
      assert.deepEqual(await sections(page), []);
      await page.locator(`.conv-item[data-id="${SECOND}"]`).waitFor();
    } finally {
      await finishPage(page, server);
    }
  });

  test("a conversation read further up stays there without a new-messages button when it moves to a section", async () => {
    const seeds = viewSeeds();
    const server = await new Server({ sessions: seeds, data: { sections: [{ id: SECTION, name: "백엔드" }] } }).start();
    const page = await pairedPage(browser, server);
    try {
      const view = await openConversation(page, CODEX);
      // A decision line in the conversation: its question put aside.
      await view.locator(".card-question").getByRole("button", { name: "닫기" }).click();
      await view.locator(".msg-decision", { hasText: "질문을 닫았습니다" }).waitFor();
      const scroller = view.locator(".scroller");
      await scrollToTop(scroller);

      await view.locator(".conv-menu > summary").click();
      await view.getByRole("combobox", { name: "이 대화를 옮길 섹션" }).selectOption(SECTION);
      // The list and the open view are drawn from the same feed document.
      await page.locator(`.conv-group[data-section="${SECTION}"] .conv-item[data-id="${CODEX}"]`).waitFor();
      assert.equal(await view.locator(".jump").isVisible(), false);
      assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);
    } finally {
      await finishPage(page, server);
    }
  });

  test("a child made from the menu, then its parent deleted keeping the child", async () => {
    const server = await new Server({ sessions: [conversation({ id: FIRST, title: "부모" })] }).start();
    const page = await pairedPage(browser, server);
    try {
      const parent = await openConversation(page, FIRST);
      await parent.locator(".conv-menu > summary").click();
      await parent.getByRole("button", { name: "하위 대화 만들기" }).click();
      await parent.getByRole("group", { name: "하위 대화 설정" }).getByRole("button", { name: "만들기", exact: true }).click();
      const child = page.locator(".conv-item.child", { hasText: "부모 · 하위 작업" });
      await child.waitFor();
      const childId = await child.getAttribute("data-id");
      await page.locator(`.conversation[data-id="${childId}"]`).waitFor();

      const again = await openConversation(page, FIRST);
      await again.locator(".conv-menu > summary").click();
      await again.getByRole("button", { name: "대화 삭제" }).click();
      const ask = again.getByRole("alertdialog");
      await ask.locator("p", { hasText: "하위 대화가 1개" }).waitFor();
      await ask.getByRole("button", { name: "이 대화만 삭제" }).click();
      await page.locator(`.conv-item[data-id="${FIRST}"]`).waitFor({ state: "detached" });
      await page.locator(`.conv-item:not(.child)[data-id="${childId}"]`).waitFor();
      assert.equal((await pageRequest(page, "GET", `/api/sessions/${FIRST}`)).status, 404);
    } finally {
      await finishPage(page, server);
    }
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`an offered sub-conversation starts from its card and its reports reach the parent at ${size}`, async () => {
      const server = await new Server({ scenarioFile: path.join(SCENARIOS, "offer-and-report.json") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const parentId = await newConversation(page, server, "부모 대화");
        const parent = await openConversation(page, parentId);
        await sendMessage(parent, "[[turn:offer]] 나눠서 해 줘", parent.locator(".card-offer"), "the offer");
        const card = parent.locator(".card-offer");
        await card.locator(".card-title", { hasText: "Side fix" }).waitFor();
        await card.getByRole("button", { name: "하위 대화 시작" }).click();

        // The child shows under its parent; its agent reports back by its tool. A refused
        // start shows on the card's own line and fails the test with its text.
        const child = page.locator(".conv-item.child", { hasText: "Side fix" });
        const refused = card.locator(".error-line:not([hidden])");
        await child.or(refused).first().waitFor({ state: "attached" });
        if (await refused.count()) throw new Error(`the child's start was refused: ${await refused.innerText()}`);
        const childId = await child.getAttribute("data-id");
        const report = parent.locator(".msg-user", { hasText: "Fixed the side thing" });
        await report.waitFor();
        await report.locator(`.msg-from a[href="#/c/${childId}"]`).waitFor();
        await card.waitFor({ state: "detached" });
        await screenshot(page, `report-${size}`);

        // A report by hand sends the child's latest answer.
        await report.locator(".msg-from a").click();
        const childView = page.locator(`.conversation[data-id="${childId}"]`);
        await childView.locator(".msg-assistant", { hasText: "reported" }).waitFor();
        await childView.locator(".conv-menu > summary").click();
        await childView.getByRole("button", { name: "상위 대화로 결과 보내기" }).click();
        await page.locator(".banner", { hasText: "상위 대화로 결과를 보냈습니다." }).waitFor();
        const again = await openConversation(page, parentId);
        await again.locator(".msg-user .bubble", { hasText: /결과입니다\.\s+reported/ }).waitFor();
      } finally {
        await finishPage(page, server);
      }
    });

    test(`the plan card of plan mode starts the plan here at ${size}`, async () => {
      const server = await new Server({ scenarioFile: path.join(SCENARIOS, "plan-start.json") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const id = await newConversation(page, server, "계획");
        const view = await openConversation(page, id);
        await sendMessage(view, "make a plan", view.locator(".card-plan"), "the plan request");
        const card = view.locator(".card-plan");
        await card.locator(".plan-text", { hasText: "Read the code" }).waitFor();
        await card.getByRole("radio", { name: "이 대화에서" }).check();
        await card.getByRole("radio", { name: "편집 허용" }).check();
        await card.getByRole("button", { name: "실행 시작" }).click();
        await view.locator(".msg-assistant", { hasText: "executing the plan" }).waitFor();
        const record = (await pageRequest(page, "GET", `/api/sessions/${id}`)).body;
        assert.equal(record.plan.status, "started");
        assert.equal(record.settings.permission, "acceptEdits");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`the plan card started in a child opens the child running it at ${size}`, async () => {
      const server = await new Server({ scenarioFile: path.join(SCENARIOS, "plan-start.json") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const id = await newConversation(page, server, "계획");
        const view = await openConversation(page, id);
        await sendMessage(view, "make a plan", view.locator(".card-plan"), "the plan request");
        const card = view.locator(".card-plan");
        await card.getByRole("radio", { name: "새 하위 대화에서" }).check();
        await card.getByRole("radio", { name: "직접 승인" }).check();
        await card.getByRole("button", { name: "실행 시작" }).click();
        await page.waitForFunction((old) => location.hash.startsWith("#/c/") && !location.hash.endsWith(old), id);
        const childId = await page.evaluate(() => decodeURIComponent(location.hash.slice(4)));
        const child = page.locator(`.conversation[data-id="${childId}"]`);
        await child.locator(".msg-assistant", { hasText: "executing the plan" }).waitFor();
        const record = (await pageRequest(page, "GET", `/api/sessions/${childId}`)).body;
        assert.equal(record.parentId, id);
        assert.equal(record.settings.permission, "manual");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`the plan card sent back for changes leaves the conversation planning at ${size}`, async () => {
      const server = await new Server({ scenarioFile: path.join(SCENARIOS, "plan-start.json") }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const id = await newConversation(page, server, "계획");
        const view = await openConversation(page, id);
        await sendMessage(view, "make a plan", view.locator(".card-plan"), "the plan request");
        await view.getByRole("button", { name: "계획 고쳐 달라고 하기" }).click();
        await view.locator(".card-plan").waitFor({ state: "detached" });
        // The feed may take the card away before the answer that fills the composer arrives.
        await view
          .locator(".composer-input")
          .evaluate((el, text) => new Promise((done) => (function look() { el.value === text ? done() : requestAnimationFrame(look); })()), "계획에서 고칠 점: ");
        const record = (await pageRequest(page, "GET", `/api/sessions/${id}`)).body;
        assert.equal(record.plan.status, "dismissed");
        assert.equal(record.settings.permission, "plan");
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a proposed plan is answered with the decision picked on its card at ${size}`, async () => {
      const proposal = {
        id: "p-1",
        at: "2026-01-05T09:01:00.000Z",
        plan: "## 할 일\n- 파서를 고친다",
        decisions: [{ question: "범위", options: ["작게", "크게"], recommended: 0, why: "빠르다" }],
        afterMessageId: "a1",
      };
      const server = await new Server({
        sessions: [
          conversation({
            id: PROPOSED,
            title: "계획 제안",
            messages: [
              { id: "u1", role: "user", text: "파서 고쳐 줘" },
              { id: "a1", role: "assistant", text: "계획을 올렸습니다." },
            ],
            planProposals: [proposal],
          }),
        ],
      }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, PROPOSED);
        const card = view.locator('[data-proposal="p-1"]');
        assert.equal(await card.getByRole("radio", { name: /작게/ }).isChecked(), true);
        await card.getByRole("radio", { name: /크게/ }).check();
        await card.getByRole("button", { name: "진행" }).click();
        await view.locator(".msg-user .bubble", { hasText: "- 범위: 크게" }).waitFor();
        // Once the user wrote after it, the card keeps its plan but not its buttons.
        await card.getByRole("button", { name: "진행" }).waitFor({ state: "detached" });
        await card.locator(".plan-text", { hasText: "파서를 고친다" }).waitFor();
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
