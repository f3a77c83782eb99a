// What a new user looks for and finds: hidden files in the workspace pane, a look into a
// folder before its conversation starts (its files and the agent's skills there) with the
// repository's own .git folder kept out of the folder browser, the settings a
// sub-conversation starts with, the files of a queued message, the messages a rewind took
// away and the conversation this one continues, fork marks that stay in view, requests the
// system wrote shown as such, the browser's push refusal in Korean, a merged work copy, the
// keyboard shortcuts, and the page's headings, main part and dialog roles.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Server,
  VIEWPORTS,
  checkAccess,
  conversation,
  doneOrRefused,
  finishPage,
  launchBrowser,
  newPage,
  openConversation,
  pageRequest,
  pairedPage,
  scenario,
  sendMessage,
  showFromList,
  until,
} from "./harness.mjs";
import { openScreen, pairedTrustingPage } from "./remote.mjs";

const ONE = "d1d1d1d1-d1d1-4d1d-8d1d-d1d1d1d1d1d1";
const TWO = "d2d2d2d2-d2d2-4d2d-8d2d-d2d2d2d2d2d2";
const THREE = "d3d3d3d3-d3d3-4d3d-8d3d-d3d3d3d3d3d3";
const FOUR = "d4d4d4d4-d4d4-4d4d-8d4d-d4d4d4d4d4d4";
const AT = "2026-01-05T09:00:00.000Z";

const record = async (page, id) => (await pageRequest(page, "GET", `/api/sessions/${id}`)).body;

// The findings of the named axe-core rules on what the page shows, each with its elements.
async function ruleFindings(page, rules) {
  const source = fs.readFileSync(path.resolve(import.meta.dirname, "node_modules/axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof globalThis.axe === "object"))) await page.evaluate(source);
  return page.evaluate(async (rules) => {
    const result = await globalThis.axe.run(document, { runOnly: { type: "rule", values: rules }, resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, rules);
}

describe("wayfinding", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;
    const narrow = viewport.width < 760;

    test(`hidden entries of the workspace show and are searched only when asked for at ${size}`, async () => {
      const server = new Server({ sessions: [conversation({ id: ONE, title: "숨은 파일" })] });
      const alpha = path.join(server.workspace, "alpha");
      fs.writeFileSync(path.join(alpha, ".env"), "KEY=1\n");
      fs.writeFileSync(path.join(alpha, ".gitignore"), "build\n");
      fs.mkdirSync(path.join(alpha, ".github", "workflows"), { recursive: true });
      fs.writeFileSync(path.join(alpha, ".github", "workflows", "ci.yml"), "on: push\n");
      fs.writeFileSync(path.join(alpha, "visible.txt"), "hi\n");
      await server.start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, ONE);
        await view.getByRole("button", { name: "파일", exact: true }).click();
        const pane = view.locator(".files-pane");
        const tree = pane.locator(".file-tree");
        await tree.locator('li[data-path="visible.txt"]').waitFor();
        assert.equal(await tree.locator('li[data-path=".env"]').count(), 0);

        const toggle = pane.getByRole("checkbox", { name: "숨긴 항목 보기" });
        await toggle.check();
        for (const name of [".env", ".gitignore", ".github"]) await tree.locator(`li[data-path="${name}"]`).waitFor();
        await checkAccess(page, `the workspace pane with hidden entries at ${size}`);

        await pane.locator(".file-search").fill("ci.yml");
        await pane.locator('.result-list li[data-path=".github/workflows/ci.yml"]').waitFor();
        await toggle.uncheck();
        await pane.locator(".search-results", { hasText: "맞는 파일이 없습니다." }).waitFor();
        await pane.locator(".file-search").fill("");
        await tree.locator('li[data-path=".env"]').waitFor({ state: "detached" });
      } finally {
        await finishPage(page, server);
      }
    });

    test(`the create dialog looks into the chosen folder and its browser leaves .git out at ${size}`, async () => {
      const server = new Server();
      const alpha = path.join(server.workspace, "alpha");
      fs.mkdirSync(path.join(alpha, ".git"));
      fs.mkdirSync(path.join(alpha, ".config"));
      fs.writeFileSync(path.join(alpha, "notes.md"), "# notes\n");
      fs.writeFileSync(path.join(alpha, "nested", "deep-file.txt"), "x\n");
      await server.start();
      const page = await pairedPage(browser, server, viewport);
      const asked = [];
      page.on("request", (r) => {
        const url = new URL(r.url());
        if (url.pathname === "/api/folder-files" || url.pathname === "/api/skills") asked.push(url.pathname + url.search);
      });
      try {
        await page.getByRole("button", { name: "+ 새 대화" }).click();
        const dialog = page.getByRole("dialog", { name: "새 대화 시작" });
        await dialog.locator('.folder-choice[data-path$="/alpha"]').click();

        // The folder browser lists hidden folders, but not the repository's own.
        await dialog.getByRole("button", { name: "다른 폴더 찾아보기" }).click();
        const list = dialog.locator(".browser-list");
        await list.getByRole("button", { name: "nested" }).waitFor();
        await list.getByRole("button", { name: ".config" }).waitFor();
        assert.equal(await list.getByRole("button", { name: ".git", exact: true }).count(), 0);

        // The folder's files, found by name, and the skills the chosen agent has there.
        await dialog.locator(".folder-peek > summary").click();
        const files = dialog.locator(".peek-files");
        await files.locator('li[data-path="notes.md"]').waitFor();
        await dialog.getByRole("searchbox", { name: "이 폴더에서 파일 찾기" }).fill("deep");
        await files.locator('li[data-path="nested/deep-file.txt"]').waitFor();
        assert.equal(await files.locator('li[data-path="notes.md"]').count(), 0);
        const skills = dialog.locator(".peek-skills");
        await until(() => skills.innerText(), (t) => t.trim() && t.trim() !== "불러오는 중…", "the skills of the folder");
        await dialog.locator('.agent-choice[data-agent="codex"]').click();
        await dialog.locator(".peek-title", { hasText: "Codex에서 쓸 수 있는 스킬" }).waitFor();
        await until(() => asked, (list) => list.some((u) => u.startsWith("/api/skills?provider=codex&cwd=")), "the skills asked for with Codex");
        assert.ok(asked.some((u) => u.startsWith("/api/skills?provider=claude&cwd=") && u.endsWith(encodeURIComponent(alpha))), JSON.stringify(asked));
        assert.ok(asked.some((u) => u.startsWith("/api/folder-files?cwd=") && u.includes("query=deep")), JSON.stringify(asked));
        await checkAccess(page, `the create dialog looking into a folder at ${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a sub-conversation starts with the agent, model, effort and permission picked at ${size}`, async () => {
      const parent = conversation({
        id: ONE,
        title: "부모",
        settings: { model: "", effort: "", permission: "acceptEdits" },
        subtaskOffers: [{ id: "o-1", title: "곁가지", prompt: "곁가지 일을 해 줘", reason: "따로 해도 됩니다.", status: "open", at: AT, settings: { model: "", effort: "", permission: "acceptEdits" } }],
      });
      const server = await new Server({ sessions: [parent] }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // From the offer's card.
        const view = await openConversation(page, ONE);
        const card = view.locator(".card-offer");
        const start = card.getByRole("button", { name: "하위 대화 시작" });
        // A refused look-up shows in the card's error line: the test fails with it at once.
        await doneOrRefused(start.and(page.locator(":enabled")), card.locator(".error-line"), "the offer's settings");
        assert.equal(await card.getByLabel("권한").inputValue(), "acceptEdits");
        await card.getByLabel("모델").selectOption("fast");
        await card.getByLabel("권한").selectOption("manual");
        await start.click();
        const offered = await until(
          async () => (await record(page, ONE)).subtaskOffers[0].childId,
          (id) => typeof id === "string",
          "the child of the offer",
        );
        assert.deepEqual((await record(page, offered)).settings, { model: "fast", effort: "", permission: "manual" });

        // Made from the menu.
        const again = await openConversation(page, ONE);
        await again.locator(".conv-menu > summary").click();
        await again.getByRole("button", { name: "하위 대화 만들기" }).click();
        const form = again.getByRole("group", { name: "하위 대화 설정" });
        const create = form.getByRole("button", { name: "만들기", exact: true });
        await doneOrRefused(create.and(page.locator(":enabled")), form.locator(".error-line"), "the child form's settings");
        await form.getByLabel("노력 수준").selectOption("high");
        await form.getByLabel("권한").selectOption("bypassPermissions");
        await checkAccess(page, `the settings of a new child at ${size}`);
        await create.click();
        const child = page.locator(".conversation").and(page.locator(`:not([data-id="${ONE}"])`));
        await child.waitFor();
        const made = await child.getAttribute("data-id");
        const settings = (await record(page, made)).settings;
        assert.deepEqual(settings, { model: "", effort: "high", permission: "bypassPermissions" });
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a refused look-up leaves the child form usable and its retry makes the child at ${size}`, async () => {
      const parent = conversation({ id: ONE, title: "부모", settings: { model: "", effort: "", permission: "acceptEdits" } });
      const server = await new Server({ sessions: [parent] }).start();
      // Stand-ins refuse the model catalog and then the parent's preview, as a busy or slow
      // server can, until the test lets them through. The catalog is refused from the page's
      // first load on, so that the page keeps no answer of its own.
      const refused = { catalog: 0, preview: 0 };
      let refuse = "catalog";
      const page = await newPage(browser, viewport);
      await page.route("**/api/options/claude", (route) => {
        if (refuse !== "catalog") return route.continue();
        refused.catalog += 1;
        return route.fulfill({ status: 503, json: { error: "Claude 모델 목록을 불러오지 못했습니다. 다시 시도해 주세요." } });
      });
      await page.route(`**/api/sessions/${ONE}/subtask`, (route) => {
        if (refuse !== "preview" || route.request().postDataJSON()?.action !== "preview") return route.continue();
        refused.preview += 1;
        return route.fulfill({ status: 409, json: { error: "앞선 요청을 처리 중입니다." } });
      });
      try {
        await page.goto(server.setupUrl());
        await page.locator('.feed-status[data-status="live"]').waitFor();
        const view = await openConversation(page, ONE);
        await view.locator(".conv-menu > summary").click();
        await view.getByRole("button", { name: "하위 대화 만들기" }).click();
        const form = view.getByRole("group", { name: "하위 대화 설정" });
        const create = form.getByRole("button", { name: "만들기", exact: true });
        const retry = form.getByRole("button", { name: "다시 시도" });
        await form.locator(".error-line", { hasText: "모델 목록을 불러오지 못했습니다" }).waitFor();
        assert.equal(await create.isDisabled(), true);

        // The catalog answers now and the preview is refused: the retry shows that refusal.
        refuse = "preview";
        await retry.click();
        await form.locator(".error-line", { hasText: "앞선 요청을 처리 중입니다." }).waitFor();
        assert.equal(await create.isDisabled(), true);
        assert.ok(refused.catalog > 0 && refused.preview === 1, JSON.stringify(refused));

        // Both answer: the form fills with what the child would get and makes it.
        refuse = "";
        await retry.click();
        await create.and(page.locator(":enabled")).waitFor();
        assert.equal(await form.locator(".error-line").isVisible(), false);
        assert.equal(await retry.isVisible(), false);
        assert.equal(await form.getByLabel("권한").inputValue(), "acceptEdits");
        await form.getByLabel("권한").selectOption("manual");
        await create.click();
        const child = page.locator(".conversation").and(page.locator(`:not([data-id="${ONE}"])`));
        await child.waitFor();
        assert.deepEqual((await record(page, await child.getAttribute("data-id"))).settings, { model: "", effort: "", permission: "manual" });
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a queued message's files are added and taken off at ${size}`, async () => {
      const queued = conversation({
        id: ONE,
        title: "대기열",
        queuePaused: true,
        queue: [{ id: "q-1", text: "대기 중인 부탁", attachments: [], deviceId: "000000000000000000000000", status: "waiting", at: AT }],
      });
      const server = await new Server({ sessions: [queued] }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, ONE);
        const queue = view.locator(".queue");
        if (narrow) await queue.getByRole("button", { name: "펼치기" }).click();
        await queue.locator('.queue-item[data-id="q-1"]').getByRole("button", { name: "수정" }).click();
        const item = queue.locator(".queue-item.editing");
        await item.locator("input[type=file]").setInputFiles({ name: "memo.txt", mimeType: "text/plain", buffer: Buffer.from("memo\n") });
        await item.locator('.attach-item[data-state="done"]').waitFor();
        await item.getByRole("button", { name: "저장" }).click();
        const entry = async () => (await record(page, ONE)).queue[0];
        const withFile = await until(entry, (q) => q.attachments.length === 1, "the entry's file");
        assert.equal(withFile.text, "대기 중인 부탁");
        await queue.locator(".queue-attachments li", { hasText: "memo.txt" }).waitFor();

        await queue.locator('.queue-item[data-id="q-1"]').getByRole("button", { name: "수정" }).click();
        await item.getByRole("button", { name: "memo.txt 첨부 빼기" }).click();
        await item.getByRole("button", { name: "저장" }).click();
        await until(entry, (q) => q.attachments.length === 0, "the entry without its file");
        await queue.locator(".queue-attachments").waitFor({ state: "detached" });
      } finally {
        await finishPage(page, server);
      }
    });

    test(`rewound messages fold where they were and the predecessor is linked at the top at ${size}`, async () => {
      const sessions = [
        conversation({ id: ONE, title: "원래 대화", updatedAt: "2026-01-05T08:00:00.000Z", messages: [{ id: "o1", role: "user", text: "처음" }] }),
        conversation({
          id: TWO,
          title: "넘겨받은 대화",
          updatedAt: "2026-01-05T12:00:00.000Z",
          continuedFrom: ONE,
          messages: [
            { id: "u1", role: "user", text: "첫 질문" },
            { id: "a1", role: "assistant", text: "첫 답" },
            { id: "u4", role: "user", text: "고친 질문" },
          ],
          rewinds: [
            {
              id: "r-2",
              at: AT,
              afterMessageId: "a1",
              messages: [
                { id: "u2", role: "user", text: "지운 질문" },
                { id: "a2", role: "assistant", text: "지운 답" },
              ],
              workRuns: [],
              rewinds: [{ id: "r-1", at: AT, afterMessageId: "a2", messages: [{ id: "u3", role: "user", text: "더 예전에 지운 질문" }], workRuns: [], rewinds: [] }],
            },
          ],
        }),
        conversation({ id: THREE, title: "정리한 대화", updatedAt: "2026-01-05T11:00:00.000Z", clearedFrom: ONE }),
        conversation({ id: FOUR, title: "다시 시작한 대화", updatedAt: "2026-01-05T10:00:00.000Z", restartOf: { sourceId: ONE, messageId: "o1", requestId: "r" } }),
      ];
      const server = await new Server({ sessions }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, TWO);
        const group = view.locator('.msg-rewound[data-rewind="r-2"]');
        await group.waitFor();
        assert.equal(await group.evaluate((el) => el.previousElementSibling?.dataset.id), "a1");
        assert.equal(await group.evaluate((el) => el.nextElementSibling?.dataset.id), "u4");
        assert.match(await group.locator("> summary").innerText(), /되감은 메시지\s+2개/);
        assert.equal(await group.getByText("지운 질문", { exact: true }).isVisible(), false);
        await group.locator("> summary").click();
        await group.getByText("지운 질문", { exact: true }).waitFor();
        await group.locator('.msg-rewound[data-rewind="r-1"] > summary').click();
        await group.getByText("더 예전에 지운 질문").waitFor();
        await checkAccess(page, `rewound messages at ${size}`);

        for (const [id, label] of [
          [TWO, "이전 대화에서 넘겨받았습니다"],
          [THREE, "정리하기 전 대화"],
          [FOUR, "고친 메시지로 다시 시작한 원래 대화"],
        ]) {
          const shown = await openConversation(page, id);
          const line = shown.locator(".origin-line");
          await line.waitFor();
          assert.match(await line.innerText(), new RegExp(`${label} · 원래 대화`));
          assert.ok(await line.isVisible(), `the link line of ${id}`);
          // The view goes once the page handles the new address: until then it would pass for
          // the one opened next, which is the same conversation after the last round.
          if (narrow) {
            await shown.locator(".back").click();
            await shown.waitFor({ state: "hidden" });
          }
        }
        const last = await openConversation(page, FOUR);
        await last.locator(".origin-link").click();
        await page.locator(`.conversation[data-id="${ONE}"]`).waitFor();
        assert.equal(await page.locator(`.conversation[data-id="${ONE}"] .origin-line`).count(), 0);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a cut title keeps its fork mark in view at ${size}`, async () => {
      const long = "결제 모듈의 환불 처리와 영수증 발급 흐름을 다시 정리하는 아주 긴 작업";
      const server = await new Server({
        sessions: [
          conversation({ id: ONE, title: long, updatedAt: "2026-01-05T10:00:00.000Z" }),
          conversation({ id: TWO, title: long + " (포크)", updatedAt: "2026-01-05T11:00:00.000Z" }),
          conversation({ id: THREE, title: long + " (포크) (포크)", updatedAt: "2026-01-05T12:00:00.000Z" }),
        ],
      }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        // Each line of the list is cut; the forks' marks show whole inside their lines.
        const inLine = (id) =>
          page.locator(`.conv-item[data-id="${id}"]`).evaluate((item) => {
            const title = item.querySelector(".conv-title");
            const kept = item.querySelector(".title-kept");
            const cut = item.querySelector(".title-cut");
            const box = item.getBoundingClientRect();
            const mark = kept?.getBoundingClientRect();
            return {
              cut: cut ? cut.scrollWidth > cut.clientWidth : title.scrollWidth > title.clientWidth,
              kept: kept ? kept.textContent : "",
              inside: Boolean(mark) && mark.width > 0 && mark.left >= box.left && mark.right <= box.right + 0.5,
            };
          });
        await page.locator(`.conv-item[data-id="${THREE}"]`).waitFor();
        assert.deepEqual(await inLine(ONE), { cut: true, kept: "", inside: false });
        assert.deepEqual(await inLine(TWO), { cut: true, kept: " (포크)", inside: true });
        assert.deepEqual(await inLine(THREE), { cut: true, kept: " (포크) (포크)", inside: true });
        assert.equal(await page.locator(`.conv-item[data-id="${TWO}"] .conv-title`).getAttribute("title"), long + " (포크)");

        const view = await openConversation(page, TWO);
        const mark = view.locator(".conv-name .title-kept");
        assert.equal(await mark.textContent(), " (포크)");
        await mark.waitFor();
        // Measured in one step: a feed document may draw the header again between two queries.
        const { head, kept } = await view.locator(".conv-name").evaluate((name) => {
          const box = (el) => {
            if (!el) return null;
            const r = el.getBoundingClientRect();
            return { x: r.x, width: r.width };
          };
          return { head: box(name), kept: box(name.querySelector(".title-kept")) };
        });
        assert.ok(kept && kept.width > 0 && kept.x + kept.width <= head.x + head.width + 0.5, JSON.stringify({ head, kept }));
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a plan run and a compare note show as requests the system wrote at ${size}`, async () => {
      const plan = "사용자가 아래 계획을 검토하고 실행 시작을 선택했습니다.\n\n## 계획\n- **첫** 단계";
      const note = "(비교: 같은 일을 Codex도 따로 계획하고 있습니다. 두 계획을 보고 하나를 고를 테니, 지금은 파일을 고치지 말고 계획만 보여 주세요.)";
      const server = await new Server({
        sessions: [
          conversation({
            id: ONE,
            title: "시스템 요청",
            messages: [
              { id: "u1", role: "user", clientId: "plan:p-1", text: plan },
              { id: "u2", role: "user", clientId: "c-2", text: "로그인 버그를 고쳐 줘\n\n" + note },
              { id: "u3", role: "user", clientId: "c-3", text: "**굵게** 쓴 내 메시지" },
            ],
          }),
        ],
      }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const view = await openConversation(page, ONE);
        const run = view.locator('.msg[data-id="u1"]');
        await run.locator(".msg-from", { hasText: "시스템이 보낸 요청 · 계획 실행 요청" }).waitFor();
        await run.getByRole("heading", { name: "계획" }).waitFor();
        assert.equal(await run.locator("strong").innerText(), "첫");
        assert.equal(await run.locator(".bubble").innerText().then((t) => t.includes("##")), false);

        const compared = view.locator('.msg[data-id="u2"]');
        assert.equal((await compared.locator(".bubble").innerText()).trim(), "로그인 버그를 고쳐 줘");
        const added = compared.locator(".system-note");
        assert.match(await added.innerText(), /시스템이 보낸 요청 · 비교 안내\s+같은 일을 Codex도 따로 계획하고 있습니다/);

        // The user's own words stay as they were typed.
        assert.equal((await view.locator('.msg[data-id="u3"] .bubble').innerText()).trim(), "**굵게** 쓴 내 메시지");
        await checkAccess(page, `requests the system wrote at ${size}`);
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a push registration the browser refuses is told in Korean with its reason at ${size}`, async () => {
      const server = await new Server().start();
      const page = await pairedTrustingPage(browser, server, viewport);
      await page.addInitScript(() => {
        PushManager.prototype.subscribe = async () => {
          throw new DOMException("Registration failed - permission denied", "NotAllowedError");
        };
        PushManager.prototype.getSubscription = async () => null;
      });
      try {
        await page.reload();
        await page.locator('.feed-status[data-status="live"]').waitFor();
        await openScreen(page, "relay");
        const panel = page.locator(".push-panel");
        await panel.locator('.push-state[data-state="off"]').waitFor();
        await panel.getByRole("switch", { name: "이 브라우저에서 알림 받기" }).check();
        const line = panel.locator(".error-line");
        await line.waitFor();
        assert.equal(
          await line.innerText(),
          "이 브라우저가 알림 등록을 거절했습니다. 브라우저의 알림 허용과 네트워크를 확인해 주세요. (Registration failed - permission denied)",
        );
        await panel.locator('.push-state[data-state="off"]').waitFor();
      } finally {
        await finishPage(page, server);
      }
    });

    test(`a merged work copy offers clearing it up instead of merging again at ${size}`, async () => {
      const copy = (id) => ({
        root: "/tmp/none",
        origin: "/tmp/none",
        path: `/tmp/none-copies/${id}`,
        branch: "brevant/" + id.slice(0, 8),
        base: "0000000",
        port: 4400,
        state: "active",
        createdAt: AT,
        mergedAt: "2026-01-05T10:00:00.000Z",
      });
      const run = (startedAt) => ({ id: "run-" + startedAt, startedAt, endedAt: startedAt, outcome: "completed" });
      const server = await new Server({
        sessions: [
          conversation({ id: ONE, title: "합친 사본", worktree: copy(ONE), workRuns: [run("2026-01-05T09:30:00.000Z")] }),
          conversation({ id: TWO, title: "합친 뒤 일한 사본", worktree: copy(TWO), workRuns: [run("2026-01-05T11:00:00.000Z")] }),
          conversation({ id: THREE, title: "합치지 않은 사본", worktree: { ...copy(THREE), mergedAt: undefined } }),
        ],
      }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        for (const [id, merged] of [
          [ONE, true],
          [TWO, false],
          [THREE, false],
        ]) {
          const view = await openConversation(page, id);
          const bar = view.locator(".copy-bar");
          await bar.waitFor();
          assert.equal(await bar.locator(".copy-merge").isVisible(), !merged, `merge offered in ${id}`);
          assert.equal((await bar.locator(".copy-discard").innerText()).trim(), merged ? "사본 정리" : "사본 버리기");
          assert.equal((await bar.locator(".copy-badge").innerText()).includes("합침 완료"), merged);
          if (merged) {
            await bar.locator(".copy-discard").click();
            await view.getByRole("alertdialog").getByText("바뀐 내용은 이미 원래 폴더에 합쳤습니다.", { exact: false }).waitFor();
            await view.getByRole("alertdialog").getByRole("button", { name: "취소" }).click();
          }
          if (narrow) await view.locator(".back").click();
        }
      } finally {
        await finishPage(page, server);
      }
    });

    test(`keyboard shortcuts start a conversation, switch conversations and stop a run at ${size}`, async () => {
      const server = await new Server({
        sessions: [
          conversation({ id: ONE, title: "위 대화", updatedAt: "2026-01-05T12:00:00.000Z" }),
          conversation({ id: TWO, title: "아래 대화", updatedAt: "2026-01-05T11:00:00.000Z" }),
        ],
        scenarioFile: scenario("stream-stop"),
      }).start();
      const page = await pairedPage(browser, server, viewport);
      try {
        const start = page.locator(".new-conv");
        assert.equal(await start.getAttribute("aria-keyshortcuts"), "Alt+N");
        assert.match(await start.getAttribute("title"), /Alt\+N 새 대화.*Alt\+↑ \/ Alt\+↓ 이전·다음 대화.*Esc AI 답변 중단/);
        await page.keyboard.press("Alt+KeyN");
        const dialog = page.getByRole("dialog", { name: "새 대화 시작" });
        await dialog.waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });

        const top = await openConversation(page, ONE);
        await top.locator(".composer-input").focus();
        await page.keyboard.press("Alt+ArrowDown");
        await page.locator(`.conversation[data-id="${TWO}"]`).waitFor();
        await page.keyboard.press("Alt+ArrowUp");
        const view = page.locator(`.conversation[data-id="${ONE}"]`);
        await view.waitFor();

        const answer = view.locator(".msg-assistant", { hasText: "계속 작업하는 중" });
        await sendMessage(view, "길게 해 줘", answer, "a long answer");
        await view.locator(".composer .stop").waitFor();
        await view.locator(".composer-input").focus();
        await page.keyboard.press("Escape");
        await view.locator(".msg-stopped").waitFor();
      } finally {
        await finishPage(page, server);
      }
    });

    test(`every screen has one top heading, a main part and dialog roles where they belong at ${size}`, async () => {
      const server = await new Server({ sessions: [conversation({ id: ONE, title: "대화" })] }).start();
      const page = await pairedPage(browser, server, viewport);
      const rules = ["page-has-heading-one", "landmark-one-main", "aria-allowed-role"];
      const found = [];
      const look = async (what) => {
        for (const v of await ruleFindings(page, rules)) found.push(`${what}: ${v}`);
      };
      try {
        await page.locator(".conv-item").first().waitFor();
        await look("the list");
        await openConversation(page, ONE);
        await look("a conversation");
        if (narrow) await page.locator(".conversation .back").click();
        await page.getByRole("button", { name: "+ 새 대화" }).click();
        await page.getByRole("dialog", { name: "새 대화 시작" }).locator(".folder-choice").first().waitFor();
        await look("the create dialog");
        await page.keyboard.press("Escape");
        for (const name of ["agents", "settings", "worklog", "account", "team", "pcs", "devices", "relay"]) {
          const screen = page.locator(`.screen-page.${name === "settings" ? "preferences" : name === "pcs" ? "my-pcs" : name}`);
          await showFromList(screen, page.locator(`.screen-link[data-screen-link="${name}"]`), page.locator(".screen-page .back").first());
          await look(`the ${name} screen`);
          if (narrow) await page.locator(".screen-page .back").first().click();
        }
        assert.deepEqual(found, []);
      } finally {
        await finishPage(page, server);
      }
    });
  }
});
