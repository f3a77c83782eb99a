// How a conversation's agent runs, kept in sight: the composer's button that names the model
// and the permission and opens a small panel whose choices apply at once through the
// conversation's `settings` action, and the settings a new conversation will start with,
// which the create dialog offers.
import { get, post, sessionPath } from "./api.js";
import { errorLine, h, replaceChildren, setText } from "./dom.js";
import * as T from "./texts.js";

// The permissions that let the agent act without asking: marked so they stand out.
const UNGUARDED = new Set(["bypassPermissions", "full"]);
// The permission of a provider's first conversation, and the one it falls back to when the
// earlier choice is not carried over (a plan mode, or a value the provider lacks).
const FIRST = { claude: "bypassPermissions", codex: "full" };
const FALLBACK = { claude: "manual", codex: "workspace" };

let panels = 0;

// A catalog asked for within this long of the last answer is taken from that answer: every
// conversation opened shows its model's name, and going from one to the next asks once.
const CATALOG_KEPT = 60_000; // ms
const catalogs = new Map(); // provider -> {at, answer: promise}

export function loadCatalog(provider) {
  const p = provider === "codex" ? "codex" : "claude";
  const kept = catalogs.get(p);
  if (kept && Date.now() - kept.at < CATALOG_KEPT) return kept.answer;
  const answer = get(`/api/options/${p}`);
  catalogs.set(p, { at: Date.now(), answer });
  // A refusal is not kept: the next look asks again.
  answer.catch(() => catalogs.get(p)?.answer === answer && catalogs.delete(p));
  return answer;
}

const catalogModels = (catalog) => (Array.isArray(catalog?.models) ? catalog.models : []).filter((m) => m && typeof m.value === "string");
const catalogPermissions = (catalog) => (Array.isArray(catalog?.permissions) ? catalog.permissions : []).filter((p) => p && typeof p.value === "string");
const findModel = (catalog, value) => catalogModels(catalog).find((m) => m.value === value) || null;
const efforts = (model) => (model && Array.isArray(model.efforts) ? model.efforts.filter((e) => typeof e === "string") : []);

// What a model choice reads as: the catalog's label, and for the empty choice the default
// model's name beside "기본 모델".
export function modelLabel(catalog, value) {
  if (value) {
    const m = findModel(catalog, value);
    return m && typeof m.label === "string" && m.label ? m.label : value;
  }
  const d = findModel(catalog, typeof catalog?.defaultModel === "string" ? catalog.defaultModel : "");
  return d ? `${T.DEFAULT_MODEL} (${d.label || d.value})` : T.DEFAULT_MODEL;
}

export function permissionLabel(catalog, value) {
  const p = catalogPermissions(catalog).find((x) => x.value === value);
  if (p && typeof p.label === "string" && p.label) return p.label;
  return T.PERMISSIONS[value] || value || "";
}

// The settings a new conversation of `provider` gets, read off the conversations the page
// knows: those of the most recent earlier conversation of that provider (a model that left
// the catalog, or an effort the model lacks, dropped; a plan mode not carried over), or for
// the provider's first conversation the default model with full access.
export function startingSettings(conversations, provider, catalog) {
  let prior = null;
  let priorAt = "";
  for (const c of conversations) {
    if (!c || c.provider !== provider || c.kind === "agent" || c.deletedAt || c.archivedAt) continue;
    if (!c.settings || typeof c.settings !== "object") continue;
    const at = String(c.updatedAt || c.createdAt || "");
    if (!prior || at > priorAt) {
      prior = c.settings;
      priorAt = at;
    }
  }
  const model = prior && typeof prior.model === "string" && findModel(catalog, prior.model) ? prior.model : "";
  const chosen = findModel(catalog, model || (typeof catalog?.defaultModel === "string" ? catalog.defaultModel : ""));
  const effort = prior && efforts(chosen).includes(prior.effort) ? prior.effort : "";
  const values = catalogPermissions(catalog).map((p) => p.value);
  let permission;
  if (!prior) permission = FIRST[provider] || "";
  else if (prior.permission !== "plan" && values.includes(prior.permission)) permission = prior.permission;
  else permission = FALLBACK[provider] || "";
  return { model, effort, permission };
}

// The model select and the permission choices of a catalog, with `current` chosen.
function modelSelect(catalog, current, className) {
  const select = h(
    "select",
    { class: className, "aria-label": T.MODEL },
    h("option", { value: "" }, modelLabel(catalog, "")),
    catalogModels(catalog).map((m) => h("option", { value: m.value }, typeof m.label === "string" && m.label ? m.label : m.value)),
  );
  select.value = findModel(catalog, current) ? current : "";
  return select;
}

// The effort to keep when the model changes: the same one when the new model offers it.
function keptEffort(catalog, model, effort) {
  const chosen = findModel(catalog, model || (typeof catalog?.defaultModel === "string" ? catalog.defaultModel : ""));
  return effort && efforts(chosen).includes(effort) ? effort : "";
}

// The create dialog's part: model and permission for the chosen agent, the ones the new
// conversation would start with selected. `value()` gives the choice, or null while the
// catalog is not there.
export class StartSettings {
  constructor(conversations) {
    this.conversations = conversations;
    this.catalog = null;
    this.loading = 0;
    this.box = h("div", { class: "start-settings-body" }, StartSettings.waiting());
    this.el = h("fieldset", { class: "start-settings" }, h("legend", {}, T.RUN_SETTINGS), this.box);
  }

  // The model and permission fields with the permission's description under them; the same
  // layout while the catalog is asked for and after.
  static fields(model, permission, about) {
    return [h("label", { class: "field" }, h("span", {}, T.MODEL), model), h("label", { class: "field" }, h("span", {}, T.PERMISSION), permission), about];
  }

  // While the catalog is asked for, the fields stand in their places, disabled: the folders
  // below do not move when it arrives, under a click that is choosing one.
  static waiting() {
    const waitingSelect = (label) => h("select", { "aria-label": label, disabled: true }, h("option", {}, T.LOADING));
    return StartSettings.fields(waitingSelect(T.MODEL), waitingSelect(T.PERMISSION), h("small", { class: "muted permission-about" }));
  }

  async choose(provider) {
    const mine = ++this.loading;
    this.provider = provider;
    this.catalog = null;
    replaceChildren(this.box, StartSettings.waiting());
    let catalog;
    try {
      catalog = await loadCatalog(provider);
    } catch (e) {
      if (mine === this.loading) replaceChildren(this.box, h("p", { class: "muted" }, e.message));
      return;
    }
    if (mine !== this.loading) return;
    this.catalog = catalog;
    this.start = startingSettings(this.conversations(), provider, catalog);
    this.model = modelSelect(catalog, this.start.model, "start-model");
    this.permission = h(
      "select",
      { class: "start-permission", "aria-label": T.PERMISSION },
      catalogPermissions(catalog).map((p) => h("option", { value: p.value }, p.label || p.value)),
    );
    this.permission.value = this.start.permission;
    const about = h("small", { class: "muted permission-about" });
    const describe = () => {
      const p = catalogPermissions(catalog).find((x) => x.value === this.permission.value);
      about.textContent = typeof p?.description === "string" ? p.description : "";
      this.permission.classList.toggle("unguarded", UNGUARDED.has(this.permission.value));
    };
    this.permission.addEventListener("change", describe);
    describe();
    replaceChildren(this.box, StartSettings.fields(this.model, this.permission, about));
  }

  value() {
    if (!this.catalog) return null;
    const model = this.model.value;
    return { model, effort: keptEffort(this.catalog, model, model === this.start.model ? this.start.effort : ""), permission: this.permission.value };
  }
}

// The composer's button and panel for one conversation.
export class RunSettings {
  constructor(c) {
    this.c = c;
    this.catalog = null;
    const panelId = `run-settings-${++panels}`;
    this.label = h("span", { class: "run-settings-text" });
    this.button = h(
      "button",
      { type: "button", class: "ghost run-settings", "aria-expanded": "false", "aria-controls": panelId, title: T.RUN_SETTINGS },
      this.label,
    );
    this.button.addEventListener("click", () => this.toggle());
    // Not the composer's own error line, which says what became of a send.
    this.line = errorLine();
    this.line.className = "error-text run-settings-error";
    this.body = h("div", { class: "run-settings-body" }, h("p", { class: "muted" }, T.LOADING));
    const close = h("button", { type: "button", class: "ghost small" }, T.DISMISS);
    close.addEventListener("click", () => {
      this.close();
      this.button.focus();
    });
    this.panel = h(
      "div",
      { id: panelId, class: "run-settings-panel", role: "group", "aria-labelledby": panelId + "-title", hidden: true },
      h("div", { class: "run-settings-head" }, h("strong", { id: panelId + "-title" }, T.RUN_SETTINGS), close),
      this.body,
      this.line,
    );
    this.el = h("div", { class: "run-settings-box" }, this.button, this.panel);
    this.el.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !this.panel.hidden) {
        e.preventDefault();
        e.stopPropagation();
        this.close();
        this.button.focus();
      }
    });
    this.outside = (e) => {
      if (!this.el.contains(e.target)) this.close();
    };
    // Escape closes the panel also when focus has left it for the page.
    this.escape = (e) => {
      if (e.key !== "Escape" || e.defaultPrevented || this.el.contains(e.target)) return;
      this.close();
    };
    this.load();
  }

  async load() {
    const provider = this.c.provider === "codex" ? "codex" : "claude";
    try {
      this.catalog = await loadCatalog(provider);
    } catch (e) {
      if (!this.catalog) replaceChildren(this.body, h("p", { class: "muted" }, e.message));
      return;
    }
    this.shownKey = null;
    this.update(this.c);
  }

  settings() {
    const s = this.c.settings && typeof this.c.settings === "object" ? this.c.settings : {};
    return {
      model: typeof s.model === "string" ? s.model : "",
      effort: typeof s.effort === "string" ? s.effort : "",
      permission: typeof s.permission === "string" ? s.permission : "",
    };
  }

  update(c) {
    this.c = c;
    const s = this.settings();
    setText(this.label, `${modelLabel(this.catalog, s.model)} · ${permissionLabel(this.catalog, s.permission)}`);
    this.button.classList.toggle("unguarded", UNGUARDED.has(s.permission));
    // The choices are drawn again only when the settings changed, and never under the
    // user's hand.
    const key = JSON.stringify([s, Boolean(this.catalog)]);
    if (this.catalog && key !== this.shownKey && !this.panel.contains(document.activeElement)) {
      this.shownKey = key;
      this.render(s);
    }
  }

  render(s) {
    const catalog = this.catalog;
    const model = modelSelect(catalog, s.model, "model-select");
    const effort = h("select", { class: "effort-select", "aria-label": T.EFFORT });
    const fillEfforts = (keep) => {
      const chosen = findModel(catalog, model.value || (typeof catalog.defaultModel === "string" ? catalog.defaultModel : ""));
      const list = efforts(chosen);
      replaceChildren(effort, h("option", { value: "" }, T.DEFAULT_EFFORT), list.map((e) => h("option", { value: e }, T.EFFORTS[e] || e)));
      effort.value = list.includes(keep) ? keep : "";
      effort.disabled = !list.length;
    };
    fillEfforts(s.effort);
    const name = `${this.panel.id}-permission`;
    const ladder = h(
      "fieldset",
      { class: "permission-ladder" },
      h("legend", {}, T.PERMISSION),
      catalogPermissions(catalog).map((p) =>
        h(
          "label",
          { class: "permission-step" + (UNGUARDED.has(p.value) ? " unguarded" : ""), "data-permission": p.value },
          h("input", { type: "radio", name, value: p.value, checked: p.value === s.permission }),
          h("span", { class: "permission-name" }, p.label || p.value),
          typeof p.description === "string" ? h("small", { class: "muted" }, p.description) : null,
        ),
      ),
    );
    // Each change is sent after the one before has been answered, as the server takes one
    // settings change of a conversation at a time; the controls stay usable (and focused).
    const apply = () => {
      const permission = ladder.querySelector("input:checked")?.value || s.permission;
      const body = { model: model.value, effort: effort.value, permission };
      this.line.set("");
      this.sending = (this.sending || Promise.resolve()).then(async () => {
        try {
          await post(sessionPath(this.c.id, "settings"), body);
        } catch (e) {
          // The choice the server refused gives way to the settings that hold.
          this.render(this.settings());
          this.line.set(e.message);
        }
      });
    };
    model.addEventListener("change", () => {
      fillEfforts(effort.value);
      apply();
    });
    effort.addEventListener("change", apply);
    ladder.addEventListener("change", apply);
    replaceChildren(
      this.body,
      h("label", { class: "field" }, h("span", {}, T.MODEL), model),
      h("label", { class: "field" }, h("span", {}, T.EFFORT), effort),
      ladder,
    );
  }

  toggle() {
    if (this.panel.hidden) this.open();
    else this.close();
  }

  open() {
    this.panel.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    document.addEventListener("mousedown", this.outside);
    document.addEventListener("keydown", this.escape);
    (this.panel.querySelector("input:checked") || this.panel.querySelector("select"))?.focus();
  }

  close() {
    this.panel.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    document.removeEventListener("mousedown", this.outside);
    document.removeEventListener("keydown", this.escape);
  }

  dispose() {
    this.close();
  }
}
