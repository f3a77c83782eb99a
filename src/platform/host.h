// This PC and the running program: the host name, the user's home folder, the program's
// own id and build time. Whether (since when, running what) a process lives is read from
// the process table in base/proc.h.
#pragma once

#include <cstdint>
#include <string>

namespace brevant::platform {

// The computer's host name as the system reports it, without a trailing ".local" (exactly
// that, lower case); "" when the system gives none.
std::string hostName();

// The user's home folder: $HOME when set and not empty, else the user database's entry;
// "" when neither tells.
std::string userHome();

// The running program's own process id.
int64_t processId();

// `programBuilt`: the modification time of the running program's file in Unix
// milliseconds; 0 when it cannot be read. Read through the running image itself, so a file
// replaced on disk since the start does not count.
int64_t programBuilt();

}  // namespace brevant::platform
