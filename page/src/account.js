// The product account: signed out, the sign-in opens the account server's address in a
// new tab and the screen waits for the feed to show the account; signed in, a card with
// the name, email and picture, and the sign-out. The account server's refusals are shown
// as the server words them.
import { post } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import { safeHref } from "./markdown.js";
import { openAddress, screenFrame, text } from "./panels.js";
import * as T from "./texts.js";

// The account's picture, or its initial where the picture cannot be shown (the page only
// loads images from its own server).
export function avatar(account, className = "avatar") {
  const name = text(account?.name) || text(account?.email) || "?";
  const initial = h("span", { class: className, "aria-hidden": "true" }, [...name][0].toUpperCase());
  const src = safeHref(account?.picture);
  if (!src || new URL(src).origin !== location.origin) return initial;
  const img = h("img", { class: className, src, alt: "" });
  img.addEventListener("error", () => img.replaceWith(initial));
  return img;
}

export class AccountScreen {
  constructor({ back }) {
    this.title = T.ACCOUNT;
    this.line = errorLine();
    this.card = h("div", { class: "account-card", "aria-live": "polite" });
    this.shown = "";
    this.address = ""; // the sign-in address while one is under way
    this.el = screenFrame("account", T.ACCOUNT, back, h("p", { class: "muted" }, T.ACCOUNT_NOTE), this.card, this.line);
  }

  update(model) {
    const view = model?.views?.brevantAccount;
    if (!view || typeof view !== "object") return;
    const key = JSON.stringify(view);
    if (key === this.shown) return;
    this.shown = key;
    if (!view.waiting) this.address = "";
    const focused = this.card.contains(document.activeElement) ? document.activeElement.dataset.action : "";
    this.render(view);
    if (focused) this.card.querySelector(`[data-action="${focused}"]`)?.focus();
  }

  render(view) {
    if (view.signedIn) {
      const account = view.account && typeof view.account === "object" ? view.account : {};
      const signOut = h("button", { type: "button", class: "ghost", "data-action": "sign-out" }, T.SIGN_OUT);
      signOut.addEventListener("click", () => this.act(signOut, T.SIGNING_OUT, { action: "sign-out" }));
      const remove = h("button", { type: "button", class: "ghost danger", "data-action": "delete" }, T.DELETE_ACCOUNT);
      remove.addEventListener("click", () => {
        if (confirm(T.DELETE_ACCOUNT_CONFIRM)) this.act(remove, T.DELETING_ACCOUNT, { action: "delete" });
      });
      replaceChildren(
        this.card,
        h(
          "div",
          { class: "account-who", "data-state": "signed-in" },
          avatar(account),
          h("div", {}, h("div", { class: "account-name" }, text(account.name) || T.ACCOUNT_NO_NAME), h("div", { class: "muted account-email" }, text(account.email))),
        ),
        h("div", { class: "account-actions" }, signOut, remove),
      );
      return;
    }
    const start = h("button", { type: "button", class: "primary", "data-action": "start" }, T.SIGN_IN_GOOGLE);
    start.addEventListener("click", () => this.start(start));
    const parts = [h("p", {}, view.required ? T.ACCOUNT_REQUIRED : T.ACCOUNT_SIGNED_OUT)];
    if (view.waiting) {
      const cancel = h("button", { type: "button", class: "ghost", "data-action": "cancel" }, T.CANCEL);
      cancel.addEventListener("click", () => this.act(cancel, T.CANCELLING, { action: "cancel" }));
      const href = safeHref(this.address);
      parts.push(
        h("p", { class: "progress-line", "data-state": "waiting" }, h("span", { class: "spinner", "aria-hidden": "true" }), T.ACCOUNT_WAITING),
        href ? h("a", { class: "sign-in-link", href, target: "_blank", rel: "noopener noreferrer" }, T.ACCOUNT_OPEN_AGAIN) : null,
        h("div", { class: "account-actions" }, cancel),
      );
    } else {
      parts.push(h("div", { class: "account-actions" }, start));
    }
    replaceChildren(this.card, h("div", { "data-state": view.waiting ? "waiting" : "signed-out" }, parts));
  }

  async start(button) {
    const answer = await working(this.line, button, T.SIGN_IN_STARTING, [], () => post("/api/brevant-account", { action: "start" }));
    if (!answer || !safeHref(answer.url)) return;
    this.address = answer.url;
    openAddress(answer.url);
    // The feed shows the attempt as waiting; until then the screen shows it from here.
    this.shown = "";
    this.render({ signedIn: false, waiting: true });
  }

  async act(button, label, body) {
    const view = await working(this.line, button, label, [], () => post("/api/brevant-account", body));
    if (view && typeof view === "object") this.update({ views: { brevantAccount: view } });
  }

  dispose() {
    replaceChildren(this.el);
  }
}
