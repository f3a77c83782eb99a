// This PC and its processes: the host name, the user's home folder, the running program's
// own id and file, and whether (and since when, running what) a process lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace brevant::platform {

// The computer's host name as the system reports it, without a trailing ".local" (exactly
// that, lower case); "" when the system gives none.
std::string hostName();

// The user's home folder: $HOME when set and not empty, else the user database's entry;
// "" when neither tells.
std::string userHome();

// The running program's own process id.
int64_t processId();

// The full path of the running program's own file; "" when the system does not tell.
std::string programPath();

// `programBuilt`: the modification time of the running program's file in Unix
// milliseconds; 0 when it cannot be read. Read through the running image itself, so a file
// replaced on disk since the start does not count.
int64_t programBuilt();

// `processAlive`: whether a process with the id exists and has not ended. A process that
// ended but was not yet reaped by its parent counts as ended; ids below 1 name no process.
bool processAlive(int64_t pid);

// When the process with the id started (to about a second); nullopt when it cannot be read.
std::optional<TimePoint> processStarted(int64_t pid);

// The file of the program the process runs, as the system names it (a file replaced or
// removed since its start ends in " (deleted)"); nullopt when it cannot be read.
std::optional<std::string> processProgram(int64_t pid);

}  // namespace brevant::platform
