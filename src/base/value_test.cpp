#include "base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reference.h"

namespace brevant {
namespace {

TEST(Value, TruthyFollowsThePage) {
  struct Case {
    const char* name;
    Value v;
    bool want;
  };
  const Case cases[] = {
      {"0", Value(0), false},
      {"-0", Value(-0.0), false},
      {"NaN", Value(std::nan("")), false},
      {"empty text", Value(""), false},
      {"false", Value(false), false},
      {"null", Value(), false},
      {"\"0\"", Value("0"), true},
      {"\"false\"", Value("false"), true},
      {"empty list", Value::array(), true},
      {"empty object", Value::object(), true},
      {"-1", Value(-1), true},
      {"Infinity", Value(std::numeric_limits<double>::infinity()), true},
      {"true", Value(true), true},
  };
  for (const Case& c : cases) EXPECT_EQ(truthy(c.v), c.want) << c.name;
}

TEST(Value, KeyReadersGiveDefaultsForOtherTypes) {
  Value o = Value::object({{"s", "text"},
                           {"n", 2.5},
                           {"b", true},
                           {"o", Value::object({{"x", 1}})},
                           {"a", Value::array({1})},
                           {"zero", 0}});
  EXPECT_EQ(str(o, "s"), "text");
  EXPECT_EQ(str(o, "n"), "");
  EXPECT_EQ(str(o, "missing"), "");
  EXPECT_EQ(num(o, "n"), 2.5);
  EXPECT_EQ(num(o, "s"), 0);
  EXPECT_TRUE(boolean(o, "b"));
  EXPECT_FALSE(boolean(o, "s"));
  EXPECT_TRUE(obj(o, "o").sameObj(o["o"]));
  EXPECT_TRUE(obj(o, "a").isNull());
  EXPECT_TRUE(arr(o, "a").sameObj(o["a"]));
  EXPECT_TRUE(arr(o, "o").isNull());
  EXPECT_TRUE(has(o, "s"));
  EXPECT_FALSE(has(o, "zero"));
  EXPECT_FALSE(has(o, "missing"));

  // A missing or non-object value gives every default.
  for (const Value& none : {Value(), Value("x"), Value::array({Value::object({{"s", "t"}})})}) {
    EXPECT_EQ(str(none, "s"), "");
    EXPECT_EQ(num(none, "n"), 0);
    EXPECT_FALSE(boolean(none, "b"));
    EXPECT_TRUE(obj(none, "o").isNull());
    EXPECT_TRUE(arr(none, "a").isNull());
    EXPECT_TRUE(objs(none, "a").empty());
    EXPECT_FALSE(has(none, "s"));
  }
}

TEST(Value, ObjsKeepsOnlyObjectItemsInOrder) {
  Value first = Value::object({{"n", 1}});
  Value second = Value::object({{"n", 2}});
  Value o = Value::object({{"list", Value::array({first, "text", second, Value::array()})}});
  std::vector<Value> got = objs(o, "list");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].sameObj(first));
  EXPECT_TRUE(got[1].sameObj(second));
  EXPECT_TRUE(objs(o, "missing").empty());
  // A new list: changing it leaves the record's list alone.
  got.pop_back();
  EXPECT_EQ(o["list"].size(), 4u);
}

TEST(Value, CopiesAliasAndCloneCopiesDeeply) {
  Value item = Value::object({{"text", "a"}});
  Value src = Value::object({{"items", Value::array({item})}, {"n", 1}});

  Value alias = src;
  EXPECT_TRUE(alias.sameObj(src));
  EXPECT_EQ(mapID(alias), mapID(src));
  alias.set("n", 2);
  EXPECT_EQ(num(src, "n"), 2);

  Value copy = clone(src);
  EXPECT_FALSE(copy.sameObj(src));
  EXPECT_NE(mapID(copy), mapID(src));
  EXPECT_EQ(copy, src);  // equal content, distinct identity
  EXPECT_FALSE(copy["items"].sameObj(src["items"]));
  EXPECT_FALSE(copy["items"].at(0).sameObj(item));

  copy["items"].at(0).set("text", "changed");
  copy["items"].push(Value::object());
  copy.set("n", 3);
  EXPECT_EQ(str(item, "text"), "a");
  EXPECT_EQ(src["items"].size(), 1u);
  EXPECT_EQ(num(src, "n"), 2);
}

TEST(Value, IdentityIsOnlyForObjectsAndArrays) {
  EXPECT_EQ(mapID(Value("x")), 0u);
  EXPECT_EQ(mapID(Value()), 0u);
  EXPECT_FALSE(Value().sameObj(Value()));
  EXPECT_FALSE(Value(1).sameObj(Value(1)));
  Value a = Value::object();
  Value b = Value::object();
  EXPECT_NE(mapID(a), 0u);
  EXPECT_NE(mapID(a), mapID(b));
  EXPECT_FALSE(a.sameObj(b));
  EXPECT_EQ(a, b);
}

TEST(Value, CloneObjOnlyForObjects) {
  Value o = Value::object({{"a", Value::array({1})}});
  Value c = cloneObj(o);
  ASSERT_TRUE(c.isObject());
  EXPECT_FALSE(c.sameObj(o));
  EXPECT_FALSE(c["a"].sameObj(o["a"]));
  EXPECT_TRUE(cloneObj(Value()).isNull());
  EXPECT_TRUE(cloneObj(Value::array({1})).isNull());
}

TEST(Value, AssignSharesTheSourceValues) {
  Value inner = Value::object();
  Value target = Value::object({{"keep", 1}, {"over", 1}});
  Value source = Value::object({{"over", 2}, {"inner", inner}});
  assign(target, source);
  EXPECT_EQ(num(target, "keep"), 1);
  EXPECT_EQ(num(target, "over"), 2);
  EXPECT_TRUE(target["inner"].sameObj(inner));
  assign(target, target);  // harmless
  EXPECT_EQ(target.size(), 3u);
  assign(Value("x"), source);  // no object: nothing happens
}

TEST(Value, ChangesOnlyApplyToTheirKind) {
  Value s("text");
  s.set("k", 1);
  s.push(1);
  EXPECT_FALSE(s.erase("k"));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.asString(), "text");

  Value o = Value::object({{"k", 1}});
  EXPECT_TRUE(o.contains("k"));
  EXPECT_TRUE(o.erase("k"));
  EXPECT_FALSE(o.contains("k"));
  EXPECT_TRUE(o.get("k").isNull());

  Value a = Value::array({1});
  EXPECT_TRUE(a.at(5).isNull());
  EXPECT_EQ(a.at(0).asNumber(), 1);
  EXPECT_EQ(Value(1).asString(), "");
  EXPECT_EQ(Value("1").asNumber(), 0);
  EXPECT_FALSE(Value(1).asBool());
}

TEST(Value, EqualityIsDeepAndNaNIsNeverEqual) {
  EXPECT_EQ(Value::object({{"a", Value::array({1, "x", nullptr})}}),
            Value::object({{"a", Value::array({1.0, "x", Value()})}}));
  EXPECT_NE(Value::object({{"a", 1}}), Value::object({{"b", 1}}));
  EXPECT_NE(Value::array({1}), Value::array({1, 2}));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(0.0), Value(-0.0));
}

TEST(Value, ObjectLiteralLaterKeyWins) {
  Value o = Value::object({{"a", 1}, {"a", 2}});
  EXPECT_EQ(o.size(), 1u);
  EXPECT_EQ(num(o, "a"), 2);
}

TEST(Value, ConversationMessages) {
  Value m1 = Value::object({{"id", "m1"}, {"text", "first"}});
  Value dup = Value::object({{"id", "m1"}, {"text", "second"}});
  Value m2 = Value::object({{"id", "m2"}});
  Value numeric = Value::object({{"id", 7}});
  Value conv = Value::object({{"messages", Value::array({"junk", m1, numeric, dup, m2})}});

  std::vector<Value> list = messages(conv);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(lastObj(list).sameObj(m2));
  EXPECT_TRUE(lastObj({}).isNull());

  EXPECT_TRUE(messageByID(conv, "m1").sameObj(m1));  // the first match
  EXPECT_TRUE(messageByID(conv, "m2").sameObj(m2));
  EXPECT_TRUE(messageByID(conv, "m3").isNull());
  EXPECT_TRUE(messageByID(conv, "7").isNull());  // ids are texts
  EXPECT_TRUE(messageByID(conv, "").isNull());
  EXPECT_TRUE(messageByID(Value(), "m1").isNull());
  EXPECT_TRUE(messages(Value::object()).empty());
}

// Every way of changing an object or array raises its mark (and the mark's parent); reading
// never does, and a mark its owner dropped stops counting.
TEST(Value, ChangesRaiseTheChangeMark) {
  struct Case {
    const char* name;
    std::function<void(const Value& obj, const Value& list)> change;
    bool raisesObject;
    bool raisesList;
  };
  const Case cases[] = {
      {"set", [](const Value& o, const Value&) { o.set("a", 2); }, true, false},
      {"erase present", [](const Value& o, const Value&) { o.erase("a"); }, true, false},
      {"erase absent", [](const Value& o, const Value&) { o.erase("zz"); }, false, false},
      {"assign",
       [](const Value& o, const Value&) {
         assign(o, Value::object({{"b", 1}}));
       },
       true, false},
      {"editObject", [](const Value& o, const Value&) { o.editObject()["c"] = 1; }, true, false},
      {"push", [](const Value&, const Value& l) { l.push(1); }, false, true},
      {"editArray", [](const Value&, const Value& l) { l.editArray().clear(); }, false, true},
      {"reads",
       [](const Value& o, const Value& l) {
         (void)o.get("a"), (void)o.asObject().size(), (void)l.at(0), (void)l.asArray().size();
         (void)stringify(o), (void)o.clone(), (void)(o == l);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value o = Value::object({{"a", 1}});
    Value l = Value::array({1});
    auto parent = std::make_shared<ChangeMark>();
    auto objMark = std::make_shared<ChangeMark>(parent);
    auto listMark = std::make_shared<ChangeMark>();
    o.setMark(objMark);
    l.setMark(listMark);
    c.change(o, l);
    EXPECT_EQ(objMark->raised(), c.raisesObject);
    EXPECT_EQ(parent->raised(), c.raisesObject) << "a raised mark raises its parent";
    EXPECT_EQ(listMark->raised(), c.raisesList);
  }
}

TEST(Value, ChangeMarksAreHeldWeaklyAndNotCopied) {
  Value inner = Value::object();
  Value o = Value::object({{"inner", inner}});
  auto m = std::make_shared<ChangeMark>();
  o.setMark(m);
  EXPECT_EQ(o.mark(), m);
  Value alias = o;
  EXPECT_EQ(alias.mark(), m) << "an alias is the same object";
  EXPECT_EQ(o.clone().mark(), nullptr);
  EXPECT_EQ(inner.mark(), nullptr) << "the values inside are not marked";
  inner.set("x", 1);
  EXPECT_FALSE(m->raised());
  EXPECT_EQ(Value("text").mark(), nullptr);

  m->raise();
  m->lower();
  EXPECT_FALSE(m->raised());

  std::weak_ptr<ChangeMark> gone = m;
  m.reset();
  EXPECT_TRUE(gone.expired()) << "the value does not keep its mark alive";
  EXPECT_EQ(o.mark(), nullptr);
  o.set("after", 1);  // raising a dropped mark is harmless
}

// The linear scan messageByID must agree with: the first object item with that id text.
Value scanByID(const Value& conversation, std::string_view id) {
  Value list = conversation.get("messages");
  if (!list.isArray()) return {};
  for (const Value& item : list.asArray()) {
    Value v = item.get("id");
    if (item.isObject() && v.isString() && v.asString() == id) return item;
  }
  return {};
}

// Random lists and every way a list or a message's id can change, each followed by
// lookups of present, duplicated and absent ids: the index answers as the scan does.
TEST(Value, MessageByIDAgreesWithTheScanThroughRandomEdits) {
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", ""};
  auto anyId = [&] { return ids[pick(ids.size())]; };
  auto message = [&]() -> Value {
    switch (pick(8)) {
      case 0:
        return Value("not an object");
      case 1:
        return Value::object({{"id", 7}});  // an id that is no text never matches
      case 2:
        return Value::object({{"text", "no id"}});
      default:
        return Value::object({{"id", anyId()}, {"text", "x"}});
    }
  };

  for (int round = 0; round < 200; ++round) {
    Value conversation = Value::object({{"messages", Value::array()}});
    Value other = Value::object({{"messages", Value::array()}});  // shares some messages
    for (int step = 0; step < 60; ++step) {
      Value list = conversation.get("messages");
      const size_t n = list.isArray() ? list.size() : 0;
      Value someMessage = n > 0 ? list.at(pick(n)) : Value();
      switch (pick(11)) {
        case 0:
        case 1:
        case 2:
          list.push(message());
          break;
        case 3:
          if (n > 0) list.editArray().erase(list.editArray().begin() + pick(n));
          break;
        case 4:
          if (n > 0) list.editArray()[pick(n)] = message();
          break;
        case 5:
          someMessage.set("id", anyId());
          break;
        case 6:
          someMessage.erase("id");
          break;
        case 7:
          assign(someMessage, Value::object({{"id", anyId()}, {"text", "merged"}}));
          break;
        case 8:
          if (someMessage.isObject()) someMessage.editObject()["id"] = Value(anyId());
          break;
        case 9:
          if (pick(4) == 0) {
            conversation.set("messages", pick(2) == 0 ? Value::array() : Value("none"));
          } else if (someMessage.isObject()) {
            other.get("messages").push(someMessage);
            other.get("messages").at(0).set("id", anyId());
          }
          break;
        case 10:
          someMessage.set("text", "edited");  // no id change
          break;
      }
      for (const std::string& id : ids) {
        for (const Value& c : {conversation, other}) {
          Value want = scanByID(c, id);
          Value got = messageByID(c, id);
          ASSERT_TRUE(want.isNull() ? got.isNull() : got.sameObj(want))
              << "round " << round << " step " << step << " id \"" << id << "\"";
        }
      }
      EXPECT_TRUE(messageByID(conversation, "absent").isNull());
    }
  }
}

// ---- Object: members stay where they are ----

// The object {"b","d","f"} built whole (its members in the array), with "h" added later (in
// the overflow tree).
Value mixedObject() {
  Value o = *parse(R"({"b":"bee","d":"dee","f":"eff"})");
  o.set("h", "aitch");
  return o;
}

std::string keysOf(const Object& o) {
  std::string keys;
  for (const auto& [k, v] : o) keys += k;
  return keys;
}

// A reference, a pointer and an iterator to a member, taken before another key of the same
// object changes, still reach that member after it: in the array ("d") and in the tree ("h").
// A dangling one is a use after free the sanitizer build reports.
TEST(Object, MembersStayPutWhileOtherKeysChange) {
  struct Case {
    const char* name;
    std::function<void(const Value&)> change;
    const char* keys;  // the keys after the change
  };
  const Case cases[] = {
      {"insert before", [](const Value& o) { o.set("a", 1); }, "abdfh"},
      {"insert between", [](const Value& o) { o.set("e", 1); }, "bdefh"},
      {"insert after", [](const Value& o) { o.set("z", 1); }, "bdfhz"},
      {"many inserts",
       [](const Value& o) {
         for (int i = 0; i < 200; ++i) o.set(std::string("k").append(std::to_string(i)), i);
       },
       nullptr},
      {"erase an array member", [](const Value& o) { o.erase("b"); }, "dfh"},
      {"erase and re-insert an array member",
       [](const Value& o) {
         o.erase("f");
         o.set("f", "new");
       },
       "bdfh"},
      {"erase and re-insert through editObject",
       [](const Value& o) {
         Object& m = o.editObject();
         m.erase(m.find("b"));
         m["b"] = Value(2);
         m.insert_or_assign("c", 3);
       },
       "bcdfh"},
      {"insert, erase and re-insert a tree member",
       [](const Value& o) {
         o.set("g", 1);
         o.erase("g");
         o.set("g", 2);
       },
       "bdfgh"},
      {"assign a whole object",
       [](const Value& o) { assign(o, *parse(R"({"a":1,"b":2,"f":3,"z":4})")); }, "abdfhz"},
  };
  for (const Case& c : cases) {
    for (const char* held : {"d", "h"}) {
      std::string trace = c.name;
      trace.append(", holding ").append(held);
      SCOPED_TRACE(trace);
      Value o = mixedObject();
      const std::string want = str(o, held);
      const std::string& text = str(o, held);
      Value& value = o.editObject()[held];
      auto it = o.asObject().find(held);
      c.change(o);
      EXPECT_EQ(text, want);
      EXPECT_EQ(&value, &o.asObject().at(held));
      ASSERT_NE(it, o.asObject().end());
      EXPECT_EQ(it->first, held);
      EXPECT_EQ(&it->second, &value);
      // The iterator walks on in key order from where it is.
      std::string rest;
      for (; it != o.asObject().end(); ++it) rest += it->first;
      const std::string keys = keysOf(o.asObject());
      EXPECT_EQ(rest, keys.substr(keys.find(held)));
      if (c.keys != nullptr) {
        EXPECT_EQ(keys, c.keys);
      }
    }
  }
}

// An erased member of the array leaves a tombstone that nothing sees: not size, iteration,
// find, get, stringify or equality; inserting its key again revives it in place.
TEST(Object, TombstonesAreInvisible) {
  Value o = *parse(R"({"a":1,"b":2,"c":3})");
  const Value* slot = &o.asObject().at("b");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  const Value without = *parse(R"({"a":1,"c":3})");
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.asObject().size(), 2u);
  EXPECT_EQ(keysOf(o.asObject()), "ac");
  EXPECT_EQ(o.asObject().find("b"), o.asObject().end());
  EXPECT_FALSE(o.contains("b"));
  EXPECT_EQ(o.asObject().count("b"), 0u);
  EXPECT_TRUE(o.get("b").isNull());
  EXPECT_THROW((void)o.asObject().at("b"), std::out_of_range);
  EXPECT_EQ(stringify(o), R"({"a":1,"c":3})");
  EXPECT_EQ(o, without);
  EXPECT_EQ(without, o);
  EXPECT_EQ(o.asObject(), without.asObject());
  EXPECT_EQ(clone(o), without);
  EXPECT_NE(o, *parse(R"({"a":1,"b":null,"c":3})"));

  // Every member erased: an empty object.
  o.erase("a");
  o.erase("c");
  EXPECT_TRUE(o.asObject().empty());
  EXPECT_EQ(o.asObject().begin(), o.asObject().end());
  EXPECT_EQ(stringify(o), "{}");
  EXPECT_EQ(o, Value::object());

  o.set("b", "back");
  EXPECT_EQ(&o.asObject().at("b"), slot);
  EXPECT_EQ(stringify(o), R"({"b":"back"})");
}

// Random inserts, replacements and erases (by key and by iterator, during a walk) on
// objects built whole and empty, against std::map: the same members in the same order,
// the same answers from find, and the same text.
TEST(Object, AgreesWithAnOrderedMapThroughRandomEdits) {
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"", "a", "ab", "b", "ba", "c", "id", "x", "\xC3\xA9"};
  for (int round = 0; round < 100; ++round) {
    std::map<std::string, double> model;
    // Odd rounds start from an object built whole, even ones from an empty one.
    Object::Builder built(round % 2 == 1 ? keys.size() : 0);
    if (round % 2 == 1) {
      for (const std::string& k : keys) {
        if (pick(2) == 0) continue;
        model[k] = 0;
        built.add(k, 0);
      }
    }
    Value o(built.finish());
    for (int step = 0; step < 40; ++step) {
      const std::string& k = keys[pick(keys.size())];
      const double n = step + 1;
      switch (pick(5)) {
        case 0:
          o.set(k, n);
          model[k] = n;
          break;
        case 1:
          o.editObject().try_emplace(k, n);
          model.try_emplace(k, n);
          break;
        case 2:
          EXPECT_EQ(o.erase(k), model.erase(k) == 1);
          break;
        case 3: {
          // Erase every member whose value is even during one walk.
          Object& m = o.editObject();
          for (auto it = m.begin(); it != m.end();) {
            it = static_cast<int>(it->second.asNumber()) % 2 == 0 ? m.erase(it) : std::next(it);
          }
          std::erase_if(model, [](const auto& e) { return static_cast<int>(e.second) % 2 == 0; });
          break;
        }
        case 4:
          o.editObject()[k] = Value(n);
          model[k] = n;
          break;
      }
      std::string want = "{";
      for (const auto& [key, value] : model) {
        if (want.size() > 1) want += ',';
        appendJSON(want, Value(key));
        want += ':';
        appendJSON(want, Value(value));
      }
      want += '}';
      ASSERT_EQ(stringify(o), want) << "round " << round << " step " << step;
      ASSERT_EQ(o.size(), model.size());
      for (const std::string& key : keys) {
        auto it = model.find(key);
        ASSERT_EQ(o.contains(key), it != model.end()) << key;
        if (it != model.end()) {
          ASSERT_EQ(num(o, key), it->second) << key;
        }
      }
      ASSERT_EQ(clone(o), o);
    }
  }
}

// A walk standing on a member notes the next member of the other run (the tree's while it
// stands in the array, the array's while it stands in the tree); a change made under it
// there is seen by its next steps, as std::map's walk sees it: a key added just after it is
// visited, an erased one is not (and is not touched: the sanitizer build reports that).
TEST(Object, WalkSeesChangesJustAheadOfIt) {
  struct Case {
    const char* held;  // where the walk stands
    const char* name;
    std::function<void(const Value&)> change;
    const char* rest;  // the keys the walk gives from there on
    const char* erasedFirst = nullptr;  // a member erased before the walk starts
  };
  // The array holds b, d, h; the tree f, j.
  const Case cases[] = {
      {"f", "a tombstone passed over before it revived", [](const Value& o) { o.set("d", 2); },
       "fhj", "d"},
      {"f", "a tombstone passed over after it revived", [](const Value& o) { o.set("h", 2); },
       "fhj", "h"},
      {"d", "nothing", [](const Value&) {}, "dfhj"},
      {"d", "a tree key before the noted one", [](const Value& o) { o.set("e", 1); }, "defhj"},
      {"d", "the noted tree member erased", [](const Value& o) { o.erase("f"); }, "dhj"},
      {"d", "the noted member erased, another added",
       [](const Value& o) {
         o.erase("f");
         o.set("g", 1);
       },
       "dghj"},
      {"d", "every tree member erased",
       [](const Value& o) {
         o.erase("f");
         o.erase("j");
       },
       "dh"},
      {"d", "the next slot erased", [](const Value& o) { o.erase("h"); }, "dfj"},
      {"f", "nothing", [](const Value&) {}, "fhj"},
      {"f", "the noted slot erased", [](const Value& o) { o.erase("h"); }, "fj"},
      {"f", "the noted slot erased and revived",
       [](const Value& o) {
         o.erase("h");
         o.set("h", 2);
       },
       "fhj"},
      {"f", "a tree key before the noted slot", [](const Value& o) { o.set("g", 1); }, "fghj"},
      {"f", "the next tree member erased", [](const Value& o) { o.erase("j"); }, "fh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + ": " + c.name);
    Value o = *parse(R"({"b":1,"d":1,"h":1})");
    o.set("j", 1);
    o.set("f", 1);
    if (c.erasedFirst != nullptr) o.erase(c.erasedFirst);
    const Object& m = o.asObject();
    auto it = m.begin();
    while (it != m.end() && it->first != c.held) ++it;
    ASSERT_NE(it, m.end());
    c.change(o);
    std::string rest;
    for (; it != m.end(); ++it) rest += it->first;
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(keysOf(m).substr(keysOf(m).find(c.held)), c.rest);
  }
}

// merged() gives under's members and over's, over's winning, as assign() on a copy of under
// gives them; the values are shared, not copied, and neither input changes.
TEST(Object, MergedIsAssignOnACopy) {
  struct Case {
    const char* under;
    const char* over;
    const char* want;
  };
  const Case cases[] = {
      {R"({"at":1,"id":"u"})", R"({"id":"m","role":"a","text":"t"})",
       R"({"at":1,"id":"m","role":"a","text":"t"})"},
      {R"({"b":1,"d":2})", R"({"a":3,"c":4,"e":5})", R"({"a":3,"b":1,"c":4,"d":2,"e":5})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({})", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"(7)", R"({"a":1})"},
      {R"(null)", R"({"a":1})", R"({"a":1})"},
      {R"(null)", R"(null)", R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.under) + " + " + c.over);
    const Value under = *parse(c.under);
    const Value over = *parse(c.over);
    const std::string underText = stringify(under);
    const std::string overText = stringify(over);
    const Value got = merged(under, over);
    EXPECT_EQ(stringify(got), c.want);
    if (under.isObject()) {
      Value copy = Value(Object(under.asObject()));
      assign(copy, over);
      EXPECT_EQ(got, copy);
    }
    EXPECT_EQ(stringify(under), underText);
    EXPECT_EQ(stringify(over), overText);
  }
  // Over a built object with a tree, tombstones and all: the members walk in key order.
  Value under = *parse(R"({"b":1,"d":2,"f":3})");
  under.erase("d");
  under.set("c", 4);
  const Value nested = Value::object({{"x", 1}});
  const Value got = merged(under, Value::object({{"a", nested}, {"d", 5}, {"f", 6}}));
  EXPECT_EQ(stringify(got), R"({"a":{"x":1},"b":1,"c":4,"d":5,"f":6})");
  EXPECT_TRUE(got.get("a").sameObj(nested));
  EXPECT_FALSE(got.sameObj(under));
}

// Objects built from members in any order come out sorted by bytes; of a repeated key the
// later one wins, in the parsers and in Value::object alike (the std::map-like list
// constructor keeps the earlier one, as std::map does).
TEST(Key, ShortKeysAreHeldOnceAndEveryKeyReadsAsItsText) {
  const std::string longest(32, 'k');
  const std::string tooLong(33, 'k');
  const std::string text(200, 't');
  // The table only grows: once a test in this process has filled it, new keys are owned.
  if (!Key(longest).shared()) GTEST_SKIP() << "the table of keys is full in this process";
  struct Case {
    std::string text;
    bool shared;
  };
  const Case cases[] = {
      {"", true},      {"id", true},     {"\xC3\xA9", true},
      {longest, true}, {tooLong, false}, {text, false},
  };
  for (const Case& c : cases) {
    Key a(c.text);
    Key b(std::string_view(c.text.data(), c.text.size()));
    EXPECT_EQ(a.str(), c.text);
    EXPECT_EQ(std::string_view(a), c.text);
    EXPECT_TRUE(a == b && b == a && a == std::string_view(c.text)) << c.text;
    EXPECT_EQ(a.shared(), c.shared) << c.text;
    EXPECT_EQ(&a.str() == &b.str(), c.shared) << c.text;
    // A copy, and a copy assigned over a key, read the text after the original has gone.
    Key kept("other");
    {
      Key copy(a);
      Key moved(std::move(copy));
      kept = moved;
    }
    EXPECT_EQ(kept.str(), c.text);
    for (const Case& d : cases) {
      EXPECT_EQ(Key(c.text) <=> Key(d.text), c.text <=> d.text) << c.text << " " << d.text;
      EXPECT_EQ(Key(c.text) == Key(d.text), c.text == d.text) << c.text << " " << d.text;
    }
  }
  // Members read from separate texts share their keys' one copy.
  Value one = parseObj(R"({"role":"user"})");
  Value two = parseObj(R"({"role":"assistant","text":"x"})");
  EXPECT_EQ(&one.asObject().begin()->first.str(), &two.asObject().begin()->first.str());
}

TEST(Key, ThreadsEnteringTheSameKeysShareOneCopyOfEach) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("thread key " + std::to_string(i));
  std::vector<std::vector<Key>> made(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < made.size(); ++t) {
    threads.emplace_back([&texts, &out = made[t], t] {
      for (size_t i = 0; i < texts.size(); ++i) {
        // Each thread takes the texts in another order, so that they race for the slots.
        out.emplace_back(texts[(i * (2 * t + 1)) % texts.size()]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, const std::string*> entry;
  for (const std::vector<Key>& keys : made) {
    for (const Key& k : keys) {
      if (!k.shared()) continue;  // the table was full already in this process
      auto [it, fresh] = entry.try_emplace(k.str(), &k.str());
      EXPECT_EQ(it->second, &k.str()) << k;
    }
  }
}

TEST(Key, TheTableStopsGrowingAndLaterKeysAreTheirOwn) {
  // Ten thousand distinct names, as text from outside could bring: every member is still
  // found and written as it came, past the table's bound as before it.
  std::string text = "{";
  std::map<std::string, int> want;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "member " + std::to_string(i);
    if (i > 0) text += ',';
    text += '"' + name + "\":" + std::to_string(i);
    want[name] = i;
  }
  text += '}';
  Value o = parseObj(text);
  ASSERT_EQ(o.size(), want.size());
  for (const auto& [name, n] : want) ASSERT_EQ(num(o, name), n) << name;
  auto it = o.asObject().begin();
  for (const auto& [name, n] : want) {
    ASSERT_EQ(it->first, name);
    ++it;
  }
  Key fresh("a key after the bound");
  EXPECT_FALSE(fresh.shared());
  EXPECT_TRUE(fresh == Key("a key after the bound"));
  // A key held in the table and an owned one of another text order as their texts.
  EXPECT_LT(Key("a"), fresh);
  EXPECT_GT(Key("b"), fresh);
}

TEST(Object, BuiltFromMembersInAnyOrder) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"c":1,"c":2,"c":3})", R"({"c":3})"},
      {R"({"z":{"y":1,"x":2,"y":3},"é":0,"e":1,"":2})", R"({"":2,"e":1,"z":{"x":2,"y":3},"é":0})"},
      {R"([{"b":1,"a":2},{"a":[{"d":1,"c":2}]}])", R"([{"a":2,"b":1},{"a":[{"c":2,"d":1}]}])"},
  };
  for (const Case& c : cases) {
    for (auto* reader : {&parse, &parseReference}) {
      Result<Value> v = reader(c.text);
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(stringify(*v), c.want) << c.text;
    }
  }
  EXPECT_EQ(stringify(Value::object({{"b", 1}, {"a", 2}, {"b", 3}})), R"({"a":2,"b":3})");
  EXPECT_EQ(stringify(Value(Object{{"b", 1}, {"a", 2}, {"b", 3}})), R"({"a":2,"b":1})");
  Object::Builder b(3);
  b.add("b", 1);
  b.add("a", 2);
  b.add("b", 3);
  EXPECT_EQ(stringify(Value(b.finish())), R"({"a":2,"b":3})");
}

}  // namespace
}  // namespace brevant
