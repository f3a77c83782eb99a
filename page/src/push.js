// Notifications on this browser through web push: the service worker is registered, the
// browser subscribes with the server's public key, and the server keeps the subscription
// on this device. Switching on sends a test notification; the test button sends another.
import { get, post } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import * as T from "./texts.js";

const WORKER = new URL("./sw.js", import.meta.url);

// The bytes of an unpadded base64url text.
export function base64urlBytes(value) {
  const b64 = value.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (value.length % 4)) % 4);
  return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
}

function supported() {
  return "serviceWorker" in navigator && "PushManager" in window && "Notification" in window;
}

// The worker's registration once it is active. The worker's scope does not cover the page,
// so `navigator.serviceWorker.ready` would never settle; its own state is watched instead.
async function activeRegistration() {
  const reg = await navigator.serviceWorker.register(WORKER.href, { type: "module" });
  const worker = reg.installing || reg.waiting || reg.active;
  if (worker && worker.state !== "activated") {
    await new Promise((resolve) => {
      const changed = () => {
        if (worker.state === "activated" || worker.state === "redundant") resolve();
        else worker.addEventListener("statechange", changed, { once: true });
      };
      changed();
    });
  }
  return reg;
}

// This browser's subscription, through whichever of this page's workers holds one (a
// worker of an earlier page build keeps the subscription it made).
async function currentSubscription() {
  for (const reg of await navigator.serviceWorker.getRegistrations()) {
    const sub = await reg.pushManager.getSubscription();
    if (sub) return sub;
  }
  return null;
}

function subscriptionBody(sub, confirm) {
  const json = sub.toJSON();
  return { endpoint: json.endpoint, keys: json.keys || {}, confirm };
}

export class PushPanel {
  constructor() {
    this.line = errorLine();
    this.state = h("p", { class: "push-state", "aria-live": "polite" }, T.LOADING);
    this.toggle = h("input", { type: "checkbox", role: "switch", class: "push-switch", disabled: true });
    this.toggle.addEventListener("change", () => this.switched());
    this.test = h("button", { type: "button", class: "ghost push-test", disabled: true }, T.PUSH_TEST);
    this.test.addEventListener("click", () => this.sendTest());
    this.el = h(
      "div",
      { class: "push-panel" },
      h("h3", {}, T.PUSH),
      h("p", { class: "muted" }, T.PUSH_NOTE),
      h("label", { class: "switch-row" }, this.toggle, T.PUSH_ON_THIS_BROWSER),
      this.state,
      h("div", { class: "push-actions" }, this.test),
      this.line,
    );
    this.key = "";
    this.look();
  }

  async look() {
    if (!supported()) return this.showState(T.PUSH_UNSUPPORTED, false, false);
    try {
      const answer = await get("/api/push/key");
      this.key = typeof answer?.key === "string" ? answer.key : "";
    } catch (e) {
      return this.showState(e.message, false, false);
    }
    const sub = await currentSubscription().catch(() => null);
    this.showState(sub ? T.PUSH_IS_ON : T.PUSH_IS_OFF, Boolean(sub), true);
  }

  showState(message, on, usable) {
    replaceChildren(this.state, message);
    this.state.dataset.state = on ? "on" : "off";
    this.toggle.checked = on;
    this.toggle.disabled = !usable;
    this.test.disabled = !usable || !on;
  }

  async subscribe() {
    if ((await Notification.requestPermission()) !== "granted") throw new Error(T.PUSH_BLOCKED);
    let sub;
    try {
      const reg = await activeRegistration();
      sub = await reg.pushManager.getSubscription();
      if (!sub) sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: base64urlBytes(this.key) });
    } catch (e) {
      // The browser's own refusal comes in its words, often English: said in ours, with
      // its words kept as the detail.
      throw new Error(T.PUSH_REFUSED(e instanceof Error ? e.message : String(e)));
    }
    await post("/api/push/subscribe", subscriptionBody(sub, true));
    return sub;
  }

  async unsubscribe() {
    const sub = await currentSubscription();
    await post("/api/push/unsubscribe", {});
    if (sub) await sub.unsubscribe().catch(() => false);
  }

  async switched() {
    const on = this.toggle.checked;
    const done = await working(this.line, this.test, T.PUSH_WORKING, [this.toggle], async () => {
      if (on) await this.subscribe();
      else await this.unsubscribe();
      return true;
    });
    if (done) this.showState(on ? T.PUSH_TURNED_ON : T.PUSH_IS_OFF, on, true);
    else this.showState(on ? T.PUSH_IS_OFF : T.PUSH_IS_ON, !on, true);
  }

  // The server sends its test note to a subscription it has not seen before: the
  // subscription is taken off and handed over again.
  async sendTest() {
    const done = await working(this.line, this.test, T.PUSH_WORKING, [this.toggle], async () => {
      const sub = await currentSubscription();
      if (!sub) throw new Error(T.PUSH_IS_OFF);
      await post("/api/push/unsubscribe", {});
      await post("/api/push/subscribe", subscriptionBody(sub, true));
      return true;
    });
    if (done) this.showState(T.PUSH_TEST_SENT, true, true);
  }
}
