// The dialog that creates a conversation: the agent (with its state from the feed's account
// views), the work folder (a suggested workspace folder, one found with the folder browser
// or typed as a full path) and an optional title. A modal: focus stays inside it, Esc
// closes it and focus goes back to where it was.
import { ApiError, get, post, sessionPath } from "./api.js";
import { acting, errorLine, h, replaceChildren } from "./dom.js";
import { StartSettings } from "./runsettings.js";
import { desktop } from "./shell.js";
import { signInWords } from "./signinwords.js";
import * as T from "./texts.js";

// An agent's state from the feed's account views: "missing" (its program is not
// installed), "ready" (signed in), "signedOut", or "checking" before the first view and
// while the account of a program that the feed's `programs` shows freshly installed has
// not been read again.
export function agentState(accounts, provider, programs) {
  const view = accounts && typeof accounts === "object" ? accounts[provider] : null;
  if (!view || typeof view !== "object") return { state: "checking", text: "" };
  const text = typeof view.error === "string" ? view.error : "";
  if (view.installed === false) {
    const program = programs && typeof programs === "object" ? programs[provider] : null;
    const arrived = program && typeof program === "object" && typeof program.version === "string" && program.version && !program.state;
    if (arrived) return { state: "checking", text: T.PROGRAM_ARRIVED };
    const installing = program && typeof program === "object" && program.state === "installing";
    if (!installing && text.endsWith(T.PROGRAM_BEING_INSTALLED)) return { state: "missing", text: T.PROGRAM_NOT_INSTALLED(T.AGENTS[provider] || provider) };
    return { state: "missing", text };
  }
  if (view.connected === true) return { state: "ready", text: "" };
  return { state: "signedOut", text };
}

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

let dialogCount = 0;

// Resolves with the new conversation record, {compare: [Claude id, Codex id]} for a request
// handed to both agents, or null when the dialog was cancelled. `views` gives the feed's
// current views (the accounts and programs), `conversations` the conversations the page
// knows. A model or permission chosen other than what the new conversation got is set on it
// at once; when that fails the record carries the reason as `settingsError`.
export function openCreateDialog(views = () => null, conversations = () => []) {
  return new Promise((resolve) => {
    const returnTo = document.activeElement;
    const titleId = `create-title-${++dialogCount}`;
    let folder = "";
    const error = errorLine();
    const folderLine = h("p", { class: "chosen-folder muted" }, T.PICK_A_FOLDER);
    const workspaces = h("div", { class: "folder-choices", role: "listbox", "aria-label": T.CHOOSE_FOLDER }, T.LOADING);
    const browser = h("div", { class: "folder-browser", hidden: true });
    const typed = h("input", { type: "text", class: "folder-path", placeholder: "/home/…", "aria-label": T.TYPE_FOLDER, spellcheck: "false", autocomplete: "off" });
    const typedOpen = h("button", { type: "button", class: "secondary" }, T.OPEN_FOLDER);
    const title = h("input", { type: "text", name: "title", maxlength: "100", placeholder: T.TITLE_OPTIONAL, "aria-label": T.TITLE_OPTIONAL });
    const known = views() || {};
    const agents = ["claude", "codex"].map((p, i) => {
      const { state, text } = agentState(known.accounts, p, known.programs);
      const helpId = `${titleId}-${p}-help`;
      return h(
        "label",
        { class: "agent-choice", "data-agent": p, "data-state": state },
        h("input", { type: "radio", name: "provider", value: p, checked: i === 0, "aria-describedby": helpId }),
        h("span", { class: "agent-name" }, T.AGENTS[p]),
        h("span", { id: helpId, class: "agent-choice-state" }, h("span", { class: "state-badge state-" + state }, T.AGENT_STATE[state]), text && state !== "ready" ? h("small", { class: "agent-help" }, signInWords(text, "elsewhere")) : null),
      );
    });
    const createButton = h("button", { type: "submit", class: "primary" }, T.CREATE);
    const cancelButton = h("button", { type: "button", class: "ghost", onclick: () => close(null) }, T.CANCEL);

    const choose = (path) => {
      folder = path;
      folderLine.textContent = path ? `${T.FOLDER_LABEL}: ${path}` : T.PICK_A_FOLDER;
      folderLine.classList.toggle("muted", !path);
      if (path) error.set("");
      for (const b of workspaces.querySelectorAll("button[data-path]")) {
        b.setAttribute("aria-selected", String(b.dataset.path === path));
      }
      checkWorkCopy(path);
      peek.hidden = !path;
      peekSeq++;
      replaceChildren(peekFiles);
      replaceChildren(peekSkills);
      if (path && peek.open) lookInside();
    };

    // A look into the chosen folder before the conversation starts: its files, found by
    // name, and the skills the chosen agent has there.
    const peekSearch = h("input", { type: "search", class: "peek-search", "aria-label": T.FOLDER_FILES_SEARCH, placeholder: T.FOLDER_FILES_SEARCH, autocomplete: "off", spellcheck: "false" });
    const peekFiles = h("div", { class: "peek-files" });
    const peekSkillsTitle = h("p", { class: "peek-title" });
    const peekSkills = h("div", { class: "peek-skills" });
    const peek = h("details", { class: "folder-peek", hidden: true }, h("summary", {}, T.FOLDER_PEEK), peekSearch, peekFiles, peekSkillsTitle, peekSkills);
    let peekSeq = 0;
    let peekTimer = 0;
    const chosenProvider = () => form.querySelector("input[name=provider]:checked")?.value || "claude";
    const listFiles = async () => {
      const mine = ++peekSeq;
      const q = new URLSearchParams({ cwd: folder });
      if (peekSearch.value.trim()) q.set("query", peekSearch.value.trim());
      let answer;
      try {
        answer = await get("/api/folder-files?" + q);
      } catch (e) {
        if (mine === peekSeq) replaceChildren(peekFiles, h("p", { class: "error-line", role: "alert" }, e.message));
        return;
      }
      if (mine !== peekSeq) return;
      const entries = Array.isArray(answer?.entries) ? answer.entries.filter((e) => e && typeof e.path === "string") : [];
      replaceChildren(
        peekFiles,
        entries.length
          ? h("ul", { class: "peek-list", "aria-label": T.FOLDER_FILES_SEARCH }, entries.map((e) => h("li", { "data-path": e.path }, e.kind === "directory" ? e.path + "/" : e.path)))
          : h("p", { class: "muted" }, peekSearch.value.trim() ? T.NO_MATCHES : T.NO_FILES),
        answer?.truncated === true ? h("p", { class: "muted small-note" }, T.SEARCH_TRUNCATED) : null,
      );
    };
    let skillsSeq = 0;
    const listSkills = async () => {
      const mine = ++skillsSeq;
      const provider = chosenProvider();
      peekSkillsTitle.textContent = T.FOLDER_SKILLS(T.AGENTS[provider]);
      replaceChildren(peekSkills, h("p", { class: "muted" }, T.LOADING));
      let answer;
      try {
        answer = await get("/api/skills?" + new URLSearchParams({ provider, cwd: folder }));
      } catch (e) {
        if (mine === skillsSeq) replaceChildren(peekSkills, h("p", { class: "muted" }, e.message));
        return;
      }
      if (mine !== skillsSeq) return;
      const skills = (Array.isArray(answer?.skills) ? answer.skills : []).filter((x) => x && typeof x.name === "string");
      replaceChildren(
        peekSkills,
        skills.length
          ? h(
              "ul",
              { class: "peek-list", "aria-label": peekSkillsTitle.textContent },
              skills.map((x) =>
                h(
                  "li",
                  { "data-skill": x.name },
                  h("code", {}, typeof x.invocation === "string" && x.invocation ? x.invocation : "/" + x.name),
                  typeof x.description === "string" && x.description ? h("small", { class: "muted" }, " " + x.description) : null,
                ),
              ),
            )
          : h("p", { class: "muted" }, T.NO_FOLDER_SKILLS),
      );
    };
    const lookInside = () => {
      if (!folder) return;
      listFiles();
      listSkills();
    };
    peek.addEventListener("toggle", () => peek.open && lookInside());
    peekSearch.addEventListener("input", () => {
      clearTimeout(peekTimer);
      peekTimer = setTimeout(listFiles, 250);
    });

    // A separate work copy only where the server can make one; otherwise its reason shows.
    const separate = h("input", { type: "checkbox", name: "separate", disabled: true, "aria-describedby": `${titleId}-separate-why` });
    const separateWhy = h("small", { id: `${titleId}-separate-why`, class: "muted separate-why" }, T.PICK_A_FOLDER);
    const separateRow = h("label", { class: "separate-choice" }, separate, h("span", {}, T.SEPARATE_COPY), separateWhy);
    let checking = 0;
    const checkWorkCopy = async (path) => {
      const mine = ++checking;
      separate.checked = false;
      separate.disabled = true;
      separateWhy.textContent = path ? T.WORK_COPY_CHECKING : T.PICK_A_FOLDER;
      if (!path) return;
      let reason;
      try {
        const answer = await get("/api/work-copy-check?path=" + encodeURIComponent(path));
        reason = typeof answer?.reason === "string" ? answer.reason : "";
      } catch (e) {
        reason = e.message;
      }
      if (mine !== checking) return;
      separate.disabled = Boolean(reason);
      separateWhy.textContent = reason || T.SEPARATE_COPY_HELP;
    };

    // The same request handed to both agents instead of one conversation.
    let comparing = false;
    const request = h("textarea", { class: "compare-request", rows: "4", "aria-label": T.COMPARE_REQUEST, maxlength: "20000" });
    const modes = ["build", "plan"].map((m, i) =>
      h(
        "label",
        { class: "agent-choice compare-mode-choice", "data-mode": m },
        h("input", { type: "radio", name: "compare-mode", value: m, checked: i === 0 }),
        h("span", { class: "agent-name" }, T.COMPARE_MODES[m][0]),
        h("small", { class: "agent-help" }, T.COMPARE_MODES[m][1]),
      ),
    );
    const single = h("fieldset", {}, h("legend", {}, T.CHOOSE_AGENT), h("div", { class: "agent-choices" }, agents));
    const runSettings = new StartSettings(conversations);
    for (const a of agents) a.querySelector("input").addEventListener("change", (e) => e.target.checked && runSettings.choose(e.target.value));
    runSettings.choose("claude");
    single.addEventListener("change", () => folder && peek.open && listSkills());
    const both = h(
      "div",
      { class: "compare-fields", hidden: true },
      h("label", { class: "field-label" }, T.COMPARE_REQUEST, request),
      h("fieldset", {}, h("legend", {}, T.COMPARE_MODE), h("div", { class: "agent-choices" }, modes)),
    );
    const switchButton = h("button", { type: "button", class: "link compare-entry" }, T.COMPARE_ENTRY);
    switchButton.addEventListener("click", () => {
      comparing = !comparing;
      single.hidden = comparing;
      runSettings.el.hidden = comparing;
      title.hidden = comparing;
      separateRow.hidden = comparing;
      both.hidden = !comparing;
      switchButton.textContent = comparing ? T.COMPARE_BACK : T.COMPARE_ENTRY;
      createButton.textContent = comparing ? T.COMPARE_START : T.CREATE;
      error.set("");
      (comparing ? request : agents[0].querySelector("input")).focus();
    });

    // In the desktop shell, a button that asks for a folder through the system's own folder
    // dialog, opened at the chosen or typed folder, and fills in the folder picked.
    const shell = desktop();
    const pickButton = (line) => {
      if (typeof shell?.pickFolder !== "function") return null;
      const button = h("button", { type: "button", class: "secondary pick-folder" }, T.PICK_FOLDER);
      button.addEventListener("click", async () => {
        const typedPath = typed.value.trim();
        const from = folder || (typedPath.startsWith("/") ? typedPath : null);
        const picked = await acting(line, [button], () =>
          shell.pickFolder(from).catch((e) => {
            throw new Error(typeof e === "string" ? e : e?.message || T.REQUEST_FAILED);
          }),
        );
        if (typeof picked !== "string" || !picked) return;
        typed.value = picked;
        choose(picked);
      });
      return button;
    };

    // A folder that is not there: the workspace root may be made from here, or another
    // folder picked.
    const missing = (e) => {
      const body = e instanceof ApiError ? e.body : null;
      const parts = [h("p", { class: "error-line", role: "alert" }, e.message)];
      if (body && body.missing === true && body.root === true) {
        const make = h("button", { type: "button", class: "primary make-root" }, T.MAKE_ROOT);
        const makeError = errorLine();
        make.addEventListener("click", async () => {
          const listing = await acting(makeError, [make], () => post("/api/folders", { create: "root" }));
          if (listing) {
            showListing(listing);
            loadWorkspaces();
          }
        });
        const actions = h("div", { class: "browser-actions" }, make, pickButton(makeError));
        parts.splice(0, 1, h("p", { class: "muted" }, T.ROOT_MISSING), h("div", { class: "browser-path" }, String(body.path || "")), actions, makeError);
      }
      replaceChildren(browser, parts);
    };

    // A repository's own ".git" folder is never a work folder.
    const showListing = (listing) => {
      const folders = (Array.isArray(listing.folders) ? listing.folders : []).filter((f) => f && typeof f.name === "string" && f.name !== ".git");
      replaceChildren(
        browser,
        h("div", { class: "browser-path" }, listing.path),
        h(
          "div",
          { class: "browser-actions" },
          listing.parent && listing.parent !== listing.path
            ? h("button", { type: "button", class: "ghost", onclick: () => browse(listing.parent) }, "↑ " + T.UP_FOLDER)
            : null,
          h("button", { type: "button", class: "secondary", onclick: () => choose(listing.path) }, T.USE_THIS_FOLDER),
        ),
        folders.length
          ? h(
              "ul",
              { class: "browser-list" },
              folders.map((f) =>
                h("li", {}, h("button", { type: "button", class: "link", onclick: () => browse(f.path) }, f.name)),
              ),
            )
          : h("p", { class: "muted" }, T.NO_SUBFOLDERS),
      );
    };

    const browse = async (path) => {
      browser.hidden = false;
      replaceChildren(browser, h("p", { class: "muted" }, T.LOADING));
      try {
        showListing(await get("/api/folders" + (path ? "?path=" + encodeURIComponent(path) : "")));
      } catch (e) {
        missing(e);
      }
    };

    const openTyped = () => {
      const path = typed.value.trim();
      if (!path.startsWith("/")) {
        browser.hidden = false;
        replaceChildren(browser, h("p", { class: "error-line", role: "alert" }, T.FOLDER_NOT_ABSOLUTE));
        typed.focus();
        return;
      }
      browse(path);
    };
    typedOpen.addEventListener("click", openTyped);
    typed.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        openTyped();
      }
    });

    const form = h(
      "form",
      { class: "dialog" },
      h("h2", { id: titleId }, T.CREATE_TITLE),
      switchButton,
      single,
      runSettings.el,
      both,
      h(
        "fieldset",
        {},
        h("legend", {}, T.CHOOSE_FOLDER),
        workspaces,
        h("div", { class: "folder-typed" }, typed, typedOpen, pickButton(error)),
        h("button", { type: "button", class: "link", onclick: () => browse(folder) }, T.BROWSE_FOLDERS),
        browser,
        folderLine,
        peek,
      ),
      separateRow,
      title,
      error,
      h("div", { class: "dialog-actions" }, cancelButton, createButton),
    );
    // The modal layer is the dialog; a form may not take that role itself.
    const backdrop = h("div", { class: "backdrop", role: "dialog", "aria-modal": "true", "aria-labelledby": titleId }, form);
    backdrop.addEventListener("mousedown", (e) => e.target === backdrop && close(null));
    // Esc closes the dialog wherever focus is: the page behind is inert, so a key pressed
    // while the dialog is open is meant for it, even when focus has fallen to the body.
    const onEscape = (e) => {
      if (e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
      e.preventDefault();
      close(null);
    };
    document.addEventListener("keydown", onEscape);
    form.addEventListener("keydown", (e) => {
      // Tab goes round inside the dialog.
      if (e.key !== "Tab") return;
      const stops = [...form.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null);
      if (!stops.length) return;
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    });
    // Focus that leaves the dialog (a click on the page behind) comes back to it.
    const keepFocus = (e) => {
      if (!form.contains(e.target)) form.querySelector(FOCUSABLE)?.focus();
    };
    document.addEventListener("focusin", keepFocus);

    // The control the dialog starts on in its present form: the chosen agent, or the
    // request handed to both.
    const firstControl = () => (comparing ? request : form.querySelector("input[name=provider]:checked") || agents[0].querySelector("input"));
    // The create button is disabled while its request runs, which drops the focus it had
    // to the body; a refusal puts it back in the dialog, on what is to be put right.
    const refused = (field) => {
      if (backdrop.isConnected) field.focus();
    };

    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!folder) {
        error.set(T.PICK_A_FOLDER);
        refused(workspaces.querySelector("button[data-path]") || typed);
        return;
      }
      if (comparing) {
        const mode = form.querySelector("input[name=compare-mode]:checked")?.value || "build";
        const made = await acting(error, [createButton], () => post("/api/compare", { text: request.value, mode, cwd: folder }));
        if (made && Array.isArray(made.ids)) close({ compare: made.ids });
        else refused(firstControl());
        return;
      }
      const provider = form.querySelector("input[name=provider]:checked")?.value || "claude";
      const body = { provider, cwd: folder };
      if (title.value.trim()) body.title = title.value.trim();
      if (separate.checked && !separate.disabled) body.separate = true;
      const chosen = runSettings.value();
      const record = await acting(error, [createButton], () => post("/api/sessions", body));
      if (record) {
        const got = record.settings && typeof record.settings === "object" ? record.settings : {};
        if (chosen && (chosen.model !== (got.model || "") || chosen.permission !== got.permission)) {
          try {
            await post(sessionPath(record.id, "settings"), chosen);
            record.settings = chosen;
          } catch (e) {
            record.settingsError = e.message;
          }
        }
        close(record);
      }
      else refused(firstControl());
    });

    // The page behind is out of reach while the dialog is open.
    const app = document.getElementById("app");
    function close(value) {
      document.removeEventListener("focusin", keepFocus);
      document.removeEventListener("keydown", onEscape);
      app?.removeAttribute("inert");
      backdrop.remove();
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === "function") returnTo.focus();
      resolve(value);
    }

    app?.setAttribute("inert", "");
    document.body.appendChild(backdrop);
    agents[0].querySelector("input").focus();

    function loadWorkspaces() {
      get("/api/workspaces").then(
        (list) => {
          if (!Array.isArray(list) || !list.length) {
            replaceChildren(workspaces, h("p", { class: "muted" }, T.NO_WORKSPACES));
            // The workspace root's own listing says when the root is missing.
            if (browser.hidden) browse("");
            return;
          }
          replaceChildren(
            workspaces,
            list.map((w) =>
              h("button", { type: "button", class: "folder-choice", role: "option", "data-path": w.path, "aria-selected": String(w.path === folder), title: w.path, onclick: () => choose(w.path) }, w.name),
            ),
          );
          if (list.length === 1 && !folder) choose(list[0].path);
        },
        (e) => {
          replaceChildren(workspaces);
          browser.hidden = false;
          missing(e);
        },
      );
    }
    loadWorkspaces();
  });
}
