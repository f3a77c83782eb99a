#include "platform/host.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace brevant::platform {
namespace {

constexpr const char* kSelfProgram = "/proc/self/exe";

std::string procFile(int64_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

bool validPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// The fields of /proc/<pid>/stat after the program name (which may hold blanks and
// parentheses itself), starting with the state; empty when unreadable.
std::vector<std::string_view> statFields(const std::string& text) {
  std::vector<std::string_view> fields;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The boot time in Unix seconds.
std::optional<int64_t> bootTime() {
  auto text = readFile("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "\nbtime ";
  size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + kKey.size();
  size_t end = text->find('\n', start);
  return number(std::string_view(*text).substr(start, end - start));
}

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return name;
}

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

int64_t processId() { return static_cast<int64_t>(::getpid()); }

std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(kSelfProgram, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

int64_t programBuilt() {
  struct stat st;
  if (::stat(kSelfProgram, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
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
  auto ticks = number(fields[kStartField]);
  auto boot = bootTime();
  long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || perSecond <= 0) return std::nullopt;
  int64_t ms = *boot * 1000 + *ticks * 1000 / perSecond;
  return fromMillis(ms);
}

std::optional<std::string> processProgram(int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(procFile(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace brevant::platform
