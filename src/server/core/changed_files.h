// The files a tool message of a conversation record names as changed, as both the overlap
// watcher of the flow and the work records read them: the separators of a path folded to
// "/" (`foldSeparators`) and the files of a Codex "fileChange" message (`codexChangedFiles`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// One file touched by one tool call.
struct ChangedFile {
  std::string path;  // as the tool gave it
  bool created = false;
  bool deleted = false;
};

// The path with every run of "\" and "/" as one "/".
std::string foldSeparators(std::string_view path);

// The files of one Codex "fileChange" tool message.
std::vector<ChangedFile> codexChangedFiles(std::string_view text);

}  // namespace brevant
