// JSON text for Value: reading through nlohmann-json's SAX interface straight into our own
// values, and writing by our own code so the text is exactly what the page's
// JSON.stringify gives (number text, escapes), with keys sorted by bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace brevant {

namespace {

// Nesting deeper than this is refused when reading: every walk over a Value (writing,
// clone, comparing, even destroying it) recurses once per level, and text from outside
// must not be able to exhaust the stack with it.
constexpr size_t kMaxDepth = 1000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---- UTF-8 ----

// The length of the well-formed UTF-8 sequence that starts at p (a byte >= 0x80), or 0 when
// the byte starts none (Unicode table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF). This is the rule nlohmann's reader applies, so text it passes is text we pass.
inline size_t multiByteLen(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned char c = p[0];
  size_t left = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// The offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t firstInvalidUTF8(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = multiByteLen(p, end);
    if (n == 0) return static_cast<size_t>(p - begin);
    p += n;
  }
  return std::string_view::npos;
}

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, starting
// the repair at `from` (the first bad byte; everything before it is copied as it is).
std::string repairUTF8(std::string_view s, size_t from) {
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + from;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end) {
      if (*p < 0x80) {
        ++p;
        continue;
      }
      size_t n = multiByteLen(p, end);
      if (n == 0) break;
      p += n;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p < end) {
      out.append(kReplacement);
      ++p;
    }
  }
  return out;
}

// ---- lone surrogate escapes ----

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at s[i] (s[i] is the backslash), or -1.
inline int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites every \uXXXX escape of a surrogate half without its partner as \ufffd (the same
// length, so it is done in place). JavaScript keeps such a half as a lone code unit, which
// becomes U+FFFD as soon as the text is UTF-8; nlohmann refuses the whole text instead.
// Backslashes only occur inside strings, and each starts one escape, so walking from
// backslash to backslash, skipping each escape whole, sees every escape exactly once.
// Gives whether anything was rewritten.
bool fixLoneSurrogates(std::string& s) {
  bool fixed = false;
  size_t i = 0;
  while ((i = s.find('\\', i)) != std::string::npos) {
    int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      int next = escapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    s.replace(i + 2, 4, "fffd");
    fixed = true;
    i += 6;
  }
  return fixed;
}

// ---- reading ----

// Builds a Value from nlohmann's SAX events with a stack of the open containers.
class Builder {
 public:
  using json = nlohmann::json;

  Value root;
  std::string error;

  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(json::number_integer_t n) { return scalar(Value(static_cast<double>(n))); }
  // uint64 to double rounds to the nearest double, as JavaScript reads the literal.
  bool number_unsigned(json::number_unsigned_t n) { return scalar(Value(static_cast<double>(n))); }
  bool number_float(json::number_float_t d, const json::string_t&) { return scalar(Value(d)); }
  bool string(json::string_t& s) { return scalar(Value(std::move(s))); }
  bool binary(json::binary_t&) { return scalar(Value()); }  // never produced by the JSON reader

  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return tooDeep();
    Value& v = put(Value(Object()));
    stack_.push_back({&v.editObject(), nullptr});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return tooDeep();
    Value& v = put(Value(Array()));
    stack_.push_back({nullptr, &v.editArray()});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." loses its tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = what;
    return false;
  }

 private:
  struct Frame {
    Object* obj;
    Array* arr;
  };

  bool scalar(Value&& v) {
    put(std::move(v));
    return true;
  }

  Value& put(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return root;
    }
    const Frame& f = stack_.back();
    if (f.arr != nullptr) return f.arr->emplace_back(std::move(v));
    // A later duplicate key wins, as in JSON.parse.
    return f.obj->insert_or_assign(std::move(key_), std::move(v)).first->second;
  }

  bool tooDeep() {
    error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  std::vector<Frame> stack_;
  std::string key_;
};

// One strict parse of well-formed UTF-8 text.
Result<Value> parseOnce(std::string_view text, bool* surrogateTrouble) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true, false);
  if (ok) return std::move(b.root);
  *surrogateTrouble = b.error.find("surrogate") != std::string::npos;
  return std::unexpected(Problem{0, "invalid JSON: " + b.error, {}});
}

// ---- writing ----

// What a byte needs when written inside a JSON string.
enum : unsigned char {
  kCopy = 0,     // written as it is
  kMulti = 1,    // starts (or breaks) a multi-byte character: checked, then copied
  kUnicode = 2,  // written as \u00XX
  // anything else: written as backslash and that character
};

struct EscapeTable {
  unsigned char t[256];
  constexpr explicit EscapeTable(bool state) : t{} {
    for (int c = 0; c < 0x20; ++c) t[c] = kUnicode;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
    t[static_cast<unsigned char>('"')] = '"';
    t[static_cast<unsigned char>('\\')] = '\\';
    t[static_cast<unsigned char>('\b')] = 'b';
    t[static_cast<unsigned char>('\f')] = 'f';
    t[static_cast<unsigned char>('\n')] = 'n';
    t[static_cast<unsigned char>('\r')] = 'r';
    t[static_cast<unsigned char>('\t')] = 't';
    if (state) {
      t[static_cast<unsigned char>('<')] = kUnicode;
      t[static_cast<unsigned char>('>')] = kUnicode;
      t[static_cast<unsigned char>('&')] = kUnicode;
    }
  }
};

constexpr EscapeTable kPlainEscapes(false);
constexpr EscapeTable kStateEscapes(true);

// Appends s as a quoted JSON string. Runs of bytes that need nothing (ASCII and well-formed
// UTF-8 alike) are copied in one append; a byte that is no part of well-formed UTF-8 is
// written as U+FFFD, so the text is always valid UTF-8 JSON, as the page requires.
void appendQuoted(std::string& out, std::string_view s, const EscapeTable& table) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    unsigned char what = table.t[*p];
    if (what == kCopy) {
      ++p;
      continue;
    }
    if (what == kMulti) {
      size_t n = multiByteLen(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (what == kMulti) {
      out.append(kReplacement);
    } else if (what == kUnicode) {
      char esc[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 0xF]};
      out.append(esc, 6);
    } else {
      char esc[2] = {'\\', static_cast<char>(what)};
      out.append(esc, 2);
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

// Appends d as JavaScript's Number.prototype.toString writes it: the shortest digits that
// read back as d, in fixed notation when the decimal exponent is in [-7, 21), otherwise as
// d.ddde+XX; -0 as "0". Non-finite numbers are written as null, as JSON.stringify does.
void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[40];
  // Whole numbers of up to 2^53 are written exactly, and these are the shortest digits.
  if (d >= -9007199254740992.0 && d <= 9007199254740992.0 && d == std::trunc(d)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = std::find(p, static_cast<const char*>(r.ptr), 'e');
  char digits[20];
  int k = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[k++] = *q;
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exp10);
  int n = exp10 + 1;  // the position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    auto er = std::to_chars(buf, buf + sizeof buf, std::abs(n - 1));
    out.append(buf, er.ptr);
  }
}

template <bool Pretty>
class Writer {
 public:
  Writer(std::string& out, const EscapeTable& table) : out_(out), table_(table) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::Null:
        out_.append("null");
        return;
      case Value::Type::Bool:
        out_.append(v.asBool() ? "true" : "false");
        return;
      case Value::Type::Number:
        appendNumber(out_, v.asNumber());
        return;
      case Value::Type::String:
        appendQuoted(out_, v.asString(), table_);
        return;
      case Value::Type::Object: {
        const Object& o = v.asObject();
        if (o.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : o) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          appendQuoted(out_, key, table_);
          out_.push_back(':');
          if constexpr (Pretty) out_.push_back(' ');
          write(item, depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
      case Value::Type::Array: {
        const Array& a = v.asArray();
        if (a.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const Value& item : a) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
    }
  }

 private:
  void newline(int depth) {
    if constexpr (Pretty) {
      out_.push_back('\n');
      out_.append(static_cast<size_t>(depth) * 2, ' ');
    }
  }

  std::string& out_;
  const EscapeTable& table_;
};

// About how many bytes the text of v takes, from a quick walk over the tree, so the text is
// written into one buffer reserved once. Growing a large string by doubling instead costs
// several copies and, worse, fresh pages to fault in at every step: measured on a 20 MB
// document that was more than half of the whole time.
size_t sizeHint(const Value& v, size_t pad, size_t slack) {
  switch (v.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
      return 5;
    case Value::Type::Number:
      return 10;
    case Value::Type::String: {
      size_t n = v.asString().size();
      return n + n / slack + 2;  // a little room for escapes
    }
    case Value::Type::Object: {
      size_t n = 2 + pad;
      for (const auto& [key, item] : v.asObject()) {
        n += key.size() + 4 + 2 * pad + sizeHint(item, pad == 0 ? 0 : pad + 2, slack);
      }
      return n;
    }
    case Value::Type::Array: {
      size_t n = 2 + pad;
      for (const Value& item : v.asArray()) {
        n += 1 + 2 * pad + sizeHint(item, pad == 0 ? 0 : pad + 2, slack);
      }
      return n;
    }
  }
  return 0;
}

template <bool Pretty>
std::string write(const Value& v, const EscapeTable& table) {
  std::string out;
  // The state file's form escapes <, > and & in six bytes each, and code is full of them.
  out.reserve(sizeHint(v, Pretty ? 1 : 0, &table == &kStateEscapes ? 6 : 16));
  Writer<Pretty>(out, table).write(v, 0);
  return out;
}

// ---- re-indenting raw text ----

inline bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text is empty or only white space as JavaScript's trim sees it.
bool blankText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++p;
      continue;
    }
    size_t n = c >= 0x80 ? multiByteLen(p, end) : 0;
    if (n == 0) return false;
    char32_t cp = n == 2   ? ((c & 0x1F) << 6) | (p[1] & 0x3F)
                  : n == 3 ? ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                           : 0x10000;  // nothing above U+FFFF is white space
    bool space = cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
    if (!space) return false;
    p += n;
  }
  return true;
}

// Whether the text is one JSON value by the grammar alone. Lone surrogate escapes and
// bytes that are not UTF-8 are text the reader repairs, so they do not make it invalid
// here either; a byte order mark, which nlohmann skips but JSON does not allow, does.
bool validJSON(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  if (nlohmann::json::accept(text)) return true;
  size_t bad = firstInvalidUTF8(text);
  std::string fixed = bad == std::string_view::npos ? std::string(text) : repairUTF8(text, bad);
  bool changed = bad != std::string_view::npos;
  changed = fixLoneSurrogates(fixed) || changed;
  return changed && nlohmann::json::accept(fixed);
}

// Re-indents valid JSON text by two blanks a level: white space between tokens is dropped
// and replaced by the layout of JSON.stringify(v, null, 2); strings, numbers and literals
// are copied byte for byte, members stay in their order, and the white space after the
// value is kept.
std::string reindent(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && jsonSpace(text[end - 1])) --end;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto nextToken = [&](size_t i) {
    while (i < end && jsonSpace(text[i])) ++i;
    return i < end ? text[i] : '\0';
  };
  size_t i = 0;
  while (i < end) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[': {
        out.push_back(c);
        ++i;
        char next = nextToken(i);
        if (next == '}' || next == ']') {
          out.push_back(next);
          i = text.find(next, i) + 1;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline();
        ++i;
        break;
      case ':':
        out.append(": ");
        ++i;
        break;
      case '"': {
        size_t j = i + 1;
        while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j + 1;
        break;
      }
      default: {  // a number or a literal
        size_t j = i;
        while (j < end && !jsonSpace(text[j]) && text[j] != ',' && text[j] != '}' && text[j] != ']')
          ++j;
        out.append(text.substr(i, j - i));
        i = j;
        break;
      }
    }
  }
  out.append(text.substr(end));
  return out;
}

}  // namespace

std::string stringify(const Value& v) { return write<false>(v, kPlainEscapes); }

std::string stringifyState(const Value& v) { return write<false>(v, kStateEscapes); }

std::string indent(const Value& v) { return write<true>(v, kPlainEscapes); }

std::string indentRaw(std::string_view text) {
  if (blankText(text)) return "{}";
  if (!validJSON(text)) return std::string(text);
  return reindent(text);
}

Result<Value> parse(std::string_view text) {
  // Well-formed text (nearly all of it) is read as it is; only text with bad bytes is copied
  // and repaired first, each bad byte becoming one U+FFFD as in the page's decoder.
  std::string repaired;
  size_t bad = firstInvalidUTF8(text);
  if (bad != std::string_view::npos) {
    repaired = repairUTF8(text, bad);
    text = repaired;
  }
  bool surrogateTrouble = false;
  Result<Value> r = parseOnce(text, &surrogateTrouble);
  if (r || !surrogateTrouble) return r;
  // nlohmann refuses an escaped surrogate half without its partner; JSON.parse keeps it, and
  // it becomes U+FFFD in UTF-8. Such text is rare, so it is rewritten only after a refusal.
  std::string fixed(text);
  if (!fixLoneSurrogates(fixed)) return r;
  return parseOnce(fixed, &surrogateTrouble);
}

Value parseObj(std::string_view text) {
  Result<Value> r = parse(text);
  if (!r || !r->isObject()) return {};
  return std::move(*r);
}

std::string valueText(const Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "";
  return stringify(v);
}

}  // namespace brevant
