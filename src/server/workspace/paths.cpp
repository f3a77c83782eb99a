/*
 * Resolves paths relative to a work folder without following links, and builds on that to describe
 * single files and to list the folder's files. A path passes three stages: relativeFile checks and
 * normalizes its text, openWorkRoot opens the folder itself, and openBeneath opens the entry from
 * that descriptor. openBeneath uses openat2 where the kernel offers it and otherwise walks element
 * by element. safeFile, readFileRecord and walk all go through these stages. Since files may
 * change while they are looked at, readFileRecord compares the file's identity, size and time
 * around the read before it answers.
 */
#include "server/workspace/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/workspace/attachments.h"
#include "server/workspace/texts.h"

namespace brevant {

namespace {

// An unexpected value converts to a Result of whatever type, so one helper serves functions that
// return strings, descriptors or records.
std::unexpected<Problem> refuse(std::string_view message) { return fail(std::string(message)); }

// The system's error on the path, marked when nothing is there.
std::unexpected<Problem> systemError(std::string_view what, std::string_view path, int e) {
  Problem p = sysFail(what, path, e).error();
  // ENOENT alone gets the code. For "a.txt/b" where a.txt is a file the system reports ENOTDIR, so
  // that stays an error even where a missing file is allowed.
  if (e == ENOENT) p.Code = kMissingCode;
  return std::unexpected(std::move(p));
}

bool missing(const Problem& p) { return p.Code == kMissingCode; }

// Element names a Linux folder can hold but a work-folder path must not use.
bool refusedElement(std::string_view element) {
  // An empty element comes from a doubled or trailing slash, as in "a//b" or "a/".
  if (element.empty() || element == "." || element == "..") return true;
  if (asciiLower(element) == ".git") return true;
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be negative
  // there and count as control characters.
  return std::any_of(element.begin(), element.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::vector<std::string_view> elements(std::string_view relative) {
  // The views point into the given text, which must outlive them. An empty path has no elements
  // and stands for the root, while "a//b" gives "a", "" and "b", so that the empty one can be
  // refused.
  std::vector<std::string_view> out;
  if (relative.empty()) return out;
  for (;;) {
    size_t cut = relative.find('/');
    out.push_back(relative.substr(0, cut));
    if (cut == std::string_view::npos) break;
    relative.remove_prefix(cut + 1);
  }
  return out;
}

std::string shown(const WorkRoot& root, std::string_view relative) {
  return relative.empty() ? root.path : joinPath(root.path, relative);
}

// openat2 is missing before Linux 5.6 and may be blocked by a seccomp filter; the
// element-by-element form does the same job there.
bool openat2Unavailable(int e) { return e == ENOSYS || e == EPERM; }

// nullopt when the kernel offers no openat2.
std::optional<Result<UniqueFd>> openWithOpenat2(const WorkRoot& root, const std::string& relative,
                                                int flags) {
  // The system call rejects an empty path, so the root is named as ".".
  std::string path = relative.empty() ? "." : relative;
  auto opened = openat2Beneath(root.fd.get(), path, flags);
  if (opened) {
    // With O_PATH|O_NOFOLLOW a link as the last element is opened as itself.
    struct stat st {};
    if ((flags & O_PATH) != 0 && ::fstat(opened->get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return refuse(kPathLinked);
    }
    return std::move(*opened);
  }
  int e = opened.error();
  // Only this outcome sends the caller to the element-by-element form; other errors are final
  // answers about the path.
  if (openat2Unavailable(e)) return std::nullopt;
  // ELOOP reports a link met on the way, EXDEV a path that would leave the root.
  if (e == ELOOP) return refuse(kPathLinked);
  if (e == EXDEV) return refuse(kPathEscapes);
  // O_DIRECTORY|O_NOFOLLOW on a link as the last element fails with ENOTDIR: the entry is
  // opened as itself to tell a link from a file.
  if (e == ENOTDIR && (flags & O_DIRECTORY) != 0) {
    // The second call has no O_DIRECTORY among its flags, so it cannot come back here and the
    // recursion ends after one step.
    auto itself = openWithOpenat2(root, relative, O_PATH);
    // Only a failure, such as the refusal of a link, replaces the first error. If the entry opens
    // it is no link, and ENOTDIR is reported below.
    if (itself && !*itself) return itself;
  }
  return systemError("open", shown(root, relative), e);
}

Result<UniqueFd> openPerElement(const WorkRoot& root, const std::string& relative, int flags) {
  auto parts = elements(relative);
  // A descriptor of its own for the root, so that replacing current on the way down never closes
  // the one held by WorkRoot.
  UniqueFd current(::openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return systemError("open", root.path, errno);
  std::string sofar;
  // The last element returns from inside the loop, so the code after it runs only for an empty
  // path.
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string name(parts[i]);
    sofar = sofar.empty() ? name : sofar + "/" + name;
    // Each element is first opened as itself (O_PATH|O_NOFOLLOW opens a link as a link),
    // so a link is told apart from a missing entry and refused.
    UniqueFd step(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step.valid()) return systemError("open", shown(root, sofar), errno);
    struct stat st {};
    if (::fstat(step.get(), &st) != 0) return systemError("stat", shown(root, sofar), errno);
    if (S_ISLNK(st.st_mode)) return refuse(kPathLinked);
    if (!last) {
      // Opening with O_PATH succeeds on a plain file too, so a file in the middle of the path has
      // to be turned away here.
      if (!S_ISDIR(st.st_mode)) return systemError("open", shown(root, sofar), ENOTDIR);
      // The move closes the parent folder; the next name is looked up from the folder just
      // checked, not from a path text.
      current = std::move(step);
      continue;
    }
    // With plain O_PATH the descriptor already held is the answer; other flags need a second open.
    if (flags == O_PATH) return step;
    // The name is looked up a second time and may have become a link since, so O_NOFOLLOW is
    // needed again; ELOOP then tells of the link.
    UniqueFd opened(::openat(current.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
      int e = errno;
      if (e == ELOOP) return refuse(kPathLinked);
      return systemError("open", shown(root, sofar), e);
    }
    return opened;
  }
  // The root itself.
  UniqueFd self(::openat(root.fd.get(), ".", flags | O_CLOEXEC));
  if (!self.valid()) return systemError("open", root.path, errno);
  return self;
}

// An inode number is unique only within its file system, so the device is compared as well.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string modifiedText(const struct stat& st) {
  using namespace std::chrono;
  // Seconds and nanoseconds are added before the conversion, so the fraction is kept as far as the
  // clock's own tick allows.
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return isoTime(TimePoint(duration_cast<TimePoint::duration>(since)));
}

// Expects a valid code point; decodeUTF16 has rejected or joined surrogates before it calls this.
// U+AC00 takes the three-byte branch and gives EA B0 80.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

DecodedText decodeUTF16(std::string_view bytes, bool littleEndian) {
  // UTF-16 units are two bytes each, so an odd length cannot be whole text. The empty result means
  // failure, since ok is set only at the end.
  if (bytes.size() % 2 != 0) return {};
  std::string out;
  out.reserve(bytes.size());
  // k is a byte offset, not a unit number. The bytes 41 00 read as little-endian give 0x0041.
  auto unit = [&](size_t k) -> char32_t {
    auto lo = static_cast<unsigned char>(bytes[k + (littleEndian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[k + (littleEndian ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    // A low surrogate may only follow a high one, which the branch below consumes together with
    // it; met here it stands alone and the text is refused.
    if (u >= 0xDC00 && u <= 0xDFFF) return {};
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return {};
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return {};
      // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes
      // over the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUTF8(out, u);
  }
  return {std::move(out), true};
}

bool validUTF8Without0(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') return false;
    utf8::Rune r = utf8::decode(bytes, i);
    // A genuine U+FFFD in the text takes three bytes, so a replacement of length 1 marks a byte
    // that could not be decoded.
    if (r.cp == utf8::kReplacement && r.len == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) {
      return false;
    }
    i += r.len;
  }
  return true;
}

// Reads the descriptor to its end, at most `limit` bytes (one more tells it grew).
Result<std::string> readAll(int fd, size_t limit, const std::string& path) {
  std::string out;
  std::array<char, 65536> buffer;
  // The last read may carry the result past the limit by up to one buffer. readFileRecord compares
  // the length with the size seen before, so a file that grew is noticed.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

// The text of a file if it may be shown as text: at most 512 KiB, decodable, 6,000 lines.
bool previewText(std::string_view bytes, std::string& text) {
  if (bytes.size() > kTextPreviewBytes) return false;
  DecodedText decoded = decodeText(bytes);
  if (!decoded.ok) return false;
  // Counts newlines plus one, so "a\nb\n" counts as three lines.
  size_t lines =
      1 + static_cast<size_t>(std::count(decoded.text.begin(), decoded.text.end(), '\n'));
  if (lines > kTextPreviewLines) return false;
  // The caller's string is touched only on success.
  text = std::move(decoded.text);
  return true;
}

Value missingRecord() { return Value::object({{"kind", "missing"}, {"text", ""}, {"size", 0}}); }

}  // namespace

std::string sha(std::string_view bytes) { return digest(bytes); }

bool isGeneratedFolder(std::string_view name) {
  return std::find(generatedFolders.begin(), generatedFolders.end(), name) !=
         generatedFolders.end();
}

Result<std::string> relativeFile(const Value& value) {
  // Null and the empty string both mean the folder itself; a value of another type is refused.
  if (value.isNull()) return std::string();
  if (!value.isString()) return refuse(kPathOutsideFolder);
  const std::string& text = value.asString();
  if (jsLen(text) > kRelativePathMax) return refuse(kPathOutsideFolder);
  // A leading backslash is refused along with the slash because backslashes become slashes below,
  // which would make the path absolute.
  if (text.starts_with('/') || text.starts_with('\\')) return refuse(kPathOutsideFolder);
  if (text.empty()) return std::string();
  std::string path = text;
  // Done before the elements are checked, so "src\..\x" is split at the backslashes and refused
  // like "src/../x".
  std::replace(path.begin(), path.end(), '\\', '/');
  for (std::string_view element : elements(path)) {
    if (refusedElement(element)) return refuse(kPathUnsupported);
  }
  return path;
}

Result<WorkRoot> openWorkRoot(const std::string& folder) {
  // Links in the folder's own path are resolved here, once; the rule against links applies to what
  // lies below it.
  auto real = realpath(folder);
  if (!real) return std::unexpected(real.error());
  // O_PATH is enough for a starting point of openat. The descriptor keeps meaning the same folder
  // even if that folder is renamed meanwhile.
  UniqueFd fd(::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open", *real, errno);
  return WorkRoot{std::move(*real), std::move(fd)};
}

Result<UniqueFd> openBeneath(const WorkRoot& root, const std::string& relative, int flags,
                             Resolve how) {
  // Expects a path that has passed relativeFile, because the element-by-element form opens names
  // as they stand and does not look for "..". A value of how other than Automatic skips openat2.
  if (how == Resolve::Automatic) {
    if (auto opened = openWithOpenat2(root, relative, flags)) return std::move(*opened);
  }
  return openPerElement(root, relative, flags);
}

Result<std::string> safeFile(const std::string& folder, const Value& relative, bool allowMissing) {
  auto path = relativeFile(relative);
  if (!path) return std::unexpected(path.error());
  auto root = openWorkRoot(folder);
  if (!root) return std::unexpected(root.error());
  auto parts = elements(*path);
  std::string checked;
  // Opens each prefix in turn: for "a/b/c" that is "a", "a/b" and "a/b/c".
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string next =
        checked.empty() ? std::string(parts[i]) : checked + "/" + std::string(parts[i]);
    auto opened = openBeneath(*root, next, O_PATH);
    if (!opened) {
      // Nothing can exist below a missing element, so the check ends at the first one and the full
      // path is returned, as for a file about to be created.
      if (allowMissing && missing(opened.error())) return joinPath(root->path, *path);
      return std::unexpected(opened.error());
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return systemError("stat", shown(*root, next), errno);
    if (S_ISLNK(st.st_mode)) return refuse(kPathLinked);
    checked = std::move(next);
  }
  return shown(*root, *path);
}

DecodedText decodeText(std::string_view bytes) {
  // The UTF-16 marks are tested first; FF and FE never occur in valid UTF-8, so no UTF-8 text is
  // caught here. A file holding only the mark decodes to empty text.
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decodeUTF16(bytes.substr(2), true);
    if (b0 == 0xFE && b1 == 0xFF) return decodeUTF16(bytes.substr(2), false);
  }
  if (!validUTF8Without0(bytes)) return {};
  // The mark is dropped from the text only; the hash in the file record is taken from the bytes as
  // stored.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return {std::string(bytes), true};
}

Result<Value> readFileRecord(const std::string& folder, const std::string& relative,
                             bool allowMissing) {
  auto path = relativeFile(Value(relative));
  if (!path) return std::unexpected(path.error());
  auto root = openWorkRoot(folder);
  if (!root) return std::unexpected(root.error());
  std::string where = shown(*root, *path);

  // The entry as itself first: a pipe or device is refused from its information without
  // ever being opened for reading.
  auto entry = openBeneath(*root, *path, O_PATH);
  if (!entry) {
    if (allowMissing && missing(entry.error())) return missingRecord();
    return std::unexpected(entry.error());
  }
  struct stat before {};
  if (::fstat(entry->get(), &before) != 0) return sysFail("stat", where, errno);
  if (S_ISLNK(before.st_mode)) return refuse(kPathLinked);
  if (!S_ISREG(before.st_mode)) return refuse(kRegularFilesOnly);
  // A file of exactly the limit is still read. A larger one is described without being opened for
  // reading, so its record has no hash.
  if (static_cast<uint64_t>(before.st_size) > kLargeFileBytes) {
    return Value::object({{"kind", "large"},
                          {"size", static_cast<double>(before.st_size)},
                          {"modified", modifiedText(before)}});
  }

  // Opened for reading by the same path; O_NONBLOCK keeps a pipe put there meanwhile from
  // holding the request, and the identity check below refuses whatever replaced the file.
  auto file = openBeneath(*root, *path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return sysFail("stat", where, errno);
  // Between the two opens the name may have been given to another file; device and inode show
  // whether it is still the same one.
  if (!S_ISREG(opened.st_mode) || !sameFile(before, opened)) return refuse(kFileChanging);

  auto bytes = readAll(file->get(), kLargeFileBytes, where);
  if (!bytes) return std::unexpected(bytes.error());

  struct stat after {};
  if (::fstat(file->get(), &after) != 0) return sysFail("stat", where, errno);
  // The path must still lead, link-free, to the file that was read.
  auto again = openBeneath(*root, *path, O_PATH);
  if (!again) return std::unexpected(again.error());
  struct stat now {};
  if (::fstat(again->get(), &now) != 0) return sysFail("stat", where, errno);
  // Each test catches a different change. An edit of equal length shows in the modification time,
  // and a read cut short or run over shows in the byte count. A new file renamed over the path
  // leaves the opened one untouched, so only the identity of the path's present file reveals it.
  if (after.st_size != before.st_size || !sameTime(after, before) ||
      static_cast<uint64_t>(bytes->size()) != static_cast<uint64_t>(before.st_size) ||
      !sameFile(now, after)) {
    return refuse(kFileChanging);
  }

  // The hash covers the raw bytes, not the decoded text, so a change of encoding changes it even
  // when the shown text stays the same.
  Value record = Value::object({{"size", static_cast<double>(bytes->size())},
                                {"modified", modifiedText(after)},
                                {"hash", sha(*bytes)}});
  // The image type is judged from the content, not the file name, and comes before the text test.
  // An image is therefore not held to the text preview's size limit.
  std::string mime = imageMime(*bytes);
  std::string text;
  if (!mime.empty()) {
    record.set("kind", "image");
    record.set("image", "data:" + mime + ";base64," + base64(*bytes));
    record.set("mime", mime);
  } else if (previewText(*bytes, text)) {
    record.set("kind", "text");
    record.set("text", std::move(text));
  } else {
    record.set("kind", "binary");
    // Only the byte size is told apart here; a file with too many lines gets the same reason as
    // one that cannot be decoded.
    record.set("reason", std::string(bytes->size() > kTextPreviewBytes ? kTextPreviewTooLarge
                                                                       : kNoTextPreview));
  }
  return record;
}

Result<WalkResult> walk(const std::string& folder, bool hidden, size_t limit) {
  auto root = openWorkRoot(folder);
  if (!root) return std::unexpected(root.error());
  WalkResult result;
  // Folders still to visit, relative to the root; the empty string is the root itself. A stack in
  // place of recursion keeps deep trees off the call stack.
  std::vector<std::string> stack{""};
  size_t count = 0;
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    // Each folder passes the path rules again and is opened link-free from the root.
    auto checked = relativeFile(Value(current));
    if (!checked) return std::unexpected(checked.error());
    // Listing needs a descriptor opened for reading; one opened with O_PATH cannot be listed.
    auto fd = openBeneath(*root, current, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto entries = listFolderAt(fd->get(), shown(*root, current));
    // One folder that cannot be listed fails the whole walk instead of leaving a gap in the
    // result.
    if (!entries) return std::unexpected(entries.error());
    // Makes the result repeatable, though not alphabetical as a whole: folders are pushed in order
    // and taken from the back. With a/, b/ and c.txt, c.txt comes first, then the files of b, then
    // those of a.
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& entry : *entries) {
      // Entries that are skipped below count too, so the limit bounds the work done and not the
      // files returned. With a limit of 2 and three entries the walk stops at the third and keeps
      // what it has; exactly two do not stop it.
      if (++count > limit) {
        result.stopped = true;
        return result;
      }
      // Skipping links also means that the walk cannot run in circles.
      if (entry.kind == EntryKind::Link || entry.kind == EntryKind::Other) continue;
      // Left out even when hidden entries are wanted; relativeFile would refuse the path and end
      // the walk with an error.
      if (entry.name == ".git") continue;
      if (!hidden && entry.name.starts_with('.')) continue;
      std::string path = current.empty() ? entry.name : current + "/" + entry.name;
      if (entry.kind == EntryKind::Folder) {
        // A generated folder counts as one entry but is not entered.
        if (!isGeneratedFolder(entry.name)) stack.push_back(std::move(path));
      } else {
        result.files.push_back(std::move(path));
      }
    }
  }
  return result;
}

}  // namespace brevant
