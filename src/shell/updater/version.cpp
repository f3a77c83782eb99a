/*
 * Parses semantic-version text strictly and orders two parsed versions. parseVersion cuts the text
 * into core, pre-release and build part, checks each piece with the helpers below and keeps all
 * but the build part; a text that breaks a single rule gives no version at all. compareVersions
 * relies on that strictness when it orders the pre-release identifiers.
 */
#include "shell/updater/version.h"

#include <charconv>

namespace brevant::shell {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// from_chars reports a number over 64 bits as an error, so 18446744073709551616 gives none, as do
// "" and "01"; "0" passes.
std::optional<uint64_t> number(std::string_view s) {
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, "1..2" giving "1", "" and "2" and an empty text one empty piece, so that
// the callers can refuse them.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t end = s.find(by, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) return out;
    i = end + 1;
  }
}

}  // namespace

std::optional<SemVer> parseVersion(std::string_view text) {
  if (text.size() > kMaxVersionBytes) return std::nullopt;
  std::string_view core = text;
  std::string_view pre, build;
  bool hasPre = false, hasBuild = false;
  // The build part is cut first because it may hold a "-" itself: "1.0.0+a-b" has no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    hasBuild = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    hasPre = true;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // hasPre tells "1.0.0-" from "1.0.0": the first has one empty identifier and is refused.
  if (hasPre) {
    for (std::string_view id : split(pre, '.')) {
      if (!isIdentifier(id) || (isDigits(id) && !number(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  if (hasBuild) {
    for (std::string_view id : split(build, '.')) {
      if (!isIdentifier(id)) return std::nullopt;
    }
  }
  return v;
}

int compareVersions(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return cmp(b.prerelease.size() == 0 ? 0 : 1, a.prerelease.size() == 0 ? 0 : 1);
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = isDigits(x), yn = isDigits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so 9 comes before 10, which plain
      // text order would reverse.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal the longer list is higher: alpha comes before alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace brevant::shell
