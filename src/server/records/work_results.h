// The work results: which files the agents of a conversation changed (`workResults`, read
// from the tool messages of its record) and where each lies in the conversation's folder
// (`workspaceRelative`). Everything here is a pure function of the records it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "server/core/changed_files.h"

namespace brevant {

// The files the agents of the conversations changed, latest first: one object per file
// with `sessionId`, `path`, `name`, `relative`, `created`, `deleted`, `edits` and `at`.
// Files are told apart by their path with separators folded and letters lowered, so one
// file written as C:\A\b.txt and c:/a/B.txt counts once, under its latest spelling.
Array workResults(const Array& conversations);

// The path relative to the folder (separators folded to "/"), or null when the path is
// absolute and lies outside the folder. A relative path is returned as it is, without a
// leading "./".
Value workspaceRelative(std::string_view folder, std::string_view path);

}  // namespace brevant
