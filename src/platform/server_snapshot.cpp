#include "platform/server_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/proc.h"

namespace brevant::platform {
namespace {

// /proc/net/tcp lists every socket of the PC; a busy PC has tens of thousands.
constexpr size_t kTableLimit = 256u << 20;
constexpr size_t kProcFileLimit = 1u << 20;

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
  for (uint64_t inode : socketInodes(pid)) {
    if (wanted.contains(inode)) owners.emplace(inode, pid);
  }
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
