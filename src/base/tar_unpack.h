// Unpacking a tarball (a gzip-compressed tar whose entries sit under one top folder, like an
// npm package's `package/` or an application package's) into an empty folder, refusing
// every entry that could place something outside it or something other than plain files,
// folders and links inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant {

// The Problem code of an archive refused for its content (as opposed to a read or write
// failure).
inline constexpr std::string_view kArchiveRefused = "ARCHIVE_REFUSED";

struct UnpackLimits {
  uint64_t maxEntries = 100'000;
  uint64_t maxBytes = uint64_t{4} << 30;  // the files' contents together
};

// Unpacks the tarball into `folder` (which exists and is empty), dropping the top folder
// of every name. Files are created 0700 when the entry has any execute bit, else 0600;
// folders 0700. Refused (kArchiveRefused): absolute names, ".." in a name, symbolic links
// that are absolute or climb out of the folder, hard links, devices, FIFOs, sockets, a
// name met twice, and archives past the limits. Nothing is created through a link.
Result<> unpackTarball(const std::string& tarball, const std::string& folder,
                       const UnpackLimits& limits = {});
// The same for a tarball held in memory.
Result<> unpackTarballBytes(std::string_view tarball, const std::string& folder,
                            const UnpackLimits& limits = {});

// The content of the regular file `name` (below the top folder) of a tarball held in
// memory, at most `maxBytes` of it; none when the tarball has no such file. Nothing is
// written anywhere.
Result<std::optional<std::string>> tarballFile(std::string_view tarball, std::string_view name,
                                               size_t maxBytes);

}  // namespace brevant
