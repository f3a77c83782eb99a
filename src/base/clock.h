// Ids, tokens, digests and times. Times in records are UTC ISO texts with exactly three
// fraction digits and a trailing Z; deadlines are Unix milliseconds. The clock behind
// nowISO and nowMillis can be replaced in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock all time helpers read. Tests install a ManualClock with ScopedClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : t_(start) {}
  TimePoint now() const override { return t_; }
  void set(TimePoint t) { t_ = t; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  TimePoint t_;
};

// The clock in use now (the system clock unless a test installed another).
const Clock& clock();

// Installs a clock for its own lifetime; not thread-safe against concurrent reads, so tests
// install it before starting threads.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* prev_;
};

// A fresh random version-4 UUID text (36 characters, lower-case).
std::string uuid();
// `bytes` random bytes as unpadded base64url.
std::string randomToken(size_t bytes = 32);
// Fills the buffer from the system's cryptographic random source.
void randomBytes(void* out, size_t n);
// The 32 bytes of the SHA-256 of the bytes.
std::string sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string digest(std::string_view bytes);
// The bytes as lower-case hexadecimal, two digits each.
std::string lowerHex(std::string_view bytes);
// Unpadded base64url of the bytes.
std::string base64url(std::string_view bytes);
// The bytes of unpadded base64url text; nothing when the text holds any other character or
// has an impossible length or non-zero trailing bits.
std::optional<std::string> decodeBase64url(std::string_view text);
// The bytes of standard "="-padded base64; nothing for any other character, a length that
// is no multiple of four, misplaced padding, or text that must decode to more than maxBytes
// (refused before decoding).
std::optional<std::string> decodeBase64(std::string_view text, size_t maxBytes = SIZE_MAX);
// Standard base64 of the bytes, "=" padded.
std::string base64(std::string_view bytes);

// 2026-03-01T09:05:07.040Z; milliseconds are cut, never rounded up.
std::string isoTime(TimePoint t);
// The same text of an instant in Unix milliseconds; good for every instant up to the end of
// the year 9999, beyond the nanosecond clock's range.
std::string isoMillis(int64_t unixMs);
std::string nowISO();
// RFC 3339: date, "T" (or "t" or a blank), time, an optional fraction of any length (to
// nanoseconds), and "Z" or a numeric offset.
std::optional<TimePoint> parseISO(std::string_view s);
int64_t nowMillis();
int64_t unixMillis(TimePoint t);
TimePoint fromMillis(int64_t ms);

}  // namespace brevant
