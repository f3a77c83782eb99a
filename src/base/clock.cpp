/*
 * Produces ids, tokens, digests, base64 text and ISO times, and reads base64 and ISO times back.
 * Ids and tokens draw on randomBytes, and the two encoders share base64With, differing only in
 * alphabet and padding. The decoders and parseISO give back nothing for text they refuse instead
 * of a partial result. The current time is read through one process-wide pointer to a Clock, which
 * a ScopedClock swaps and later puts back, so nested scopes must end in the reverse order of their
 * start.
 */
#include "base/clock.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brevant {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock kSystemClock;
// Borrowed, never owned: whatever clock is installed must outlive its installation. It starts at
// the system clock and is only ever set from a reference or an earlier value, so clock() needs no
// null check.
std::atomic<const Clock*> gClock{&kSystemClock};

}  // namespace

// The acquire load pairs with the exchange in ScopedClock, so a thread that sees a new pointer
// also sees the clock behind it fully built.
const Clock& clock() { return *gClock.load(std::memory_order_acquire); }

// The exchange hands back the clock in use until now in the same step, and the destructor
// reinstalls exactly that one.
ScopedClock::ScopedClock(const Clock& c) : prev_(gClock.exchange(&c)) {}
ScopedClock::~ScopedClock() { gClock.store(prev_); }

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // The kernel may deliver fewer bytes than asked for, so the loop moves on by what arrived until
  // the buffer is full. A request for zero bytes makes no call.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered bytes; nothing has advanced, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      // Without a random source no id or token can be made safely.
      std::perror("getrandom");
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string uuid() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B. The two top bits of byte 8 hold
  // the variant, so 0xFF becomes 0xBF and its first digit is 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before these bytes, which puts them at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

// Base64 of the bytes in the given alphabet, with "=" padding or without.
std::string base64With(std::string_view bytes, const char (&alphabet)[65], bool padded) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  // Room for the padded length, so appending the tail below never reallocates: four bytes need (4
  // + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  // The whole groups are written into the buffer directly, the rest appended.
  out.resize(n / 3 * 4);
  char* w = out.data();
  size_t i = 0;
  // Each group's four characters are gathered first and stored at once: a store through a
  // char pointer may alias the input and the alphabet, so storing them one by one makes the
  // compiler load those again after every character.
  for (; i + 3 <= n; i += 3, w += 4) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    // Three bytes are 24 bits, cut into four indexes of six: "foo" is 0x666F6F, giving 25, 38, 61
    // and 47, which is "Zm9v". The first index needs no mask because nothing lies above bit 23.
    const char group[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                           alphabet[v & 63]};
    std::memcpy(w, group, 4);
  }
  // One byte left gives two characters and two bytes give three, with the missing low bits zero.
  // "f" becomes 0x660000, indexes 25 and 32, so "Zg", and "==" when padded.
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return base64With(bytes, kAlphabet, false);
}

// All groups but the last go through a fast loop that refuses "=" like any foreign character; only
// the last group is checked for padding.
std::optional<std::string> decodeBase64(std::string_view text, size_t maxBytes) {
  // Built at compile time, with -1 for every byte outside the alphabet. Lookups index by unsigned
  // char, since a negative char would reach outside the table.
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) {
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return v;
  }();
  std::string_view clean = text;
  if (clean.size() % 4 != 0) return std::nullopt;
  // Every group of four gives three bytes; padding drops at most two of them.
  if (clean.size() / 4 * 3 - std::min<size_t>(clean.size() / 4 * 3, 2) > maxBytes) {
    // This is a lower bound: eight characters give at least four bytes, so a limit of 3 is refused
    // here. A limit of 4 passes even when the text holds six bytes, so the result can exceed
    // maxBytes by up to two.
    return std::nullopt;
  }
  // Written into a buffer of the largest size, cut to what the padding leaves.
  std::string out(clean.size() / 4 * 3, '\0');
  char* w = out.data();
  const auto* t = reinterpret_cast<const unsigned char*>(clean.data());
  const size_t whole = clean.empty() ? 0 : clean.size() - 4;  // the groups before the last
  for (size_t i = 0; i < whole; i += 4) {
    // "=" and every other character outside the alphabet are negative.
    int32_t a = kValues[t[i]], b = kValues[t[i + 1]], c = kValues[t[i + 2]], d = kValues[t[i + 3]];
    // The sign bit survives the OR, so one test catches a negative value among the four.
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t group = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    *w++ = static_cast<char>(group >> 16);
    *w++ = static_cast<char>((group >> 8) & 0xFF);
    *w++ = static_cast<char>(group & 0xFF);
  }
  if (!clean.empty()) {
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[whole + j];
      if (c == '=') {
        // Padding only in the last two places, and nothing after it.
        if (j < 2) return std::nullopt;
        ++pad;
        // A pad takes up six zero bits, which keeps the earlier characters at their usual places
        // in the group.
        group <<= 6;
        continue;
      }
      int8_t v = kValues[static_cast<unsigned char>(c)];
      // A valid character after a pad is refused too, as in "Zg=a".
      if (v < 0 || pad > 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    *w++ = static_cast<char>(group >> 16);
    // One pad leaves two bytes of the group and two pads leave one: "Zm8=" gives "fo" and "Zg=="
    // gives "f".
    if (pad < 2) *w++ = static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) *w++ = static_cast<char>(group & 0xFF);
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

// Collects six bits per character and emits a byte whenever eight are ready. After the last
// character 0, 2 or 4 bits remain, and they must be zero: "Zg" leaves 0000 and decodes to "f",
// while "Zh" leaves 0001 and is refused.
std::optional<std::string> decodeBase64url(std::string_view text) {
  // A single character past whole groups carries six bits, too few for a byte, so no encoding has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Old bits fall off the top of the unsigned value harmlessly, because at most the lowest
    // twelve are still needed.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero: every text decodes from exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return base64With(bytes, kAlphabet, true);
}

// The argument counts random bytes, not characters: 32 bytes become 43 characters.
std::string randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), raw.size());
  return base64url(raw);
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  // Built with an explicit length, because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string digest(std::string_view bytes) { return lowerHex(sha256(bytes)); }

std::string isoTime(TimePoint t) { return isoMillis(unixMillis(t)); }

std::string isoMillis(int64_t unixMs) {
  using namespace std::chrono;
  // Counted in milliseconds, not in the clock's nanoseconds, which end in the year 2262.
  sys_time<milliseconds> ms{milliseconds(unixMs)};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 ms falls on
  // 1969-12-31 with 86,399,999 ms left, which prints as 23:59:59.999.
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  const int year = int(ymd.year());
  if (year < 0 || year > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()),
                  int(hms.subseconds().count()));
    return buf;
  }
  // The common years written digit by digit: every stored record and agent line takes a
  // time, and a formatted print costs several times this.
  std::string out = "0000-00-00T00:00:00.000Z";
  // Writes from the last digit backwards, so short values get leading zeros: 40 in width 3 becomes
  // 040. Digits beyond the width would be lost, which is why years outside 0 to 9999 are handled
  // above.
  auto put = [&out](size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + i] = char('0' + value % 10);
  };
  put(0, year, 4);
  put(5, int(unsigned(ymd.month())), 2);
  put(8, int(unsigned(ymd.day())), 2);
  put(11, int(hms.hours().count()), 2);
  put(14, int(hms.minutes().count()), 2);
  put(17, int(hms.seconds().count()), 2);
  put(20, int(hms.subseconds().count()), 3);
  return out;
}

std::string nowISO() { return isoTime(clock().now()); }

int64_t unixMillis(TimePoint t) {
  // Rounds down also before 1970, so one nanosecond before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t nowMillis() { return unixMillis(clock().now()); }

TimePoint fromMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// Reads left to right with one cursor, i. The two helpers move it only when they succeed, and the
// text must be used up at the end.
std::optional<TimePoint> parseISO(std::string_view s) {
  using namespace std::chrono;
  size_t i = 0;
  auto digits = [&](size_t count, int& out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += count;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int Y, M, D, h, m, sec;
  if (!digits(4, Y) || !expect('-') || !digits(2, M) || !expect('-') || !digits(2, D))
    return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(2, h) || !expect(':') || !digits(2, m) || !expect(':') || !digits(2, sec))
    return std::nullopt;
  int64_t nanos = 0;
  if (expect('.')) {
    size_t start = i;
    // The first fraction digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine
    // digits the scale reaches zero and further digits are read but dropped without rounding.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offsetMinutes = 0;
  // "Z" leaves the offset at zero, so this branch has nothing to do.
  if (expect('Z') || expect('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  // ok() refuses dates the calendar lacks, such as February 30. Hour 24 and second 60 are refused
  // as well.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 11:05 at +02:00 is 09:05, and 08:35 at -00:30 is also
  // 09:05.
  auto t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + nanoseconds{nanos} -
           minutes{offsetMinutes};
  return time_point_cast<TimePoint::duration>(t);
}

}  // namespace brevant
