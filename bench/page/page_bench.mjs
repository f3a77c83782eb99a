#!/usr/bin/env node
// The page on a large store, in Debian's chromium against the real brevant-server: how long
// the page takes from its load to a usable list of 200 conversations of 1,000 messages
// (from the navigation to the moment the largest conversation's entry is shown; the first
// load pairs through the setup address, the others load the page again), how long the
// largest takes to open (from the click on it in the list to the first paint that shows
// it), and how long each streamed feed delta takes from its arrival at the page to the
// paint that shows it, while the fake Claude streams an answer into that conversation one
// piece per delta. Ends with the page's memory. Each figure is printed beside its goal.
//
//   cmake --build build/rel --target page_bench
// or by hand, after building brevant-server, stream_bench and the page:
//   node bench/page/page_bench.mjs build/rel/src/server/brevant-server \
//        build/rel/bench/stream_bench [DELTAS] [OPENS] [LOADS]
//
// stream_bench write-state makes the store (the same large state the server benches use).
// The browser is asked to run without its frame-rate limit, so a paint follows the work
// that needs it at once instead of waiting for the display's next refresh, and the figures
// are the page's own work. The browser's own floor for such a paint is measured after the
// streaming, in a bare page (floorRun), and printed beside them. Some chromium builds keep
// the limit all the same; the bench then says so, and gives the time each delta waited for
// the browser to begin its frame and the delta to paint less that wait. So that the
// figures stay the page's own, the browser also runs without chromium's navigation
// predictor: the predictor watches one in a hundred of a page's links (each conversation in
// the list is one) with an intersection observer that may compute only every 100 ms, and
// its timer then asks for a frame of its own that changes nothing; a delta arriving within
// that frame waits for the frame's 16.7 ms deadline. The desktop shell's engine has no predictor. With
// PAGE_BENCH_NAVIGATION_PREDICTOR=1 the predictor stays on, as in a chromium browser.
// Needs playwright-core in tests/page (scripts/setup installs it).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const [serverArg, streamBench, deltasArg, opensArg, loadsArg] = process.argv.slice(2);
if (!serverArg || !streamBench) {
  console.error("usage: page_bench.mjs BREVANT_SERVER STREAM_BENCH [DELTAS] [OPENS] [LOADS]");
  process.exit(2);
}
// The page tests' harness starts this server, with the page of its build, and the fakes.
process.env.BREVANT_SERVER = path.resolve(serverArg);
delete process.env.BREVANT_PAGE_ROOT;
const here = path.dirname(fileURLToPath(import.meta.url));
const pageTests = path.resolve(here, "../../tests/page");
const { chromium } = createRequire(path.join(pageTests, "package.json"))("playwright-core");
const { Server, CHROMIUM } = await import(path.join(pageTests, "harness.mjs"));
const DELTAS = Number(deltasArg || 1000);
const OPENS = Number(opensArg || 5);
const LOADS = Number(loadsArg || 3);
// A file to write the JavaScript profile of the streaming to (open it in the browser's
// developer tools), when PAGE_BENCH_PROFILE names one.
const PROFILE = process.env.PAGE_BENCH_PROFILE || "";
// A file to write the browser's trace of the streaming to (open it in the developer tools'
// performance panel), when PAGE_BENCH_TRACE names one.
const TRACE = process.env.PAGE_BENCH_TRACE || "";
const PACE = 0.1; // s between streamed pieces: longer than the server's 70 ms publication
const FLOOR_DELTAS = 400; // at most, for the browser's floor
const LONG = 300_000; // ms: the deadline of every wait on the large state

// The figures' goals, in ms.
const TARGET = { median: 4, p99: 16, open: 150, load: 1500 };

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const sorted = (values) => values.sort((a, b) => a - b);
const ms = (v) => `${v.toFixed(1)} ms`;
const mb = (v) => `${(v / 1048576).toFixed(0)} MB`;

// The streamed answer: short pieces of prose with a paragraph break now and then, as an
// agent's answer comes.
function pieces(n) {
  const words = "the parser now reads nested lists and keeps 한국어 텍스트 intact while the tests run ".split(" ");
  const out = [];
  for (let i = 0; i < n; i++) {
    let p = "";
    for (let w = 0; w < 3; w++) p += words[(i * 3 + w) % words.length] + " ";
    out.push(i % 40 === 39 ? p + "\n\n" : p);
  }
  return out;
}

// The fake Claude's scenario: a message of "[[turn:stream]]" streams DELTAS pieces at PACE.
function streamScenario(file) {
  const mid = "msg_bench";
  const ev = (event) => ({ emit: { type: "stream_event", event } });
  const steps = [
    ev({ type: "message_start", message: { id: mid, model: "fake-model", usage: { input_tokens: 10 } } }),
    ev({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
  ];
  const all = pieces(DELTAS);
  for (const text of all) {
    steps.push(ev({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } }), { pause: PACE });
  }
  const text = all.join("");
  steps.push(
    { emit: { type: "assistant", uuid: "u-bench", message: { id: mid, model: "fake-model", content: [{ type: "text", text }] } } },
    { emit: { type: "result", subtype: "success", is_error: false, result: text, uuid: "r-bench" } },
  );
  fs.writeFileSync(file, JSON.stringify({ marked: { stream: steps } }));
}

// The large store, with its largest conversation made a Claude one in the workspace's
// "alpha" (the folder the harness gives a conversation without one).
function largeStore() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brevant-page-bench-"));
  try {
    execFileSync(streamBench, ["write-state", dir], { stdio: ["ignore", "ignore", "inherit"] });
    const state = JSON.parse(fs.readFileSync(path.join(dir, "state.json"), "utf8"));
    let largest = null;
    let bytes = 0;
    for (const s of state.sessions) {
      const size = JSON.stringify(s).length;
      if (size > bytes) [largest, bytes] = [s, size];
    }
    largest.provider = "claude";
    delete largest.cwd;
    const { sessions, devices, version, ...data } = state;
    return { sessions, data, largest, bytes };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Set in the page before its own scripts run: every feed document's arrival (the event's
// time stamp, so a wait for a busy main thread counts), the end of its handling, the start
// of the next frame on the main thread, and the first moment after that frame was painted.
function instrument() {
  const Native = WebSocket;
  const bench = (window.__bench = { recording: false, deltas: [] });
  // done gets the time after the paint and the time the frame's callbacks began.
  const afterPaint = (done) =>
    requestAnimationFrame(() => {
      const frame = performance.now();
      const ch = new MessageChannel();
      ch.port1.onmessage = () => done(performance.now(), frame);
      ch.port2.postMessage(0);
    });
  bench.afterPaint = afterPaint;
  window.WebSocket = class extends Native {
    get onmessage() {
      return this.benchHandler || null;
    }
    set onmessage(fn) {
      if (!this.benchHandler) {
        this.addEventListener("message", (ev) => {
          const delta = bench.recording && typeof ev.data === "string" && ev.data.length <= 1e6 && ev.data.includes('"type":"delta"');
          const entry = delta ? { arrival: ev.timeStamp, handled: NaN, frame: NaN, painted: NaN } : null;
          // The frame is asked for before the page handles the delta, so that the bench's
          // callback is the frame's first and its start is the frame's start.
          if (entry) {
            bench.deltas.push(entry);
            afterPaint((t, frame) => {
              entry.painted = t;
              entry.frame = frame;
            });
          }
          this.benchHandler?.call(this, ev);
          if (entry) entry.handled = performance.now();
        });
      }
      this.benchHandler = fn;
    }
  };
}

// The browser's own floor for a delta, measured in the same run: a bare page with a scroller
// placed and contained as the conversation's, which at each tick of the streaming's pace adds
// the next piece to the paragraph it grows (a new one after each paragraph break) and follows
// the end, timed as a delta is (the frame asked for first, from the tick to the first moment
// after the paint). No page can paint a delta sooner than this browser paints that.
function floorRun({ texts, pace }) {
  document.body.innerHTML =
    '<div style="position:fixed;inset:0 0 120px 320px"><div class="scroller" style="position:absolute;inset:0;overflow-y:auto;' +
    'contain:strict;will-change:scroll-position;padding:16px;font:15px/1.5 sans-serif"><div class="bubble" style="max-width:920px;' +
    'margin:0 auto;white-space:pre-wrap;border:1px solid #ccc;border-radius:8px;padding:9px 13px"></div></div></div>';
  const scroller = document.querySelector(".scroller");
  const bubble = document.querySelector(".bubble");
  const times = [];
  let text = null;
  let i = 0;
  return new Promise((resolve) => {
    const tick = () => {
      const start = performance.now();
      window.__bench.afterPaint((t) => times.push(t - start));
      if (!text) {
        text = document.createTextNode("");
        bubble.appendChild(document.createElement("p")).appendChild(text);
      }
      text.data += texts[i].trimEnd() + " ";
      if (texts[i].endsWith("\n\n")) text = null;
      scroller.scrollTop = scroller.scrollHeight;
      if (++i < texts.length) setTimeout(tick, pace);
      else window.__bench.afterPaint(() => resolve(times));
    };
    tick();
  });
}

// Clicks the conversation in the list and gives the time to the first paint that shows its
// messages.
function timeOpen(id) {
  return new Promise((resolve) => {
    const start = performance.now();
    document.querySelector(`.conv-item[data-id="${CSS.escape(id)}"]`).click();
    const look = () => {
      const shown = document.querySelector(`.conversation[data-id="${CSS.escape(id)}"] .messages > .msg`);
      if (shown) window.__bench.afterPaint((t) => resolve(t - start));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

// The browser's switches. Chromium keeps only the last --disable-features it is given, and
// playwright gives it one of its own, so the switch that turns the navigation predictor off
// carries playwright's list too, as read from the command line of a browser it started.
async function browserArgs() {
  const args = ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--disable-frame-rate-limit", "--disable-gpu-vsync"];
  if (process.env.PAGE_BENCH_NAVIGATION_PREDICTOR === "1") return args;
  const probe = await chromium.launch({ executablePath: CHROMIUM, args });
  let disabled = [];
  try {
    for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
      let status;
      let command;
      try {
        status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
        command = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      } catch {
        continue; // gone meanwhile, or not ours to read
      }
      if (Number(/^PPid:\s*(\d+)/m.exec(status)?.[1]) !== process.pid || !command.includes("--remote-debugging-pipe")) continue;
      const given = command.filter((arg) => arg.startsWith("--disable-features=")).pop();
      if (given) disabled = given.slice("--disable-features=".length).split(",").filter(Boolean);
    }
  } finally {
    await probe.close();
  }
  return [...args, `--disable-features=${[...disabled, "NavigationPredictor"].join(",")}`];
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function main() {
  const scenario = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "brevant-page-bench-")), "stream.json");
  streamScenario(scenario);
  const store = largeStore();
  const server = new Server({ scenarioFile: scenario, sessions: store.sessions, data: store.data });
  const stateBytes = fs.statSync(path.join(server.data, "state.json")).size;
  const id = store.largest.id;

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: await browserArgs(),
  });
  try {
    await server.start();
    const context = await browser.newContext({ viewport: { width: 1440, height: 940 }, locale: "ko-KR" });
    await context.addInitScript(instrument);
    const page = await context.newPage();
    page.setDefaultTimeout(LONG);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // Loading: the first through the setup address (which pairs), then the page again.
    const loads = [];
    for (let i = 0; i < LOADS; i++) {
      const start = Date.now();
      await page.goto(i === 0 ? server.setupUrl() : `${server.origin}/`);
      await page.locator(`.conv-item[data-id="${id}"]`).waitFor();
      loads.push(Date.now() - start);
      await page.locator('.feed-status[data-status="live"]').waitFor();
    }
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");

    // Opening: from the list each time, so every open builds the view anew.
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      await page.evaluate(() => (location.hash = "#/"));
      await page.locator(".placeholder").waitFor();
      opens.push(await page.evaluate(timeOpen, id));
    }
    const shown = await page.locator(".conversation .messages > .msg").count();

    // How many frames the browser gives a page that asks for one after the other: with the
    // frame-rate limit off, far more than the display's 60 a second.
    const frameRate = await page.evaluate(
      () =>
        new Promise((done) => {
          let frames = 0;
          const start = performance.now();
          const next = () => {
            frames++;
            const spent = performance.now() - start;
            if (spent < 500) requestAnimationFrame(next);
            else done((frames * 1000) / spent);
          };
          requestAnimationFrame(next);
        }),
    );

    // Streaming: one piece per delta into the open conversation, which follows the end.
    const before = await metrics(cdp);
    if (PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.start");
    }
    if (TRACE) await browser.startTracing(page, { path: TRACE, screenshots: false, categories: (process.env.PAGE_BENCH_TRACE_CATEGORIES || "devtools.timeline,disabled-by-default-devtools.timeline,v8,blink,cc").split(",") });
    await page.evaluate(() => (window.__bench.recording = true));
    const input = page.locator(".conversation .composer-input");
    await input.fill("Stream a long answer\n[[turn:stream]]");
    await input.press("Enter");
    // Polled seldom and cheaply: a locator's text search over the whole conversation would
    // take the page's time that the figures measure.
    await page.waitForFunction(
      (end) => {
        const view = document.querySelector(".conversation");
        const last = view?.querySelector(".messages")?.lastElementChild;
        return view?.dataset.status === "idle" && Boolean(last?.querySelector(".bubble")?.textContent.trimEnd().endsWith(end));
      },
      pieces(DELTAS).join("").trimEnd().slice(-30),
      { polling: 1000, timeout: DELTAS * PACE * 1000 + LONG },
    );
    await page.evaluate(() => new Promise((r) => window.__bench.afterPaint(r)));
    await page.evaluate(() => (window.__bench.recording = false));
    const after = await metrics(cdp);
    if (TRACE) await browser.stopTracing();
    if (PROFILE) fs.writeFileSync(PROFILE, JSON.stringify((await cdp.send("Profiler.stop")).profile));
    const deltas = await page.evaluate(() => window.__bench.deltas);

    // The browser's floor, at the same pace, in a bare page of its own.
    const bare = await context.newPage();
    const floor = sorted(await bare.evaluate(floorRun, { texts: pieces(Math.min(DELTAS, FLOOR_DELTAS)), pace: PACE * 1000 }));
    await bare.close();

    const painted = deltas.filter((d) => Number.isFinite(d.painted));
    const toPaint = sorted(painted.map((d) => d.painted - d.arrival));
    const handling = sorted(deltas.map((d) => d.handled - d.arrival));
    // From the end of the handling to the start of the frame that paints it: the time the
    // delta waits for the browser to begin a frame, which is none of the page's work (the
    // frame's own work, the page's drawing first, follows it).
    const frameWait = (d) => Math.max(0, d.frame - d.handled);
    const waits = sorted(painted.map(frameWait));
    const ownTime = sorted(painted.map((d) => d.painted - d.arrival - frameWait(d)));
    const sortedOpens = sorted([...opens]);
    const sortedLoads = sorted([...loads]);
    const per = (key) => ((after[key] - before[key]) * 1000) / Math.max(1, deltas.length);
    const flag = (v, goal) => (v <= goal ? "" : "  MISSED");

    console.log(`store: 200 conversations x 1,000 messages, state.json ${mb(stateBytes)}; largest conversation ${(store.bytes / 1024).toFixed(0)} KB`);
    console.log(
      `load to a usable list: median ${ms(percentile(sortedLoads, 50))} (goal <= ${TARGET.load} ms)${flag(percentile(sortedLoads, 50), TARGET.load)}; ` +
        `first (pairing) ${ms(loads[0])}, slowest ${ms(sortedLoads[sortedLoads.length - 1])} over ${LOADS} loads`,
    );
    console.log(
      `open the largest conversation: median ${ms(percentile(sortedOpens, 50))} (goal <= ${TARGET.open} ms)${flag(percentile(sortedOpens, 50), TARGET.open)}; ` +
        `first ${ms(opens[0])}, slowest ${ms(sortedOpens[sortedOpens.length - 1])} over ${OPENS} opens; ${shown} message elements drawn`,
    );
    console.log(
      `delta to paint: median ${ms(percentile(toPaint, 50))} (goal <= ${TARGET.median} ms)${flag(percentile(toPaint, 50), TARGET.median)}, ` +
        `p99 ${ms(percentile(toPaint, 99))} (goal <= ${TARGET.p99} ms)${flag(percentile(toPaint, 99), TARGET.p99)}, slowest ${ms(toPaint[toPaint.length - 1])} over ${toPaint.length} deltas`,
    );
    console.log(
      `  the browser's floor (a bare page adding each piece to a paragraph and following the end, at the same pace): ` +
        `median ${ms(percentile(floor, 50))}, p99 ${ms(percentile(floor, 99))} over ${floor.length} pieces; ` +
        `the page's median ${ms(percentile(toPaint, 50) - percentile(floor, 50))} above it`,
    );
    console.log(`  of which handling (parse, model, drawing): median ${ms(percentile(handling, 50))}, p99 ${ms(percentile(handling, 99))}`);
    console.log(
      `  of which waiting for the browser to begin a frame: median ${ms(percentile(waits, 50))}, p99 ${ms(percentile(waits, 99))}; ` +
        `the browser gave ${frameRate.toFixed(0)} frames a second to a page asking for one after the other` +
        (frameRate < 100 ? " (its frame-rate limit stayed on)" : ""),
    );
    console.log(`  delta to paint less that wait: median ${ms(percentile(ownTime, 50))}, p99 ${ms(percentile(ownTime, 99))}`);
    console.log(
      `  main thread per delta: script ${ms(per("ScriptDuration"))}, style ${ms(per("RecalcStyleDuration"))}, layout ${ms(per("LayoutDuration"))}, all tasks ${ms(per("TaskDuration"))}`,
    );
    console.log(`page memory: JS heap ${mb(after.JSHeapUsedSize)} used of ${mb(after.JSHeapTotalSize)}, ${after.Nodes} DOM nodes`);
    if (errors.length) console.log(`page errors: ${errors.join("; ")}`);
    await context.close();
  } finally {
    await browser.close();
    await server.dispose();
    fs.rmSync(path.dirname(scenario), { recursive: true, force: true });
  }
}

await main();
