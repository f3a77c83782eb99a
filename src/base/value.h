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
#pragma once

#include <cstdint>
#include <initializer_list>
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
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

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
  Value(N n) : v_(static_cast<double>(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}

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
  // The shared object or array itself. Only on a Value that holds one (checked by assert).
  Object& asObject() const;
  Array& asArray() const;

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

  // Deep equality of content (numbers compared as doubles, NaN unequal to itself).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Object>,
               std::shared_ptr<Array>>
      v_;
};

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
// The state file's form: as stringify, but `<`, `>` and `&` as \u003c, \u003e, \u0026.
std::string stringifyState(const Value& v);
// As stringify, indented by two blanks a level.
std::string indent(const Value& v);
// Raw JSON text re-indented by two blanks, keeping member order, number spelling and any
// white space at its end; "{}" for blank text; the text unchanged when it is not JSON.
std::string indentRaw(std::string_view text);
// Parses JSON text. Invalid UTF-8 (each bad byte) and lone surrogate escapes become U+FFFD;
// a later duplicate key wins; every number becomes a double (integers rounded to the
// nearest one, as JSON.parse does). Nesting deeper than 1000 levels is refused, since every
// walk over a Value recurses once per level. A failure is a Problem "invalid JSON: ...".
// A Value must never hold itself: writing, cloning and comparing it would never end.
Result<Value> parse(std::string_view text);
// The object the text holds, or null when it does not parse as an object.
Value parseObj(std::string_view text);

// Conversation records.
std::vector<Value> messages(const Value& conversation);
Value messageByID(const Value& conversation, std::string_view id);
Value lastObj(const std::vector<Value>& list);

}  // namespace brevant
