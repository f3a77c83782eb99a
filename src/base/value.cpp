// The dynamic value itself and the page-rule readers over it. JSON text lives in json.cpp.
#include "base/value.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace brevant {

namespace {

const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

void raiseMark(const std::weak_ptr<ChangeMark>& mark) {
  // An unmarked value (nearly all of them) pays one null test.
  if (mark.expired()) return;
  if (std::shared_ptr<ChangeMark> m = mark.lock()) m->raise();
}

// Rises whenever the `id` of an object that some id index counts may have changed; every
// index built before is then stale. Such changes are rare (a message keeps its id), so a
// single counter for all lists is enough.
std::atomic<uint64_t> idEpoch{0};

constexpr std::string_view kIdKey = "id";

// A change of the object's `id` key (or of any key, when unknown) through the box.
void noteIdChange(const detail::ObjectBox& box) {
  if (box.indexed) idEpoch.fetch_add(1, std::memory_order_relaxed);
}

// The id index of a list: each id text with the position of the first object item
// holding it, over the first `count` items.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct IdIndex {
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> first;
  size_t count = 0;
  uint64_t epoch = 0;

  // The caller has marked the item indexed (Value::markIndexed).
  void add(const Value& item, size_t position) {
    if (!item.isObject()) return;
    const Object& o = item.asObject();
    auto it = o.find(kIdKey);
    if (it != o.end() && it->second.isString()) first.try_emplace(it->second.asString(), position);
  }
};

}  // namespace

Value::Value(Object o) : v_(std::make_shared<detail::ObjectBox>(std::move(o))) {}
Value::Value(Array a) : v_(std::make_shared<detail::ArrayBox>(std::move(a))) {}

Value Value::object(std::initializer_list<std::pair<const std::string, Value>> items) {
  // One by one, so that a later duplicate key wins, as in a JavaScript object literal.
  Object o;
  for (const auto& [k, v] : items) o.insert_or_assign(k, v);
  return Value(std::move(o));
}

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Value::asNumber() const {
  const double* d = std::get_if<double>(&v_);
  return d != nullptr ? *d : 0;
}

const std::string& Value::asString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : emptyString();
}

const Object& Value::asObject() const {
  assert(isObject());
  return std::get<std::shared_ptr<detail::ObjectBox>>(v_)->items;
}

const Array& Value::asArray() const {
  assert(isArray());
  return std::get<std::shared_ptr<detail::ArrayBox>>(v_)->items;
}

Object& Value::editObject() const {
  assert(isObject());
  detail::ObjectBox& box = *std::get<std::shared_ptr<detail::ObjectBox>>(v_);
  raiseMark(box.mark);
  noteIdChange(box);  // the caller may change any key
  return box.items;
}

Object& Value::editKey(std::string_view key, const Value* to) const {
  assert(isObject());
  detail::ObjectBox& box = *std::get<std::shared_ptr<detail::ObjectBox>>(v_);
  raiseMark(box.mark);
  if (key == kIdKey && box.indexed) {
    auto it = box.items.find(kIdKey);
    // Writing the same id again (a merge of a message into itself) changes no index.
    if (to == nullptr || it == box.items.end() || !(it->second == *to)) noteIdChange(box);
  }
  return box.items;
}

Array& Value::editArray() const {
  assert(isArray());
  detail::ArrayBox& box = *std::get<std::shared_ptr<detail::ArrayBox>>(v_);
  raiseMark(box.mark);
  box.index.reset();  // the caller may change any item
  return box.items;
}

void Value::markIndexed() const {
  if (auto* o = std::get_if<std::shared_ptr<detail::ObjectBox>>(&v_)) (*o)->indexed = true;
}

std::shared_ptr<void>& Value::indexSlot() const {
  assert(isArray());
  return std::get<std::shared_ptr<detail::ArrayBox>>(v_)->index;
}

std::shared_ptr<ChangeMark> Value::mark() const {
  if (auto* o = std::get_if<std::shared_ptr<detail::ObjectBox>>(&v_)) return (*o)->mark.lock();
  if (auto* a = std::get_if<std::shared_ptr<detail::ArrayBox>>(&v_)) return (*a)->mark.lock();
  return nullptr;
}

void Value::setMark(const std::shared_ptr<ChangeMark>& m) const {
  if (auto* o = std::get_if<std::shared_ptr<detail::ObjectBox>>(&v_)) (*o)->mark = m;
  if (auto* a = std::get_if<std::shared_ptr<detail::ArrayBox>>(&v_)) (*a)->mark = m;
}

Value Value::get(std::string_view key) const {
  if (!isObject()) return {};
  const Object& o = asObject();
  auto it = o.find(key);
  return it == o.end() ? Value() : it->second;
}

bool Value::contains(std::string_view key) const { return isObject() && asObject().contains(key); }

void Value::set(std::string_view key, Value v) const {
  if (!isObject()) return;
  Object& o = editKey(key, &v);
  auto it = o.find(key);
  if (it != o.end()) {
    it->second = std::move(v);
  } else {
    o.emplace_hint(it, std::string(key), std::move(v));
  }
}

bool Value::erase(std::string_view key) const {
  if (!isObject()) return false;
  const Object& found = asObject();
  auto it = found.find(key);
  if (it == found.end()) return false;
  Object& o = editKey(key, nullptr);  // raises the mark only for a real change
  o.erase(it);
  return true;
}

Value Value::at(size_t i) const {
  if (!isArray()) return {};
  const Array& a = asArray();
  return i < a.size() ? a[i] : Value();
}

void Value::push(Value v) const {
  if (!isArray()) return;
  detail::ArrayBox& box = *std::get<std::shared_ptr<detail::ArrayBox>>(v_);
  raiseMark(box.mark);
  // An append keeps the id index: the new item can only be a later match.
  if (auto* index = static_cast<IdIndex*>(box.index.get());
      index != nullptr && index->count == box.items.size()) {
    v.markIndexed();
    index->add(v, box.items.size());
    ++index->count;
  } else {
    box.index.reset();
  }
  box.items.push_back(std::move(v));
}

size_t Value::size() const {
  if (isObject()) return asObject().size();
  if (isArray()) return asArray().size();
  return 0;
}

Value Value::clone() const {
  if (isObject()) {
    Object copy;
    for (const auto& [k, v] : asObject()) copy.emplace_hint(copy.end(), k, v.clone());
    return Value(std::move(copy));
  }
  if (isArray()) {
    const Array& src = asArray();
    Array copy;
    copy.reserve(src.size());
    for (const Value& v : src) copy.push_back(v.clone());
    return Value(std::move(copy));
  }
  return *this;
}

bool Value::sameObj(const Value& other) const {
  std::uintptr_t mine = id();
  return mine != 0 && mine == other.id();
}

std::uintptr_t Value::id() const {
  if (auto* o = std::get_if<std::shared_ptr<detail::ObjectBox>>(&v_)) {
    return reinterpret_cast<std::uintptr_t>(o->get());
  }
  if (auto* a = std::get_if<std::shared_ptr<detail::ArrayBox>>(&v_)) {
    return reinterpret_cast<std::uintptr_t>(a->get());
  }
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null:
      return true;
    case Value::Type::Bool:
      return a.asBool() == b.asBool();
    case Value::Type::Number:
      return a.asNumber() == b.asNumber();
    case Value::Type::String:
      return a.asString() == b.asString();
    case Value::Type::Object: {
      if (a.sameObj(b)) return true;
      const Object& x = a.asObject();
      const Object& y = b.asObject();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !(i->second == j->second)) return false;
      }
      return true;
    }
    case Value::Type::Array: {
      if (a.sameObj(b)) return true;
      const Array& x = a.asArray();
      const Array& y = b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- readers ----

namespace {

// The value at the key, without copying it; nullptr when absent or o is no object.
const Value* find(const Value& o, std::string_view key) {
  if (!o.isObject()) return nullptr;
  const Object& m = o.asObject();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

const std::string& str(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr ? v->asString() : emptyString();
}

double num(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr ? v->asNumber() : 0;
}

bool boolean(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr && v->asBool();
}

Value obj(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr && v->isObject() ? *v : Value();
}

Value arr(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr && v->isArray() ? *v : Value();
}

std::vector<Value> objs(const Value& o, std::string_view key) {
  std::vector<Value> out;
  const Value* v = find(o, key);
  if (v == nullptr || !v->isArray()) return out;
  const Array& items = v->asArray();
  out.reserve(items.size());
  for (const Value& item : items) {
    if (item.isObject()) out.push_back(item);
  }
  return out;
}

bool has(const Value& o, std::string_view key) {
  const Value* v = find(o, key);
  return v != nullptr && truthy(*v);
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return false;
    case Value::Type::Bool:
      return v.asBool();
    case Value::Type::Number: {
      double d = v.asNumber();
      return d != 0 && !std::isnan(d);
    }
    case Value::Type::String:
      return !v.asString().empty();
    case Value::Type::Object:
    case Value::Type::Array:
      return true;
  }
  return true;
}

void assign(const Value& target, const Value& source) {
  if (!target.isObject() || !source.isObject()) return;
  if (target.sameObj(source)) return;
  const Object& from = source.asObject();
  auto id = from.find(kIdKey);
  Object& t = id == from.end() ? target.editKey({}, nullptr) : target.editKey(kIdKey, &id->second);
  for (const auto& [k, v] : from) t.insert_or_assign(k, v);
}

Value cloneObj(const Value& v) { return v.isObject() ? v.clone() : Value(); }

std::vector<Value> messages(const Value& conversation) { return objs(conversation, "messages"); }

Value messageByID(const Value& conversation, std::string_view id) {
  const Value* list = find(conversation, "messages");
  if (list == nullptr || !list->isArray()) return {};
  const Array& items = list->asArray();
  auto* index = static_cast<IdIndex*>(list->indexSlot().get());
  const uint64_t epoch = idEpoch.load(std::memory_order_relaxed);
  if (index == nullptr || index->epoch != epoch || index->count != items.size()) {
    auto fresh = std::make_shared<IdIndex>();
    fresh->first.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].markIndexed();
      fresh->add(items[i], i);
    }
    fresh->count = items.size();
    fresh->epoch = epoch;
    index = fresh.get();
    list->indexSlot() = std::move(fresh);
  }
  auto it = index->first.find(id);
  return it == index->first.end() ? Value() : items[it->second];
}

Value lastObj(const std::vector<Value>& list) { return list.empty() ? Value() : list.back(); }

}  // namespace brevant
