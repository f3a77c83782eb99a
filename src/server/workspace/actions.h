// The file actions of a work folder: moving an item to the server's own trash, bringing a
// trashed item back and renaming an item in place. Nothing is deleted: a trashed item is
// renamed into an entry folder of the trash next to a record of where it came from. Every
// check runs before the one rename that performs an action, and that rename never replaces
// an existing entry; it works on parent folders opened beneath the work folder without
// following links, so a parent swapped for a link after the checks is refused.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/components.h"

namespace brevant {

// The path the value names under the work folder's real path, after every element on the
// way was found inside the work folder and no link or irregular entry. With allowMissing,
// elements that do not exist are accepted. The work folder itself is refused.
Result<std::string> checkedPath(const std::string& folder, const Value& path, bool allowMissing);

// The version token of an item: "size:modification time in nanoseconds:mode".
std::string fileVersion(const struct stat& st);

// Success when nothing exists at the path (links not followed); a refusal when something does.
Result<> requireAbsent(const std::string& path);

// How renameNoReplace keeps an existing entry: with the kernel's no-replace flag, falling
// back where the file system refuses it, or with the fallback alone.
enum class NoReplace { Flag, Fallback };

// Renames `from` in the open folder `fromFolder` to `to` in the open folder `toFolder`
// without ever replacing an entry there. The fallback links a file to its new name and
// unlinks the old one (linking refuses an existing name) and renames a folder plainly (which
// cannot replace a file or a non-empty folder). 0, or the system's error (EEXIST when the
// name is taken).
int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                    bool folder, NoReplace how = NoReplace::Flag);

class WorkspaceActions {
 public:
  WorkspaceActions(std::string privateRoot, std::string directory);

  // The real path of the data folder and the trash folder in it.
  const std::string& privateRoot() const { return privateRoot_; }
  const std::string& directory() const { return directory_; }

  // {path, kind, version} of the file or folder the value names.
  Result<Value> Inspect(const std::string& folder, const Value& path) const;

  // The trash records of the work folder whose item is still in the trash, newest first.
  // Reads only the disk: callers run it without the application lock.
  Result<Value> List(const std::string& folder) const;

  // Performs "trash", "rename" or "restore" with the input's members after `authorize`
  // passed; `conversations` are all conversation records, whose folders a folder action
  // must not touch.
  Result<Value> Mutate(const std::string& folder, const std::string& action, const Value& input,
                       const Check& authorize, const Array& conversations) const;

  // Called after every check, right before the rename that performs an action. Tests use it
  // to change the file system in between.
  std::function<void()> beforeRename;

 private:
  // The record of the trash entry `id` when it belongs to the work folder `root` and still
  // holds its item; null otherwise.
  Value entryRecord(const std::string& root, const std::string& id) const;
  Result<Value> restore(const std::string& root, const Value& input) const;
  Result<Value> trash(const std::string& root, const Value& item) const;
  Result<Value> rename(const std::string& root, const Value& item, const Value& input) const;

  std::string privateRoot_;
  std::string directory_;
};

// Creates the data folder (0700, with parents) and the trash folder in it (0700) and
// resolves the data folder's real path.
Result<std::shared_ptr<WorkspaceActions>> newWorkspaceActions(const std::string& dataFolder);

}  // namespace brevant
