// The work folder as the page sees it: one folder's listing or a search by path (Tree), the
// preview of one file (Preview), and what changed since a saved baseline or the last commit
// (Capture, Changes). Every path is confined to the work folder and no link is followed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/problem.h"
#include "base/value.h"

namespace brevant {

class WorkspaceFiles {
 public:
  WorkspaceFiles() = default;
  // `directory` holds the saved baselines, one folder per work folder.
  explicit WorkspaceFiles(std::string baselines) : directory(std::move(baselines)) {}

  // One folder of the work folder `folder` (absolute): `path` is the folder relative to it
  // ("" for the work folder itself); a non-empty `query` (already cut to 200 UTF-16 units)
  // searches the paths of the whole tree instead. `hidden` also shows names that start
  // with ".".
  Result<Value> Tree(const std::string& folder, const std::string& path, const std::string& query,
                     bool hidden);
  // The preview of the file `path` (relative) of the work folder `folder`.
  Result<Value> Preview(const std::string& folder, const std::string& path);

  // The folder of the work folder's baselines: `directory` joined with the sha of the work
  // folder's real path.
  Result<std::string> baselinePath(const std::string& folder);
  // The baseline in use for the work folder, or none when no baseline was saved.
  Result<std::optional<Value>> baseline(const std::string& folder);
  // Saves a new baseline of the work folder and makes it the one in use; `authorize` runs
  // before the baseline is written and again before it is put in use, and its error stops
  // the capture. Gives {at, count}.
  Result<Value> Capture(const std::string& folder, const std::function<Result<>()>& authorize);
  // The change list of the work folder against `base`: "git" or "snapshot".
  Result<Value> Changes(const std::string& folder, const std::string& base);
  // The line diff of the file `path` (relative) against `base` ("snapshot", else the last
  // commit): the old side's label, both sides' kinds and sizes, and the rows of the
  // comparison or why there are none.
  Result<Value> Diff(const std::string& folder, const std::string& path, const std::string& base);

  std::string directory;
};

}  // namespace brevant
