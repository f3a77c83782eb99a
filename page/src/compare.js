// One request handed to Claude and Codex at once: both conversations side by side (one
// under the other on narrow windows) as they stream, the AI verdict of a build compare, and
// keeping one side or dropping both. Every choice says what it will do before it does it.
import { post, sessionPath } from "./api.js";
import { pendingCards } from "./cards.js";
import { errorLine, h, replaceChildren, syncChildren, working } from "./dom.js";
import { messageElement } from "./messages.js";
import * as T from "./texts.js";

const SIDES = ["claude", "codex"];

// Whether a side has finished: idle, with at least one ended work run.
export function compareDone(c) {
  if (!c || c.status !== "idle") return false;
  const runs = Array.isArray(c.workRuns) ? c.workRuns : [];
  return runs.some((r) => r && typeof r === "object" && Boolean(r.endedAt));
}

// The two conversations of the compare that `id` belongs to, by agent, or null.
export function comparePair(model, id) {
  const c = model?.sessions?.get(id);
  if (!c || !c.compare || typeof c.compare !== "object") return null;
  const other = typeof c.compare.with === "string" ? model.sessions.get(c.compare.with) : null;
  const pair = { mode: c.compare.mode === "build" ? "build" : "plan", state: c.compare.state, claude: null, codex: null };
  for (const side of [c, other]) if (side) pair[side.provider === "codex" ? "codex" : "claude"] = side;
  pair.verdict = [c, other].map((s) => s?.compare?.verdict).find((v) => v && typeof v === "object") || null;
  return pair;
}

// How a compare stands, seen from the conversation `id` of its address: "open"; "dropped"
// (both sides given up, both conversations kept); "picked", with `kept` the conversation
// that was chosen; or "gone" when nothing of it is left to show. `known` holds the ids of
// both sides as last seen, which find the chosen side once the other was deleted.
export function compareEnding(model, id, known = []) {
  const sessions = model?.sessions;
  const get = (x) => (typeof x === "string" && sessions ? sessions.get(x) || null : null);
  const compareOf = (c) => (c && c.compare && typeof c.compare === "object" ? c.compare : null);
  const c = get(id);
  const cmp = compareOf(c);
  if (cmp) {
    if (cmp.state === "open") return { state: "open", kept: null };
    const other = get(cmp.with);
    // The other side lost its compare: it is the one that was chosen.
    if (other && !compareOf(other)) return { state: "picked", kept: other };
    if (cmp.remove === true) return { state: "gone", kept: null };
    return { state: "dropped", kept: null };
  }
  if (c) return { state: "picked", kept: c };
  for (const x of known) {
    const k = get(x);
    if (k && !compareOf(k)) return { state: "picked", kept: k };
  }
  return { state: "gone", kept: null };
}

// The title without the agent's label that the server puts after " · ".
function stem(title) {
  const t = typeof title === "string" ? title : "";
  for (const p of SIDES) {
    const suffix = " · " + T.AGENTS[p];
    if (t.endsWith(suffix)) return t.slice(0, -suffix.length);
  }
  return t;
}

// The verdict: who it recommends, why, and both sides' counts.
export function verdictCard(verdict) {
  const pick = typeof verdict.pick === "string" && Object.hasOwn(T.VERDICT_PICK, verdict.pick) ? verdict.pick : "";
  const sides = verdict.sides && typeof verdict.sides === "object" ? verdict.sides : {};
  const count = (p, key) => {
    const n = sides[p]?.[key];
    return typeof n === "number" && Number.isFinite(n) ? String(n) : "0";
  };
  return h(
    "section",
    { class: "card verdict-card", "data-pick": pick, "aria-label": T.VERDICT_TITLE },
    h("div", { class: "card-title" }, T.VERDICT_TITLE, " · ", h("span", { class: "verdict-pick" }, T.VERDICT_PICK[pick])),
    h("p", { class: "verdict-reason" }, typeof verdict.reason === "string" ? verdict.reason : ""),
    h(
      "table",
      { class: "verdict-counts" },
      h("thead", {}, h("tr", {}, [T.VERDICT_SIDE, T.VERDICT_FILES, T.VERDICT_ADDED, T.VERDICT_REMOVED].map((t) => h("th", { scope: "col" }, t)))),
      h(
        "tbody",
        {},
        SIDES.map((p) =>
          h(
            "tr",
            { "data-side": p },
            h("th", { scope: "row" }, T.AGENTS[p], p === pick ? " ★" : ""),
            h("td", {}, count(p, "files")),
            h("td", {}, "+" + count(p, "added")),
            h("td", {}, "−" + count(p, "removed")),
          ),
        ),
      ),
    ),
  );
}

// One side: its agent, state, messages as they stream, and the button that keeps it.
class Side {
  constructor(provider, view) {
    this.provider = provider;
    this.nodes = new Map(); // message id -> {m, el}
    this.state = h("span", { class: "status" });
    this.link = h("a", { class: "side-link" }, T.COMPARE_OPEN_SIDE);
    this.messages = h("div", { class: "messages", role: "log", "aria-live": "polite" });
    this.scroller = h("div", { class: "side-scroller", tabindex: "0", role: "region", "aria-label": T.AGENTS[provider] }, this.messages);
    this.pick = h("button", { type: "button", class: "primary side-pick" });
    this.pick.addEventListener("click", () => view.ask("pick", provider));
    // What the side waits for is answered here; a card that needs the whole conversation
    // (a plan to review) is reached through the link beside it.
    this.cards = h("div", { class: "side-cards", hidden: true });
    this.cardsKey = null;
    this.answerLink = h("a", { class: "side-answer-link", hidden: true }, T.COMPARE_ANSWER_THERE);
    this.actions = h("div", { class: "side-actions" }, this.pick);
    this.el = h(
      "section",
      { class: "compare-side", "data-side": provider, "aria-label": T.AGENTS[provider] },
      h("header", { class: "side-head" }, h("span", { class: "agent agent-" + provider }, T.AGENTS[provider]), this.state, h("span", { class: "spacer" }), this.link),
      this.scroller,
      this.cards,
      this.answerLink,
      this.actions,
    );
  }

  update(c, mode) {
    const status = c && typeof c.status === "string" ? c.status : "idle";
    this.state.className = "status status-" + status;
    this.state.textContent = c ? T.STATUS[status] || T.STATUS.unknown : T.COMPARE_GONE;
    this.link.hidden = !c;
    if (c) this.link.setAttribute("href", "#/c/" + encodeURIComponent(c.id));
    this.pick.textContent = mode === "build" ? T.COMPARE_PICK_BUILD : T.COMPARE_PICK_PLAN;
    const cards = c ? pendingCards(c) : { key: "", empty: true };
    if (cards.key !== this.cardsKey) {
      this.cardsKey = cards.key;
      replaceChildren(this.cards, cards.empty ? [] : cards.build());
    }
    this.cards.hidden = !this.cards.childElementCount;
    this.answerLink.hidden = !c || (status !== "approval" && cards.empty);
    if (c) this.answerLink.setAttribute("href", "#/c/" + encodeURIComponent(c.id));
    if (!c) return;
    const atEnd = this.scroller.scrollHeight - this.scroller.scrollTop - this.scroller.clientHeight < 48;
    const els = [];
    const seen = new Set();
    for (const m of Array.isArray(c.messages) ? c.messages : []) {
      if (!m || typeof m !== "object") continue;
      const key = typeof m.id === "string" ? m.id : String(els.length);
      let entry = this.nodes.get(key);
      if (!entry || entry.m !== m) {
        entry = { m, el: messageElement(c.id, m) };
        this.nodes.set(key, entry);
      }
      seen.add(key);
      els.push(entry.el);
    }
    for (const key of [...this.nodes.keys()]) if (!seen.has(key)) this.nodes.delete(key);
    syncChildren(this.messages, els);
    if (atEnd) this.scroller.scrollTop = this.scroller.scrollHeight;
  }
}

export class CompareView {
  constructor(id, { back, go = () => {}, notice = () => {} }) {
    this.id = id;
    this.go = go;
    this.notice = notice;
    this.pair = null;
    this.verdict = null; // a verdict answered without a pick, which the server keeps nowhere
    this.asking = null; // {action, provider} while a choice waits for its confirmation
    this.title = h("h2", { id: "compare-title" });
    this.mode = h("span", { class: "badge compare-mode" });
    this.waiting = h("p", { class: "muted compare-waiting" }, T.COMPARE_WAITING);
    this.error = errorLine();
    this.judgeButton = h("button", { type: "button", class: "secondary judge" }, T.COMPARE_JUDGE);
    this.judgeButton.addEventListener("click", () => this.judge());
    this.dropButton = h("button", { type: "button", class: "ghost danger-text drop" }, T.COMPARE_DROP);
    this.dropButton.addEventListener("click", () => this.ask("drop"));
    this.confirmBox = h("div", { class: "compare-confirm", role: "alertdialog", "aria-label": T.COMPARE_TITLE, hidden: true });
    this.conflicts = h("div", { class: "compare-conflicts", hidden: true });
    this.verdictSlot = h("div", { class: "verdict-slot" });
    this.ended = h("div", { class: "compare-ended", role: "status", hidden: true });
    this.known = []; // both sides' ids as last seen
    this.sides = new Map(SIDES.map((p) => [p, new Side(p, this)]));
    this.el = h(
      "section",
      { class: "screen-page compare", "aria-labelledby": "compare-title" },
      h(
        "header",
        { class: "page-head" },
        h("button", { type: "button", class: "ghost back", "aria-label": T.BACK_TO_LIST, onclick: back }, "←"),
        this.title,
        this.mode,
        h("span", { class: "spacer" }),
        this.judgeButton,
        this.dropButton,
      ),
      h("div", { class: "compare-notes" }, this.ended, this.waiting, this.error, this.confirmBox, this.conflicts, this.verdictSlot),
      (this.sidesBox = h("div", { class: "compare-sides" }, [...this.sides.values()].map((s) => s.el))),
    );
    this.title.textContent = T.COMPARE_TITLE;
  }

  dispose() {}

  update(model) {
    if (!model) return;
    const ending = compareEnding(model, this.id, this.known);
    const pair = ending.state === "open" || ending.state === "dropped" ? comparePair(model, this.id) : null;
    if (!pair) return this.showEnded(ending);
    this.pair = pair;
    this.known = SIDES.map((p) => pair[p]?.id).filter(Boolean);
    const any = pair.claude || pair.codex;
    this.title.textContent = stem(any.title) || T.COMPARE_TITLE;
    document.title = `${this.title.textContent} · ${T.APP_NAME}`;
    this.mode.hidden = false;
    this.mode.textContent = T.COMPARE_MODES[pair.mode][0];
    const build = pair.mode === "build";
    const open = pair.state === "open";
    const done = compareDone(pair.claude) && compareDone(pair.codex);
    this.judgeButton.hidden = this.dropButton.hidden = !build || !open;
    this.judgeButton.disabled = this.dropButton.disabled = !done;
    this.waiting.hidden = !build || !open || done;
    this.sidesBox.hidden = false;
    for (const [p, side] of this.sides) {
      side.update(pair[p], pair.mode);
      side.pick.disabled = !pair[p] || !open || (build && !done);
    }
    this.ended.hidden = open;
    if (!open) replaceChildren(this.ended, h("p", {}, T.COMPARE_ENDED_DROPPED));
    const verdict = pair.verdict || this.verdict;
    if (verdict) replaceChildren(this.verdictSlot, verdictCard(verdict));
  }

  // A compare that ended with a choice, or whose conversations are gone: what became of it
  // and, where one is left, the way to the conversation that was kept.
  showEnded({ state, kept }) {
    this.closeAsk();
    this.judgeButton.hidden = this.dropButton.hidden = true;
    this.waiting.hidden = true;
    this.sidesBox.hidden = true;
    replaceChildren(this.verdictSlot);
    const provider = kept?.provider === "codex" ? "codex" : "claude";
    const mode = this.pair?.mode;
    this.mode.hidden = !mode;
    if (mode) this.mode.textContent = T.COMPARE_MODES[mode][0];
    const title = stem(kept?.title) || (this.pair ? stem((this.pair.claude || this.pair.codex)?.title) : "");
    this.title.textContent = title || T.COMPARE_TITLE;
    document.title = `${this.title.textContent} · ${T.APP_NAME}`;
    const parts = [];
    if (state === "picked" && kept) {
      parts.push(
        h("p", {}, T.COMPARE_ENDED_PICKED(T.AGENTS[provider])),
        h("a", { class: "compare-kept", href: "#/c/" + encodeURIComponent(kept.id) }, T.COMPARE_OPEN_KEPT),
      );
    } else {
      parts.push(h("p", {}, T.COMPARE_GONE));
    }
    replaceChildren(this.ended, parts);
    this.ended.hidden = false;
  }

  // Shows what the choice will do, with the buttons that do it or leave it.
  ask(action, provider = "") {
    const pair = this.pair;
    if (!pair) return;
    this.asking = { action, provider };
    const other = provider === "codex" ? "claude" : "codex";
    const text =
      action === "drop"
        ? T.COMPARE_WILL_DROP
        : pair.mode === "build"
          ? T.COMPARE_WILL_PICK_BUILD(T.AGENTS[provider], T.AGENTS[other])
          : T.COMPARE_WILL_PICK_PLAN(T.AGENTS[provider], T.AGENTS[other]);
    const yes = h("button", { type: "button", class: action === "drop" ? "danger" : "primary" }, T.COMPARE_CONFIRM);
    const no = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const line = errorLine();
    no.addEventListener("click", () => this.closeAsk());
    yes.addEventListener("click", () =>
      working(line, yes, action === "drop" ? T.COMPARE_DROPPING : T.COMPARE_PICKING, [no], () => this.act(action, provider)),
    );
    replaceChildren(this.confirmBox, h("p", {}, text), line, h("div", { class: "delete-actions" }, no, yes));
    this.confirmBox.hidden = false;
    no.focus();
  }

  closeAsk() {
    this.asking = null;
    this.confirmBox.hidden = true;
    replaceChildren(this.confirmBox);
  }

  async act(action, provider) {
    const pair = this.pair;
    const side = pair[provider] || pair.claude || pair.codex;
    if (action === "drop") {
      await post(sessionPath(side.id, "compare"), { action: "drop" });
      this.closeAsk();
      this.notice(T.COMPARE_DROPPED);
      return;
    }
    const reply = await post(sessionPath(side.id, "compare"), pair.mode === "build" ? { action: "pick" } : {});
    const conflicts = Array.isArray(reply?.conflicts) ? reply.conflicts.filter((f) => typeof f === "string") : [];
    this.closeAsk();
    if (conflicts.length) {
      replaceChildren(this.conflicts, h("p", {}, T.WORK_COPY_CONFLICTS), h("ul", { class: "file-list" }, conflicts.map((f) => h("li", {}, f))));
      this.conflicts.hidden = false;
      return;
    }
    this.go(side.id);
  }

  async judge() {
    const pair = this.pair;
    const side = pair?.claude || pair?.codex;
    if (!side) return;
    const verdict = await working(this.error, this.judgeButton, T.COMPARE_JUDGING, [this.dropButton], () =>
      post(sessionPath(side.id, "compare"), { action: "judge" }),
    );
    if (verdict && typeof verdict === "object") {
      this.verdict = verdict;
      replaceChildren(this.verdictSlot, verdictCard(verdict));
    }
  }
}
