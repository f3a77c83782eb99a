// The agents screen: for Claude and Codex, whether they are signed in, their sign-in flows
// (Claude: open the address, paste the code; Codex: the device code and its address), the
// installed programs' versions with "check for updates", the install of a program that is
// missing (what it downloads, and the command to install it by hand), and the subscription
// usage meters. Everything shown follows the feed's account and program views.
import { get, post } from "./api.js";
import { agentState } from "./create.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import { safeHref } from "./markdown.js";
import { signInWords } from "./signinwords.js";
import * as T from "./texts.js";

const PROVIDERS = ["claude", "codex"];
const POLL = 1000; // ms between two looks at a sign-in under way
const RUNNING = new Set(["starting", "waiting", "verifying", "busy"]);

function when(iso) {
  if (typeof iso !== "string" || !iso) return "";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString("ko-KR", { dateStyle: "short", timeStyle: "short" });
}

// One agent's sign-in: the view the server gives for it, asked again while it runs.
class SignIn {
  constructor(provider, onDone) {
    this.provider = provider;
    this.route = provider === "claude" ? "/api/claude-login" : "/api/codex-login";
    this.onDone = onDone;
    this.view = { status: "idle" };
    this.timer = null;
    this.line = errorLine();
    const set = this.line.set;
    this.line.set = (message) => set(signInWords(message, "card"));
    this.box = h("div", { class: "sign-in", "data-agent": provider, "aria-live": "polite" });
    this.startButton = h("button", { type: "button", class: "primary sign-in-start" }, T.SIGN_IN);
    this.startButton.addEventListener("click", () => this.start());
    this.el = h("div", { class: "sign-in-area" }, this.startButton, this.box, this.line);
  }

  async start() {
    const view = await working(this.line, this.startButton, T.SIGN_IN_STARTING, [], () => post(this.route, { action: "start" }));
    if (view) this.show(view);
  }

  async look() {
    this.timer = null;
    try {
      this.show(await get(this.route));
    } catch (e) {
      this.line.set(e.message);
      // A sign-in under way is asked after again; a refusal (not the admin PC) is not.
      if (RUNNING.has(this.view.status) && e.status !== 403) this.poll();
    }
  }

  poll() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.look(), POLL);
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  show(view) {
    const next = view && typeof view === "object" ? view : { status: "idle" };
    const status = typeof next.status === "string" ? next.status : "idle";
    const running = RUNNING.has(status);
    // A look that finds the sign-in as it was changes nothing on screen: redrawing would empty
    // a code the user is typing and move their focus once a second.
    const text = JSON.stringify(next);
    if (text === this.shown) {
      if (running) this.poll();
      return;
    }
    this.shown = text;
    const focused = this.box.contains(document.activeElement) ? document.activeElement.className : "";
    const typed = this.box.querySelector(".sign-in-code")?.value || "";
    this.view = next;
    this.startButton.hidden = running;
    this.box.dataset.status = status;
    const cancel = h("button", { type: "button", class: "ghost sign-in-cancel" }, T.CANCEL);
    cancel.addEventListener("click", async () => {
      const body = this.provider === "claude" ? { action: "cancel", id: this.view.id || "" } : { action: "cancel" };
      const reply = await working(this.line, cancel, T.CANCELLING, [], () => post(this.route, body));
      if (reply) this.show(reply);
    });
    const parts = [];
    if (status === "starting" || status === "busy") {
      parts.push(h("p", { class: "progress-line" }, h("span", { class: "spinner", "aria-hidden": "true" }), status === "busy" ? T.SIGN_IN_BUSY : T.SIGN_IN_PREPARING));
    } else if (status === "waiting" && this.provider === "claude") {
      const href = safeHref(this.view.url);
      const code = h("input", { type: "text", class: "sign-in-code", autocomplete: "off", spellcheck: "false", "aria-label": T.SIGN_IN_CODE, placeholder: T.SIGN_IN_CODE });
      code.value = typed;
      const send = h("button", { type: "submit", class: "primary" }, T.SEND_CODE);
      const form = h("form", { class: "code-form" }, code, send);
      form.addEventListener("submit", async (e) => {
        e.preventDefault();
        if (!code.value.trim()) return this.line.set(T.SIGN_IN_CODE_NEEDED);
        const reply = await working(this.line, send, T.VERIFYING, [cancel], () => post(this.route, { action: "code", id: this.view.id || "", code: code.value }));
        if (reply) this.show(reply);
      });
      parts.push(
        h("p", {}, T.CLAUDE_SIGN_IN_STEPS),
        href ? h("a", { class: "sign-in-link", href, target: "_blank", rel: "noopener noreferrer" }, T.OPEN_SIGN_IN_PAGE) : h("p", { class: "progress-line" }, h("span", { class: "spinner", "aria-hidden": "true" }), T.SIGN_IN_PREPARING),
        href ? form : null,
      );
    } else if (status === "waiting") {
      const href = safeHref(this.view.verificationUrl);
      parts.push(
        h("p", {}, T.CODEX_SIGN_IN_STEPS),
        h("div", { class: "device-code", "aria-label": T.DEVICE_CODE }, typeof this.view.userCode === "string" ? this.view.userCode : ""),
        href ? h("a", { class: "sign-in-link", href, target: "_blank", rel: "noopener noreferrer" }, T.OPEN_SIGN_IN_PAGE) : null,
        h("p", { class: "progress-line muted" }, h("span", { class: "spinner", "aria-hidden": "true" }), T.SIGN_IN_WAITING),
      );
    } else if (status === "verifying") {
      parts.push(h("p", { class: "progress-line" }, h("span", { class: "spinner", "aria-hidden": "true" }), T.VERIFYING));
    } else if (status === "success") {
      parts.push(h("p", { class: "ok-text" }, T.SIGN_IN_DONE));
    } else if (status === "cancelled") {
      parts.push(h("p", { class: "muted" }, T.SIGN_IN_CANCELLED));
    }
    if (typeof this.view.error === "string" && this.view.error) parts.push(h("p", { class: "error-text", role: "alert" }, signInWords(this.view.error, "card")));
    if (running) parts.push(h("div", { class: "sign-in-actions" }, cancel));
    replaceChildren(this.box, parts);
    if (focused) this.box.querySelector("." + focused.split(" ")[0])?.focus();
    if (running) this.poll();
    else {
      this.stop();
      if (status === "success") this.onDone();
    }
  }
}

export class AgentsScreen {
  constructor({ back }) {
    this.title = T.AGENTS_SCREEN;
    this.signIns = new Map(PROVIDERS.map((p) => [p, new SignIn(p, () => this.loadUsage(p))]));
    this.cards = new Map();
    this.checkLine = errorLine();
    this.checkButton = h("button", { type: "button", class: "secondary program-check" }, T.CHECK_UPDATES);
    this.checkButton.addEventListener("click", () => this.check(this.checkButton, T.CHECKING_PROGRAMS));
    this.checking = null; // the programs' check times when a check was asked for
    this.passButton = null; // the button that asked for it: check or install
    this.states = new Map(); // each agent's state as last shown
    this.list = h("div", { class: "agent-cards" });
    for (const p of PROVIDERS) {
      const card = {
        state: h("span", { class: "state-badge" }),
        account: h("p", { class: "account-line muted" }),
        program: h("p", { class: "program-line" }),
        usage: h("div", { class: "usage", "aria-live": "polite" }),
        usageLine: errorLine(),
        installAbout: h("p", { class: "install-about" }),
        installButton: h("button", { type: "button", class: "primary program-install" }, T.INSTALL),
      };
      card.installButton.addEventListener("click", () => this.check(card.installButton, T.INSTALLING));
      card.install = h(
        "div",
        { class: "install-area", hidden: true },
        card.installAbout,
        h("div", { class: "install-actions" }, card.installButton),
        h(
          "details",
          { class: "install-manual" },
          h("summary", {}, T.INSTALL_MANUAL),
          h("p", {}, T.INSTALL_MANUAL_STEPS),
          h("pre", { class: "install-command", tabindex: "0", "aria-label": T.INSTALL_MANUAL }, T.INSTALL_COMMAND[p]),
        ),
      );
      const refresh = h("button", { type: "button", class: "ghost small usage-refresh" }, T.REFRESH);
      refresh.addEventListener("click", () => working(card.usageLine, refresh, T.LOADING, [], () => this.loadUsage(p, true)));
      card.el = h(
        "article",
        { class: "agent-card", "data-agent": p, "aria-labelledby": `agent-${p}-title` },
        h("h3", { id: `agent-${p}-title` }, T.AGENTS[p], " ", card.state),
        card.account,
        card.program,
        card.install,
        this.signIns.get(p).el,
        (card.usageHead = h("div", { class: "usage-head" }, h("h4", {}, T.USAGE), refresh)),
        card.usage,
        card.usageLine,
      );
      this.cards.set(p, card);
      this.list.append(card.el);
    }
    this.el = h(
      "section",
      { class: "screen-page agents", "aria-labelledby": "agents-title" },
      h(
        "header",
        { class: "page-head" },
        h("button", { type: "button", class: "ghost back", "aria-label": T.BACK_TO_LIST, onclick: back }, "←"),
        h("h2", { id: "agents-title" }, T.AGENTS_SCREEN),
      ),
      h(
        "div",
        { class: "page-body" },
        this.list,
        h("div", { class: "program-check-row" }, this.checkButton, h("small", { class: "muted check-about" }, T.CHECK_UPDATES_ABOUT), this.checkLine),
      ),
    );
    for (const p of PROVIDERS) {
      this.signIns.get(p).look();
      this.loadUsage(p);
    }
  }

  async loadUsage(p, raise = false) {
    const card = this.cards.get(p);
    let usage;
    try {
      usage = await get(`/api/usage/${p}`);
    } catch (e) {
      replaceChildren(card.usage, h("p", { class: "muted" }, signInWords(e.message, "card")));
      if (raise) throw e;
      return;
    }
    const buckets = Array.isArray(usage?.buckets) ? usage.buckets : [];
    const meters = [];
    for (const b of buckets) {
      for (const w of Array.isArray(b?.windows) ? b.windows : []) {
        const left = typeof w.remainingPercent === "number" ? Math.max(0, Math.min(100, Math.round(w.remainingPercent))) : null;
        const label = [buckets.length > 1 ? b.label : "", w.label].filter((x) => typeof x === "string" && x).join(" · ");
        const reset = when(w.resetsAt);
        meters.push(
          h(
            "div",
            { class: "meter-row" },
            h("span", { class: "meter-label" }, label),
            left === null ? null : h("meter", { min: "0", max: "100", value: String(left), "aria-label": `${label} ${T.REMAINING}` }),
            h("span", { class: "meter-value" }, left === null ? "" : `${T.REMAINING} ${left}%`),
            reset ? h("small", { class: "muted" }, `${T.RESETS_AT} ${reset}`) : null,
          ),
        );
      }
    }
    replaceChildren(card.usage, meters.length ? meters : h("p", { class: "muted" }, T.NO_USAGE));
  }

  // One upkeep pass over the programs, asked for by `button` (the check, or an agent's
  // install), which says `label` until every program has been looked at again.
  async check(button, label) {
    if (this.checking !== null) return;
    const programs = this.programs || {};
    this.checking = JSON.stringify(PROVIDERS.map((p) => programs[p]?.checkedAt || ""));
    this.passButton = button;
    this.passLabel = [...button.childNodes];
    for (const b of this.passButtons()) b.disabled = true;
    replaceChildren(button, h("span", { class: "spinner", "aria-hidden": "true" }), label);
    button.setAttribute("aria-busy", "true");
    this.checkLine.set("");
    try {
      await post("/api/programs/check", {});
    } catch (e) {
      this.checkLine.set(e.message);
      this.checkDone();
    }
  }

  passButtons() {
    return [this.checkButton, ...[...this.cards.values()].map((c) => c.installButton)];
  }

  checkDone() {
    this.checking = null;
    for (const b of this.passButtons()) b.disabled = false;
    if (this.passButton) {
      this.passButton.removeAttribute("aria-busy");
      replaceChildren(this.passButton, this.passLabel);
      this.passButton = null;
    }
  }

  update(model) {
    const views = model?.views || {};
    const programs = views.programs && typeof views.programs === "object" ? views.programs : {};
    this.programs = programs;
    for (const p of PROVIDERS) {
      const card = this.cards.get(p);
      const { state, text } = agentState(views.accounts, p, programs);
      card.el.dataset.state = state;
      const signIns = this.signIns.get(p);
      const signIn = signIns.startButton;
      if (!signIn.hasAttribute("aria-busy")) signIn.textContent = state === "ready" ? T.SIGN_IN_AGAIN : T.SIGN_IN;
      // No sign-in before the program is there: the install takes its place.
      const missing = state === "missing";
      signIns.el.hidden = missing;
      card.install.hidden = !missing;
      card.usageHead.hidden = card.usage.hidden = missing;
      const others = PROVIDERS.filter((o) => o !== p && typeof programs[o]?.version === "string" && programs[o].version).map((o) => T.AGENTS[o]);
      card.installAbout.textContent = T.INSTALL_ABOUT(T.AGENTS[p], others.join(", "));
      // A sign-in's answer from before the account changed no longer holds: it is asked again.
      const was = this.states.get(p);
      this.states.set(p, state);
      if (was !== undefined && was !== state && !RUNNING.has(signIns.view.status)) {
        signIns.line.set("");
        signIns.look();
      }
      card.state.className = "state-badge state-" + state;
      card.state.textContent = T.AGENT_STATE[state];
      const account = views.accounts?.[p];
      card.account.textContent =
        state === "ready"
          ? [account?.email, account?.plan].filter((x) => typeof x === "string" && x).join(" · ")
          : signInWords(text, "card");
      const program = programs[p] && typeof programs[p] === "object" ? programs[p] : {};
      const version = typeof program.version === "string" && program.version ? program.version : "";
      // An install under way, whoever started it, shows on the button that starts one.
      if (this.passButton !== card.installButton) {
        const installing = program.state === "installing";
        card.installButton.disabled = installing || this.checking !== null;
        if (installing) replaceChildren(card.installButton, h("span", { class: "spinner", "aria-hidden": "true" }), T.INSTALLING);
        else replaceChildren(card.installButton, T.INSTALL);
      }
      replaceChildren(
        card.program,
        missing && !version ? null : h("span", {}, `${T.VERSION} ${version || T.UNKNOWN_VERSION}`),
        program.state ? h("span", { class: "badge" }, T.PROGRAM_STATE[program.state] || program.state) : null,
        program.unsigned === true ? h("span", { class: "badge program-unsigned" }, T.PROGRAM_UNSIGNED) : null,
        program.deferred ? h("small", { class: "muted" }, T.PROGRAM_DEFERRED) : null,
        program.checkedAt ? h("small", { class: "muted" }, `${T.CHECKED_AT} ${when(program.checkedAt)}`) : null,
        typeof program.error === "string" && program.error ? h("span", { class: "error-text program-error" }, program.error) : null,
      );
    }
    // The check is done once every program has been looked at again.
    if (this.checking !== null) {
      const now = PROVIDERS.map((p) => programs[p]?.checkedAt || "");
      const before = JSON.parse(this.checking);
      if (now.every((t, i) => t && t !== before[i]) && !PROVIDERS.some((p) => programs[p]?.state)) this.checkDone();
    }
  }

  dispose() {
    for (const s of this.signIns.values()) s.stop();
  }
}
