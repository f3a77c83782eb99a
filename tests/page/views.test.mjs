// What a conversation shows and how it is reached, on conversations seeded into state.json:
// an opened conversation at its end below its cards and queue, a Codex question put aside,
// answers as Markdown, errors that go on reconnection and success, drafts kept across
// reloads, the create dialog as a modal with the agents' states, a typed folder and a
// workspace root made from the dialog, and the phone layout with its cards, connection
// state and rename, and the room its messages keep while something waits above the composer.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { CODEX, NOTES, viewSeeds } from "./fixtures.mjs";
import {
  Server,
  VIEWPORTS,
  conversation,
  doneOrRefused,
  inScrollerView,
  insideWindow,
  finishPage,
  launchBrowser,
  openConversation,
  pairedPage,
  scenario,
  screenshot,
  scrollerAtEnd,
  watchPage,
} from "./harness.mjs";

describe("views", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function start(options = {}, viewport) {
    server = await new Server({ sessions: viewSeeds(), ...options }).start();
    return pairedPage(browser, server, viewport);
  }

  const finish = (page) => finishPage(page, server);

  test("a conversation opens at its end, below its question card and paused queue", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, CODEX);
      await view.locator(".card-question").waitFor();
      await view.locator(".queue-item", { hasText: "대기 중인 부탁" }).waitFor();
      assert.ok(await scrollerAtEnd(view.locator('.msg[data-id="ask"]')));
      assert.ok(await inScrollerView(view.locator('.msg[data-id="ask"]')));
      // Reloaded straight onto the conversation's address, it lands at the end again.
      await page.reload();
      const again = page.locator(`.conversation[data-id="${CODEX}"]`);
      await again.locator(".card-question").waitFor();
      await page.waitForFunction(() => {
        const s = document.querySelector(".scroller");
        return s && s.scrollHeight - s.scrollTop - s.clientHeight < 2;
      });
      assert.ok(await inScrollerView(again.locator('.msg[data-id="ask"]')));
    } finally {
      await finish(page);
    }
  });

  test("a Codex question put aside leaves a line and stays aside after a reload", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, CODEX);
      const card = view.locator(".card-question");
      assert.match(await card.innerText(), /어느 쪽으로 고칠까요\?/);
      await card.locator("button", { hasText: "닫기" }).click();
      await card.waitFor({ state: "detached" });
      await view.locator(".msg-decision", { hasText: "질문을 닫았습니다" }).waitFor();
      await page.reload();
      const again = page.locator(`.conversation[data-id="${CODEX}"]`);
      await again.locator(".msg-decision", { hasText: "질문을 닫았습니다" }).waitFor();
      assert.equal(await again.locator(".card-question").count(), 0);
    } finally {
      await finish(page);
    }
  });

  test("an answer's Markdown is built as elements: a table, a list, safe links, code to copy, markup as text", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, NOTES);
      const answer = view.locator('.msg-assistant[data-id="a1"] .markdown');
      await answer.locator("table").waitFor();
      assert.equal(await answer.locator("h2").innerText(), "결과");
      assert.deepEqual(await answer.locator("tr").allInnerTexts(), ["파일\t줄 수", "a.log\t12", "b.log\t7"]);
      assert.equal(await answer.locator("td").nth(1).evaluate((el) => el.style.textAlign), "right");
      assert.deepEqual(await answer.locator("ul > li").allInnerTexts(), ["첫째 항목", "둘째 항목 C:\\logs"]);

      // Only http, https and mailto addresses are links, opened apart from this page; the
      // others keep their text.
      const links = await answer.locator("a").evaluateAll((els) => els.map((a) => [a.textContent, a.getAttribute("href"), a.rel]));
      assert.deepEqual(links, [
        ["안내서", "https://example.com/guide", "noopener noreferrer"],
        ["메일", "mailto:me@example.com", "noopener noreferrer"],
      ]);
      assert.match(await answer.innerText(), /나쁜 링크[\s\S]*파일[\s\S]*상대/);

      // The script is text: no element, nothing ran.
      assert.equal(await answer.locator("script").count(), 0);
      assert.match(await answer.innerText(), /<script>window\.ran = 1<\/script>/);
      assert.equal(await page.evaluate(() => window.ran), undefined);

      // A code block with its copy button; "\" stays "\" in the code font.
      assert.equal(await answer.locator("pre.code-block").innerText(), "console.log('안녕');");
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
      await answer.locator(".copy-code").click();
      await answer.locator(".copy-code", { hasText: "복사했습니다" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "console.log('안녕');");
      await screenshot(page, "markdown");
    } finally {
      await finish(page);
    }
  });

  test("an error shown where the user acted goes when the connection comes back, and on success", async () => {
    const page = await start();
    try {
      const view = await openConversation(page, NOTES);
      const error = page.locator(".conversation > .error-line");
      const refuse = async () => {
        await view.locator(".rename-input").fill("   ");
        await view.locator(".rename button[type=submit]").click();
        await error.filter({ hasText: "입력 내용을 확인해 주세요." }).waitFor();
      };
      await view.locator("button", { hasText: "이름 바꾸기" }).click();
      await refuse();
      await server.stop();
      await page.locator('.feed-status[data-status="retrying"]').waitFor();
      await server.start(server.port);
      await page.locator('.feed-status[data-status="live"]').waitFor();
      await error.waitFor({ state: "hidden" });

      await refuse();
      await view.locator(".rename-input").fill("고친 이름");
      await view.locator(".rename-input").press("Enter");
      await view.locator(".conv-name", { hasText: "고친 이름" }).waitFor();
      assert.equal(await error.isVisible(), false);
    } finally {
      await finish(page);
    }
  });

  test("a draft stays in its conversation's box across a reload, and only there", async () => {
    const page = await start();
    try {
      let view = await openConversation(page, NOTES);
      await view.locator(".composer-input").fill("쓰다 만 메시지");
      await page.reload();
      view = page.locator(`.conversation[data-id="${NOTES}"]`);
      await view.locator(".composer").waitFor();
      assert.equal(await view.locator(".composer-input").inputValue(), "쓰다 만 메시지");
      const other = await openConversation(page, CODEX);
      assert.equal(await other.locator(".composer-input").inputValue(), "");
    } finally {
      await finish(page);
    }
  });

  test("the create dialog is a modal: focus stays inside, Esc closes it and focus goes back", async () => {
    const page = await start();
    try {
      const opener = page.locator(".new-conv");
      await opener.click();
      const dialog = page.getByRole("dialog", { name: "새 대화 시작" });
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute("aria-modal"), "true");

      // Tab and Shift+Tab go round inside the dialog.
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press("Tab");
        assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "focus left the dialog on Tab");
      }
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press("Shift+Tab");
        assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "focus left the dialog on Shift+Tab");
      }

      // Esc closes it and focus returns to the button that opened it.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.ok(await opener.evaluate((el) => el === document.activeElement));
    } finally {
      await finish(page);
    }
  });

  // Each refusal leaves focus in the dialog on what is to be put right, and Esc still
  // closes it: a create the server refused (its folder went away meanwhile), on the agent
  // choice the dialog starts on; with no folder chosen, on the first folder to choose.
  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;
    test(`after a refused create focus stays in the dialog and Esc closes it at ${size}`, async () => {
      const page = await start({}, viewport);
      try {
        const cases = [
          { refusal: "folder gone", focused: 'input[name="provider"][value="claude"]' },
          { refusal: "no folder", focused: ".folder-choice" },
        ];
        for (const { refusal, focused } of cases) {
          const opener = page.locator(".new-conv");
          await opener.click();
          const dialog = page.getByRole("dialog", { name: "새 대화 시작" });
          await dialog.locator(".folder-choice").first().waitFor();
          if (refusal === "folder gone") {
            const gone = path.join(server.tmp, "gone");
            fs.mkdirSync(gone, { recursive: true });
            await dialog.locator(".folder-path").fill(gone);
            await dialog.locator(".folder-path").press("Enter");
            await dialog.locator(".browser-path", { hasText: gone }).waitFor();
            await dialog.locator("button", { hasText: "이 폴더 사용" }).click();
            await dialog.locator(".chosen-folder", { hasText: gone }).waitFor();
            fs.rmdirSync(gone);
          }
          await dialog.locator("button[type=submit]").click();
          await dialog.locator("form.dialog > .error-line:not([hidden])").waitFor();
          await page.waitForFunction(() => !document.querySelector(".dialog button[type=submit]").disabled);
          const where = await page.evaluate(() => [document.activeElement.tagName, document.activeElement.className, document.activeElement.name]);
          assert.ok(await dialog.locator(focused).first().evaluate((el) => el === document.activeElement), `${refusal}: focus on ${focused}, not ${where}`);
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
          assert.ok(await opener.evaluate((el) => el === document.activeElement), `${refusal}: focus back on the opener`);
        }
      } finally {
        await finish(page);
      }
    });
  }

  test("the list and the create dialog show an agent whose program is missing as not installed", async () => {
    const page = await start({ env: { BREVANT_CODEX_PATH: path.join("/nonexistent", "codex") } });
    try {
      const codex = page.locator('.agent-states .agent-state[data-agent="codex"][data-state="missing"]');
      await codex.waitFor();
      assert.match(await codex.innerText(), /Codex[\s\S]*설치되지 않음/);
      await page.locator(".new-conv").click();
      const choice = page.getByRole("dialog").locator('.agent-choice[data-agent="codex"][data-state="missing"]');
      await choice.waitFor();
      assert.match(await choice.innerText(), /설치되지 않음/);
      await screenshot(page, "create-dialog-states");
    } finally {
      await finish(page);
    }
  });

  test("without a workspace root the dialog offers to make it and lists it once made", async () => {
    const page = await start({ noWorkspace: true });
    try {
      await page.locator(".new-conv").click();
      const dialog = page.getByRole("dialog");
      const make = dialog.locator(".make-root");
      await make.waitFor();
      // No raw system error reaches the page.
      assert.doesNotMatch(await dialog.innerText(), /no such file|open \//i);
      await make.click();
      // The offer shows the same path; the listing replaces it once the folder is made.
      await make.waitFor({ state: "detached" });
      await dialog.locator(".browser-path", { hasText: server.workspace }).waitFor();
      assert.ok(fs.statSync(server.workspace).isDirectory());
      await dialog.locator("button", { hasText: "이 폴더 사용" }).click();
      await dialog.locator(".chosen-folder", { hasText: server.workspace }).waitFor();
    } finally {
      await finish(page);
    }
  });

  // The shell's folder dialog is offered only where the page runs inside the shell; there
  // the root offer and the folder row each get a button, and the folder picked is chosen.
  test("the folder buttons show only with the shell's bridge and fill in the folder picked", async () => {
    const page = await start({ noWorkspace: true });
    try {
      const openDialog = async () => {
        await page.locator(".new-conv").click();
        const dialog = page.getByRole("dialog");
        await dialog.locator(".make-root").waitFor();
        return dialog;
      };
      let dialog = await openDialog();
      assert.equal(await dialog.locator(".pick-folder").count(), 0);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // A stand-in for the bridge whose dialog answers with a folder, or refuses when told.
      const picked = path.join(server.tmp, "picked");
      fs.mkdirSync(picked);
      await page.context().addInitScript((folder) => {
        window.asked = [];
        window.brevantDesktop = Object.freeze({
          pickFolder: (from) => {
            window.asked.push(from);
            return window.refuse ? Promise.reject("폴더 선택 창을 열지 못했습니다.") : Promise.resolve(folder);
          },
        });
      }, picked);
      await page.reload();
      await page.locator('.feed-status[data-status="live"]').waitFor();
      dialog = await openDialog();
      assert.equal(await dialog.locator(".pick-folder").count(), 2);
      await dialog.locator(".browser-actions .pick-folder").click();
      await dialog.locator(".chosen-folder", { hasText: picked }).waitFor();
      assert.equal(await dialog.locator(".folder-path").inputValue(), picked);

      // The row's button opens the dialog at the folder chosen; a refusal shows its text.
      await page.evaluate(() => (window.refuse = true));
      await dialog.locator(".folder-typed .pick-folder").click();
      await dialog.locator("form.dialog > .error-line", { hasText: "폴더 선택 창을 열지 못했습니다." }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.asked), [null, picked]);
      assert.equal(await dialog.locator(".folder-path").inputValue(), picked);
    } finally {
      await finish(page);
    }
  });

  test("a folder typed as a full path starts a conversation there", async () => {
    const page = await start();
    try {
      await page.locator(".new-conv").click();
      const dialog = page.getByRole("dialog");
      const elsewhere = path.join(server.tmp, "elsewhere");
      fs.mkdirSync(elsewhere);
      const typed = dialog.locator(".folder-path");
      await typed.fill("relative/path");
      await typed.press("Enter");
      await dialog.locator(".error-line", { hasText: "/로 시작하는 전체 경로를 입력해 주세요." }).waitFor();
      await typed.fill(elsewhere);
      await typed.press("Enter");
      await dialog.locator(".browser-path", { hasText: elsewhere }).waitFor();
      await dialog.locator("button", { hasText: "이 폴더 사용" }).click();
      await dialog.locator("button[type=submit]").click();
      const made = page.locator(`.conversation:not([data-id="${CODEX}"]):not([data-id="${NOTES}"])`);
      await doneOrRefused(made, dialog.locator(".error-line"), "creating a conversation");
      assert.match(await made.locator(".conv-folder").textContent(), /elsewhere$/);
    } finally {
      await finish(page);
    }
  });

  test("at 380x500 a card is full width with its buttons in view, the connection shows and rename works", async () => {
    const viewport = { width: 380, height: 500 };
    const page = await start({}, viewport);
    try {
      const view = await openConversation(page, CODEX);
      const card = view.locator(".card-question");
      await card.waitFor();
      for (const b of ["닫기", "답변 보내기"]) assert.ok(await insideWindow(card.locator("button", { hasText: b }), viewport), `${b} in view`);
      const cardBox = await card.boundingBox();
      assert.ok(cardBox.width >= viewport.width - 40, `the card takes the width (${cardBox.width})`);
      assert.ok(await view.locator('.conn-state[data-status="live"]').isVisible());
      await screenshot(page, "narrow-card");

      // The header is one row; renaming waits in its menu.
      assert.ok((await view.locator(".conv-head").boundingBox()).height <= 64, "the header takes one row");
      await view.locator(".conv-menu > summary").click();
      await view.locator(".conv-menu").getByRole("button", { name: "이름 바꾸기" }).click();
      const input = view.locator(".rename-input");
      assert.ok(await insideWindow(input, viewport));
      assert.ok((await input.boundingBox()).width >= 150, "the name field has room to type");
      await input.fill("휴대폰에서 바꾼 이름");
      assert.ok(await insideWindow(view.locator(".rename button[type=submit]"), viewport));
      await input.press("Enter");
      await view.locator(".conv-name", { hasText: "휴대폰에서 바꾼 이름" }).waitFor();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    } finally {
      await finish(page);
    }
  });

  // A phone conversation where something waits above the composer: the messages keep at
  // least half the window, the page does not overflow and the composer's buttons show whole.
  const PHONE = { width: 380, height: 500 };
  const ROOMY = "99999999-9999-4999-8999-999999999999";
  const history = Array.from({ length: 20 }, (_, i) => ({ id: "h" + i, role: i % 2 ? "assistant" : "user", text: `메시지 ${i}\n${"긴 문장이 이어집니다. ".repeat(8)}` }));
  const waiting = [
    {
      what: "a queued entry",
      seed: { queue: [{ id: "q-a", text: "대기 중인 부탁", attachments: [], deviceId: "000000000000000000000000", status: "waiting", at: "2026-01-05T10:01:00.000Z" }] },
      async show(view) {
        await view.locator(".queue").waitFor();
      },
    },
    {
      what: "an approval card",
      scenarioFile: scenario("approval-queue"),
      async show(view) {
        await view.locator(".composer-input").fill("첫 요청");
        await view.locator(".composer .primary").click();
        await doneOrRefused(view.locator(".card-tool"), view.locator(".composer .error-line"), "sending a message");
      },
    },
    {
      what: "the suggestion chip",
      seed: { suggestion: { text: "응 진행해 줘", after: "h19" } },
      async show(view) {
        await view.locator(".suggestion-chip").waitFor();
      },
    },
  ];

  async function roomy(page, view, what) {
    const room = await page.evaluate(() => ({
      list: document.querySelector(".conversation .scroller").getBoundingClientRect().height,
      tall: document.documentElement.scrollHeight,
      wide: document.documentElement.scrollWidth,
    }));
    assert.ok(room.list >= PHONE.height / 2, `${what}: the messages keep half the window (${room.list} px)`);
    assert.ok(room.tall <= PHONE.height && room.wide <= PHONE.width, `${what}: the page does not overflow (${room.wide}x${room.tall})`);
    const buttons = await view.locator(".composer-actions button:visible").all();
    assert.ok(buttons.length >= 3, `${what}: the composer's buttons`);
    for (const b of buttons) assert.ok(await insideWindow(b, PHONE), `${what}: "${await b.innerText()}" whole in view`);
  }

  for (const { what, seed, scenarioFile, show } of waiting) {
    test(`at 380x500 with ${what} the messages keep half the window and the composer shows whole`, async () => {
      server = await new Server({ sessions: [conversation({ id: ROOMY, title: "긴 대화", messages: history, ...seed })], scenarioFile }).start();
      const page = await pairedPage(browser, server, PHONE);
      try {
        const view = await openConversation(page, ROOMY);
        await show(view);
        await roomy(page, view, what);
        await screenshot(page, `narrow-waiting-${what.replaceAll(" ", "-")}`);
        if (what === "an approval card") {
          for (const b of await view.locator(".card-tool .card-actions button").all()) assert.ok(await insideWindow(b, PHONE), `the card's "${await b.innerText()}" in view`);
        }
        if (what === "a queued entry") {
          // Folded to its heading line, it opens to its entries and folds again.
          const entry = view.locator(".queue-item", { hasText: "대기 중인 부탁" });
          assert.equal(await entry.isVisible(), false);
          assert.ok((await view.locator(".queue").boundingBox()).height <= 48, "the queue takes one line");
          await view.getByRole("button", { name: "펼치기" }).click();
          await entry.waitFor();
          assert.equal(await view.getByRole("button", { name: "접기" }).getAttribute("aria-expanded"), "true");
          await roomy(page, view, "an open queue");
          await view.getByRole("button", { name: "접기" }).click();
          await entry.waitFor({ state: "hidden" });
        }
      } finally {
        await finish(page);
      }
    });
  }

  test("on a touch screen Return makes a new line instead of sending", async () => {
    server = await new Server({ sessions: viewSeeds() }).start();
    const context = await browser.newContext({ viewport: { width: 380, height: 500 }, hasTouch: true, isMobile: true, locale: "ko-KR" });
    const page = watchPage(await context.newPage());
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(String(e)));
    try {
      await page.goto(server.setupUrl());
      await page.locator(".workbench").waitFor();
      await page.goto(server.origin + "/#/c/" + NOTES);
      const input = page.locator(`.conversation[data-id="${NOTES}"] .composer-input`);
      await input.fill("첫 줄");
      await input.press("Enter");
      await input.type("둘째 줄");
      assert.equal(await input.inputValue(), "첫 줄\n둘째 줄");
      assert.equal(await page.locator(`.conversation[data-id="${NOTES}"] .msg-user`).count(), 1);
    } finally {
      await finish(page);
    }
  });
});
