// Cards that wait for the user: tool approvals, questions (the Claude agent's, carried as
// approval cards, and the Codex agent's, carried on its message) and the plan card. Every
// answer goes through the conversation's approval action; what was decided stays in the
// conversation as a line (`onDecided`). A Codex question may also be put aside unanswered.
import { post, sessionPath } from "./api.js";
import { acting, errorLine, h } from "./dom.js";
import * as T from "./texts.js";

function shown(value) {
  if (typeof value === "string") return value;
  if (value === undefined || value === null) return "";
  return JSON.stringify(value, null, 2);
}

// A command given as text or as its words.
function commandText(value) {
  if (typeof value === "string") return value.trim() ? value : "";
  if (Array.isArray(value) && value.length && value.every((w) => typeof w === "string")) return value.join(" ");
  return "";
}

// What a tool card asks to run, as one line: the command of a shell tool, the file a file
// tool works on (the files of a change), or else the tool's first text argument.
// {kind: "command" | "file" | "", text}, or null when the input has none of these.
export function callSummary(detail) {
  const command = commandText(detail);
  if (command) return { kind: "command", text: command };
  if (Array.isArray(detail)) {
    const paths = detail.map((c) => (c && typeof c.path === "string" ? c.path : "")).filter(Boolean);
    return paths.length ? { kind: "file", text: paths.join(", ") } : null;
  }
  if (!detail || typeof detail !== "object") return null;
  const given = commandText(detail.command);
  if (given) return { kind: "command", text: given };
  for (const key of ["file_path", "notebook_path"]) {
    if (typeof detail[key] === "string" && detail[key]) return { kind: "file", text: detail[key] };
  }
  const first = Object.values(detail).find((v) => typeof v === "string" && v.trim());
  return first ? { kind: "", text: first } : null;
}

// The input of a tool card: its call as a line, with the whole input behind a disclosure;
// the whole input as it is when no line can be read from it.
function callElement(detail) {
  const whole = shown(detail);
  if (!whole || whole === "{}") return null;
  const call = callSummary(detail);
  if (!call) return h("pre", { class: "card-detail", tabindex: "0", role: "region", "aria-label": T.TOOL_INPUT }, whole);
  return h(
    "div",
    { class: "card-call" },
    h("div", { class: "call-line", "data-kind": call.kind }, call.kind ? h("span", { class: "call-kind" }, T.CALL_KIND[call.kind]) : null, h("code", { class: "call-text" }, call.text)),
    h("details", { class: "call-input" }, h("summary", {}, T.FULL_INPUT), h("pre", { class: "card-detail", tabindex: "0", role: "region", "aria-label": T.TOOL_INPUT }, whole)),
  );
}

// One form for a list of questions; `answers()` gives {id: {answers: [...]}} or null when
// a question has no answer yet.
function questionForm(questions, name) {
  const blocks = questions
    .filter((q) => q && typeof q === "object")
    .map((q, i) => {
      const id = typeof q.id === "string" ? q.id : String(i);
      const multi = q.multiSelect === true;
      const options = (Array.isArray(q.options) ? q.options : []).filter((o) => o && typeof o === "object");
      const inputs = options.map((o) =>
        h("input", { type: multi ? "checkbox" : "radio", name: `${name}-${id}`, value: shown(o.label) }),
      );
      const other = h("input", { type: "text", class: "other-answer", placeholder: T.OTHER_ANSWER, "aria-label": T.OTHER_ANSWER });
      // A typed answer replaces a single choice.
      other.addEventListener("input", () => {
        if (!multi && other.value.trim()) for (const input of inputs) input.checked = false;
      });
      for (const input of inputs) input.addEventListener("change", () => !multi && input.checked && (other.value = ""));
      const fieldset = h(
        "fieldset",
        { class: "question", "data-question": id },
        h("legend", {}, typeof q.header === "string" && q.header ? h("span", { class: "q-header" }, q.header) : null, shown(q.question)),
        options.map((o, k) =>
          h(
            "label",
            { class: "option" },
            inputs[k],
            h("span", {}, shown(o.label)),
            typeof o.description === "string" && o.description ? h("small", { class: "muted" }, o.description) : null,
          ),
        ),
        other,
      );
      return { id, fieldset, inputs, other };
    });
  return {
    el: blocks.map((b) => b.fieldset),
    // The chosen and typed answers as one line of text.
    summary() {
      return blocks
        .map((b) => [...b.inputs.filter((i) => i.checked).map((i) => i.value), b.other.value.trim()].filter(Boolean).join(", "))
        .join(" · ");
    },
    answers() {
      const out = {};
      for (const b of blocks) {
        const list = b.inputs.filter((i) => i.checked).map((i) => i.value);
        if (b.other.value.trim()) list.push(b.other.value.trim());
        if (!list.length) return null;
        out[b.id] = { answers: list };
      }
      return out;
    },
  };
}

function approvalCard(conversationId, card, onDecided, plan) {
  const id = shown(card.id);
  const error = errorLine();
  const answer = async (body, buttons, decision) => {
    const done = await acting(error, buttons, () => post(sessionPath(conversationId, "approval"), { id, ...body }));
    if (done !== undefined) onDecided(decision);
  };
  const about = (verdict, what) => `${verdict}: ${what || shown(card.title) || T.QUESTION_TITLE}`;

  if (card.kind === "plan") return plan(card);

  if (Array.isArray(card.questions) && card.questions.length) {
    const form = questionForm(card.questions, "card-" + id);
    const send = h("button", { type: "submit", class: "primary" }, T.ANSWER);
    const deny = h("button", { type: "button", class: "ghost" }, T.DENY);
    const el = h(
      "form",
      { class: "card card-question", "data-card": id },
      h("div", { class: "card-title" }, shown(card.title) || T.QUESTION_TITLE),
      form.el,
      error,
      h("div", { class: "card-actions" }, deny, send),
    );
    el.addEventListener("submit", (e) => {
      e.preventDefault();
      const answers = form.answers();
      if (!answers) return error.set(T.ANSWER_EACH);
      answer({ allow: true, answers }, [send, deny], about(T.DECIDED.answered, form.summary()));
    });
    deny.addEventListener("click", () => answer({ allow: false }, [send, deny], about(T.DECIDED.denied)));
    return el;
  }

  const allow = h("button", { type: "button", class: "primary" }, T.ALLOW);
  const deny = h("button", { type: "button", class: "ghost" }, T.DENY);
  allow.addEventListener("click", () => answer({ allow: true }, [allow, deny], about(T.DECIDED.allowed)));
  deny.addEventListener("click", () => answer({ allow: false }, [allow, deny], about(T.DECIDED.denied)));
  return h(
    "div",
    { class: "card card-tool", "data-card": id },
    h("div", { class: "card-title" }, shown(card.title)),
    callElement(card.detail),
    error,
    h("div", { class: "card-actions" }, deny, allow),
  );
}

// The question cards on a Codex message, answered together under "question:" and the
// message id; the answer comes back as the user's message. Closing puts them aside: the
// agent goes on without an answer.
function messageQuestions(conversationId, message, onDismiss) {
  const replyId = "question:" + message.id;
  const form = questionForm(message.questions, "q-" + message.id);
  const error = errorLine();
  const send = h("button", { type: "submit", class: "primary" }, T.ANSWER);
  const dismiss = h("button", { type: "button", class: "ghost", onclick: () => onDismiss(message.id) }, T.DISMISS);
  const el = h(
    "form",
    { class: "card card-question", "data-card": replyId },
    h("div", { class: "card-title" }, T.QUESTION_TITLE),
    form.el,
    error,
    h("div", { class: "card-actions" }, dismiss, send),
  );
  el.addEventListener("submit", (e) => {
    e.preventDefault();
    const answers = form.answers();
    if (!answers) return error.set(T.ANSWER_EACH);
    acting(error, [send], () => post(sessionPath(conversationId, "approval"), { id: replyId, allow: true, answers }));
  });
  return el;
}

// What waits for the user in a conversation, with a key that changes when the cards do.
// `dismissed` holds the ids of messages whose questions the user closed.
// `plan` builds the plan card of plan mode.
export function pendingCards(c, { dismissed = new Set(), onDismiss = () => {}, onDecided = () => {}, plan = () => null } = {}) {
  const approvals = (Array.isArray(c.approvals) ? c.approvals : []).filter((a) => a && typeof a === "object");
  // One pass over the messages, which every feed delta of the open conversation makes: the
  // answers to questions, and the answers that asked them.
  const answered = new Set();
  const asked = [];
  for (const m of c.messages) {
    if (!m) continue;
    if (typeof m.clientId === "string" && m.clientId.startsWith("question:")) answered.add(m.clientId);
    if (m.role === "assistant" && Array.isArray(m.questions) && m.questions.length) asked.push(m);
  }
  const questions = asked.filter((m) => !answered.has("question:" + m.id) && !dismissed.has(m.id));
  const key = JSON.stringify([approvals, questions.map((m) => [m.id, m.questions])]);
  return {
    key,
    empty: !approvals.length && !questions.length,
    build: () => [
      ...approvals.map((a) => approvalCard(c.id, a, onDecided, plan)),
      ...questions.map((m) => messageQuestions(c.id, m, onDismiss)),
    ],
  };
}
