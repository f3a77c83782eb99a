// A conversation's tools panel: how its agent runs (model, effort and the permission
// ladder, from the agent's catalog), its connectors with their switches, the background
// tasks with their output's tail and a stop button, the local development servers in its
// folder and the pull requests its agent opened.
import { get, post, sessionPath } from "./api.js";
import { acting, errorLine, h, replaceChildren, working } from "./dom.js";
import { safeHref } from "./markdown.js";
import * as T from "./texts.js";

const TAIL_LINES = 40;

function tail(text) {
  const lines = String(text || "").split("\n");
  return lines.slice(-TAIL_LINES).join("\n");
}

function part(title, className, ...children) {
  const id = `tools-${className}-${Math.random().toString(36).slice(2, 8)}`;
  return h("section", { class: "tools-part " + className, "aria-labelledby": id }, h("h3", { id }, title), ...children);
}

export class ToolsPanel {
  constructor(view) {
    this.view = view;
    this.path = (action) => sessionPath(view.id, action);
    this.catalog = null;
    this.settingsLine = errorLine();
    this.settingsBox = h("div", { class: "settings-box" }, h("p", { class: "muted" }, T.LOADING));
    this.connectors = h("div", { class: "connector-list" }, h("p", { class: "muted" }, T.LOADING));
    this.connectorLine = errorLine();
    this.tasks = h("div", { class: "task-list" });
    this.taskLine = errorLine();
    this.servers = h("div", { class: "server-list" }, h("p", { class: "muted" }, T.LOADING));
    this.serverLine = errorLine();
    this.pulls = h("div", { class: "pull-list" });
    this.tails = new Map(); // item id -> output tail
    this.codexTasks = [];
    const refreshTasks = h("button", { type: "button", class: "ghost small" }, T.REFRESH);
    refreshTasks.addEventListener("click", () => working(this.taskLine, refreshTasks, T.LOADING, [], () => this.loadTasks(true)));
    const refreshServers = h("button", { type: "button", class: "ghost small" }, T.REFRESH);
    refreshServers.addEventListener("click", () => working(this.serverLine, refreshServers, T.LOADING, [], () => this.loadServers(true)));
    this.el = h(
      "div",
      { class: "tools-panel", role: "region", "aria-label": T.CONVERSATION_TOOLS, tabindex: "-1" },
      part(T.AGENT_SETTINGS, "settings", this.settingsBox, this.settingsLine),
      part(T.CONNECTORS, "connectors", this.connectors, this.connectorLine),
      part(T.BACKGROUND_TASKS, "tasks", refreshTasks, this.tasks, this.taskLine),
      part(T.LOCAL_SERVERS, "servers", refreshServers, this.servers, this.serverLine),
      part(T.PULL_REQUESTS, "pulls", this.pulls),
    );
  }

  // Loads what the feed does not carry; called when the panel opens.
  load() {
    this.loadSettings();
    this.loadConnectors();
    this.loadTasks();
    this.loadServers();
  }

  update(c) {
    this.c = c;
    this.renderPulls(c);
    if (c.provider !== "codex") this.renderTasks(c);
    // Drawn again only when the settings changed, so a choice not yet saved stays.
    const key = JSON.stringify(c.settings || null);
    if (this.catalog && key !== this.settingsKey && !this.settingsBox.contains(document.activeElement)) this.renderSettings();
  }

  async loadSettings() {
    const provider = this.view.c.provider === "codex" ? "codex" : "claude";
    try {
      this.catalog = await get(`/api/options/${provider}`);
    } catch (e) {
      replaceChildren(this.settingsBox, h("p", { class: "error-text" }, e.message));
      return;
    }
    this.renderSettings();
  }

  renderSettings() {
    const catalog = this.catalog;
    this.settingsKey = JSON.stringify(this.view.c.settings || null);
    const settings = this.view.c.settings && typeof this.view.c.settings === "object" ? this.view.c.settings : {};
    const models = (Array.isArray(catalog.models) ? catalog.models : []).filter((m) => m && typeof m.value === "string");
    const defaultModel = models.find((m) => m.value === catalog.defaultModel);
    const model = h(
      "select",
      { class: "model-select", "aria-label": T.MODEL },
      h("option", { value: "" }, defaultModel ? `${T.DEFAULT_MODEL} (${defaultModel.label || defaultModel.value})` : T.DEFAULT_MODEL),
      models.map((m) => h("option", { value: m.value, selected: m.value === settings.model }, typeof m.label === "string" && m.label ? m.label : m.value)),
    );
    const effort = h("select", { class: "effort-select", "aria-label": T.EFFORT });
    const efforts = () => {
      const chosen = models.find((m) => m.value === (model.value || catalog.defaultModel));
      const list = chosen && Array.isArray(chosen.efforts) ? chosen.efforts.filter((x) => typeof x === "string") : [];
      const keep = effort.value || settings.effort || "";
      replaceChildren(effort, h("option", { value: "" }, T.DEFAULT_EFFORT), list.map((e) => h("option", { value: e }, T.EFFORTS[e] || e)));
      effort.value = list.includes(keep) ? keep : "";
      effort.disabled = !list.length;
    };
    model.addEventListener("change", efforts);
    efforts();
    const name = `permission-${this.view.id}`;
    const permissions = (Array.isArray(catalog.permissions) ? catalog.permissions : []).filter((p) => p && typeof p.value === "string");
    const ladder = h(
      "fieldset",
      { class: "permission-ladder" },
      h("legend", {}, T.PERMISSION),
      permissions.map((p) =>
        h(
          "label",
          { class: "permission-step", "data-permission": p.value },
          h("input", { type: "radio", name, value: p.value, checked: p.value === settings.permission }),
          h("span", { class: "permission-name" }, p.label || p.value),
          typeof p.description === "string" ? h("small", { class: "muted" }, p.description) : null,
        ),
      ),
    );
    const save = h("button", { type: "submit", class: "primary" }, T.SAVE_SETTINGS);
    const form = h(
      "form",
      { class: "settings-form" },
      h("label", { class: "field" }, h("span", {}, T.MODEL), model),
      h("label", { class: "field" }, h("span", {}, T.EFFORT), effort),
      ladder,
      h("div", { class: "form-actions" }, save),
    );
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const permission = form.querySelector(`input[name="${name}"]:checked`)?.value || settings.permission || "";
      const done = await working(this.settingsLine, save, T.SAVING, [], () =>
        post(this.path("settings"), { model: model.value, effort: effort.value, permission }),
      );
      if (done) this.settingsLine.set("");
    });
    replaceChildren(this.settingsBox, form);
  }

  async loadConnectors() {
    let list;
    try {
      list = await get(this.path("connectors"));
    } catch (e) {
      replaceChildren(this.connectors, h("p", { class: "muted" }, e.message));
      return;
    }
    const items = (Array.isArray(list?.connectors) ? list.connectors : []).filter((x) => x && typeof x.name === "string");
    if (!items.length) {
      replaceChildren(this.connectors, h("p", { class: "muted" }, T.NO_CONNECTORS));
      return;
    }
    replaceChildren(
      this.connectors,
      items.map((x) => {
        const input = h("input", { type: "checkbox", role: "switch", checked: x.on !== false });
        input.addEventListener("change", async () => {
          const on = input.checked;
          const done = await acting(this.connectorLine, [input], () => post(this.path("connectors"), { name: x.name, on }));
          if (!done) input.checked = !on;
        });
        return h(
          "label",
          { class: "connector", "data-connector": x.name },
          input,
          h("span", { class: "connector-name" }, x.name),
          typeof x.status === "string" && x.status ? h("small", { class: "muted" }, T.CONNECTOR_STATUS[x.status] || x.status) : null,
        );
      }),
    );
  }

  // Claude's tasks come with the conversation; the tail of a command's output is asked for
  // by the tool message that started it. Codex's live tasks are asked of its agent.
  async loadTasks(raise = false) {
    try {
      if (this.view.c.provider === "codex") {
        const reply = await get(this.path("background-tasks"));
        this.codexTasks = Array.isArray(reply?.tasks) ? reply.tasks : [];
        this.renderTasks(this.view.c);
        return;
      }
      const items = this.claudeTasks(this.view.c)
        .map((t) => t.toolUseId)
        .filter((x) => typeof x === "string" && x)
        .slice(-20);
      if (items.length) {
        const reply = await get(this.path("background-tasks") + "?items=" + items.map(encodeURIComponent).join(","));
        for (const t of Array.isArray(reply?.tasks) ? reply.tasks : []) {
          if (t && typeof t.itemId === "string") this.tails.set(t.itemId, t.output);
        }
      }
      this.renderTasks(this.view.c);
    } catch (e) {
      this.taskLine.set(e.message);
      if (raise) throw e;
    }
  }

  claudeTasks(c) {
    return (Array.isArray(c.backgroundTasks) ? c.backgroundTasks : []).filter((t) => t && typeof t === "object" && typeof t.id === "string");
  }

  renderTasks(c) {
    const codex = c.provider === "codex";
    const tasks = codex
      ? this.codexTasks.filter((t) => t && typeof t === "object").map((t) => ({ ...t, stopId: String(t.processId ?? ""), tail: t.output }))
      : this.claudeTasks(c).map((t) => ({ ...t, stopId: t.id, tail: this.tails.get(t.toolUseId) }));
    const key = JSON.stringify(tasks);
    if (key === this.tasksKey && this.tasks.childElementCount) return;
    this.tasksKey = key;
    if (!tasks.length) {
      replaceChildren(this.tasks, h("p", { class: "muted" }, T.NO_TASKS));
      return;
    }
    replaceChildren(
      this.tasks,
      tasks.map((t) => {
        const state = typeof t.state === "string" ? t.state : "unknown";
        const stop = h("button", { type: "button", class: "danger small" }, T.STOP);
        stop.addEventListener("click", async () => {
          const done = await working(this.taskLine, stop, T.STOPPING, [], () => post(this.path("background-tasks"), { action: "stop", processId: t.stopId }));
          if (done) this.loadTasks();
        });
        const output = typeof t.tail === "string" && t.tail ? t.tail : typeof t.output === "string" ? t.output : "";
        return h(
          "div",
          { class: "task", "data-task": t.id, "data-state": state },
          h(
            "div",
            { class: "task-head" },
            h("span", { class: "task-title" }, typeof t.title === "string" && t.title ? t.title : T.BACKGROUND_TASK),
            h("span", { class: "badge task-state" }, T.TASK_STATE[state] || T.TASK_STATE.unknown),
            state === "running" && t.stopId ? stop : null,
          ),
          output ? h("pre", { class: "task-output", tabindex: "0", "aria-label": T.TASK_OUTPUT }, tail(output)) : null,
        );
      }),
    );
  }

  async loadServers(raise = false) {
    let reply;
    try {
      reply = await get(this.path("local-servers"));
    } catch (e) {
      replaceChildren(this.servers, h("p", { class: "muted" }, e.message));
      if (raise) throw e;
      return;
    }
    const servers = (Array.isArray(reply?.servers) ? reply.servers : []).filter((s) => s && typeof s === "object");
    if (!servers.length) {
      replaceChildren(this.servers, h("p", { class: "muted" }, T.NO_SERVERS));
      return;
    }
    replaceChildren(
      this.servers,
      h(
        "ul",
        { class: "plain-list" },
        servers.map((s) => {
          const href = safeHref(s.url);
          return h(
            "li",
            { class: "local-server", "data-port": String(s.port ?? "") },
            h("span", { class: "server-name" }, typeof s.name === "string" ? s.name : ""),
            h("code", {}, typeof s.url === "string" ? s.url : ""),
            href ? h("a", { href, target: "_blank", rel: "noopener noreferrer", class: "open-link" }, T.OPEN_SERVER) : null,
          );
        }),
      ),
    );
  }

  renderPulls(c) {
    const list = (Array.isArray(c.pullRequests) ? c.pullRequests : []).filter((p) => p && typeof p.url === "string");
    const key = JSON.stringify(list);
    if (key === this.pullsKey) return;
    this.pullsKey = key;
    if (!list.length) {
      replaceChildren(this.pulls, h("p", { class: "muted" }, T.NO_PULLS));
      return;
    }
    replaceChildren(
      this.pulls,
      h(
        "ul",
        { class: "plain-list" },
        list.map((p) => {
          const href = safeHref(p.url);
          const state = typeof p.state === "string" && p.state ? p.state : "";
          const name = typeof p.title === "string" && p.title ? p.title : `${p.repo || ""}#${p.number ?? ""}`;
          return h(
            "li",
            { class: "pull", "data-state": state || "unknown" },
            href ? h("a", { href, target: "_blank", rel: "noopener noreferrer" }, name) : h("span", {}, name),
            h("span", { class: "badge pull-state" }, T.PULL_STATE[state] || T.PULL_STATE.unknown),
          );
        }),
      ),
    );
  }
}
