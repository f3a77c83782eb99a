/*
 * Turns a page picture or an unread count into a 32 x 32 badge and lays it over an icon. A data
 * address is checked and decoded to PNG bytes, which badgeFor tries to load as pixels; when that
 * yields nothing it draws the count instead. Pixels travel in BadgePixels as blue, green, red,
 * alpha, whereas GdkPixbuf uses red first, so the order is swapped on the way in and again on the
 * way out.
 */
#include "shell/badge/badge.h"

#include <cmath>

#include "base/clock.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

// A 3 x 5 font, fifteen cells per glyph, rows of three from the top, '1' inked: glyph 0 is
// the plus sign, glyph d + 1 the digit d.
constexpr std::string_view kFont =
    "000010111010000111101101101111010110010010111111001111100111111001111001111101101111001001"
    "111100111001111111100111101111111001010010010111101111101111111101111001111";

// Takes red first but stores blue first. There is no bounds check: x and y must lie in 0..31.
// Pixel (1, 2) starts at byte (2 * 32 + 1) * 4 = 260.
void paint(BadgePixels& px, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  size_t at = static_cast<size_t>(y * kBadgeSize + x) * 4;
  px[at] = b;
  px[at + 1] = g;
  px[at + 2] = r;
  px[at + 3] = a;
}

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<std::string> decodePngDataUrl(std::optional<std::string_view> text) {
  if (!text || text->size() < kPngDataPrefix.size() || text->size() > kBadgeTextLimit ||
      !text->starts_with(kPngDataPrefix)) {
    return std::nullopt;
  }
  std::string_view payload = text->substr(kPngDataPrefix.size());
  // For an empty payload or one of '=' alone, find_last_not_of answers npos, and npos + 1 wraps to
  // 0, so the body is empty. An '=' further inside stays in the body and is refused by the loop.
  std::string_view body = payload.substr(0, payload.find_last_not_of('=') + 1);
  for (char c : body) {
    if (!base64Char(c)) return std::nullopt;
  }
  auto bytes = decodeBase64(payload);
  // Canonical text only: the bytes must encode back to exactly the payload, which refuses
  // set bits below the last full byte.
  if (!bytes || base64(*bytes) != payload) return std::nullopt;
  return bytes;
}

BadgePixels drawCountBadge(uint64_t count) {
  BadgePixels px{};
  for (int y = 0; y < kBadgeSize; ++y) {
    for (int x = 0; x < kBadgeSize; ++x) {
      // The centre lies between pixels 15 and 16. Pixels outside the disc keep the zeros of px{}
      // and so stay transparent.
      if (std::hypot(x - 15.5, y - 15.5) < 15.5) paint(px, x, y, 245, 245, 245, 255);
    }
  }
  std::string text = count < 100 ? std::to_string(count) : "99+";
  int n = static_cast<int>(text.size());
  int s = n == 1 ? 4 : 2;
  // A glyph is 3 cells wide plus 1 cell of gap, without a gap after the last: 4n - 1 cells. "7" at
  // scale 4 is 12 pixels wide and starts at 10; "99+" at scale 2 is 22 wide and starts at 5.
  int x0 = (kBadgeSize - s * (4 * n - 1)) / 2;
  int y0 = (kBadgeSize - 5 * s) / 2;
  for (int i = 0; i < n; ++i) {
    char ch = text[static_cast<size_t>(i)];
    // '+' is the one character that is no digit and takes glyph 0; '7' takes glyph 8, whose cells
    // start at 120.
    size_t glyph = ch >= '0' && ch <= '9' ? static_cast<size_t>(ch - '0') + 1 : 0;
    int start = x0 + 4 * s * i;
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (kFont[glyph * 15 + static_cast<size_t>(r * 3 + c)] != '1') continue;
        for (int dy = 0; dy < s; ++dy) {
          for (int dx = 0; dx < s; ++dx)
            paint(px, start + c * s + dx, y0 + r * s + dy, 25, 25, 25, 255);
        }
      }
    }
  }
  return px;
}

std::optional<BadgePixels> loadBadgePicture(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr);
  // The loader must be closed before its last reference goes, even after a failed write, so the
  // call stands ahead of the && and cannot be skipped.
  read = gdk_pixbuf_loader_close(loader, nullptr) && read;
  // The picture belongs to the loader, so its pixels are copied out before the loader is released.
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<BadgePixels> out;
  if (picture && gdk_pixbuf_get_width(picture) == kBadgeSize &&
      gdk_pixbuf_get_height(picture) == kBadgeSize &&
      gdk_pixbuf_get_colorspace(picture) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(picture) == 8) {
    BadgePixels px{};
    int channels = gdk_pixbuf_get_n_channels(picture);
    bool alpha = gdk_pixbuf_get_has_alpha(picture);
    // Rows may be padded, so they are stepped by the stride and not by width times channels.
    int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* data = gdk_pixbuf_read_pixels(picture);
    for (int y = 0; y < kBadgeSize; ++y) {
      for (int x = 0; x < kBadgeSize; ++x) {
        const guchar* p = data + y * stride + x * channels;
        // Without alpha a pixel has no fourth byte of its own; it counts as opaque.
        paint(px, x, y, p[0], p[1], p[2], alpha ? p[3] : 255);
      }
    }
    out = px;
  }
  g_object_unref(loader);
  return out;
}

BadgePixels badgeFor(const std::optional<std::string>& picture, uint64_t count) {
  if (picture) {
    if (auto loaded = loadBadgePicture(*picture)) return *loaded;
  }
  return drawCountBadge(count);
}

GdkPixbuf* badgedIcon(GdkPixbuf* icon, int size, const BadgePixels& badge) {
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  // A new pixbuf's memory is not initialised, and the icon is blended over what is there.
  gdk_pixbuf_fill(out, 0);
  gdk_pixbuf_composite(
      icon, out, 0, 0, size, size, 0, 0, static_cast<double>(size) / gdk_pixbuf_get_width(icon),
      static_cast<double>(size) / gdk_pixbuf_get_height(icon), GDK_INTERP_BILINEAR, 255);
  // The badge as an RGBA picture of its own, laid over the corner with its alpha.
  GdkPixbuf* mark = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kBadgeSize, kBadgeSize);
  guchar* dst = gdk_pixbuf_get_pixels(mark);
  int stride = gdk_pixbuf_get_rowstride(mark);
  for (int y = 0; y < kBadgeSize; ++y) {
    for (int x = 0; x < kBadgeSize; ++x) {
      const uint8_t* p = &badge[static_cast<size_t>(y * kBadgeSize + x) * 4];
      guchar* q = dst + y * stride + x * 4;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  // At size 64 the badge starts at (32, 32). Below 32 it starts at 0 and is clipped to the icon's
  // size, not shrunk.
  int side = std::min(size, kBadgeSize);
  int at = size - side;
  gdk_pixbuf_composite(mark, out, at, at, side, side, at, at, 1.0, 1.0, GDK_INTERP_NEAREST, 255);
  g_object_unref(mark);
  return out;
}

// Carries the whole number, also where the disc shows "99+".
std::string badgeDescription(uint64_t count) {
  return std::string(kBadgeDescriptionPrefix) + std::to_string(count) +
         std::string(kBadgeDescriptionSuffix);
}

}  // namespace brevant::shell
