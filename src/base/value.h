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
// object identity (mapID, sameObj) is pointer identity. clone() copies deeply. Objects are
// ordered maps, so keys always come out sorted by bytes.
//
// Objects and arrays are read through asObject()/asArray() and changed only through set,
// erase, push, assign or editObject()/editArray(), so that a change mark (ChangeMark) put
// on them is raised by every change: that is how the state feed learns which records may
// have changed without looking at the others.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
// The text of the empty key: made before any code runs and never destroyed, so that a key
// in an object destroyed late at exit still reads it.
struct EmptyKeyText {
  constexpr EmptyKeyText() : text() {}
  ~EmptyKeyText() {}
  union {
    std::string text;
  };
};
inline constinit EmptyKeyText kEmptyKey;
}  // namespace detail

// The key of an object's member, in the eight bytes of a pointer to its text. Objects repeat
// a few keys millions of times ("id", "role", "text"), so a short key is held once for the
// whole process, in a table that only grows and is bounded, and every member with it points
// there; a key that is long, or new once the table is full, is a text of the member's own.
// It reads as the text it holds (a const std::string& or a std::string_view).
class Key {
 public:
  Key() noexcept : bits_(reinterpret_cast<uintptr_t>(&detail::kEmptyKey.text)) {}
  explicit Key(std::string_view text);
  Key(const Key& other) : bits_(other.owned() ? copyOf(other.str()) : other.bits_) {}
  Key(Key&& other) noexcept : bits_(other.bits_) {
    if (other.owned()) other.bits_ = Key().bits_;
  }
  Key& operator=(const Key& other) {
    if (this != &other) *this = Key(other);
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  ~Key() {
    if (owned()) dropOwned();
  }

  const std::string& str() const noexcept {
    return *reinterpret_cast<const std::string*>(bits_ & ~kOwned);
  }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  // Whether the text is the process's one copy in the table (else the key's own).
  bool shared() const noexcept { return !owned(); }

  // Two keys held in the table are the same text exactly when they are the same entry.
  friend bool operator==(const Key& a, const Key& b) noexcept {
    return a.bits_ == b.bits_ || ((a.owned() || b.owned()) && a.str() == b.str());
  }
  friend bool operator==(const Key& a, std::string_view b) noexcept {
    return std::string_view(a.str()) == b;
  }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept {
    return std::string_view(a.str()) <=> std::string_view(b.str());
  }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return std::string_view(a.str()) <=> b;
  }
  friend std::ostream& operator<<(std::ostream& out, const Key& k);

 private:
  static constexpr uintptr_t kOwned = 1;
  bool owned() const noexcept { return (bits_ & kOwned) != 0; }
  static uintptr_t copyOf(std::string_view text);
  void dropOwned() noexcept;

  uintptr_t bits_;
};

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
  Value(const Key& k) : v_(k.str()) {}
  Value(Object o);
  Value(Array a);

  // A new empty object or array. `Value::object({{"a", 1}, {"b", "x"}})` builds one inline.
  static Value object(std::initializer_list<std::pair<const std::string, Value>> items = {});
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

// The members of an object, kept in key order (bytes compared) with std::map's interface for
// what the code uses, in less memory than a tree of nodes, and with its address stability:
// a reference, pointer or iterator to a member stays valid until that member is erased,
// whatever else is added to or erased from the object meanwhile.
//
// An object built whole (parsed, cloned, from a list of members, or handed to a Value) keeps
// its members in one sorted array allocated with its exact size and never reallocated. A key
// added later goes to an overflow tree, made on first need. Erasing a member of the array
// leaves its slot in place as a tombstone: its value is released, it is skipped by every
// lookup, iteration and count, and a later insert of the same key revives it where it was.
// Lookups search the array, then the tree; iteration merges the two sorted runs.
class Object {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<const Key, Value>;
  // A member as written in a list of them (Object{{"a", 1}}).
  using Member = std::pair<const std::string, Value>;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;

  // Keys added after the array was built.
  using Tree = std::map<Key, Value, std::less<>>;

  // Where a walk stands: the member it is at, and the next candidate of the run it is not
  // in, so that each step of the merge compares two members and searches nothing. Slots
  // never move, so a slot candidate stays right; a tree candidate is right while the tree
  // has not changed since it was taken (the stamp), and is looked up again otherwise.
  struct Cursor {
    static constexpr size_t kUnknownSlot = SIZE_MAX;
    value_type* cur = nullptr;  // nullptr at the end
    // In the tree: cur's node. In the array: the first tree member after cur, when
    // stamp matches the tree's.
    Tree::iterator node{};
    // In the tree: the first slot whose key follows cur's, or kUnknownSlot.
    size_t slot = kUnknownSlot;
    uint64_t stamp = 0;  // 0: node is not known
    bool inTree = false;
  };

  // Walks the members in key order.
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const Key, Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    // A mutable iterator converts to a const one.
    template <bool C = Const>
    requires C Iter(const Iter<false>& o) : obj_(o.obj_), at_(o.at_) {}

    reference operator*() const { return *at_.cur; }
    pointer operator->() const { return at_.cur; }
    Iter& operator++() {
      if (!at_.inTree && obj_->extra_ == nullptr) {
        // Only an array, without tombstones: the next slot.
        if (++at_.cur == obj_->slots() + obj_->baseCount()) at_.cur = nullptr;
      } else {
        obj_->advance(at_);
      }
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_.cur == b.at_.cur; }

   private:
    friend class Object;
    template <bool>
    friend class Iter;
    Iter(const Object* obj, const Cursor& at) : obj_(obj), at_(at) {}

    const Object* obj_ = nullptr;
    Cursor at_;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  class Builder;

  Object() noexcept = default;
  // As std::map's: an earlier duplicate key wins.
  Object(std::initializer_list<Member> items);
  Object(const Object& other);
  Object(Object&& other) noexcept : base_(other.base_), extra_(other.extra_) {
    other.base_ = nullptr;
    other.extra_ = nullptr;
  }
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() { release(); }

  // An object of the given members, in any order; a later duplicate key wins.
  static Object fromMembers(std::vector<std::pair<std::string, Value>>&& members);

  iterator begin() {
    if (extra_ != nullptr) return beginMerged();
    // Only an array, without tombstones: its first slot.
    iterator it;
    it.obj_ = this;
    if (base_ != nullptr && base_->count > 0) it.at_.cur = base_->slots();
    return it;
  }
  iterator end() { return {}; }
  const_iterator begin() const { return const_cast<Object*>(this)->begin(); }
  const_iterator end() const { return {}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return {}; }

  size_t size() const {
    return (base_ != nullptr ? base_->live : 0) + (extra_ != nullptr ? treeSize() : 0);
  }
  bool empty() const { return size() == 0; }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent, as std::map::at does.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The value at the key, inserted as null when absent.
  Value& operator[](std::string_view key);

  // Each inserts only when the key is absent, and gives the member with whether it is new.
  std::pair<iterator, bool> try_emplace(std::string_view key) {
    return insert(key, nullptr, false);
  }
  template <typename V>
  std::pair<iterator, bool> try_emplace(std::string_view key, V&& value);
  template <typename V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  template <typename V>
  iterator emplace_hint(const_iterator, std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value)).first;
  }
  // Inserts or replaces the value at the key; true when the key is new.
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);

  size_t erase(std::string_view key);
  iterator erase(const_iterator pos);
  iterator erase(iterator pos);
  void clear() { release(); }

  // The same keys with equal values, in order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  // The array's allocation: this header, then `count` slots.
  struct Base {
    uint32_t count;  // slots, tombstones included
    uint32_t live;  // slots that are not tombstones
    value_type* slots() { return reinterpret_cast<value_type*>(this + 1); }
  };
  // Made on the first key added after the array, or the first erase from it.
  struct Extra;

  // The slots of the array, and the tombstone flags.
  value_type* slots() const { return base_ != nullptr ? base_->slots() : nullptr; }
  size_t baseCount() const { return base_ != nullptr ? base_->count : 0; }
  bool dead(size_t slot) const;
  // The slot holding the key, tombstone or not; baseCount() when none does.
  size_t slotOf(std::string_view key) const;

  size_t treeSize() const;
  iterator beginMerged();
  // Moves the cursor to the member after it (cur nullptr at the end).
  void advance(Cursor& at) const;
  // Puts the cursor at the earlier of the first live slot at or after `slot` and the tree
  // member at `node` (only looked at when the object has a tree).
  void pick(size_t slot, Tree::iterator node, Cursor& at) const;

  // Inserts the key when absent, with *value moved in (null when value is nullptr); with
  // assign, a member already there gets *value too.
  std::pair<iterator, bool> insert(std::string_view key, Value* value, bool assign);
  iterator slotIterator(size_t slot) const;
  iterator treeIterator(Tree::iterator node) const;

  void release() noexcept;
  // Moves the members into one exact array (a Value made from an Object keeps it so).
  void pack();
  friend class Value;

  Base* base_ = nullptr;
  Extra* extra_ = nullptr;
};

// Fills an object's array in place: each add() constructs the next member where it stays,
// so a value can be built into the reference add() gives, even with further objects built
// meanwhile. Members should come sorted by key; when they do not (or a key repeats), finish()
// sorts them once and a later duplicate key wins, as in JSON.parse.
class Object::Builder {
 public:
  // capacity: how many members will be added, at most.
  explicit Builder(size_t capacity);
  // The new member's value (null), for building in place.
  Value& add(std::string_view key);
  Value& add(Key key);
  void add(std::string_view key, Value value);
  void add(Key key, Value value);
  Object finish();

 private:
  Object obj_;
  size_t capacity_;
  bool ordered_ = true;
};

template <typename V>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key, V&& value) {
  Value v(std::forward<V>(value));
  return insert(key, &v, false);
}

template <typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& value) {
  Value v(std::forward<V>(value));
  return insert(key, &v, true);
}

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
// A new object of under's members and over's, over's value winning a key both have (the
// values themselves, not copies), built whole in one array: what assign gives on a fresh
// copy of under, without the overflow a key added to a built object costs. A value that is
// no object counts as one without members.
Value merged(const Value& under, const Value& over);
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
