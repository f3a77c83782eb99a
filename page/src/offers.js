// What an agent puts in front of the user besides questions: offers of sub-conversations
// (start or dismiss), the plan card of plan mode (start here or in a child, or send it back
// for changes), proposed plans with their decisions (go ahead or change), the suggested
// next message as a chip the composer can take, and notes on files another conversation
// changed too.
import { post, sessionPath } from "./api.js";
import { childSettingsPicker } from "./childsettings.js";
import { errorLine, h, replaceChildren, working } from "./dom.js";
import { markdownElement } from "./markdown.js";
import { standingSuggestion } from "./record.js";
import * as T from "./texts.js";

const text = (v) => (typeof v === "string" ? v : "");

export function openOffers(c) {
  return (Array.isArray(c.subtaskOffers) ? c.subtaskOffers : []).filter((o) => o && typeof o.id === "string" && o.status === "open");
}

// The card of one open offer of a sub-conversation: the agent, model, effort and permission
// the child gets, as offered, may be changed before it starts.
export function offerCard(view, offer) {
  const line = errorLine();
  const path = sessionPath(view.id, "subtask");
  const start = h("button", { type: "button", class: "primary" }, T.START_CHILD);
  const dismiss = h("button", { type: "button", class: "ghost" }, T.DISMISS);
  const picker = childSettingsPicker({
    parentId: view.id,
    provider: view.c.provider === "codex" ? "codex" : "claude",
    settings: offer.settings,
    onError: (message) => line.set(message),
    buttons: [start],
  });
  start.addEventListener("click", async () => {
    if (!picker.ready()) return;
    const { provider, settings } = picker.value();
    const reply = await working(line, start, T.STARTING, [dismiss], () => post(path, { offerId: offer.id, provider, settings }));
    if (reply && typeof reply.sessionId === "string") view.notice(T.CHILD_STARTED(text(offer.title)));
  });
  dismiss.addEventListener("click", () => working(line, dismiss, T.DISMISSING, [start], () => post(path, { offerId: offer.id, action: "dismiss" })));
  return h(
    "div",
    { class: "card card-offer", "data-offer": offer.id },
    h("div", { class: "card-title" }, `${T.OFFER_TITLE}: ${text(offer.title)}`),
    text(offer.reason) ? h("p", { class: "offer-reason" }, offer.reason) : null,
    h("details", { class: "offer-prompt" }, h("summary", {}, T.OFFER_PROMPT), h("pre", { class: "card-detail" }, text(offer.prompt))),
    picker.el,
    line,
    h("div", { class: "card-actions" }, dismiss, start),
  );
}

// The plan card of plan mode, from the conversation's `plan` record.
export function planCard(view, card) {
  const plan = view.c.plan && typeof view.c.plan === "object" ? view.c.plan : {};
  const planId = typeof plan.id === "string" ? plan.id : text(card.id);
  const body = text(plan.text) || (card.detail && typeof card.detail.plan === "string" ? card.detail.plan : "");
  const status = text(plan.status) || "ready";
  const line = errorLine();
  const name = `plan-${planId}`;
  const choice = (legend, key, options) =>
    h(
      "fieldset",
      { class: "plan-choice", "data-choice": key },
      h("legend", {}, legend),
      options.map(([value, label], i) => h("label", {}, h("input", { type: "radio", name: `${name}-${key}`, value, checked: i === 0 }), label)),
    );
  const where = choice(T.PLAN_WHERE, "target", [["here", T.PLAN_HERE], ["child", T.PLAN_CHILD]]);
  const permission = choice(T.PERMISSION, "permission", [["acceptEdits", T.PERMISSIONS.acceptEdits], ["manual", T.PERMISSIONS.manual]]);
  const start = h("button", { type: "button", class: "primary plan-start" }, T.PLAN_START);
  const revise = h("button", { type: "button", class: "ghost plan-revise" }, T.PLAN_REVISE);
  const picked = (el) => el.querySelector("input:checked")?.value;
  start.addEventListener("click", async () => {
    const reply = await working(line, start, T.STARTING, [revise], () =>
      post(sessionPath(view.id, "plan/start"), { planId, target: picked(where), permission: picked(permission) }),
    );
    if (reply && typeof reply.sessionId === "string" && reply.sessionId !== view.id) view.go(reply.sessionId);
  });
  revise.addEventListener("click", async () => {
    const reply = await working(line, revise, T.SENDING, [start], () => post(sessionPath(view.id, "plan/revise"), { planId }));
    if (reply) view.takeText(T.PLAN_REVISE_PREFIX);
  });
  const busy = status === "starting";
  return h(
    "div",
    { class: "card card-plan", "data-card": text(card.id), "data-status": status },
    h("div", { class: "card-title" }, text(card.title) || T.PLAN_TITLE),
    h("div", { class: "card-detail plan-text" }, markdownElement(body)),
    busy ? h("p", { class: "progress-line" }, h("span", { class: "spinner", "aria-hidden": "true" }), T.PLAN_STATUS.starting) : null,
    status === "failed" && plan.error ? h("p", { class: "error-text" }, plan.error) : null,
    where,
    permission,
    line,
    h("div", { class: "card-actions" }, revise, start),
  );
}

// A proposed plan in the conversation, after the message it followed. Its buttons stay only
// until the user writes anything after it.
export function proposalElement(view, proposal, open) {
  const decisions = (Array.isArray(proposal.decisions) ? proposal.decisions : []).filter((d) => d && Array.isArray(d.options));
  const name = `proposal-${proposal.id}`;
  const sets = decisions.map((d, i) =>
    h(
      "fieldset",
      { class: "decision-set" },
      h("legend", {}, text(d.question)),
      d.options.map((o, k) =>
        h(
          "label",
          { class: "option" },
          h("input", { type: "radio", name: `${name}-${i}`, value: String(o), checked: k === d.recommended, disabled: !open }),
          h("span", {}, String(o)),
          k === d.recommended ? h("small", { class: "badge" }, T.RECOMMENDED) : null,
        ),
      ),
      text(d.why) ? h("small", { class: "muted" }, d.why) : null,
    ),
  );
  const line = errorLine();
  const go = h("button", { type: "button", class: "primary" }, T.GO_AHEAD);
  const change = h("button", { type: "button", class: "ghost" }, T.CHANGE_PLAN);
  go.addEventListener("click", () => {
    const chosen = decisions.map((d, i) => `- ${text(d.question)}: ${sets[i].querySelector("input:checked")?.value || ""}`);
    working(line, go, T.SENDING, [change], () => view.sendText([T.GO_AHEAD_MESSAGE, ...chosen].join("\n")));
  });
  change.addEventListener("click", () => view.takeText(T.CHANGE_PLAN_PREFIX));
  return h(
    "div",
    { class: "msg msg-proposal", "data-proposal": proposal.id, "data-role": "proposal" },
    h(
      "div",
      { class: "card card-proposal" },
      h("div", { class: "card-title" }, T.PROPOSAL_TITLE),
      h("div", { class: "plan-text" }, markdownElement(text(proposal.plan))),
      sets,
      line,
      open ? h("div", { class: "card-actions" }, change, go) : h("p", { class: "muted small-note" }, T.PROPOSAL_CLOSED),
    ),
  );
}

// The suggestion as a chip while it still stands.
export function suggestionChip(c, take) {
  const text = standingSuggestion(c);
  if (!text) return null;
  return h(
    "button",
    { type: "button", class: "suggestion-chip", onclick: () => take(text) },
    h("span", { class: "chip-label" }, T.SUGGESTION),
    h("span", { class: "chip-text" }, text),
  );
}

// The note on files that another conversation changed too.
export function overlapNote(c, go) {
  const list = (Array.isArray(c.fileOverlaps) ? c.fileOverlaps : []).filter((o) => o && typeof o.path === "string");
  if (!list.length) return null;
  return h(
    "div",
    { class: "overlap-note", role: "note" },
    h("div", { class: "overlap-title" }, "⚠ " + T.OVERLAP_TITLE),
    h(
      "ul",
      { class: "plain-list" },
      list.map((o) =>
        h(
          "li",
          { class: "overlap", "data-with": text(o.with) },
          h("code", {}, o.path),
          " · ",
          h("button", { type: "button", class: "link", onclick: () => go(o.with) }, text(o.title) || T.NEW_CONVERSATION),
          o.live ? h("span", { class: "badge" }, T.OVERLAP_LIVE) : null,
          o.told ? h("small", { class: "muted" }, T.OVERLAP_TOLD) : null,
        ),
      ),
    ),
  );
}

export function replaceWith(box, el) {
  // Nothing to show where nothing is shown changes nothing, so that a redraw for every
  // streamed piece of an answer leaves the box be.
  if (el || box.firstChild) replaceChildren(box, el);
  if (box.hidden !== !el) box.hidden = !el;
}
