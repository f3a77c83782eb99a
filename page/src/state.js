// The page's copy of the server state, kept in step by the feed's documents.
//
// A "state" document replaces everything. Each "delta" carries the next version; it lists
// the conversations in `order` and, for the ones that changed, their new details, the new
// or changed messages (merged by id) and, when messages were removed or moved, the whole
// id list. A delta whose version is not newer is a repeat and is skipped; one that skips a
// version means documents were lost, and the caller fetches the whole state again.
//
// A feed that took the list first ("state" with `listFirst`) has every conversation without
// its messages; a conversation's messages arrive whole in a "messages" document when the
// page asks for them (`loaded` then holds its id). Until then the deltas' messages still
// merge into what the page has of it, which is only what came since. Its deltas leave out
// the order and the views while they stay the same, tell a message whose text only grew
// by the part appended to the text the page holds, and tell a conversation's details the page
// holds by the keys that changed (`detailsChanged`) and the keys that went (`detailsRemoved`).

const VIEW_KEYS = [
  "accounts",
  "relay",
  "programs",
  "sections",
  "preferences",
  "brevantAccount",
  "team",
  "myComputers",
  "desktopPermission",
];

export function emptyModel() {
  return { version: null, sessions: new Map(), order: [], views: {}, listFirst: false, loaded: new Set() };
}

// Whether the page holds all of the conversation's messages.
export function isLoaded(model, id) {
  return !model.listFirst || model.loaded.has(id);
}

function views(doc, into = {}) {
  const out = { ...into };
  for (const key of VIEW_KEYS) if (key in doc) out[key] = doc[key];
  return out;
}

export function fromState(doc) {
  const model = emptyModel();
  model.version = typeof doc.version === "number" ? doc.version : null;
  model.listFirst = doc.listFirst === true;
  for (const s of Array.isArray(doc.sessions) ? doc.sessions : []) {
    if (!s || typeof s.id !== "string") continue;
    if (!Array.isArray(s.messages)) s.messages = [];
    model.sessions.set(s.id, s);
    model.order.push(s.id);
  }
  model.views = views(doc);
  return model;
}

// A message of a list-first delta whose text only grew carries, in place of `text`, the
// length of the text the page holds (`textFrom`) and what was appended (`textTail`).
function grown(m) {
  return typeof m.textFrom === "number" && typeof m.textTail === "string";
}

// The message with its text grown by the tail, or null when the page's text is not the one
// the tail follows (a step was missed).
function growText(old, m) {
  if (!old || typeof old.text !== "string" || old.text.length !== m.textFrom) return null;
  const { textFrom, textTail, ...rest } = m;
  rest.text = old.text + textTail;
  return rest;
}

// A message streaming in changes the last one at every delta; the index of all ids is built
// only for a change elsewhere or a new message. A grown text that does not fit what the page
// holds leaves the message as it was and reports it through missed().
function mergeMessages(list, changed, missed) {
  const out = list.slice();
  let at = null;
  const index = () => {
    at = new Map();
    out.forEach((m, i) => m && typeof m.id === "string" && at.set(m.id, i));
    return at;
  };
  for (const m of changed) {
    if (!m || typeof m !== "object") continue;
    const id = typeof m.id === "string" ? m.id : undefined;
    let i;
    if (id !== undefined && out.length && out[out.length - 1]?.id === id) i = out.length - 1;
    else if (id !== undefined) i = (at || index()).get(id);
    if (grown(m)) {
      const next = i === undefined ? null : growText(out[i], m);
      if (next) out[i] = next;
      else missed();
      continue;
    }
    if (i === undefined) {
      if (id !== undefined) (at || index()).set(id, out.length);
      out.push(m);
    } else out[i] = m;
  }
  return out;
}

// Whether the change tells the details by their changed and removed keys.
function partDetails(change) {
  return (change.detailsChanged && typeof change.detailsChanged === "object") || Array.isArray(change.detailsRemoved);
}

function applyChange(prev, change, missed) {
  let next;
  if (change.details && typeof change.details === "object") {
    next = { ...change.details, messages: prev ? prev.messages : [] };
  } else if (prev) next = { ...prev };
  else next = { id: change.id, messages: [] };
  // The keys unchanged keep their values, so the view sees the same objects for them.
  if (prev && partDetails(change)) {
    const messages = next.messages;
    if (change.detailsChanged && typeof change.detailsChanged === "object") Object.assign(next, change.detailsChanged);
    for (const key of Array.isArray(change.detailsRemoved) ? change.detailsRemoved : []) delete next[key];
    next.id = change.id;
    next.messages = messages;
  }
  if (Array.isArray(change.messages)) next.messages = mergeMessages(next.messages, change.messages, missed);
  if (Array.isArray(change.ids)) {
    const byId = new Map(next.messages.map((m) => [m.id, m]));
    next.messages = change.ids.map((id) => byId.get(id)).filter(Boolean);
  }
  return next;
}

// Applies one delta in place. Returns "applied", "stale" (already seen) or "gap" (a
// version is missing; the model is unchanged). The ids of conversations holding a text that
// a grown text did not fit go into behind (when given): their messages must be asked for
// again.
export function applyDelta(model, doc, behind = null) {
  if (typeof doc.version !== "number") return "stale";
  if (model.version !== null) {
    if (doc.version <= model.version) return "stale";
    if (doc.version !== model.version + 1) return "gap";
  }
  const changes = Array.isArray(doc.sessions) ? doc.sessions : [];
  // Changed keys of a conversation the page does not hold cannot make its record.
  if (changes.some((c) => c && typeof c.id === "string" && !c.details && partDetails(c) && !model.sessions.has(c.id))) return "gap";
  for (const change of changes) {
    if (!change || typeof change.id !== "string") continue;
    const prev = model.sessions.get(change.id);
    // A conversation the page did not have comes with all its messages.
    if (!prev && Array.isArray(change.ids)) model.loaded.add(change.id);
    model.sessions.set(change.id, applyChange(prev, change, () => behind?.add(change.id)));
  }
  if (Array.isArray(doc.order)) {
    const keep = new Set(doc.order);
    for (const id of [...model.sessions.keys()]) {
      if (keep.has(id)) continue;
      model.sessions.delete(id);
      model.loaded.delete(id);
    }
    model.order = doc.order.filter((id) => model.sessions.has(id));
  }
  model.version = doc.version;
  model.views = views(doc, model.views);
  return "applied";
}

// Takes in a "messages" document: all messages of one conversation as of the document's
// version, which is the model's own (the feed sends documents in order, and the deltas
// after it build on it). Returns whether the model changed.
export function applyMessages(model, doc) {
  if (typeof doc.id !== "string" || !Array.isArray(doc.messages) || doc.version !== model.version) return false;
  const prev = model.sessions.get(doc.id);
  if (!prev) return false;
  model.sessions.set(doc.id, { ...prev, messages: doc.messages });
  model.loaded.add(doc.id);
  return true;
}

// A conversation the page learned of from a reply before the feed announced it.
export function adopt(model, record) {
  if (!record || typeof record.id !== "string" || model.sessions.has(record.id)) return;
  // A new conversation: the feed's first word of it brings all its messages.
  if (!Array.isArray(record.messages)) record.messages = [];
  model.loaded.add(record.id);
  model.sessions.set(record.id, record);
  model.order.push(record.id);
}
