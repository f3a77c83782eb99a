// The record a running server keeps in its data folder, `running.json`, and the test of
// whether the process it names is still that server. The server asks before it claims the
// folder; the desktop shell asks before it adopts a server it did not start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace brevant {

inline constexpr std::string_view kRunningFile = "running.json";

// What a running.json tells: the server's process id and port (0 when missing or no whole
// number) and when the file was last written.
struct RunningRecord {
  int64_t pid = 0;
  int64_t port = 0;
  TimePoint writtenAt;
};

// The record at the path; none when nothing readable is there (a link is not followed).
std::optional<RunningRecord> readRunningRecord(const std::string& path);

// Whether the process with the id is the server that wrote a running.json at writtenAt: it
// runs, it started no later than the file was written (a process that took over the id of
// a crashed server started after it), and it runs a program named `program` (any name
// when `program` is empty). By name, not by file: after an update the running server's
// file is replaced and no longer the one a newer program runs from.
bool instanceRunning(int64_t pid, TimePoint writtenAt, std::string_view program);

// The record at the path when it names a live process of the program (see
// instanceRunning); none otherwise.
std::optional<RunningRecord> runningInstance(const std::string& path, std::string_view program);

}  // namespace brevant
