// The paired devices: each with its name, model, last use and whether it gets
// notifications; renaming and revoking one (a revoked device's open pages close at once);
// and a new pairing code for a phone, with the time it stays valid counting down.
import { api, get, post } from "./api.js";
import { acting, errorLine, h, replaceChildren, working } from "./dom.js";
import { countdown, dateTime, screenFrame, text } from "./panels.js";
import * as T from "./texts.js";

const TICK = 1000; // ms between two redraws of the code's time left
const CODE_LOOK = 5000; // ms between two looks at the list while a code is valid

function deviceKind(d) {
  if (d?.admin === true) return T.DEVICE_ADMIN;
  if (d?.computer === true) return T.DEVICE_COMPUTER;
  return T.DEVICE_PHONE;
}

export class DevicesScreen {
  constructor({ back }) {
    this.title = T.DEVICES;
    this.line = errorLine();
    this.devices = [];
    this.me = "";
    this.renaming = "";
    this.code = null; // {code, expires} while a pairing code is shown
    this.list = h("div", { class: "device-list", "aria-live": "polite" });
    this.codeBox = h("div", { class: "pairing-code-box", "aria-live": "polite" });
    this.mint = h("button", { type: "button", class: "primary pairing-code-new" }, T.PAIRING_CODE_NEW);
    this.mint.addEventListener("click", () => this.newCode());
    this.el = screenFrame(
      "devices",
      T.DEVICES,
      back,
      h("p", { class: "muted" }, T.DEVICES_NOTE),
      this.line,
      this.list,
      h("h3", {}, T.PAIRING_CODE_TITLE),
      h("p", { class: "muted" }, T.PAIRING_CODE_NOTE),
      this.mint,
      this.codeBox,
    );
    this.timer = setInterval(() => this.tick(), TICK);
    this.lookedAt = 0;
    this.load();
  }

  update() {}

  async load() {
    try {
      if (!this.me) {
        const state = await get("/api/state");
        this.me = text(state?.deviceId);
      }
      const list = await get("/api/devices");
      this.devices = Array.isArray(list) ? list : [];
      this.line.set("");
      this.render();
    } catch (e) {
      this.line.set(e.message);
    }
  }

  render() {
    if (this.renaming && this.list.contains(document.activeElement)) return;
    replaceChildren(
      this.list,
      this.devices.length ? h("ul", { class: "device-rows" }, this.devices.map((d) => this.row(d))) : h("p", { class: "muted" }, T.DEVICES_NONE),
    );
  }

  row(d) {
    const id = text(d?.id);
    const line = errorLine();
    const mine = id === this.me;
    const label = text(d?.label) || T.DEVICE_NO_NAME;
    const facts = [
      deviceKind(d),
      text(d?.model) ? T.DEVICE_MODEL(text(d.model)) : "",
      dateTime(d?.usedAt) ? T.DEVICE_USED(dateTime(d.usedAt)) : dateTime(d?.createdAt) ? T.DEVICE_PAIRED_AT(dateTime(d.createdAt)) : "",
    ].filter(Boolean);
    const notifications = d?.notifications === true;
    const rename = h("button", { type: "button", class: "ghost device-rename" }, T.DEVICE_RENAME);
    const actions = h("div", { class: "device-actions" }, rename);
    if (!mine) {
      const revoke = h("button", { type: "button", class: "ghost danger device-revoke" }, T.DEVICE_REVOKE);
      revoke.addEventListener("click", async () => {
        if (!confirm(T.DEVICE_REVOKE_CONFIRM(label))) return;
        const done = await working(line, revoke, T.DEVICE_REVOKING, [rename], () => api("DELETE", "/api/devices/" + encodeURIComponent(id)));
        if (done) this.load();
      });
      actions.append(revoke);
    }
    const item = h(
      "li",
      { class: "device-row", "data-device": id },
      h(
        "div",
        { class: "device-head" },
        h("span", { class: "device-name" }, label),
        mine ? h("span", { class: "state-badge" }, T.DEVICE_THIS) : null,
        h("span", { class: `state-badge notify-${notifications ? "on" : "off"}` }, notifications ? T.DEVICE_NOTIFY_ON : T.DEVICE_NOTIFY_OFF),
      ),
      h("small", { class: "muted" }, facts.join(" · ")),
      actions,
      line,
    );
    rename.addEventListener("click", () => this.renameForm(d, item, line));
    if (this.renaming === id) this.renameForm(d, item, line);
    return item;
  }

  renameForm(d, item, line) {
    const id = text(d?.id);
    this.renaming = id;
    const input = h("input", { type: "text", maxlength: "50", class: "device-label", "aria-label": T.DEVICE_NEW_NAME, autocomplete: "off" });
    input.value = text(d?.label);
    const save = h("button", { type: "submit", class: "primary" }, T.SAVE);
    const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const form = h("form", { class: "inline-form device-rename-form" }, input, save, cancel);
    cancel.addEventListener("click", () => {
      this.renaming = "";
      this.render();
    });
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!input.value.trim()) return line.set(T.DEVICE_NAME_NEEDED);
      const list = await working(line, save, T.SAVING, [cancel], () => post("/api/devices/" + encodeURIComponent(id), { label: input.value }));
      if (!Array.isArray(list)) return;
      this.renaming = "";
      this.devices = list;
      this.render();
    });
    item.querySelector(".device-actions").replaceWith(form);
    input.focus();
  }

  async newCode() {
    const answer = await working(this.line, this.mint, T.PAIRING_CODE_MAKING, [], () => post("/api/pairing-code", {}));
    if (!answer || typeof answer.code !== "string") return;
    this.code = { code: answer.code, expires: Number(answer.expires) || 0 };
    replaceChildren(
      this.codeBox,
      h("div", { class: "pairing-code", "aria-label": T.PAIRING_CODE_TITLE }, answer.code),
      h("p", { class: "pairing-code-left", role: "timer" }, T.PAIRING_CODE_LEFT(countdown(this.code.expires - Date.now()))),
    );
  }

  tick() {
    if (!this.code) return;
    const left = this.code.expires - Date.now();
    const el = this.codeBox.querySelector(".pairing-code-left");
    if (left <= 0) {
      this.code = null;
      replaceChildren(this.codeBox, h("p", { class: "muted pairing-code-expired" }, T.PAIRING_CODE_EXPIRED));
      return;
    }
    if (el) el.textContent = T.PAIRING_CODE_LEFT(countdown(left));
    // A phone that pairs with the code shows up in the list without a reload.
    if (Date.now() - this.lookedAt >= CODE_LOOK) {
      this.lookedAt = Date.now();
      acting(null, [], () => this.load());
    }
  }

  dispose() {
    clearInterval(this.timer);
    replaceChildren(this.el);
  }
}
