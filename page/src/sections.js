// The conversation list grouped by the user's sections, with children under their parent,
// and the section tools: create, rename, delete, and moving a conversation into a section
// (from the conversation's menu, or by dragging it onto a section where a pointer can drag).
import { post } from "./api.js";
import { acting, errorLine, h, menu } from "./dom.js";
import * as T from "./texts.js";

export const NAME_LIMIT = 40;

export function sectionList(views) {
  const list = views && Array.isArray(views.sections) ? views.sections : [];
  return list.filter((s) => s && typeof s.id === "string" && typeof s.name === "string");
}

// The shown conversations in groups: [{section (null for none), items: [{c, depth}]}], each
// section in its order, the conversations without a known section last. A child follows its
// parent when the parent is in the same group; otherwise it stands on its own.
export function groupConversations(conversations, sections) {
  const known = new Set(sections.map((s) => s.id));
  const byParent = new Map();
  const shown = new Set(conversations.map((c) => c.id));
  const tops = [];
  for (const c of conversations) {
    const parent = typeof c.parentId === "string" && c.kind !== "agent" ? c.parentId : "";
    if (parent && shown.has(parent)) {
      if (!byParent.has(parent)) byParent.set(parent, []);
      byParent.get(parent).push(c);
    } else tops.push(c);
  }
  const groups = new Map(sections.map((s) => [s.id, { section: s, items: [] }]));
  const loose = { section: null, items: [] };
  const sectionOf = (c) => (typeof c.sectionId === "string" && known.has(c.sectionId) ? c.sectionId : "");
  const place = (c, depth, group, seen) => {
    if (seen.has(c.id)) return;
    seen.add(c.id);
    group.items.push({ c, depth });
    for (const child of byParent.get(c.id) || []) {
      // A child in another section than its parent shows in its own section.
      if (sectionOf(child) && sectionOf(child) !== sectionOf(c)) groups.get(sectionOf(child)).items.push({ c: child, depth: 0 });
      else place(child, Math.min(depth + 1, 3), group, seen);
    }
  };
  const seen = new Set();
  for (const c of tops) place(c, 0, sectionOf(c) ? groups.get(sectionOf(c)) : loose, seen);
  return [...groups.values(), loose];
}

export function moveToSection(sessionId, sectionId) {
  return post("/api/sections", { action: "move", sessionId, sectionId: sectionId || "" });
}

// The heading of one section with its menu (rename, delete) and a drop target for dragged
// conversations. `onError` shows a refusal.
export function sectionHeading(section, count, { onError, onDropped }) {
  const line = errorLine();
  const title = h("span", { class: "section-name" }, section ? section.name : T.NO_SECTION);
  const head = h("div", { class: "section-head", "data-section": section ? section.id : "" }, title, h("span", { class: "section-count muted" }, String(count)));
  if (section) {
    const rename = h("button", { type: "button", class: "ghost" }, T.RENAME);
    const remove = h("button", { type: "button", class: "ghost danger-text" }, T.DELETE_SECTION);
    rename.addEventListener("click", () => {
      const input = h("input", { type: "text", class: "section-input", maxlength: String(NAME_LIMIT), value: section.name, "aria-label": T.SECTION_NAME });
      const save = h("button", { type: "submit", class: "primary small" }, T.SAVE);
      const cancel = h("button", { type: "button", class: "ghost small" }, T.CANCEL);
      const form = h("form", { class: "section-form" }, input, save, cancel);
      const end = () => form.replaceWith(head);
      cancel.addEventListener("click", end);
      input.addEventListener("keydown", (e) => e.key === "Escape" && end());
      form.addEventListener("submit", async (e) => {
        e.preventDefault();
        const done = await acting(line, [save, cancel], () => post("/api/sections", { action: "rename", id: section.id, name: input.value }));
        if (done) end();
      });
      head.replaceWith(form);
      input.focus();
      input.select();
    });
    remove.addEventListener("click", async () => {
      if (!confirm(T.DELETE_SECTION_CONFIRM(section.name))) return;
      await acting(line, [remove], () => post("/api/sections", { action: "delete", id: section.id }));
      if (line.textContent) onError(line.textContent);
    });
    head.append(menu(T.SECTION_MENU(section.name), "section-menu", [rename, remove]));
  }
  // Dropping a dragged conversation moves it here.
  head.addEventListener("dragover", (e) => {
    if (!e.dataTransfer.types.includes("application/x-brevant-conversation")) return;
    e.preventDefault();
    head.classList.add("drop");
  });
  head.addEventListener("dragleave", () => head.classList.remove("drop"));
  head.addEventListener("drop", (e) => {
    head.classList.remove("drop");
    const id = e.dataTransfer.getData("application/x-brevant-conversation");
    if (!id) return;
    e.preventDefault();
    onDropped(id, section ? section.id : "");
  });
  return h("div", { class: "section-top" }, head, line);
}

// The form that makes a new section, opened from the list's "+ section" button.
export function newSectionForm(onDone) {
  const line = errorLine();
  const input = h("input", { type: "text", class: "section-input", maxlength: String(NAME_LIMIT), placeholder: T.SECTION_NAME, "aria-label": T.SECTION_NAME });
  const save = h("button", { type: "submit", class: "primary small" }, T.CREATE);
  const cancel = h("button", { type: "button", class: "ghost small" }, T.CANCEL);
  const form = h("form", { class: "section-form new-section" }, input, save, cancel, line);
  cancel.addEventListener("click", () => onDone(false));
  input.addEventListener("keydown", (e) => e.key === "Escape" && onDone(false));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!input.value.trim()) {
      line.set(T.SECTION_NAME_NEEDED);
      return;
    }
    const done = await acting(line, [save, cancel], () => post("/api/sections", { action: "create", name: input.value }));
    if (done) onDone(true);
  });
  form.focusFirst = () => input.focus();
  return form;
}

// The select in a conversation's menu that moves it into a section.
export function sectionPicker(c, sections, line) {
  const current = typeof c.sectionId === "string" ? c.sectionId : "";
  const select = h(
    "select",
    { class: "section-select", "aria-label": T.MOVE_TO_SECTION },
    h("option", { value: "" }, T.NO_SECTION),
    sections.map((s) => h("option", { value: s.id, selected: s.id === current }, s.name)),
  );
  select.addEventListener("change", () => acting(line, [select], () => moveToSection(c.id, select.value)));
  return h("label", { class: "section-pick" }, h("span", {}, T.SECTION), select);
}

