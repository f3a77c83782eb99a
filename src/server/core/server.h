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
#include "server/core/feed.h"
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

// What the server's start and stop run of the components above core, registered once by
// the server's main; an empty step is skipped.
struct ServerHooks {
  // Under the lock, once serving has begun (the relay link takes its settings).
  std::function<void(Locked&)> serving;
  // At the stop, without the lock and before the maintenance loop is joined: ends at once
  // the work the loop started that may be waiting for a program.
  std::function<void()> stopBeforeLoop;
  // At the stop, under the lock, once the loop is joined and before the drivers are closed:
  // closes the parts that start agent work (the flow, then the change watchers).
  std::function<void(Locked&)> stopBeforeDrivers;
  // At the stop, under the lock, once the publication has stopped and before the
  // keep-awake hold, the feeds and the last save: closes the upper parts whose work (sends,
  // summaries, the link) ends before the state is written for the last time, in their
  // order.
  std::function<void(Locked&)> stopUnderLock;
};

// What the server's main attaches to the new application object: the HTTP handler and
// what core calls of the components above it.
struct Attached {
  // The server's HTTP handler (`ServeHTTP`: the front door with the route table and the
  // state feed's endpoint), which the loopback listener serves; the start fails without one.
  std::unique_ptr<net::Handler> handler;
  FeedViews views;  // given to the application's feed
  PeriodicJobs jobs;  // run by the maintenance loop
  ServerHooks hooks;  // run by the start and the stop
  // Owns the components main made: the server destroys it once the listener's connections
  // and the handler are gone and the application has quiesced (`App::quiesce`), before the
  // application object, which they use until their end. Held also when the start fails.
  std::shared_ptr<void> components;
};

// The relay link as the user last set it; without saved settings, the configured default
// relay; without either, it stays off. A refused address is logged. Lock held.
void configureRelay(App& app, Relay& relay, Locked& lock);

struct StartOptions {
  // Load-time repairs and durations of the application object.
  AppOptions app;
  // Attaches the components of the other subsystems to the new application object, once,
  // before serving starts.
  std::function<Attached(App&)> attach;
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
  ServerHooks hooks_;  // the upper parts' steps of the start and the stop
  std::shared_ptr<void> components_;  // what main made (Attached::components)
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
