/*
 * Splits process table text into views without copying it and parses numbers strictly; malformed
 * input gives an empty list or nullopt.
 */
#include "platform/proc.h"

#include <limits.h>
#include <unistd.h>

namespace brevant::platform {

std::string procFile(int64_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

std::vector<std::string_view> fieldsOf(std::string_view text, std::string_view blanks) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = text.find_first_of(blanks);
    fields.push_back(text.substr(0, end));
    // At the last field end is npos, and substr(npos) would throw.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return fields;
}

std::vector<std::string_view> statFields(std::string_view text) {
  // "7 (a) b) S 1" yields "S" and "1"; the first ")" would leave "b)" in front.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return fieldsOf(text.substr(close + 1), " \n");
}

std::optional<int64_t> decimal(std::string_view s) {
  // 18 digits stay below 10^18, so n cannot overflow int64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<std::string> linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace brevant::platform
