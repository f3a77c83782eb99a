/*
 * Drives the state feed through its public interface and checks each delta against a written
 * expectation or a second, simpler algorithm. Small builders make conversations whose parts stay
 * shared with the test, so a change made through a handle reaches the stored record without going
 * through the feed. The table tests take a first delta as the baseline, apply one change and read
 * the next delta. The last test applies thousands of seeded random changes to one store and
 * requires two feeds and the plain algorithm to agree after each round. Deltas advance what a feed
 * remembers, so their order within a test matters.
 */
#include "server/core/statefeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"

namespace brevant {
namespace {

// The role is fixed, so two messages made with the same id and text have equal fingerprints while
// remaining different objects.
Value msg(const std::string& id, const std::string& text) {
  return Value::object({{"id", id}, {"role", "assistant"}, {"text", text}});
}

// Title and updatedAt are constants, so the details text stays the same until a test changes it.
// The messages are put in as the objects passed, not as copies: the sharing test relies on one
// message object sitting in two conversations.
Value conversation(const std::string& id, std::initializer_list<Value> messages) {
  return Value::object({{"id", id},
                        {"title", "제목"},
                        {"updatedAt", "2026-03-01T09:00:00.000Z"},
                        {"messages", Value::array(messages)}});
}

// The change object of the conversation in a delta, or null.
Value changeFor(const Value& delta, const std::string& id) {
  for (const Value& c : delta["sessions"].asArray()) {
    // The first match wins. An unchanged conversation has no change object at all, so callers test
    // for null to see that nothing was told.
    if (str(c, "id") == id) return c;
  }
  return {};
}

// Takes both forms found in a delta: id strings, as in `order` and `ids`, and message objects, as
// in `messages`. A key left out of a change object gives an empty list, so an absent `messages`
// compares equal to an expected {}.
std::vector<std::string> idsIn(const Value& list) {
  std::vector<std::string> out;
  if (!list.isArray()) return out;
  for (const Value& v : list.asArray()) out.push_back(v.isString() ? v.asString() : str(v, "id"));
  return out;
}

// The Value returned by copy still refers to the list inside the conversation, so push and
// editArray on it change the stored record and raise its marks.
Value messagesOf(const Value& conv) { return conv["messages"]; }
Value messageAt(const Value& conv, size_t i) { return messagesOf(conv).at(i); }

// ---- the fingerprint ----

TEST(MessageFingerprint, NoticesWhatItReadsAndOnlyThat) {
  // The parts follow the fingerprint's limits: bytes 0 to 47 are the head, 48 to 151 the middle
  // and 152 to 199 the tail. Index 47 is thus the last byte read at the front, 152 the first one
  // read at the end, and 100 is not read.
  const std::string head(48, 'h'), tail(48, 't');
  const std::string middle(104, 'm');
  const std::string longText = head + middle + tail;  // 200 bytes
  std::string longMiddleChanged = longText;
  longMiddleChanged[100] = 'X';
  std::string longHeadChanged = longText;
  longHeadChanged[47] = 'X';
  std::string longTailChanged = longText;
  longTailChanged[152] = 'X';
  // 96 bytes is the greatest length that enters the fingerprint whole, without a length prefix or
  // an ellipsis.
  const std::string whole(96, 'w');
  std::string wholeChanged = whole;
  wholeChanged[50] = 'X';

  struct Case {
    const char* name;
    Value a, b;
    // Whether the two fingerprints must be equal. It is true for the long text changed in its
    // middle, which the fingerprint does not tell apart by design.
    bool same;
  };
  // The typed pairs differ by the 0xFF byte: the number 1 gives `n=`, 0xFF, `1`, while the text
  // gives `n=1`. For the value moved between keys the zero byte after each value matters: `a=x`,
  // zero, `b=`, zero against `a=`, zero, `b=x`, zero.
  const Case cases[] = {
      {"long text changed in its middle", Value::object({{"text", longText}}),
       Value::object({{"text", longMiddleChanged}}), true},
      {"long text grew by one byte", Value::object({{"text", longText}}),
       Value::object({{"text", longText + "!"}}), false},
      {"long text changed in its first 48 bytes", Value::object({{"text", longText}}),
       Value::object({{"text", longHeadChanged}}), false},
      {"long text changed in its last 48 bytes", Value::object({{"text", longText}}),
       Value::object({{"text", longTailChanged}}), false},
      {"96-byte text is read whole", Value::object({{"text", whole}}),
       Value::object({{"text", wholeChanged}}), false},
      {"boolean and text", Value::object({{"done", true}}), Value::object({{"done", "true"}}),
       false},
      {"number and text", Value::object({{"n", 1}}), Value::object({{"n", "1"}}), false},
      {"list and text", Value::object({{"l", Value::array()}}), Value::object({{"l", "[]"}}),
       false},
      {"null and text", Value::object({{"x", nullptr}}), Value::object({{"x", "null"}}), false},
      {"nested object changed", Value::object({{"tool", Value::object({{"output", "a"}})}}),
       Value::object({{"tool", Value::object({{"output", "b"}})}}), false},
      {"key added", Value::object({{"a", 1}}), Value::object({{"a", 1}, {"b", 1}}), false},
      {"value moved to another key", Value::object({{"a", "x"}, {"b", ""}}),
       Value::object({{"a", ""}, {"b", "x"}}), false},
      {"equal content, other objects", msg("m1", "같은 글"), msg("m1", "같은 글"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageFingerprint(c.a) == messageFingerprint(c.b), c.same);
  }

  // The long form: byte length, ":", the first 48 bytes, "…", the last 48 bytes.
  EXPECT_EQ(messageFingerprint(Value::object({{"text", longText}})),
            std::string("text=200:") + head + "…" + tail + std::string(1, '\0'));
}

// ---- one delta after one change ----

struct Want {
  // What the change object of "a" must hold. `messages` lists the ids told, in list order, and
  // empty means the key is absent. `ids` without a value means the old id list is still a prefix
  // of the new one, so the feed must not send the list.
  bool details = false;
  std::vector<std::string> messages;
  std::optional<std::vector<std::string>> ids;
};

// Each case gets a fresh store and feed, so cases cannot influence one another. The first delta
// sets the marks that the change must then raise; without it the whole conversation would be told
// as new.
TEST(StateFeedDelta, TellsOnlyWhatChanged) {
  // 200 bytes with a different letter in each part. The parts of 60 are longer than the 48 bytes
  // read at each end, so an edit at index 100 lies well inside the unread stretch.
  const std::string longText = std::string(60, 'a') + std::string(80, 'b') + std::string(60, 'c');
  struct Case {
    const char* name;
    std::function<void(Array& store)> change;
    // No value means the change must leave no change object, although it may have raised a mark
    // and caused a comparison.
    std::optional<Want> a;  // the change object of conversation "a"; none when nullopt
  };
  auto a = [](Array& s) { return s[0]; };
  const Case cases[] = {
      {"nothing touched", [](Array&) {}, std::nullopt},
      {"a read only",
       [&](Array& s) { (void)stringify(a(s)), (void)messageAt(a(s), 1).asObject().size(); },
       std::nullopt},
      {"text set in place", [&](Array& s) { messageAt(a(s), 1).set("text", "고침"); },
       Want{false, {"m2"}, std::nullopt}},
      {"text changed through editObject",
       [&](Array& s) { messageAt(a(s), 1).editObject()["text"] = Value("고침"); },
       Want{false, {"m2"}, std::nullopt}},
      {"replaced by an equal copy",
       [&](Array& s) { messagesOf(a(s)).editArray()[1] = messageAt(a(s), 1).clone(); },
       Want{false, {"m2"}, std::nullopt}},
      {"appended, updatedAt moved",
       [&](Array& s) {
         // An append keeps m1, m2, m3 as a prefix, so the new message is told without `ids`. The
         // updatedAt set next to it is what brings `details` in.
         messagesOf(a(s)).push(msg("m4", "새 답"));
         a(s).set("updatedAt", "2026-03-01T09:00:01.000Z");
       },
       Want{true, {"m4"}, std::nullopt}},
      {"appended only", [&](Array& s) { messagesOf(a(s)).push(msg("m4", "새 답")); },
       Want{false, {"m4"}, std::nullopt}},
      {"second of three deleted",
       [&](Array& s) {
         // m3 now stands where m2 was, which ends the prefix. Its earlier mark is found through
         // the id index with the same object and fingerprint, so the new `ids` are told but no
         // message is sent again.
         Array& l = messagesOf(a(s)).editArray();
         l.erase(l.begin() + 1);
       },
       Want{false, {}, std::vector<std::string>{"m1", "m3"}}},
      {"last deleted", [&](Array& s) { messagesOf(a(s)).editArray().pop_back(); },
       Want{false, {}, std::vector<std::string>{"m1", "m2"}}},
      {"two swapped",
       [&](Array& s) {
         // Both messages are looked up by id: m2 at place 0 finds the old mark from place 1, and
         // m1 at place 1 the one from place 0. Neither content changed, so a reordering costs an
         // id list and no messages.
         Array& l = messagesOf(a(s)).editArray();
         std::swap(l[0], l[1]);
       },
       Want{false, {}, std::vector<std::string>{"m2", "m1", "m3"}}},
      {"replaced by a message with another id",
       [&](Array& s) { messagesOf(a(s)).editArray()[1] = msg("m9", "다른 글"); },
       Want{false, {"m9"}, std::vector<std::string>{"m1", "m9", "m3"}}},
      {"inserted before the end",
       [&](Array& s) {
         // Every old message shifts by one place and is found again by its id. Only m0 has no
         // previous mark and is told.
         Array& l = messagesOf(a(s)).editArray();
         l.insert(l.begin(), msg("m0", "앞"));
       },
       Want{false, {"m0"}, std::vector<std::string>{"m0", "m1", "m2", "m3"}}},
      {"a details key set", [&](Array& s) { a(s).set("title", "새 제목"); },
       Want{true, {}, std::nullopt}},
      {"a nested details object changed in place",
       [&](Array& s) { a(s)["runtime"].set("model", "opus"); }, Want{true, {}, std::nullopt}},
      {"a nested message object changed in place",
       [&](Array& s) { messageAt(a(s), 2)["tools"].at(0).set("output", "끝"); },
       Want{false, {"m3"}, std::nullopt}},
      {"a key erased", [&](Array& s) { messageAt(a(s), 0).erase("role"); },
       Want{false, {"m1"}, std::nullopt}},
      {"an absent key erased", [&](Array& s) { messageAt(a(s), 0).erase("nothing"); },
       std::nullopt},
      {"a boolean turned into text", [&](Array& s) { messageAt(a(s), 2).set("done", "true"); },
       Want{false, {"m3"}, std::nullopt}},
      {"the middle of a long text changed, length and ends kept",
       [&](Array& s) {
         // set raises the message's mark, so the message is fingerprinted again, but length, head
         // and tail are as before. The change object then holds nothing besides its id and is
         // dropped.
         std::string t = longText;
         t[100] = 'X';
         messageAt(a(s), 0).set("text", t);
       },
       std::nullopt},
      {"a long text grew by one byte",
       [&](Array& s) { messageAt(a(s), 0).set("text", longText + "d"); },
       Want{false, {"m1"}, std::nullopt}},
      {"the list replaced by one of the same objects",
       [&](Array& s) { a(s).set("messages", Value(Array(messagesOf(a(s)).asArray()))); },
       std::nullopt},
      {"the record replaced by a deep copy", [&](Array& s) { s[0] = s[0].clone(); },
       Want{false, {"m1", "m2", "m3"}, std::nullopt}},
      {"the record replaced by a shallow copy",
       [&](Array& s) {
         // The new record shares the message list and messages with the old one. Since the record
         // object differs, the feed makes new marks and ends the old ones, yet it still recognises
         // the message objects by identity. That is why m2 alone is told here, while the deep copy
         // above has all three told.
         Value copy = Value::object();
         assign(copy, s[0]);
         s[0] = copy;
         messageAt(copy, 1).set("text", "고침");
       },
       Want{false, {"m2"}, std::nullopt}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // m3 carries a nested tool object and a real boolean, for the cases that change something
    // inside a message and that turn `true` into its text.
    Value m3 = msg("m3", "셋");
    m3.set("tools", Value::array({Value::object({{"name", "bash"}, {"output", ""}})}));
    m3.set("done", true);
    Value a0 = conversation("a", {msg("m1", longText), msg("m2", "둘"), m3});
    a0.set("runtime", Value::object({{"model", "sonnet"}}));
    Array store = {a0, conversation("b", {msg("n1", "다른 대화")})};

    // A fixed starting version makes the versions predictable: 1001 for the first delta and 1002
    // for the one after the change.
    StateFeed feed(1000);
    Value first = feed.Delta(store);
    // Stops the case when the baseline is wrong, since the later expectations would mean nothing
    // without it.
    ASSERT_EQ(first["sessions"].size(), 2u) << "both are new";
    c.change(store);
    Value delta = feed.Delta(store);

    EXPECT_EQ(num(delta, "version"), 1002);
    EXPECT_EQ(idsIn(delta["order"]), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(changeFor(delta, "b").isNull()) << "the other conversation is untouched";
    Value got = changeFor(delta, "a");
    if (!c.a) {
      EXPECT_TRUE(got.isNull()) << stringify(got);
      continue;
    }
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(got.contains("details"), c.a->details) << stringify(got);
    // The title is compared with the store as it is now, so a case that sets a new title also
    // proves that the details are not the old ones.
    if (c.a->details) {
      EXPECT_FALSE(got["details"].contains("messages"));
      EXPECT_EQ(stringify(got["details"]["title"]), stringify(store[0]["title"]));
    }
    EXPECT_EQ(idsIn(got["messages"]), c.a->messages);
    // Identity is checked on the first message told. A copy with equal content would fail here.
    if (!c.a->messages.empty()) {
      // Whole message objects, the stored ones themselves.
      EXPECT_TRUE(got["messages"].at(0).sameObj(messageByID(store[0], c.a->messages[0])));
    }
    EXPECT_EQ(got.contains("ids"), c.a->ids.has_value()) << stringify(got);
    if (c.a->ids) {
      EXPECT_EQ(idsIn(got["ids"]), *c.a->ids);
    }

    // Told once: the next delta has nothing more to say.
    EXPECT_EQ(feed.Delta(store)["sessions"].size(), 0u);
  }
}

TEST(StateFeedDelta, NewAndRemovedConversations) {
  Array store = {conversation("a", {msg("m1", "하나")})};
  StateFeed feed(500);

  Value first = feed.Delta(store);
  EXPECT_EQ(num(first, "version"), 501);
  // A conversation without a previous record gets all three parts. `ids` is among them because
  // there is no old list that could be a prefix.
  Value a = changeFor(first, "a");
  EXPECT_TRUE(a.contains("details"));
  EXPECT_EQ(idsIn(a["messages"]), std::vector<std::string>{"m1"});
  EXPECT_EQ(idsIn(a["ids"]), std::vector<std::string>{"m1"});

  // A new conversation is told whole; a removed one only leaves the order.
  store.push_back(conversation("b", {msg("n1", "하나"), msg("n2", "둘")}));
  // "b" now stands at place 0, where the feed remembers "a". The walk sees that the list moved,
  // tells b whole and then drops the record of "a", which it did not meet.
  store.erase(store.begin());
  Value next = feed.Delta(store);
  EXPECT_EQ(num(next, "version"), 502);
  EXPECT_EQ(idsIn(next["order"]), std::vector<std::string>{"b"});
  ASSERT_EQ(next["sessions"].size(), 1u);
  Value b = changeFor(next, "b");
  EXPECT_TRUE(b.contains("details"));
  EXPECT_EQ(idsIn(b["messages"]), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(idsIn(b["ids"]), (std::vector<std::string>{"n1", "n2"}));
  // The record of a removed conversation is freed in the same delta that drops it from the order,
  // so the feed does not grow with conversations that are gone.
  EXPECT_EQ(feed.remembered(), 1u);

  // Without any change, deltas keep coming with nothing in them.
  Value quiet = feed.Delta(store);
  EXPECT_EQ(num(quiet, "version"), 503);
  EXPECT_EQ(quiet["sessions"].size(), 0u);
  EXPECT_EQ(idsIn(quiet["order"]), std::vector<std::string>{"b"});
}

// The order's text is kept between deltas and made again when the list changed in any way:
// a conversation added, removed, moved, replaced by another record or given another id.
TEST(StateFeedDelta, TheOrderFollowsEveryChangeOfTheList) {
  Array store = {conversation("a", {}), conversation("b", {}), conversation("c", {})};
  StateFeed feed(0);
  // Before any delta the order text is already valid JSON for an empty list.
  EXPECT_EQ(feed.orderText(), "[]");
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* order;
  };
  // The cases build on one another: each works on the store and feed that the one before left
  // behind, so inserting or moving a case changes the expected orders after it.
  const Case cases[] = {
      {"first delta", [] {}, R"(["a","b","c"])"},
      {"nothing changed", [] {}, R"(["a","b","c"])"},
      {"a message added", [&] { store[1]["messages"].push(msg("m1", "하나")); },
       R"(["a","b","c"])"},
      {"added", [&] { store.push_back(conversation("d", {})); }, R"(["a","b","c","d"])"},
      {"removed", [&] { store.erase(store.begin() + 1); }, R"(["a","c","d"])"},
      {"moved", [&] { std::swap(store[0], store[2]); }, R"(["d","c","a"])"},
      {"id changed", [&] { store[1].set("id", "e"); }, R"(["d","e","a"])"},
      {"replaced by a copy", [&] { store[0] = store[0].clone(); }, R"(["d","e","a"])"},
      {"replaced by another", [&] { store[0] = conversation("f", {}); }, R"(["f","e","a"])"},
      {"all gone", [&] { store.clear(); }, "[]"},
  };
  for (const Case& c : cases) {
    c.change();
    // Leaving `order` out of the document must not stop the feed from keeping orderText() up to
    // date, since a caller writes that text in its place.
    Value delta = feed.Delta(store, false);
    EXPECT_FALSE(delta.contains("order")) << c.name;
    EXPECT_EQ(feed.orderText(), c.order) << c.name;
    // Catches a record left under an old id. When "c" becomes "e", the feed inserts a record for
    // "e" and must forget the one for "c" to stay at three.
    EXPECT_EQ(feed.remembered(), store.size()) << c.name;
  }
}

// Objects put into a record after it was told are watched as well: changing them in place
// later is noticed.
TEST(StateFeedDelta, ObjectsPutInLaterAreWatchedToo) {
  Array store = {conversation("a", {msg("m1", "하나")})};
  StateFeed feed(0);
  feed.Delta(store);

  Value m1 = messageAt(store[0], 0);
  // The test keeps its own handle to the tool, so the later change reaches it without touching the
  // message or the conversation on the way.
  Value tool = Value::object({{"output", ""}});
  m1.set("tools", Value::array());
  m1["tools"].push(tool);
  // Besides telling m1, this delta walks the message's whole tree and puts its mark on the new
  // array and tool. The next expectation depends on that.
  EXPECT_EQ(idsIn(changeFor(feed.Delta(store), "a")["messages"]), std::vector<std::string>{"m1"});
  tool.set("output", "출력");
  EXPECT_EQ(idsIn(changeFor(feed.Delta(store), "a")["messages"]), std::vector<std::string>{"m1"});

  // The same check for the details side, one level at a time: the array is marked by the delta
  // that first tells it, and the object pushed into it by the following one.
  Value queue = Value::array();
  store[0].set("queue", queue);
  EXPECT_TRUE(changeFor(feed.Delta(store), "a").contains("details"));
  queue.push(Value::object({{"text", "다음"}}));
  EXPECT_TRUE(changeFor(feed.Delta(store), "a").contains("details"));
  queue.at(0).set("text", "그다음");
  EXPECT_TRUE(changeFor(feed.Delta(store), "a").contains("details"));

  // The deltas above must have lowered the marks again, or this one would still find something to
  // tell.
  EXPECT_EQ(feed.Delta(store)["sessions"].size(), 0u);
}

// One message object held by two conversations: a change to it is told for both, and once
// one of them lets it go, the other is watched by its marks alone again.
TEST(StateFeedDelta, AMessageSharedByTwoConversations) {
  Value shared = msg("s1", "공유");
  // One object under two records. A message can carry one change mark, so the two conversations
  // compete for it.
  Array store = {conversation("a", {shared}), conversation("b", {msg("n1", "하나"), shared})};
  StateFeed feed(0);
  feed.Delta(store);
  // "a" is walked first and takes the mark of s1. "b" finds it held by a live mark and is flagged
  // for full comparison.
  EXPECT_EQ(feed.comparedInFull(), 1u);

  shared.set("text", "고침");
  Value d = feed.Delta(store);
  EXPECT_EQ(idsIn(changeFor(d, "a")["messages"]), std::vector<std::string>{"s1"});
  // The mark on s1 belongs to "a", so "b" learns of the change by fingerprinting its messages
  // again.
  EXPECT_EQ(idsIn(changeFor(d, "b")["messages"]), std::vector<std::string>{"s1"});

  // b drops it (it is told as an ids change), then a change reaches a alone.
  messagesOf(store[1]).editArray().pop_back();
  // Without s1 nothing in "b" is contested any more, so this delta also takes "b" out of full
  // comparison.
  d = feed.Delta(store);
  EXPECT_EQ(idsIn(changeFor(d, "b")["ids"]), std::vector<std::string>{"n1"});
  shared.set("text", "또 고침");
  d = feed.Delta(store);
  EXPECT_EQ(idsIn(changeFor(d, "a")["messages"]), std::vector<std::string>{"s1"});
  // "b" is now passed over by its own marks, which a change to s1 no longer concerns.
  EXPECT_TRUE(changeFor(d, "b").isNull());
  feed.Delta(store);
  EXPECT_EQ(feed.comparedInFull(), 0u);
  shared.set("text", "마지막");
  EXPECT_EQ(idsIn(changeFor(feed.Delta(store), "a")["messages"]), std::vector<std::string>{"s1"});
}

// ---- against the plain algorithm ----

// The delta algorithm exactly as written, comparing every message of every conversation
// at every delta. Objects are kept alive by the test, so identities are never reused.
class PlainDelta {
 public:
  // Rebuilds everything from the records given, with no marks or positions, so its answer does not
  // depend on how a change was made. It gives no version, and the test compares order and
  // sessions.
  Value Delta(const Array& conversations) {
    std::map<std::string, Record> next;
    Array order, changes;
    for (const Value& c : conversations) {
      const std::string& id = str(c, "id");
      order.push_back(Value(id));
      Object detailsMap;
      for (const auto& [k, v] : c.asObject()) {
        if (k != "messages") detailsMap.emplace(k, v);
      }
      Value details(std::move(detailsMap));
      Record rec{stringify(details), {}, {}};
      std::vector<Value> msgs = objs(c, "messages");
      for (const Value& m : msgs) {
        rec.ids.push_back(str(m, "id"));
        // One entry per message id. With a repeated id the last message would win, so the test
        // keeps ids unique within a conversation.
        rec.marks[str(m, "id")] = {m.id(), messageFingerprint(m)};
      }
      auto prev = sent_.find(id);
      bool had = prev != sent_.end();
      Value change = Value::object({{"id", id}});
      if (!had || prev->second.details != rec.details) change.set("details", details);
      Array changed;
      for (const Value& m : msgs) {
        // Without a previous record each message counts as changed and there is no mark to look
        // up.
        if (!had) {
          changed.push_back(m);
          continue;
        }
        // A message is told when its id is new, its object was replaced, even by an equal copy, or
        // its fingerprint differs.
        auto mark = prev->second.marks.find(str(m, "id"));
        if (mark == prev->second.marks.end() || mark->second.first != m.id() ||
            mark->second.second != messageFingerprint(m)) {
          changed.push_back(m);
        }
      }
      if (!changed.empty()) change.set("messages", Value(std::move(changed)));
      // The size check has to come first: this form of std::equal reads as many new ids as there
      // are old ones and would run past a shorter new list. For old {m1, m2} and new {m1, m2, m3}
      // the result is true.
      bool prefix = had && prev->second.ids.size() <= rec.ids.size() &&
                    std::equal(prev->second.ids.begin(), prev->second.ids.end(), rec.ids.begin());
      if (!prefix) {
        Array ids;
        for (const auto& s : rec.ids) ids.emplace_back(s);
        change.set("ids", Value(std::move(ids)));
      }
      if (change.size() > 1) changes.push_back(change);
      next[id] = std::move(rec);
    }
    // Replacing the whole map forgets the conversations absent from this list. It waits until the
    // loop ends because `prev` points into the old map.
    sent_ = std::move(next);
    return Value::object(
        {{"order", Value(std::move(order))}, {"sessions", Value(std::move(changes))}});
  }

 private:
  struct Record {
    std::string details;
    // Keeps the object's identity and the full fingerprint text by message id, where the feed
    // keeps a hash of the text.
    std::map<std::string, std::pair<std::uintptr_t, std::string>> marks;
    std::vector<std::string> ids;
  };
  std::map<std::string, Record> sent_;
};

// Random changes of every kind, through every way of changing a value, including objects
// shared between messages and between conversations: after each round the delta must be
// exactly what the plain algorithm finds.
TEST(StateFeedDelta, MatchesThePlainAlgorithmUnderRandomChanges) {
  // The seed is fixed so that a failing round can be produced again.
  std::mt19937 rng(20260301);
  // Needs n above zero, so callers check for an empty list first or pass a constant.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int nextId = 0;
  Array keep;  // everything ever made stays alive, so no address is reused
  auto made = [&](Value v) {
    keep.push_back(v);
    return v;
  };
  auto text = [&] {
    static const char* words[] = {"가", "나다", "b", "", "긴 글 "};
    std::string t;
    // One text in four is made of 40 words, which usually takes it past 96 bytes and into the
    // shortened form; the others have up to three words and may be empty.
    size_t n = pick(4) == 0 ? 40 : pick(4);
    for (size_t i = 0; i < n; ++i) t += words[pick(5)];
    return t;
  };
  auto newMessage = [&] {
    // Messages and conversations draw on one counter, so a new id cannot collide with an earlier
    // one, even after a removal.
    Value m = made(msg(strprintf("m%d", nextId++), text()));
    if (pick(3) == 0) m.set("tools", made(Value::array({made(Value::object({{"out", text()}}))})));
    return m;
  };
  auto newConversation = [&] {
    Value c = made(conversation(strprintf("c%d", nextId++), {}));
    c.set("runtime", made(Value::object({{"model", "a"}})));
    for (size_t i = pick(4); i > 0; --i) c["messages"].push(newMessage());
    return c;
  };
  Array store;
  for (int i = 0; i < 4; ++i) store.push_back(newConversation());

  auto anyConversation = [&]() -> Value {
    return store.empty() ? Value() : store[pick(store.size())];
  };
  // Null when the chosen conversation has no messages; the changes then do nothing.
  auto anyMessage = [&]() -> Value {
    Value c = anyConversation();
    size_t n = c["messages"].size();
    return n == 0 ? Value() : c["messages"].at(pick(n));
  };
  // Guards the two changes that put an existing message into a conversation. Two different objects
  // under one id would make the algorithms disagree: the plain one remembers the last of them,
  // while the feed matches by position first.
  auto holds = [](const Value& c, const std::string& id) { return !messageByID(c, id).isNull(); };

  const std::vector<std::function<void()>> changes = {
      [&] {
        if (Value m = anyMessage(); !m.isNull()) m.set("text", text());
      },
      [&] {
        if (Value m = anyMessage(); !m.isNull()) m.editObject()["extra"] = Value(text());
      },
      [&] {
        if (Value m = anyMessage(); !m.isNull()) m.erase("role");
      },
      [&] {
        if (Value m = anyMessage(); !m.isNull())
          m.set("done", pick(2) ? Value(true) : Value("true"));
      },
      [&] {  // a nested object changed in place
        if (Value m = anyMessage(); !m.isNull() && m["tools"].size() > 0)
          m["tools"].at(0).set("out", text());
      },
      [&] {  // a nested object put in
        if (Value m = anyMessage(); !m.isNull()) {
          if (!m["tools"].isArray()) m.set("tools", made(Value::array()));
          m["tools"].push(made(Value::object({{"out", text()}})));
        }
      },
      [&] {  // a nested object shared with another message
        // Both messages then refer to one array, whose mark can belong to one of them. The other's
        // conversation has to be compared in full.
        Value from = anyMessage(), to = anyMessage();
        if (!from.isNull() && !to.isNull() && from["tools"].isArray())
          to.set("tools", from["tools"]);
      },
      [&] {  // replaced by a copy
        Value c = anyConversation();
        if (c.isNull() || c["messages"].size() == 0) return;
        Array& l = c["messages"].editArray();
        size_t i = pick(l.size());
        // The shallow copy still shares its nested tools with the message it replaces, so the feed
        // must end the old object's mark before those can take the new one.
        l[i] = made(pick(2) ? l[i].clone() : [&] {
          Value v = Value::object();
          assign(v, l[i]);
          return v;
        }());
      },
      [&] {  // removed
        Value c = anyConversation();
        if (c.isNull() || c["messages"].size() == 0) return;
        Array& l = c["messages"].editArray();
        l.erase(l.begin() + static_cast<long>(pick(l.size())));
      },
      [&] {  // inserted anywhere
        Value c = anyConversation();
        if (c.isNull()) return;
        Array& l = c["messages"].editArray();
        // The extra place lets the position fall at the end as well.
        l.insert(l.begin() + static_cast<long>(pick(l.size() + 1)), newMessage());
      },
      [&] {  // appended
        if (Value c = anyConversation(); !c.isNull()) c["messages"].push(newMessage());
      },
      [&] {  // two swapped
        Value c = anyConversation();
        if (c.isNull() || c["messages"].size() < 2) return;
        Array& l = c["messages"].editArray();
        std::swap(l[pick(l.size())], l[pick(l.size())]);
      },
      [&] {  // a message shared with another conversation
        Value m = anyMessage(), c = anyConversation();
        if (!m.isNull() && !c.isNull() && !holds(c, str(m, "id"))) c["messages"].push(m);
      },
      [&] {  // moved to another conversation
        Value from = anyConversation(), to = anyConversation();
        if (from.isNull() || to.isNull() || from["messages"].size() == 0) return;
        Array& l = from["messages"].editArray();
        Value m = l.back();
        l.pop_back();
        // When the target already has that id the message is just removed from its source. When
        // both picks are the same conversation it goes back to the end, which raises marks without
        // changing anything.
        if (!holds(to, str(m, "id"))) to["messages"].push(m);
      },
      [&] {
        if (Value c = anyConversation(); !c.isNull()) c.set("title", text());
      },
      [&] {
        if (Value c = anyConversation(); !c.isNull()) c["runtime"].set("model", text());
      },
      [&] {  // the message list replaced by a copy of itself
        if (Value c = anyConversation(); !c.isNull())
          c.set("messages", made(Value(Array(c["messages"].asArray()))));
      },
      [&] {  // the record replaced by a shallow or a deep copy
        if (store.empty()) return;
        size_t i = pick(store.size());
        Value copy = Value::object();
        assign(copy, store[i]);
        store[i] = made(pick(2) ? copy : store[i].clone());
      },
      [&] { store.push_back(newConversation()); },
      [&] {
        // At least one conversation stays, so the store does not run empty during the rounds.
        if (store.size() > 1) store.erase(store.begin() + static_cast<long>(pick(store.size())));
      },
      [&] {
        if (store.size() > 1) std::swap(store[0], store[store.size() - 1]);
      },
      [&] {  // one moved to the front
        // Shifts the place of each conversation at once, so none can be matched by its position
        // when there are several.
        if (store.size() > 1) std::rotate(store.begin(), store.end() - 1, store.end());
      },
      [&] {  // its id changed in place
        // Both algorithms know a conversation by its id, so this must appear as a new conversation
        // told whole, with the old one forgotten.
        if (Value c = anyConversation(); !c.isNull()) c.set("id", strprintf("c%d", nextId++));
      },
  };

  StateFeed feed(0);
  PlainDelta plain;
  // A second computer that only takes the records in at every third publication (no page
  // connected): its next delta is the same, and a stamp that stays the same vouches that
  // the record's text stayed the same.
  StateFeed quiet(0);
  // By record identity, the stamp and the JSON text taken at the end of the previous round.
  std::map<std::uintptr_t, std::pair<uint64_t, std::string>> stamped;
  for (int round = 0; round < 3000; ++round) {
    for (size_t n = pick(4); n > 0; --n) changes[pick(changes.size())]();
    for (const Value& c : store) {
      // Asked after the changes and before the deltas. A raised mark gives no stamp, so a record
      // that still shows the old stamp must have its old text.
      std::optional<uint64_t> stamp = quiet.stamp(c);
      auto it = stamped.find(mapID(c));
      if (stamp && it != stamped.end() && it->second.first == *stamp) {
        ASSERT_EQ(stringify(c), it->second.second) << "round " << round;
      }
    }
    Value got = feed.Delta(store);
    Value want = plain.Delta(store);
    // ASSERT ends the test at the first difference, since each later round builds on what the
    // algorithms remembered in this one.
    ASSERT_EQ(stringify(got["order"]), stringify(want["order"])) << "round " << round;
    ASSERT_EQ(feed.orderText(), stringify(want["order"])) << "round " << round;
    ASSERT_EQ(stringify(got["sessions"]), stringify(want["sessions"])) << "round " << round;
    if (round % 3 == 1) {
      // Advance gives no document to compare. Whether it remembered the right things shows in the
      // next round, where quiet.Delta must equal the delta of the feed that built one each time.
      quiet.Advance(store);
      ASSERT_EQ(quiet.orderText(), feed.orderText()) << "round " << round;
    } else {
      ASSERT_EQ(stringify(quiet.Delta(store)), stringify(got)) << "round " << round;
    }
    // Both start at 0 and add 1 per call, so the doubles are exact and can be compared directly.
    ASSERT_EQ(quiet.Version, feed.Version);
    // Stamps are kept for one round. They are taken after the delta, when the marks it relies on
    // are low, so a change made in the next round is what can withdraw them.
    stamped.clear();
    for (const Value& c : store) {
      if (std::optional<uint64_t> stamp = quiet.stamp(c)) {
        stamped[mapID(c)] = {*stamp, stringify(c)};
      }
    }
  }
}

}  // namespace
}  // namespace brevant
