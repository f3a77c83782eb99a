// The preferences screen: the ten switches the server keeps for every agent, shown from the
// feed's `preferences` view. Each change is sent at once; the switch shows the server's
// value again when the change is refused.
import { post } from "./api.js";
import { acting, errorLine, h, replaceChildren } from "./dom.js";
import * as T from "./texts.js";

// The boolean switches in the order they are shown, with their defaults.
export const SWITCHES = [
  ["koreanAnswers", true],
  ["suggestions", true],
  ["workHabits", true],
  ["plainWords", true],
  ["keepAwake", true],
  ["claudeChrome", true],
  ["codexChrome", true],
  ["claudeHooks", false],
  ["codexHooks", false],
];
export const PLAN_FIRST = ["always", "big", "off"];

export class PreferencesScreen {
  constructor({ back }) {
    this.title = T.PREFERENCES;
    this.line = errorLine();
    this.inputs = new Map();
    const rows = SWITCHES.map(([key]) => {
      const input = h("input", { type: "checkbox", role: "switch", name: key, "aria-describedby": `pref-${key}-help` });
      input.addEventListener("change", () => this.set({ [key]: input.checked }, input));
      this.inputs.set(key, input);
      return h(
        "label",
        { class: "pref-row", "data-pref": key },
        input,
        h("span", { class: "pref-text" }, h("span", { class: "pref-name" }, T.PREF[key][0]), h("small", { id: `pref-${key}-help`, class: "muted" }, T.PREF[key][1])),
      );
    });
    this.planFirst = h(
      "select",
      { name: "planFirst", "aria-describedby": "pref-planFirst-help" },
      PLAN_FIRST.map((v) => h("option", { value: v }, T.PLAN_FIRST[v])),
    );
    this.planFirst.addEventListener("change", () => this.set({ planFirst: this.planFirst.value }, this.planFirst));
    this.el = h(
      "section",
      { class: "screen-page preferences", "aria-labelledby": "preferences-title" },
      h(
        "header",
        { class: "page-head" },
        h("button", { type: "button", class: "ghost back", "aria-label": T.BACK_TO_LIST, onclick: back }, "←"),
        h("h2", { id: "preferences-title" }, T.PREFERENCES),
      ),
      h(
        "div",
        { class: "page-body" },
        h("p", { class: "muted" }, T.PREFERENCES_NOTE),
        h(
          "label",
          { class: "pref-row pref-select", "data-pref": "planFirst" },
          h("span", { class: "pref-text" }, h("span", { class: "pref-name" }, T.PREF.planFirst[0]), h("small", { id: "pref-planFirst-help", class: "muted" }, T.PREF.planFirst[1])),
          this.planFirst,
        ),
        rows.slice(0, 5),
        h("h3", {}, T.AGENT_PREFERENCES),
        rows.slice(5),
        this.line,
        h("h3", {}, T.SHORTCUTS_TITLE),
        h("dl", { class: "shortcut-list" }, T.SHORTCUTS.map(([keys, what]) => [h("dt", {}, h("kbd", {}, keys)), h("dd", {}, what)])),
      ),
    );
    this.shown = null;
  }

  update(model) {
    const prefs = model?.views?.preferences;
    if (!prefs || typeof prefs !== "object") return;
    this.shown = prefs;
    for (const [key, fallback] of SWITCHES) {
      const input = this.inputs.get(key);
      if (!input.disabled) input.checked = typeof prefs[key] === "boolean" ? prefs[key] : fallback;
    }
    if (!this.planFirst.disabled) this.planFirst.value = PLAN_FIRST.includes(prefs.planFirst) ? prefs.planFirst : "always";
  }

  async set(change, control) {
    const reply = await acting(this.line, [control], () => post("/api/preferences", change));
    // The server's answer is the whole view; a refused change goes back to what it holds.
    this.update({ views: { preferences: reply || this.shown } });
  }

  dispose() {
    replaceChildren(this.el);
  }
}
