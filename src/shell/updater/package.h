// A release package: a gzip-compressed tar with one top folder holding bin/, dist/ and the
// file VERSION, signed with minisign. Its signature is checked before anything reads it;
// its VERSION binds the signed content to the version the manifest announced, so an older
// signed package served under a newer manifest is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "shell/updater/signature.h"

namespace brevant::shell {

inline constexpr std::string_view kVersionFile = "VERSION";

struct UpdateLimits {
  uint64_t manifestBytes = uint64_t{1} << 20;
  uint64_t packageBytes = uint64_t{512} << 20;
  uint64_t unpackedBytes = uint64_t{2} << 30;
  uint64_t entries = 100'000;
};

// The package's signature verifies against the key, its VERSION equals `announced`, and
// that version is higher than `running`. The error text says which check failed.
Result<> checkPackage(std::string_view package, std::string_view signature, const MinisignKey& key,
                      std::string_view announced, std::string_view running);

// The text of a VERSION file: its content without a trailing line end.
std::string versionFileText(std::string_view content);

}  // namespace brevant::shell
