// The page inside the desktop shell and outside it. A plain browser shows no title bar, no
// update item and no feedback form, and reports no error. With a stand-in for the shell's
// bridge (defined before the page starts, as the shell's own script is) the page draws the
// title bar whose buttons call the window's controls, shows the update statuses with their
// restart, and opens the feedback form on the shell's event; the form's feedback reaches the
// fake account server, and its refusals show in the form.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Server, VIEWPORTS, finishPage, insideWindow, launchBrowser, newPage, screenshot, until } from "./harness.mjs";
import { AccountServer } from "./remote.mjs";

const NOTHING = { checked: null, checking: false, current: "0.2.36", ready: false, version: null, waiting: false };
const READY = { ...NOTHING, ready: true, version: "0.3.0" };

// What the shell's page script offers, recording the page's calls in window.standIn.calls;
// standIn.push(name, value) plays a pushed event. `status` is the shell's first update status;
// with `hold` the shell answers the page's first ask for it only at standIn.answer(), as a
// busy shell answers late.
function standIn({ status, hold }) {
  const calls = [];
  const sets = { update: new Set(), feedback: new Set() };
  let current = status;
  let answer;
  const answered = hold ? new Promise((resolve) => (answer = resolve)) : Promise.resolve();
  window.standIn = {
    calls,
    answer: () => answer(),
    push(name, value) {
      if (name === "update") current = value;
      for (const listener of sets[name]) listener(value);
    },
  };
  const record = (name) => (...args) => {
    calls.push([name, ...args]);
    return Promise.resolve(null);
  };
  const subscribe = (name, ask) => (listener) => {
    sets[name].add(listener);
    if (ask) answered.then(() => listener(current));
    return () => sets[name].delete(listener);
  };
  window.brevantDesktop = Object.freeze({
    windowChrome: true,
    windowControls: Object.freeze({
      minimize: record("minimize"),
      toggleMaximize: record("toggleMaximize"),
      close: record("close"),
      isMaximized: () => Promise.resolve(false),
    }),
    onUpdate: subscribe("update", true),
    onFeedback: subscribe("feedback", false),
    restartToUpdate: (now) => {
      calls.push(["restartToUpdate", now]);
      return Promise.resolve(current);
    },
  });
}

// A paired window on the server, with the stand-in bridge when `status` is given.
async function openPage(browser, server, viewport, status, hold = false) {
  const page = await newPage(browser, viewport);
  if (status) await page.addInitScript(standIn, { status, hold });
  await page.goto(await server.newSetupUrl());
  await page.locator(".workbench").waitFor();
  await page.locator('.feed-status[data-status="live"]').waitFor();
  return page;
}

const calls = (page) => page.evaluate(() => window.standIn.calls.map((c) => [...c]));

describe("desktop", () => {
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

    test(`the title bar shows only inside the shell, its buttons reaching the window at ${size}`, async () => {
      const server = await new Server().start();
      const plain = await openPage(browser, server, viewport, null);
      try {
        assert.equal(await plain.locator(".titlebar, [data-brevant-drag-region], .titlebar-update, .feedback").count(), 0);
        assert.equal((await plain.locator(".workbench").boundingBox()).y, 0);
      } finally {
        await plain.context().close();
      }

      const page = await openPage(browser, server, viewport, NOTHING);
      try {
        const bar = page.locator(".titlebar");
        assert.equal(await bar.getAttribute("data-brevant-drag-region"), "");
        const box = await bar.boundingBox();
        assert.deepEqual([box.x, box.y, box.width], [0, 0, viewport.width]);
        // The workbench starts below the bar and still ends inside the window.
        const workbench = await page.locator(".workbench").boundingBox();
        assert.ok(workbench.y >= box.height - 1, `the workbench starts at ${workbench.y}`);
        assert.ok(workbench.y + workbench.height <= viewport.height + 1);
        for (const name of ["minimize", "maximize", "close"]) {
          assert.ok(await insideWindow(page.locator(`.window-${name}`), viewport), `${name} shows whole`);
        }
        // Nothing is ready: the update item keeps out of the way.
        assert.equal(await page.locator(".titlebar-update").isHidden(), true);
        await screenshot(page, `titlebar-${size}`);

        await page.locator(".window-minimize").click();
        await page.locator(".window-maximize").click();
        await page.locator(".window-close").click();
        await until(() => calls(page), (c) => c.length === 3, "the window calls");
        assert.deepEqual(await calls(page), [["minimize"], ["toggleMaximize"], ["close"]]);
      } finally {
        await finishPage(page, server);
      }
    });
  }

  test("the update item shows each status and asks for the restart", async () => {
    const server = await new Server().start();
    const page = await openPage(browser, server, VIEWPORTS[0], READY);
    try {
      const item = page.locator(".titlebar-update");
      const cases = [
        [READY, "ready", "업데이트 0.3.0 준비됨 · 다시 시작", false],
        [{ ...READY, waiting: true }, "waiting", "작업이 끝나면 다시 시작합니다지금 다시 시작", true],
        [{ ...NOTHING, checking: true }, "checking", "업데이트를 확인하는 중…", null],
        [{ ...NOTHING, checked: "failed" }, "failed", "업데이트를 확인하지 못했습니다.", null],
        [{ ...NOTHING, checked: "latest" }, "latest", "최신 버전입니다 (0.2.36)", null],
      ];
      for (const [status, state, text, now] of cases) {
        await page.evaluate((s) => window.standIn.push("update", s), status);
        await page.locator(`.titlebar-update[data-state="${state}"]`).waitFor();
        assert.equal((await item.textContent()).trim(), text, state);
        if (now === null) {
          assert.equal(await item.locator("button").count(), 0, state);
          continue;
        }
        const before = (await calls(page)).length;
        await item.locator("button").click();
        await until(() => calls(page), (c) => c.length > before, "the restart call");
        assert.deepEqual((await calls(page)).at(-1), ["restartToUpdate", now], state);
      }
      await page.evaluate((s) => window.standIn.push("update", s), NOTHING);
      await page.locator(".titlebar-update[hidden]").waitFor({ state: "attached" });
    } finally {
      await finishPage(page, server);
    }
  });

  test("the shell's feedback event opens the form, which sends and shows refusals", async () => {
    company.script({});
    const server = await new Server({ env: company.env }).start();
    const page = await openPage(browser, server, VIEWPORTS[1], NOTHING);
    try {
      const sent = () => company.requests().filter((r) => r.path === "/feedback");
      await page.evaluate(() => window.standIn.push("feedback"));
      const form = page.locator("form.feedback");
      await form.waitFor();
      assert.ok(await insideWindow(form.locator('button[type="submit"]'), VIEWPORTS[1]));
      await screenshot(page, "feedback-380x500");

      // A blank text is refused in the form, before anything is sent.
      await form.locator('button[type="submit"]').click();
      await form.getByText("내용을 적어 주세요.").waitFor();

      // The account server's refusal is shown as the server words it.
      company.script({ faults: { "/feedback": "429" } });
      await form.locator("textarea").fill("The title bar hides my tabs");
      await form.locator('button[type="submit"]').click();
      await form.getByText("피드백을 너무 자주 보냈습니다. 잠시 뒤 다시 보내 주세요.").waitFor();

      company.script({});
      await form.locator('input[value="idea"]').check();
      await form.locator(".feedback-contact").fill("  me@example.com ");
      await form.locator('button[type="submit"]').click();
      await page.getByText("피드백을 보냈습니다. 고맙습니다.").waitFor();
      const bodies = sent().map((r) => JSON.parse(r.body));
      assert.equal(bodies.length, 2);
      const last = bodies[1];
      assert.deepEqual([last.kind, last.text, last.contact, last.pictures], ["idea", "The title bar hides my tabs", "me@example.com", []]);
      assert.match(last.info, /^PC 앱 0\.2\.36\n/);
    } finally {
      await finishPage(page, server);
    }
  });

  test("a form opened before the shell said its version sends the version once it is said", async () => {
    company.script({});
    const server = await new Server({ env: company.env }).start();
    const page = await openPage(browser, server, VIEWPORTS[0], NOTHING, true);
    const sent = () => company.requests().filter((r) => r.path === "/feedback").map((r) => JSON.parse(r.body));
    const earlier = sent().length; // the account server is shared with the tests above
    try {
      await page.evaluate(() => window.standIn.push("feedback"));
      const form = page.locator("form.feedback");
      await form.locator("textarea").fill("Sent before the shell answered");
      await form.locator('button[type="submit"]').click();
      // The send waits for the version: nothing reaches the account server before it.
      await form.locator('button[type="submit"][aria-busy="true"]').waitFor();
      assert.equal(sent().length, earlier);
      await page.evaluate(() => window.standIn.answer());
      await page.getByText("피드백을 보냈습니다. 고맙습니다.").waitFor();
      const bodies = sent().slice(earlier);
      assert.equal(bodies.length, 1);
      assert.match(bodies[0].info, /^PC 앱 0\.2\.36\n/);
    } finally {
      await finishPage(page, server);
    }
  });
});
