// What needs the user, mirrored onto the desktop when the page runs in the desktop shell: a
// finished or failed run, an approval or a question waiting for an answer and a plan
// waiting for review, in conversations the user is not looking at. Each sync hands the
// shell the whole picture: the unread ids (their number is the taskbar's count), the
// conversations whose notifications stay, and the notifications that may pop up. A click
// on one opens its conversation. In a plain browser nothing of this runs.
import { desktop } from "./shell.js";
import * as T from "./texts.js";

// The shell takes at most this many entries in each list of a sync, and ids of at most
// this many characters; a longer list or id would refuse the whole sync.
const LIST_LIMIT = 200;
const ID_LIMIT = 300;

// A value counts as set when it is true, a non-zero number, a non-empty text or any other
// present non-null value.
function isSet(v) {
  return v !== undefined && v !== null && v !== false && v !== 0 && v !== "";
}

function time(v) {
  if (typeof v !== "string") return NaN;
  return Date.parse(v);
}

function objects(list) {
  return (Array.isArray(list) ? list : []).filter((x) => x && typeof x === "object");
}

// The events of the conversations, in list order: runs, approvals, the plan, then the Codex
// agent's unanswered questions. Each has an id unique across conversations.
export function notificationEvents(conversations) {
  const out = [];
  for (const c of conversations) {
    if (!c || typeof c.id !== "string" || c.kind === "agent") continue;
    const base = { sessionId: c.id, title: typeof c.title === "string" && c.title ? c.title : T.NEW_CONVERSATION, provider: c.provider, hidden: isSet(c.archivedAt) || isSet(c.deletedAt), seenAt: c.seenAt };
    const add = (key, label, finishedAt = "") => out.push({ ...base, id: `${c.id}:${key}`, label, finishedAt });
    for (const run of objects(c.workRuns)) {
      if (!isSet(run.endedAt)) continue;
      if (run.outcome === "completed") add("run:" + run.id, T.NOTICE.done, run.endedAt);
      else if (run.outcome === "failed") add("run:" + run.id, T.NOTICE.failed, run.endedAt);
    }
    for (const a of objects(c.approvals)) {
      if (a.kind === "plan") continue;
      add("approval:" + a.id, Array.isArray(a.questions) && a.questions.length ? T.NOTICE.question : T.NOTICE.approval);
    }
    if (c.plan && typeof c.plan === "object" && c.plan.status === "ready") add("plan:" + c.plan.id, T.NOTICE.plan);
    if (c.provider === "codex") {
      const messages = objects(c.messages);
      const answered = new Set(messages.map((m) => m.clientId).filter((x) => typeof x === "string"));
      for (const m of messages) {
        if (Array.isArray(m.questions) && m.questions.length && !answered.has("question:" + m.id)) add("question:" + m.id, T.NOTICE.question);
      }
    }
  }
  return out;
}

// A finished run is seen once the conversation was looked at after it ended; whatever waits
// for an answer needs the user as long as it is there.
function seen(e) {
  if (!isSet(e.finishedAt)) return false;
  const finished = time(e.finishedAt);
  const looked = time(e.seenAt);
  return !Number.isNaN(finished) && !Number.isNaN(looked) && looked >= finished;
}

const fits = (id) => typeof id === "string" && id.length > 0 && [...id].length <= ID_LIMIT;

export class DesktopNotices {
  // `open(id)` shows a conversation.
  constructor(shell, { open }) {
    this.shell = shell;
    this.known = null; // every event id met so far; null before the first picture
    this.fresh = new Map(); // events that came while the user looked elsewhere: they pop up
    this.lastKey = "";
    this.pending = null;
    this.busy = false;
    shell.onOpen?.((id) => {
      if (typeof id === "string" && id) open(id);
    });
  }

  // Brings the shell up to date with the model, `looking` being the conversation the user
  // looks at ("" for none). The events that exist at the first picture are learned without
  // popping up, so a reload or a new start does not announce old news.
  update(model, looking) {
    if (!model) return;
    const events = notificationEvents(model.order.map((id) => model.sessions.get(id)));
    const needing = events.filter((e) => !e.hidden && !seen(e) && fits(e.id) && fits(e.sessionId));
    const needs = new Set(needing.map((e) => e.id));
    if (!this.known) {
      this.known = new Set(events.map((e) => e.id));
    } else {
      for (const e of events) {
        if (this.known.has(e.id)) continue;
        this.known.add(e.id);
        if (needs.has(e.id) && e.sessionId !== looking) this.fresh.set(e.id, e);
      }
    }
    // News stops being news once gone or once its conversation was looked at.
    for (const [id, e] of this.fresh) if (!needs.has(id) || e.sessionId === looking) this.fresh.delete(id);

    const unread = needing.filter((e) => e.sessionId !== looking).slice(0, LIST_LIMIT);
    const request = {
      unreadIds: unread.map((e) => e.id),
      unreadSessions: [...new Set(unread.map((e) => e.sessionId))],
      popups: unread
        .filter((e) => this.fresh.has(e.id))
        .map((e) => ({ id: e.id, sessionId: e.sessionId, title: `${T.AGENTS[e.provider] || T.AGENTS.claude} · ${e.label}`, body: e.title })),
    };
    const key = JSON.stringify(request);
    if (key === this.lastKey) return;
    this.lastKey = key;
    this.send(request);
  }

  // One sync at a time; while one runs only the latest picture waits to go next.
  async send(request) {
    this.pending = request;
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.pending) {
        const next = this.pending;
        this.pending = null;
        try {
          await this.shell.sync(next);
        } catch {
          // A refused sync changes nothing in the shell; the next change sends again.
          this.lastKey = "";
        }
      }
    } finally {
      this.busy = false;
    }
  }
}

// The notices of the shell's main window, or null in a plain browser.
export function desktopNotices(handlers) {
  const shell = desktop();
  return shell && typeof shell.sync === "function" ? new DesktopNotices(shell, handlers) : null;
}

// Follows whether the shell's window is in use: `listener(active)` on every answer. Gives
// false in a plain browser, where only the page's own visibility tells.
export function watchActivity(listener) {
  const shell = desktop();
  if (!shell || typeof shell.onActivity !== "function") return false;
  shell.onActivity((active) => listener(active === true));
  return true;
}
