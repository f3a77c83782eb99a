/*
 * Checks the badge functions on pictures made in memory, with no files or display. The helpers
 * encode one-coloured pictures through GdkPixbuf and read badge pixels back as red, green, blue,
 * alpha, so the expected colours can be written in that order. The cases sit mostly at the edges:
 * text lengths around the limit, the three text layouts of the count, and picture data that looks
 * right at its start but does not decode.
 */
#include "shell/badge/badge.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"

namespace brevant::shell {
namespace {

// Spelled out here again, so a changed prefix in the decoder fails these tests. It is 22 bytes
// long.
constexpr std::string_view kPrefix = "data:image/png;base64,";

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
constexpr Rgba kClear{0, 0, 0, 0}, kDisc{245, 245, 245, 255}, kInk{25, 25, 25, 255};

// Undoes the blue-first order of BadgePixels.
Rgba at(const BadgePixels& px, int x, int y) {
  size_t i = static_cast<size_t>(y * kBadgeSize + x) * 4;
  return {px[i + 2], px[i + 1], px[i], px[i + 3]};
}

std::string encoded(GdkPixbuf* picture, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(picture, &buffer, &size, type, nullptr, nullptr));
  // Copies the bytes, since the buffer is GLib's and is freed next.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// A picture of one colour, saved in the given format.
std::string solid(int width, int height, const char* type, guint32 rgba) {
  // The colour is read as 0xRRGGBBAA.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, rgba);
  std::string bytes = encoded(p, type);
  g_object_unref(p);
  return bytes;
}

TEST(DecodePngDataUrl, TakesOnlyCanonicalPngAddressesWithinTheLimit) {
  // Payloads of the largest and of a too large text that are both valid base64.
  std::string largest(kBadgeTextLimit - 1 - kPrefix.size(), 'A');
  // 39,999 + 3 - 22 = 39,980 characters, a multiple of four, so this text can be refused for its
  // length alone. The largest payload has 39,976, which makes a text of 39,998 bytes.
  std::string tooLarge(kBadgeTextLimit + 3 - kPrefix.size(), 'A');
  ASSERT_EQ(largest.size() % 4, 0u);
  ASSERT_EQ(tooLarge.size() % 4, 0u);
  // An absent `bytes` means refused. The prefix alone is accepted and gives an empty string, which
  // differs from a refusal.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"21 bytes", std::string(kPrefix.substr(0, 21)), std::nullopt},
      {"22 bytes: the prefix alone", std::string(kPrefix), std::string()},
      {"plain", std::string(kPrefix) + "iVBORw==", std::string("\x89PNG", 4)},
      {"39,998 bytes", std::string(kPrefix) + largest, std::string(largest.size() / 4 * 3, '\0')},
      {"39,999 bytes (no length of four)", std::string(kPrefix) + largest + "A", std::nullopt},
      {"40,000 bytes", std::string(kPrefix) + largest + "AA", std::nullopt},
      {"40,002 bytes of valid base64", std::string(kPrefix) + tooLarge, std::nullopt},
      {"prefix in other case", "data:image/PNG;base64,iVBORw==", std::nullopt},
      {"another type", "data:image/jpeg;base64,iVBORw==", std::nullopt},
      {"'=' inside", std::string(kPrefix) + "iV=BORw=", std::nullopt},
      {"missing fill", std::string(kPrefix) + "iVBORw", std::nullopt},
      {"stray bits in the last character", std::string(kPrefix) + "iVBORx==", std::nullopt},
      {"url-safe alphabet", std::string(kPrefix) + "-_-_", std::nullopt},
      {"white space", std::string(kPrefix) + "iVBO Rw==", std::nullopt},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> in;
    if (c.text) in = *c.text;
    EXPECT_EQ(decodePngDataUrl(in), c.bytes) << c.name;
  }
}

TEST(DrawCountBadge, PixelsOfEachLayout) {
  struct Case {
    uint64_t count;
    // For "10" this pixel is disc: the first digit covers columns 9 to 14 and the gap 15 and 16.
    // With one or three characters the middle glyph lies over it.
    Rgba centre;  // pixel (15, 15)
    // Both ends are inclusive: one digit is 3 * 4 = 12 wide and 5 * 4 = 20 high, hence 10..21 and
    // 6..25.
    int left, right, top, bottom;  // the ink's bounds
  } cases[] = {
      {1, kInk, 10, 21, 6, 25},   {7, kInk, 10, 21, 6, 25},    {10, kDisc, 9, 22, 11, 20},
      {100, kInk, 5, 26, 11, 20}, {1234, kInk, 5, 26, 11, 20},
  };
  for (const Case& c : cases) {
    BadgePixels px = drawCountBadge(c.count);
    EXPECT_EQ(at(px, 0, 0), kClear) << c.count;
    EXPECT_EQ(at(px, 0, 15), kClear) << c.count;  // 15.51 from the centre: outside
    EXPECT_EQ(at(px, 1, 15), kDisc) << c.count;
    EXPECT_EQ(at(px, 15, 15), c.centre) << c.count;
    // Starts inverted, so a badge without ink keeps 32 and -1 and fails the comparison.
    int left = 32, right = -1, top = 32, bottom = -1;
    for (int y = 0; y < kBadgeSize; ++y) {
      for (int x = 0; x < kBadgeSize; ++x) {
        Rgba p = at(px, x, y);
        // The disc and the glyphs have hard edges, so no blended colour may appear.
        ASSERT_TRUE(p == kClear || p == kDisc || p == kInk) << c.count << " " << x << "," << y;
        if (p != kInk) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    EXPECT_EQ((std::array{left, right, top, bottom}),
              (std::array{c.left, c.right, c.top, c.bottom}))
        << c.count;
  }
  // Glyph 7 at scale 4: its top row is inked across all three cells.
  BadgePixels seven = drawCountBadge(7);
  for (int y = 6; y <= 9; ++y) {
    for (int x = 10; x <= 21; ++x) EXPECT_EQ(at(seven, x, y), kInk) << x << "," << y;
  }
  // "99+" is drawn alike for every count from 100 on.
  EXPECT_EQ(drawCountBadge(100), drawCountBadge(1234));
}

TEST(LoadBadgePicture, OnlyPngsThatDecodeTo32By32) {
  // Four different channel values, so a swapped order or a lost alpha shows up.
  std::string png = solid(32, 32, "png", 0x11223380);
  auto loaded = loadBadgePicture(png);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(at(*loaded, 31, 31), (Rgba{0x11, 0x22, 0x33, 0x80}));

  // The first 24 bytes promise a 32 x 32 PNG; the rest is not a picture.
  std::string header = png.substr(0, 24) + std::string(200, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"64 x 64", solid(64, 64, "png", 0xff0000ff)},
      {"jpeg", solid(32, 32, "jpeg", 0xff0000ff)},
      {"a PNG header and no picture", header},
      {"the first 24 bytes", png.substr(0, 24)},
      {"empty", ""},
  };
  // The cut-off and the garbled picture both begin with a correct header, so a check of the size
  // fields alone would let them through.
  for (const Case& c : refused) EXPECT_FALSE(loadBadgePicture(c.bytes)) << c.name;
}

TEST(BadgeFor, ThePagePictureElseTheDrawnCount) {
  std::string png = solid(32, 32, "png", 0x0000ffff);
  EXPECT_EQ(at(badgeFor(png, 3), 0, 0), (Rgba{0, 0, 255, 255}));
  // A valid PNG of the wrong size must fall back to the count just as a missing one does.
  EXPECT_EQ(badgeFor(solid(16, 16, "png", 0x0000ffff), 3), drawCountBadge(3));
  EXPECT_EQ(badgeFor(std::nullopt, 42), drawCountBadge(42));
}

TEST(BadgedIcon, TheBadgeSitsAtTheLowerRightOverTheIcon) {
  // Twice the size asked for below, so the icon has to be scaled by one half.
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
  gdk_pixbuf_fill(icon, 0x336699ff);
  GdkPixbuf* out = badgedIcon(icon, 64, drawCountBadge(1));
  ASSERT_EQ(gdk_pixbuf_get_width(out), 64);
  auto pixel = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(out) + y * gdk_pixbuf_get_rowstride(out) + x * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  constexpr Rgba kIcon{0x33, 0x66, 0x99, 0xff};
  EXPECT_EQ(pixel(0, 0), kIcon);
  EXPECT_EQ(pixel(32, 32), kIcon);  // the badge's clear corner
  // The badge starts at 64 - 32 = 32, so its pixel (15, 15) lands on (47, 47).
  EXPECT_EQ(pixel(32 + 15, 32 + 15), kInk);
  EXPECT_EQ(pixel(32 + 1, 32 + 15), kDisc);
  g_object_unref(out);
  g_object_unref(icon);
}

TEST(BadgeDescription, CarriesTheFullCount) {
  // 1234 is drawn as "99+" on the disc, but the text must keep the number.
  EXPECT_EQ(badgeDescription(1234), "확인하지 않은 알림 1234개");
}

}  // namespace
}  // namespace brevant::shell
