// The ground floor shared by both programs (src/base): the dynamic JSON value that holds
// conversations, messages, devices and settings exactly as they are stored and sent to the
// page; the text, id and time helpers that follow the page's JavaScript rules; errors as
// values (Problem, Result); files written crash-safely with private modes; the one helper
// through which every child process starts; one-shot signals, timers and task groups; and
// the logger.
//
// Value is JavaScript-like: null, boolean, number (always a double), text, and objects and
// arrays held by shared reference. Copying a Value aliases the same object, so a record
// held across an unlocked wait stays valid even when the store drops it meanwhile, and
// object identity (mapID, sameObj) is pointer identity. clone() copies deeply. An object's
// members are kept in one vector sorted by key bytes, so keys always come out sorted and a
// member costs little more than its key and value.
//
// Objects and arrays are read through asObject()/asArray() and changed only through set,
// erase, push, assign or editObject()/editArray(), so that a change mark (ChangeMark) put
// on them is raised by every change: that is how the state feed learns which records may
// have changed without looking at the others.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/problem.h"

namespace brevant {

class Value;
class Object;
using Array = std::vector<Value>;

// A flag raised by every change of the objects and arrays that carry it, so that a watcher
// learns that something inside a tree of values may have changed without looking at it. A
// mark may have a parent that is raised with it (a message's mark raises its
// conversation's). Values hold their mark weakly: a mark its owner dropped stops counting.
// Raised and lowered under the lock that guards the marked values; the flag is atomic only
// so that a stray reader is no data race.
class ChangeMark {
 public:
  explicit ChangeMark(std::shared_ptr<ChangeMark> parent = nullptr) : parent_(std::move(parent)) {}
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;

  // Raises this mark and every parent.
  void raise() {
    for (ChangeMark* m = this; m != nullptr; m = m->parent_.get()) {
      m->raised_.store(true, std::memory_order_relaxed);
    }
  }
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  // Lowers this mark only; its parent keeps its own state.
  void lower() { raised_.store(false, std::memory_order_relaxed); }

 private:
  std::shared_ptr<ChangeMark> parent_;
  std::atomic<bool> raised_{false};
};

namespace detail {
struct ObjectBox;
struct ArrayBox;
}  // namespace detail

class Value {
 public:
  // The enumerators Object and Array share their names with the aliases above on purpose
  // (Value::Type::Object reads well); -Wshadow would flag them in every file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Type { Null, Bool, Number, String, Object, Array };
#pragma GCC diagnostic pop

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename N>
  requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
      Value(N n)
      : v_(static_cast<double>(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Object o);
  Value(Array a);

  // A new empty object or array. `Value::object({{"a", 1}, {"b", "x"}})` builds one inline.
  static Value object(std::initializer_list<std::pair<std::string, Value>> items = {});
  static Value array(std::initializer_list<Value> items = {});

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isObject() const { return type() == Type::Object; }
  bool isArray() const { return type() == Type::Array; }

  // Typed reads; each gives the type's empty value when the Value holds another type.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  // The shared object or array itself, for reading. Only on a Value that holds one
  // (checked by assert).
  const Object& asObject() const;
  const Array& asArray() const;
  // The same storage for changing it in place; raises its change mark. Only on a Value that
  // holds an object (editObject) or an array (editArray), checked by assert.
  Object& editObject() const;
  Array& editArray() const;

  // Object access. get() gives null when this is no object or the key is absent.
  Value get(std::string_view key) const;
  Value operator[](std::string_view key) const { return get(key); }
  bool contains(std::string_view key) const;
  // set() and erase() work on objects only; on any other value they do nothing.
  void set(std::string_view key, Value v) const;
  bool erase(std::string_view key) const;

  // Array access. at() gives null out of range; push() appends to an array only.
  Value at(size_t i) const;
  void push(Value v) const;

  // Entries of an object or items of an array; 0 for anything else.
  size_t size() const;

  // A deep copy: every object and array is new; texts, numbers and booleans are copied.
  Value clone() const;
  // Whether both handles hold the very same object or array.
  bool sameObj(const Value& other) const;
  // A number naming the object or array itself; 0 for every other value.
  std::uintptr_t id() const;

  // The change mark of this object or array: null when it has none, when its owner dropped
  // it, or when this is no object or array.
  std::shared_ptr<ChangeMark> mark() const;
  // Puts the mark on this object or array (replacing any earlier one), held weakly; does
  // nothing on other values and does not reach the values inside.
  void setMark(const std::shared_ptr<ChangeMark>& m) const;

  // Deep equality of content (numbers compared as doubles, NaN unequal to itself).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend void assign(const Value& target, const Value& source);
  friend Value messageByID(const Value& conversation, std::string_view id);

  // editObject for a change of one key only (empty: of keys other than `id`; `to` the new
  // value, null for a removal), so that a change that leaves an `id` as it was keeps the
  // id indexes standing.
  Object& editKey(std::string_view key, const Value* to) const;
  // Notes that an id index counts this object (objects only).
  void markIndexed() const;
  // The array's id index slot (arrays only, checked by assert).
  std::shared_ptr<void>& indexSlot() const;

  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<detail::ObjectBox>,
               std::shared_ptr<detail::ArrayBox>>
      v_;
};

// An object's members: (key, value) pairs in one vector, sorted by the keys' bytes, each key
// once. It offers the part of std::map's interface that callers use (iteration in key order,
// find, contains, emplace, insert_or_assign, erase ...), with a vector's rules: looking up
// is a binary search; a new key goes in at its place, moving the members after it; and
// adding or removing a member moves the others, so a reference or iterator into the object
// does not outlive an insertion or an erasure (setting an existing key keeps every one).
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  // The first of equal keys wins, as in a std::map built from a list.
  Object(std::initializer_list<value_type> items);
  // The members in any order; of equal keys the last one wins, as in JSON.parse.
  static Object fromMembers(std::vector<value_type> members);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }

  iterator lower_bound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key, before);
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(items_.begin(), items_.end(), key, before);
  }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != items_.end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The value at the key, a null one put there first when the key is absent.
  Value& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Puts the member in unless the key is there; gives where it is and whether it is new.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <typename V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  // As emplace; a member added in key order after the last one (the hint is end())
  // goes in without a search.
  template <typename V>
  iterator emplace_hint(const_iterator hint, std::string_view key, V&& value) {
    if (hint == items_.end() && (items_.empty() || items_.back().first < key)) {
      items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<V>(value)));
      return std::prev(items_.end());
    }
    return try_emplace(key, std::forward<V>(value)).first;
  }
  // Sets the key's value, adding the member when the key is absent.
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto [it, added] = try_emplace(key);
    it->second = std::forward<V>(value);
    return {it, added};
  }

  iterator erase(const_iterator it) { return items_.erase(it); }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }

 private:
  static bool before(const value_type& item, std::string_view key) { return item.first < key; }

  std::vector<value_type> items_;
};

namespace detail {
// The shared storage behind an object or array Value, with the mark its changes raise.
struct ObjectBox {
  Object items;
  std::weak_ptr<ChangeMark> mark;
  // Some list's id index (messageByID) counts this object, so a change of its `id` makes
  // every such index stale.
  bool indexed = false;
};
struct ArrayBox {
  Array items;
  std::weak_ptr<ChangeMark> mark;
  // The id index messageByID keeps over these items (value.cpp); dropped by every change
  // of the list except an append, which extends it.
  std::shared_ptr<void> index;
};
}  // namespace detail

// Reading an object's key; each accepts a value that is no object and gives the default.
const std::string& str(const Value& o, std::string_view key);
double num(const Value& o, std::string_view key);
bool boolean(const Value& o, std::string_view key);
Value obj(const Value& o, std::string_view key);  // the object at the key, else null
Value arr(const Value& o, std::string_view key);  // the array at the key, else null
std::vector<Value> objs(const Value& o, std::string_view key);  // object items only
bool has(const Value& o, std::string_view key);  // whether the value at the key is truthy

// The page's truthiness: null, false, 0, -0, NaN and "" are false; everything else,
// empty objects and arrays included, is true.
bool truthy(const Value& v);

// Copies every key of source into target (the values themselves, not copies).
void assign(const Value& target, const Value& source);
inline Value clone(const Value& v) { return v.clone(); }
// A deep copy of an object; null for anything that is no object.
Value cloneObj(const Value& v);
inline std::uintptr_t mapID(const Value& v) { return v.id(); }

// JSON text. Writing is compact with keys sorted by bytes, JavaScript number text (`1`,
// `1e-7`, `1e+21`), non-finite numbers written as null in place, and no HTML escaping.
std::string stringify(const Value& v);
// Appends the text stringify gives for v to out, for JSON text assembled around values.
void appendJSON(std::string& out, const Value& v);
// A text as it is, null as the empty text, any other value as its JSON text.
std::string valueText(const Value& v);
// The state file's form: as stringify, but `<`, `>` and `&` as \u003c, \u003e, \u0026.
std::string stringifyState(const Value& v);
// As stringify, indented by two blanks a level.
std::string indent(const Value& v);
// Raw JSON text re-indented by two blanks, keeping member order, number spelling and any
// white space at its end; "{}" for blank text; the text unchanged when parse refuses it.
std::string indentRaw(std::string_view text);
// Nesting deeper than this is refused when reading JSON text: every walk over a Value
// (writing, clone, comparing, even destroying it) recurses once per level, and text from
// outside must not be able to exhaust the stack with it.
inline constexpr size_t kJsonMaxDepth = 1000;

// Parses JSON text as JSON.parse does. Invalid UTF-8 (each bad byte) and lone surrogate
// escapes become U+FFFD; a later duplicate key wins; every number becomes a double (integers
// rounded to the nearest one, literals beyond a double read as +-Infinity, literals too
// small for one as 0 or -0). A NUL byte anywhere and a leading byte order mark are refused.
// Nesting deeper than 1000 levels is refused, since every walk over a Value recurses once
// per level. A failure is a Problem "invalid JSON: ...".
// A Value must never hold itself: writing, cloning and comparing it would never end.
Result<Value> parse(std::string_view text);
// The object the text holds, or null when it does not parse as an object.
Value parseObj(std::string_view text);

// Conversation records.
std::vector<Value> messages(const Value& conversation);
// The first object item of the conversation's `messages` whose `id` is the given text, or
// null. Found through an index the list keeps (built on first use, extended by `push`,
// rebuilt after any other change of the list or of an indexed message's `id`), so a lookup
// does not walk the list. Building the index writes to the list's storage: like every
// other change, it runs under the lock that guards the record.
Value messageByID(const Value& conversation, std::string_view id);
Value lastObj(const std::vector<Value>& list);

}  // namespace brevant
