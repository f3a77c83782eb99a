// The dynamic value itself and the page-rule readers over it. JSON text lives in json.cpp.
#include "base/value.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace brevant {

namespace {

// The empty text every absent string reads as: the empty key's, which outlives every value.
const std::string& emptyString() { return detail::kEmptyKey.text; }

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

// ---- Key ----

namespace {

// The table of keys held once: open addressing over slots that are only ever filled, never
// emptied, so a lookup needs no lock and an entry, once there, stays for the process. Only
// short keys enter, and only while the table is at most half full, so a stream of distinct
// keys from outside (each object member a new name) cannot make it grow past its bound.
constexpr size_t kKeySlots = 8192;
constexpr size_t kKeysHeld = kKeySlots / 2;
constexpr size_t kLongestHeldKey = 32;
std::atomic<const std::string*> heldKeys[kKeySlots];
std::atomic<size_t> heldKeyCount{0};

// The table's entry for the text, entered when new; nullptr when the text is too long or
// new while the table is full.
const std::string* heldKey(std::string_view text) {
  if (text.size() > kLongestHeldKey) return nullptr;
  for (size_t i = TextHash{}(text);; ++i) {
    std::atomic<const std::string*>& slot = heldKeys[i & (kKeySlots - 1)];
    const std::string* entry = slot.load(std::memory_order_acquire);
    if (entry == nullptr) {
      if (heldKeyCount.load(std::memory_order_relaxed) >= kKeysHeld) return nullptr;
      auto* made = new std::string(text);
      if (slot.compare_exchange_strong(entry, made, std::memory_order_acq_rel)) {
        heldKeyCount.fetch_add(1, std::memory_order_relaxed);
        return made;
      }
      // Another thread filled the slot first: it may have entered this very text.
      delete made;
    }
    if (*entry == text) return entry;
  }
}

}  // namespace

Key::Key(std::string_view text) {
  if (text.empty()) {
    bits_ = Key().bits_;
  } else if (const std::string* held = heldKey(text)) {
    bits_ = reinterpret_cast<uintptr_t>(held);
  } else {
    bits_ = copyOf(text);
  }
}

std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.str(); }

void Key::dropOwned() noexcept { delete &str(); }

uintptr_t Key::copyOf(std::string_view text) {
  return reinterpret_cast<uintptr_t>(new std::string(text)) | kOwned;
}

// ---- Object ----

struct Object::Extra {
  Tree tree;
  // Raised by every insert into and erase from the tree, so that a walk knows whether the
  // tree member it noted as next is still there and still next.
  uint64_t stamp = 1;
  // One flag per slot of the array, true for a tombstone; empty until the first erase there.
  std::vector<bool> dead;
};

Object::Builder::Builder(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  if (capacity > UINT32_MAX) throw std::length_error("object too large");
  void* memory = ::operator new(sizeof(Base) + capacity * sizeof(value_type));
  obj_.base_ = new (memory) Base{0, 0};
}

Value& Object::Builder::add(std::string_view key) { return add(Key(key)); }

Value& Object::Builder::add(Key key) {
  if (obj_.base_ == nullptr || obj_.base_->count >= capacity_) {
    throw std::length_error("more members than the object was built for");
  }
  Base& base = *obj_.base_;
  value_type* slot = base.slots() + base.count;
  if (base.count > 0 && !(std::string_view(slot[-1].first) < key)) ordered_ = false;
  new (slot)
      value_type(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::tuple<>());
  ++base.count;
  ++base.live;
  return slot->second;
}

void Object::Builder::add(std::string_view key, Value value) { add(key) = std::move(value); }

void Object::Builder::add(Key key, Value value) { add(std::move(key)) = std::move(value); }

namespace {

// Sorts [first, last) stably by less: by insertion when short, as objects mostly are, so
// that no buffer is allocated for it; by std::stable_sort otherwise.
template <typename T, typename Less>
void sortStably(T* first, T* last, Less less) {
  if (last - first > 16) {
    std::stable_sort(first, last, less);
    return;
  }
  for (T* i = first + (first != last ? 1 : 0); i < last; ++i) {
    T item = *i;
    T* j = i;
    for (; j > first && less(item, j[-1]); --j) *j = j[-1];
    *j = item;
  }
}

// A run of indices or pointers, on the stack when short.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > std::size(onStack_)) {
      onHeap_.resize(n);
      data_ = onHeap_.data();
    }
  }
  T* data() { return data_; }

 private:
  T onStack_[32];
  std::vector<T> onHeap_;
  T* data_ = onStack_;
};

// An object of n members given in key order, runs of one key in the order they came: of
// each run the last is kept when lastWins, else the first. keyAt(k) is the k-th key;
// add(builder, k) adds the k-th member.
template <typename KeyAt, typename Add>
Object objectOfRuns(size_t n, bool lastWins, KeyAt keyAt, Add add) {
  auto kept = [&](size_t k) {
    return lastWins ? k + 1 == n || keyAt(k) != keyAt(k + 1) : k == 0 || keyAt(k) != keyAt(k - 1);
  };
  size_t unique = 0;
  for (size_t k = 0; k < n; ++k) unique += kept(k) ? 1 : 0;
  Object::Builder b(unique);
  for (size_t k = 0; k < n; ++k) {
    if (kept(k)) add(b, k);
  }
  return b.finish();
}

}  // namespace

Object Object::Builder::finish() {
  if (ordered_) return std::move(obj_);
  // The members came out of order (or a key repeats): they move once into a new array in
  // key order, the last of each run of one key winning. Keys are copied (they are const in
  // their slots), and are mostly short enough to live inside the string.
  const size_t n = obj_.base_->count;
  value_type* s = obj_.base_->slots();
  Scratch<uint32_t> scratch(n);
  uint32_t* order = scratch.data();
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  sortStably(order, order + n, [s](uint32_t a, uint32_t b) { return s[a].first < s[b].first; });
  Object sorted = objectOfRuns(
      n, true, [&](size_t k) -> const std::string& { return s[order[k]].first; },
      [&](Builder& b, size_t k) { b.add(s[order[k]].first, std::move(s[order[k]].second)); });
  obj_.release();
  return sorted;
}

namespace {

// Sorts the members by key, stably, so that duplicates stay in the order they came.
void sortMembers(std::vector<std::pair<std::string, Value>>& members) {
  auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto notAscending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members.begin(), members.end(), notAscending) != members.end()) {
    std::stable_sort(members.begin(), members.end(), before);
  }
}

}  // namespace

Object Object::fromMembers(std::vector<std::pair<std::string, Value>>&& members) {
  sortMembers(members);
  // The last of each run of one key wins.
  return objectOfRuns(
      members.size(), true, [&](size_t i) -> const std::string& { return members[i].first; },
      [&](Builder& b, size_t i) { b.add(members[i].first, std::move(members[i].second)); });
}

namespace {

// An object of the listed members, copied once each: the list is sorted by key through
// pointers (stably, so the members of one key stay in listed order), and of each run of one
// key the last is kept when lastWins, else the first.
Object fromList(std::initializer_list<Object::Member> items, bool lastWins) {
  using Member = const Object::Member*;
  const size_t n = items.size();
  Scratch<Member> scratch(n);
  Member* order = scratch.data();
  size_t i = 0;
  for (const auto& m : items) order[i++] = &m;
  sortStably(order, order + n, [](Member a, Member b) { return a->first < b->first; });
  return objectOfRuns(
      n, lastWins, [&](size_t k) -> const std::string& { return order[k]->first; },
      [&](Object::Builder& b, size_t k) { b.add(order[k]->first) = order[k]->second; });
}

}  // namespace

// As std::map's insert keeps it, the first of each run of one key wins.
Object::Object(std::initializer_list<Member> items) : Object(fromList(items, false)) {}

Object::Object(const Object& other) {
  Builder b(other.size());
  for (const auto& [key, value] : other) b.add(key, value);
  *this = b.finish();
}

Object& Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    extra_ = std::exchange(other.extra_, nullptr);
  }
  return *this;
}

void Object::release() noexcept {
  if (base_ != nullptr) {
    value_type* s = base_->slots();
    for (size_t i = 0; i < base_->count; ++i) s[i].~value_type();
    ::operator delete(base_);
    base_ = nullptr;
  }
  delete extra_;
  extra_ = nullptr;
}

void Object::pack() {
  if (extra_ == nullptr) return;
  Builder b(size());
  for (auto& [key, value] : *this) b.add(key, std::move(value));
  *this = b.finish();
}

bool Object::dead(size_t slot) const {
  return extra_ != nullptr && slot < extra_->dead.size() && extra_->dead[slot];
}

size_t Object::slotOf(std::string_view key) const {
  const size_t n = baseCount();
  const value_type* s = slots();
  if (n <= 8) {
    // A few members: comparing lengths first rules most of them out without reading a byte.
    for (size_t i = 0; i < n; ++i) {
      if (s[i].first.size() == key.size() && std::string_view(s[i].first) == key) return i;
    }
    return n;
  }
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(s[mid].first) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < n && s[lo].first == key ? lo : n;
}

size_t Object::treeSize() const { return extra_->tree.size(); }

void Object::pick(size_t slot, Tree::iterator node, Cursor& at) const {
  const size_t n = baseCount();
  const size_t from = slot;
  while (slot < n && dead(slot)) ++slot;
  const bool haveNode = extra_ != nullptr && node != extra_->tree.end();
  if (slot < n && (!haveNode || slots()[slot].first < node->first)) {
    at.cur = slots() + slot;
    at.inTree = false;
    at.node = node;
    at.stamp = extra_ != nullptr ? extra_->stamp : 0;
  } else if (haveNode) {
    at.cur = &*node;
    at.inTree = true;
    at.node = node;
    // The first slot after the node's key: a tombstone passed over may lie on either side
    // of it, and one after it that comes back is visited.
    auto before = [](const std::string& k, const value_type& m) { return k < m.first; };
    const value_type* s = slots();
    at.slot = static_cast<size_t>(std::upper_bound(s + from, s + slot, node->first, before) - s);
  } else {
    at.cur = nullptr;
    at.inTree = false;
  }
}

void Object::advance(Cursor& at) const {
  const value_type* s = slots();
  if (at.inTree) {
    size_t slot = at.slot;
    if (slot == Cursor::kUnknownSlot) {
      // The first slot after the key (the key itself is in no slot).
      slot = static_cast<size_t>(
          std::upper_bound(s, s + baseCount(), at.cur->first,
                           [](const std::string& k, const value_type& m) { return k < m.first; }) -
          s);
    }
    pick(slot, std::next(at.node), at);
    return;
  }
  const size_t slot = static_cast<size_t>(at.cur - s) + 1;
  Tree::iterator next{};
  if (extra_ != nullptr) {
    if (at.stamp == extra_->stamp) {
      next = at.node;
    } else {
      next = extra_->tree.empty() ? extra_->tree.end() : extra_->tree.upper_bound(at.cur->first);
    }
  }
  pick(slot, next, at);
}

Object::iterator Object::slotIterator(size_t slot) const {
  Cursor at;
  at.cur = slots() + slot;
  return iterator(this, at);
}

Object::iterator Object::treeIterator(Tree::iterator node) const {
  Cursor at;
  at.cur = &*node;
  at.node = node;
  at.inTree = true;
  return iterator(this, at);
}

Object::iterator Object::beginMerged() {
  iterator it;
  it.obj_ = this;
  pick(0, extra_->tree.begin(), it.at_);
  return it;
}

Object::iterator Object::find(std::string_view key) {
  const size_t slot = slotOf(key);
  if (slot < baseCount()) return dead(slot) ? end() : slotIterator(slot);
  if (extra_ != nullptr) {
    auto it = extra_->tree.find(key);
    if (it != extra_->tree.end()) return treeIterator(it);
  }
  return end();
}

Object::const_iterator Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no such key in the object");
  return it->second;
}

const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

Value& Object::operator[](std::string_view key) {
  return insert(key, nullptr, false).first->second;
}

std::pair<Object::iterator, bool> Object::insert(std::string_view key, Value* value, bool assign) {
  const size_t slot = slotOf(key);
  if (slot < baseCount()) {
    Value& held = slots()[slot].second;
    if (dead(slot)) {
      // The key comes back where it was.
      extra_->dead[slot] = false;
      ++base_->live;
      held = value != nullptr ? std::move(*value) : Value();
      return {slotIterator(slot), true};
    }
    if (assign && value != nullptr) held = std::move(*value);
    return {slotIterator(slot), false};
  }
  if (extra_ == nullptr) extra_ = new Extra;
  Tree& tree = extra_->tree;
  auto it = tree.lower_bound(key);
  if (it != tree.end() && it->first == key) {
    if (assign && value != nullptr) it->second = std::move(*value);
    return {treeIterator(it), false};
  }
  it = tree.emplace_hint(it, Key(key), value != nullptr ? std::move(*value) : Value());
  ++extra_->stamp;
  return {treeIterator(it), true};
}

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

Object::iterator Object::erase(const_iterator pos) {
  iterator it(this, pos.at_);
  iterator next = std::next(it);
  if (it.at_.inTree) {
    extra_->tree.erase(it.at_.node);
    // The next member's note of the tree member after it cannot be the erased one.
    const bool noted = !next.at_.inTree && next.at_.stamp == extra_->stamp;
    ++extra_->stamp;
    if (noted) next.at_.stamp = extra_->stamp;
  } else {
    const size_t slot = static_cast<size_t>(it.at_.cur - slots());
    if (extra_ == nullptr) extra_ = new Extra;
    if (extra_->dead.empty()) extra_->dead.resize(base_->count);
    // The slot stays, so the members after it keep their places; its value goes now.
    it.at_.cur->second = Value();
    extra_->dead[slot] = true;
    --base_->live;
  }
  return next;
}

Object::iterator Object::erase(iterator pos) { return erase(const_iterator(pos)); }

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

// ---- Value ----

// The caller gave the object away, so its members can move into one exact array.
Value::Value(Object o) {
  o.pack();
  v_ = std::make_shared<detail::ObjectBox>(std::move(o));
}
Value::Value(Array a) : v_(std::make_shared<detail::ArrayBox>(std::move(a))) {}

Value Value::object(std::initializer_list<std::pair<const std::string, Value>> items) {
  // A later duplicate key wins, as in a JavaScript object literal.
  return Value(fromList(items, true));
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
  editKey(key, &v).insert_or_assign(key, std::move(v));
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
    const Object& src = asObject();
    Object::Builder copy(src.size());
    for (const auto& [k, v] : src) copy.add(k, v.clone());
    return Value(copy.finish());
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

Value merged(const Value& under, const Value& over) {
  static const Object none;
  const Object& a = under.isObject() ? under.asObject() : none;
  const Object& b = over.isObject() ? over.asObject() : none;
  // Two walks of the two sorted runs: one to count the keys, one to copy them.
  auto walk = [&](auto&& take) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
      if (j == b.end() || (i != a.end() && i->first < j->first)) {
        take(*i++);
      } else {
        if (i != a.end() && i->first == j->first) ++i;
        take(*j++);
      }
    }
  };
  size_t count = 0;
  walk([&](const Object::value_type&) { ++count; });
  Object::Builder out(count);
  walk([&](const Object::value_type& m) { out.add(m.first) = m.second; });
  return Value(out.finish());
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
