// The workbench: the conversation list beside the open conversation. On narrow windows
// only one of the two shows at a time.
import { AgentsScreen } from "./agents.js";
import { post, sessionPath } from "./api.js";
import { CompareView } from "./compare.js";
import { agentState, openCreateDialog } from "./create.js";
import { h, replaceChildren, setAttr, syncChildren } from "./dom.js";
import { ConversationView } from "./conversation.js";
import { PreferencesScreen } from "./preferences.js";
import { groupConversations, moveToSection, newSectionForm, sectionHeading, sectionList } from "./sections.js";
import { adopt, isLoaded } from "./state.js";
import { titleElement } from "./record.js";
import * as T from "./texts.js";
import { WorkLogScreen } from "./worklog.js";
import { AccountScreen } from "./account.js";
import { TeamScreen } from "./team.js";
import { MyPCsScreen } from "./mypcs.js";
import { desktopNotices, watchActivity } from "./notify.js";
import { DevicesScreen } from "./devices.js";
import { RelayScreen } from "./relay.js";

const ROUTE_PREFIX = "#/c/";
const COMPARE_PREFIX = "#/compare/";
// The screens beside the conversations, by their address.
const SCREENS = { "#/agents": AgentsScreen, "#/settings": PreferencesScreen };
// The records, the account and what it reaches: teams, other PCs, devices and the relay.
const MORE_SCREENS = [
  ["#/worklog", WorkLogScreen, "worklog", T.WORKLOG],
  ["#/account", AccountScreen, "account", T.ACCOUNT],
  ["#/team", TeamScreen, "team", T.TEAM],
  ["#/pcs", MyPCsScreen, "pcs", T.MY_PCS],
  ["#/devices", DevicesScreen, "devices", T.DEVICES],
  ["#/relay", RelayScreen, "relay", T.RELAY],
];
for (const [route, Screen] of MORE_SCREENS) SCREENS[route] = Screen;
const SEEN_PAUSE = 1500; // ms between two "seen" reports for the open conversation

export function isHidden(c) {
  return Boolean(c.archivedAt || c.deletedAt);
}

export function isUnread(c) {
  const seen = typeof c.seenAt === "string" ? c.seenAt : c.createdAt || "";
  return typeof c.updatedAt === "string" && c.updatedAt > seen;
}

// A selector for the place of `el` in the conversation list that a redraw keeps: a
// conversation's line, or the menu button of a section; "" for any other element.
function listPlace(el) {
  if (el.classList.contains("conv-item")) return `.conv-item[data-id="${CSS.escape(el.dataset.id || "")}"]`;
  const group = el.closest(".conv-group");
  if (group && el.matches(".section-menu > summary")) return `.conv-group[data-section="${CSS.escape(group.dataset.section || "")}"] .section-menu > summary`;
  return "";
}

export class Workbench {
  // `show(ids)` tells the feed which conversations' messages the page shows; `seen(id)`
  // reports through the feed that the user looked at a conversation, and says whether it
  // could.
  constructor(root, { ownBuild, show = () => {}, seen = () => false }) {
    this.root = root;
    this.ownBuild = ownBuild;
    this.show = show;
    this.seenByFeed = seen;
    this.model = null;
    this.showArchive = false;
    this.view = null;
    this.seenAt = 0;
    this.seenBusy = false;
    this.seenHeld = ""; // the conversation whose report the pause holds back
    // The change time of each conversation as the user last saw it when its "seen" report
    // went: its line is read from then on, before the server's record of the visit comes
    // back over the feed.
    this.seenSent = new Map();
    this.frame = 0; // the animation frame asked for to draw the model, if any

    this.status = h("span", { class: "feed-status", "data-status": "connecting" }, T.FEED_CONNECTING);
    this.feedStatus = "connecting";
    this.agents = h("ul", { class: "agent-states", "aria-label": T.CHOOSE_AGENT });
    this.banner = h("div", { class: "banner", hidden: true });
    this.list = h("nav", { class: "conv-list", "aria-label": T.CONVERSATIONS });
    this.archiveToggle = h(
      "button",
      { class: "ghost archive-toggle", "aria-pressed": "false", onclick: () => this.toggleArchive() },
      T.ARCHIVE,
    );
    this.main = h("div", { class: "main" });
    this.screen = null; // the agents or preferences screen while one is open
    this.addingSection = null;
    this.sectionButton = h("button", { type: "button", class: "ghost add-section", onclick: () => this.addSection() }, "+ " + T.NEW_SECTION);
    this.screenLinks = h(
      "nav",
      { class: "screen-links", "aria-label": T.SCREENS },
      h("a", { href: "#/agents", class: "screen-link", "data-screen-link": "agents" }, T.AGENTS_SCREEN),
      h("a", { href: "#/settings", class: "screen-link", "data-screen-link": "settings" }, T.PREFERENCES),
      MORE_SCREENS.map(([route, , name, title]) => h("a", { href: route, class: "screen-link", "data-screen-link": name }, title)),
    );
    this.sidebar = h(
      "div",
      { class: "sidebar" },
      h(
        "header",
        { class: "side-head" },
        h("div", { class: "brand" }, T.APP_NAME),
        h("button", { class: "primary new-conv", title: T.SHORTCUT_LIST, "aria-keyshortcuts": "Alt+N", onclick: () => this.create() }, "+ " + T.NEW_CONVERSATION),
      ),
      this.agents,
      this.list,
      h("div", { class: "side-tools" }, this.sectionButton, this.screenLinks),
      h("footer", { class: "side-foot" }, this.archiveToggle, this.status),
    );
    // The page's one top heading, for those who move by headings; the screens' own are below it.
    this.shell = h("main", { class: "workbench" }, h("h1", { class: "sr-only" }, T.APP_NAME), this.sidebar, this.main);
    replaceChildren(root, this.banner, this.shell);

    // In the desktop shell: notifications of what needs the user elsewhere, and whether its
    // window is in use (null until known, and always in a plain browser).
    this.active = null;
    this.notices = desktopNotices({ open: (id) => this.open(id) });
    watchActivity((active) => {
      if (active === this.active) return;
      this.active = active;
      this.lookChanged();
    });

    window.addEventListener("hashchange", () => this.render());
    document.addEventListener("keydown", (e) => this.shortcut(e));
    document.addEventListener("visibilitychange", () => {
      // A frame asked for before the page was hidden does not come while it is.
      if (document.hidden && this.frame) this.render();
      this.lookChanged();
    });
    this.render();
  }

  // Alt+N starts a conversation; Alt+↑ and Alt+↓ open the one above or below the open one
  // in the list. None of them is taken while a dialog is open or a key is being composed.
  shortcut(e) {
    if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.isComposing || e.defaultPrevented) return;
    // A list box keeps Alt+↓, which opens it.
    if (document.querySelector(".backdrop") || (e.target instanceof Element && e.target.closest("select"))) return;
    if (e.code === "KeyN") {
      e.preventDefault();
      this.create();
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      const items = [...this.list.querySelectorAll(".conv-item[data-id]")];
      if (!items.length) return;
      e.preventDefault();
      const at = items.findIndex((el) => el.dataset.id === this.selectedId());
      const next = at < 0 ? (e.key === "ArrowDown" ? 0 : items.length - 1) : Math.min(items.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)));
      if (next !== at) this.open(items[next].dataset.id);
    }
  }

  selectedId() {
    const hash = location.hash;
    return hash.startsWith(ROUTE_PREFIX) ? decodeURIComponent(hash.slice(ROUTE_PREFIX.length)) : "";
  }

  open(id) {
    location.hash = id ? ROUTE_PREFIX + encodeURIComponent(id) : "#/";
  }

  screenRoute() {
    return Object.hasOwn(SCREENS, location.hash) ? location.hash : "";
  }

  // The conversation whose compare is shown, from an address "#/compare/<id>".
  compareRoute() {
    const hash = location.hash;
    return hash.startsWith(COMPARE_PREFIX) ? decodeURIComponent(hash.slice(COMPARE_PREFIX.length)) : "";
  }

  addSection() {
    if (this.addingSection) return this.addingSection.focusFirst();
    this.addingSection = newSectionForm(() => {
      this.addingSection?.remove();
      this.addingSection = null;
      this.sectionButton.focus();
    });
    this.sectionButton.before(this.addingSection);
    this.addingSection.focusFirst();
  }

  // The feed's model is drawn at the next animation frame, so the deltas that come between two
  // frames are drawn once. A hidden page gets no animation frames: it draws at once.
  update(model) {
    this.model = model;
    if (document.hidden) this.render();
    else if (!this.frame) this.frame = requestAnimationFrame(() => this.render());
  }

  setFeedStatus(status) {
    const back = status === "live" && this.feedStatus !== "live";
    this.feedStatus = status;
    for (const el of [this.status, this.view?.connection]) {
      if (!el) continue;
      el.dataset.status = status;
      el.textContent = status === "live" ? T.FEED_LIVE : status === "retrying" ? T.FEED_RETRYING : T.FEED_CONNECTING;
    }
    // Errors shown while the connection was away no longer hold.
    if (back) this.view?.clearErrors();
  }

  // The connection state as the open conversation shows it where the list is out of sight.
  connectionLine() {
    const el = h("span", { class: "conn-state", role: "status", "aria-label": T.CONNECTION });
    el.dataset.status = this.feedStatus;
    el.textContent = this.feedStatus === "live" ? T.FEED_LIVE : this.feedStatus === "retrying" ? T.FEED_RETRYING : T.FEED_CONNECTING;
    return el;
  }

  renderAgents() {
    const views = this.model?.views;
    const states = ["claude", "codex"].map((p) => [p, agentState(views?.accounts, p, views?.programs)]);
    const key = JSON.stringify(states);
    if (key === this.agentsKey) return;
    this.agentsKey = key;
    replaceChildren(
      this.agents,
      // The state only: why an agent is not ready, and what to do, is said once, on the
      // agents screen that the link beside the list opens.
      states.map(([p, { state }]) => {
        return h(
          "li",
          { class: "agent-state", "data-agent": p, "data-state": state },
          h("span", { class: "agent agent-" + p }, T.AGENTS[p]),
          h("span", { class: "state-badge state-" + state }, T.AGENT_STATE[state]),
        );
      }),
    );
  }

  notice(text) {
    if (!text) return;
    this.showBanner(text, false);
  }

  pageOutdated() {
    this.showBanner(T.PAGE_UPDATED, true);
  }

  showBanner(text, reload) {
    replaceChildren(
      this.banner,
      h("span", {}, text),
      reload ? h("button", { class: "ghost", onclick: () => location.reload() }, T.RELOAD) : null,
      h("button", { class: "ghost", "aria-label": T.CANCEL, onclick: () => (this.banner.hidden = true) }, "✕"),
    );
    this.banner.hidden = false;
  }

  toggleArchive() {
    this.showArchive = !this.showArchive;
    this.archiveToggle.setAttribute("aria-pressed", String(this.showArchive));
    this.render();
  }

  conversations() {
    if (!this.model) return [];
    return this.model.order.map((id) => this.model.sessions.get(id)).filter(Boolean);
  }

  async create() {
    const record = await openCreateDialog(() => this.model?.views, () => this.conversations());
    if (!record) return;
    if (record.settingsError) this.notice(record.settingsError);
    this.showArchive = false;
    this.archiveToggle.setAttribute("aria-pressed", "false");
    if (Array.isArray(record.compare)) {
      location.hash = COMPARE_PREFIX + encodeURIComponent(record.compare[0]);
      return;
    }
    if (this.model) adopt(this.model, record);
    this.open(record.id);
  }

  render() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    const selected = this.selectedId();
    const screen = this.screenRoute();
    const compared = this.compareRoute();
    this.shell.classList.toggle("has-selection", Boolean(selected || screen || compared));
    for (const link of this.screenLinks.querySelectorAll("a")) {
      if (link.getAttribute("href") === screen) setAttr(link, "aria-current", "page");
      else if (link.hasAttribute("aria-current")) link.removeAttribute("aria-current");
    }
    this.renderAgents();
    this.sendHeldSeen();
    this.renderList(selected);
    if (this.model) {
      const other = compared ? this.model.sessions.get(compared)?.compare?.with : null;
      this.show(screen ? [] : compared ? [compared, other] : [selected]);
    }
    if (screen) this.renderScreen(screen);
    else if (compared) this.renderCompare(compared);
    else this.renderMain(selected);
    this.lookChanged();
  }

  // The conversation the user looks at: the open one while the page is in view and, in the
  // desktop shell, while its window is in use; "" for none.
  lookingAt() {
    if (document.visibilityState !== "visible" || this.active === false) return "";
    return this.selectedId();
  }

  lookChanged() {
    this.markSeen();
    this.notices?.update(this.model, this.lookingAt());
  }

  renderList(selected) {
    if (!this.model) {
      this.listKey = "";
      this.listDrawn = null;
      replaceChildren(this.list, h("p", { class: "muted pad" }, T.LOADING));
      return;
    }
    // A section being renamed, or a menu in use, stays until the user is done with it; the
    // list is drawn again when focus leaves it.
    const active = document.activeElement;
    const inUse = (el) => el instanceof Element && this.list.contains(el) && el.closest(".section-form, .menu[open]");
    if (inUse(active)) {
      if (!this.listWaits) {
        this.listWaits = true;
        const wait = () =>
          this.list.addEventListener(
            "focusout",
            (e) => {
              if (inUse(e.relatedTarget)) return wait();
              setTimeout(() => {
                this.listWaits = false;
                this.listKey = "";
                this.listDrawn = null;
                this.renderList(this.selectedId());
              });
            },
            { once: true },
          );
        wait();
      }
      return;
    }
    if (this.listUnchanged(selected)) return;
    // Keyboard focus on a conversation, or on the menu of a section, stays on it when the list
    // is drawn again: a line or heading made again is a new element, so focus goes to the new
    // one in its place.
    const focusedPlace = this.list.contains(active) ? listPlace(active) : "";
    const all = this.conversations().filter((c) => isHidden(c) === this.showArchive);
    // Most recently active first.
    // The times are ISO texts of one form, so their byte order is their time order.
    all.sort((a, b) => {
      const x = String(a.updatedAt || "");
      const y = String(b.updatedAt || "");
      return x < y ? 1 : x > y ? -1 : 0;
    });
    if (!all.length) {
      this.listKey = "";
      this.listDrawn = null;
      replaceChildren(this.list, h("p", { class: "muted pad" }, this.showArchive ? T.NO_ARCHIVED : T.NO_CONVERSATIONS));
      return;
    }
    const sections = sectionList(this.model.views);
    const groups = groupConversations(all, sections).filter((g) => g.section || g.items.length);
    // The list is drawn again only when something it shows changed: a conversation streaming
    // an answer changes its record at every delta, but not its line in the list.
    // Opening another conversation only moves the mark of the selected one.
    const key = JSON.stringify([sections, groups.map((g) => [g.section?.id, g.items.map(({ c, depth }) => [c.id, depth, ...this.listItemShows(c, selected)])])]);
    const model = this.model;
    this.listDrawn = { selected, archive: this.showArchive, sections: JSON.stringify(sections), order: model.order, records: new Map(model.order.map((id) => [id, model.sessions.get(id)])), sorted: all };
    if (key !== this.listKey) {
      this.listKey = key;
      this.drawList(groups, sections.length > 0, selected);
      if (focusedPlace) this.list.querySelector(focusedPlace)?.focus();
    }
    for (const item of this.list.querySelectorAll(".conv-item")) {
      const on = item.dataset.id === selected;
      item.classList.toggle("selected", on);
      if (on) setAttr(item, "aria-current", "page");
      else if (item.hasAttribute("aria-current")) item.removeAttribute("aria-current");
    }
  }

  // Draws the groups of the list, keeping every conversation's line and every section's
  // group and heading that shows the same as in the last drawing: when one conversation's
  // status changes, its line alone is made again and the other lines keep their layout,
  // instead of the whole list of every conversation being built, styled and laid out anew.
  // The selection's mark is the caller's.
  drawList(groups, headed, selected) {
    const moved = (id, sectionId) =>
      moveToSection(id, sectionId).catch((e) => this.notice(e.message));
    const lines = new Map();
    const drawnGroups = new Map();
    const els = groups.map((g) => {
      const id = g.section ? g.section.id : "";
      const group = this.listGroups?.get(id) || { el: h("section", { class: "conv-group", "data-section": id }), head: null, shows: null };
      const shows = headed ? JSON.stringify([g.section?.name ?? null, g.items.length]) : "";
      if (group.shows !== shows) {
        group.head = headed ? sectionHeading(g.section, g.items.length, { onError: (t) => this.notice(t), onDropped: moved }) : null;
        group.shows = shows;
      }
      drawnGroups.set(id, group);
      const items = g.items.map(({ c, depth }) => {
        const shows = JSON.stringify([depth, ...this.listItemShows(c, selected)]);
        let line = this.listLines?.get(c.id);
        if (!line || line.shows !== shows) line = { el: this.listItem(c, depth, selected), shows };
        lines.set(c.id, line);
        return line.el;
      });
      syncChildren(group.el, group.head ? [group.head, ...items] : items);
      return group.el;
    });
    this.listLines = lines;
    this.listGroups = drawnGroups;
    syncChildren(this.list, els);
  }

  // Whether the list drawn last still shows the model as it is: the same conversations in the
  // same order, the same sections and selection, and each changed record the same in its line,
  // its group and its place. A streaming answer changes its conversation's record at every
  // delta but its line seldom, and this spares building the whole list's key for it.
  listUnchanged(selected) {
    const drawn = this.listDrawn;
    const model = this.model;
    if (!drawn || drawn.selected !== selected || drawn.archive !== this.showArchive || drawn.sections !== JSON.stringify(sectionList(model.views))) return false;
    if (drawn.order !== model.order) {
      if (drawn.order.length !== model.order.length || drawn.order.some((id, i) => model.order[i] !== id)) return false;
    }
    let moved = false;
    for (const id of model.order) {
      const c = model.sessions.get(id);
      const was = drawn.records.get(id);
      if (c === was) continue;
      if (!c || !was || isHidden(c) !== isHidden(was)) return false;
      if (isHidden(c) !== this.showArchive) continue;
      if (c.parentId !== was.parentId || c.sectionId !== was.sectionId || c.kind !== was.kind) return false;
      if (JSON.stringify(this.listItemShows(c, selected)) !== JSON.stringify(this.listItemShows(was, selected))) return false;
      if (c.updatedAt !== was.updatedAt) moved = true;
    }
    // A newer time may move a conversation up the list; of equal times, the first in the
    // feed's order comes first.
    if (moved) {
      const place = new Map(model.order.map((id, i) => [id, i]));
      const at = (c) => String(model.sessions.get(c.id)?.updatedAt || "");
      for (let i = 1; i < drawn.sorted.length; i++) {
        const [x, y] = [at(drawn.sorted[i - 1]), at(drawn.sorted[i])];
        if (x < y || (x === y && place.get(drawn.sorted[i - 1].id) > place.get(drawn.sorted[i].id))) return false;
      }
    }
    for (const id of model.order) drawn.records.set(id, model.sessions.get(id));
    return true;
  }

  // What a conversation's line in the list shows, besides its place.
  listItemShows(c, selected) {
    const overlaps = Array.isArray(c.fileOverlaps) && c.fileOverlaps.length > 0;
    return [c.title, c.provider, c.kind, c.status, this.unread(c, selected), overlaps];
  }

  listItem(c, depth, selected) {
    const status = typeof c.status === "string" ? c.status : "idle";
    const unread = this.unread(c, selected);
    const overlaps = Array.isArray(c.fileOverlaps) && c.fileOverlaps.length > 0;
    const item = h(
      "a",
      {
        class: "conv-item" + (c.id === selected ? " selected" : "") + (unread ? " unread" : "") + (depth ? " child depth-" + depth : ""),
        href: ROUTE_PREFIX + encodeURIComponent(c.id),
        "data-id": c.id,
        draggable: "true",
        "aria-current": c.id === selected ? "page" : false,
      },
      h(
        "div",
        { class: "conv-item-top" },
        depth ? h("span", { class: "child-mark", "aria-hidden": "true" }, "↳") : null,
        titleElement(c.title, "conv-title"),
        overlaps ? h("span", { class: "overlap-mark", title: T.OVERLAP_MARK, "aria-label": T.OVERLAP_MARK }, "⚠") : null,
        unread ? h("span", { class: "unread-dot", title: T.UNREAD, "aria-label": T.UNREAD }) : null,
      ),
      h(
        "div",
        { class: "conv-item-meta" },
        h("span", { class: "agent agent-" + (c.provider || "claude") }, T.AGENTS[c.provider] || T.AGENTS.claude),
        c.kind === "agent" ? h("span", { class: "badge" }, T.HELPER_BADGE) : null,
        depth ? h("span", { class: "badge" }, T.CHILD_BADGE) : null,
        h("span", { class: "status status-" + status }, T.STATUS[status] || T.STATUS.unknown),
      ),
    );
    item.addEventListener("dragstart", (e) => {
      e.dataTransfer.setData("application/x-brevant-conversation", c.id);
      e.dataTransfer.effectAllowed = "move";
    });
    return item;
  }

  renderScreen(route) {
    this.view?.dispose();
    this.view = null;
    const Screen = SCREENS[route];
    if (!this.screen || !(this.screen instanceof Screen)) {
      this.screen?.dispose();
      this.screen = new Screen({ back: () => this.open(""), notice: (t) => this.notice(t) });
      replaceChildren(this.main, this.screen.el);
      document.title = `${this.screen.title} · ${T.APP_NAME}`;
    }
    this.screen.update(this.model);
  }

  renderCompare(id) {
    this.view?.dispose();
    this.view = null;
    if (!(this.screen instanceof CompareView) || this.screen.id !== id) {
      this.screen?.dispose();
      this.screen = new CompareView(id, { back: () => this.open(""), go: (to) => this.open(to), notice: (t) => this.notice(t) });
      replaceChildren(this.main, this.screen.el);
    }
    this.screen.update(this.model);
  }

  renderMain(selected) {
    if (this.screen) {
      this.screen.dispose();
      this.screen = null;
      this.view = null;
    }
    const c = selected && this.model ? this.model.sessions.get(selected) : null;
    // A conversation whose messages are on their way shows that it is loading until they come.
    const loading = Boolean(c) && !isLoaded(this.model, c.id);
    if (!c || loading) {
      this.view?.dispose();
      this.view = null;
      const text = this.model && !loading ? T.PICK_CONVERSATION : T.LOADING;
      replaceChildren(this.main, h("div", { class: "placeholder", "data-loading": String(loading) }, text));
      return;
    }
    if (!this.view || this.view.id !== c.id) {
      this.view?.dispose();
      const connection = this.connectionLine();
      this.view = new ConversationView(c, {
        back: () => this.open(""),
        connection,
        go: (id) => this.open(id),
        notice: (text) => this.notice(text),
        model: () => this.model,
      });
      this.view.connection = connection;
      replaceChildren(this.main, this.view.el);
    }
    this.view.update(c);
  }

  // A report the pause holds back goes at once when the user leaves that conversation: they
  // saw it until then. A drawing sends it before it draws the list, whose line for it is
  // then drawn read.
  sendHeldSeen() {
    const held = this.seenHeld;
    if (!held || held === this.lookingAt()) return;
    this.seenHeld = "";
    clearTimeout(this.seenTimer);
    this.reportSeen(held);
  }

  // Tells the server that the user has looked at the open conversation, at most once per
  // pause and only while the page is visible.
  markSeen() {
    this.sendHeldSeen();
    const id = this.selectedId();
    const c = id && this.model ? this.model.sessions.get(id) : null;
    if (!c || this.lookingAt() !== id || !isUnread(c) || this.seenBusy) return;
    const wait = this.seenAt + SEEN_PAUSE - Date.now();
    if (wait > 0) {
      this.seenHeld = id;
      clearTimeout(this.seenTimer);
      this.seenTimer = setTimeout(() => {
        this.seenHeld = "";
        this.markSeen();
      }, wait);
      return;
    }
    this.seenHeld = "";
    this.seenAt = Date.now();
    this.reportSeen(id);
  }

  // Whether the conversation's line shows the unread mark: not for the open one, nor for
  // one the user saw as it is now.
  unread(c, selected) {
    if (c.id === selected || !isUnread(c)) return false;
    const sent = this.seenSent.get(c.id);
    return !(typeof sent === "string" && sent >= c.updatedAt);
  }

  async reportSeen(id) {
    const seen = this.model?.sessions.get(id)?.updatedAt;
    if (typeof seen === "string") this.seenSent.set(id, seen);
    // Over the feed when it takes the report: a request would cost the page a fetch while
    // an answer streams in, since the conversation keeps changing after each look.
    if (this.seenByFeed(id)) return;
    this.seenBusy = true;
    try {
      await post(sessionPath(id, "seen"), {});
    } catch {
      // The server did not take it: the line is drawn from the server's record again at
      // the next drawing, and the next change tries again.
      if (this.seenSent.get(id) === seen) this.seenSent.delete(id);
    } finally {
      this.seenBusy = false;
    }
  }

  // The feed's word that the work log changed, for the screen that shows it.
  worklog() {
    this.screen?.worklog?.();
  }
}
