// The read side of a work folder as the page sees it: one folder's listing or a search by
// path (Tree), and the preview of one file (Preview). Both confine every path to the work
// folder and never follow a link.
#pragma once

#include <string>

#include "base/problem.h"
#include "base/value.h"

namespace brevant {

class WorkspaceFiles {
 public:
  // One folder of the work folder `folder` (absolute): `path` is the folder relative to it
  // ("" for the work folder itself); a non-empty `query` (already cut to 200 UTF-16 units)
  // searches the paths of the whole tree instead. `hidden` also shows names that start
  // with ".".
  Result<Value> Tree(const std::string& folder, const std::string& path, const std::string& query,
                     bool hidden);
  // The preview of the file `path` (relative) of the work folder `folder`.
  Result<Value> Preview(const std::string& folder, const std::string& path);
};

}  // namespace brevant
