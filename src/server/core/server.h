// The server program's spine: its settings from the environment (`Setting`,
// `configFromEnvironment`), the start (`Start`) that guards the data folder against a second
// server, builds the application object, writes the hand-off files through which the
// desktop shell finds and pairs with the server and listens on the loopback address; and
// the ordered stop (`Server::Shutdown`).
//
// Files in the data folder: `running.json` (this server's record, created exclusively at
// the start and deleted at the stop), `launch.json` (the one-time setup address, deleted at
// the stop) and `stop-request.json` (its presence stops the server).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/instance.h"
#include "base/problem.h"
#include "base/sync.h"
#include "net/server.h"
#include "server/core/app.h"
#include "server/core/config.h"
#include "server/core/maintenance.h"
#include "server/core/texts.h"

namespace brevant {

inline constexpr int kDefaultPort = 4317;
// The maker's relay, configured by default only on a default install.
inline constexpr std::string_view kDefaultRelayAddress = "https://relay.brevant.invalid";

inline constexpr std::string_view kLaunchFile = "launch.json";
inline constexpr std::string_view kStopFile = "stop-request.json";

// ---- settings ----

// Reads one environment variable: nullopt when it is not set at all.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> processEnvironment(std::string_view name);

// `Setting`: the variable BREVANT_<name> when it is not empty, else ORVO_<name> (possibly
// empty), from the process environment or the given one.
std::string Setting(std::string_view name);
std::string settingIn(const Environment& env, std::string_view name);

// The configuration the environment gives, with the defaults for this user's home folder
// and the program's own path (which finds the application root). The agent programs' paths
// are left to the agents' `findAgentPrograms`, which the server's main calls before Start,
// the workspace root's default and the loggers to Start; the account server's address
// is the setting as given, which the server's main resolves with the account-server
// client's `companyURL` (records/company.h).
Config configFromEnvironment(const Environment& env, const std::string& home,
                             const std::string& program);

// ---- start and stop ----

struct StartOptions {
  // Load-time repairs and durations of the application object.
  AppOptions app;
  // Attaches the components of the other subsystems to the new application object and
  // returns the server's HTTP handler (`ServeHTTP`: the front door with the route table and
  // the state feed's endpoint), which the loopback listener serves; the start fails
  // without a handler.
  std::function<std::unique_ptr<net::Handler>(App&)> attach;
  // The maintenance loop's intervals and clock.
  MaintenanceOptions maintenance;
};

class Server {
 public:
  // Stops the server if that has not happened, then waits for its connections and tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The ordered stop: refuses new requests, closes the components, every feed (1001) and
  // the listener, saves the state and deletes running.json and launch.json. A second call
  // waits until the first has finished.
  void Shutdown();

  std::unique_ptr<App> app;  // outlives the listener, whose connections use it

 private:
  friend Result<std::unique_ptr<Server>> Start(Config cfg, StartOptions opts);
  Server() = default;

  std::unique_ptr<net::Handler> handler_;  // outlives the listener, which serves it
  std::unique_ptr<net::Server> http_;
  std::thread serving_;
  std::thread maintenance_;  // the maintenance loop, until stop_
  TaskGroup tasks_;  // the background tasks the start and the loop begin
  std::string lockFile_;  // running.json
  std::string launchFile_;  // launch.json
  Signal stop_;  // raised by Shutdown: ends the server's own background work
  Signal done_;  // raised when Shutdown has finished
  bool running_ = false;  // the start completed: the destructor stops the server
};

// Builds and starts everything; on failure nothing keeps running and running.json is gone
// (unless another server holds it).
Result<std::unique_ptr<Server>> Start(Config cfg, StartOptions opts = {});

}  // namespace brevant
