// One reading of the PC's listening TCP ports and the processes that own them, taken from
// /proc alone (no program is run): the listening sockets of /proc/net/tcp and
// /proc/net/tcp6, their owners through the `socket:[inode]` links in each process's fd
// folder, and for every owner its program, command line, parent, start time and working
// folder. Only processes of the server's own user are looked at; another user's process
// owns no port here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/problem.h"
#include "base/proc.h"

namespace brevant::platform {

// A listening port and the process that owns it.
struct ListenPort {
  int64_t pid = 0;
  int port = 0;
  std::string host;  // "0.0.0.0", "127.0.0.1", "[::]" or "[::1]"
  bool operator==(const ListenPort&) const = default;
};

// A process of the snapshot. Texts the system does not tell are empty.
struct ProcessInfo {
  int64_t ProcessId = 0;
  int64_t ParentProcessId = 0;
  std::string Name;  // the last element of the program's path, else the kernel's short name
  std::string ExecutablePath;
  std::string CommandLine;  // the arguments joined by blanks
  std::string CreationDate;  // the start time in clock ticks since the boot, as digits
  std::string WorkingFolder;
};

struct ServerSnapshot {
  TimePoint at;
  std::vector<ListenPort> ports;
  std::vector<ProcessInfo> processes;
};

// `listeningPorts`: the sockets whose owner is known (owners: inode to process id), whose
// host is exactly "0.0.0.0", "127.0.0.1", "[::]" or "[::1]" and whose port and process id
// are not zero, the first row of each process and port only, in the given order.
std::vector<ListenPort> listeningPorts(const std::vector<ListenSocket>& sockets,
                                       const std::map<uint64_t, int64_t>& owners);

// What a process's `stat` line tells the snapshot: the parent's id and the start time
// (field 22, as its digits).
struct StatLine {
  int64_t parent = 0;
  std::string started;
};
std::optional<StatLine> parseStat(std::string_view line);

// The command line of a `cmdline` file: its arguments (NUL-terminated) joined by blanks.
std::string commandLineText(std::string_view raw);

// `readServerSnapshot`: a fresh reading of the whole PC at the current time. Fails only when
// /proc/net/tcp cannot be read.
Result<ServerSnapshot> readServerSnapshot();

}  // namespace brevant::platform
