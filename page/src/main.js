// The page's start: pairing through the one-time setup address, then the workbench fed by
// the state feed.
import { ApiError, get, post } from "./api.js";
import { h, replaceChildren } from "./dom.js";
import { Feed } from "./feed.js";
import { openFeedback } from "./feedback.js";
import { onFeedback } from "./shell.js";
import { startSpinners } from "./spinner.js";
import * as T from "./texts.js";
import { mountTitlebar } from "./titlebar.js";
import { shellVersionSaid } from "./update.js";
import { Workbench } from "./workbench.js";

const root = document.getElementById("app");
const SETUP_PREFIX = "#setup=";

// Inside the desktop shell: the window's own title bar, and the tray's feedback item.
mountTitlebar(root);
onFeedback(() => openFeedback(shellVersionSaid()));
startSpinners();

// This page's own build, as the server names it in /api/hello ("assets/index-<tag>.js").
const ownBuild = (() => {
  const m = /\/assets\/([A-Za-z0-9_-]+)\/main\.js$/.exec(new URL(import.meta.url).pathname);
  return m ? `assets/index-${m[1]}.js` : "";
})();

function screen(kind, title, body, actions = []) {
  document.title = T.APP_NAME;
  replaceChildren(
    root,
    h(
      "div",
      { class: "screen", "data-screen": kind },
      h(
        "div",
        { class: "screen-box" },
        h("div", { class: "brand" }, T.APP_NAME),
        h("h1", {}, title),
        ...[].concat(body).map((p) => h("p", {}, p)),
        actions.length ? h("div", { class: "screen-actions" }, actions) : null,
      ),
    ),
  );
}

function reloadButton() {
  return h("button", { class: "primary", onclick: () => location.reload() }, T.RETRY);
}

// The setup token of the address, taken out of the address bar at once so that neither a
// reload nor the history holds it. A token pasted into a tab that already shows the page
// arrives as a hash change: the tab's own route (from `before`, the address it had) comes back.
function takeSetupToken(before = "") {
  const hash = location.hash;
  if (!hash.startsWith(SETUP_PREFIX)) return "";
  let back = "";
  try {
    back = before ? new URL(before).hash : "";
  } catch {
    back = "";
  }
  if (back.startsWith(SETUP_PREFIX)) back = "";
  history.replaceState(null, "", location.pathname + location.search + back);
  try {
    return decodeURIComponent(hash.slice(SETUP_PREFIX.length));
  } catch {
    return hash.slice(SETUP_PREFIX.length);
  }
}

async function hello() {
  return get("/api/hello");
}

let workbench = null;
let feed = null;
let pairing = Promise.resolve(); // the pairing under way, if any

function revokedScreen(reason) {
  workbench = null;
  const body = reason === T.CLOSE_REPLACED ? T.REPLACED_BODY : reason === T.CLOSE_REVOKED ? T.REVOKED_BODY : T.EXPIRED_BODY;
  screen("revoked", T.REVOKED_TITLE, [body, T.PAIR_AGAIN_HINT], [reloadButton()]);
}

// Pauses between the checks of a replaced device: the browser's new cookie, set by the
// answer to a pairing in another tab of the same browser, may still be on its way.
const REPLACED_CHECKS = [0, 250, 500, 1000, 2000];

// A setup address redeemed anywhere replaces this PC's earlier windows. When that happened
// in this browser, every tab already carries the new device's cookie and goes on quietly;
// only a window whose browser holds no valid cookie any more is told it was replaced.
async function feedClosed(reason) {
  if (reason === T.CLOSE_REPLACED) {
    for (const pause of REPLACED_CHECKS) {
      if (pause) await new Promise((resolve) => setTimeout(resolve, pause));
      await pairing;
      try {
        if ((await hello()).paired) {
          feed?.start();
          return;
        }
      } catch {
        /* the server is away: the next check, or the screen below */
      }
    }
  }
  revokedScreen(reason);
}

function unpairedScreen() {
  workbench = null;
  screen("unpaired", T.UNPAIRED_TITLE, [T.UNPAIRED_BODY, T.PAIR_AGAIN_HINT], [reloadButton()]);
}

// Shows the banner that asks for a reload when the server serves another build of the page.
// The outcome of each check stays on the root ("current" or "outdated"): a check made after
// a reconnection comes some time after the feed is live, and this tells that it was made.
function compareBuild(state) {
  const outdated = Boolean(state.screen && ownBuild && state.screen !== ownBuild);
  root.dataset.build = outdated ? "outdated" : "current";
  if (outdated) workbench?.pageOutdated();
}

function startWorkbench() {
  workbench = new Workbench(root, { ownBuild, show: (ids) => feed?.show(ids), seen: (id) => feed?.seen(id) ?? false });
  // The builds are compared before each reconnection. When the server was away at that
  // check and is back by the reconnection, they are compared once the feed is live again.
  let buildUnchecked = false;
  feed = new Feed({
    onModel: (model) => workbench?.update(model),
    onStatus: (status) => {
      workbench?.setFeedStatus(status);
      if (status !== "live" || !buildUnchecked) return;
      buildUnchecked = false;
      hello().then(compareBuild, () => (buildUnchecked = true));
    },
    onError: (text) => workbench?.notice(text),
    onWorklog: () => workbench?.worklog(),
    onRevoked: (reason) => feedClosed(reason),
    // Asked before each reconnection: a device that is no longer paired stops here.
    onLost: async () => {
      try {
        const h = await hello();
        if (!h.paired) {
          feed.stop();
          unpairedScreen();
          return false;
        }
        buildUnchecked = false;
        compareBuild(h);
      } catch {
        // The server is away; keep trying.
        buildUnchecked = true;
      }
      return true;
    },
  });
  feed.start();
}

// Exchanges a setup token for this browser's device cookie. Gives false when a screen now
// says why the page cannot go on; a browser that is already paired keeps working with its
// own cookie whatever the token's fate.
async function redeem(token) {
  if (!workbench) screen("pairing", T.PAIRING, []);
  try {
    await post("/api/pair", { code: token });
    return true;
  } catch (e) {
    let paired = false;
    try {
      paired = (await hello()).paired;
    } catch {
      paired = false;
    }
    if (paired) return true;
    feed?.stop();
    workbench = null;
    if (e instanceof ApiError && e.status === 401) {
      screen("pair-expired", T.PAIR_FAILED_TITLE, [T.PAIR_EXPIRED_BODY, T.PAIR_AGAIN_HINT]);
    } else {
      screen("pair-failed", T.PAIR_ERROR_TITLE, [e.message], [reloadButton()]);
    }
    return false;
  }
}

async function show() {
  if (workbench) return;
  let state;
  try {
    state = await hello();
  } catch (e) {
    screen("offline", T.SERVER_UNREACHABLE, [e.message], [reloadButton()]);
    return;
  }
  if (!state.paired) {
    unpairedScreen();
    return;
  }
  startWorkbench();
}

async function pairWith(token) {
  let done;
  const previous = pairing;
  pairing = new Promise((resolve) => (done = resolve));
  try {
    await previous;
    if (await redeem(token)) await show();
  } finally {
    done();
  }
}

// Registered before the workbench's own listener, so the workbench never sees the token.
window.addEventListener("hashchange", (e) => {
  const token = takeSetupToken(e.oldURL);
  if (token) pairWith(token);
});

const first = takeSetupToken();
if (first) pairWith(first);
else show();
