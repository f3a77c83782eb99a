// Every screen of the page checked with axe-core, in a desktop window and a phone-sized one,
// in the light and the dark color scheme; serious or critical findings fail the test.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { CODEX, NOTES, RICH, RICH_CHILD, SECTION_ID, richSeeds, viewSeeds } from "./fixtures.mjs";
import { Server, VIEWPORTS, checkAccess, launchBrowser, newPage, openConversation, pageRequest, pairedPage, screenshot } from "./harness.mjs";

describe("access", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`the screens before pairing at ${size}`, async () => {
      const server = await new Server().start();
      try {
        const url = server.setupUrl();
        const page = await pairedPage(browser, server, viewport);
        await page.context().close();
        const screens = [
          ["unpaired", server.origin + "/"],
          ["pair-expired", url],
        ];
        for (const [name, address] of screens) {
          const other = await newPage(browser, viewport);
          await other.goto(address);
          await other.locator(`[data-screen="${name}"]`).waitFor();
          await checkAccess(other, `${name} at ${size}`);
          await other.context().close();
        }
      } finally {
        await server.dispose();
      }
    });

    test(`the workbench, a conversation and the create dialog at ${size}`, async () => {
      const server = await new Server({ sessions: viewSeeds() }).start();
      try {
        const page = await pairedPage(browser, server, viewport);
        await page.locator(`.conv-item[data-id="${CODEX}"]`).waitFor();
        await checkAccess(page, `the list at ${size}`);

        const view = await openConversation(page, CODEX);
        await view.locator(".card-question").waitFor();
        // On a phone the queue is folded to its heading line until opened.
        if (viewport.width < 760) await view.getByRole("button", { name: "펼치기" }).click();
        await view.locator(".queue-item").waitFor();
        await checkAccess(page, `a conversation with a card and a queue at ${size}`);

        if (viewport.width < 760) await view.locator(".back").click();
        const notes = await openConversation(page, NOTES);
        await notes.locator(".markdown table").waitFor();
        await checkAccess(page, `an answer in Markdown at ${size}`);

        if (viewport.width < 760) await notes.locator(".back").click();
        await page.locator(".new-conv").click();
        await page.getByRole("dialog").locator(".folder-choice").first().waitFor();
        await checkAccess(page, `the create dialog at ${size}`);
        await page.context().close();
      } finally {
        await server.dispose();
      }
    });
  }
});

// Every element that takes an action, among those shown, is reached with Tab, and the one
// with focus shows it. Radio buttons count once per group, as Tab reaches a group once.
// Each element is known by its place, not by the node: the tag, the keys of the items it
// sits in (a conversation, a message, a section, an agent...) and its rank among the
// elements of that same place. A feed redraw that makes new nodes for the same items keeps
// those places, so an element redrawn during the walk still counts as reached.
async function everyActionReachable(page, scope, what) {
  await page.evaluate((scope) => {
    window.reachPlaces = () => {
      const root = document.querySelector(scope);
      const shown = (el) => el.getClientRects().length > 0 && !el.closest("[inert]") && !el.closest("details:not([open]) > :not(summary)");
      const all = [...root.querySelectorAll("button, a[href], input, select, textarea, summary, [tabindex='0']")].filter(
        (el) => shown(el) && !el.disabled,
      );
      const places = new Map();
      const ranks = new Map();
      for (const el of all) {
        if (el.type === "radio") {
          places.set(el, "radio:" + el.name);
          continue;
        }
        const items = [];
        for (let up = el; up && up !== root; up = up.parentElement) {
          for (const [name, value] of Object.entries(up.dataset)) if (/^(id|section|agent|pref|proposal|entry)$/.test(name)) items.push(`${name}=${value}`);
        }
        const place = [el.tagName, el.type || "", ...items].join("|");
        const rank = ranks.get(place) || 0;
        ranks.set(place, rank + 1);
        places.set(el, `${place}#${rank}`);
      }
      return places;
    };
  }, scope);
  const keys = await page.evaluate(() => [...new Set(window.reachPlaces().values())]);
  await page.locator("body").focus();
  await page.evaluate(() => document.activeElement?.blur());
  const reached = new Set();
  const unmarked = [];
  for (let i = 0; i < keys.length * 2 + 20 && reached.size < keys.length; i++) {
    await page.keyboard.press("Tab");
    const got = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const style = getComputedStyle(el);
      const visible = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
      return { key: window.reachPlaces().get(el) || "", visible, name: el.outerHTML.slice(0, 80) };
    });
    if (!got || !got.key) continue;
    reached.add(got.key);
    if (!got.visible) unmarked.push(got.name);
  }
  const missing = await page.evaluate(
    (missing) => {
      const places = window.reachPlaces();
      return missing.map((k) => [...places].find(([, key]) => key === k)?.[0].outerHTML.slice(0, 100) ?? k);
    },
    keys.filter((k) => !reached.has(k)),
  );
  assert.deepEqual(missing, [], `not reached with Tab in ${what}`);
  assert.deepEqual(unmarked, [], `focus not shown in ${what}`);
}

describe("access of the conversation tools, the agents and the preferences", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a redraw of the list keeps keyboard focus on the menu of a section", async () => {
    const server = await new Server(richSeeds()).start();
    try {
      const page = await pairedPage(browser, server, VIEWPORTS[0]);
      const menuButton = `.conv-group[data-section="${SECTION_ID}"] .section-menu > summary`;
      await page.locator(menuButton).focus();
      // A new name for the section comes over the feed and the list is drawn again.
      const renamed = await pageRequest(page, "POST", "/api/sections", { action: "rename", id: SECTION_ID, name: "다시 지은 이름" });
      assert.equal(renamed.status, 200, JSON.stringify(renamed.body));
      await page.locator(`.conv-group[data-section="${SECTION_ID}"] .section-name`, { hasText: "다시 지은 이름" }).waitFor();
      assert.equal(await page.evaluate((selector) => document.activeElement === document.querySelector(selector), menuButton), true);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      await server.dispose();
    }
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;
    const narrow = viewport.width < 760;

    test(`sections, a conversation with its tools and cards, the agents and the preferences at ${size}`, async () => {
      const server = await new Server(richSeeds()).start();
      try {
        const page = await pairedPage(browser, server, viewport);
        await page.locator(`.conv-group[data-section="${SECTION_ID}"] .conv-item[data-id="${RICH}"]`).waitFor();
        await page.locator(`.conv-item.child[data-id="${RICH_CHILD}"]`).waitFor();
        await checkAccess(page, `the list in sections at ${size}`);
        await screenshot(page, `sections-${size}`);
        await everyActionReachable(page, ".sidebar", `the list at ${size}`);

        const view = await openConversation(page, RICH);
        await view.locator(".card-offer").waitFor();
        await view.locator('[data-proposal="p-1"] .card-actions').waitFor();
        await view.locator(".suggestion-chip").waitFor();
        await view.locator('.handoff-line[data-status="failed"]').waitFor();
        const answer = view.locator('.msg-assistant[data-id="a1"]');
        await answer.getByRole("button", { name: "한국어로 번역" }).click();
        await answer.locator(".translation-text").waitFor();
        await view.getByRole("button", { name: "도구" }).click();
        await view.locator(".tools-panel .model-select").waitFor();
        await view.locator('.tools-panel .pull[data-state="OPEN"]').waitFor();
        await checkAccess(page, `a conversation with its tools and cards at ${size}`);
        await screenshot(page, `tools-${size}`);
        await everyActionReachable(page, `.conversation[data-id="${RICH}"]`, `the conversation at ${size}`);

        // Closed again; on a phone the open tools stood in place of the conversation.
        await view.getByRole("button", { name: "도구" }).click();
        if (narrow) await everyActionReachable(page, `.conversation[data-id="${RICH}"]`, `the conversation without its tools at ${size}`);
        const user = view.locator('.msg-user[data-id="u1"]');
        await user.getByRole("button", { name: "수정" }).click();
        await view.locator(".conv-menu > summary").click();
        await view.locator(".section-select").waitFor();
        await checkAccess(page, `the message editor and the conversation's menu at ${size}`);
        await screenshot(page, `editor-${size}`);
        await view.getByRole("button", { name: "대화 삭제" }).click();
        await view.getByRole("alertdialog").getByRole("button", { name: "이 대화만 삭제" }).waitFor();
        await checkAccess(page, `the question before deleting at ${size}`);
        await view.getByRole("alertdialog").getByRole("button", { name: "취소" }).click();

        if (narrow) await view.locator(".back").click();
        await page.getByRole("link", { name: "AI 연결" }).click();
        const claude = page.locator('.agent-card[data-agent="claude"]');
        await claude.getByRole("button", { name: /로그인/ }).click();
        await claude.getByRole("textbox", { name: "로그인 코드" }).waitFor();
        await claude.locator("meter").first().waitFor();
        await checkAccess(page, `the agents screen during a sign-in at ${size}`);
        await screenshot(page, `agents-${size}`);
        await everyActionReachable(page, ".agents", `the agents screen at ${size}`);
        await claude.getByRole("button", { name: "취소" }).click();
        await claude.locator(".sign-in", { hasText: "로그인을 취소했습니다." }).waitFor();

        if (narrow) await page.locator(".agents .back").click();
        await page.getByRole("link", { name: "설정" }).click();
        await page.locator('.preferences [data-pref="keepAwake"] input').waitFor();
        await checkAccess(page, `the preferences at ${size}`);
        await screenshot(page, `preferences-${size}`);
        await everyActionReachable(page, ".preferences", `the preferences at ${size}`);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      } finally {
        await server.dispose();
      }
    });
  }
});
