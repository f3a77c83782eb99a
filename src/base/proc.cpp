#include "base/proc.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace brevant {
namespace {

constexpr const char* kSelfProgram = "/proc/self/exe";

bool validPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// The boot time in Unix seconds.
std::optional<int64_t> bootTime() {
  auto text = readFile("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "\nbtime ";
  size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + kKey.size();
  size_t end = text->find('\n', start);
  return decimal(std::string_view(*text).substr(start, end - start));
}

}  // namespace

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
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return fields;
}

std::vector<std::string_view> statFields(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return fieldsOf(text.substr(close + 1), " \n");
}

std::optional<int64_t> decimal(std::string_view s) {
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
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string programPath() { return linkTarget(kSelfProgram).value_or(""); }

std::string programName(std::string_view file) {
  if (file.ends_with(kDeletedMark)) file.remove_suffix(kDeletedMark.size());
  return baseName(file);
}

bool processAlive(int64_t pid) {
  if (!validPid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that ended stays in the table until its parent reaps it.
  auto text = readFile(procFile(pid, "stat"), 1 << 16);
  if (!text) return true;  // no process table to ask: the signal test stands
  auto fields = statFields(*text);
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
}

std::optional<TimePoint> processStarted(int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  auto text = readFile(procFile(pid, "stat"), 1 << 16);
  if (!text) return std::nullopt;
  // The start is field 22 of the line, in clock ticks since the boot; the state is field 3.
  constexpr size_t kStartField = 22 - 3;
  auto fields = statFields(*text);
  if (fields.size() <= kStartField) return std::nullopt;
  auto ticks = decimal(fields[kStartField]);
  auto boot = bootTime();
  long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || perSecond <= 0) return std::nullopt;
  int64_t ms = *boot * 1000 + *ticks * 1000 / perSecond;
  return fromMillis(ms);
}

std::optional<std::string> processProgram(int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  return linkTarget(procFile(pid, "exe"));
}

}  // namespace brevant
