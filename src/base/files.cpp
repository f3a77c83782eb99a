#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/text.h"

namespace brevant {
namespace {

std::unexpected<Problem> fileFail(std::string_view what, const std::string& path, int e) {
  // O_NOFOLLOW reports a link at path as ELOOP, which otherwise means a loop of links.
  struct stat st;
  if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        Problem{ErrorKind::Invalid, std::string(what) + " " + path + ": is a symbolic link", {}});
  }
  return sysFail(what, path, e);
}

// A fresh ".tmp-<uuid v4>" suffix from the kernel's random source.
std::string tempSuffix() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: the pid and a clock keep the name unique enough for O_EXCL,
      // which refuses a collision anyway.
      uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(::time(nullptr));
      for (size_t i = got; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
      break;
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string s = ".tmp-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// Writes everything; 0 or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes the pieces one after the other, syncs and closes fd (closed in every case); 0 or
// the errno of the failure.
template <typename Pieces>
int writeSyncClosePieces(int fd, const Pieces& pieces) {
  int e = 0;
  for (std::string_view data : pieces) {
    if (e == 0) e = writeAll(fd, data);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  return e;
}

int writeSyncClose(int fd, std::string_view data) {
  return writeSyncClosePieces(fd, std::array<std::string_view, 1>{data});
}

// Syncs the folder that holds path. Some file systems cannot sync a folder (EINVAL);
// that is no failure.
int syncFolderOf(const std::string& path) {
  std::string dir = dirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) e = errno;
  ::close(fd);
  return e;
}

std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::expected<UniqueFd, int> openat2Beneath(int folder, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN tells that a rename elsewhere raced the lookup; a few tries get past ordinary
  // activity, and a folder renamed without pause gets the error instead of a loop.
  for (int tries = 1;; ++tries) {
    long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    if (e == EINTR || (e == EAGAIN && tries < 100)) continue;
    return std::unexpected(e);
  }
}

Result<> makeDirs(const std::string& path) {
  if (path.empty()) return fail("create folder: empty path");
  std::string p(trimTrailingSlashes(path));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileFail("create folder", p, ENOTDIR);
  }
  std::string parent = dirName(p);
  if (parent != p && parent != ".") {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    int e = errno;
    // Created meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fileFail("create folder", p, e);
  }
  return {};
}

Result<> makeFolderPrivate(const std::string& path) {
  // The mode is read and changed through one descriptor, so both concern the same folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileFail("open folder", path, errno);
  struct stat st;
  int e = 0;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    e = errno;
  }
  ::close(fd);
  if (e != 0) return fileFail("restrict folder", path, e);
  return {};
}

Result<> replaceFile(const std::string& path, std::string_view data, std::string_view suffix) {
  if (path.empty()) return fail("write file: empty path");
  std::string tmp = path + (suffix.empty() ? tempSuffix() : std::string(suffix));
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Nothing of ours to remove when the create fails: whatever is there is someone else's.
  if (fd < 0) return fileFail("write file", tmp, errno);
  if (int e = writeSyncClose(fd, data); e != 0) {
    ::unlink(tmp.c_str());
    return fileFail("write file", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fileFail("replace file", path, e);
  }
  // Past the rename path holds the new file; a failed folder sync means only that the
  // rename may not survive a crash, and is reported as such.
  if (int e = syncFolderOf(path); e != 0) return fileFail("sync folder of", path, e);
  return {};
}

Result<> createExclusive(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileFail("create file", path, errno);
  if (int e = writeSyncClose(fd, data); e != 0) {
    ::unlink(path.c_str());
    return fileFail("write file", path, e);
  }
  // The name itself becomes durable with the folder; the file is whole either way, so a
  // failure here is not reported (the caller could not retry a create that succeeded).
  syncFolderOf(path);
  return {};
}

Result<> createExclusive(const std::string& path, const std::vector<std::string>& pieces) {
  return createExclusive(path, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

Result<> createExclusive(const std::string& path, const std::vector<std::string_view>& pieces) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileFail("create file", path, errno);
  if (int e = writeSyncClosePieces(fd, pieces); e != 0) {
    ::unlink(path.c_str());
    return fileFail("write file", path, e);
  }
  return {};
}

Result<> writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileFail("write file", path, errno);
  if (int e = writeSyncClose(fd, data); e != 0) return fileFail("write file", path, e);
  return {};
}

namespace {

// Reads the whole regular file open at fd (named path in failures), refusing more than
// limit bytes; its status goes to *st.
Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit, struct stat* st) {
  if (::fstat(fd, st) != 0) return fileFail("read file", path, errno);
  if (S_ISDIR(st->st_mode)) return fileFail("read file", path, EISDIR);
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(
        Problem{ErrorKind::Invalid, "read file " + path + ": not a regular file", {}});
  }
  auto tooLarge = [&] {
    return std::unexpected(
        Problem{ErrorKind::Invalid,
                "read file " + path + ": larger than " + std::to_string(limit) + " bytes",
                {}});
  };
  if (static_cast<uint64_t>(st->st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st->st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileFail("read file", path, errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) return tooLarge();  // it grew
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit, bool noFollow) {
  // O_NONBLOCK keeps a named pipe at path from blocking the open; only regular files are
  // read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fileFail("read file", path, errno);
  UniqueFd closer(fd);
  struct stat st;
  return readOpenFile(fd, path, limit, &st);
}

Result<std::optional<TimedFile>> readFileWithTime(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fileFail("read file", path, errno);
  }
  UniqueFd closer(fd);
  struct stat st;
  auto text = readOpenFile(fd, path, SIZE_MAX, &st);
  if (!text) return std::unexpected(std::move(text.error()));
  return TimedFile{std::move(*text), st.st_mtim};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> realpath(const std::string& path) {
  // A NUL byte would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    return fail("realpath: " + errnoText(EINVAL));
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    return fail("realpath " + path + ": " + errnoText(errno));
  }
  return std::string(resolved.get());
}

std::optional<int64_t> modifiedMillis(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fileFail("remove file", path, errno);
  }
  return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fileFail("rename file", from + " to " + to, errno);
  }
  return {};
}

int renameErrno(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<> syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileFail("sync", path, errno);
  int e = 0;
  if (::fsync(fd) != 0 && !(errno == EINVAL)) e = errno;
  ::close(fd);
  if (e != 0) return fileFail("sync", path, e);
  return {};
}

std::string dirName(std::string_view path) {
  std::string_view p = trimTrailingSlashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  p = p.substr(0, slash);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? "/" : std::string(p);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = trimTrailingSlashes(path);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

std::string fileURI(std::string_view path) { return "file://" + percentEncode(path, "-._~/"); }

std::string cleanPath(std::string_view p) {
  bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return sysFail("open", from, errno);
  struct stat src;
  if (::fstat(in.get(), &src) != 0) return sysFail("open", from, errno);
  if (auto made = makeDirs(dirName(to)); !made) return made;
  // Truncating the source itself (the same file under two names) would lose it.
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return {};
  }
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return sysFail("create", to, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", from, errno);
    }
    if (n == 0) break;
    if (int e = writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n))); e != 0) {
      return sysFail("write", to, e);
    }
  }
  if (::close(out.release()) != 0) return sysFail("write", to, errno);
  return {};
}

Result<std::vector<FolderEntry>> listFolderAt(int folder, const std::string& shownPath) {
  // fdopendir takes the descriptor over, so it gets its own copy.
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return sysFail("open", shownPath, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int e = errno;
    ::close(copy);
    return sysFail("open", shownPath, e);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  ::rewinddir(dir);
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return sysFail("read", shownPath, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    EntryKind kind = type == DT_DIR   ? EntryKind::Folder
                     : type == DT_REG ? EntryKind::File
                     : type == DT_LNK ? EntryKind::Link
                                      : EntryKind::Other;
    entries.push_back({std::string(name), kind});
  }
  return entries;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return sysFail("open", path, errno);
  auto entries = listFolderAt(folder.get(), path);
  if (!entries) return entries;
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

bool inside(std::string_view root, std::string_view path) {
  std::string base = cleanPath(root);
  std::string target = cleanPath(path);
  if (base.starts_with('/') != target.starts_with('/')) return false;
  auto elements = [](const std::string& p) {
    std::vector<std::string_view> out;
    std::string_view rest = p;
    while (!rest.empty()) {
      size_t cut = rest.find('/');
      std::string_view piece = rest.substr(0, cut);
      if (!piece.empty() && piece != ".") out.push_back(piece);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return out;
  };
  auto a = elements(base);
  auto b = elements(target);
  // The root's elements must all be the path's first elements; after cleanPath a ".." can
  // only lead a relative path, so one left in the path's rest climbs above the root.
  if (a.size() > b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return a.size() == b.size() || b[a.size()] != "..";
}

}  // namespace brevant
