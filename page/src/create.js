// The dialog that creates a conversation: the agent, the work folder (a suggested
// workspace folder or one found with the folder browser) and an optional title.
import { get, post } from "./api.js";
import { acting, errorLine, h, replaceChildren } from "./dom.js";
import * as T from "./texts.js";

// Resolves with the new conversation record, or null when the dialog was cancelled.
export function openCreateDialog() {
  return new Promise((resolve) => {
    let folder = "";
    const error = errorLine();
    const folderLine = h("p", { class: "chosen-folder muted" }, T.PICK_A_FOLDER);
    const workspaces = h("div", { class: "folder-choices", role: "listbox", "aria-label": T.CHOOSE_FOLDER }, T.LOADING);
    const browser = h("div", { class: "folder-browser", hidden: true });
    const title = h("input", { type: "text", name: "title", maxlength: "100", placeholder: T.TITLE_OPTIONAL, "aria-label": T.TITLE_OPTIONAL });
    const agents = ["claude", "codex"].map((p, i) =>
      h(
        "label",
        { class: "agent-choice" },
        h("input", { type: "radio", name: "provider", value: p, checked: i === 0 }),
        h("span", {}, T.AGENTS[p]),
      ),
    );
    const createButton = h("button", { type: "submit", class: "primary" }, T.CREATE);
    const cancelButton = h("button", { type: "button", class: "ghost", onclick: () => close(null) }, T.CANCEL);

    const choose = (path) => {
      folder = path;
      folderLine.textContent = path ? `${T.FOLDER_LABEL}: ${path}` : T.PICK_A_FOLDER;
      folderLine.classList.toggle("muted", !path);
      for (const b of workspaces.querySelectorAll("button[data-path]")) {
        b.setAttribute("aria-selected", String(b.dataset.path === path));
      }
    };

    const browse = async (path) => {
      browser.hidden = false;
      replaceChildren(browser, h("p", { class: "muted" }, T.LOADING));
      try {
        const listing = await get("/api/folders" + (path ? "?path=" + encodeURIComponent(path) : ""));
        replaceChildren(
          browser,
          h("div", { class: "browser-path" }, listing.path),
          h(
            "div",
            { class: "browser-actions" },
            listing.parent !== listing.path
              ? h("button", { type: "button", class: "ghost", onclick: () => browse(listing.parent) }, "↑ " + T.UP_FOLDER)
              : null,
            h("button", { type: "button", class: "secondary", onclick: () => choose(listing.path) }, T.USE_THIS_FOLDER),
          ),
          listing.folders.length
            ? h(
                "ul",
                { class: "browser-list" },
                listing.folders.map((f) =>
                  h("li", {}, h("button", { type: "button", class: "link", onclick: () => browse(f.path) }, f.name)),
                ),
              )
            : h("p", { class: "muted" }, T.NO_SUBFOLDERS),
        );
      } catch (e) {
        replaceChildren(browser, h("p", { class: "error-line" }, e.message));
      }
    };

    const form = h(
      "form",
      { class: "dialog", "aria-label": T.CREATE_TITLE },
      h("h2", {}, T.CREATE_TITLE),
      h("fieldset", {}, h("legend", {}, T.CHOOSE_AGENT), h("div", { class: "agent-choices" }, agents)),
      h(
        "fieldset",
        {},
        h("legend", {}, T.CHOOSE_FOLDER),
        workspaces,
        h("button", { type: "button", class: "link", onclick: () => browse(folder) }, T.BROWSE_FOLDERS),
        browser,
        folderLine,
      ),
      title,
      error,
      h("div", { class: "dialog-actions" }, cancelButton, createButton),
    );
    const backdrop = h("div", { class: "backdrop" }, form);
    backdrop.addEventListener("mousedown", (e) => e.target === backdrop && close(null));
    form.addEventListener("keydown", (e) => e.key === "Escape" && close(null));

    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!folder) {
        error.set(T.PICK_A_FOLDER);
        return;
      }
      const provider = form.querySelector("input[name=provider]:checked")?.value || "claude";
      const body = { provider, cwd: folder };
      if (title.value.trim()) body.title = title.value.trim();
      const record = await acting(error, [createButton], () => post("/api/sessions", body));
      if (record) close(record);
    });

    function close(value) {
      backdrop.remove();
      resolve(value);
    }

    document.body.appendChild(backdrop);
    agents[0].querySelector("input").focus();

    get("/api/workspaces").then(
      (list) => {
        if (!Array.isArray(list) || !list.length) {
          replaceChildren(workspaces, h("p", { class: "muted" }, T.NO_WORKSPACES));
          return;
        }
        replaceChildren(
          workspaces,
          list.map((w) =>
            h("button", { type: "button", class: "folder-choice", role: "option", "data-path": w.path, "aria-selected": "false", title: w.path, onclick: () => choose(w.path) }, w.name),
          ),
        );
        if (list.length === 1) choose(list[0].path);
      },
      (e) => replaceChildren(workspaces, h("p", { class: "error-line" }, e.message)),
    );
  });
}
