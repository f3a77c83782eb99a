// What the user can do with the history of a conversation: edit an earlier message and
// either rewind the conversation to it or restart from it in a new conversation, fork a new
// conversation from an answer, translate an answer that is mostly not Korean, and hand the
// work off to a fresh conversation (with the hand-off's progress).
import { clientId, post, sessionPath } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import * as T from "./texts.js";

const NOT_HANGUL = /[^\u1100-\u11ff\u3130-\u318f\uac00-\ud7af]+/g;
const NOT_LETTER = /\P{L}+/gu;
const HIGH_SURROGATE = /[\ud800-\udbff]/g;

// Whether most letters of a text are not Korean, so that a translation helps. Counted on the
// letters cut out of the text rather than on a list of every match: an answer streaming in is
// checked again at every delta.
export function mostlyForeign(text) {
  return foreignLetters(letterCount(text));
}

// The letters of a text and how many of them are Korean. The counts of a text that grew are
// those of its old part plus those of what was added.
export function letterCount(text) {
  if (typeof text !== "string") return { letters: 0, hangul: 0 };
  const letters = text.replace(NOT_LETTER, "");
  // A letter beyond the first plane is one letter in two code units.
  const count = letters.length - (letters.match(HIGH_SURROGATE) || []).length;
  return { letters: count, hangul: letters.replace(NOT_HANGUL, "").length };
}

// Whether letters counted by letterCount are mostly not Korean.
export function foreignLetters({ letters, hangul }) {
  return letters >= 8 && hangul * 2 < letters;
}

// The buttons under one message, and the editor that opens from "edit". `view` is the
// conversation view: its id, its navigation (`go`), its composer, its notice line and the
// ids of the answers whose translation is open (`translated`).
export function messageActions(view, m) {
  if (!m || typeof m.id !== "string" || !m.id) return null;
  const role = m.role;
  if (role !== "user" && role !== "assistant") return null;
  if (m.id.startsWith("plan:")) return null;
  const line = errorLine();
  const bar = h("div", { class: "msg-actions" });
  const box = h("div", { class: "msg-tools" }, bar, line);
  const path = (action) => sessionPath(view.id, action);

  if (role === "user") {
    const edit = h("button", { type: "button", class: "ghost small", title: T.EDIT_MESSAGE }, T.EDIT);
    edit.addEventListener("click", () => openEditor(view, m, box, bar, line, edit));
    bar.append(edit);
  } else {
    const fork = h("button", { type: "button", class: "ghost small" }, T.FORK);
    fork.addEventListener("click", async () => {
      const reply = await working(line, fork, T.FORKING, [], () => post(path("fork"), { messageId: m.id }));
      if (reply && typeof reply.sessionId === "string") view.go(reply.sessionId);
    });
    bar.append(fork);
    if (mostlyForeign(m.text)) {
      const korean = h("div", { class: "translation", lang: "ko", hidden: true });
      const show = (text, answered = false) => {
        replaceChildren(korean, h("div", { class: "part-label" }, T.TRANSLATION), h("div", { class: "translation-text" }, text));
        korean.hidden = false;
        translate.textContent = T.HIDE_TRANSLATION;
        translate.setAttribute("aria-expanded", "true");
        view.translated.add(m.id);
        // The message was drawn anew while the translation was on its way.
        if (answered && !box.isConnected) view.redraw(m.id);
      };
      const translate = h("button", { type: "button", class: "ghost small", "aria-expanded": "false" }, T.TRANSLATE);
      translate.addEventListener("click", async () => {
        if (!korean.hidden) {
          view.translated.delete(m.id);
          korean.hidden = true;
          translate.textContent = T.TRANSLATE;
          translate.setAttribute("aria-expanded", "false");
          return;
        }
        if (typeof m.korean === "string" && m.korean) return show(m.korean);
        const reply = await working(line, translate, T.TRANSLATING, [], () => post(path("translate"), { messageId: m.id }));
        if (reply && typeof reply.korean === "string") show(reply.korean, true);
      });
      bar.append(translate);
      box.append(korean);
      // The message comes again with its stored translation: it stays open.
      if (view.translated.has(m.id) && typeof m.korean === "string" && m.korean) show(m.korean);
    }
  }
  return box;
}

function openEditor(view, m, box, bar, line, edit) {
  const area = h("textarea", { class: "edit-message", rows: "3", "aria-label": T.EDITED_MESSAGE, value: typeof m.text === "string" ? m.text : "" });
  const rewind = h("button", { type: "button", class: "primary" }, T.REWIND);
  const restart = h("button", { type: "button", class: "secondary" }, T.RESTART);
  const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
  const form = h(
    "div",
    { class: "message-editor", role: "group", "aria-label": T.EDIT_MESSAGE },
    area,
    h("p", { class: "muted small-note" }, T.REWIND_HELP),
    h("div", { class: "editor-actions" }, cancel, restart, rewind),
  );
  const close = () => {
    form.remove();
    bar.hidden = false;
    edit.focus();
    view.drawHeld();
  };
  const input = () => ({ messageId: m.id, text: area.value, clientId: clientId() });
  const empty = () => {
    if (area.value.trim()) return false;
    line.set(T.EMPTY_MESSAGE);
    area.focus();
    return true;
  };
  cancel.addEventListener("click", () => {
    line.set("");
    close();
  });
  area.addEventListener("keydown", (e) => e.key === "Escape" && close());
  rewind.addEventListener("click", async () => {
    if (empty()) return;
    const body = input();
    const reply = await working(line, rewind, T.REWINDING, [restart, cancel], () => post(view.path("rewind"), body));
    if (!reply) return;
    if (typeof reply.notEdited === "string") {
      // The agent's memory has no such point: the edited text waits in the composer.
      view.takeText(body.text);
      close();
      line.set(reply.notEdited);
      return;
    }
    close();
    if (reply.fallback === true && typeof reply.sessionId === "string") {
      view.go(reply.sessionId);
      view.notice(T.REWIND_FELL_BACK);
    }
  });
  restart.addEventListener("click", async () => {
    if (empty()) return;
    const reply = await working(line, restart, T.RESTARTING, [rewind, cancel], () => post(view.path("restart"), input()));
    if (reply && typeof reply.sessionId === "string") {
      close();
      view.go(reply.sessionId);
    }
  });
  bar.hidden = true;
  box.prepend(form);
  area.focus();
}

// The hand-off's progress as a line of the conversation's dock, or null without one.
export function handoffLine(c, go) {
  const record = c.handoff;
  if (!record || typeof record !== "object" || typeof record.status !== "string") return null;
  const status = record.status;
  const text = T.HANDOFF_STATUS[status] || T.STATUS.unknown;
  const busy = status === "writing" || status === "starting";
  return h(
    "div",
    { class: "handoff-line", "data-status": status, role: "status" },
    busy ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
    h("span", {}, text),
    status === "failed" && typeof record.error === "string" ? h("span", { class: "error-text" }, record.error) : null,
    status === "done" && typeof record.to === "string" && record.to
      ? h("button", { type: "button", class: "link", onclick: () => go(record.to) }, T.OPEN_FRESH)
      : null,
    status === "done" && typeof record.archiveError === "string" && record.archiveError ? h("span", { class: "error-text" }, record.archiveError) : null,
  );
}
