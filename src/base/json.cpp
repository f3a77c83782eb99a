// JSON text for Value: the reference reader, through nlohmann-json's SAX interface straight
// into our own values (parse, which hands it what its faster reader refuses, is in
// json_reader.cpp), and writing by our own code so the text is exactly what the page's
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reference.h"
#include "base/reindent.h"
#include "base/value.h"

namespace brevant {

namespace {

constexpr size_t kMaxDepth = kJsonMaxDepth;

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

// ---- number literals beyond a double ----

// Whether s is one number literal by JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool numberLiteral(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && digit(s[i])) ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// Whether the number literal s (by the grammar above) is too large for a double, so that
// JavaScript reads it as Infinity. A literal out of a double's range is either that or too
// small (it then reads as 0); the decimal exponent of its first significant digit tells which.
bool beyondDouble(std::string_view s) {
  double d;
  if (std::from_chars(s.data(), s.data() + s.size(), d).ec != std::errc::result_out_of_range) {
    return false;
  }
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view t = s.substr(e + 1);
    bool negative = t.starts_with('-');
    if (t.starts_with('-') || t.starts_with('+')) t.remove_prefix(1);
    for (char c : t) {
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  size_t point = std::min(mantissa.find('.'), mantissa.size());
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero is never out of range
  int64_t place = first < point ? static_cast<int64_t>(point - first) - 1
                                : -static_cast<int64_t>(first - point);
  return place + exponent > 0;
}

// Rewrites each number literal outside strings that is too large for a double as "0" padded
// with blanks to its length, and lists it as (its position among all number literals,
// +-Infinity), so that the reader puts Infinity in its place, as JSON.parse does; nlohmann
// refuses such a literal instead. One valid number becoming another, and blanks between
// tokens, leave the text exactly as valid as it was, and the positions match the reader's
// number events whenever the rewritten text reads. Gives whether anything was rewritten.
bool rewriteOverflows(std::string& s, std::vector<std::pair<size_t, double>>& infinities) {
  auto numberChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  size_t ordinal = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && numberChar(s[j])) ++j;
    std::string_view literal(s.data() + i, j - i);
    if (numberLiteral(literal) && beyondDouble(literal)) {
      double inf = std::numeric_limits<double>::infinity();
      infinities.emplace_back(ordinal, c == '-' ? -inf : inf);
      s[i] = '0';
      std::fill(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                s.begin() + static_cast<std::ptrdiff_t>(j), ' ');
    }
    ++ordinal;
    i = j;
  }
  return !infinities.empty();
}

// ---- reading ----

// Builds a Value from nlohmann's SAX events with a stack of the open containers, or, when
// it is not to keep anything, only follows the nesting so that it refuses what building
// would refuse.
class Builder {
 public:
  using json = nlohmann::json;

  // What stopped the reader, for the repairs that may let it read the text after all.
  enum class Trouble { None, LoneSurrogate, Overflow, Other };

  // infinities: (position among the number literals, value) for the literals that were
  // rewritten because they are beyond a double, in order.
  Builder(bool keep, const std::vector<std::pair<size_t, double>>& infinities)
      : keep_(keep), infinities_(infinities) {}

  Value root;
  std::string error;
  Trouble trouble = Trouble::None;

  bool null() { return !keep_ || scalar(Value()); }
  bool boolean(bool b) { return !keep_ || scalar(Value(b)); }
  bool number_integer(json::number_integer_t n) { return number(static_cast<double>(n)); }
  // uint64 to double rounds to the nearest double, as JavaScript reads the literal.
  bool number_unsigned(json::number_unsigned_t n) { return number(static_cast<double>(n)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return number(d); }
  bool string(json::string_t& s) { return !keep_ || scalar(Value(std::move(s))); }
  bool binary(json::binary_t&) { return true; }  // never produced by the JSON reader

  bool start_object(std::size_t) {
    if (depth_ >= kMaxDepth) return tooDeep();
    ++depth_;
    if (!keep_) return true;
    Value& v = put(Value(Object()));
    stack_.push_back({&v, {}, nullptr});
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) {
    if (depth_ >= kMaxDepth) return tooDeep();
    ++depth_;
    if (!keep_) return true;
    Value& v = put(Value(Array()));
    stack_.push_back({nullptr, {}, &v.editArray()});
    return true;
  }
  bool end_array() { return end(); }
  bool key(json::string_t& k) {
    if (keep_) key_ = std::move(k);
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
    if (e.id == 406) {  // "number overflow parsing '1e400'"
      trouble = Trouble::Overflow;
    } else if (error.find("surrogate") != std::string::npos) {
      trouble = Trouble::LoneSurrogate;
    } else {
      trouble = Trouble::Other;
    }
    return false;
  }

 private:
  // An open object gathers its members in text order and is built once at its end; the
  // value of an open member never moves meanwhile, since nothing is added beside it.
  struct Frame {
    Value* obj;
    std::vector<std::pair<std::string, Value>> members;
    Array* arr;
  };

  bool number(double d) {
    if (next_ < infinities_.size() && infinities_[next_].first == numbers_) {
      d = infinities_[next_++].second;
    }
    ++numbers_;
    return !keep_ || scalar(Value(d));
  }

  bool scalar(Value&& v) {
    put(std::move(v));
    return true;
  }

  bool end() {
    --depth_;
    if (!keep_) return true;
    Frame& f = stack_.back();
    // A later duplicate key wins, as in JSON.parse.
    if (f.obj != nullptr) *f.obj = Value(Object::fromMembers(std::move(f.members)));
    stack_.pop_back();
    return true;
  }

  Value& put(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return root;
    }
    Frame& f = stack_.back();
    if (f.arr != nullptr) return f.arr->emplace_back(std::move(v));
    return f.members.emplace_back(std::move(key_), std::move(v)).second;
  }

  bool tooDeep() {
    error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    trouble = Trouble::Other;
    return false;
  }

  bool keep_;
  const std::vector<std::pair<size_t, double>>& infinities_;
  size_t next_ = 0;  // the next entry of infinities_
  size_t numbers_ = 0;  // number literals read so far
  size_t depth_ = 0;
  std::vector<Frame> stack_;
  std::string key_;
};

Problem invalid(std::string_view why) {
  return Problem{ErrorKind::Invalid, "invalid JSON: " + std::string(why), {}};
}

// Reads JSON text as JSON.parse does, through nlohmann's strict reader with what it does
// differently mended: a NUL byte, where nlohmann's reader stops as if the text ended there,
// and a leading byte order mark, which it skips, are refused; bad UTF-8 bytes become U+FFFD
// before reading; after a refusal for a lone surrogate escape or a number beyond a double,
// the text is rewritten (that escape as \ufffd, that number as Infinity) and read again.
// Gives the value when keep is true, else null for any text it accepts: parse and the check
// of indentRaw accept exactly the same texts.
Result<Value> read(std::string_view text, bool keep) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(invalid("byte order mark"));
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(invalid("NUL byte at offset " + std::to_string(nul)));
  }
  // Well-formed text (nearly all of it) is read as it is; only text with bad bytes or one of
  // the rare refusals above is copied.
  std::string copy;
  size_t bad = firstInvalidUTF8(text);
  if (bad != std::string_view::npos) {
    copy = repairUTF8(text, bad);
    text = copy;
  }
  auto own = [&]() -> std::string& {
    if (text.data() != copy.data()) copy.assign(text);
    return copy;
  };
  std::vector<std::pair<size_t, double>> infinities;
  bool surrogatesFixed = false, overflowsFixed = false;
  for (;;) {
    Builder b(keep, infinities);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                  nlohmann::json::input_format_t::json, true, false)) {
      return std::move(b.root);
    }
    bool retry = false;
    if (b.trouble == Builder::Trouble::LoneSurrogate && !surrogatesFixed) {
      surrogatesFixed = true;
      retry = fixLoneSurrogates(own());
    } else if (b.trouble == Builder::Trouble::Overflow && !overflowsFixed) {
      overflowsFixed = true;
      retry = rewriteOverflows(own(), infinities);
    }
    if (!retry) return std::unexpected(invalid(b.error));
    text = copy;
  }
}

// ---- writing ----

// What a byte needs when written inside a JSON string.
enum : unsigned char {
  kCopy = 0,  // written as it is
  kMulti = 1,  // starts (or breaks) a multi-byte character: checked, then copied
  kUnicode = 2,  // written as \u00XX
  // anything else: written as backslash and that character
};

struct EscapeTable {
  unsigned char t[256];
  bool state;  // also escapes <, > and &
  constexpr explicit EscapeTable(bool escapeMarkup) : t{}, state(escapeMarkup) {
    for (int c = 0; c < 0x20; ++c) t[c] = kUnicode;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
    t[static_cast<unsigned char>('"')] = '"';
    t[static_cast<unsigned char>('\\')] = '\\';
    t[static_cast<unsigned char>('\b')] = 'b';
    t[static_cast<unsigned char>('\f')] = 'f';
    t[static_cast<unsigned char>('\n')] = 'n';
    t[static_cast<unsigned char>('\r')] = 'r';
    t[static_cast<unsigned char>('\t')] = 't';
    if (escapeMarkup) {
      t[static_cast<unsigned char>('<')] = kUnicode;
      t[static_cast<unsigned char>('>')] = kUnicode;
      t[static_cast<unsigned char>('&')] = kUnicode;
    }
  }
};

constexpr EscapeTable kPlainEscapes(false);
constexpr EscapeTable kStateEscapes(true);

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of w equals c. Exact for the word as a whole (a borrow only ever runs
// out of a byte that already matched), which is all the caller asks.
constexpr bool holdsByte(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kEachByte * c);
  return ((x - kEachByte) & ~x & kHighBits) != 0;
}

// Whether all eight bytes of w are written as they are by the table: ASCII from 0x20 up,
// none of the quote, the backslash and (for the state form) <, > and &.
constexpr bool plainWord(uint64_t w, const EscapeTable& table) {
  // No byte >= 0x80, and none < 0x20: with the high bits clear, adding 0x60 to every byte
  // sets a byte's high bit exactly when the byte is 0x20 or more, and carries nowhere.
  if ((w & kHighBits) != 0 || ((w + kEachByte * 0x60) & kHighBits) != kHighBits) return false;
  if (holdsByte(w, '"') || holdsByte(w, '\\')) return false;
  return !table.state || !(holdsByte(w, '<') || holdsByte(w, '>') || holdsByte(w, '&'));
}

#if defined(__SSE2__)
// The bytes of the 16 at p that the table writes otherwise than as they are, one bit each
// (bit i for p[i]), apart from those of 0x80 and above, which are in `high`: control bytes,
// the quote, the backslash and, for the state form, <, > and &.
inline unsigned escapeBits(const unsigned char* p, const EscapeTable& table, unsigned& high) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  high = static_cast<unsigned>(_mm_movemask_epi8(v));
  // v <= 0x1F as unsigned bytes: the smaller of v and 0x1F is v itself.
  __m128i special = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (table.state) {
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Appends s as a quoted JSON string. Runs of bytes that need nothing (ASCII and well-formed
// UTF-8 alike) are copied in one append; the text is scanned sixteen bytes at a time for
// bytes to escape and bytes of 0x80 and above, and only the characters these start are
// checked one by one. A byte that is no part of well-formed UTF-8 is written as U+FFFD, so
// the text is always valid UTF-8 JSON, as the page requires, whatever bytes a text made in
// the server holds.
void appendQuoted(std::string& out, std::string_view s, const EscapeTable& table) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  // Writes the run before p, then the byte at p as the table says (or U+FFFD for a byte
  // that starts no well-formed character), and starts a new run after it.
  auto escape = [&](unsigned char what) {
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
  };
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned high = 0;
    unsigned special = escapeBits(p, table, high);
    if ((special | high) == 0) {
      p += 16;
      continue;
    }
    // The bytes before the first one to escape need nothing but the check of the
    // characters that start among them. A character may run past the sixteen bytes; none
    // runs into a byte to escape, which is ASCII and so never continues one.
    const unsigned clean = special != 0 ? static_cast<unsigned>(__builtin_ctz(special)) : 16;
    high &= (1u << clean) - 1;
    const unsigned char* q = p;
    bool bad = false;
    while (high != 0) {
      q = p + __builtin_ctz(high);
      size_t n = multiByteLen(q, end);
      if (n == 0) {
        bad = true;
        break;
      }
      q += n;
      const auto past = static_cast<unsigned>(q - p);
      high = past >= 16 ? 0 : high & (~0u << past);
    }
    if (bad) {
      p = q;
      escape(kMulti);
      continue;
    }
    p = std::max(q, p + clean);
    if (clean < 16) escape(table.t[*p]);
  }
#endif
  while (p < end) {
    for (uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (!plainWord(word, table)) break;
    }
    if (p >= end) break;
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
    escape(what);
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

}  // namespace

namespace detail {

// Re-indents JSON text by two blanks a level: white space between tokens is dropped and
// replaced by the layout of JSON.stringify(v, null, 2); strings, numbers and literals are
// copied byte for byte, members stay in their order, and the white space after the value is
// kept. Meant for valid JSON, but safe on any bytes: every scan stops at the end of the text,
// a closing bracket without an opening one does not take the depth below zero, and the depth
// indented is at most the reader's nesting limit, so the text grows by a bounded factor.
std::string reindent(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && jsonSpace(text[end - 1])) --end;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(std::min(depth, kMaxDepth) * 2, ' ');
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
        size_t next = i;
        while (next < end && jsonSpace(text[next])) ++next;
        if (next < end && (text[next] == '}' || text[next] == ']')) {
          out.push_back(text[next]);
          i = next + 1;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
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
        while (j < end && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        j = std::min(j + 1, end);  // past the closing quote, or the end of an unclosed string
        out.append(text.substr(i, j - i));
        i = j;
        break;
      }
      default: {  // a number or a literal
        size_t j = i + 1;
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

}  // namespace detail

std::string stringify(const Value& v) { return write<false>(v, kPlainEscapes); }

void appendJSON(std::string& out, const Value& v) { Writer<false>(out, kPlainEscapes).write(v, 0); }

std::string stringifyState(const Value& v) { return write<false>(v, kStateEscapes); }

std::string indent(const Value& v) { return write<true>(v, kPlainEscapes); }

std::string indentRaw(std::string_view text) {
  if (blankText(text)) return "{}";
  // The same check as parse, so that text is re-indented exactly when it is JSON.
  if (!read(text, false)) return std::string(text);
  return detail::reindent(text);
}

Result<Value> parseReference(std::string_view text) { return read(text, true); }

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
