// The settings a sub-conversation starts with: its agent, model, effort and permission. The
// choices come from the agent's model catalog; what a child would get unless the user picks
// otherwise comes from the parent's "subtask" preview, asked again when the agent changes.
import { post } from "./api.js";
import { h, replaceChildren } from "./dom.js";
import { loadCatalog } from "./runsettings.js";
import * as T from "./texts.js";

const list = (v, key) => (Array.isArray(v) ? v.filter((x) => x && typeof x[key] === "string") : []);

let pickerCount = 0;

// `parentId` names the conversation whose preview gives the starting values; `provider` and
// `settings` are what shows first (an offer's own settings, or none to ask the preview).
// `onError` shows what went wrong; `buttons` wait, disabled, while the choices load. A load
// that fails leaves a retry button beside the fields, so the form is never left dead. The
// picker's `value()` gives {provider, settings}.
export function childSettingsPicker({ parentId, provider, settings, onError, buttons = [] }) {
  const name = `child-agent-${++pickerCount}`;
  const agents = h(
    "fieldset",
    { class: "offer-agent" },
    h("legend", {}, T.CHILD_AGENT),
    ["claude", "codex"].map((p) => h("label", {}, h("input", { type: "radio", name, value: p, checked: p === provider }), T.AGENTS[p])),
  );
  const model = h("select", { class: "child-model", "aria-label": T.MODEL });
  const effort = h("select", { class: "child-effort", "aria-label": T.EFFORT });
  const permission = h("select", { class: "child-permission", "aria-label": T.PERMISSION });
  const retry = h("button", { type: "button", class: "ghost child-retry", hidden: true }, T.RETRY);
  const fields = h(
    "div",
    { class: "child-settings" },
    h("label", { class: "field" }, h("span", {}, T.MODEL), model),
    h("label", { class: "field" }, h("span", {}, T.EFFORT), effort),
    h("label", { class: "field" }, h("span", {}, T.PERMISSION), permission),
    retry,
  );
  let catalog = null;
  let shown = provider;
  let seq = 0;
  let again = null; // the load that failed last, for the retry button

  const efforts = (keep) => {
    const chosen = list(catalog?.models, "value").find((m) => m.value === (model.value || catalog?.defaultModel));
    const choices = chosen && Array.isArray(chosen.efforts) ? chosen.efforts.filter((x) => typeof x === "string") : [];
    replaceChildren(effort, h("option", { value: "" }, T.DEFAULT_EFFORT), choices.map((e) => h("option", { value: e }, T.EFFORTS[e] || e)));
    effort.value = choices.includes(keep) ? keep : "";
    effort.disabled = !choices.length;
  };
  model.addEventListener("change", () => efforts(effort.value));

  // Fills the fields from the provider's catalog with `values` chosen.
  const fill = (values) => {
    const v = values && typeof values === "object" ? values : {};
    const models = list(catalog?.models, "value");
    const fallback = models.find((m) => m.value === catalog?.defaultModel);
    replaceChildren(
      model,
      h("option", { value: "" }, fallback ? `${T.DEFAULT_MODEL} (${fallback.label || fallback.value})` : T.DEFAULT_MODEL),
      models.map((m) => h("option", { value: m.value }, typeof m.label === "string" && m.label ? m.label : m.value)),
    );
    model.value = models.some((m) => m.value === v.model) ? v.model : "";
    efforts(typeof v.effort === "string" ? v.effort : "");
    const steps = list(catalog?.permissions, "value");
    replaceChildren(permission, steps.map((p) => h("option", { value: p.value, title: typeof p.description === "string" ? p.description : null }, p.label || T.PERMISSIONS[p.value] || p.value)));
    if (steps.some((p) => p.value === v.permission)) permission.value = v.permission;
  };

  // Loads the catalog of `p` and shows `values`, or the parent's preview for `p`.
  const load = async (p, values) => {
    const mine = ++seq;
    retry.hidden = true;
    for (const el of [model, effort, permission, ...buttons]) el.disabled = true;
    try {
      const [loaded, start] = await Promise.all([loadCatalog(p), values ? Promise.resolve(values) : post(`/api/sessions/${encodeURIComponent(parentId)}/subtask`, { action: "preview", provider: p })]);
      if (mine !== seq) return;
      catalog = loaded;
      shown = p;
      fill(start);
      for (const el of [model, permission, ...buttons]) el.disabled = false;
    } catch (e) {
      if (mine !== seq) return;
      onError(e.message);
      again = () => load(p, values);
      retry.hidden = false;
    }
  };
  retry.addEventListener("click", () => {
    onError("");
    again?.();
  });
  agents.addEventListener("change", () => {
    onError("");
    load(agents.querySelector("input:checked")?.value || provider, null);
  });
  load(provider, settings && typeof settings === "object" && typeof settings.permission === "string" ? settings : null);

  return {
    el: h("div", { class: "child-picker" }, agents, fields),
    ready: () => Boolean(catalog) && !permission.disabled,
    value: () => ({
      provider: shown,
      settings: { model: model.value, effort: effort.value, permission: permission.value },
    }),
  };
}
