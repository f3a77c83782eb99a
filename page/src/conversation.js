// One open conversation: its header (title, agent, status, rename, archive/restore), the
// messages as they stream in, the cards that wait for the user, the queue and the composer
// (send, queue, now, stop).
//
// The view follows the end of the conversation while the user is there; scrolled up, it
// keeps its place and offers a button that jumps to the new messages.
import { clientId, post, sessionPath } from "./api.js";
import { pendingCards } from "./cards.js";
import { RunSettings } from "./runsettings.js";
import { acting, errorLine, h, keepEqualChildren, menu, replaceChildren, setAttr, setHidden, setText, syncChildren, working } from "./dom.js";
import { AttachTray } from "./attach.js";
import { childSettingsPicker } from "./childsettings.js";
import { FilesPane } from "./files.js";
import { foreignLetters, handoffLine, letterCount, messageActions } from "./history.js";
import { growMarkdown } from "./markdown.js";
import { messageElement } from "./messages.js";
import { offerCard, openOffers, overlapNote, planCard, proposalElement, replaceWith, suggestionChip } from "./offers.js";
import { answeredAfter, elapsed, runStart, stoppedAt, titleElement } from "./record.js";
import { sectionList, sectionPicker } from "./sections.js";
import { SkillPicker } from "./skills.js";
import { stored } from "./storage.js";
import * as T from "./texts.js";
import { ToolsPanel } from "./tools.js";
import { WorkCopyBar } from "./workcopy.js";

const BUSY = new Set(["running", "approval", "stopping"]);
const NEAR_BOTTOM = 48; // px: closer than this to the end counts as following the stream
const DECISIONS_KEPT = 50; // decision lines kept per conversation
// A long conversation opens with this many of its newest messages drawn; as many earlier ones
// are drawn each time the user scrolls up near the top or asks for them.
const DRAWN_STEP = 60;
const NEAR_TOP = 200; // px

// Whether Return should insert a line rather than send: on touch screens there is no Shift.
const touchTyping = () => matchMedia("(pointer: coarse)").matches;
// The windows that show the list or a conversation, one at a time.
const NARROW = "(max-width: 760px)";

// Why a paused queue waits: the newest run's end or a failed entry.
export function pauseReason(c, queue) {
  if (queue.some((q) => q.status === "failed")) return "failed";
  const runs = Array.isArray(c.workRuns) ? c.workRuns : [];
  const last = runs[runs.length - 1];
  if (last && typeof last === "object" && !last.timingIncomplete) {
    if (last.outcome === "interrupted") return "stopped";
    if (last.outcome === "failed") return "failed";
  }
  return "other";
}

// Whether the message's text grew at its end and nothing else of it changed: an answer
// streaming in.
function grew(was, m) {
  if (typeof was.text !== "string" || typeof m.text !== "string" || !m.text.startsWith(was.text)) return false;
  const keys = new Set([...Object.keys(was), ...Object.keys(m)]);
  keys.delete("text");
  return [...keys].every((k) => JSON.stringify(was[k]) === JSON.stringify(m[k]));
}

// The fields of a conversation's record, at any depth, that its view does not show: when the
// conversation changed and when it was looked at (the list and the notices read them), and
// when a run was last seen working, which a streaming answer moves at every delta.
const UNSHOWN = new Set(["updatedAt", "seenAt", "lastObservedAt"]);

// Whether two values read from the feed's documents show the same: equal values, or objects
// and arrays whose members do, leaving out the members named in UNSHOWN. A delta that carries
// a conversation's details brings new objects for the fields that did not change.
function sameShown(a, b) {
  if (a === b) return true;
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameShown(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  for (const k of Object.keys(a)) if (!UNSHOWN.has(k) && (!Object.hasOwn(b, k) || !sameShown(a[k], b[k]))) return false;
  for (const k of Object.keys(b)) if (!UNSHOWN.has(k) && !Object.hasOwn(a, k)) return false;
  return true;
}

// A streaming answer keeps its element: the parts of its text that are unchanged stay, the
// rest and the buttons under it come from `el`, its new drawing. So each delta lays out and
// paints only the end that grew. False when the message changed otherwise or differs in
// shape, and `el` is to be used instead.
function sameAnswer(entry, m, el) {
  const old = entry.el;
  if (m.role !== "assistant" || !grew(entry.m, m) || old.children.length !== el.children.length) return false;
  const parts = [...el.children];
  if (!parts.every((part, i) => part.className === old.children[i].className)) return false;
  parts.forEach((part, i) => {
    const was = old.children[i];
    const text = part.classList.contains("bubble-md") && part.firstElementChild;
    if (text && was.firstElementChild?.className === text.className) keepEqualChildren(was.firstElementChild, text);
    else was.replaceWith(part);
  });
  return true;
}

// An answer that only grew at its end is drawn on in its own element: the blocks of its text
// that the new end cannot change stay as they are, and the rest is built again. Its buttons
// stay too: they read nothing of the text but whether it is mostly in another language,
// which must not have changed. False, with nothing changed, when it cannot be drawn so.
function grownInPlace(entry, m) {
  if (m.role !== "assistant" || !grew(entry.m, m)) return false;
  // Counted once for the whole text, then only for what each delta added.
  const was = entry.letters || letterCount(entry.m.text);
  const added = letterCount(m.text.slice(entry.m.text.length));
  const letters = { letters: was.letters + added.letters, hangul: was.hangul + added.hangul };
  if (foreignLetters(was) !== foreignLetters(letters)) return false;
  const box = entry.el.querySelector(":scope > .bubble-md > .markdown");
  if (!box || !growMarkdown(box, m.text)) return false;
  entry.letters = letters;
  return true;
}

// The messages one rewind took away, folded under one line, with the rewinds it took along.
function rewoundGroup(conversationId, r) {
  const messages = r.messages.filter((m) => m && typeof m === "object");
  const inner = (Array.isArray(r.rewinds) ? r.rewinds : []).filter((x) => x && typeof x === "object" && Array.isArray(x.messages));
  const when = typeof r.at === "string" && !Number.isNaN(Date.parse(r.at)) ? new Date(r.at).toLocaleString() : "";
  return h(
    "details",
    { class: "msg msg-rewound", "data-role": "rewound", "data-rewind": typeof r.id === "string" ? r.id : "" },
    h("summary", {}, h("span", { class: "rewound-label" }, T.REWOUND_GROUP), " ", h("small", { class: "muted" }, T.REWOUND_COUNT(messages.length, when))),
    h("div", { class: "rewound-body" }, messages.map((m) => messageElement(conversationId, m)), inner.map((x) => rewoundGroup(conversationId, x))),
  );
}

export class ConversationView {
  constructor(c, { back, connection, go = () => {}, notice = () => {}, model = () => null }) {
    this.id = c.id;
    this.go = go;
    this.notice = notice;
    this.model = model;
    this.c = c;
    this.nodes = new Map(); // message id -> {m, el}
    this.cardsKey = null;
    this.queueKey = null;
    this.editing = null; // {id, text} of the queue entry being edited
    this.renaming = false;
    this.sending = false;
    this.follow = true; // the view sits at the end and stays there as messages come
    this.failed = []; // {clientId, text, mode, error} of sends the server did not take
    this.draft = stored("draft." + c.id, "");
    this.decisions = stored("decisions." + c.id, []);
    this.dismissed = stored("dismissed." + c.id, []);

    const path = (action) => sessionPath(this.id, action);
    this.path = path;

    // Header
    this.title = h("h2", { class: "conv-name" });
    this.agent = h("span", { class: "agent" });
    this.state = h("span", { class: "status" });
    this.folder = h("div", { class: "conv-folder muted" });
    this.headError = errorLine();
    this.renameButton = h("button", { class: "ghost", onclick: () => this.startRename() }, T.RENAME);
    this.archiveButton = h("button", { class: "ghost", onclick: () => this.visibility("archive") }, T.ARCHIVE_ACTION);
    this.restoreButton = h("button", { class: "ghost", onclick: () => this.visibility("restore") }, T.RESTORE);
    this.toolsButton = h("button", { type: "button", class: "ghost tools-toggle", "aria-expanded": "false", onclick: () => this.toggleTools() }, T.TOOLS);
    this.filesButton = h("button", { type: "button", class: "ghost files-toggle", "aria-expanded": "false", onclick: () => this.toggleFiles() }, T.FILES);
    this.handoffButton = h("button", { type: "button", class: "ghost handoff" }, T.HANDOFF);
    this.handoffButton.addEventListener("click", () => this.handoff());
    this.reportButton = h("button", { type: "button", class: "ghost report" }, T.REPORT_TO_PARENT);
    this.reportButton.addEventListener("click", () =>
      working(this.headError, this.reportButton, T.SENDING, [], async () => {
        await post(this.path("report"), {});
        this.notice(T.REPORT_SENT);
      }),
    );
    this.sectionSlot = h("div", { class: "section-slot" });
    this.childButton = h("button", { type: "button", class: "ghost new-child" }, T.NEW_CHILD);
    this.childButton.addEventListener("click", () => this.newChild());
    this.deleteButton = h("button", { type: "button", class: "ghost danger-text" }, T.DELETE_CONVERSATION);
    this.deleteButton.addEventListener("click", () => this.askDelete());
    this.workCopy = new WorkCopyBar(path, (t) => this.notice(t));
    this.compareLink = h("a", { class: "compare-link badge", hidden: true }, T.COMPARE_OPEN);
    this.moreMenu = menu(T.MORE_ACTIONS, "conv-menu", [this.sectionSlot, this.childButton, this.handoffButton, this.workCopy.moveButton, this.reportButton, this.deleteButton]);
    this.deleteBox = h("div", { class: "delete-confirm", role: "alertdialog", "aria-label": T.DELETE_CONVERSATION, hidden: true });
    this.childBox = h("div", { class: "child-form", role: "group", "aria-label": T.CHILD_SETTINGS, hidden: true });
    this.tools = null;
    this.titleBox = h("div", { class: "title-box" }, this.title);
    this.head = h(
      "header",
      { class: "conv-head" },
      h("button", { class: "ghost back", "aria-label": T.BACK_TO_LIST, onclick: back }, "←"),
      h("div", { class: "head-main" }, this.titleBox, h("div", { class: "head-meta" }, this.agent, this.state, this.compareLink, this.folder)),
      connection,
      h("div", { class: "head-actions" }, this.filesButton, this.toolsButton, this.renameButton, this.archiveButton, this.restoreButton, this.moreMenu),
    );
    // On a narrow window the header is one row: renaming and archiving wait in its menu.
    this.narrow = matchMedia(NARROW);
    this.placeActions = () => {
      const moved = [this.renameButton, this.archiveButton, this.restoreButton];
      if (this.narrow.matches) this.moreMenu.querySelector(".menu-items").prepend(...moved);
      else this.moreMenu.before(...moved);
    };
    this.placeActions();
    this.narrow.addEventListener("change", this.placeActions);
    this.toolsSlot = h("div", { class: "tools-slot", hidden: true });
    this.files = null;
    this.filesSlot = h("div", { class: "files-slot", hidden: true });

    // Messages
    this.messages = h("div", { class: "messages", role: "log", "aria-live": "polite" });
    this.working = h("div", { class: "working", hidden: true });
    this.empty = h("p", { class: "muted empty-note" }, T.EMPTY_CONVERSATION);
    // Focusable, so the conversation scrolls from the keyboard too.
    this.origin = h("div", { class: "conv-origin", hidden: true });
    this.scroller = h("div", { class: "scroller", tabindex: "0", role: "region", "aria-label": T.CONVERSATION_TEXT }, this.origin, this.empty, this.messages, this.working);
    this.jump = h("button", { type: "button", class: "primary jump", hidden: true, onclick: () => this.toEnd() }, "↓ " + T.NEW_MESSAGES);
    this.drawnFrom = 0; // the index of the first message drawn
    this.drawnFromId = null; // and its id, which holds the place while messages come and go
    this.earlier = h("button", { type: "button", class: "ghost earlier" });
    this.earlier.addEventListener("click", () => this.drawEarlier());
    this.scroller.addEventListener("scroll", () => {
      this.follow = this.atEnd();
      if (this.follow) this.jump.hidden = true;
      if (this.drawnFrom > 0 && this.scroller.scrollTop < NEAR_TOP) this.drawEarlier();
    });
    // The end moves when the dock grows or the window changes; a following view goes with it.
    this.resize = new ResizeObserver(() => this.following() && this.toEnd());
    this.resize.observe(this.scroller);
    this.resize.observe(this.messages);

    // Cards and queue
    this.cards = h("section", { class: "cards", hidden: true });
    this.offers = h("section", { class: "cards offers", hidden: true, "aria-label": T.OFFER_TITLE });
    this.queue = h("section", { class: "queue", hidden: true, "aria-label": T.QUEUE_TITLE });
    this.queueOpen = false; // whether the queue shows its entries where it folds to one line
    this.queueError = errorLine();

    // Composer
    this.input = h("textarea", { class: "composer-input", rows: "3", "aria-label": T.MESSAGE_BOX, value: this.draft.get() });
    this.input.addEventListener("input", () => {
      this.draft.set(this.input.value);
      this.renderChip();
    });
    this.skills = new SkillPicker(this.input, path, c.provider === "codex" ? "codex" : "claude");
    this.composerError = errorLine();
    this.primary = h("button", { type: "submit", class: "primary" });
    this.secondary = h("button", { type: "button", class: "secondary" });
    this.stopButton = h("button", { type: "button", class: "danger stop", title: T.STOP_SHORTCUT, "aria-keyshortcuts": "Escape", onclick: () => this.stop() }, T.STOP);
    this.attach = new AttachTray(path("attachments"));
    this.runSettings = new RunSettings(c);
    this.composer = h(
      "form",
      { class: "composer" },
      this.skills.el,
      this.attach.list,
      this.input,
      this.composerError,
      h("div", { class: "composer-actions" }, this.stopButton, this.attach.button, this.attach.picker, this.runSettings.el, h("span", { class: "spacer" }), this.secondary, this.primary),
    );
    this.attach.watch(this.composer, this.input);
    this.composer.addEventListener("submit", (e) => {
      e.preventDefault();
      this.send(this.primary.dataset.mode);
    });
    this.secondary.addEventListener("click", () => this.send(this.secondary.dataset.mode));
    this.input.addEventListener("keydown", (e) => {
      if (!e.isComposing && this.skills.key(e)) return;
      // Esc in the message box stops the running answer, as its stop button does.
      if (e.key === "Escape" && !e.isComposing && !this.stopButton.hidden && !this.stopButton.disabled) {
        e.preventDefault();
        this.stop();
        return;
      }
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229 && !touchTyping()) {
        e.preventDefault();
        // Enter on an empty box, or while a send is on its way, does nothing.
        if (!this.sending && this.input.value.trim()) this.send(this.primary.dataset.mode);
      }
    });
    this.note = h("div", { class: "conv-note", hidden: true });
    this.handoffBox = h("div", { class: "handoff-box", hidden: true });
    this.overlapBox = h("div", { class: "overlap-box", hidden: true });
    this.chipBox = h("div", { class: "chip-box", hidden: true });
    this.proposals = new Map(); // proposal id -> {open, el}
    this.stoppedMarks = new Map(); // message id -> the mark under an answer a stop cut short
    this.translated = new Set(); // ids of the answers whose translation is open
    this.rewoundEls = new Map(); // rewind id -> {r, el}: the folded group of what it took away
    this.decisionEls = new Map(); // the element of each decision line drawn, by what it follows and says

    this.el = h(
      "section",
      { class: "conversation", "data-id": c.id },
      this.head,
      this.headError,
      this.workCopy.el,
      this.deleteBox,
      this.childBox,
      this.toolsSlot,
      h(
        "div",
        { class: "conv-body" },
        h(
          "div",
          { class: "conv-column" },
          h("div", { class: "scroll-area" }, this.scroller, this.jump),
          h(
            "div",
            { class: "dock" },
            h("div", { class: "dock-scroll" }, this.handoffBox, this.overlapBox, this.cards, this.offers, this.queue, this.queueError, this.chipBox),
            this.note,
            this.composer,
          ),
        ),
        this.filesSlot,
      ),
    );
    this.first = true;
  }

  update(c) {
    // An answer streaming in changes only its own text at each delta: it is drawn on in its
    // element, and nothing else of the view is looked at again. A following view goes with
    // the end from the resize observer, which runs once the frame is laid out, so the
    // streaming forces no layout of its own.
    if (this.grewOnly(c)) {
      this.c = c;
      return;
    }
    this.c = c;
    const status = typeof c.status === "string" ? c.status : "idle";
    const busy = BUSY.has(status);
    const hidden = Boolean(c.archivedAt || c.deletedAt);
    const helper = c.kind === "agent";

    // Header. Only what changed is written: an answer streaming in redraws the view at every
    // piece, and a write of the same value would still have the whole view styled again.
    if (!this.renaming && (!("titleShown" in this) || this.titleShown !== c.title)) {
      replaceChildren(this.title, titleElement(c.title, "conv-name-text"));
      this.titleShown = c.title;
    }
    const pageTitle = `${c.title || T.NEW_CONVERSATION} · ${T.APP_NAME}`;
    if (document.title !== pageTitle) document.title = pageTitle;
    setAttr(this.agent, "class", "agent agent-" + (c.provider || "claude"));
    setText(this.agent, T.AGENTS[c.provider] || T.AGENTS.claude);
    setAttr(this.state, "class", "status status-" + status);
    setText(this.state, T.STATUS[status] || T.STATUS.unknown);
    setText(this.folder, typeof c.cwd === "string" ? c.cwd : "");
    setAttr(this.folder, "title", this.folder.textContent);
    setHidden(this.archiveButton, hidden);
    setHidden(this.restoreButton, !hidden);
    this.workCopy.update(c);
    const compared = c.compare && typeof c.compare === "object" && c.compare.state === "open";
    setHidden(this.compareLink, !compared);
    if (compared) setAttr(this.compareLink, "href", "#/compare/" + encodeURIComponent(c.id));
    setHidden(this.toolsButton, helper);
    setHidden(this.handoffButton, helper || hidden);
    setHidden(this.reportButton, helper || hidden || !(typeof c.parentId === "string" && c.parentId));
    setHidden(this.childButton, helper || hidden);
    const sections = sectionList(this.model()?.views);
    const sectionKey = JSON.stringify([sections, c.sectionId || ""]);
    if (sectionKey !== this.sectionKey && !this.sectionSlot.contains(document.activeElement)) {
      this.sectionKey = sectionKey;
      replaceChildren(this.sectionSlot, sections.length ? sectionPicker(c, sections, this.headError) : h("p", { class: "muted small-note" }, T.NO_SECTIONS_YET));
    }
    this.tools?.update(c);
    this.runSettings.update(c);
    // Drawn again only when what they show changed: a line rebuilt at every streamed piece
    // would lose a click that lands between its press and its release.
    const handoffKey = JSON.stringify(c.handoff ?? null);
    if (handoffKey !== this.handoffKey) {
      this.handoffKey = handoffKey;
      replaceWith(this.handoffBox, handoffLine(c, this.go));
    }
    const overlapKey = JSON.stringify(c.fileOverlaps ?? null);
    if (overlapKey !== this.overlapKey) {
      this.overlapKey = overlapKey;
      replaceWith(this.overlapBox, overlapNote(c, this.go));
    }
    this.renderOrigin(c);

    this.renderMessages(c, status, false, true);

    // Cards
    const cards = pendingCards(c, {
      dismissed: new Set(this.dismissed.get()),
      onDismiss: (messageId) => this.dismiss(messageId),
      onDecided: (text) => this.decided(text),
      plan: (card) => planCard(this, card),
    });
    const cardsKey = JSON.stringify([cards.key, c.plan || null]);
    if (cardsKey !== this.cardsKey) {
      this.cardsKey = cardsKey;
      replaceChildren(this.cards, cards.empty ? [] : cards.build());
      this.cards.hidden = cards.empty;
    }
    // Offers wait without holding the agent up, so they take no more room than other notes.
    const offers = hidden || helper ? [] : openOffers(c);
    const offersKey = JSON.stringify(offers);
    if (offersKey !== this.offersKey) {
      this.offersKey = offersKey;
      replaceChildren(this.offers, offers.map((o) => offerCard(this, o)));
      this.offers.hidden = !offers.length;
    }

    this.renderQueue(c);

    // Composer, or why there is none
    const noteText = helper ? T.HELPER_NOTE : hidden ? (c.deletedAt ? T.DELETED_NOTE : T.ARCHIVED_NOTE) : "";
    const noteKey = `${noteText}|${hidden && !helper}`;
    if (noteKey !== this.noteKey) {
      this.noteKey = noteKey;
      this.note.hidden = !noteText;
      replaceChildren(
        this.note,
        noteText ? h("span", {}, noteText) : null,
        hidden && !helper ? h("button", { class: "secondary", onclick: () => this.visibility("restore") }, T.RESTORE) : null,
      );
    }
    setHidden(this.composer, Boolean(noteText));
    setHidden(this.stopButton, !busy);
    this.setMode(this.primary, busy ? "queue" : "send");
    this.setMode(this.secondary, busy ? "now" : "queue");
    setAttr(this.input, "placeholder", busy ? T.PLACEHOLDER_BUSY : touchTyping() ? T.PLACEHOLDER_TOUCH : T.PLACEHOLDER_IDLE);
    this.renderChip();
    if (this.el.dataset.status !== status) this.el.dataset.status = status;
    if (this.first) {
      this.first = false;
      if (!this.composer.hidden && !this.narrow.matches) this.input.focus({ preventScroll: true });
    }
    // Everything is drawn, cards and queue included: a following view goes to the end.
    if (this.following()) this.toEnd();
  }

  // Whether `c` is the record drawn now with nothing changed but its last message, an answer
  // whose text grew at its end; when so, the answer is drawn on. Every other field shows the
  // same, and every other message is the same object (the feed's model keeps the ones a delta
  // did not change), so nothing else the view shows can have changed.
  grewOnly(c) {
    const was = this.c;
    if (!was || was === c || was.messages === c.messages || !Array.isArray(c.messages) || !Array.isArray(was.messages)) return false;
    if (!sameShown({ ...was, messages: null }, { ...c, messages: null })) return false;
    const list = c.messages;
    const old = was.messages;
    const last = list.length - 1;
    if (last < 0 || list.length !== old.length) return false;
    for (let i = 0; i < last; i++) if (list[i] !== old[i]) return false;
    const m = list[last];
    const prev = old[last];
    // An answer that was empty may now count as the one a suggestion follows.
    if (!m || !prev || typeof m.id !== "string" || m.id !== prev.id || typeof prev.text !== "string" || !prev.text) return false;
    const entry = this.nodes.get(m.id);
    if (!entry || entry.m !== prev || !grownInPlace(entry, m)) return false;
    entry.m = m;
    return true;
  }

  // Draws the messages held while their editor was open from their records as they are now.
  drawHeld() {
    this.renderMessages(this.c, this.c.status);
  }

  // Draws one message again from its record.
  redraw(messageId) {
    this.nodes.delete(messageId);
    this.renderMessages(this.c, this.c.status, true);
  }

  // The view is no longer shown.
  dispose() {
    this.narrow.removeEventListener("change", this.placeActions);
    this.resize.disconnect();
    clearInterval(this.clock);
    this.files?.dispose();
    this.runSettings.dispose();
  }

  // The workspace pane: beside the conversation, or in its place on narrow windows.
  toggleFiles() {
    const open = this.filesSlot.hidden;
    if (open && !this.files) {
      this.files = new FilesPane(this.id);
      this.filesSlot.append(this.files.el);
    }
    if (open) this.files.load();
    this.filesSlot.hidden = !open;
    this.el.classList.toggle("files-open", open);
    this.filesButton.setAttribute("aria-expanded", String(open));
  }

  toggleTools() {
    const open = this.toolsSlot.hidden;
    if (open && !this.tools) {
      this.tools = new ToolsPanel(this);
      this.toolsSlot.append(this.tools.el);
      this.tools.update(this.c);
    }
    if (open) this.tools.load();
    this.toolsSlot.hidden = !open;
    this.el.classList.toggle("tools-open", open);
    this.toolsButton.setAttribute("aria-expanded", String(open));
  }

  // The suggested next message, while the composer is empty and nothing runs.
  renderChip() {
    const c = this.c;
    const show = !this.input.value.trim() && !BUSY.has(c.status) && !this.composer.hidden;
    replaceWith(this.chipBox, show ? suggestionChip(c, (text) => this.takeText(text)) : null);
  }

  // Puts text into the composer for the user to finish and send.
  takeText(text) {
    this.input.value = text;
    this.draft.set(text);
    this.renderChip();
    this.input.focus();
    this.input.setSelectionRange(text.length, text.length);
  }

  // Sends a message made by the page (a decision on a card) as the user's own.
  sendText(text) {
    return post(this.path("messages"), { text, clientId: clientId(), mode: BUSY.has(this.c.status) ? "queue" : "send" });
  }

  // A child of this conversation: its agent, model, effort and permission are picked first
  // (what the child would get shows to start with), then it is made and opened.
  newChild() {
    const line = errorLine();
    const create = h("button", { type: "button", class: "primary" }, T.CHILD_CREATE);
    const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const picker = childSettingsPicker({
      parentId: this.id,
      provider: this.c.provider === "codex" ? "codex" : "claude",
      settings: null,
      onError: (message) => line.set(message),
      buttons: [create],
    });
    const close = () => {
      this.childBox.hidden = true;
      replaceChildren(this.childBox);
    };
    cancel.addEventListener("click", () => {
      close();
      this.moreMenu.querySelector("summary").focus();
    });
    create.addEventListener("click", async () => {
      if (!picker.ready()) return;
      const { provider, settings } = picker.value();
      const record = await working(line, create, T.STARTING, [cancel], () => post("/api/sessions", { provider, parentId: this.id, ...settings }));
      if (record && typeof record.id === "string") {
        close();
        this.go(record.id);
      }
    });
    replaceChildren(this.childBox, h("p", { class: "card-title" }, T.CHILD_SETTINGS), picker.el, line, h("div", { class: "delete-actions" }, cancel, create));
    this.childBox.hidden = false;
    this.childBox.querySelector("input:checked")?.focus();
  }

  // Deleting asks first; a conversation with children may keep them, handed up a level.
  askDelete() {
    const model = this.model();
    const children = model ? [...model.sessions.values()].filter((x) => x.parentId === this.id && x.kind !== "agent") : [];
    const line = errorLine();
    const remove = (keepChildren, button, others) =>
      working(line, button, T.DELETING, others, async () => {
        await post(this.path("delete"), keepChildren ? { keepChildren: true } : {});
        this.deleteBox.hidden = true;
        this.go("");
      });
    const all = h("button", { type: "button", class: "danger" }, children.length ? T.DELETE_WITH_CHILDREN : T.DELETE_CONVERSATION);
    const keep = children.length ? h("button", { type: "button", class: "secondary" }, T.DELETE_KEEP_CHILDREN) : null;
    const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    all.addEventListener("click", () => remove(false, all, [keep, cancel]));
    keep?.addEventListener("click", () => remove(true, keep, [all, cancel]));
    cancel.addEventListener("click", () => {
      this.deleteBox.hidden = true;
      this.deleteButton.focus();
    });
    replaceChildren(
      this.deleteBox,
      h("p", {}, children.length ? T.DELETE_FAMILY_QUESTION(children.length) : T.DELETE_QUESTION),
      line,
      h("div", { class: "delete-actions" }, cancel, keep, all),
    );
    this.deleteBox.hidden = false;
    cancel.focus();
  }

  async handoff() {
    if (!confirm(T.HANDOFF_CONFIRM)) return;
    await working(this.headError, this.handoffButton, T.HANDOFF_ASKING, [], () => post(this.path("handoff"), {}));
  }

  atEnd() {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight < NEAR_BOTTOM;
  }

  toEnd() {
    this.follow = true;
    setHidden(this.jump, true);
    this.scroller.scrollTop = this.scroller.scrollHeight;
    this.endTop = this.scroller.scrollTop;
  }

  // Whether the view follows the end. The page hears of a reader's scroll from its scroll
  // event, which comes with the next frame; a redraw before it must not take the view back
  // down. A view above where toEnd() left it, and no longer at the end, was scrolled away.
  following() {
    if (this.follow && this.scroller.scrollTop < (this.endTop ?? 0) && !this.atEnd()) this.follow = false;
    return this.follow;
  }

  // Errors shown in this view; cleared when the connection to the PC comes back.
  clearErrors() {
    for (const line of [this.headError, this.queueError, this.composerError]) line.set("");
  }

  // A line in the conversation saying what the user decided on a card, after the message
  // that was last when it was decided.
  decided(text) {
    const list = this.decisions.get();
    const last = this.c.messages[this.c.messages.length - 1];
    list.push({ after: last && typeof last.id === "string" ? last.id : "", text });
    this.decisions.set(list.slice(-DECISIONS_KEPT));
    this.renderMessages(this.c, this.c.status, true);
  }

  dismiss(messageId) {
    const list = this.dismissed.get();
    if (!list.includes(messageId)) this.dismissed.set([...list, messageId].slice(-DECISIONS_KEPT));
    this.decided(T.DECIDED.dismissed);
    this.cardsKey = null;
    this.update(this.c);
  }

  setMode(button, mode) {
    if (button.dataset.mode !== mode) button.dataset.mode = mode;
    setText(button, mode === "send" ? T.SEND : mode === "now" ? T.SEND_NOW : T.QUEUE);
  }

  // The index of the first message to draw: where the drawn part began, else the newest
  // DRAWN_STEP messages; never after the message the newest plan proposal follows, so that
  // its card is there to answer.
  firstDrawn(list) {
    let from = this.drawnFromId === null ? -1 : list.findIndex((m) => m && m.id === this.drawnFromId);
    if (from < 0) from = Math.max(0, list.length - DRAWN_STEP);
    const proposals = Array.isArray(this.c.planProposals) ? this.c.planProposals : [];
    const after = proposals[proposals.length - 1]?.afterMessageId;
    const anchor = typeof after === "string" ? list.findIndex((m) => m && m.id === after) : -1;
    return anchor >= 0 ? Math.min(from, anchor) : from;
  }

  // Draws up to DRAWN_STEP more messages above the drawn ones, keeping what the user looks at
  // where it is.
  drawEarlier() {
    const list = this.c.messages;
    const from = Math.max(0, this.drawnFrom - DRAWN_STEP);
    this.drawnFromId = typeof list[from]?.id === "string" ? list[from].id : null;
    const mark = this.earlier.nextElementSibling;
    const top = mark?.getBoundingClientRect().top;
    const focused = document.activeElement === this.earlier;
    this.renderMessages(this.c, this.c.status, true);
    if (mark?.isConnected) this.scroller.scrollTop += mark.getBoundingClientRect().top - top;
    if (focused && !this.earlier.isConnected) this.scroller.focus({ preventScroll: true });
  }

  // `drawing` tells that the whole view is being drawn, which goes to the end once done.
  renderMessages(c, status, force = false, drawing = false) {
    const seen = new Set();
    const els = [];
    const from = this.firstDrawn(c.messages);
    this.drawnFrom = from;
    if (this.drawnFromId === null && typeof c.messages[from]?.id === "string") this.drawnFromId = c.messages[from].id;
    if (from > 0) {
      this.earlier.textContent = T.EARLIER_MESSAGES(from);
      els.push(this.earlier);
    }
    const clientIds = new Set();
    // A decision line keeps its element from one drawing to the next: new elements would
    // read as a change of the list, and a reader scrolled up would be offered new messages
    // when none came.
    const decisions = new Map();
    const drawn = new Map();
    for (const d of this.decisions.get()) {
      const base = `${d.after}\n${d.text}`;
      let n = 0;
      while (drawn.has(`${base}\n${n}`)) n++;
      const key = `${base}\n${n}`;
      const el = this.decisionEls.get(key) || h("div", { class: "msg msg-decision", "data-role": "decision" }, h("div", { class: "decision" }, d.text));
      drawn.set(key, el);
      if (!decisions.has(d.after)) decisions.set(d.after, []);
      decisions.get(d.after).push(el);
    }
    this.decisionEls = drawn;
    els.push(...(decisions.get("") || []));
    const rewound = this.rewoundElements(c);
    if (from === 0) els.push(...(rewound.get("") || []));
    const proposals = this.proposalElements(c);
    const stopped = stoppedAt(c);
    for (let i = 0; i < c.messages.length; i++) {
      const m = c.messages[i];
      if (!m || typeof m !== "object") continue;
      const key = typeof m.id === "string" ? m.id : "";
      if (typeof m.clientId === "string") clientIds.add(m.clientId);
      if (i < from) continue;
      let entry = this.nodes.get(key);
      if (entry && entry.m !== m && grownInPlace(entry, m)) entry.m = m;
      // A message whose editor is open keeps its element, and what the user typed in it,
      // until the editor closes (drawHeld); a change of its record or a new feed would
      // otherwise draw it anew without the editor.
      const held = entry && entry.m !== m && entry.el.querySelector(".message-editor");
      if (!held && (!entry || entry.m !== m)) {
        const open = entry ? entry.el.querySelector("details")?.open === true : false;
        const el = messageElement(c.id, m, open);
        if (c.kind !== "agent") {
          const tools = messageActions(this, m);
          if (tools) el.append(tools);
        }
        entry = { m, el: entry && sameAnswer(entry, m, el) ? entry.el : el };
        this.nodes.set(key, entry);
      }
      seen.add(key);
      els.push(entry.el);
      if (key && stopped.has(key)) els.push(this.stoppedMark(key));
      if (key && rewound.has(key)) els.push(...rewound.get(key));
      if (key && decisions.has(key)) els.push(...decisions.get(key));
      if (key && proposals.has(key)) els.push(...proposals.get(key));
    }
    els.push(...(proposals.get("") || []));
    for (const key of [...this.nodes.keys()]) if (!seen.has(key)) this.nodes.delete(key);
    for (const key of [...this.stoppedMarks.keys()]) if (!stopped.has(key)) this.stoppedMarks.delete(key);
    // A failed send that reached the conversation after all is no longer failed.
    this.failed = this.failed.filter((f) => !clientIds.has(f.clientId));
    for (const f of this.failed) els.push(this.failedElement(f));
    const current = this.messages.children;
    const same = !force && current.length === els.length && els.every((el, i) => current[i] === el);
    if (!same) {
      syncChildren(this.messages, els);
      if (!this.following()) this.jump.hidden = false;
    }
    setHidden(this.empty, els.length > 0);

    const busy = BUSY.has(status);
    setHidden(this.working, !busy);
    const phase = busy && status === "running" && typeof c.workPhase === "string" ? T.PHASE[c.workPhase] : "";
    const since = busy ? runStart(c) : NaN;
    // Drawn again only when it says something else, not at every delta of a streamed answer.
    const workingKey = busy ? `${status}|${phase}|${since}` : "";
    if (workingKey !== this.workingKey) {
      this.workingKey = workingKey;
      clearInterval(this.clock);
      replaceChildren(this.working);
      if (busy) {
        // One text node whose text changes, so a tick lays out that text alone and styles
        // nothing anew.
        const text = document.createTextNode("");
        const time = h("span", { class: "elapsed" }, text);
        const tick = () => {
          const now = Number.isNaN(since) ? "" : " · " + elapsed(Date.now() - since);
          if (text.data !== now) text.data = now;
        };
        tick();
        if (!Number.isNaN(since)) this.clock = setInterval(tick, 1000);
        replaceChildren(this.working, h("span", { class: "spinner", "aria-hidden": "true" }), T.STATUS[status] + (phase ? " · " + phase : ""), time);
      }
    }
    if (this.following() && !drawing) this.toEnd();
  }

  // The messages each rewind took away, by the message they followed ("" for the start of
  // the conversation), folded into one group each; a group holds the groups of earlier
  // rewinds that it took along. Each group is built once per record.
  rewoundElements(c) {
    const out = new Map();
    const records = (Array.isArray(c.rewinds) ? c.rewinds : []).filter((r) => r && typeof r === "object" && Array.isArray(r.messages));
    const ids = new Set(c.messages.filter((m) => m && typeof m.id === "string").map((m) => m.id));
    const seen = new Set();
    for (const r of records) {
      const key = typeof r.id === "string" ? r.id : "";
      // Built again only when the record says something else; the groups the user opened
      // stay open.
      const json = JSON.stringify(r);
      let entry = this.rewoundEls.get(key);
      if (!entry || entry.json !== json) {
        const open = new Set(entry ? [...entry.el.querySelectorAll("details[open]"), ...(entry.el.open ? [entry.el] : [])].map((d) => d.dataset.rewind) : []);
        const el = rewoundGroup(c.id, r);
        for (const d of [el, ...el.querySelectorAll("details.msg-rewound")]) if (open.has(d.dataset.rewind)) d.open = true;
        entry = { json, el };
        this.rewoundEls.set(key, entry);
      }
      seen.add(key);
      const at = typeof r.afterMessageId === "string" && ids.has(r.afterMessageId) ? r.afterMessageId : "";
      if (!out.has(at)) out.set(at, []);
      out.get(at).push(entry.el);
    }
    for (const key of [...this.rewoundEls.keys()]) if (!seen.has(key)) this.rewoundEls.delete(key);
    return out;
  }

  // The line at the top that links to the conversation this one continues: the one handed
  // off, the one cleared, or the one restarted from an edited message.
  renderOrigin(c) {
    const restart = c.restartOf && typeof c.restartOf === "object" && typeof c.restartOf.sourceId === "string" ? c.restartOf.sourceId : "";
    const [label, id] =
      typeof c.continuedFrom === "string" && c.continuedFrom
        ? [T.CONTINUED_FROM, c.continuedFrom]
        : typeof c.clearedFrom === "string" && c.clearedFrom
          ? [T.CLEARED_FROM, c.clearedFrom]
          : restart
            ? [T.RESTART_OF, restart]
            : ["", ""];
    const before = id ? this.model()?.sessions?.get(id) : null;
    const title = before ? before.title || T.NEW_CONVERSATION : "";
    const key = JSON.stringify([label, id, title]);
    if (key === this.originKey) return;
    this.originKey = key;
    this.origin.hidden = !id;
    replaceChildren(
      this.origin,
      id
        ? h(
            "p",
            { class: "origin-line", "data-origin": id },
            h("span", { class: "origin-mark", "aria-hidden": "true" }, "↰ "),
            label,
            " · ",
            before ? h("a", { href: "#/c/" + encodeURIComponent(id), class: "origin-link" }, title) : h("span", { class: "muted" }, T.PREDECESSOR_GONE),
          )
        : null,
    );
  }

  // The line under a message where a stop cut its turn short, made once per message.
  stoppedMark(messageId) {
    let el = this.stoppedMarks.get(messageId);
    if (!el) {
      el = h("div", { class: "msg msg-stopped", "data-role": "stopped", "data-after": messageId }, h("span", { class: "stopped-mark" }, T.ANSWER_STOPPED));
      this.stoppedMarks.set(messageId, el);
    }
    return el;
  }

  // The proposed plans by the message they follow ("" for none), each built once per state
  // of its buttons.
  proposalElements(c) {
    const out = new Map();
    const messages = c.messages.filter((m) => m && typeof m === "object");
    const list = (Array.isArray(c.planProposals) ? c.planProposals : []).filter((p) => p && typeof p.id === "string");
    const newest = list[list.length - 1];
    for (const p of list) {
      const after = typeof p.afterMessageId === "string" ? p.afterMessageId : "";
      const open = p === newest && c.kind !== "agent" && !answeredAfter(messages, after);
      let entry = this.proposals.get(p.id);
      if (!entry || entry.open !== open) {
        entry = { open, el: proposalElement(this, p, open) };
        this.proposals.set(p.id, entry);
      }
      const at = messages.some((m) => m.id === after) ? after : "";
      if (!out.has(at)) out.set(at, []);
      out.get(at).push(entry.el);
    }
    return out;
  }

  // A message the server did not take, with its error and a button that sends it again
  // under the same client id, so a send that did arrive is not stored twice.
  failedElement(f) {
    if (!f.el) {
      const again = h("button", { type: "button", class: "secondary" }, T.SEND_AGAIN);
      const remove = h("button", { type: "button", class: "ghost" }, T.REMOVE);
      f.line = errorLine();
      f.line.set(f.error);
      again.addEventListener("click", () => this.resend(f, [again, remove]));
      remove.addEventListener("click", () => {
        this.failed = this.failed.filter((x) => x !== f);
        this.renderMessages(this.c, this.c.status, true);
      });
      f.el = h(
        "div",
        { class: "msg msg-user msg-failed", "data-role": "failed" },
        h("div", { class: "bubble" }, f.text),
        h("div", { class: "failed-note" }, h("span", {}, T.SEND_FAILED), f.line, h("div", { class: "failed-actions" }, remove, again)),
      );
    }
    return f.el;
  }

  async resend(f, buttons) {
    const done = await acting(f.line, buttons, () => post(this.path("messages"), { text: f.text, clientId: f.clientId, mode: f.mode }));
    if (done) {
      this.failed = this.failed.filter((x) => x !== f);
      this.toEnd();
      this.renderMessages(this.c, this.c.status, true);
    }
  }

  renderQueue(c) {
    const queue = (Array.isArray(c.queue) ? c.queue : []).filter((q) => q && typeof q === "object");
    const paused = c.queuePaused === true;
    const why = paused ? pauseReason(c, queue) : "";
    const key = JSON.stringify([queue, paused, why, this.editing && this.editing.id, c.attachments?.length]);
    if (key === this.queueKey) return;
    this.queueKey = key;
    // Keep what the user typed into an entry being edited.
    const editor = this.queue.querySelector("textarea.queue-edit");
    if (editor && this.editing) this.editing.text = editor.value;
    if (this.editing && !queue.some((q) => q.id === this.editing.id)) this.editing = null;
    this.queue.hidden = queue.length === 0;
    if (!queue.length) {
      replaceChildren(this.queue);
      return;
    }
    const act = (body, buttons) =>
      acting(this.queueError, buttons, () => post(this.path("queue"), body));
    // The names of the conversation's uploaded files, by id.
    const files = new Map((Array.isArray(c.attachments) ? c.attachments : []).filter((a) => a && typeof a.id === "string").map((a) => [a.id, typeof a.name === "string" && a.name ? a.name.split(/[\\/]/).pop() : a.id]));
    const toggle = h("button", { type: "button", class: "ghost" }, paused ? T.RESUME : T.PAUSE);
    toggle.addEventListener("click", () => act({ action: paused ? "resume" : "pause" }, [toggle]));
    // Where room is short the queue folds to its heading line; this opens and closes it.
    const more = h("button", { type: "button", class: "ghost queue-more", "aria-expanded": String(this.queueOpen) }, this.queueOpen ? T.QUEUE_FOLD : T.QUEUE_UNFOLD);
    more.addEventListener("click", () => {
      this.queueOpen = !this.queueOpen;
      this.queue.classList.toggle("open", this.queueOpen);
      more.setAttribute("aria-expanded", String(this.queueOpen));
      more.textContent = this.queueOpen ? T.QUEUE_FOLD : T.QUEUE_UNFOLD;
    });
    replaceChildren(
      this.queue,
      h(
        "div",
        { class: "queue-head" },
        h("span", { class: "queue-title" }, `${T.QUEUE_TITLE} ${queue.length}`),
        paused ? h("span", { class: "badge paused" }, T.QUEUE_PAUSED) : null,
        h("span", { class: "spacer" }),
        toggle,
        more,
      ),
      paused ? h("p", { class: "queue-why", "data-reason": why }, T.QUEUE_PAUSED_WHY[why]) : null,
      h(
        "ol",
        { class: "queue-list" },
        queue.map((q) => {
          const status = typeof q.status === "string" ? q.status : "waiting";
          const id = typeof q.id === "string" ? q.id : "";
          if (this.editing && this.editing.id === id) {
            const editing = this.editing;
            const area = h("textarea", { class: "queue-edit", rows: "2", value: editing.text, "aria-label": T.EDIT });
            const save = h("button", { type: "button", class: "primary" }, T.SAVE);
            const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
            // The files the entry keeps, each of which may be taken off, and new ones.
            const kept = h(
              "ul",
              { class: "attach-list queue-files", "aria-label": T.QUEUE_ATTACHMENTS },
              editing.attachments.map((a) => {
                const name = files.get(a) || a;
                const drop = h("button", { type: "button", class: "ghost small", "aria-label": T.QUEUE_ATTACHMENT_REMOVE(name) }, "✕");
                drop.addEventListener("click", () => {
                  editing.text = area.value;
                  editing.attachments = editing.attachments.filter((x) => x !== a);
                  this.queueKey = null;
                  this.renderQueue(this.c);
                });
                return h("li", { class: "attach-item", "data-attachment": a }, h("span", { class: "attach-name" }, name), drop);
              }),
            );
            kept.hidden = !editing.attachments.length;
            save.addEventListener("click", async () => {
              if (editing.tray.uploading()) {
                this.queueError.set(T.ATTACH_WAIT);
                return;
              }
              const attachments = [...editing.attachments, ...editing.tray.ids()];
              const done = await act({ action: "edit", id, text: area.value, attachments }, [save, cancel]);
              if (done) {
                this.editing = null;
                this.queueKey = null;
                this.renderQueue(this.c);
              }
            });
            cancel.addEventListener("click", () => {
              this.editing = null;
              this.queueKey = null;
              this.renderQueue(this.c);
            });
            return h(
              "li",
              { class: "queue-item editing", "data-id": id },
              area,
              kept,
              editing.tray.list,
              h("div", { class: "queue-actions" }, editing.tray.button, editing.tray.picker, h("span", { class: "spacer" }), cancel, save),
            );
          }
          const now = h("button", { type: "button", class: "secondary" }, T.SEND_NOW);
          const edit = h("button", { type: "button", class: "ghost" }, T.EDIT);
          const remove = h("button", { type: "button", class: "ghost" }, T.REMOVE);
          now.addEventListener("click", () => act({ action: "now", id }, [now, edit, remove]));
          remove.addEventListener("click", () => act({ action: "remove", id }, [now, edit, remove]));
          edit.addEventListener("click", () => {
            const attachments = Array.isArray(q.attachments) ? q.attachments.filter((a) => typeof a === "string") : [];
            this.editing = { id, text: typeof q.text === "string" ? q.text : "", attachments, tray: new AttachTray(this.path("attachments")) };
            this.queueKey = null;
            this.renderQueue(this.c);
          });
          return h(
            "li",
            { class: "queue-item", "data-id": id, "data-status": status },
            h("div", { class: "queue-text" }, typeof q.text === "string" ? q.text : ""),
            Array.isArray(q.attachments) && q.attachments.length
              ? h("ul", { class: "queue-attachments", "aria-label": T.QUEUE_ATTACHMENTS }, q.attachments.map((a) => h("li", {}, files.get(a) || String(a))))
              : null,
            h("div", { class: "queue-meta" }, h("span", { class: "badge q-" + status }, T.QUEUE_STATUS[status] || T.STATUS.unknown), q.error ? h("span", { class: "queue-error" }, String(q.error)) : null),
            status === "dispatching" ? null : h("div", { class: "queue-actions" }, status === "waiting" ? now : null, edit, remove),
          );
        }),
      ),
    );
  }

  async send(mode) {
    if (this.sending) return;
    const text = this.input.value;
    if (!text.trim()) {
      this.composerError.set(T.EMPTY_MESSAGE);
      this.input.focus();
      return;
    }
    if (this.attach.uploading()) {
      this.composerError.set(T.ATTACH_WAIT);
      return;
    }
    const id = clientId();
    this.sending = true;
    this.composerError.set("");
    for (const b of [this.primary, this.secondary]) b.disabled = true;
    this.toEnd();
    const body = { text, clientId: id, mode };
    const skill = this.skills.skillFor(text);
    if (skill) body.skill = skill;
    const attachments = this.attach.ids();
    if (attachments.length) body.attachments = attachments;
    let reply = null;
    try {
      reply = await post(this.path("messages"), body);
      this.skills.sent();
      this.attach.clear();
    } catch (e) {
      // The message moves out of the box into the conversation, marked as not sent.
      this.failed.push({ clientId: id, text, mode, error: e.message });
    } finally {
      this.sending = false;
      for (const b of [this.primary, this.secondary]) b.disabled = false;
    }
    // Only clear what was sent: the user may have typed on meanwhile.
    if (this.input.value === text) {
      this.input.value = "";
      this.draft.set("");
    }
    // "/clear" starts a fresh conversation: the page goes there.
    if (reply && reply.cleared === true && typeof reply.sessionId === "string" && reply.sessionId !== this.id) {
      this.go(reply.sessionId);
      return;
    }
    this.input.focus();
    this.toEnd();
    this.renderMessages(this.c, this.c.status, true);
  }

  stop() {
    return acting(this.composerError, [this.stopButton], () => post(this.path("stop"), {}));
  }

  visibility(action) {
    return acting(this.headError, [this.archiveButton, this.restoreButton], () => post(this.path(action), {}));
  }

  startRename() {
    if (this.renaming) return;
    this.renaming = true;
    const input = h("input", { type: "text", class: "rename-input", maxlength: "100", value: this.c.title || "", "aria-label": T.RENAME_LABEL });
    this.head.classList.add("renaming");
    const save = h("button", { type: "submit", class: "primary" }, T.SAVE);
    const cancel = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const form = h("form", { class: "rename" }, input, save, cancel);
    const end = () => {
      this.renaming = false;
      this.head.classList.remove("renaming");
      replaceChildren(this.titleBox, this.title);
      replaceChildren(this.title, titleElement(this.c.title, "conv-name-text"));
      this.titleShown = this.c.title;
    };
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const done = await acting(this.headError, [save, cancel], () => post(this.path("rename"), { title: input.value }));
      if (done) {
        this.c = { ...this.c, title: input.value };
        end();
      }
    });
    input.addEventListener("keydown", (e) => e.key === "Escape" && end());
    cancel.addEventListener("click", () => {
      this.headError.set("");
      end();
    });
    replaceChildren(this.titleBox, form);
    input.focus();
    input.select();
  }
}
