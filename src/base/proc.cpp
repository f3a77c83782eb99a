/*
 * Answers questions about processes and listening sockets by reading text files and links under
 * /proc. The process functions first reject ids outside the range of validPid, then cut the stat
 * line into fields or read a link. listeningSockets parses a table its caller has already read,
 * and socketInodes lists the sockets one process holds; matching the two by inode tells which
 * process owns a listener. Input that is missing or malformed gives an empty result or a skipped
 * entry.
 */
#include "base/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace brevant {
namespace {

constexpr const char* kSelfProgram = "/proc/self/exe";

// The listening state of a /proc/net/tcp row.
constexpr std::string_view kListen = "0A";
constexpr std::string_view kSocketPrefix = "socket:[";

// The upper bound keeps the later cast to pid_t exact: 4294967297 would otherwise turn into
// process 1. The lower bound matters for kill, where 0 and negative ids address groups of
// processes.
bool validPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// The boot time in Unix seconds.
std::optional<int64_t> bootTime() {
  auto text = readFile("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  // The leading line feed ties the match to the start of a line, so "btime" inside another line is
  // not taken.
  constexpr std::string_view kKey = "\nbtime ";
  size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + kKey.size();
  size_t end = text->find('\n', start);
  return decimal(std::string_view(*text).substr(start, end - start));
}

std::optional<uint32_t> hexWord(std::string_view s) {
  // Eight hex digits are exactly 32 bits, so the sum below cannot overflow. Ports pass through
  // here too: "10DD" gives 4317.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<uint32_t>(d);
  }
  return n;
}

// "0100007F" or 32 hex digits: the kernel prints each 32-bit word of the address as the
// number it is in host order, so its bytes in memory are the address's bytes in order.
std::optional<std::string> addressText(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char bytes[16];
  size_t words = hex.size() / 8;
  for (size_t i = 0; i < words; ++i) {
    auto word = hexWord(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    // Copies the word in host byte order. On a little-endian machine "0100007F" is the number
    // 0x0100007F, stored as the bytes 7F 00 00 01, which inet_ntop prints as 127.0.0.1.
    std::memcpy(bytes + i * 4, &*word, 4);
  }
  char text[INET6_ADDRSTRLEN];
  if (words == 1) {
    if (!::inet_ntop(AF_INET, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }
  if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::nullopt;
  std::string bracketed = "[";
  bracketed += text;
  bracketed += ']';
  return bracketed;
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
    // The rest starts at a blank, which the next round skips together with its neighbours. A run
    // of blanks therefore never yields an empty field, and column numbers hold however the text is
    // padded.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return fields;
}

std::vector<std::string_view> statFields(std::string_view text) {
  // For "7 (a) b) S 1" the last ")" is the one before the state, so the fields are "S" and "1".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return fieldsOf(text.substr(close + 1), " \n");
}

std::optional<int64_t> decimal(std::string_view s) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop needs no overflow
  // check. Signs are refused, so a result is never negative.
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
  // readlink cuts a long target silently and adds no terminating zero. A result that fills the
  // buffer may be cut, so it counts as unreadable.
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
  // Signal 0 delivers nothing and only tests the id. EPERM means the process exists but belongs to
  // another user, so it still counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that ended stays in the table until its parent reaps it.
  auto text = readFile(procFile(pid, "stat"), 1 << 16);
  if (!text) return true;  // no process table to ask: the signal test stands
  auto fields = statFields(*text);
  // A line without readable fields leaves the signal test's answer standing; only the states Z
  // (zombie) and X (dead) overrule it.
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
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second are
  // 123450 ms after the boot.
  int64_t ms = *boot * 1000 + *ticks * 1000 / perSecond;
  return fromMillis(ms);
}

std::optional<std::string> processProgram(int64_t pid) {
  if (!validPid(pid)) return std::nullopt;
  return linkTarget(procFile(pid, "exe"));
}

std::vector<ListenSocket> listeningSockets(std::string_view text, std::optional<int64_t> uid) {
  std::vector<ListenSocket> rows;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fieldsOf(line, " \t");
    // The inode is the tenth field, so shorter rows are dropped before f[9] is read. The heading
    // row falls out here as well, since its fourth field is "st".
    if (f.size() < 10 || f[3] != kListen) continue;
    // A uid that does not parse compares as unequal, so with a filter set its row is skipped.
    if (uid && decimal(f[7]) != *uid) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto host = addressText(f[1].substr(0, colon));
    auto port = hexWord(f[1].substr(colon + 1));
    auto inode = decimal(f[9]);
    if (!host || !port || *port > 0xFFFF || !inode) continue;
    rows.push_back({*host, static_cast<int>(*port), static_cast<uint64_t>(*inode)});
  }
  return rows;
}

std::vector<uint64_t> socketInodes(int64_t pid) {
  std::vector<uint64_t> inodes;
  if (!validPid(pid)) return inodes;
  std::string folder = procFile(pid, "fd");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return inodes;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char buf[64];
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, buf, sizeof buf);
    // A socket link with the 18 digits decimal accepts takes 27 bytes, so a target that fills the
    // buffer is no socket of interest. A descriptor closed since it was listed fails readlinkat
    // and is skipped too.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    std::string_view target(buf, static_cast<size_t>(n));
    if (!target.starts_with(kSocketPrefix) || !target.ends_with(']')) continue;
    target.remove_prefix(kSocketPrefix.size());
    target.remove_suffix(1);
    // "socket:[11]" has become "11" by now. Two descriptors for the same socket add its inode
    // twice.
    if (auto inode = decimal(target)) inodes.push_back(static_cast<uint64_t>(*inode));
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace brevant
