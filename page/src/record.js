// What the page reads off a conversation's record beyond its fields: how long its work has
// run, which answers a stop cut short, whether the user wrote after a message, and which
// suggestion still stands.
import { h } from "./dom.js";
import * as T from "./texts.js";

// How long a run has gone on, as "3분 20초".
export function elapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return [hours ? `${hours}${T.HOURS}` : "", hours || minutes ? `${minutes}${T.MINUTES}` : "", `${seconds}${T.SECONDS}`].filter(Boolean).join(" ");
}

// When the conversation's running work began: its newest run that has not ended, else NaN.
export function runStart(c) {
  const runs = Array.isArray(c.workRuns) ? c.workRuns : [];
  const last = runs[runs.length - 1];
  if (!last || typeof last !== "object" || last.endedAt || typeof last.startedAt !== "string") return NaN;
  return Date.parse(last.startedAt);
}

// The ids of the messages that a stopped turn ended on. A work run counts its start as a
// position among the message objects and reaches to where the next run starts; a run that
// ended "interrupted" was cut short, so its last message that is not the user's (its answer
// or the tool it was at) is marked, or the user's own message when the agent had not yet
// answered.
export function stoppedAt(c) {
  const messages = (Array.isArray(c.messages) ? c.messages : []).filter((m) => m && typeof m === "object");
  const runs = (Array.isArray(c.workRuns) ? c.workRuns : []).filter((r) => r && typeof r === "object");
  const place = (run) => (Number.isInteger(run?.messageIndex) && run.messageIndex >= 0 ? run.messageIndex : NaN);
  const out = new Set();
  runs.forEach((run, i) => {
    if (run.outcome !== "interrupted" || !run.endedAt || Number.isNaN(place(run))) return;
    const next = place(runs[i + 1]);
    const own = messages.slice(place(run), Number.isNaN(next) ? messages.length : next);
    const last = own.findLast((m) => m.role !== "user") || messages.find((m) => m.id === run.userMessageId);
    if (last && typeof last.id === "string") out.add(last.id);
  });
  return out;
}

// Whether the user wrote anything after the message with this id ("" for the start); a
// message no longer there counts as written after.
export function answeredAfter(messages, id) {
  const at = id ? messages.findIndex((m) => m && m.id === id) : -1;
  if (id && at < 0) return true;
  return messages.slice(at + 1).some((m) => m && m.role === "user");
}

// The suggested next message while it follows the newest answer and the user has not
// written since, else "".
export function standingSuggestion(c) {
  const s = c.suggestion;
  if (!s || typeof s.text !== "string" || !s.text || typeof s.after !== "string") return "";
  const messages = (Array.isArray(c.messages) ? c.messages : []).filter((m) => m && typeof m === "object");
  const last = [...messages].reverse().find((m) => m.role === "assistant" && typeof m.text === "string" && m.text && m.id);
  if (!last || last.id !== s.after || answeredAfter(messages, s.after)) return "";
  return s.text;
}

// A title as the part that may be cut short and the fork marks at its end, which stay in
// view: two forks of one conversation differ only there.
export function titleParts(title) {
  const text = typeof title === "string" && title ? title : T.NEW_CONVERSATION;
  let end = text.length;
  while (end > T.FORK_SUFFIX.length && text.slice(0, end).endsWith(T.FORK_SUFFIX)) end -= T.FORK_SUFFIX.length;
  return [text.slice(0, end), text.slice(end)];
}

// A title whose fork marks stay whole when the rest is cut with an ellipsis; the element
// reads as the whole title.
export function titleElement(title, className) {
  const [cut, kept] = titleParts(title);
  return h("span", { class: className + " title-parts", title: cut + kept }, h("span", { class: "title-cut" }, cut), kept ? h("span", { class: "title-kept" }, kept) : null);
}
