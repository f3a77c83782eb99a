// The feedback form: a problem report or an idea, with up to three pictures and, when the
// user agrees, the diagnostic block the server adds. The desktop shell's tray item opens it.
import { post } from "./api.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import * as T from "./texts.js";

const MAX_TEXT = 5000; // UTF-16 units, as the server counts them
const MAX_PICTURES = 3;

let open = null; // the form on screen, if any

// A picture file as the server passes it on: its type and its bytes in base64.
function readPicture(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result || "");
      const comma = url.indexOf(",");
      if (comma < 0) reject(new Error(T.FEEDBACK_PICTURE_UNREADABLE));
      else resolve({ type: file.type || "application/octet-stream", data: url.slice(comma + 1) });
    };
    reader.onerror = () => reject(new Error(T.FEEDBACK_PICTURE_UNREADABLE));
    reader.readAsDataURL(file);
  });
}

// Opens the form, or brings the open one back into focus. `appVersion` names the PC app's
// version in the diagnostic block: a text, or a promise of the text the send waits for.
export function openFeedback(appVersion = "") {
  if (open) {
    open.querySelector("textarea")?.focus();
    return open;
  }
  const titleId = "feedback-title";
  const kindName = "feedback-kind";
  const kinds = [
    ["problem", T.FEEDBACK_PROBLEM],
    ["idea", T.FEEDBACK_IDEA],
  ].map(([value, label], i) =>
    h("label", { class: "feedback-kind" }, h("input", { type: "radio", name: kindName, value, checked: i === 0 }), label),
  );
  const textBox = h("textarea", {
    class: "feedback-text",
    rows: 6,
    maxlength: MAX_TEXT,
    "aria-label": T.FEEDBACK_TEXT,
    placeholder: T.FEEDBACK_TEXT_HINT,
  });
  const contact = h("input", { type: "text", class: "feedback-contact", "aria-label": T.FEEDBACK_CONTACT, placeholder: T.FEEDBACK_CONTACT });
  const pictures = h("input", { type: "file", class: "feedback-pictures", accept: "image/*", multiple: true, "aria-label": T.FEEDBACK_PICTURES });
  const includeInfo = h("input", { type: "checkbox", class: "feedback-info", checked: true });
  const line = errorLine();
  const cancel = h("button", { type: "button", onclick: () => close() }, T.CANCEL);
  const send = h("button", { type: "submit", class: "primary" }, T.SEND);
  const form = h(
    "form",
    { class: "dialog feedback", role: "dialog", "aria-modal": "true", "aria-labelledby": titleId },
    h("h2", { id: titleId }, T.FEEDBACK_TITLE),
    h("fieldset", {}, h("legend", {}, T.FEEDBACK_KIND), h("div", { class: "feedback-kinds" }, kinds)),
    textBox,
    contact,
    h("label", { class: "feedback-field" }, T.FEEDBACK_PICTURES, pictures),
    h("label", { class: "feedback-check" }, includeInfo, T.FEEDBACK_INCLUDE_INFO),
    line,
    h("div", { class: "dialog-actions" }, cancel, send),
  );
  const backdrop = h("div", { class: "backdrop feedback-backdrop" }, form);

  function close() {
    backdrop.remove();
    document.removeEventListener("keydown", onKey, true);
    open = null;
  }
  function onKey(e) {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  }

  async function submit() {
    const text = textBox.value;
    if (!text.trim()) throw new Error(T.FEEDBACK_EMPTY);
    if (text.length > MAX_TEXT) throw new Error(T.FEEDBACK_TOO_LONG);
    const files = [...(pictures.files || [])];
    if (files.length > MAX_PICTURES) throw new Error(T.FEEDBACK_TOO_MANY_PICTURES);
    const kind = form.querySelector(`input[name="${kindName}"]:checked`)?.value || "problem";
    await post("/api/feedback", {
      kind,
      text,
      contact: contact.value,
      includeInfo: includeInfo.checked,
      appVersion: await appVersion,
      pictures: await Promise.all(files.map(readPicture)),
    });
    const done = h("button", { type: "button", class: "primary", onclick: () => close() }, T.FEEDBACK_CLOSE);
    replaceChildren(form, h("h2", { id: titleId }, T.FEEDBACK_TITLE), h("p", { class: "feedback-sent", role: "status" }, T.FEEDBACK_SENT), h("div", { class: "dialog-actions" }, done));
    done.focus();
  }

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    working(line, send, T.FEEDBACK_SENDING, [cancel], submit);
  });
  // Ctrl+Enter in the text sends, as the form's main action.
  textBox.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit(send);
    }
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(backdrop);
  open = backdrop;
  textBox.focus();
  return backdrop;
}
