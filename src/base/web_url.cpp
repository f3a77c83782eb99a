/*
 * Turns URL text into a WebURL record and writes the record's parts back out as text. Parsing
 * decodes UTF-8 into code points, trims the ends, then runs one state machine that fills the
 * record field by field and hands host text to the domain, IPv4 or IPv6 parser. A relative
 * reference takes what it leaves out from an optional base record. A failed parse gives nullopt,
 * never a half-filled record. Fields are stored already encoded and normalised, so the output
 * methods only join them with separators.
 */
#include "base/web_url.h"

#include <unicode/uidna.h>

#include <array>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace brevant {
namespace {

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a valid
// character.
constexpr char32_t kEnd = 0xFFFFFFFF;  // the end of the input, as the parser reads it

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiHex(char32_t c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiAlnum(char32_t c) { return isAsciiDigit(c) || isAsciiAlpha(c); }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// Callers must check isAsciiHex first, as other characters give a meaningless number. 'B' is
// lowered to 'b' and gives 1 + 10 = 11.
int hexValue(char32_t c) {
  if (isAsciiDigit(c)) return int(c - '0');
  return int(lower(c) - 'a' + 10);
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and everything beyond ASCII belong to every set, so the switch lists printable
// ASCII only. '%' is in no set, so an escape already present in the input passes through instead
// of being encoded twice.
bool inSet(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // The backtick is not listed here, while '#' is, because a bare one would start the fragment
    // when the text is parsed again.
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return inSet(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return inSet(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // Escaping ':', '@' and '/' keeps stored credentials from being split in the wrong place
      // when href is parsed again. The range '[' to '^' also takes in the backslash and ']'.
      return inSet(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// 0xE9 becomes "%E9": the high half, 14, picks 'E' and the low half picks '9'. The byte must be
// unsigned, or values above 0x7F could give a negative index.
void percentEncodeByte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Appends the code point, UTF-8 percent-encoded when it is in the set.
void appendEncoded(std::string& out, char32_t c, EncodeSet set) {
  if (!inSet(c, set)) {
    out += char(c);
    return;
  }
  // One code point can give several escapes: U+00E9 is the bytes C3 A9 and comes out as "%C3%A9".
  std::string bytes;
  utf8::append(bytes, c);
  for (unsigned char b : bytes) percentEncodeByte(out, b);
}

std::string encodeAll(std::u32string_view in, EncodeSet set) {
  std::string out;
  for (char32_t c : in) appendEncoded(out, c, set);
  return out;
}

// Each step advances by the length the decoder reports, which must be at least one for the loop to
// end.
std::u32string decodeText(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = utf8::decode(s, i);
    out += r.cp;
    i += r.len;
  }
  return out;
}

std::string encodeText(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

// A '%' without two hex digits after it is copied as it stands. Decoding is a single pass, so
// "%2541" gives "%41" and not "A". The result is raw bytes and need not be valid UTF-8.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isAsciiHex(char32_t(s[i + 1])) &&
        isAsciiHex(char32_t(s[i + 2]))) {
      out += char(hexValue(char32_t(s[i + 1])) * 16 + hexValue(char32_t(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The comparison is exact, so the scheme must already be in lower case, as the parser stores it.
// The answer decides, among other things, whether a backslash counts as a slash and how hosts and
// queries are encoded.
bool specialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbiddenHost(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A domain is tested after percent-decoding, so a '%' still present is refused. Non-special hosts
// are not decoded and may keep theirs.
bool forbiddenDomain(char32_t c) { return forbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- hosts ----

std::optional<std::string> parseIPv6(std::u32string_view in) {
  std::array<uint16_t, 8> address{};
  int pieceIndex = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEnd; };
  if (at(p) == ':') {
    // A leading colon is valid only as part of "::". The compression counts as one piece, so it
    // has to stand for at least one zero.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++pieceIndex;
    compress = pieceIndex;
  }
  while (at(p) != kEnd) {
    // Guards the array: without this test a ninth piece would be written past its end.
    if (pieceIndex == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" it would be unclear how many zeros each one stands for.
      if (compress != -1) return std::nullopt;
      ++p;
      ++pieceIndex;
      compress = pieceIndex;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && isAsciiHex(at(p))) {
      value = value * 16 + unsigned(hexValue(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex but begin a dotted IPv4 tail, so go back and read them again
      // as decimal. The tail fills two pieces, hence the limit of 6 on the index.
      p -= size_t(length);
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (at(p) != kEnd) {
        int ipv4Piece = -1;
        if (numbersSeen > 0) {
          // Each number after the first needs a dot before it. A fifth number or trailing text
          // fails here.
          if (at(p) == '.' && numbersSeen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!isAsciiDigit(at(p))) return std::nullopt;
        while (isAsciiDigit(at(p))) {
          int number = int(at(p) - '0');
          if (ipv4Piece == -1) {
            ipv4Piece = number;
          } else if (ipv4Piece == 0) {
            // A leading zero, as in "01", is refused, so no number could be taken for octal.
            return std::nullopt;
          } else {
            ipv4Piece = ipv4Piece * 10 + number;
          }
          if (ipv4Piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
        // The index moves on after the second and fourth numbers.
        address[size_t(pieceIndex)] = uint16_t(address[size_t(pieceIndex)] * 0x100 + ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused. For "::" the second colon is left for
      // the next turn of the loop.
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    address[size_t(pieceIndex)] = uint16_t(value);
    ++pieceIndex;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the right end, last one first. For "1::2:3" compress is
    // 2 and pieceIndex 4, so swaps is 2: piece 3 goes to 7, then piece 2 to 6, leaving zeros
    // between.
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[size_t(pieceIndex)], address[size_t(compress + swaps - 1)]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    // Without "::" all eight pieces must be given.
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (address[size_t(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[size_t(j)] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[size_t(i)] == 0) continue;
    ignore0 = false;
    if (i == bestStart) {
      // A piece before the run has already written its own colon, so one more makes "::". At index
      // 0 there is none yet, so both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = address[size_t(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 15;
      // Leading zeros are dropped but the last digit is always written: 0x00A0 gives "a0" and 0
      // gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// An IPv4 part in decimal, hex ("0x") or octal (a leading "0"); none when it is no number.
// Values beyond 2^32 are held at 2^32 + 1, which every range check refuses alike.
std::optional<uint64_t> parseIPv4Number(std::u32string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here, and it counts as zero. A plain "0" is too short for the octal
  // branch and is read as decimal.
  if (in.empty()) return 0;
  constexpr uint64_t kCap = (uint64_t{1} << 32) + 1;
  uint64_t value = 0;
  for (char32_t c : in) {
    unsigned digit;
    if (radix == 16) {
      if (!isAsciiHex(c)) return std::nullopt;
      digit = unsigned(hexValue(c));
    } else {
      if (!isAsciiDigit(c) || unsigned(c - '0') >= radix) return std::nullopt;
      digit = unsigned(c - '0');
    }
    // Clamping at each digit keeps the product far below 2^64, however long the input is.
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// Gives at least one part, even for empty input, so callers may use back() without a check. "a."
// gives "a" and an empty part. The parts are views into the input, which must outlive them.
std::vector<std::u32string_view> splitDots(std::u32string_view in) {
  std::vector<std::u32string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '.') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool endsInANumber(std::u32string_view in) {
  auto parts = splitDots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char32_t c : last) digits = digits && isAsciiDigit(c);
    if (digits) return true;
  }
  return parseIPv4Number(last).has_value();
}

std::optional<std::string> parseIPv4(std::u32string_view in) {
  auto parts = splitDots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parseIPv4Number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // last must be below 2^24, and 127 << 24 plus 1 is written as 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 255);
  }
  return out;
}

// UTS #46 ToASCII with the standard's flags: no STD3 rules, no hyphen checks, no DNS
// lengths, bidi and joiner checks on, non-transitional processing.
std::optional<std::string> domainToASCII(const std::string& domain) {
  // Plain ASCII without an "xn--" label needs only lower-casing. Punycode labels go through ICU,
  // which decodes and checks them.
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain) {
    std::string lowered = asciiLower(domain);
    bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call that needs it and kept from then on; a static local is initialised
  // once even with several threads. If opening gives null it is not tried again, and later calls
  // that get here return nullopt.
  static UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (idna == nullptr || U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                          int32_t(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU reports the length it needs, so the second try has room. The status must be reset first,
    // because ICU functions do nothing when handed a failure code.
    status = U_ZERO_ERROR;
    out.assign(size_t(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                    int32_t(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // An error bit outside the ignored ones, such as a disallowed character or a failed bidi check,
  // refuses the whole domain.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(size_t(length));
  return out;
}

// Brackets mean IPv6 for any scheme. A non-special host is only checked and encoded, so it keeps
// its case and may be empty. A domain is decoded and mapped to ASCII before it is checked, and
// that order matters: the '/' hidden in "%2F" shows up only after decoding.
std::optional<std::string> parseHost(std::u32string_view in, bool notSpecial) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    return parseIPv6(in.substr(1, in.size() - 2));
  }
  if (notSpecial) {
    for (char32_t c : in) {
      if (forbiddenHost(c)) return std::nullopt;
    }
    return encodeAll(in, EncodeSet::C0Control);
  }
  std::string domain = validUTF8(percentDecode(encodeText(in)));
  auto ascii = domainToASCII(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  std::u32string asciiDomain = decodeText(*ascii);
  for (char32_t c : asciiDomain) {
    if (forbiddenDomain(c)) return std::nullopt;
  }
  // Tested on the mapped text, so full-width digits, which the mapping turns into ASCII ones, also
  // lead to IPv4.
  if (endsInANumber(asciiDomain)) return parseIPv4(asciiDomain);
  return *ascii;
}

// ---- paths ----

bool windowsDriveLetter(std::u32string_view s) {
  return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalizedWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && isAsciiAlpha(char32_t(s[0])) && s[1] == ':';
}
// The drive letter must stand alone as a segment: "C:/x" and "C|" match, "C:x" does not.
bool startsWithWindowsDriveLetter(std::u32string_view s) {
  if (s.size() < 2 || !windowsDriveLetter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool singleDot(std::string_view s) { return s == "." || asciiLower(s) == "%2e"; }
// Escaped dots count like plain ones, so "a/%2E%2E/b" climbs just as "a/../b" does.
bool doubleDot(std::string_view s) {
  std::string l = asciiLower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Drops the last segment, for ".." and for the final segment of a base path. A file URL keeps its
// drive letter when nothing else is left, and an empty path stays empty, so ".." cannot climb
// above the root.
void shortenPath(WebURL& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalizedWindowsDriveLetter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- the basic parser ----

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool c0OrSpace(char32_t c) { return c <= 0x20; }

// Spaces and control characters go only from the ends, but tabs and line breaks go from the middle
// too. This runs before the state machine, so no state has to expect them.
std::u32string cleanInput(std::string_view input) {
  std::u32string raw = decodeText(input);
  size_t start = 0, end = raw.size();
  while (start < end && c0OrSpace(raw[start])) ++start;
  while (end > start && c0OrSpace(raw[end - 1])) --end;
  std::u32string out;
  for (size_t i = start; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  }
  return out;
}

// Each turn of the loop handles one character in the current state. A state that leaves its
// character to the next one does --p, which the loop's ++p cancels. base may be null; the Relative
// and RelativeSlash states use it unchecked, since they are entered only after a check.
std::optional<WebURL> basicParse(std::string_view input, const WebURL* base) {
  const std::u32string in = cleanInput(input);
  const auto n = std::ptrdiff_t(in.size());
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? in[size_t(i)] : kEnd; };

  WebURL url;
  State state = State::SchemeStart;
  // Can carry text from one state to the next: Scheme continues the letter read by SchemeStart,
  // and Path takes over a drive letter read by FileHost.
  std::u32string buffer;
  bool atSignSeen = false, insideBrackets = false, passwordTokenSeen = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (isAsciiAlpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (isAsciiAlnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url.scheme = encodeText(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            // With a base of the same special scheme, "http:page" is read as relative to that
            // base.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // With no slash after the scheme, as in "mailto:a", the rest is kept as one string and
            // not split into segments.
            url.opaquePath = "";
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text was no scheme after all, as in "a/b", so reading starts again; the loop's ++p
          // brings p to 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A reference without a scheme needs a base, and a base with an opaque path accepts
        // nothing but a new fragment.
        if (base == nullptr || (base->opaquePath && c != '#')) return std::nullopt;
        if (base->opaquePath && c == '#') {
          url.scheme = base->scheme;
          url.opaquePath = base->opaquePath;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          // Everything but the fragment is taken from the base first, then the next character
          // decides what is replaced. '?' keeps the path, '#' keeps the query too, and empty input
          // keeps both. With base path /a/b, "c" gives /a/c and no query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEnd) {
            url.query.reset();
            shortenPath(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Skips any number of slashes and backslashes, so a special URL reaches its authority with
        // none of them or with four.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further '@' shows that the earlier one belonged to the credentials, so it is put
          // back escaped: "a@b@h" gives the user "a%40b" and the host "h".
          if (atSignSeen) buffer.insert(0, U"%40");
          atSignSeen = true;
          for (char32_t b : buffer) {
            // Only the first ':' separates name and password. Later ones are encoded into the
            // password, and the flag stays set across a further '@'.
            if (b == ':' && !passwordTokenSeen) {
              passwordTokenSeen = true;
              continue;
            }
            if (passwordTokenSeen) {
              appendEncoded(url.password, b, EncodeSet::Userinfo);
            } else {
              appendEncoded(url.username, b, EncodeSet::Userinfo);
            }
          }
          buffer.clear();
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (atSignSeen && buffer.empty()) return std::nullopt;
          // The buffer holds host and port, which the next states must read again from the start.
          // With "h:80" ending at p = 11, 11 - 5 = 6, and the loop's ++p gives 7, the position of
          // 'h'.
          p -= std::ptrdiff_t(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Inside brackets a ':' belongs to the IPv6 address and does not start a port.
        if (c == ':' && !insideBrackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parseHost(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parseHost(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') insideBrackets = true;
          if (c == ']') insideBrackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (isAsciiDigit(c)) {
          buffer += c;
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // An empty port, as in "h:", is accepted and leaves the port unset.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + uint32_t(d - '0');
              // Testing after each digit also keeps a long run of digits from overflowing.
              if (port > 65535) return std::nullopt;
            }
            auto def = defaultPort(url.scheme);
            if (def && *def == port) {
              // Dropping the default port makes "https" with port 443 the same record as "https"
              // without one.
              url.port.reset();
            } else {
              url.port = uint16_t(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEnd) {
            url.query.reset();
            // A reference that brings its own drive letter replaces the base path completely; any
            // other drops only its last segment.
            if (!startsWithWindowsDriveLetter(std::u32string_view(in).substr(size_t(p)))) {
              shortenPath(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            // A path that starts with a slash stays on the base's drive: with base path /C:/a,
            // "/x" gives /C:/x, while "/D:/x" brings its own.
            if (!startsWithWindowsDriveLetter(std::u32string_view(in).substr(size_t(p))) &&
                !base->path.empty() && normalizedWindowsDriveLetter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // A drive letter can stand where a host is expected. The buffer is not cleared, so that
          // Path reads it as the start of the first segment.
          if (windowsDriveLetter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parseHost(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" is stored as an empty host, so both spellings give the same file URL.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (url.special()) {
          // A special URL always gets a path: at the end of the input, --p lets Path run once and
          // store an empty segment, which prints as "/". A non-special URL may end with no path.
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEnd) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEnd || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          std::string segment = encodeText(buffer);
          bool slash = c == '/' || (url.special() && c == '\\');
          // Dots are resolved when their segment ends. If no slash follows, an empty segment keeps
          // the trailing slash: "/a/b/.." becomes "/a/".
          if (doubleDot(segment)) {
            shortenPath(url);
            if (!slash) url.path.emplace_back();
          } else if (singleDot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!singleDot(segment)) {
            if (url.scheme == "file" && url.path.empty() && windowsDriveLetter(buffer)) {
              // "C|" is stored as "C:", the only form that shortenPath protects.
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Each code point of the segment is encoded as it is read, so the dot tests above
          // see "%2e" as written and the encoded form of everything else.
          std::string piece;
          appendEncoded(piece, c, EncodeSet::Path);
          for (char ch : piece) buffer += char32_t(static_cast<unsigned char>(ch));
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEnd) {
          appendEncoded(*url.opaquePath, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEnd) {
          // Each way into Query or Fragment first sets that field to an empty string, so the
          // optional can be dereferenced in both states.
          EncodeSet set = url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          *url.query += encodeAll(buffer, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        if (c != kEnd) appendEncoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // p equals n here only when the end itself was consumed. A state that stepped back gets
    // another turn to finish its work.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

bool WebURL::special() const { return specialScheme(scheme); }

std::string WebURL::href() const {
  std::string out = scheme + ":";
  if (host) {
    // An empty host still writes the slashes, which is how a file URL gets three of them before
    // its path.
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += hostAndPort();
  } else if (!opaquePath && path.size() > 1 && path[0].empty()) {
    // Without a host, the segments "" and "x" would print as "//x" and be read back as an
    // authority. The parser drops the single dot again, so the path survives a round trip.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebURL::origin() const {
  // A blob URL takes its origin from the URL inside it. The recursion stops after one level,
  // because the inner scheme must be http or https.
  if (scheme == "blob") {
    if (!opaquePath) return "null";
    auto inner = parseWebURL(*opaquePath);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    // Credentials are left out, and a default port is absent because the parser did not store it.
    return scheme + "://" + hostAndPort();
  }
  return "null";
}

std::string WebURL::protocol() const { return scheme + ":"; }
std::string WebURL::hostname() const { return host.value_or(""); }
std::string WebURL::hostAndPort() const {
  std::string out = hostname();
  if (host && port) out += ":" + std::to_string(*port);
  return out;
}
std::string WebURL::portText() const { return port ? std::to_string(*port) : ""; }
// A slash goes before each segment, so one empty segment gives "/" and an empty list gives an
// empty string.
std::string WebURL::pathname() const {
  if (opaquePath) return *opaquePath;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}
// An empty query gives no text here, although href still writes its '?'. hash does the same for an
// empty fragment.
std::string WebURL::search() const {
  return query && !query->empty() ? "?" + *query : std::string();
}
std::string WebURL::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

// With nullopt any port given is kept. "file" is special but has no default port.
std::optional<uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Without a base, input that has no scheme fails.
std::optional<WebURL> parseWebURL(std::string_view input) { return basicParse(input, nullptr); }
// The base is only read during the call, and what is needed from it is copied into the result.
std::optional<WebURL> parseWebURL(std::string_view input, const WebURL& base) {
  return basicParse(input, &base);
}

}  // namespace brevant
