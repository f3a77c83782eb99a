// The work log: the days on which agents worked, and for the chosen day one entry per
// conversation (its runs, requests, changed files and summary). The user may write the
// summary or ask for it to be written again, choose whether an entry goes to the team, and
// see the entries teammates shared for the same day. The log is read again whenever the
// feed says it changed.
import { ApiError, get, post } from "./api.js";
import { acting, errorLine, h, replaceChildren, working } from "./dom.js";
import { koreanTime, screenFrame, text } from "./panels.js";
import { desktop } from "./shell.js";
import * as T from "./texts.js";

const SHOWN_FILES = 12;

// The days of the entries, latest first, each with its entries in the log's order.
export function daysOf(entries) {
  const days = new Map();
  for (const e of entries) {
    const day = text(e?.day);
    if (!day) continue;
    if (!days.has(day)) days.set(day, []);
    days.get(day).push(e);
  }
  return [...days.keys()].sort().reverse().map((day) => ({ day, entries: days.get(day) }));
}

// "완료 2 · 중단 1" from an entry's outcome counts, keys in byte order as the report has them.
export function outcomeText(outcomes) {
  if (!outcomes || typeof outcomes !== "object") return "";
  return Object.keys(outcomes)
    .sort()
    .map((k) => `${T.OUTCOME[k] || k} ${Number(outcomes[k]) || 0}`)
    .join(" · ");
}

function agentName(provider) {
  return provider === "codex" ? T.AGENTS.codex : T.AGENTS.claude;
}

function span(e) {
  const from = koreanTime(e.startedAt);
  const to = koreanTime(e.endedAt);
  return from && to ? `${from}–${to}` : from || to;
}

function facts(e) {
  const parts = [T.WORKLOG_MINUTES(Number(e.minutes) || 0), T.WORKLOG_RUNS(Number(e.runs) || 0), T.WORKLOG_REQUESTS(Number(e.requests) || 0)];
  const outcomes = outcomeText(e.outcomes);
  if (outcomes) parts.push(outcomes);
  return parts.join(" · ");
}

export class WorkLogScreen {
  constructor({ back, notice }) {
    this.title = T.WORKLOG;
    this.notice = notice;
    this.log = null; // the last answer of /api/worklog
    this.teamLogs = new Map(); // team id -> the entries teammates shared
    this.day = "";
    this.editing = ""; // the id of the entry whose summary is being written
    this.draft = ""; // what the user has written of it so far
    this.loading = false;
    this.again = false;
    this.model = null;
    this.line = errorLine();
    this.days = h("nav", { class: "worklog-days", "aria-label": T.WORKLOG_DAYS });
    this.entries = h("div", { class: "worklog-entries", "aria-live": "polite" });
    this.openButton = h("button", { type: "button", class: "ghost worklog-open" }, T.WORKLOG_OPEN_FOLDER);
    this.openButton.addEventListener("click", () => acting(this.line, [this.openButton], () => post("/api/worklog/open", {})));
    // Teammates' entries arrive without a word on this PC's feed: they are read again on request.
    this.reload = h("button", { type: "button", class: "ghost worklog-reload" }, T.REFRESH);
    this.reload.addEventListener("click", () => working(this.line, this.reload, T.LOADING, [], () => this.load()));
    this.el = screenFrame(
      "worklog",
      T.WORKLOG,
      back,
      h("div", { class: "worklog-tools" }, h("p", { class: "muted" }, T.WORKLOG_NOTE), this.reload, this.openButton),
      this.line,
      h("div", { class: "worklog-layout" }, this.days, this.entries),
    );
    this.load();
  }

  update(model) {
    this.model = model;
  }

  // The feed's "worklog" document: something in the log changed.
  worklog() {
    this.load();
  }

  async load() {
    if (this.loading) {
      this.again = true;
      return;
    }
    this.loading = true;
    try {
      const log = await get("/api/worklog");
      this.log = log && typeof log === "object" ? log : { entries: [], teams: [] };
      await this.loadTeams();
      this.line.set("");
      this.render();
    } catch (e) {
      this.line.set(e.message);
    } finally {
      this.loading = false;
      if (this.again) {
        this.again = false;
        this.load();
      }
    }
  }

  // Teammates' shared entries, team by team; a team that cannot be read adds nothing.
  async loadTeams() {
    const teams = Array.isArray(this.log?.teams) ? this.log.teams : [];
    const next = new Map();
    for (const team of teams) {
      const id = text(team?.id);
      if (!id) continue;
      try {
        const answer = await get("/api/team-log?team=" + encodeURIComponent(id));
        const theirs = (Array.isArray(answer?.entries) ? answer.entries : []).filter((e) => e && !e.author?.me);
        next.set(id, { name: text(team.name), entries: theirs });
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
      }
    }
    this.teamLogs = next;
  }

  teammatesOn(day) {
    const out = [];
    for (const [, team] of this.teamLogs) {
      for (const e of team.entries) if (text(e.day) === day) out.push({ team: team.name, entry: e });
    }
    return out;
  }

  render() {
    // A summary being written stays as the user left it until they save or cancel.
    if (this.editing && this.entries.contains(document.activeElement)) return;
    const own = Array.isArray(this.log?.entries) ? this.log.entries : [];
    const days = daysOf(own);
    for (const [, team] of this.teamLogs) {
      for (const e of team.entries) {
        const day = text(e.day);
        if (day && !days.some((d) => d.day === day)) days.push({ day, entries: [] });
      }
    }
    days.sort((a, b) => (a.day < b.day ? 1 : a.day > b.day ? -1 : 0));
    if (!days.some((d) => d.day === this.day)) this.day = days[0]?.day || "";
    replaceChildren(
      this.days,
      days.length
        ? h(
            "ul",
            {},
            days.map((d) =>
              h(
                "li",
                {},
                h(
                  "button",
                  {
                    type: "button",
                    class: "ghost worklog-day",
                    "data-day": d.day,
                    "aria-pressed": String(d.day === this.day),
                    onclick: () => {
                      this.day = d.day;
                      this.editing = "";
                      this.render();
                    },
                  },
                  h("span", {}, d.day),
                  h("small", { class: "muted" }, T.WORKLOG_COUNT(d.entries.length)),
                ),
              ),
            ),
          )
        : null,
    );
    const chosen = days.find((d) => d.day === this.day);
    if (!chosen) {
      replaceChildren(this.entries, h("p", { class: "muted" }, T.WORKLOG_EMPTY));
      return;
    }
    const theirs = this.teammatesOn(chosen.day);
    replaceChildren(
      this.entries,
      h("h3", {}, T.WORKLOG_DAY(chosen.day)),
      chosen.entries.map((e) => this.entryCard(e)),
      theirs.length
        ? [h("h3", {}, T.WORKLOG_TEAMMATES), theirs.map(({ team, entry }) => this.teammateCard(team, entry))]
        : null,
    );
  }

  conversationLink(e) {
    const id = text(e.sessionId);
    const title = text(e.title) || T.NEW_CONVERSATION;
    const exists = id && this.model?.sessions?.has(id);
    return exists ? h("a", { href: "#/c/" + encodeURIComponent(id), class: "worklog-title" }, title) : h("span", { class: "worklog-title" }, title);
  }

  entryCard(e) {
    const id = text(e.id);
    const line = errorLine();
    const files = Array.isArray(e.files) ? e.files : [];
    const reveal = desktop()?.revealFile;
    const fileItems = files.slice(0, SHOWN_FILES).map((f) => {
      const path = typeof f === "string" ? f : JSON.stringify(f);
      const item = h("li", {}, h("code", {}, path));
      if (typeof reveal === "function" && typeof f === "string") {
        const show = h("button", { type: "button", class: "ghost small", "aria-label": T.WORKLOG_REVEAL_FILE(path) }, T.WORKLOG_REVEAL);
        show.addEventListener("click", () => acting(line, [show], () => reveal.call(desktop(), { sessionId: text(e.sessionId), path: f })));
        item.append(" ", show);
      }
      return item;
    });
    const summary = text(e.summary);
    const rewrite = h("button", { type: "button", class: "ghost worklog-rewrite" }, T.WORKLOG_REWRITE);
    rewrite.addEventListener("click", () =>
      working(line, rewrite, T.WORKLOG_REWRITING, [], async () => {
        await post("/api/worklog/" + encodeURIComponent(id), { action: "rewrite" });
        this.notice?.(T.WORKLOG_REWRITE_ASKED);
      }),
    );
    const edit = h("button", { type: "button", class: "ghost worklog-edit" }, T.WORKLOG_EDIT);
    const summaryBox = h(
      "div",
      { class: "worklog-summary" },
      summary ? h("p", {}, summary) : h("p", { class: "muted" }, T.WORKLOG_SUMMARY_WAITING),
      e.summaryEdited === true ? h("small", { class: "muted" }, T.WORKLOG_EDITED) : null,
      text(e.summaryError) ? h("p", { class: "error-text" }, T.WORKLOG_SUMMARY_FAILED(text(e.summaryError))) : null,
    );
    edit.addEventListener("click", () => this.editSummary(e, summaryBox, line));
    const card = h(
      "article",
      { class: "worklog-entry", "data-entry": id },
      h("header", { class: "worklog-head" }, this.conversationLink(e), h("span", { class: "muted" }, [span(e), text(e.project), agentName(e.provider)].filter(Boolean).join(" · "))),
      h("p", { class: "worklog-facts" }, facts(e)),
      files.length
        ? h(
            "details",
            { class: "worklog-files" },
            h("summary", {}, T.WORKLOG_FILES(files.length)),
            h("ul", {}, fileItems),
            files.length > SHOWN_FILES ? h("p", { class: "muted" }, T.WORKLOG_MORE_FILES(files.length - SHOWN_FILES)) : null,
          )
        : null,
      summaryBox,
      h("div", { class: "worklog-actions" }, edit, rewrite, this.shareSwitch(e, line)),
      line,
    );
    if (this.editing === id) this.editSummary(e, summaryBox, line);
    return card;
  }

  // Whether the entry goes to its project's team, when the project has one.
  shareSwitch(e, line) {
    if (e.teamChoose === true) return h("a", { href: "#/team", class: "worklog-choose" }, T.WORKLOG_CHOOSE_TEAM);
    if (!e.team || typeof e.team !== "object") return null;
    if (e.teamBefore === true) return h("small", { class: "muted" }, T.WORKLOG_BEFORE_TEAM(text(e.team.name)));
    const input = h("input", { type: "checkbox", role: "switch", class: "worklog-share" });
    input.checked = e.teamOff !== true;
    input.addEventListener("change", async () => {
      const on = input.checked;
      const done = await acting(line, [input], () => post("/api/worklog/" + encodeURIComponent(text(e.id)), { action: "team-share", on }));
      if (!done) input.checked = !on;
    });
    return h("label", { class: "switch-row" }, input, T.WORKLOG_SHARE_WITH(text(e.team.name)));
  }

  editSummary(e, box, line) {
    const id = text(e.id);
    // A redraw while the user writes (the log read again) keeps what they typed.
    if (this.editing !== id) this.draft = text(e.summary);
    this.editing = id;
    const area = h("textarea", { class: "worklog-summary-input", rows: "3", maxlength: "1000", "aria-label": T.WORKLOG_SUMMARY });
    area.value = this.draft;
    area.addEventListener("input", () => (this.draft = area.value));
    const save = h("button", { type: "submit", class: "primary" }, T.SAVE);
    const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const form = h("form", { class: "worklog-summary-form" }, area, h("div", { class: "editor-actions" }, cancel, save));
    cancel.addEventListener("click", () => {
      this.editing = "";
      this.render();
    });
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!area.value.trim()) return line.set(T.WORKLOG_SUMMARY_NEEDED);
      const entry = await working(line, save, T.SAVING, [cancel], () => post("/api/worklog/" + encodeURIComponent(id), { summary: area.value }));
      if (!entry) return;
      this.editing = "";
      const list = Array.isArray(this.log?.entries) ? this.log.entries : [];
      const at = list.findIndex((x) => text(x?.id) === id);
      if (at >= 0) list[at] = { ...list[at], ...entry };
      this.render();
    });
    replaceChildren(box, form);
    area.focus();
  }

  teammateCard(team, e) {
    const author = e.author && typeof e.author === "object" ? e.author : {};
    const name = text(author.name) || T.WORKLOG_LEFT_MEMBER;
    const summary = text(e.summary);
    return h(
      "article",
      { class: "worklog-entry teammate", "data-team-entry": text(e.id) },
      h("header", { class: "worklog-head" }, h("span", { class: "worklog-author" }, name), h("span", { class: "worklog-title" }, text(e.title)), h("span", { class: "muted" }, [span(e), text(e.project), agentName(e.provider), team].filter(Boolean).join(" · "))),
      h("p", { class: "worklog-facts" }, [T.WORKLOG_MINUTES(Number(e.minutes) || 0), T.WORKLOG_REQUESTS(Number(e.requests) || 0), outcomeText(e.outcomes), Number(e.files) ? T.WORKLOG_FILES(Number(e.files)) : ""].filter(Boolean).join(" · ")),
      h("div", { class: "worklog-summary" }, summary ? h("p", {}, summary) : h("p", { class: "muted" }, T.WORKLOG_SUMMARY_WAITING)),
    );
  }

  dispose() {
    replaceChildren(this.el);
  }
}
