// The page's feed model on its own: a "state" document, then deltas applied by version and
// order, as the server's state feed sends them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { adopt, applyDelta, applyMessages, fromState, isLoaded } from "../../page/src/state.js";

const msg = (id, text, role = "assistant") => ({ id, role, text });

function base() {
  return fromState({
    type: "state",
    version: 100,
    sessions: [
      { id: "a", title: "A", status: "idle", messages: [msg("1", "one"), msg("2", "two"), msg("3", "three")] },
      { id: "b", title: "B", status: "idle", messages: [] },
    ],
    relay: { configured: false },
  });
}

const delta = (version, order, sessions, extra = {}) => ({ type: "delta", version, order, sessions, ...extra });

test("deltas apply by version: a repeat is skipped, a missing version is reported", () => {
  const cases = [
    { name: "next", version: 101, want: "applied", version_after: 101 },
    { name: "repeat of the state's version", version: 100, want: "stale", version_after: 100 },
    { name: "older", version: 99, want: "stale", version_after: 100 },
    { name: "a version skipped", version: 103, want: "gap", version_after: 100 },
  ];
  for (const c of cases) {
    const model = base();
    const got = applyDelta(model, delta(c.version, ["a", "b"], [{ id: "a", details: { id: "a", title: "changed" } }]));
    assert.equal(got, c.want, c.name);
    assert.equal(model.version, c.version_after, c.name);
    assert.equal(model.sessions.get("a").title, c.want === "applied" ? "changed" : "A", c.name);
  }
});

test("details replace the record's keys and keep its messages; messages merge by id", () => {
  const model = base();
  const before = model.sessions.get("a");
  const kept = before.messages[0];
  applyDelta(
    model,
    delta(101, ["a", "b"], [
      { id: "a", details: { id: "a", title: "A", status: "running" }, messages: [msg("2", "two, streamed further"), msg("4", "four")] },
    ]),
  );
  const a = model.sessions.get("a");
  assert.equal(a.status, "running");
  assert.deepEqual(a.messages.map((m) => m.text), ["one", "two, streamed further", "three", "four"]);
  // Unchanged messages keep their objects, so the page redraws only what changed.
  assert.equal(a.messages[0], kept);
  assert.notEqual(a, before, "a changed conversation is a new object");
  assert.equal(model.sessions.get("b").title, "B");
});

test("ids remove and reorder messages; order drops deleted conversations and adds new ones", () => {
  const model = base();
  applyDelta(
    model,
    delta(101, ["c", "a"], [
      { id: "a", ids: ["3", "1"] },
      { id: "c", details: { id: "c", title: "C" }, messages: [msg("9", "new")], ids: ["9"] },
    ], { relay: { configured: true } }),
  );
  assert.deepEqual(model.order, ["c", "a"]);
  assert.equal(model.sessions.has("b"), false);
  assert.deepEqual(model.sessions.get("a").messages.map((m) => m.id), ["3", "1"]);
  assert.deepEqual(model.sessions.get("c").messages.map((m) => m.text), ["new"]);
  assert.deepEqual(model.views.relay, { configured: true });
});

test("a conversation from a reply is shown until the feed brings it, and not twice", () => {
  const model = base();
  adopt(model, { id: "d", title: "D" });
  adopt(model, { id: "d", title: "other" });
  assert.deepEqual(model.order, ["a", "b", "d"]);
  assert.equal(model.sessions.get("d").title, "D");
  assert.deepEqual(model.sessions.get("d").messages, []);
  applyDelta(model, delta(101, ["a", "b", "d"], [{ id: "d", details: { id: "d", title: "D2" }, messages: [], ids: [] }]));
  assert.equal(model.sessions.get("d").title, "D2");
});

test("changes to the last message, a new one and an earlier one merge in one delta", () => {
  const cases = [
    { name: "the last message streams on", messages: [msg("3", "three and more")], want: ["one", "two", "three and more"] },
    { name: "a new message, changed again", messages: [msg("4", "fo"), msg("4", "four")], want: ["one", "two", "three", "four"] },
    { name: "the last, then an earlier one", messages: [msg("3", "3+"), msg("1", "1+")], want: ["1+", "two", "3+"] },
    { name: "a new one, then the one before it", messages: [msg("4", "four"), msg("3", "3+"), msg("4", "four+")], want: ["one", "two", "3+", "four+"] },
  ];
  for (const c of cases) {
    const model = base();
    applyDelta(model, delta(101, ["a", "b"], [{ id: "a", messages: c.messages }]));
    assert.deepEqual(model.sessions.get("a").messages.map((m) => m.text), c.want, c.name);
  }
});

// A feed that took the list first: conversations come without messages, and each one's come
// whole when asked for, at the version the model has reached.
function listed() {
  return fromState({
    type: "state",
    version: 100,
    listFirst: true,
    sessions: [
      { id: "a", title: "A" },
      { id: "b", title: "B" },
    ],
  });
}

test("a list-first state holds no messages until a conversation's own come", () => {
  const model = listed();
  assert.deepEqual([isLoaded(model, "a"), isLoaded(model, "b")], [false, false]);
  assert.deepEqual(model.sessions.get("a").messages, []);
  // A delta before the messages came: its new message is all the page has of "a".
  applyDelta(model, delta(101, ["a", "b", "c"], [
    { id: "a", details: { id: "a", title: "A2" }, messages: [msg("3", "three")] },
    { id: "c", details: { id: "c", title: "C" }, messages: [msg("9", "new")], ids: ["9"] },
  ]));
  assert.equal(isLoaded(model, "a"), false);
  assert.equal(isLoaded(model, "c"), true, "a conversation new to the page came whole");
  const cases = [
    { name: "an older version", doc: { type: "messages", id: "a", version: 100, messages: [msg("1", "one")] }, applied: false },
    { name: "an unknown conversation", doc: { type: "messages", id: "x", version: 101, messages: [] }, applied: false },
    { name: "no message list", doc: { type: "messages", id: "a", version: 101 }, applied: false },
    { name: "the model's version", doc: { type: "messages", id: "a", version: 101, messages: [msg("1", "one"), msg("3", "three")] }, applied: true },
  ];
  for (const c of cases) assert.equal(applyMessages(model, c.doc), c.applied, c.name);
  assert.equal(isLoaded(model, "a"), true);
  assert.equal(model.sessions.get("a").title, "A2");
  assert.deepEqual(model.sessions.get("a").messages.map((m) => m.text), ["one", "three"]);
  // Later deltas merge into the whole list; a deleted conversation is forgotten.
  applyDelta(model, delta(102, ["a", "c"], [{ id: "a", messages: [msg("4", "four")] }]));
  assert.deepEqual(model.sessions.get("a").messages.map((m) => m.text), ["one", "three", "four"]);
  assert.equal(model.loaded.has("b"), false);
  // A whole state holds every conversation's messages.
  assert.equal(isLoaded(base(), "a"), true);
});

// A list-first delta carries a text that only grew as the length the page holds and the
// appended part.
const tail = (id, textFrom, textTail, role = "assistant") => ({ id, role, textFrom, textTail });

test("grown texts make the same messages as whole ones, and a missed step is reported", () => {
  const steps = ["thr", "ee 한국어 ", "😀 and", " more"];
  const whole = base();
  const grown = base();
  const behind = new Set();
  let text = "three";
  for (const [i, s] of steps.entries()) {
    const from = text.length;
    text += s;
    applyDelta(whole, delta(101 + i, undefined, [{ id: "a", messages: [msg("3", text)] }]));
    applyDelta(grown, delta(101 + i, undefined, [{ id: "a", messages: [tail("3", from, s)] }]), behind);
  }
  assert.deepEqual(grown.sessions.get("a").messages, whole.sessions.get("a").messages);
  assert.deepEqual(grown.order, ["a", "b"], "a delta without order keeps the list");
  assert.equal(behind.size, 0);

  const cases = [
    { name: "a length the page does not hold", change: tail("3", 2, "x") },
    { name: "a message the page does not have", change: tail("7", 0, "x") },
  ];
  for (const c of cases) {
    const model = base();
    const missed = new Set();
    const before = model.sessions.get("a").messages;
    assert.equal(applyDelta(model, delta(101, undefined, [{ id: "a", messages: [c.change, msg("1", "one+")] }]), missed), "applied", c.name);
    assert.deepEqual([...missed], ["a"], c.name);
    const after = model.sessions.get("a").messages;
    assert.equal(after[2], before[2], `${c.name}: the message stays as it was`);
    assert.equal(after[0].text, "one+", `${c.name}: the rest of the delta applies`);
    assert.equal(after.length, 3, c.name);
  }
});

// A list-first delta tells details the page holds by the keys that changed and the keys that
// went.
test("changed and removed detail keys make the same record as whole details", () => {
  const steps = [
    { whole: { id: "a", title: "A", status: "running", updatedAt: "t1" }, part: { detailsChanged: { status: "running", updatedAt: "t1" } } },
    {
      whole: { id: "a", title: "A", status: "running", updatedAt: "t2", workRuns: [{ id: "r", lastObservedAt: "t2" }] },
      part: { detailsChanged: { updatedAt: "t2", workRuns: [{ id: "r", lastObservedAt: "t2" }] } },
    },
    { whole: { id: "a", title: "A", updatedAt: "t3", workRuns: [{ id: "r", lastObservedAt: "t2" }] }, part: { detailsChanged: { updatedAt: "t3" }, detailsRemoved: ["status"] } },
    { whole: { id: "a", title: "B", workRuns: [{ id: "r", lastObservedAt: "t2" }] }, part: { detailsChanged: { title: "B" }, detailsRemoved: ["updatedAt"] } },
  ];
  const whole = base();
  const part = base();
  for (const [i, s] of steps.entries()) {
    const grown = { id: "a", messages: [msg("4", `four ${i}`)] };
    assert.equal(applyDelta(whole, delta(101 + i, undefined, [{ ...grown, details: s.whole }])), "applied");
    const kept = part.sessions.get("a").workRuns;
    assert.equal(applyDelta(part, delta(101 + i, undefined, [{ ...grown, ...s.part }])), "applied");
    assert.deepEqual(part.sessions.get("a"), whole.sessions.get("a"), `step ${i}`);
    if (!("workRuns" in s.part.detailsChanged)) assert.equal(part.sessions.get("a").workRuns, kept, `step ${i}: an unchanged key keeps its value`);
  }
  assert.equal(part.sessions.get("b").title, "B");

  // Keys of a conversation the page does not hold: fetched again, nothing applied.
  const model = base();
  assert.equal(applyDelta(model, delta(101, undefined, [{ id: "a", details: { id: "a", title: "X" } }, { id: "new", detailsChanged: { title: "N" } }])), "gap");
  assert.equal(model.sessions.get("a").title, "A");
  assert.equal(model.version, 100);
});
