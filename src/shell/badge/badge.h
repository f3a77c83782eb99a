// The badge that marks the shell's window while notifications are unread: the page's own
// 32 x 32 picture (one for a dark and one for a light desktop) or a disc with the count
// drawn here, laid over the lower right corner of the window's icon.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::shell {

inline constexpr int kBadgeSize = 32;
// The data address of a page picture is at most this many bytes long.
inline constexpr size_t kBadgeTextLimit = 39999;

// 32 x 32 pixels of 4 bytes each, blue, green, red, alpha, rows from top to bottom: the
// byte order of an ARGB word on a little-endian machine, as X11 window icons hold them.
using BadgePixels = std::array<uint8_t, kBadgeSize * kBadgeSize * 4>;

// The bytes of a "data:image/png;base64," address of at most kBadgeTextLimit bytes, in
// canonical base64 only (the prefix exact in case, "=" only as the final fill, no stray
// bits); nothing for anything else. The bytes are not examined.
std::optional<std::string> decodePngDataUrl(std::optional<std::string_view> text);

// The count on a disc: one digit large, two digits small, "99+" from 100 on.
BadgePixels drawCountBadge(uint64_t count);

// The page's picture as pixels, read by the PNG loader alone; nothing unless it decodes
// as a PNG of exactly 32 x 32.
std::optional<BadgePixels> loadBadgePicture(std::string_view png);

// The badge for a count: the page's picture when it is usable, else the drawn one.
BadgePixels badgeFor(const std::optional<std::string>& picture, uint64_t count);

// A copy of the icon (size x size) with the badge over its lower right corner; the caller
// owns the result.
GdkPixbuf* badgedIcon(GdkPixbuf* icon, int size, const BadgePixels& badge);

// The window's accessible description while the count is unread.
std::string badgeDescription(uint64_t count);

}  // namespace brevant::shell
