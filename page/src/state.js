// The page's copy of the server state, kept in step by the feed's documents.
//
// A "state" document replaces everything. Each "delta" carries the next version; it lists
// the conversations in `order` and, for the ones that changed, their new details, the new
// or changed messages (merged by id) and, when messages were removed or moved, the whole
// id list. A delta whose version is not newer is a repeat and is skipped; one that skips a
// version means documents were lost, and the caller fetches the whole state again.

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
  return { version: null, sessions: new Map(), order: [], views: {} };
}

function views(doc, into = {}) {
  const out = { ...into };
  for (const key of VIEW_KEYS) if (key in doc) out[key] = doc[key];
  return out;
}

export function fromState(doc) {
  const model = emptyModel();
  model.version = typeof doc.version === "number" ? doc.version : null;
  for (const s of Array.isArray(doc.sessions) ? doc.sessions : []) {
    if (!s || typeof s.id !== "string") continue;
    if (!Array.isArray(s.messages)) s.messages = [];
    model.sessions.set(s.id, s);
    model.order.push(s.id);
  }
  model.views = views(doc);
  return model;
}

// A message streaming in changes the last one at every delta; the index of all ids is built
// only for a change elsewhere or a new message.
function mergeMessages(list, changed) {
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
    if (i === undefined) {
      if (id !== undefined) (at || index()).set(id, out.length);
      out.push(m);
    } else out[i] = m;
  }
  return out;
}

function applyChange(prev, change) {
  let next;
  if (change.details && typeof change.details === "object") {
    next = { ...change.details, messages: prev ? prev.messages : [] };
  } else if (prev) next = { ...prev };
  else next = { id: change.id, messages: [] };
  if (Array.isArray(change.messages)) next.messages = mergeMessages(next.messages, change.messages);
  if (Array.isArray(change.ids)) {
    const byId = new Map(next.messages.map((m) => [m.id, m]));
    next.messages = change.ids.map((id) => byId.get(id)).filter(Boolean);
  }
  return next;
}

// Applies one delta in place. Returns "applied", "stale" (already seen) or "gap" (a
// version is missing; the model is unchanged).
export function applyDelta(model, doc) {
  if (typeof doc.version !== "number") return "stale";
  if (model.version !== null) {
    if (doc.version <= model.version) return "stale";
    if (doc.version !== model.version + 1) return "gap";
  }
  for (const change of Array.isArray(doc.sessions) ? doc.sessions : []) {
    if (!change || typeof change.id !== "string") continue;
    model.sessions.set(change.id, applyChange(model.sessions.get(change.id), change));
  }
  if (Array.isArray(doc.order)) {
    const keep = new Set(doc.order);
    for (const id of [...model.sessions.keys()]) if (!keep.has(id)) model.sessions.delete(id);
    model.order = doc.order.filter((id) => model.sessions.has(id));
  }
  model.version = doc.version;
  model.views = views(doc, model.views);
  return "applied";
}

// A conversation the page learned of from a reply before the feed announced it.
export function adopt(model, record) {
  if (!record || typeof record.id !== "string" || model.sessions.has(record.id)) return;
  if (!Array.isArray(record.messages)) record.messages = [];
  model.sessions.set(record.id, record);
  model.order.push(record.id);
}
