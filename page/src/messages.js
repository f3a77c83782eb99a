// One conversation message as page elements, by its role.
import { sessionPath } from "./api.js";
import { h } from "./dom.js";
import { markdownElement } from "./markdown.js";
import { signInWords } from "./signinwords.js";
import * as T from "./texts.js";

function text(value) {
  return typeof value === "string" ? value : value == null ? "" : JSON.stringify(value, null, 2);
}

function attachmentList(conversationId, attachments) {
  if (!Array.isArray(attachments) || !attachments.length) return null;
  return h(
    "ul",
    { class: "attachments" },
    attachments.map((a) => {
      const name = typeof a?.name === "string" ? a.name.split(/[\\/]/).pop() : "";
      if (typeof a?.id !== "string") return h("li", {}, name);
      const href = sessionPath(conversationId, "attachments/" + encodeURIComponent(a.id));
      if (a.image === true) {
        return h("li", {}, h("a", { href, target: "_blank", rel: "noopener noreferrer" }, h("img", { src: href, alt: name, loading: "lazy" })));
      }
      return h("li", {}, h("a", { href, target: "_blank", rel: "noopener noreferrer" }, name || a.id));
    }),
  );
}

// Where a message came from; a report of another conversation links to it.
function fromLine(from) {
  if (!from || typeof from !== "object") return null;
  const source = typeof from.pc === "string" && from.pc ? `${T.FROM_PC} · ${from.pc}` : T.FROM_CONVERSATION;
  const title = typeof from.title === "string" && from.title ? from.title : "";
  if (typeof from.sessionId === "string" && from.sessionId && !from.pc) {
    return h("div", { class: "msg-from" }, source, " · ", h("a", { href: "#/c/" + encodeURIComponent(from.sessionId), class: "from-link" }, title || T.NEW_CONVERSATION));
  }
  return h("div", { class: "msg-from" }, title ? `${source} · ${title}` : source);
}

// The request of a compare and the note the system added to it for the agent: the note
// follows two line feeds and begins "(비교:"; "" when the text has none.
const COMPARE_MARK = "\n\n(" + T.COMPARE_NOTE_WORD + ":";
function compareParts(value) {
  const at = value.lastIndexOf(COMPARE_MARK);
  if (at < 0 || !value.trimEnd().endsWith(")")) return [value, ""];
  const note = value.slice(at + 2).trim();
  return [value.slice(0, at), note.slice(1, -1).replace(/^[^:]*:\s*/, "")];
}

// `open` keeps a tool or progress note unfolded when its element is rebuilt.
export function messageElement(conversationId, m, open = false) {
  const role = typeof m.role === "string" ? m.role : "system";
  const base = { class: `msg msg-${role}`, "data-id": m.id, "data-role": role };
  switch (role) {
    case "user": {
      // A request the system wrote in the user's place: the plan it was asked to run.
      if (typeof m.clientId === "string" && m.clientId.startsWith("plan:")) {
        return h(
          "div",
          { ...base, class: base.class + " msg-system-request", "data-made": "plan" },
          h("div", { class: "msg-from" }, `${T.SYSTEM_REQUEST} · ${T.PLAN_RUN_REQUEST}`),
          h("div", { class: "bubble bubble-md" }, markdownElement(text(m.text))),
          attachmentList(conversationId, m.attachments),
        );
      }
      // A compared request: the user's own words, then the note the system added for the agent.
      const [own, note] = compareParts(text(m.text));
      if (note) {
        return h(
          "div",
          base,
          fromLine(m.from),
          h("div", { class: "bubble" }, own),
          h("div", { class: "system-note", "data-made": "compare" }, h("div", { class: "msg-from" }, `${T.SYSTEM_REQUEST} · ${T.COMPARE_NOTE}`), markdownElement(note)),
          attachmentList(conversationId, m.attachments),
        );
      }
      return h(
        "div",
        base,
        fromLine(m.from),
        h("div", { class: "bubble" }, text(m.text)),
        attachmentList(conversationId, m.attachments),
      );
    }
    case "assistant":
      return h("div", base, h("div", { class: "bubble bubble-md" }, markdownElement(text(m.text))), attachmentList(conversationId, m.attachments));
    case "tool": {
      const status = typeof m.status === "string" ? m.status : "";
      return h(
        "div",
        { ...base, "data-status": status },
        h(
          "details",
          { open },
          h(
            "summary",
            {},
            h("span", { class: "tool-label" }, text(m.label) || "tool"),
            status ? h("span", { class: "tool-status tool-" + status }, T.TOOL_STATUS[status] || T.STATUS.unknown) : null,
          ),
          m.text ? h("div", { class: "tool-part" }, h("div", { class: "part-label" }, T.TOOL_INPUT), h("pre", { class: "tool-input" }, text(m.text))) : null,
          m.output !== undefined && m.output !== null
            ? h("div", { class: "tool-part" }, h("div", { class: "part-label" }, T.TOOL_OUTPUT), h("pre", { class: "tool-output" }, text(m.output)))
            : null,
          attachmentList(conversationId, m.attachments),
        ),
      );
    }
    case "progress": {
      const label = m.label === "thinking" ? T.THINKING : text(m.label);
      const body = text(m.text);
      return h(
        "div",
        base,
        h(
          "details",
          { open },
          h("summary", {}, h("span", {}, label || T.THINKING), h("span", { class: "preview" }, body.split("\n", 1)[0])),
          h("div", { class: "progress-text" }, body),
        ),
      );
    }
    default:
      return h("div", base, h("div", { class: "notice" }, signInWords(text(m.text), "conversation")));
  }
}
