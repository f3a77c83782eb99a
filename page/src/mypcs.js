// My PCs: the account's other PCs with their state; opening one pairs it first (both
// screens show the same six-digit match code and the other PC allows or refuses), then
// opens a window onto it; forgetting it. Requests from other PCs to be let in wait here for
// an answer, and conversations that PCs exchanged messages in are listed under each PC.
import { get, post } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import { countdown, openAddress, screenFrame, text } from "./panels.js";
import * as T from "./texts.js";

const TICK = 1000; // ms between two redraws of the requests' time left

function pcPath(id, action) {
  return `/api/my-pcs/${encodeURIComponent(id)}/${action}`;
}

// What an outgoing pairing shows beside its PC.
function openingLine(opening) {
  if (!opening || typeof opening !== "object") return null;
  const state = text(opening.state);
  const parts = [];
  if (state === "connecting") parts.push(h("span", { class: "spinner", "aria-hidden": "true" }), T.PC_CONNECTING);
  else if (state === "waiting") parts.push(T.PC_MATCH_HINT, " ", h("strong", { class: "match-code" }, text(opening.code)));
  else if (state === "allowed") parts.push(T.PC_ALLOWED);
  else if (state === "refused") parts.push(T.PC_REFUSED);
  else if (state === "failed") parts.push(text(opening.error) || T.PC_FAILED);
  return h("p", { class: state === "failed" || state === "refused" ? "pc-opening error-text" : "pc-opening", "data-state": state }, parts);
}

export class MyPCsScreen {
  constructor({ back }) {
    this.title = T.MY_PCS;
    this.line = errorLine();
    this.view = null;
    this.model = null;
    this.shown = "";
    this.requests = h("div", { class: "pc-requests", "aria-live": "polite" });
    this.list = h("div", { class: "pc-list" });
    this.refresh = h("button", { type: "button", class: "ghost pc-refresh" }, T.REFRESH);
    this.refresh.addEventListener("click", () => this.load(true));
    this.el = screenFrame("my-pcs", T.MY_PCS, back, h("div", { class: "worklog-tools" }, h("p", { class: "muted" }, T.MY_PCS_NOTE), this.refresh), this.line, this.requests, this.list);
    this.timer = setInterval(() => this.tick(), TICK);
    this.load(false);
  }

  async load(fresh) {
    const view = await working(this.line, this.refresh, T.LOADING, [], () => get("/api/my-pcs" + (fresh ? "?refresh=1" : "")));
    if (view) this.show(view);
  }

  update(model) {
    this.model = model;
    const view = model?.views?.myComputers;
    if (view && typeof view === "object") this.show(view);
  }

  show(view) {
    const key = JSON.stringify(view) + (this.model ? this.model.version : "");
    if (key === this.shown) return;
    this.shown = key;
    this.view = view;
    const focused = this.el.contains(document.activeElement) ? document.activeElement.dataset.focusKey : "";
    this.renderRequests();
    this.renderList();
    if (focused) this.el.querySelector(`[data-focus-key="${CSS.escape(focused)}"]`)?.focus();
  }

  tick() {
    for (const el of this.requests.querySelectorAll("[data-expires]")) {
      el.textContent = T.PC_REQUEST_LEFT(countdown(Number(el.dataset.expires) - Date.now()));
    }
  }

  renderRequests() {
    const requests = Array.isArray(this.view?.requests) ? this.view.requests : [];
    replaceChildren(
      this.requests,
      requests.length
        ? [
            h("h3", {}, T.PC_REQUESTS),
            requests.map((r) => {
              const id = text(r?.id);
              const line = errorLine();
              const allow = h("button", { type: "button", class: "primary pc-allow", "data-focus-key": `allow:${id}` }, T.PC_ALLOW);
              const deny = h("button", { type: "button", class: "ghost pc-deny", "data-focus-key": `deny:${id}` }, T.PC_DENY);
              const answer = (button, ok) =>
                working(line, button, T.PC_ANSWERING, [allow, deny], () => post(`/api/pc-requests/${encodeURIComponent(id)}`, { allow: ok }));
              allow.addEventListener("click", () => answer(allow, true));
              deny.addEventListener("click", () => answer(deny, false));
              const expires = Number(r?.expires) || 0;
              return h(
                "article",
                { class: "pc-request", "data-request": id },
                h("p", {}, T.PC_REQUEST_TEXT(text(r?.name))),
                h("p", { class: "match-line" }, T.PC_MATCH_CHECK, " ", h("strong", { class: "match-code" }, text(r?.code))),
                h("small", { class: "muted", "data-expires": String(expires) }, T.PC_REQUEST_LEFT(countdown(expires - Date.now()))),
                h("div", { class: "pc-actions" }, allow, deny),
                line,
              );
            }),
          ]
        : null,
    );
  }

  // The conversations that exchanged messages with the PC of this host id.
  linked(host) {
    const out = [];
    if (!this.model || !host) return out;
    for (const id of this.model.order) {
      const c = this.model.sessions.get(id);
      const link = c?.pcLinks?.[host];
      if (link && typeof link === "object") out.push(c);
    }
    return out;
  }

  renderList() {
    const view = this.view;
    if (!view) return;
    if (view.signedIn !== true) {
      replaceChildren(this.list, h("p", {}, T.PC_SIGN_IN_FIRST, " ", h("a", { href: "#/account" }, T.ACCOUNT)));
      return;
    }
    const pcs = Array.isArray(view.pcs) ? view.pcs : [];
    if (!pcs.length) {
      replaceChildren(this.list, h("p", { class: "muted" }, T.PC_NONE));
      return;
    }
    replaceChildren(this.list, h("ul", { class: "pc-rows" }, pcs.map((pc) => this.pcRow(pc))));
  }

  pcRow(pc) {
    const id = text(pc?.id);
    const name = text(pc?.name) || T.PC_NO_NAME;
    const line = errorLine();
    const state = pc?.this ? "this" : pc?.online ? "online" : "offline";
    const badges = [h("span", { class: `state-badge pc-state-${state}` }, T.PC_STATE[state])];
    if (pc?.paired) badges.push(h("span", { class: "state-badge" }, T.PC_PAIRED));
    if (pc?.keyChanged) badges.push(h("span", { class: "state-badge warn" }, T.PC_KEY_CHANGED));
    const actions = [];
    if (!pc?.this) {
      const open = h("button", { type: "button", class: "primary pc-open", "data-focus-key": `open:${id}` }, pc?.paired ? T.PC_OPEN : T.PC_PAIR);
      open.addEventListener("click", async () => {
        const answer = await working(line, open, T.PC_OPENING, [], () => post(pcPath(id, "open"), {}));
        if (!answer) return;
        if (typeof answer.url === "string" && answer.url) {
          if (!openAddress(answer.url, text(answer.name) || name)) line.set(T.PC_BAD_ADDRESS);
        } else this.show(answer);
      });
      actions.push(open);
      if (pc?.paired || pc?.opening) {
        const forget = h("button", { type: "button", class: "ghost danger pc-forget", "data-focus-key": `forget:${id}` }, T.PC_FORGET);
        forget.addEventListener("click", async () => {
          if (!confirm(T.PC_FORGET_CONFIRM(name))) return;
          const view = await working(line, forget, T.PC_FORGETTING, [], () => post(pcPath(id, "forget"), {}));
          if (view) this.show(view);
        });
        actions.push(forget);
      }
    }
    const conversations = this.linked(text(pc?.host));
    return h(
      "li",
      { class: "pc-row", "data-pc": id, "data-state": state },
      h("div", { class: "pc-head" }, h("span", { class: "pc-name" }, name), badges),
      openingLine(pc?.opening),
      conversations.length
        ? h(
            "div",
            { class: "pc-conversations" },
            h("small", { class: "muted" }, T.PC_CONVERSATIONS),
            h(
              "ul",
              {},
              conversations.map((c) => h("li", {}, h("a", { href: "#/c/" + encodeURIComponent(c.id) }, text(c.title) || T.NEW_CONVERSATION))),
            ),
          )
        : null,
      actions.length ? h("div", { class: "pc-actions" }, actions) : null,
      line,
    );
  }

  dispose() {
    clearInterval(this.timer);
    replaceChildren(this.el);
  }
}
