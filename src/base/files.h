// Files written the way long-lived state must be: new files are created 0600 and folders
// 0700 with their mode (never chmod after the fact), a replaced file is written to a
// temporary file in the same folder, synced and renamed over the old one, so a crash or a
// failed write leaves the old file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace brevant {

// An open file descriptor, closed when its owner goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `relative` beneath the folder open as `folder` with openat2, refusing every
// symbolic link on the way (the last element included) and every way out of the folder;
// O_CLOEXEC and O_NOFOLLOW are added to flags. A lookup that a rename elsewhere raced is
// tried again a few times. On failure the errno: ENOSYS or EPERM where the kernel offers no
// openat2, ELOOP for a link, EXDEV for a way out.
std::expected<UniqueFd, int> openat2Beneath(int folder, const std::string& relative, int flags);

// Creates the folder and its missing parents with mode 0700 (existing ones are left as
// they are).
Result<> makeDirs(const std::string& path);

// Takes the group's and others' rights away from an existing folder (0755 becomes 0700);
// the owner's rights and the folder's contents are left as they are.
Result<> makeFolderPrivate(const std::string& path);

// Writes data to a temporary file beside path (path + tempSuffix; a fresh ".tmp-<uuid>"
// when tempSuffix is empty), syncs it, renames it over path and syncs the folder. On any
// failure the temporary file is removed and path is untouched.
Result<> replaceFile(const std::string& path, std::string_view data,
                     std::string_view tempSuffix = {});

// Creates path exclusively (fails when anything is there, links included) with mode 0600,
// writes data and syncs it. A failed write removes the half-written file.
Result<> createExclusive(const std::string& path, std::string_view data);

// createExclusive of the pieces written one after the other, without joining them first.
// The folder is not synced: the caller makes the name durable itself (with the rename that
// follows, say).
Result<> createExclusive(const std::string& path, const std::vector<std::string>& pieces);
Result<> createExclusive(const std::string& path, const std::vector<std::string_view>& pieces);

// Creates or truncates path with mode 0600 (a link at path is refused), writes data and
// syncs it. Used for files that are overwritten in place.
Result<> writeFile(const std::string& path, std::string_view data);

// Reads the whole file; refuses a symbolic link at path when noFollow is set, and a file
// larger than limit bytes.
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX,
                             bool noFollow = false);

// A whole file and when it was last modified, to the nanosecond.
struct TimedFile {
  std::string text;
  timespec modified{};
};

// Reads the whole regular file at path and its modification time, both from the one open
// file; nullopt when nothing is at path, a failure for anything else (a folder included).
Result<std::optional<TimedFile>> readFileWithTime(const std::string& path);

// Copies the file's bytes to `to` (created 0600, or truncated; a link there is refused),
// making `to`'s missing folders; copying a file onto itself changes nothing.
Result<> copyFile(const std::string& from, const std::string& to);

// One entry of a folder: its name and whether it is a folder itself (a link to a folder is
// not).
// What a folder entry is; a link is never followed to find out.
enum class EntryKind { Folder, File, Link, Other };
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  bool folder() const { return kind == EntryKind::Folder; }
};

// The entries of the open folder but "." and "..", in the order the system gives them; the
// kind comes from the entry itself (fstatat, not following links, only when the file system
// does not say). "open <shownPath>: ..." or "read <shownPath>: ..." when the system refuses.
Result<std::vector<FolderEntry>> listFolderAt(int folder, const std::string& shownPath);
// The entries of the folder at the path, sorted by name (see listFolderAt).
Result<std::vector<FolderEntry>> listFolder(const std::string& path);

// True when the file system reports anything at path (file, folder, or a link).
bool fileExists(const std::string& path);
bool isDir(const std::string& path);
// The absolute form of the path with every symbolic link resolved, or the system's error
// (also when the path does not exist).
Result<std::string> realpath(const std::string& path);
// When the file at path (followed if a link) was last modified, in Unix milliseconds;
// nullopt when the file system cannot tell.
std::optional<int64_t> modifiedMillis(const std::string& path);
// Removes a file; a missing file is no error.
Result<> removeFile(const std::string& path);
// Renames from over to (both in the same file system).
Result<> renameFile(const std::string& from, const std::string& to);
// renameFile for callers that act on the kind of failure: 0, or the errno of the failure.
int renameErrno(const std::string& from, const std::string& to);
// Syncs a file or folder to disk.
Result<> syncPath(const std::string& path);

// The folder part of a path ("." when it has none) and the last element.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// The last element of a path in which "/" and "\" both separate; trailing separators are
// dropped first ("" for an empty path). For names that came from another system.
std::string lastElement(std::string_view path);
// Joins two path pieces with exactly one "/".
std::string joinPath(std::string_view a, std::string_view b);
// The path with "." and ".." parts resolved and repeated "/" folded, without looking at
// the disk ("." for an empty result; ".." above the root of an absolute path is dropped).
std::string cleanPath(std::string_view p);
// The file: URI of an absolute path: every byte but the unreserved ones and "/"
// percent-encoded, so spaces, "%" and non-ASCII names survive any URI reader.
std::string fileURI(std::string_view path);
// True when path is root itself or lies below it, compared element by element after
// cleanPath, with letter case significant; an absolute and a relative path never match.
bool inside(std::string_view root, std::string_view path);

}  // namespace brevant
