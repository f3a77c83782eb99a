/*
 * Checks ids, encodings and time texts against fixed expected values and by decoding what was
 * encoded. Most tests run a table of cases and print the input of a failing one. Only the last
 * test replaces the process-wide clock, and its scope restores the old one on leaving.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <set>

namespace brevant {
namespace {

using namespace std::chrono;

TEST(Ids, UuidIsVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 is the first digit of byte 6 and position 19 that of byte 8, the two places
    // where uuid() overwrites random bits.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, TokensAndDigests) {
  EXPECT_EQ(base64url(""), "");
  // The bits of FB FF split into 62, 63 and 60, so this short input reaches both characters in
  // which the alphabets differ.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url("foobar"), "Zm9vYmFy");
  // Ten whole groups give 40 characters and the last two bytes give three more.
  EXPECT_EQ(randomToken(32).size(), 43u);
  EXPECT_NE(randomToken(), randomToken());
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The test vectors of RFC 4648, and the two alphabets' last characters.
TEST(Ids, Base64BothAlphabets) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(base64url(c.bytes), c.url) << c.bytes;
    EXPECT_EQ(decodeBase64url(c.url), std::optional<std::string>(c.bytes)) << c.url;
  }
}

// Text that no unpadded base64url encoding yields is refused rather than decoded loosely.
TEST(Ids, Base64urlDecodingRefusesForeignText) {
  // These fail for padding, the other alphabet, a length of one past whole groups ("Z", "Zm9vY",
  // "Zm9 v") and, in "Zh", leftover bits that are not zero.
  for (const char* text : {"Zg==", "+/8", "Z", "Zm9vY", "Zh", "Zm9 v"}) {
    EXPECT_EQ(decodeBase64url(text), std::nullopt) << text;
  }
}

TEST(Ids, StandardBase64DecodesOnlyPaddedText) {
  for (const char* bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"}) {
    EXPECT_EQ(decodeBase64(base64(bytes)), std::optional<std::string>(bytes)) << bytes;
  }
  // The cases cover lengths that are no multiple of four, padding too early in a group, a
  // character after padding, padding before the last group, and characters outside the standard
  // alphabet.
  for (const char* text :
       {"Zg=", "Zg", "Z===", "=Zg=", "Zg=a", "Zg==Zg==", "Zm8=Zm9v", "Zm9v\n", "Zm*v", "-_8="}) {
    EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
  }
  EXPECT_EQ(decodeBase64("Zm9vYmFy", 6), std::optional<std::string>("foobar"));
  // Eight characters decode to at least four bytes, so a limit of 3 is refused from the length
  // alone.
  EXPECT_EQ(decodeBase64("Zm9vYmFy", 3), std::nullopt);
}

TEST(Times, IsoTimeCutsMilliseconds) {
  auto t = sys_days{2026y / March / 1} + 9h + 5min + 7s + 40ms;
  EXPECT_EQ(isoTime(t), "2026-03-01T09:05:07.040Z");
  // Rounding this instant to the nearest millisecond would carry it into the next year; cutting
  // keeps .999.
  auto late = sys_days{2026y / December / 31} + 23h + 59min + 59s + 999900us;
  EXPECT_EQ(isoTime(late), "2026-12-31T23:59:59.999Z");
  EXPECT_EQ(isoTime(TimePoint{}), "1970-01-01T00:00:00.000Z");
}

// Every field in place at the ends of the four-digit years, and the years past them.
TEST(Times, IsoMillisAtTheEndsOfTheYears) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62135596799999, "0001-01-01T00:00:00.001Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  // The first case needs rounding down for an instant before 1970, and the last is the first
  // millisecond with a five-digit year, which takes the formatted-print path.
  for (const Case& c : cases) EXPECT_EQ(isoMillis(c.ms), c.want) << c.ms;
}

TEST(Times, ParseIso) {
  auto base = sys_days{2026y / March / 1} + 9h + 5min + 7s;
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-03-01T09:05:07Z", base},
      {"2026-03-01T09:05:07.040Z", base + 40ms},
      {"2026-03-01t09:05:07.123456789z", base + 123456789ns},
      {"2026-03-01T09:05:07.1234567891Z", base + 123456789ns},
      {"2026-03-01T11:05:07+02:00", base},
      {"2026-03-01T08:35:07.5-00:30", base + 500ms},
      {"2026-03-01 09:05:07Z", base},
      {"2026-03-01T09:05:07", std::nullopt},
      {"2026-02-30T09:05:07Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:05:07.Z", std::nullopt},
      {"2026-03-01T09:05:07Zx", std::nullopt},
      {"", std::nullopt},
  };
  // The comparison is exact to the clock's tick, so the case with ten fraction digits shows that
  // the tenth is dropped.
  for (const auto& c : cases) EXPECT_EQ(parseISO(c.text), c.want) << c.text;
}

TEST(Times, ManualClockDrivesNow) {
  // Declared before the scope that borrows it, so it is destroyed only after the previous clock is
  // back.
  ManualClock fake(fromMillis(1700000000123));
  ScopedClock use(fake);
  EXPECT_EQ(nowMillis(), 1700000000123);
  fake.advance(1s);
  // Advancing by one second keeps the 123 ms of the start, which shows that nowISO reads the same
  // replaced clock as nowMillis.
  EXPECT_EQ(nowISO(), "2023-11-14T22:13:21.123Z");
}

}  // namespace
}  // namespace brevant
