#include "platform/server_snapshot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/files.h"
#include "base/proc.h"

namespace brevant::platform {
namespace {

// The listening state of a /proc/net/tcp row.
constexpr std::string_view kListen = "0A";
// /proc/net/tcp lists every socket of the PC; a busy PC has tens of thousands.
constexpr size_t kTableLimit = 256u << 20;
constexpr size_t kProcFileLimit = 1u << 20;
constexpr std::string_view kSocketPrefix = "socket:[";

std::optional<uint32_t> hexWord(std::string_view s) {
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

bool localHost(std::string_view host) {
  return host == "0.0.0.0" || host == "127.0.0.1" || host == "[::]" || host == "[::1]";
}

// The processes of the server's own user, by id in the order /proc lists them.
std::vector<int64_t> ownProcesses() {
  std::vector<int64_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(dir)) {
    auto pid = decimal(e->d_name);
    if (!pid || *pid <= 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

// Adds to owners the wanted sockets the process holds, unless an earlier process holds
// them (a forked worker shares its parent's socket; the parent comes first).
void socketsOf(int64_t pid, const std::set<uint64_t>& wanted, std::map<uint64_t, int64_t>& owners) {
  std::string folder = procFile(pid, "fd");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char buf[64];
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    std::string_view target(buf, static_cast<size_t>(n));
    if (!target.starts_with(kSocketPrefix) || !target.ends_with(']')) continue;
    target.remove_prefix(kSocketPrefix.size());
    target.remove_suffix(1);
    auto inode = decimal(target);
    if (!inode || !wanted.contains(static_cast<uint64_t>(*inode))) continue;
    owners.emplace(static_cast<uint64_t>(*inode), pid);
  }
  ::closedir(dir);
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<ProcessInfo> readProcess(int64_t pid) {
  auto stat = readFile(procFile(pid, "stat"), kProcFileLimit);
  if (!stat) return std::nullopt;  // the process has ended
  auto fields = parseStat(*stat);
  if (!fields) return std::nullopt;
  ProcessInfo p;
  p.ProcessId = pid;
  p.ParentProcessId = fields->parent;
  p.CreationDate = fields->started;
  p.ExecutablePath = linkTarget(procFile(pid, "exe")).value_or("");
  if (auto raw = readFile(procFile(pid, "cmdline"), kProcFileLimit)) {
    p.CommandLine = commandLineText(*raw);
  }
  p.WorkingFolder = linkTarget(procFile(pid, "cwd")).value_or("");
  if (!p.ExecutablePath.empty()) {
    p.Name = lastElement(p.ExecutablePath);
  } else if (auto comm = readFile(procFile(pid, "comm"), kProcFileLimit)) {
    p.Name = *comm;
    if (p.Name.ends_with('\n')) p.Name.pop_back();
  }
  return p;
}

}  // namespace

std::vector<ListenSocket> listeningSockets(std::string_view text) {
  std::vector<ListenSocket> rows;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fieldsOf(line, " \t");
    if (f.size() < 10 || f[3] != kListen) continue;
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

std::vector<ListenPort> listeningPorts(const std::vector<ListenSocket>& sockets,
                                       const std::map<uint64_t, int64_t>& owners) {
  std::vector<ListenPort> ports;
  std::set<std::pair<int64_t, int>> seen;
  for (const ListenSocket& s : sockets) {
    auto owner = owners.find(s.inode);
    if (owner == owners.end() || owner->second == 0 || s.port == 0) continue;
    if (!localHost(s.host)) continue;
    if (!seen.emplace(owner->second, s.port).second) continue;
    ports.push_back({owner->second, s.port, s.host});
  }
  return ports;
}

std::optional<StatLine> parseStat(std::string_view line) {
  // Field 3 (the state) is the first after the name, so field n is at n - 3.
  constexpr size_t kParent = 4 - 3, kStart = 22 - 3;
  auto fields = statFields(line);
  if (fields.size() <= kStart) return std::nullopt;
  auto parent = decimal(fields[kParent]);
  if (!parent || !decimal(fields[kStart])) return std::nullopt;
  return StatLine{*parent, std::string(fields[kStart])};
}

std::string commandLineText(std::string_view raw) {
  while (raw.ends_with('\0')) raw.remove_suffix(1);
  std::string text(raw);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

Result<ServerSnapshot> readServerSnapshot() {
  ServerSnapshot snap;
  snap.at = clock().now();
  auto v4 = readFile("/proc/net/tcp", kTableLimit);
  if (!v4) return std::unexpected(v4.error());
  std::vector<ListenSocket> sockets = listeningSockets(*v4);
  // Without IPv6 the kernel has no tcp6 table.
  if (auto v6 = readFile("/proc/net/tcp6", kTableLimit)) {
    auto more = listeningSockets(*v6);
    sockets.insert(sockets.end(), more.begin(), more.end());
  }
  std::set<uint64_t> wanted;
  for (const ListenSocket& s : sockets) {
    if (s.inode != 0 && s.port != 0 && localHost(s.host)) wanted.insert(s.inode);
  }
  std::map<uint64_t, int64_t> owners;
  if (!wanted.empty()) {
    for (int64_t pid : ownProcesses()) socketsOf(pid, wanted, owners);
  }
  snap.ports = listeningPorts(sockets, owners);
  std::set<int64_t> read;
  for (const ListenPort& p : snap.ports) {
    if (!read.insert(p.pid).second) continue;
    if (auto info = readProcess(p.pid)) snap.processes.push_back(std::move(*info));
  }
  return snap;
}

}  // namespace brevant::platform
