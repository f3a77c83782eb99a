// The relay link: the address (and token) of the relay server that phones and other PCs
// reach this PC through, switched on or off, with the link's state and this PC's host id;
// and, below it, notifications on this browser.
import { post } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import { PushPanel } from "./push.js";
import { screenFrame, text } from "./panels.js";
import * as T from "./texts.js";

export class RelayScreen {
  constructor({ back }) {
    this.title = T.RELAY;
    this.line = errorLine();
    this.shown = "";
    this.shownUrl = null;
    this.status = h("div", { class: "relay-status", "aria-live": "polite" });
    this.url = h("input", { type: "url", name: "relay-url", autocomplete: "off", spellcheck: "false", id: "relay-url" });
    this.token = h("input", { type: "password", name: "relay-token", autocomplete: "off", id: "relay-token" });
    this.save = h("button", { type: "submit", class: "primary relay-save" }, T.RELAY_SAVE);
    this.off = h("button", { type: "button", class: "ghost relay-off" }, T.RELAY_OFF);
    this.useDefault = h("button", { type: "button", class: "ghost relay-default" }, T.RELAY_DEFAULT);
    const form = h(
      "form",
      { class: "relay-form" },
      h("label", { for: "relay-url" }, T.RELAY_URL),
      this.url,
      h("label", { for: "relay-token" }, T.RELAY_TOKEN),
      this.token,
      h("div", { class: "relay-actions" }, this.save, this.off, this.useDefault),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.send(this.save, { url: this.url.value.trim(), token: this.token.value });
    });
    this.off.addEventListener("click", () => this.send(this.off, { url: "" }));
    this.useDefault.addEventListener("click", () => this.send(this.useDefault, { useDefault: true }));
    this.push = new PushPanel();
    this.el = screenFrame("relay", T.RELAY, back, h("p", { class: "muted" }, T.RELAY_NOTE), this.status, form, this.line, this.push.el);
  }

  update(model) {
    const view = model?.views?.relay;
    if (view && typeof view === "object") this.show(view, false);
  }

  show(view, fromAnswer) {
    const key = JSON.stringify(view);
    if (key === this.shown && !fromAnswer) return;
    // The address field follows the server's address when that changes, and leaves what
    // the user is typing alone otherwise.
    const url = text(view.url);
    if (fromAnswer || (url !== this.shownUrl && document.activeElement !== this.url)) this.url.value = url;
    this.shownUrl = url;
    this.shown = key;
    if (view.configured !== true) {
      replaceChildren(this.status, h("p", { class: "relay-state", "data-state": "off" }, T.RELAY_IS_OFF));
      return;
    }
    const connected = view.connected === true;
    const error = text(view.error);
    replaceChildren(
      this.status,
      h("p", { class: "relay-state", "data-state": connected ? "connected" : "disconnected" }, h("span", { class: `state-badge ${connected ? "state-ready" : ""}` }, connected ? T.RELAY_CONNECTED : T.RELAY_DISCONNECTED)),
      h(
        "dl",
        { class: "relay-facts" },
        h("dt", {}, T.RELAY_URL),
        h("dd", {}, text(view.url)),
        h("dt", {}, T.RELAY_HOST),
        h("dd", { class: "relay-host" }, h("code", {}, text(view.host) || "—")),
        h("dt", {}, T.RELAY_KEY),
        h("dd", {}, h("code", { class: "relay-key" }, text(view.key) || "—")),
        h("dt", {}, T.RELAY_PHONES),
        h("dd", {}, String(Number(view.phones) || 0)),
      ),
      error ? h("p", { class: "error-text", role: "alert" }, error) : null,
    );
  }

  async send(button, body) {
    const view = await working(this.line, button, T.SAVING, [this.save, this.off, this.useDefault].filter((b) => b !== button), () => post("/api/relay", body));
    if (view && typeof view === "object") {
      this.token.value = "";
      this.show(view, true);
    }
  }

  dispose() {
    replaceChildren(this.el);
  }
}
