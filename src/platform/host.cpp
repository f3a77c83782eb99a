#include "platform/host.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "platform/proc.h"

namespace brevant::platform {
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

}  // namespace brevant::platform
