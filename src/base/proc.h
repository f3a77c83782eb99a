// Reading the process table of /proc: the fields of a process's `stat` line, the small
// number and path helpers the readers share, and whether (since when, running what) a
// process lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace brevant {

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

// The mark the system appends to the file of a process whose program file was replaced or
// removed since its start.
inline constexpr std::string_view kDeletedMark = " (deleted)";

// The full path of the running program's own file; "" when the system does not tell.
std::string programPath();

// The last element of a program file's name as the process table gives it, without the
// mark of a replaced file.
std::string programName(std::string_view file);

// `processAlive`: whether a process with the id exists and has not ended. A process that
// ended but was not yet reaped by its parent counts as ended; ids below 1 name no process.
bool processAlive(int64_t pid);

// When the process with the id started (to about a second); nullopt when it cannot be read.
std::optional<TimePoint> processStarted(int64_t pid);

// The file of the program the process runs, as the system names it (a file replaced or
// removed since its start ends in " (deleted)"); nullopt when it cannot be read.
std::optional<std::string> processProgram(int64_t pid);

// A listening socket as a /proc/net/tcp(6) row shows it: the local address ("127.0.0.1",
// "[::1]", "[::]", "192.168.0.5" ...), the port and the socket's inode.
struct ListenSocket {
  std::string host;
  int port = 0;
  uint64_t inode = 0;
  bool operator==(const ListenSocket&) const = default;
};

// The rows of one /proc/net/tcp or /proc/net/tcp6 text in the listening state (0A), in the
// order of the text; with a uid, only the rows of that user. An IPv4 address is one
// host-order word, an IPv6 address four; IPv6 addresses are written in brackets. Rows that
// do not parse are left out.
std::vector<ListenSocket> listeningSockets(std::string_view text,
                                           std::optional<int64_t> uid = std::nullopt);

// The inodes of the sockets the process holds open, by its fd folder; empty when that
// cannot be read (another user's process, or one that ended).
std::vector<uint64_t> socketInodes(int64_t pid);

}  // namespace brevant
