// The local development servers of a conversation's folder (`LocalServers`): the listening
// TCP ports of the PC with their owning processes, read from one snapshot of the whole PC
// (platform/server_snapshot.h), filtered to the servers that run in the folder or look like
// development servers, each named and given an address the user can open.
//
// A snapshot is kept for 5 s (on the monotonic clock) and serves every folder's request;
// concurrent requests share one reading. `LocalServers` has its own small lock, held only
// to test and update the cache and never together with the application lock: `Read` is
// called with the application lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "platform/server_snapshot.h"

namespace brevant {

// How long a snapshot serves requests.
inline constexpr std::chrono::seconds kServerSnapshotAge{5};

// `developmentServers`: the server records of the ports (in their order) whose process is
// in the list and is not the server itself (ownPid), that run in the folder, look like a
// framework's development server or bear a backend name; those in the folder first, then
// by ascending port. A record is {id, pid, port, name, url, inWorkspace, state}.
//
// A process runs in the folder when its program path and command line mention the folder
// followed by "/" or a double quote, or when its working folder is the folder or inside it
// (`npm run dev` names no path). Paths are compared as they are, letter case included.
Value developmentServers(const std::vector<platform::ListenPort>& ports,
                         const std::vector<platform::ProcessInfo>& processes,
                         const std::string& folder, int64_t ownPid);

struct LocalServersOptions {
  // The snapshot source; readServerSnapshot when empty.
  std::function<Result<platform::ServerSnapshot>()> read;
  // The monotonic clock the cache's age is measured on; the steady clock when empty.
  std::function<Deadline()> monotonic;
  // The server's own process, whose ports are never listed; this process when zero.
  int64_t ownPid = 0;
};

class LocalServers {
 public:
  explicit LocalServers(LocalServersOptions opts = {});

  // {"checkedAt", "servers"} for the folder; the snapshot's error when it cannot be read.
  // Call without the application lock.
  Result<Value> Read(const std::string& folder);

  // The snapshot: the cached one while it is younger than 5 s, else the outcome of the
  // reading under way, else of a new reading on the calling thread.
  Result<std::shared_ptr<const platform::ServerSnapshot>> snapshot();

 private:
  // One reading and its outcome, shared with the requests that wait for it.
  struct Reading {
    Signal done;
    std::shared_ptr<const platform::ServerSnapshot> snap;
    std::optional<Problem> err;
  };
  Deadline now() const;

  const LocalServersOptions opts_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<const platform::ServerSnapshot> cached_;
  Deadline cachedAt_{};
  std::shared_ptr<Reading> pending_;
  std::optional<Problem> err_;  // the error of the last reading
};

}  // namespace brevant
