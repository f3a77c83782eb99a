/*
 * Asks the system about the machine and this process, keeping nothing between calls; a failed
 * lookup gives an empty string or 0, not an error.
 */
#include "platform/host.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace brevant::platform {
namespace {

constexpr const char* kSelfProgram = "/proc/self/exe";

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // A name too long may be cut without a terminator; the zeroed last byte, held back from the
  // call, ends the string.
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
  // The strings of pw lie in buf, so the return copies pw_dir before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

int64_t processId() { return static_cast<int64_t>(::getpid()); }

int64_t programBuilt() {
  struct stat st;
  if (::stat(kSelfProgram, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace brevant::platform
