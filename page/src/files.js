// The workspace pane of a conversation: its folder as a tree whose folders load when opened,
// a search by path as the user types, a preview of one file, the changed files against git
// or a saved baseline with each file's line diff, and renaming, trashing and restoring.
// Everything read from the folder is shown as text; nothing of it becomes markup.
import { get, post, sessionPath } from "./api.js";
import { errorLine, h, menu, replaceChildren, working } from "./dom.js";
import * as T from "./texts.js";

const SEARCH_PAUSE = 250; // ms of quiet typing before a search is asked for
// The narrowest diff box that shows old and new side by side: each side then keeps room for
// about fifty characters of a line beside its number and sign. A narrower box, as the pane
// beside a conversation or a phone, shows one column.
const SPLIT_WIDTH = 900; // px

function sizeText(bytes) {
  const n = typeof bytes === "number" && bytes >= 0 ? bytes : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== "") q.set(k, v);
  const s = q.toString();
  return s ? "?" + s : "";
}

// A file's text with its line numbers, in a region that scrolls from the keyboard too.
function numberedText(text, path) {
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return h(
    "div",
    { class: "code-view", tabindex: "0", role: "region", "aria-label": T.FILE_TEXT_OF(path) },
    lines.map((line, i) => h("div", { class: "code-line" }, h("span", { class: "ln" }, String(i + 1)), h("span", { class: "code-text" }, line.replace(/\r$/, "")))),
  );
}

// The preview of one file: text with line numbers, the picture, or why neither can show.
export function previewElement(record) {
  const path = typeof record.path === "string" ? record.path : "";
  let body;
  switch (record.kind) {
    case "text":
      body = numberedText(typeof record.text === "string" ? record.text : "", path);
      break;
    case "image":
      body = typeof record.image === "string" && record.image.startsWith("data:image/") ? h("img", { class: "preview-image", src: record.image, alt: path }) : null;
      break;
    case "large":
      body = h("p", { class: "preview-note" }, T.PREVIEW_LARGE(sizeText(record.size)));
      break;
    default:
      body = h("p", { class: "preview-note" }, typeof record.reason === "string" && record.reason ? record.reason : T.NO_FILES);
  }
  return h("div", { class: "preview", "data-kind": String(record.kind || "") }, h("div", { class: "preview-path" }, path, " · ", sizeText(record.size)), body);
}

// The rows of a line diff, unified: both line numbers, a sign and the line.
function unifiedRows(rows) {
  return rows.map((r) => {
    const sign = r.type === "add" ? "+" : r.type === "remove" ? "−" : " ";
    return h(
      "tr",
      { class: "diff-row diff-" + r.type, "data-type": r.type },
      h("td", { class: "ln" }, r.old == null ? "" : String(r.old)),
      h("td", { class: "ln" }, r.new == null ? "" : String(r.new)),
      h("td", { class: "sign", title: r.type === "add" ? T.DIFF_ADDED : r.type === "remove" ? T.DIFF_REMOVED : null }, sign),
      h("td", { class: "diff-text" }, String(r.text ?? "")),
    );
  });
}

// Side by side: removed lines on the left beside the added lines that replace them.
function splitRows(rows) {
  const out = [];
  const cell = (r, side) => {
    if (!r) return [h("td", { class: "ln" }), h("td", { class: "sign" }), h("td", { class: "diff-text diff-none" })];
    const sign = r.type === "add" ? "+" : r.type === "remove" ? "−" : " ";
    return [
      h("td", { class: "ln" }, String((side === "old" ? r.old : r.new) ?? "")),
      h("td", { class: "sign diff-" + r.type, title: r.type === "add" ? T.DIFF_ADDED : r.type === "remove" ? T.DIFF_REMOVED : null }, sign),
      h("td", { class: "diff-text diff-" + r.type }, String(r.text ?? "")),
    ];
  };
  for (let i = 0; i < rows.length; ) {
    if (rows[i].type === "equal") {
      out.push(h("tr", { class: "diff-row diff-equal", "data-type": "equal" }, cell(rows[i], "old"), cell(rows[i], "new")));
      i++;
      continue;
    }
    const removed = [];
    const added = [];
    while (i < rows.length && rows[i].type === "remove") removed.push(rows[i++]);
    while (i < rows.length && rows[i].type === "add") added.push(rows[i++]);
    for (let k = 0; k < Math.max(removed.length, added.length); k++) {
      out.push(h("tr", { class: "diff-row diff-pair" }, cell(removed[k], "old"), cell(added[k], "new")));
    }
  }
  return out;
}

// A file diff: what the old side is, the counts, then the rows or why there are none; `split`
// puts the old and the new lines side by side.
export function diffElement(diff, split) {
  const rows = Array.isArray(diff.rows) ? diff.rows.filter((r) => r && typeof r === "object") : null;
  const notes = [];
  if (diff.newlineChanged === true) notes.push(h("p", { class: "diff-note" }, T.DIFF_NEWLINE));
  if (diff.lineEndingChanged === true) notes.push(h("p", { class: "diff-note" }, T.DIFF_LINE_ENDING));
  const head = h(
    "div",
    { class: "diff-head" },
    h("span", { class: "diff-path" }, String(diff.path || "")),
    typeof diff.label === "string" ? h("span", { class: "muted" }, diff.label) : null,
    rows ? h("span", { class: "diff-counts" }, T.DIFF_COUNTS(Number(diff.added) || 0, Number(diff.removed) || 0)) : null,
  );
  if (!rows) {
    return h("div", { class: "diff", "data-layout": "none" }, head, h("p", { class: "diff-unavailable", role: "note" }, String(diff.unavailable || "")));
  }
  const layout = split ? "split" : "unified";
  return h(
    "div",
    { class: "diff", "data-layout": layout },
    head,
    notes,
    h("div", { class: "diff-scroll", tabindex: "0", role: "region", "aria-label": T.DIFF_OF(String(diff.path || "")) }, h("table", { class: "diff-table diff-" + layout }, h("tbody", {}, layout === "split" ? splitRows(rows) : unifiedRows(rows)))),
  );
}

export class FilesPane {
  constructor(id) {
    this.id = id;
    this.tab = "files";
    this.base = "git";
    this.loaded = new Set();
    this.versions = new Map(); // path -> version token read when its menu opened
    this.searchTimer = 0;
    this.searchSeq = 0;
    this.changesSeq = 0; // the newest change list asked for
    this.diffSeq = 0; // the newest diff asked for
    this.lastDiff = null;
    this.split = false; // whether the diff shown is side by side

    const tabButton = (name, label) => {
      const b = h("button", { type: "button", role: "tab", class: "pane-tab", "data-tab": name, "aria-selected": String(name === this.tab) }, label);
      b.addEventListener("click", () => this.show(name));
      return b;
    };
    this.tabs = [tabButton("files", T.FILES_TAB), tabButton("changes", T.CHANGES_TAB), tabButton("trash", T.TRASH_TAB)];

    // Files: search, tree, preview
    this.search = h("input", { type: "search", class: "file-search", "aria-label": T.FILE_SEARCH, placeholder: T.FILE_SEARCH, autocomplete: "off", spellcheck: "false" });
    this.search.addEventListener("input", () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.runSearch(), SEARCH_PAUSE);
    });
    // Entries whose names begin with "." (.env, .github, .gitignore) and generated folders
    // are listed only when asked for.
    this.hidden = h("input", { type: "checkbox", class: "show-hidden" });
    this.hidden.addEventListener("change", () => this.load());
    this.treeError = errorLine();
    this.tree = h("ul", { class: "file-tree", "aria-label": T.FILE_TREE });
    this.results = h("div", { class: "search-results", hidden: true });
    this.preview = h("section", { class: "preview-box", "aria-label": T.PREVIEW, hidden: true });
    this.filesPanel = h("div", { class: "pane-panel", role: "tabpanel", "data-panel": "files" },
      h("div", { class: "file-tools" }, this.search, h("label", { class: "hidden-choice" }, this.hidden, T.SHOW_HIDDEN)),
      this.treeError, this.results, this.tree, this.preview);

    // Changes: base, baseline, list, diff
    this.baseButtons = ["git", "snapshot"].map((b) => {
      const el = h("button", { type: "button", class: "ghost small base-choice", "data-base": b, "aria-pressed": String(b === this.base) }, b === "git" ? T.BASE_GIT : T.BASE_SNAPSHOT);
      el.addEventListener("click", () => {
        this.base = b;
        for (const x of this.baseButtons) x.setAttribute("aria-pressed", String(x.dataset.base === b));
        this.loadChanges();
      });
      return el;
    });
    this.baselineButton = h("button", { type: "button", class: "secondary small save-baseline" }, T.SAVE_BASELINE);
    this.baselineButton.addEventListener("click", () => this.saveBaseline());
    this.baselineLine = errorLine();
    this.baselineDone = h("p", { class: "muted small-note", role: "status" });
    this.changesInfo = h("div", { class: "changes-info" });
    this.changes = h("ul", { class: "change-list" });
    this.diff = h("section", { class: "diff-box", "aria-label": T.CHANGES_TAB, hidden: true });
    // A diff shown is laid out again when its box grows past the width for two columns or
    // shrinks below it; a box out of sight (no width) keeps what it shows.
    this.sized = new ResizeObserver(() => {
      const width = this.diff.clientWidth;
      if (width && this.lastDiff && (width >= SPLIT_WIDTH) !== this.split) this.showDiff(this.lastDiff);
    });
    this.sized.observe(this.diff);
    this.changesPanel = h(
      "div",
      { class: "pane-panel", role: "tabpanel", "data-panel": "changes", hidden: true },
      h("div", { class: "base-row", role: "group", "aria-label": T.BASE_CHOICE }, this.baseButtons, h("button", { type: "button", class: "ghost small", onclick: () => this.loadChanges() }, T.REFRESH)),
      h("div", { class: "base-row" }, this.baselineButton, this.baselineDone),
      this.baselineLine,
      this.changesInfo,
      this.changes,
      this.diff,
    );

    // Trash
    this.trash = h("ul", { class: "trash-list" });
    this.trashPanel = h("div", { class: "pane-panel", role: "tabpanel", "data-panel": "trash", hidden: true }, this.trash);

    this.el = h(
      "aside",
      { class: "files-pane", "aria-label": T.FILES_PANE },
      h("div", { class: "pane-tabs", role: "tablist", "aria-label": T.FILES_PANE }, this.tabs),
      this.filesPanel,
      this.changesPanel,
      this.trashPanel,
    );
  }

  // The tree's `hidden` parameter: "true" lists hidden entries, nothing leaves them out.
  showHidden() {
    return this.hidden.checked ? "true" : "";
  }

  path(kind, rest) {
    return sessionPath(this.id, kind) + "/" + rest;
  }

  dispose() {
    clearTimeout(this.searchTimer);
    this.sized.disconnect();
  }

  show(tab) {
    this.tab = tab;
    for (const b of this.tabs) b.setAttribute("aria-selected", String(b.dataset.tab === tab));
    this.filesPanel.hidden = tab !== "files";
    this.changesPanel.hidden = tab !== "changes";
    this.trashPanel.hidden = tab !== "trash";
    this.load();
  }

  // Loads what the open tab shows, afresh.
  load() {
    if (this.tab === "changes") return this.loadChanges();
    if (this.tab === "trash") return this.loadTrash();
    this.loaded.clear();
    if (this.search.value.trim()) this.runSearch();
    return this.loadFolder("", this.tree);
  }

  // One folder's entries into `list`.
  async loadFolder(folder, list) {
    this.treeError.set("");
    let answer;
    try {
      answer = await get(this.path("workspace", "tree") + query({ path: folder, hidden: this.showHidden() }));
    } catch (e) {
      if (folder) replaceChildren(list, h("li", { class: "error-line", role: "alert" }, e.message));
      else this.treeError.set(e.message);
      return;
    }
    const entries = Array.isArray(answer?.entries) ? answer.entries.filter((e) => e && typeof e.path === "string") : [];
    this.loaded.add(folder);
    replaceChildren(
      list,
      entries.length ? entries.map((e) => this.treeItem(e)) : h("li", { class: "muted tree-empty" }, folder ? T.EMPTY_FOLDER : T.NO_FILES),
      answer?.truncated === true ? h("li", { class: "muted small-note" }, T.LIST_TRUNCATED) : null,
    );
  }

  treeItem(entry) {
    const name = typeof entry.name === "string" ? entry.name : entry.path;
    const line = errorLine();
    if (entry.kind === "directory") {
      const children = h("ul", { hidden: true });
      const toggle = h("button", { type: "button", class: "tree-folder", "aria-expanded": "false", "data-path": entry.path }, h("span", { class: "tree-mark", "aria-hidden": "true" }, "▸"), name);
      toggle.addEventListener("click", () => {
        const open = toggle.getAttribute("aria-expanded") !== "true";
        toggle.setAttribute("aria-expanded", String(open));
        toggle.firstChild.textContent = open ? "▾" : "▸";
        children.hidden = !open;
        if (open && !this.loaded.has(entry.path)) {
          replaceChildren(children, h("li", { class: "muted" }, T.LOADING));
          this.loadFolder(entry.path, children);
        }
      });
      return h("li", { "data-path": entry.path, "data-kind": "directory" }, h("div", { class: "tree-row" }, toggle, this.itemMenu(entry, line)), line, children);
    }
    const open = h("button", { type: "button", class: "tree-file", "data-path": entry.path, disabled: entry.kind === "link" }, name);
    open.addEventListener("click", () => this.openPreview(entry.path));
    return h("li", { "data-path": entry.path, "data-kind": entry.kind }, h("div", { class: "tree-row" }, open, entry.kind === "link" ? null : this.itemMenu(entry, line)), line);
  }

  // The menu of one file or folder: rename or move to the trash. Opening it reads the item's
  // version, so an item changed since is refused instead of touched.
  itemMenu(entry, line) {
    const name = typeof entry.name === "string" && entry.name ? entry.name : entry.path.split("/").pop();
    const renameButton = h("button", { type: "button" }, T.FILE_RENAME);
    const trashButton = h("button", { type: "button", class: "danger-text" }, T.FILE_TRASH);
    const m = menu(T.FILE_ACTIONS(name), "file-menu", [renameButton, trashButton]);
    m.addEventListener("toggle", () => {
      if (!m.open) return;
      line.set("");
      get(this.path("files", "inspect") + query({ path: entry.path })).then(
        (d) => this.versions.set(entry.path, d?.version),
        (e) => line.set(e.message),
      );
    });
    renameButton.addEventListener("click", () => this.rename(entry, name, line));
    trashButton.addEventListener("click", () =>
      this.act(line, [], async () => {
        await post(this.path("files", "trash"), { path: entry.path, version: await this.version(entry.path) });
        await this.reloadAround(entry.path);
      }),
    );
    return m;
  }

  async version(path) {
    if (this.versions.has(path)) return this.versions.get(path);
    const d = await get(this.path("files", "inspect") + query({ path }));
    return d?.version;
  }

  act(line, buttons, action) {
    line.set("");
    return (async () => {
      for (const b of buttons) b.disabled = true;
      try {
        return await action();
      } catch (e) {
        line.set(e.message);
        return undefined;
      } finally {
        for (const b of buttons) b.disabled = false;
      }
    })();
  }

  // Asks for the new name in place of the line's error; a refusal shows there.
  rename(entry, name, line) {
    const input = h("input", { type: "text", class: "rename-input", value: name, "aria-label": T.FILE_NEW_NAME, spellcheck: "false", autocomplete: "off" });
    const ok = h("button", { type: "submit", class: "primary small" }, T.FILE_RENAME);
    const cancel = h("button", { type: "button", class: "ghost small" }, T.CANCEL);
    const form = h("form", { class: "rename-form" }, input, ok, cancel);
    line.before(form);
    input.focus();
    input.select();
    cancel.addEventListener("click", () => form.remove());
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const done = await this.act(line, [ok, cancel], async () => {
        await post(this.path("files", "rename"), { path: entry.path, version: await this.version(entry.path), name: input.value.trim() });
        return true;
      });
      if (done) {
        form.remove();
        await this.reloadAround(entry.path);
      }
    });
  }

  // After an item moved: its folder listed again (or the changes, or the search).
  async reloadAround(path) {
    this.versions.delete(path);
    if (this.tab === "changes") return this.loadChanges();
    if (this.search.value.trim()) await this.runSearch();
    const folder = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
    const list = folder ? this.tree.querySelector(`li[data-path="${CSS.escape(folder)}"] > ul`) : this.tree;
    if (list) await this.loadFolder(folder, list);
  }

  async runSearch() {
    const text = this.search.value.trim();
    const mine = ++this.searchSeq;
    if (!text) {
      this.results.hidden = true;
      this.tree.hidden = false;
      return;
    }
    let answer;
    try {
      answer = await get(this.path("workspace", "tree") + query({ query: text, hidden: this.showHidden() }));
    } catch (e) {
      if (mine === this.searchSeq) this.treeError.set(e.message);
      return;
    }
    if (mine !== this.searchSeq) return;
    this.treeError.set("");
    const entries = Array.isArray(answer?.entries) ? answer.entries.filter((e) => e && typeof e.path === "string") : [];
    replaceChildren(
      this.results,
      answer?.truncated === true ? h("p", { class: "muted small-note search-truncated" }, T.SEARCH_TRUNCATED) : null,
      entries.length
        ? h(
            "ul",
            { class: "result-list", "aria-label": T.FILE_SEARCH },
            entries.map((e) => {
              const line = errorLine();
              const open = h("button", { type: "button", class: "tree-file", "data-path": e.path }, e.path);
              open.addEventListener("click", () => this.openPreview(e.path));
              return h("li", { "data-path": e.path }, h("div", { class: "tree-row" }, open, this.itemMenu(e, line)), line);
            }),
          )
        : h("p", { class: "muted" }, T.NO_MATCHES),
    );
    this.results.hidden = false;
    this.tree.hidden = true;
  }

  async openPreview(path) {
    this.preview.hidden = false;
    const close = h("button", { type: "button", class: "ghost small", "aria-label": T.PREVIEW_CLOSE, onclick: () => (this.preview.hidden = true) }, "✕");
    replaceChildren(this.preview, h("p", { class: "muted" }, T.LOADING));
    try {
      const record = await get(this.path("workspace", "preview") + query({ path }));
      replaceChildren(this.preview, h("div", { class: "preview-bar" }, h("span", { class: "spacer" }), close), previewElement(record || {}));
    } catch (e) {
      replaceChildren(this.preview, h("div", { class: "preview-bar" }, h("span", { class: "spacer" }), close), h("p", { class: "error-line", role: "alert" }, e.message));
    }
  }

  async loadChanges() {
    this.diff.hidden = true;
    this.lastDiff = null;
    this.diffSeq++;
    // Only the newest request is shown: an older answer (another base) may come last.
    const mine = ++this.changesSeq;
    let answer;
    try {
      answer = await get(this.path("workspace", "changes") + query({ base: this.base }));
      if (mine !== this.changesSeq) return;
    } catch (e) {
      if (mine !== this.changesSeq) return;
      replaceChildren(this.changesInfo, h("p", { class: "error-line", role: "alert" }, e.message));
      replaceChildren(this.changes);
      return;
    }
    const info = [];
    if (answer.git === true && typeof answer.branch === "string") info.push(h("span", { class: "badge" }, answer.branch + (answer.head ? " · " + answer.head : "")));
    if (typeof answer.baselineAt === "string") info.push(h("span", { class: "muted small-note" }, `${T.BASELINE_AT} ${new Date(answer.baselineAt).toLocaleString()}`));
    if (typeof answer.note === "string" && answer.note) info.push(h("p", { class: "muted small-note" }, answer.note));
    if (answer.needsBaseline === true) info.push(h("p", { class: "needs-baseline" }, T.NEEDS_BASELINE));
    if (answer.truncated === true) info.push(h("p", { class: "muted small-note" }, T.CHANGES_TRUNCATED));
    replaceChildren(this.changesInfo, info);
    const entries = Array.isArray(answer.entries) ? answer.entries.filter((e) => e && typeof e.path === "string") : [];
    if (!entries.length) {
      replaceChildren(this.changes, answer.needsBaseline === true ? null : h("li", { class: "muted" }, T.NO_CHANGES));
      return;
    }
    replaceChildren(
      this.changes,
      entries.map((e) => {
        const [sign, label] = T.CHANGE_STATUS[e.status] || ["?", String(e.status || "")];
        const line = errorLine();
        const open = h(
          "button",
          { type: "button", class: "change-open", "data-path": e.path },
          h("span", { class: "change-status change-" + e.status, title: label }, sign, " ", label),
          h("span", { class: "change-path" }, e.path),
        );
        open.addEventListener("click", () => this.openDiff(e.path));
        return h(
          "li",
          { class: "change-item", "data-path": e.path, "data-status": String(e.status || "") },
          h("div", { class: "tree-row" }, open, e.status === "deleted" ? null : this.itemMenu({ path: e.path, name: e.path.split("/").pop() }, line)),
          line,
        );
      }),
    );
  }

  async openDiff(path) {
    this.lastDiff = null;
    this.diff.hidden = false;
    replaceChildren(this.diff, h("p", { class: "muted" }, T.LOADING));
    const mine = ++this.diffSeq;
    try {
      const diff = await get(this.path("workspace", "diff") + query({ path, base: this.base }));
      if (mine === this.diffSeq) this.showDiff(diff);
    } catch (e) {
      if (mine !== this.diffSeq) return;
      this.lastDiff = null;
      replaceChildren(this.diff, h("p", { class: "error-line", role: "alert" }, e.message));
    }
  }

  // The layout follows the width of the diff's box, which the pane's place sets, not the
  // window's.
  showDiff(diff) {
    this.lastDiff = diff;
    this.split = this.diff.clientWidth >= SPLIT_WIDTH;
    replaceChildren(this.diff, diffElement(diff || {}, this.split));
  }

  async saveBaseline() {
    this.baselineDone.textContent = "";
    const saved = await working(this.baselineLine, this.baselineButton, T.SAVING_BASELINE, [], () => post(this.path("workspace", "baseline"), {}));
    if (!saved) return;
    this.baselineDone.textContent = T.BASELINE_SAVED(Number(saved.count) || 0);
    await this.loadChanges();
  }

  async loadTrash() {
    let list;
    try {
      list = await get(this.path("files", "trash"));
    } catch (e) {
      replaceChildren(this.trash, h("li", { class: "error-line", role: "alert" }, e.message));
      return;
    }
    const records = Array.isArray(list) ? list.filter((r) => r && typeof r.path === "string") : [];
    if (!records.length) {
      replaceChildren(this.trash, h("li", { class: "muted" }, T.TRASH_EMPTY));
      return;
    }
    replaceChildren(
      this.trash,
      records.map((r) => {
        const line = errorLine();
        const restore = h("button", { type: "button", class: "secondary small" }, T.FILE_RESTORE);
        restore.addEventListener("click", async () => {
          const done = await this.act(line, [restore], () => post(this.path("files", "restore"), { id: r.id }));
          if (done) await this.loadTrash();
        });
        return h(
          "li",
          { class: "trash-item", "data-path": r.path },
          h("div", { class: "tree-row" }, h("span", { class: "trash-path" }, r.path), typeof r.at === "string" ? h("small", { class: "muted" }, new Date(r.at).toLocaleString()) : null, restore),
          line,
        );
      }),
    );
  }
}
