// The page of the bridge test: calls every member of brevantDesktop and logs each answer to
// the console ("probe: ..." lines, which the shell writes to its standard output), runs
// frames and a pop-up that post to the bridge without its secret, opens windows onto a fake
// PC, follows foreign links, then repeats the calls from another path. Its progress is kept
// in sessionStorage, so reloads are counted and the sequence runs once.
"use strict";

const log = (...parts) => console.log("probe: " + parts.join(" "));
const config = window.PROBE || {};
const store = window.sessionStorage;
const show = (value) => (value === undefined ? "undefined" : JSON.stringify(value));

async function ask(name, call) {
  try {
    log("answer", name, show(await call()));
  } catch (error) {
    log("refused", name, show(error));
  }
}

function frame(name, sandbox) {
  const element = document.createElement("iframe");
  if (sandbox) element.setAttribute("sandbox", "allow-scripts");
  element.srcdoc = `<html data-frame="${name}"><script src="${location.origin}/assets/frame.js">` +
                   "</script></html>";
  document.body.append(element);
}

const title80 = "가".repeat(60) + "x".repeat(20);

async function everyMember(where) {
  const desktop = window.brevantDesktop;
  log("members", where, desktop ? Object.keys(desktop).join(",") : "none");
  if (!desktop) return;
  // The subscriptions ask once on their own; a refused ask calls nothing, so they are
  // awaited on the main page only.
  const first = (subscribe) => new Promise((resolve) => {
    const stop = subscribe((value) => {
      stop();
      resolve(value);
    });
  });
  if (where === "main") {
    await ask(where + " update_status", () => first(desktop.onUpdate));
    await ask(where + " permission_status", () => first(desktop.onPermission));
    await ask(where + " window_active", () => first(desktop.onActivity));
  }
  await ask(where + " check_for_update", () => desktop.checkForUpdate());
  await ask(where + " request_permission", () => desktop.requestPermission());
  await ask(where + " chrome_theme light", () => desktop.setChromeTheme("light"));
  await ask(where + " chrome_theme Dark", () => desktop.setChromeTheme("Dark"));
  await ask(where + " is_maximized", () => desktop.windowControls.isMaximized());
  // Well-formed arguments, so that only the caller check can refuse them.
  await ask(where + " reveal_result", () => desktop.revealFile({sessionId: "none", path: "none"}));
  await ask(where + " sync_notifications", () => desktop.sync({unreadIds: [], popups: []}));
  await ask(where + " open_pc_window", () => desktop.openComputer(
      `http://127.0.0.1:${config.pcPorts[0]}/__brevant/launch?code=a`, title80));
  if (where !== "main") {
    // The main page leaves these two alone: the dialog and the restart belong to other tests.
    await ask(where + " pick_folder", () => desktop.pickFolder(null));
    await ask(where + " restart_to_update", () => desktop.restartToUpdate(true));
  }
}

async function pcTable() {
  const [first, second] = config.pcPorts;
  const own = config.serverPort;
  const cases = [
    ["https", `https://127.0.0.1:${first}/__brevant/launch?code=a`],
    ["localhost", `http://localhost:${first}/__brevant/launch?code=a`],
    ["no port", "http://127.0.0.1/__brevant/launch?code=a"],
    ["port 80", "http://127.0.0.1:80/__brevant/launch?code=a"],
    ["trailing slash", `http://127.0.0.1:${first}/__brevant/launch/?code=a`],
    ["own port", `http://127.0.0.1:${own}/__brevant/launch?code=a`],
    ["no address", "not an address"],
    ["short host", `http://127.1:${first}/__brevant/launch?code=a`],
    ["again", `http://127.0.0.1:${first}/__brevant/launch?code=b`],
  ];
  for (const [name, url] of cases) {
    await ask("open " + name, () => window.brevantDesktop.openComputer(url, title80));
  }
  await ask("open second", () => window.brevantDesktop.openComputer(
      `http://127.0.0.1:${second}/__brevant/launch?code=c`, ""));
}

function followLinks() {
  document.getElementById("mail").click();
  document.getElementById("foreign").click();
  window.open("https://foreign.example/new-window", "_blank");
}

async function mainSequence() {
  await everyMember("main");
  window.open("/popup", "_blank");
  frame("plain", false);
  frame("sandboxed", true);
  await pcTable();
  followLinks();
  log("main done");
}

function countLoad() {
  const loads = Number(store.getItem("loads") || "0") + 1;
  store.setItem("loads", String(loads));
  log("load", location.pathname, loads, "after", store.getItem("lastKey") || "-");
}

window.addEventListener("keydown", (event) => {
  store.setItem("lastKey", (event.ctrlKey ? "ctrl+" : "") + (event.shiftKey ? "shift+" : "") +
                               event.key);
  // The page's own close button, as the test presses it.
  if (event.key === "q") window.brevantDesktop.windowControls.close();
}, true);

window.addEventListener("DOMContentLoaded", async () => {
  if (location.pathname === "/popup") {
    const handlers = window.webkit && window.webkit.messageHandlers;
    log("popup handler", handlers && handlers.brevantBridge ? "present" : "missing",
        "desktop", typeof window.brevantDesktop);
    return;
  }
  countLoad();
  const stage = store.getItem("stage") || "main";
  if (location.pathname === "/other") {
    await everyMember("other");
    store.setItem("stage", "done");
    location.assign("/");
    return;
  }
  if (stage === "main") {
    await mainSequence();
    store.setItem("stage", "other");
    location.assign("/other");
    return;
  }
  window.brevantDesktop.onActivity((active) => log("activity", active));
  log("ready");
});
