#include "base/json_scan.h"

#include <cstring>
#include <utility>

#include "base/value.h"

namespace brevant {
namespace {

// A cursor over JSON text that checks one value at a time against the grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // Whether nothing but blanks is left.
  bool atEnd() {
    space();
    return i_ == s_.size();
  }

  // Passes one value; depth is the number of containers already open around it.
  bool value(size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(depth, '}', true, [](std::string_view, size_t, size_t) {});
      case '[':
        return container(depth, ']', false, [](std::string_view, size_t, size_t) {});
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // Passes an object (close '}') or array (close ']') whose opening bracket is at the
  // cursor, calling entry(key span, value start, value end) for each member or item (the
  // key span is empty for an item).
  template <typename Entry>
  bool container(size_t depth, char close, bool object, Entry&& entry) {
    if (depth >= kJsonMaxDepth) return false;
    ++i_;
    space();
    if (eat(close)) return true;
    for (;;) {
      space();
      std::string_view key;
      if (object) {
        size_t keyStart = i_;
        if (!string()) return false;
        key = s_.substr(keyStart, i_ - keyStart);
        space();
        if (!eat(':')) return false;
        space();
      }
      size_t start = i_;
      if (!value(depth + 1)) return false;
      entry(key, start, i_);
      space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }

 private:
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i_ >= s_.size() || !isHex(s_[i_])) return false;
          ++i_;
        }
      } else if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    eat('-');
    if (!eat('0')) {
      if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9') return false;
      digits();
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A key as parse decodes it: escapes resolved, bad UTF-8 bytes as U+FFFD. A plain ASCII key
// (nearly every key) is its own text.
std::string decodeKey(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  bool plain = true;
  for (char c : inner) plain = plain && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  if (plain) return std::string(inner);
  auto v = parse(quoted);
  return v && v->isString() ? v->asString() : std::string(inner);
}

// Walks the container (open '{' or '[') that is the whole text, calling entry for each of its
// members or items; false when the text is not that one well-formed container.
template <typename Entry>
bool walk(std::string_view text, char open, Entry&& entry) {
  Scanner scan(text);
  scan.space();
  if (scan.pos() >= text.size() || text[scan.pos()] != open) return false;
  if (!scan.container(0, open == '{' ? '}' : ']', open == '{', entry)) return false;
  return scan.atEnd();
}

}  // namespace

std::optional<std::vector<JsonMember>> jsonMembers(std::string_view text) {
  std::vector<JsonMember> out;
  bool ok = walk(text, '{', [&](std::string_view key, size_t start, size_t end) {
    out.push_back({decodeKey(key), text.substr(start, end - start)});
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> jsonItems(std::string_view text) {
  std::vector<std::string_view> out;
  bool ok = walk(text, '[', [&](std::string_view, size_t start, size_t end) {
    out.push_back(text.substr(start, end - start));
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string_view> jsonMember(const std::vector<JsonMember>& members,
                                           std::string_view key) {
  std::optional<std::string_view> found;
  for (const JsonMember& m : members) {
    if (m.key == key) found = m.value;
  }
  return found;
}

std::optional<std::string_view> jsonValueAt(std::string_view text,
                                            std::span<const std::string> path) {
  if (path.empty()) {
    Scanner scan(text);
    scan.space();
    size_t start = scan.pos();
    if (!scan.value(0)) return std::nullopt;
    size_t end = scan.pos();
    if (!scan.atEnd()) return std::nullopt;
    return text.substr(start, end - start);
  }
  std::string_view at = text;
  for (const std::string& step : path) {
    auto members = jsonMembers(at);
    if (!members) return std::nullopt;
    auto found = jsonMember(*members, step);
    if (!found) return std::nullopt;
    at = *found;
  }
  return at;
}

}  // namespace brevant
