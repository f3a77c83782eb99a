#include "base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>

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

}  // namespace
}  // namespace brevant
