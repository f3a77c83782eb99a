// Text helpers that count and cut the way the page does: lengths and positions are UTF-16
// code units, slices follow JavaScript's String.prototype.slice. Texts are UTF-8 in memory.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace brevant {

inline constexpr int64_t kToEnd = std::numeric_limits<int64_t>::max();

// True when every byte is below 0x80.
bool ascii(std::string_view s);
// Length in UTF-16 code units: 1 per character up to U+FFFF, 2 above, 1 per invalid byte.
int64_t jsLen(std::string_view s);
// The two positions a slice of a text of length n cuts at (negative counts from the end,
// kToEnd means n, an end before the start gives an empty slice).
std::pair<int64_t, int64_t> sliceBounds(int64_t n, int64_t start, int64_t end);
// The page's text slice; a surrogate half left alone by the cut becomes U+FFFD.
std::string jsSlice(std::string_view s, int64_t start, int64_t end = kToEnd);
// The first / last count UTF-16 units.
std::string head(std::string_view s, int64_t count);
std::string tail(std::string_view s, int64_t count);
// The text before the first line feed, or all of it.
std::string_view firstLine(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view s);
// Number of Unicode characters (code points; an invalid byte counts as one).
int64_t runeCount(std::string_view s);
// The first count characters, never splitting one.
std::string_view cutRunes(std::string_view s, int64_t count);
// Removes leading and trailing white space as JavaScript's trim does (Unicode spaces,
// line terminators and U+FEFF).
std::string_view trim(std::string_view s);
// True when the text is empty or only white space.
inline bool blank(std::string_view s) { return trim(s).empty(); }

// ASCII lower case of a text; other bytes unchanged.
std::string asciiLower(std::string_view s);
// ASCII letters and digits and the bytes in `keep` stay; every other byte is written %XX
// (upper-case hexadecimal).
std::string percentEncode(std::string_view bytes, std::string_view keep);

}  // namespace brevant
