// Reading the process table of /proc: the fields of a process's `stat` line and the small
// number and path helpers shared by the host and snapshot readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::platform {

// /proc/<pid>/<name>.
std::string procFile(int64_t pid, std::string_view name);

// The runs of the text between characters of `blanks`. The views point into `text`.
std::vector<std::string_view> fieldsOf(std::string_view text, std::string_view blanks);

// The fields of a /proc/<pid>/stat line after the program name, starting with the state
// (field 3). The name is cut at the line's last ")", since it may hold blanks and ")"
// itself. Empty when the line has no ")". The views point into `text`.
std::vector<std::string_view> statFields(std::string_view text);

// A decimal number of at most 18 digits and nothing else; none otherwise.
std::optional<int64_t> decimal(std::string_view s);

// The target of a symbolic link; none when it cannot be read.
std::optional<std::string> linkTarget(const std::string& path);

}  // namespace brevant::platform
