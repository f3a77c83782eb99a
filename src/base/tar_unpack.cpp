/*
 * Reads a gzip tar in one forward pass through libarchive and either recreates its entries in a
 * folder or picks one file's content into memory. Both unpack functions open a reader and hand it
 * to unpackOpened, which checks each name and type, opens the parent folder one component at a
 * time and creates the leaf relative to that descriptor. The entry and byte counts run over the
 * whole archive, so one pass shares one budget. The first error ends the pass, and what was
 * unpacked before it stays in the folder.
 */
#include "base/tar_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/files.h"

namespace brevant {
namespace {

// Fallback reasons for archiveError: this one when opening fails, the next when a header cannot be
// read, the last when an entry's data cannot.
constexpr std::string_view kUnreadable = "not a readable tarball";
constexpr std::string_view kDamaged = "the tarball is damaged";
constexpr std::string_view kEntryDamaged = "the entry's content is damaged";

struct ArchiveFree {
  // archive_read_free also closes an open archive, so every early return releases the reader and
  // its input.
  void operator()(archive* a) const { archive_read_free(a); }
};

// The one place that sets kArchiveRefused; read and system failures go through fail and sysFail
// without it, so callers can tell the two apart by code.
std::unexpected<Problem> refuse(std::string_view why, std::string_view name) {
  return fail(ErrorKind::Invalid,
              "refused archive entry " + std::string(name) + ": " + std::string(why),
              std::string(kArchiveRefused));
}

// What went wrong in the archive's last failed call: libarchive's own text, or `fallback`
// when it leaves none (some of its failures on damaged input set no text).
std::string archiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  if (text == nullptr || *text == '\0') return std::string(fallback);
  // The text belongs to the archive, so it is copied: the error outlives the reader that the
  // callers free on return.
  return text;
}

// The name's components without empty and "." ones.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  size_t i = 0;
  // The loop also runs for i == size, where substr still gives an empty part that is dropped.
  // "a//b/." yields "a" and "b".
  while (i <= name.size()) {
    size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

// Whether a link `depth` folders below the root pointing at `target` stays in the root.
// Only leading ".." are accepted: the folders they climb are real folders (nothing is
// created beneath a link), so the link cannot climb further than its own depth; what
// follows only descends, through links that are each held to the same rule.
bool linkStaysInside(size_t depth, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  bool descending = false;
  size_t climbs = 0;
  for (const std::string& part : components(target)) {
    if (part == "..") {
      // A ".." after a named part would climb from wherever that part leads, which may be another
      // link's target, so counting could not bound it: "lib/../../x" is refused at its first "..".
      if (descending) return false;
      ++climbs;
    } else {
      descending = true;
    }
  }
  // For "bin/cli" the depth is 1: "../lib/cli.js" climbs once and passes, "../../x" climbs twice
  // and is refused.
  return climbs <= depth;
}

// Opens (creating as needed) the folders beneath `root`, refusing any link on the way.
Result<UniqueFd> openFolders(int root, const std::vector<std::string>& parts, size_t count,
                             std::string_view name) {
  // Works on a duplicate because `current` is replaced at each level while the caller's root must
  // stay open for later entries. With a count of 0 this duplicate is the result.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return sysFail("open folder", name, errno);
  for (size_t i = 0; i < count; ++i) {
    // EEXIST is expected when an earlier entry made the folder. The name may also be a link or a
    // file by now; the open below finds that out.
    if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      return sysFail("create folder", name, errno);
    }
    auto next = openat2Beneath(current.get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) {
      // These errors come from what the archive itself placed on the path, so they count as a
      // refusal and not as a system failure.
      if (next.error() == ELOOP || next.error() == EXDEV || next.error() == ENOTDIR) {
        return refuse("a path through a link or a file", name);
      }
      return sysFail("open folder", name, next.error());
    }
    current = std::move(*next);
  }
  return current;
}

Result<> writeContent(archive* a, int fd, std::string_view name, uint64_t& total,
                      uint64_t maxBytes) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK)
      return fail("read archive " + std::string(name) + ": " + archiveError(a, kEntryDamaged));
    total += size;
    // `total` carries over from entry to entry and is checked before the block is written. A sum
    // equal to maxBytes still passes.
    if (total > maxBytes) return refuse("the archive is larger than allowed", name);
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      // Each block is written at the offset libarchive gives, since a sparse entry can leave gaps
      // between blocks. pwrite may write less than asked, so the loop advances pointer, size and
      // offset together.
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysFail("write", name, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
}

using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

ArchivePtr gzipTarReader() {
  ArchivePtr a(archive_read_new());
  // Only gzip and tar are enabled, so libarchive does not try its other compressions and formats
  // on the input.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

Result<> unpackOpened(archive* a, const std::string& folder, const UnpackLimits& limits) {
  // All later paths are resolved from this descriptor. O_NOFOLLOW makes the open fail when the
  // folder's last component is itself a link.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (root.get() < 0) return sysFail("open folder", folder, errno);
  uint64_t entries = 0, total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Anything but ARCHIVE_OK ends the unpacking, libarchive's warnings included.
    if (r != ARCHIVE_OK) return fail("read archive: " + archiveError(a, kDamaged));
    // Counts every header, also those skipped below: with maxEntries 2 the third header is
    // refused.
    if (++entries > limits.maxEntries) return refuse("too many entries", "");
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    if (name.empty() || name.front() == '/') return refuse("an absolute or empty name", name);
    auto parts = components(name);
    for (const std::string& part : parts) {
      if (part == "..") return refuse("a name with ..", name);
    }
    if (parts.size() <= 1) continue;  // the top folder itself
    parts.erase(parts.begin());
    // Tested before the type, because a hard link entry can report itself as a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return refuse("a hard link", name);
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse("a device, FIFO or socket", name);
    }
    // The folders between root and leaf: "package/bin/cli" leaves "bin", "cli" and depth 1. A
    // folder entry passes all its parts to openFolders, which creates the leaf too, so a repeated
    // folder is accepted.
    size_t depth = parts.size() - 1;
    auto parent = openFolders(root.get(), parts, type == AE_IFDIR ? parts.size() : depth, name);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (type == AE_IFDIR) continue;
    const std::string& leaf = parts.back();
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !linkStaysInside(depth, target)) {
        return refuse("a link leaving the folder", name);
      }
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) {
        if (errno == EEXIST) return refuse("a name met twice", name);
        return sysFail("create link", name, errno);
      }
      continue;
    }
    // Only the execute bits have a say; setuid, group and other bits of the archive never reach
    // the disk.
    mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0700 : 0600;
    // O_EXCL demands a new name, so a link already standing there gives EEXIST and is not
    // followed.
    UniqueFd file(::openat(parent->get(), leaf.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
      if (errno == EEXIST) return refuse("a name met twice", name);
      return sysFail("create", name, errno);
    }
    if (auto w = writeContent(a, file.get(), name, total, limits.maxBytes); !w) return w;
  }
  return {};
}

}  // namespace

Result<> unpackTarball(const std::string& tarball, const std::string& folder,
                       const UnpackLimits& limits) {
  ArchivePtr a = gzipTarReader();
  // Opening already reads the first bytes to detect the compression, so damage can surface here as
  // well as at a later header.
  if (archive_read_open_filename(a.get(), tarball.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail("open archive: " + archiveError(a.get(), kUnreadable));
  }
  return unpackOpened(a.get(), folder, limits);
}

Result<> unpackTarballBytes(std::string_view tarball, const std::string& folder,
                            const UnpackLimits& limits) {
  ArchivePtr a = gzipTarReader();
  if (archive_read_open_memory(a.get(), tarball.data(), tarball.size()) != ARCHIVE_OK) {
    return fail("open archive: " + archiveError(a.get(), kUnreadable));
  }
  return unpackOpened(a.get(), folder, limits);
}

Result<std::optional<std::string>> tarballFile(std::string_view tarball, std::string_view name,
                                               size_t maxBytes) {
  ArchivePtr a = gzipTarReader();
  if (archive_read_open_memory(a.get(), tarball.data(), tarball.size()) != ARCHIVE_OK) {
    return fail("open archive: " + archiveError(a.get(), kUnreadable));
  }
  auto wanted = components(name);
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    // Reaching the end without a match is a success holding no value, not an error.
    if (r == ARCHIVE_EOF) return std::optional<std::string>();
    if (r != ARCHIVE_OK) return fail("read archive: " + archiveError(a.get(), kDamaged));
    const char* raw = archive_entry_pathname(entry);
    auto parts = components(raw != nullptr ? raw : "");
    // The top folder may have any name: "package.json" matches "package/package.json" but not
    // "package/a/package.json". The size test must come first, as std::equal and begin() + 1 rely
    // on parts being one longer than wanted.
    if (parts.size() != wanted.size() + 1 || archive_entry_filetype(entry) != AE_IFREG ||
        !std::equal(wanted.begin(), wanted.end(), parts.begin() + 1)) {
      continue;
    }
    std::string content;
    char buf[4096];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        return fail("read archive: " + archiveError(a.get(), kEntryDamaged));
      }
      if (n == 0) return std::optional<std::string>(std::move(content));
      // Checked before appending, so content never exceeds maxBytes; exactly maxBytes is accepted.
      if (content.size() + static_cast<size_t>(n) > maxBytes) {
        return fail("archive entry " + std::string(name) + " is larger than allowed");
      }
      content.append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace brevant
