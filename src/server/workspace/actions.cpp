/*
 * Performs trash, rename and restore as a single move each, framed by checks on paths, versions
 * and folders in use. Mutate is the way in: it resolves the work folder, asks for permission, and
 * then either hands over to restore or has the item inspected before trash or rename takes it. All
 * three open the parent folders as descriptors and move through renameNoReplace, so path checks
 * give the user a precise refusal while the descriptors hold at the moment of the move. A trash
 * entry is a folder with a record.json and an item; it counts only while the item is there, which
 * covers both an interrupted trash and a finished restore. Nothing is cached between calls.
 */
#include "server/workspace/actions.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/record_views.h"
#include "server/workspace/attachments.h"
#include "server/workspace/paths.h"
#include "server/workspace/texts.h"

namespace brevant {

namespace {

// Gives the error half of a Result, so one call serves functions with different result types.
std::unexpected<Problem> refuse(std::string_view message) { return fail(std::string(message)); }

// The longest record.json read; a record is a few hundred bytes.
constexpr size_t kRecordMaxBytes = 65536;

// A trash entry's name: the shape of a UUID ("^[a-f0-9-]{36}$").
bool entryName(std::string_view name) {
  // Only the length and the alphabet are checked, so hyphens may stand anywhere. Without "/" and
  // "." in the alphabet, a name that passes cannot lead out of the trash folder when joined to it.
  return name.size() == 36 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-';
         });
}

// Expects a mode from lstat: a link is then neither kind and is turned down along with pipes,
// sockets and devices.
bool fileOrFolder(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// A relative path split into its parent folder ("" for the work folder) and its last name.
std::pair<std::string, std::string> splitLast(const std::string& relative) {
  // "docs/guide/b.md" gives "docs/guide" and "b.md"; "a.txt" gives "" and "a.txt".
  size_t cut = relative.rfind('/');
  if (cut == std::string::npos) return {std::string(), relative};
  return {relative.substr(0, cut), relative.substr(cut + 1)};
}

// The parent folder of a relative path, opened beneath the work folder without following a
// link on the way.
Result<UniqueFd> openParent(const std::string& root, const std::string& parent) {
  auto work = openWorkRoot(root);
  if (!work) return std::unexpected(work.error());
  // O_PATH is enough for a descriptor that only serves as the base of later calls, and it needs no
  // read permission on the folder.
  auto opened = openBeneath(*work, parent, O_PATH | O_DIRECTORY);
  // The case is recognised by its text, so this depends on openBeneath reporting a link with
  // exactly kPathLinked.
  if (!opened && opened.error().Message == kPathLinked) return refuse(kActionLinked);
  return opened;
}

}  // namespace

int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                    bool folder, NoReplace how) {
  int e = 0;
  if (how == NoReplace::Flag) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    e = errno;
    // These three errors mean that the kernel or file system does not offer the flag. Others, such
    // as EEXIST or EXDEV, are real answers and must not reach the fallback, where a plain folder
    // rename has weaker guarantees.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  }
  if (folder) {
    if (::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0) return 0;
    // ENOTDIR comes from a file at the new name, ENOTEMPTY from a filled folder. Turning both into
    // EEXIST leaves callers one error to test, the same as with the flag.
    e = errno;
    // A file or a non-empty folder at the new name stays: the name is taken.
    return e == ENOTEMPTY || e == ENOTDIR ? EEXIST : e;
  }
  // Creating a link fails with EEXIST in one step, with no gap between looking and acting. Folders
  // cannot be hard-linked, hence their own branch above. Until the unlink below, the file has both
  // names.
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(fromFolder, from.c_str(), 0) != 0) {
    // Saved before the new name is taken back, since that second unlinkat may overwrite errno.
    // Taking it back keeps the file from staying under two names.
    e = errno;
    (void)::unlinkat(toFolder, to.c_str(), 0);
    return e;
  }
  return 0;
}

Result<std::string> checkedPath(const std::string& folder, const Value& path, bool allowMissing) {
  auto root = realpath(folder);
  if (!root) return std::unexpected(root.error());
  auto relative = relativeFile(path);
  if (!relative) return std::unexpected(relative.error());
  if (relative->empty()) return refuse(kActionOnWorkFolder);
  // Starts from the real root and adds one element per round: for "dir/c.txt" it checks "dir",
  // then "dir/c.txt". Checking only the full path would miss a link in the middle.
  std::string current = *root;
  std::string_view rest = *relative;
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    current = joinPath(current, rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!inside(*root, current)) return refuse(kActionOutsideFolder);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      int e = errno;
      // The walk goes on after a missing element, so the ones below it are still tested for
      // leaving the root. Other errors end it: a file used as a folder gives ENOTDIR and is
      // reported.
      if (allowMissing && e == ENOENT) continue;
      return sysFail("stat", current, e);
    }
    if (!fileOrFolder(st.st_mode)) return refuse(kActionLinked);
    // Resolves the element once more, which catches a link put there since the lstat above.
    auto real = realpath(current);
    if (!real) return std::unexpected(real.error());
    if (!inside(*root, *real)) return refuse(kActionOutsideFolder);
  }
  return current;
}

std::string fileVersion(const struct stat& st) {
  // For 5 bytes changed at 1 s and 5 ns with mode 0640, the token is "5:1000000005:33184". The
  // mode includes the type bits, so a file replaced by a folder also gets a new token.
  const long long nanos =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(nanos) + ":" +
         std::to_string(static_cast<unsigned>(st.st_mode));
}

Result<> requireAbsent(const std::string& path) {
  struct stat st {};
  // A dangling link counts as taken too. This check gives an early answer; it is renameNoReplace
  // that holds if the name is taken afterwards.
  if (::lstat(path.c_str(), &st) == 0) return refuse(kActionNameTaken);
  if (errno == ENOENT) return {};
  return sysFail("stat", path, errno);
}

// Both paths must already be real paths, as newWorkspaceActions passes them, because Mutate and
// restore compare them with resolved paths.
WorkspaceActions::WorkspaceActions(std::string privateRoot, std::string directory)
    : privateRoot_(std::move(privateRoot)), directory_(std::move(directory)) {}

Result<Value> WorkspaceActions::Inspect(const std::string& folder, const Value& path) const {
  auto target = checkedPath(folder, path, false);
  if (!target) return std::unexpected(target.error());
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) return sysFail("stat", *target, errno);
  // Asked again although checkedPath did so, because this is a new lstat and the item may have
  // changed in between.
  if (!fileOrFolder(st.st_mode)) return refuse(kActionRegularOnly);
  auto relative = relativeFile(path);
  if (!relative) return std::unexpected(relative.error());
  return Value::object({{"path", *relative},
                        {"kind", S_ISDIR(st.st_mode) ? "directory" : "file"},
                        {"version", fileVersion(st)}});
}

Value WorkspaceActions::entryRecord(const std::string& root, const std::string& id) const {
  const std::string entry = joinPath(directory_, id);
  struct stat st {};
  // lstat keeps a link in the trash folder from passing as an entry.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Value();
  auto text = readFile(joinPath(entry, "record.json"), kRecordMaxBytes);
  if (!text) return Value();
  Value record = parseObj(*text);
  if (!record.isObject()) return Value();
  Value at = record.get("root");
  Value own = record.get("id");
  // Compared as text with the real path, so a work folder that has moved no longer finds its old
  // entries.
  if (!at.isString() || at.asString() != root) return Value();
  if (!own.isString() || own.asString() != id) return Value();
  // A restored entry keeps its folder and record but has lost its item; this test is what drops it
  // from the list and stops a second restore.
  if (::stat(joinPath(entry, "item").c_str(), &st) != 0) return Value();
  return record;
}

Result<Value> WorkspaceActions::List(const std::string& folder) const {
  auto root = realpath(folder);
  if (!root) return std::unexpected(root.error());
  auto entries = listFolder(directory_);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Value> kept;
  for (const FolderEntry& entry : *entries) {
    if (!entryName(entry.name)) continue;
    Value record = entryRecord(*root, entry.name);
    if (record.isObject()) kept.push_back(std::move(record));
  }
  // Times are compared as text, which for ISO times of one form is also their order in time. A
  // record without a time counts as "" and sorts last.
  auto at = [](const Value& record) {
    Value v = record.get("at");
    return v.isString() ? v.asString() : std::string();
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const Value& a, const Value& b) { return at(a) > at(b); });
  Value out = Value::array();
  for (Value& record : kept) out.push(std::move(record));
  return out;
}

Result<Value> WorkspaceActions::Mutate(const std::string& folder, const std::string& action,
                                       const Value& input, const Check& authorize,
                                       const Array& conversations) const {
  auto root = realpath(folder);
  if (!root) return std::unexpected(root.error());
  // Runs before the input is looked at, so a refusal here wins over one about the item. An empty
  // check lets the action through.
  if (authorize) {
    if (auto allowed = authorize(); !allowed) return std::unexpected(allowed.error());
  }
  // Branches off first because a restore names a trash id and carries no path or version for the
  // checks below.
  if (action == "restore") return restore(*root, input);

  auto item = Inspect(*root, input.get("path"));
  if (!item) return item;
  // A missing version is null and differs from the string, so leaving it out is refused like a
  // stale one.
  if (!(input.get("version") == item->get("version"))) return refuse(kActionItemChanged);
  auto target = checkedPath(*root, item->get("path"), false);
  if (!target) return std::unexpected(target.error());
  // With the target "project", a conversation working in "project/inner" blocks the action. A
  // working folder that does not resolve is passed over.
  if (str(*item, "kind") == "directory") {
    for (const Value& conversation : conversations) {
      auto cwd = realpath(Conversation(conversation).cwd());
      if (cwd && inside(*target, *cwd)) return refuse(kActionFolderInUse);
    }
  }
  // Tested both ways round: the item may lie in the data folder, or be a folder that contains it.
  if (inside(privateRoot_, *target) || inside(*target, privateRoot_)) {
    return refuse(kActionDataFolder);
  }
  if (action == "trash") return trash(*root, *item);
  if (action == "rename") return rename(*root, *item, input);
  // Reached only after the item checks, so an unknown action on a stale item is answered with
  // kActionItemChanged.
  return refuse(kUnsupportedFileAction);
}

Result<Value> WorkspaceActions::trash(const std::string& root, const Value& item) const {
  const std::string id = uuid();
  const std::string entry = joinPath(directory_, id);
  if (::mkdir(entry.c_str(), 0700) != 0) return sysFail("mkdir", entry, errno);
  const std::string path = str(item, "path");
  Value record = Value::object(
      {{"id", id}, {"root", root}, {"path", path}, {"kind", str(item, "kind")}, {"at", nowISO()}});
  // Written before the item moves, so that an item in the trash has its origin on disk. If a later
  // step fails, the entry has no item and entryRecord passes over it.
  if (auto written = writeNew(joinPath(entry, "record.json"), stringify(record)); !written) {
    return std::unexpected(written.error());
  }
  auto [parent, name] = splitLast(path);
  auto from = openParent(root, parent);
  if (!from) return std::unexpected(from.error());
  UniqueFd to(::open(entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.valid()) return sysFail("open", entry, errno);
  if (beforeRename) beforeRename();
  int e = renameNoReplace(from->get(), name, to.get(), "item", str(item, "kind") == "directory");
  // A rename cannot cross file systems. The item is still in its place at this point.
  if (e == EXDEV) return refuse(kTrashOtherDrive);
  if (e != 0) return sysFail("rename", joinPath(root, path), e);
  return record;
}

Result<Value> WorkspaceActions::rename(const std::string& root, const Value& item,
                                       const Value& input) const {
  auto name = relativeFile(input.get("name"));
  if (!name) return std::unexpected(name.error());
  // relativeFile has already refused names such as ".."; what is left to exclude is the empty name
  // and one that would move the item to another folder.
  if (name->empty() || name->find('/') != std::string::npos) return refuse(kActionNameOnly);
  const std::string previous = str(item, "path");
  auto [parent, oldName] = splitLast(previous);
  const std::string path = parent.empty() ? *name : parent + "/" + *name;
  // The new name is expected to be missing, hence allowMissing.
  auto target = checkedPath(root, Value(path), true);
  if (!target) return std::unexpected(target.error());
  if (auto absent = requireAbsent(*target); !absent) return std::unexpected(absent.error());
  auto folder = openParent(root, parent);
  if (!folder) return std::unexpected(folder.error());
  if (beforeRename) beforeRename();
  // One descriptor serves as source and destination, so the item cannot leave the folder that was
  // opened.
  int e = renameNoReplace(folder->get(), oldName, folder->get(), *name,
                          str(item, "kind") == "directory");
  if (e == EEXIST) return refuse(kActionNameTaken);
  if (e != 0) return sysFail("rename", joinPath(root, previous), e);
  return Value::object({{"path", path}, {"previous", previous}});
}

Result<Value> WorkspaceActions::restore(const std::string& root, const Value& input) const {
  // Only the named entry's record is read: the same answer as searching the whole list.
  Value id = input.get("id");
  if (!id.isString() || !entryName(id.asString())) return refuse(kTrashEntryNotFound);
  Value record = entryRecord(root, id.asString());
  if (!record.isObject()) return refuse(kTrashEntryNotFound);

  // The recorded path gets the same checks as one from the user, since the folders on the way may
  // have changed since. Missing elements pass here so that the parent test below can give its own
  // answer.
  auto target = checkedPath(root, record.get("path"), true);
  if (!target) return std::unexpected(target.error());
  if (auto absent = requireAbsent(*target); !absent) return std::unexpected(absent.error());
  struct stat st {};
  if (::lstat(dirName(*target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse(kRestoreParentFirst);
  }

  const std::string entry = joinPath(directory_, id.asString());
  const std::string item = joinPath(entry, "item");
  auto real = realpath(item);
  // From here st describes the trashed item and no longer the parent folder; the rename below
  // relies on that to tell a folder from a file.
  if (!real || ::lstat(item.c_str(), &st) != 0 || !inside(directory_, *real) ||
      !fileOrFolder(st.st_mode)) {
    return refuse(kTrashPathUnknown);
  }

  auto relative = relativeFile(record.get("path"));
  if (!relative) return std::unexpected(relative.error());
  auto [parent, name] = splitLast(*relative);
  UniqueFd from(::open(entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return sysFail("open", entry, errno);
  auto to = openParent(root, parent);
  if (!to) return std::unexpected(to.error());
  if (beforeRename) beforeRename();
  int e = renameNoReplace(from.get(), "item", to->get(), name, S_ISDIR(st.st_mode));
  if (e == EEXIST) return refuse(kActionNameTaken);
  if (e != 0) return sysFail("rename", item, e);
  return Value::object({{"path", record.get("path")}});
}

Result<std::shared_ptr<WorkspaceActions>> newWorkspaceActions(const std::string& dataFolder) {
  if (auto made = makeDirs(dataFolder); !made) return std::unexpected(made.error());
  auto real = realpath(dataFolder);
  if (!real) return std::unexpected(real.error());
  const std::string trash = joinPath(*real, "workspace-trash");
  // EEXIST is the normal case from the second start on. The lstat that follows makes sure that
  // what exists is a real folder and not a file or a link.
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return sysFail("mkdir", trash, errno);
  struct stat st {};
  if (::lstat(trash.c_str(), &st) != 0) return sysFail("stat", trash, errno);
  if (!S_ISDIR(st.st_mode)) return sysFail("mkdir", trash, ENOTDIR);
  return std::make_shared<WorkspaceActions>(*real, trash);
}

}  // namespace brevant
