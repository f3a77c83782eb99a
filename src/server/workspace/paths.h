// Paths into a work folder and the files they name. A relative path from the page is
// checked by name first (relativeFile); every file or folder is then opened beneath the
// work folder's open descriptor without following a link, and read through that
// descriptor, so a path element swapped for a link between a check and a read can never
// lead outside the work folder. Nothing here writes.
#pragma once

#include <array>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/problem.h"
#include "base/value.h"

namespace brevant {

inline constexpr int64_t kRelativePathMax = 1500;  // UTF-16 units
inline constexpr size_t kLargeFileBytes = 10485760;  // 10 MiB: bigger files are not read
inline constexpr size_t kTextPreviewBytes = 524288;  // 512 KiB
inline constexpr size_t kTextPreviewLines = 6000;
inline constexpr size_t kWalkLimit = 10000;  // folder entries one walk reads

// The Problem code of an entry that does not exist, so callers can tell it from others.
inline constexpr std::string_view kMissingCode = "missing";

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha(std::string_view bytes);

// The names of folders that tools fill (dependencies, builds, caches, virtual
// environments, the git folder), compared exactly: a walk does not enter them.
inline constexpr std::array<std::string_view, 11> generatedFolders = {
    "node_modules", ".git",  ".local",   ".next",       ".venv", "venv",
    "dist",         "build", "coverage", "__pycache__", "target"};

// True when the name is one of generatedFolders.
bool isGeneratedFolder(std::string_view name);

// The relative path the value names, elements joined by "/" ("\" counts as "/"); "" for an
// absent value or empty text, which name the work folder itself. Refuses a value that is
// no text, is longer than 1,500 UTF-16 units or starts with a separator, and a path with an
// element that is empty, ".", "..", ".git" in any letter case, or holds a control
// character.
Result<std::string> relativeFile(const Value& value);

// The work folder's real path and a descriptor on it that later opens start from.
struct WorkRoot {
  std::string path;
  UniqueFd fd;
};
Result<WorkRoot> openWorkRoot(const std::string& folder);

// How openBeneath resolves a path: with openat2 where the kernel has it (one call that
// refuses links and escapes itself), or one element at a time with O_NOFOLLOW.
enum class Resolve { Automatic, PerElement };

// Opens the entry `relative` (accepted by relativeFile; "" is the root itself) beneath
// `root` with `flags` (O_CLOEXEC and O_NOFOLLOW are added). A link anywhere on the way,
// the last element included, is refused; with O_PATH the last element may be any kind of
// entry, which the caller then checks with fstat. A missing element gives the system's
// error with kMissingCode.
Result<UniqueFd> openBeneath(const WorkRoot& root, const std::string& relative, int flags,
                             Resolve how = Resolve::Automatic);

// The path of the entry the value names under the work folder's real path, after every
// element on the way was found to be no link. With allowMissing, elements from the first
// missing one on are joined unchecked.
Result<std::string> safeFile(const std::string& folder, const Value& relative, bool allowMissing);

// The text of the bytes: UTF-16 after its byte-order mark, else UTF-8 without a zero byte
// (a UTF-8 byte-order mark is dropped). False when the bytes are not text.
struct DecodedText {
  std::string text;
  bool ok = false;
};
DecodedText decodeText(std::string_view bytes);

// The file record of the regular file `relative` under the work folder: kind "large",
// "image", "text" or "binary" (or "missing" when allowMissing and it does not exist). The
// file is read through one descriptor opened without following links or waiting on a
// pipe; a size, time or identity that changed during the read refuses it.
Result<Value> readFileRecord(const std::string& folder, const std::string& relative,
                             bool allowMissing);

// One entry of a folder read through its descriptor.
// The regular files of the work folder, depth first, as relative paths; links, ".git",
// generated folders and (unless hidden) names starting with "." are skipped. Stops after
// kWalkLimit entries (every entry read counts) with stopped set.
struct WalkResult {
  std::vector<std::string> files;
  bool stopped = false;
};
Result<WalkResult> walk(const std::string& folder, bool hidden, size_t limit = kWalkLimit);

}  // namespace brevant
