/*
 * Measures, cuts and cleans UTF-8 text, mostly by stepping through it with utf8::decode, which
 * consumes at least one byte per call, so the loops end on invalid input too. jsSlice carries head
 * and tail and takes its positions from sliceBounds. firstLine, cutRunes and trim return views
 * into the caller's text, which must outlive them; the other text results are new strings.
 */
#include "base/text.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace brevant {

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

int64_t jsLen(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(s, i);
    n += r.cp > 0xFFFF ? 2 : 1;
    i += r.len;
  }
  return n;
}

std::pair<int64_t, int64_t> sliceBounds(int64_t n, int64_t start, int64_t end) {
  auto fix = [n](int64_t p) {
    // kToEnd is tested first, and the other values are clamped to 0..n. For n = 6, -2 gives 4,
    // -100 gives 0 and 100 gives 6.
    if (p == kToEnd) return n;
    if (p < 0) return std::max<int64_t>(n + p, 0);
    return std::min(p, n);
  };
  int64_t a = fix(start), b = fix(end);
  // Keeps b - a from going negative: 4 and 2 become 4 and 4, an empty slice.
  if (b < a) b = a;
  return {a, b};
}

std::string jsSlice(std::string_view s, int64_t start, int64_t end) {
  // In ASCII text a byte is one UTF-16 unit, so byte positions serve directly and no conversion is
  // needed.
  if (ascii(s)) {
    auto [a, b] = sliceBounds(static_cast<int64_t>(s.size()), start, end);
    return std::string(s.substr(a, b - a));
  }
  std::vector<char16_t> units;
  units.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    i += r.len;
    if (r.cp > 0xFFFF) {
      // U+1F600 leaves v = 0xF600: the upper bits 0x3D give 0xD83D, the lower ten 0x200 give
      // 0xDE00.
      char32_t v = r.cp - 0x10000;
      units.push_back(char16_t(0xD800 + (v >> 10)));
      units.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(char16_t(r.cp));
    }
  }
  auto [a, b] = sliceBounds(static_cast<int64_t>(units.size()), start, end);
  std::string out;
  // One unit needs at most 3 bytes in UTF-8; a pair needs 4 for its two units.
  out.reserve(static_cast<size_t>(b - a) * 3);
  for (int64_t k = a; k < b; ++k) {
    char16_t u = units[k];
    // The bound is b, not the end of the text: a low half beyond the cut must not be joined.
    // decode never yields surrogates, so a lone half here comes from the cut.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < b && units[k + 1] >= 0xDC00 &&
        units[k + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::append(out, utf8::kReplacement);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

std::string head(std::string_view s, int64_t count) { return jsSlice(s, 0, count); }

std::string tail(std::string_view s, int64_t count) {
  // Without this, a count of 0 would slice from position 0 and return the whole text.
  if (count <= 0) return {};
  return jsSlice(s, -count, kToEnd);
}

std::string_view firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    // A U+FFFD really present in the text decodes to the same value but with length 3, so the
    // length tells it from an invalid byte.
    if (r.cp == utf8::kReplacement && r.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      utf8::append(out, utf8::kReplacement);
    else
      out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += utf8::decode(s, i).len;
  return n;
}

std::string_view cutRunes(std::string_view s, int64_t count) {
  size_t i = 0;
  // i moves by whole decoded characters, so the cut falls between them; a count of 0 or less gives
  // an empty view.
  for (int64_t n = 0; i < s.size() && n < count; ++n) i += utf8::decode(s, i).len;
  return s.substr(0, i);
}

namespace {

// JavaScript's white space and line terminators, which String.prototype.trim removes.
bool jsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim(std::string_view s) {
  // begin == s.size() means no visible character yet. In "  a b \t\n" begin becomes 2 at "a", and
  // end moves to 3 and then 5, which keeps the inner space.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    // An invalid byte decodes as U+FFFD, which is no space.
    if (!jsSpace(r.cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.len;
    }
    i += r.len;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string percentEncode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up. "%" is encoded too unless
  // `keep` holds it, so encoding "%20" again gives "%2520".
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace brevant
