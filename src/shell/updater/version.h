// Semantic versions as release manifests and packages announce them. A version text comes
// from outside (the update endpoint) and reaches update.log and the page, so only plain
// semantic-version text is accepted: ASCII, at most 64 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::shell {

inline constexpr size_t kMaxVersionBytes = 64;

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
};

// MAJOR.MINOR.PATCH with an optional "-" pre-release and "+" build part, numbers without
// leading zeros; none for anything else or a text longer than kMaxVersionBytes.
std::optional<SemVer> parseVersion(std::string_view text);

// Precedence: negative, zero or positive as a is lower than, equal to or higher than b
// (build parts do not count).
int compareVersions(const SemVer& a, const SemVer& b);

}  // namespace brevant::shell
