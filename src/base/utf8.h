// UTF-8 decoding shared by the text helpers: one code point at a time, each byte that is
// not part of a valid sequence (overlong forms, surrogates and values above U+10FFFF
// included) read as U+FFFD of length one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevant::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  uint32_t len;  // bytes consumed, at least 1
};

// Decodes the code point starting at s[i] (i < s.size()).
inline Rune decode(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t((c & 0x1F) << 6 | (p[i + 1] & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      unsigned char c1 = p[i + 1];
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      if (ok) return {char32_t((c & 0x0F) << 12 | (c1 & 0x3F) << 6 | (p[i + 2] & 0x3F)), 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      unsigned char c1 = p[i + 1];
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      if (ok)
        return {char32_t((c & 0x07) << 18 | (c1 & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 |
                         (p[i + 3] & 0x3F)),
                4};
    }
  }
  return {kReplacement, 1};
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace brevant::utf8
