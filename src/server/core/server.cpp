#include "server/core/server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/text.h"
#include "platform/host.h"
#include "server/core/accounts.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/core/keep_awake.h"
#include "server/core/runtime.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDataFolderName = ".brevant-code";
constexpr std::string_view kWorkspaceFolderName = "coding";
constexpr std::string_view kPageFile = "dist/index.html";
// The `server` field of running.json: what kind of server wrote it (nothing reads it).
constexpr std::string_view kServerTag = "brevant-server";
constexpr std::string_view kLoopback = "127.0.0.1";
// A switch counts only with exactly one of these values.
constexpr std::string_view kSwitchOff = "0";
constexpr std::string_view kSwitchOn = "1";
constexpr std::string_view kNoRelay = "off";

constexpr std::chrono::milliseconds kHeadTimeout = 10s;
// PORT as a decimal integer with an optional sign; 4317 when empty or not a number. A
// number beyond the integer range stays out of range, so the listen refuses it.
int parsePort(std::string_view text) {
  if (text.empty()) return kDefaultPort;
  size_t at = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return kDefaultPort;
  int64_t n = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c < '0' || c > '9') return kDefaultPort;
    n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{INT_MAX} + 1);
  }
  if (negative) n = -n;
  return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

// A switch: exactly "0" turns it off, exactly "1" on; anything else leaves the default.
void applySwitch(const std::optional<std::string>& value, bool& flag) {
  if (!value) return;
  if (*value == kSwitchOff) flag = false;
  if (*value == kSwitchOn) flag = true;
}

// A time in whole milliseconds, more than zero; anything else leaves the default.
void applyMilliseconds(const std::optional<std::string>& value, std::chrono::milliseconds& time) {
  if (!value) return;
  int64_t n = 0;
  const char* end = value->data() + value->size();
  auto [at, ec] = std::from_chars(value->data(), end, n);
  if (ec == std::errc() && at == end && n > 0) time = std::chrono::milliseconds(n);
}

// A list of host names separated by commas replaces the default list; blanks around the
// names are dropped and letter case does not count. An empty setting keeps the defaults.
void applyHostList(const std::string& value, std::vector<std::string>& hosts) {
  std::vector<std::string> given;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = std::min(value.find(',', pos), value.size());
    std::string_view name = trim(std::string_view(value).substr(pos, comma - pos));
    if (!name.empty()) given.push_back(asciiLower(name));
    pos = comma + 1;
  }
  if (!given.empty()) hosts = std::move(given);
}

bool holdsPage(const std::string& folder) { return fileExists(joinPath(folder, kPageFile)); }

// The application root: BREVANT_APP_ROOT, else the program's folder or its parent,
// whichever holds the page; "." when neither does.
std::string appRoot(const Environment& env, const std::string& program) {
  std::string given = env("BREVANT_APP_ROOT").value_or("");
  if (!given.empty()) return given;
  if (program.empty()) return ".";
  std::string folder = dirName(program);
  if (holdsPage(folder)) return folder;
  std::string parent = dirName(folder);
  if (holdsPage(parent)) return parent;
  return ".";
}

// The single-instance test, then this server's own record, created exclusively.
Result<> claimInstance(const std::string& lockFile, const Config& cfg) {
  // Another live process of this program's name holding the record keeps the folder.
  if (runningInstance(lockFile, programName(programPath()))) {
    return fail(std::string(kAlreadyRunning));
  }
  (void)removeFile(lockFile);  // stale; a file that cannot go makes the create fail
  Value record = Value::object({{"pid", platform::processId()},
                                {"port", cfg.Port},
                                {"program", platform::programBuilt()},
                                {"root", cfg.Root},
                                {"server", kServerTag}});
  return createExclusive(lockFile, stringify(record));
}

}  // namespace

// ---- settings ----

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string settingIn(const Environment& env, std::string_view name) {
  std::string value = env("BREVANT_" + std::string(name)).value_or("");
  if (!value.empty()) return value;
  return env("ORVO_" + std::string(name)).value_or("");
}

std::string Setting(std::string_view name) { return settingIn(processEnvironment, name); }

Config configFromEnvironment(const Environment& env, const std::string& home,
                             const std::string& program) {
  Config cfg;
  cfg.Port = parsePort(settingIn(env, "PORT"));

  std::string defaultData =
      home.empty() ? std::string(kDataFolderName) : joinPath(home, kDataFolderName);
  std::string dataDir = settingIn(env, "DATA_DIR");
  cfg.DataDir = dataDir.empty() ? defaultData : dataDir;
  // Folder names are compared as the file system does here: letter case counts.
  bool defaultInstall = cleanPath(cfg.DataDir) == cleanPath(defaultData);

  cfg.KeepProgramsCurrent = defaultInstall && settingIn(env, "CODEX_PATH").empty() &&
                            settingIn(env, "CLAUDE_PATH").empty();
  cfg.KeepAwake = defaultInstall;
  cfg.DefaultRelay = defaultInstall ? std::string(kDefaultRelayAddress) : "";
  cfg.SignInRequired = defaultInstall;
  applySwitch(env("BREVANT_KEEP_AWAKE"), cfg.KeepAwake);
  applySwitch(env("BREVANT_PROGRAM_UPKEEP"), cfg.KeepProgramsCurrent);
  if (auto relay = env("BREVANT_DEFAULT_RELAY")) {
    cfg.DefaultRelay = *relay == kNoRelay ? "" : *relay;
  }
  applySwitch(env("BREVANT_SIGN_IN"), cfg.SignInRequired);

  cfg.Root = appRoot(env, program);
  cfg.WorkspaceRoot = settingIn(env, "WORKSPACE_ROOT");
  applyHostList(settingIn(env, "CLAUDE_SIGN_IN_HOSTS"), cfg.ClaudeSignInHosts);
  applyHostList(settingIn(env, "CODEX_SIGN_IN_HOSTS"), cfg.CodexSignInHosts);
  // The account server's settings have no ORVO_ form.
  cfg.CompanyURL = env("BREVANT_COMPANY_URL").value_or("");
  cfg.CompanyCAFile = env("BREVANT_COMPANY_CA_FILE").value_or("");
  applySwitch(env("BREVANT_COMPANY_PLAIN_LOOPBACK"), cfg.CompanyPlainLoopback);
  applySwitch(env("BREVANT_PUSH_LOOPBACK"), cfg.PushLoopback);
  applyMilliseconds(env("BREVANT_FEED_FLUSH_GRACE_MS"), cfg.FeedFlushGrace);
  return cfg;
}

// ---- start and stop ----

void configureRelay(App& app, Relay& relay, Locked& lock) {
  const Value& data = app.store().Data;
  Value settings;
  if (data.isObject() && data.asObject().contains("relay")) {
    settings = data.get("relay");
  } else if (!app.cfg().DefaultRelay.empty()) {
    settings = Value::object({{"url", app.cfg().DefaultRelay}});
  } else {
    return;
  }
  if (auto configured = relay.Configure(lock, settings); !configured) {
    app.logger().logf("Relay: %s", configured.error().Message.c_str());
  }
}

Result<std::unique_ptr<Server>> Start(Config cfg, StartOptions opts) {
  if (!cfg.Log) cfg.Log = std::make_shared<Logger>(STDERR_FILENO);
  if (!cfg.Info) cfg.Info = std::make_shared<Logger>(STDOUT_FILENO);
  if (cfg.WorkspaceRoot.empty()) {
    std::string home = platform::userHome();
    cfg.WorkspaceRoot =
        home.empty() ? std::string(kWorkspaceFolderName) : joinPath(home, kWorkspaceFolderName);
  }
  if (auto made = makeDirs(cfg.DataDir); !made) return std::unexpected(made.error());
  // A data folder made by an earlier version or by hand may be open to other users; what
  // is in it (the state, the setup address) is this user's alone, as in a new folder.
  if (auto tightened = makeFolderPrivate(cfg.DataDir); !tightened) {
    cfg.Log->logf("Data folder: %s", tightened.error().Message.c_str());
  }

  std::unique_ptr<Server> s(new Server());
  s->lockFile_ = joinPath(cfg.DataDir, kRunningFile);
  s->launchFile_ = joinPath(cfg.DataDir, kLaunchFile);
  if (auto claimed = claimInstance(s->lockFile_, cfg); !claimed) {
    return std::unexpected(claimed.error());
  }

  auto made = newApp(cfg, std::move(opts.app));
  if (!made) {
    (void)removeFile(s->lockFile_);
    return std::unexpected(made.error());
  }
  s->app = std::move(*made);
  App& app = *s->app;
  PeriodicJobs jobs;
  if (opts.attach) {
    Attached attached = opts.attach(app);
    s->handler_ = std::move(attached.handler);
    if (Feed* feed = feedOf(app)) feed->views = std::move(attached.views);
    jobs = std::move(attached.jobs);
    s->hooks_ = std::move(attached.hooks);
    s->components_ = std::move(attached.components);
  }

  // The one-time setup address the desktop shell opens to pair its window.
  std::string token = randomToken(kSetupTokenBytes);
  app.setAuth(Auth::NewAuth(app.store(), app.cfg().Port, token));
  if (!s->handler_) {
    (void)removeFile(s->lockFile_);
    return fail("no HTTP handler is attached");
  }
  const std::string setupAddress = strprintf(kSetupAddressFormat, app.cfg().Port, token.c_str());
  Value launch = Value::object({{"pid", platform::processId()}, {"url", setupAddress}});
  (void)writeFile(s->launchFile_, stringify(launch));

  net::ServerOptions so;
  so.headTimeout = kHeadTimeout;
  so.log = [&app](std::string_view line) { app.logger().line(line); };
  auto listener = net::Server::Listen(std::string(kLoopback), app.cfg().Port, std::move(so));
  if (!listener) {
    (void)removeFile(s->lockFile_);
    return std::unexpected(listener.error());
  }
  s->http_ = std::move(*listener);
  s->serving_ =
      std::thread([http = s->http_.get(), handler = s->handler_.get()] { http->Serve(*handler); });
  s->running_ = true;

  // The setup address is one-time and short-lived, and the same as launch.json holds: a
  // person who started the server by hand pairs a browser with it.
  app.cfg().Info->logf(kReadyFormat, setupAddress.c_str());

  {
    Locked lock = app.lock();
    app.keepAwake().apply(lock);
    if (s->hooks_.serving) s->hooks_.serving(lock);
  }
  // The first account refresh, then the loop.
  s->tasks_.spawnDedicated([&app] {
    Locked lock = app.lock();
    refreshCodexAccount(app, lock);
    app.drivers().each([&lock, &app](Provider p, Driver&) {
      if (auto* signIn = app.drivers().ability<AgentSignIn>(p)) signIn->refreshAccount(lock);
    });
    app.changed(lock);
  });
  s->maintenance_ =
      std::thread([srv = s.get(), options = opts.maintenance, jobs = std::move(jobs)]() mutable {
        Maintenance loop(*srv->app, srv->tasks_, srv->launchFile_, options, std::move(jobs));
        loop.run(srv->stop_);
      });
  return s;
}

void Server::Shutdown() {
  if (!app->markStopping()) {
    done_.wait();
    return;
  }
  // From here on the route table answers 503 and the feed takes no new clients.
  stop_.fire();
  // Work the loop started may be waiting for a program (a pull-request pass waiting for
  // gh): it is ended here, so it returns at once.
  if (hooks_.stopBeforeLoop) hooks_.stopBeforeLoop();
  app->requestStop();
  // The loop ends before launch.json goes, so that no late answer writes it again.
  if (maintenance_.joinable()) maintenance_.join();
  {
    Locked lock = app->lock();
    if (hooks_.stopBeforeDrivers) hooks_.stopBeforeDrivers(lock);
    app->drivers().each([&lock](Provider, Driver& driver) { driver.Close(lock); });
    app->cancelAllOperations(lock);
    app->stopPublication(lock);
    // No send outlives the stop: they end (with the lock released) before the last save.
    if (hooks_.stopUnderLock) hooks_.stopUnderLock(lock);
    app->keepAwake().apply(lock);
    if (Feed* feed = feedOf(*app)) feed->closeAll(lock);
    (void)app->store().Flush(lock);  // a failure is logged by the state file
    app->store().Close();
  }
  // Open connections are closed, not drained.
  if (http_) http_->Close();
  (void)removeFile(lockFile_);
  (void)removeFile(launchFile_);
  done_.fire();
}

Server::~Server() {
  if (running_) Shutdown();
  if (serving_.joinable()) serving_.join();
  tasks_.join();
  http_.reset();  // waits for the connections' threads, feeds included
  handler_.reset();
  // Nothing runs on its own any more when main's components go; the application, which
  // they use until their end, goes after them.
  if (app) app->quiesce();
  components_.reset();
  app.reset();
}

}  // namespace brevant
