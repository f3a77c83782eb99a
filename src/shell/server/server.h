// The shell's side of the local server: the health probe, starting the server (or adopting
// one that already runs for this data folder), stopping it, and the busy test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/build_speed.h"
#include "base/problem.h"
#include "base/process.h"
#include "shell/server/settings.h"

namespace brevant::shell {

inline constexpr std::string_view kRuntimeLog = "runtime.log";
inline constexpr std::string_view kRuntimeErrorLog = "runtime-error.log";
inline constexpr std::string_view kStopRequestFile = "stop-request.json";
inline constexpr std::string_view kActivityFile = "activity.json";

// A sanitized build's server can take longer than a release build's to answer on a loaded
// machine; a probe that gave up too soon would have the shell start a second server beside
// the one it should adopt.
struct ProbeTimes {
  std::chrono::milliseconds connect{std::chrono::milliseconds(1500) * kSlowBuildFactor};
  std::chrono::milliseconds answer{std::chrono::milliseconds(1500) * kSlowBuildFactor};
};

// Whether a healthy server answers GET /api/hello on 127.0.0.1 and the port: the first 12
// bytes of the answer are "HTTP/1.1 200". Every failure is an unhealthy answer.
bool probeServer(uint16_t port, ProbeTimes times = {});

// Whether nothing listens on 127.0.0.1 and the port: a connection is refused.
bool portRefuses(uint16_t port);

// A server the shell started: its process (own group, standard input a pipe, output
// appended to the runtime logs).
struct ServerChild {
  std::unique_ptr<Process> process;
};

struct Adopted {};
struct Started {
  ServerChild child;
};
using ServerStart = std::variant<Adopted, Started>;

// Whether the server answering on the port is the one of this data folder: running.json
// there names a live brevant-server with this port, and the 127.0.0.1 listener of the port
// (a socket of this user) is that process's own.
bool serverOfDataFolder(const Settings& settings);

// Whether an adopted server runs another build of the server program than the one in the
// application root: running.json's `program` (the modification time, in Unix milliseconds,
// of the program file that server runs) is not bin/brevant-server's time as an integer. Any
// doubt about the record counts as changed; a program file whose time cannot be read (or
// lies before 1970) tells nothing, and counts as unchanged.
bool adoptedProgramChanged(const Settings& settings);

struct StartTimes {
  std::chrono::milliseconds pause{250};  // before each probe
  int attempts = 60 * kSlowBuildFactor;
  ProbeTimes probe;
};

// Makes sure this data folder's server runs: adopts it when it answers and is this data
// folder's (see serverOfDataFolder); else starts bin/brevant-server of the application root
// in that folder, with BREVANT_APP_ROOT, BREVANT_DATA_DIR and BREVANT_PORT added, and waits
// until it answers. A start that fails, or a server that ends or never answers, gives the
// start-failure text (the server is killed first).
Result<ServerStart> startOrAttachServer(const Settings& settings, StartTimes times = {});

// "작업실을 시작하지 못했습니다. 기록을 확인해 주세요: " and runtime-error.log's path.
std::string startFailureMessage(const std::string& dataDir);

// Stops a started server: "shutdown" on its standard input, which is then closed; after
// `grace` the process group is killed. Returns once the process has been reaped.
void stopServerChild(ServerChild child, std::chrono::milliseconds grace = std::chrono::seconds(3));

// Asks an adopted server to stop through stop-request.json and waits until its port
// refuses connections and the process running.json named has ended; true when both
// happened before `limit`. Otherwise the request file is removed again and false.
bool requestServerStop(const Settings& settings,
                       std::chrono::milliseconds limit = std::chrono::seconds(15));

// Whether activity.json says the server is busy. Every read or parse problem counts as
// busy. `nowSeconds` is the wall clock in Unix seconds.
bool serverBusy(const std::string& dataDir, int64_t nowSeconds);

}  // namespace brevant::shell
