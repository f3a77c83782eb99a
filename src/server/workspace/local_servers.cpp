/*
 * Lists the development servers that listen on this machine and marks those that belong to a given
 * folder. Read gets a snapshot of ports and processes, and developmentServers joins the two by
 * process id, filters, names and sorts them. The snapshot is kept for a short time and shared:
 * under `mu_`, one caller registers a pending reading and later callers wait for its outcome
 * instead of starting their own. The reading itself runs without the lock.
 */
#include "server/workspace/local_servers.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "platform/host.h"
#include "server/workspace/texts.h"

namespace brevant {
namespace {

// `framework` and `backendName` help decide whether a process is listed at all; the other
// patterns, and `backendName` again, only choose the name it is shown under.
struct ServerPatterns {
  RE2 framework{R"((?i)(?:vite[\\/]|next[\\/]|webpack[\\/]|react-scripts|angular|uvicorn|gunicorn|)"
                R"(http\.server|flask|bootRun|spring-boot|dotnet.+(?:run|\.dll)))"};
  // The word must stand between separators or at an end of the name: "orders-api.exe" matches,
  // "apiserver" and "rapid" do not.
  RE2 backendName{R"((?i)(?:^|[-_])(?:api|backend)(?:[-_.]|$))"};
  RE2 frontend{R"((?i)vite|next[\\/]|webpack|react-scripts|angular)"};
  RE2 next{R"((?i)next[\\/])"};
  RE2 vite{R"((?i)vite)"};
  RE2 backend{R"((?i)java|dotnet|python|uvicorn|gunicorn|spring)"};
};

const ServerPatterns& patterns() {
  // The patterns are compiled on the first call and then shared; a function-local static is
  // initialised once even when several threads arrive together.
  static const ServerPatterns p;
  return p;
}

std::string withoutExe(std::string name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() >= kExe.size()) {
    std::string_view tail = std::string_view(name).substr(name.size() - kExe.size());
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves "." as it is, so
    // "Api.EXE" becomes "Api".
    if (std::equal(tail.begin(), tail.end(), kExe.begin(), kExe.end(),
                   [](char a, char b) { return (a | 0x20) == b; })) {
      name.resize(name.size() - kExe.size());
    }
  }
  return name;
}

bool inFolder(const std::string& command, const std::string& workingFolder,
              const std::string& key) {
  // The character after the folder matters: a plain search for "/work/app" would also accept
  // "/work/app2". The quote covers a folder that ends a quoted argument.
  if (command.find(key + "/") != std::string::npos) return true;
  if (command.find(key + "\"") != std::string::npos) return true;
  return !workingFolder.empty() && (workingFolder == key || workingFolder.starts_with(key + "/"));
}

std::string serverName(const std::string& command, const platform::ProcessInfo& p,
                       bool backendName) {
  const ServerPatterns& re = patterns();
  // The order decides when several patterns match. Frontend tools come first, with Next.js before
  // Vite; then a process named as a backend keeps its own name, which tells more than the general
  // label.
  if (RE2::PartialMatch(command, re.frontend)) {
    if (RE2::PartialMatch(command, re.next)) return "Next.js";
    if (RE2::PartialMatch(command, re.vite)) return "Vite";
    return std::string(kFrontendServer);
  }
  if (backendName) return withoutExe(p.Name);
  if (RE2::PartialMatch(command, re.backend)) return std::string(kBackendServer);
  return withoutExe(p.Name);
}

}  // namespace

Value developmentServers(const std::vector<platform::ListenPort>& ports,
                         const std::vector<platform::ProcessInfo>& processes,
                         const std::string& folder, int64_t ownPid) {
  const ServerPatterns& re = patterns();
  // The map points into `processes`, which outlives it. If an id occurs twice, the first entry is
  // kept.
  std::map<int64_t, const platform::ProcessInfo*> byId;
  for (const platform::ProcessInfo& p : processes) byId.emplace(p.ProcessId, &p);
  std::string key = folder;
  // inFolder appends its own "/", so a trailing one here would make it look for two.
  if (key.ends_with('/')) key.pop_back();

  std::vector<Value> servers;
  for (const platform::ListenPort& row : ports) {
    if (row.pid == ownPid) continue;
    auto found = byId.find(row.pid);
    // A port whose process is not in the snapshot is left out, as there is nothing to judge or
    // name it by.
    if (found == byId.end()) continue;
    const platform::ProcessInfo& p = *found->second;
    const std::string command = p.ExecutablePath + " " + p.CommandLine;
    const bool inside = inFolder(command, p.WorkingFolder, key);
    const bool framework = RE2::PartialMatch(command, re.framework);
    const bool backendName = RE2::PartialMatch(p.Name, re.backendName);
    // One reason is enough: any process of the folder is listed, and a known framework or backend
    // name is listed from elsewhere too, with `inWorkspace` false.
    if (!inside && !framework && !backendName) continue;
    const std::string host = row.host.starts_with('[') ? "[::1]" : "127.0.0.1";
    servers.push_back(Value::object({
        {"id", std::to_string(row.pid) + ":" + std::to_string(row.port) + ":" + p.CreationDate},
        {"pid", row.pid},
        {"port", row.port},
        {"name", serverName(command, p, backendName)},
        {"url", "http://" + host + ":" + std::to_string(row.port)},
        {"inWorkspace", inside},
        {"state", "listening"},
    }));
  }
  // Servers of the folder come first, then lower ports. Rows with the same port keep the
  // snapshot's order because the sort is stable.
  std::stable_sort(servers.begin(), servers.end(), [](const Value& a, const Value& b) {
    bool ai = a.get("inWorkspace").asBool(), bi = b.get("inWorkspace").asBool();
    if (ai != bi) return ai;
    return a.get("port").asNumber() < b.get("port").asNumber();
  });
  Value list = Value::array();
  for (Value& s : servers) list.push(std::move(s));
  return list;
}

LocalServers::LocalServers(LocalServersOptions opts) : opts_(std::move(opts)) {}

Deadline LocalServers::now() const {
  return opts_.monotonic ? opts_.monotonic() : std::chrono::steady_clock::now();
}

Result<std::shared_ptr<const platform::ServerSnapshot>> LocalServers::snapshot() {
  std::shared_ptr<Reading> reading;
  {
    std::unique_lock lock(mu_);
    const Deadline t = now();
    if (cached_ && t - cachedAt_ < kServerSnapshotAge) return cached_;
    if (pending_) {
      reading = pending_;
      // The lock must be released before waiting, since the reading caller needs it to publish the
      // result. The local pointer keeps the reading alive after `pending_` is cleared.
      lock.unlock();
      reading->done.wait();
      if (reading->err) return std::unexpected(*reading->err);
      return reading->snap;
    }
    reading = std::make_shared<Reading>();
    pending_ = reading;
  }
  auto read = opts_.read ? opts_.read() : platform::readServerSnapshot();
  {
    std::lock_guard lock(mu_);
    if (read) {
      reading->snap = std::make_shared<const platform::ServerSnapshot>(std::move(*read));
      cached_ = reading->snap;
      // The age counts from the end of the reading, so a slow one does not use up its own
      // lifetime.
      cachedAt_ = now();
      err_.reset();
    } else {
      // `cached_` is not renewed on failure, so the error reaches this caller and those waiting,
      // and the next call starts a new reading.
      reading->err = read.error();
      err_ = read.error();
    }
    pending_.reset();
  }
  // Fired only after the outcome is stored, because the waiting callers read `err` and `snap`
  // without the lock.
  reading->done.fire();
  if (reading->err) return std::unexpected(*reading->err);
  return reading->snap;
}

Result<Value> LocalServers::Read(const std::string& folder) {
  auto snap = snapshot();
  // Whatever the reading's own status, the request fails as Invalid with its text.
  if (!snap) return fail(snap.error().Message);
  // An `ownPid` of 0 means that none was set, and the real process id is used to keep this program
  // out of its own list.
  const int64_t own = opts_.ownPid != 0 ? opts_.ownPid : platform::processId();
  return Value::object(
      {{"checkedAt", isoTime((*snap)->at)},
       {"servers", developmentServers((*snap)->ports, (*snap)->processes, folder, own)}});
}

}  // namespace brevant
