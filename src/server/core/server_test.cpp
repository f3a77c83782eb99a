/*
 * Checks how the server derives its configuration from environment variables and in which order a
 * started server runs and stops its attached parts. The settings tests pass a map in place of the
 * process environment, so they neither read nor change real variables. The start test runs a whole
 * server on a temporary data folder, with a handler, components and hooks that write to one shared
 * call log. It then compares the log in two stretches, up to the end of `Shutdown` and during the
 * destruction of the server.
 */
#include "server/core/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// ---- settings ----

Environment env(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the reader stays valid after the caller's argument is gone. A
  // missing name gives nullopt and a present but empty one gives "", which matters for
  // `BREVANT_DEFAULT_RELAY`: unset keeps the default relay, empty turns it off.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty new name counts as not set, and with neither name set the result is an empty string
// rather than an error.
TEST(Settings, TheNewNameFirstAndTheEarlierOneWhenItIsEmpty) {
  EXPECT_EQ(settingIn(env({{"BREVANT_PORT", "1"}, {"ORVO_PORT", "2"}}), "PORT"), "1");
  EXPECT_EQ(settingIn(env({{"BREVANT_PORT", ""}, {"ORVO_PORT", "2"}}), "PORT"), "2");
  EXPECT_EQ(settingIn(env({}), "PORT"), "");
}

TEST(Settings, ConfigurationFromTheEnvironment) {
  const std::string home = "/home/u";
  const std::string data = "/home/u/.brevant-code";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    int port;
    std::string dataDir;
    // The expected `KeepProgramsCurrent`, `KeepAwake` and `SignInRequired`. Without a switch or a
    // program path, all three follow from whether the data folder is the default one.
    bool upkeep, awake, signIn;
    std::string relay;
  };
  const std::string relay(kDefaultRelayAddress);
  // A non-empty new name is chosen before it is parsed, so `abc` falls to 4317 and not to the
  // earlier name's 5000. The twenty-digit port is held at INT_MAX + 1 while its digits are read
  // and then clamped to INT_MAX. In the case of forced switches, `yes` is neither 0 nor 1, so
  // keep-awake stays off as the other folder has it, while upkeep set to 1 wins over the given
  // program path. `OFF` is not the exact word `off`, so it is kept as an address.
  const Case cases[] = {
      {"nothing set: a default install", {}, 4317, data, true, true, true, relay},
      {"an empty new name gives way to the earlier one",
       {{"BREVANT_PORT", ""}, {"ORVO_PORT", "5000"}},
       5000,
       data,
       true,
       true,
       true,
       relay},
      {"a value that is no number is the default, the earlier name unread",
       {{"BREVANT_PORT", "abc"}, {"ORVO_PORT", "5000"}},
       4317,
       data,
       true,
       true,
       true,
       relay},
      {"a sign is accepted", {{"BREVANT_PORT", "+5001"}}, 5001, data, true, true, true, relay},
      {"no range test", {{"BREVANT_PORT", "-7"}}, -7, data, true, true, true, relay},
      {"far beyond the integers",
       {{"BREVANT_PORT", "99999999999999999999"}},
       INT_MAX,
       data,
       true,
       true,
       true,
       relay},
      {"the default folder written differently is still the default",
       {{"BREVANT_DATA_DIR", "/home/u//.brevant-code/"}},
       4317,
       "/home/u//.brevant-code/",
       true,
       true,
       true,
       relay},
      {"letter case names another folder here",
       {{"BREVANT_DATA_DIR", "/home/u/.Brevant-Code"}},
       4317,
       "/home/u/.Brevant-Code",
       false,
       false,
       false,
       ""},
      {"the earlier data folder name",
       {{"ORVO_DATA_DIR", "/srv/b"}},
       4317,
       "/srv/b",
       false,
       false,
       false,
       ""},
      {"a program path turns upkeep off by default",
       {{"ORVO_CLAUDE_PATH", "/opt/claude"}},
       4317,
       data,
       false,
       true,
       true,
       relay},
      {"switches force with exactly 0 or 1",
       {{"BREVANT_DATA_DIR", "/srv/b"},
        {"BREVANT_PROGRAM_UPKEEP", "1"},
        {"BREVANT_CODEX_PATH", "/opt/codex"},
        {"BREVANT_KEEP_AWAKE", "yes"},
        {"BREVANT_SIGN_IN", "1"}},
       4317,
       "/srv/b",
       true,
       false,
       true,
       ""},
      {"sign-in off leaves the other defaults",
       {{"BREVANT_SIGN_IN", "0"}, {"BREVANT_KEEP_AWAKE", ""}},
       4317,
       data,
       true,
       true,
       false,
       relay},
      {"no default relay", {{"BREVANT_DEFAULT_RELAY", "off"}}, 4317, data, true, true, true, ""},
      {"an empty default relay", {{"BREVANT_DEFAULT_RELAY", ""}}, 4317, data, true, true, true, ""},
      {"a given relay, also elsewhere",
       {{"BREVANT_DATA_DIR", "/srv/b"}, {"BREVANT_DEFAULT_RELAY", "OFF"}},
       4317,
       "/srv/b",
       false,
       false,
       false,
       "OFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = configFromEnvironment(env(c.vars), home, "/opt/b/bin/brevant-server");
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.DataDir, c.dataDir);
    EXPECT_EQ(cfg.KeepProgramsCurrent, c.upkeep);
    EXPECT_EQ(cfg.KeepAwake, c.awake);
    EXPECT_EQ(cfg.SignInRequired, c.signIn);
    EXPECT_EQ(cfg.DefaultRelay, c.relay);
    EXPECT_EQ(cfg.WorkspaceRoot, "") << "filled in by the start";
    // The program path is made up: neither its folder nor the parent is expected to hold
    // `dist/index.html`, which leaves the fallback.
    EXPECT_EQ(cfg.Root, ".");
  }
}

// The order of the steps matters. The page is put into the parent first and into the program's
// folder second, because the program's folder is looked at first and would hide the parent's page.
TEST(Settings, TheApplicationRootHoldsThePage) {
  TempDir dir;
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::string program = bin + "/brevant-server";
  // Builds the configuration anew at each call, so every check sees the files as they are at that
  // moment. The program file is never created; only its path is used.
  auto root = [&](std::map<std::string, std::string> vars = {}) {
    return configFromEnvironment(env(std::move(vars)), "/home/u", program).Root;
  };
  EXPECT_EQ(root(), ".");
  ::mkdir(dir.file("dist").c_str(), 0700);
  testing::writeText(dir.file("dist/index.html"), "page");
  EXPECT_EQ(root(), dir.path()) << "the program folder's parent";
  ::mkdir((bin + "/dist").c_str(), 0700);
  testing::writeText(bin + "/dist/index.html", "page");
  EXPECT_EQ(root(), bin) << "the program folder first";
  // A given root is taken as it stands, without looking for the page in it.
  EXPECT_EQ(root({{"BREVANT_APP_ROOT", "/app"}, {"ORVO_APP_ROOT", "/old"}}), "/app");
  EXPECT_EQ(root({{"ORVO_APP_ROOT", "/old"}}), bin) << "the switch has no earlier name";
  EXPECT_EQ(configFromEnvironment(env({}), "/home/u", "").Root, ".");
}

TEST(Settings, TheOfficialSignInHostsAreSettings) {
  using Hosts = std::vector<std::string>;
  Config defaults = configFromEnvironment(env({}), "/home/u", "");
  EXPECT_EQ(defaults.ClaudeSignInHosts, (Hosts{"claude.ai", "claude.com"}));
  EXPECT_EQ(defaults.CodexSignInHosts, (Hosts{"auth.openai.com"}));
  // The first list splits into `Sign.Example`, a blank and `other.example`; the names are trimmed
  // and lowercased, the blank is dropped, and the result replaces the default hosts instead of
  // adding to them.
  Config given =
      configFromEnvironment(env({{"BREVANT_CLAUDE_SIGN_IN_HOSTS", " Sign.Example , ,other.example"},
                                 {"ORVO_CODEX_SIGN_IN_HOSTS", "device.example"}}),
                            "/home/u", "");
  EXPECT_EQ(given.ClaudeSignInHosts, (Hosts{"sign.example", "other.example"}));
  EXPECT_EQ(given.CodexSignInHosts, (Hosts{"device.example"}));
  // Both pieces around the comma are blank, so no name is left to replace the default with.
  Config blank =
      configFromEnvironment(env({{"BREVANT_CODEX_SIGN_IN_HOSTS", " , "}}), "/home/u", "");
  EXPECT_EQ(blank.CodexSignInHosts, (Hosts{"auth.openai.com"}))
      << "nothing named keeps the default";
}

TEST(Settings, TheAccountServerIsNamedOnlyByTheNewSettings) {
  Config defaults = configFromEnvironment(env({}), "/home/u", "");
  EXPECT_EQ(defaults.CompanyURL, "");
  EXPECT_EQ(defaults.CompanyCAFile, "");
  EXPECT_FALSE(defaults.CompanyPlainLoopback);
  EXPECT_FALSE(defaults.PushLoopback);
  Config given = configFromEnvironment(env({{"BREVANT_COMPANY_URL", "https://a.example//"},
                                            {"BREVANT_COMPANY_CA_FILE", "/tmp/ca.pem"},
                                            {"BREVANT_COMPANY_PLAIN_LOOPBACK", "1"},
                                            {"BREVANT_PUSH_LOOPBACK", "1"}}),
                                       "/home/u", "");
  // The trailing slashes show that the configuration passes the address on unchanged.
  EXPECT_EQ(given.CompanyURL, "https://a.example//") << "resolved by the client's companyURL";
  EXPECT_EQ(given.CompanyCAFile, "/tmp/ca.pem");
  EXPECT_TRUE(given.CompanyPlainLoopback);
  EXPECT_TRUE(given.PushLoopback);
  // These variables are read directly and not through `settingIn`, so the ORVO_ forms have no
  // effect.
  Config old = configFromEnvironment(
      env({{"ORVO_COMPANY_URL", "https://old.example"}, {"ORVO_COMPANY_PLAIN_LOOPBACK", "1"}}),
      "/home/u", "");
  EXPECT_EQ(old.CompanyURL, "") << "no earlier name";
  EXPECT_FALSE(old.CompanyPlainLoopback);
}

TEST(Settings, TheFeedsFlushGraceIsAWholeNumberOfMilliseconds) {
  // The whole text must be a positive number that fits 64 bits. `12s` leaves a rest, ` 9` starts
  // with a blank the parser does not skip, and the twenty-digit number overflows; each keeps the
  // default of 5000.
  const std::pair<const char*, int64_t> cases[] = {
      {"600000", 600000}, {"1", 1},   {"0", 5000},  {"-5", 5000},
      {"12s", 5000},      {"", 5000}, {" 9", 5000}, {"99999999999999999999", 5000},
  };
  EXPECT_EQ(configFromEnvironment(env({}), "/home/u", "").FeedFlushGrace.count(), 5000);
  for (const auto& [text, ms] : cases) {
    SCOPED_TRACE(text);
    Config cfg = configFromEnvironment(env({{"BREVANT_FEED_FLUSH_GRACE_MS", text}}), "/home/u", "");
    EXPECT_EQ(cfg.FeedFlushGrace.count(), ms);
  }
}

// ---- start and stop ----

// Answers nothing and notes its end.
class NotedPages final : public net::Handler {
 public:
  explicit NotedPages(fakes::CallLog& log) : log_(log) {}
  ~NotedPages() override { log_.add("handler gone"); }
  // Empty because the test sends no request; the handler is there since `Start` fails without one.
  void ServeHTTP(net::ResponseWriter&, net::Request&) override {}

 private:
  fakes::CallLog& log_;
};

// What main makes, as the server holds it: at its end the application is still there and
// a change reaches no observer any more.
struct NotedComponents {
  NotedComponents(App& of, fakes::CallLog& into) : app(of), log(into) {}
  ~NotedComponents() {
    // The lock and the change need a living application, so this also relies on the server
    // destroying the components before it. The change comes before the log entry: an observer
    // still attached would put `schedule` in front of `components gone`.
    Locked lock = app.lock();
    app.changed(lock);
    log.add("components gone");
  }
  App& app;
  fakes::CallLog& log;
};

// The steps the upper parts register run in their place: the serving step once the server
// listens; at the stop, the one without the lock first, then under the lock the closes
// before the drivers', the one before the publication stops, and the last one while the
// feeds are still open, after the maintenance loop's last tick. What main made goes after
// the handler, once the application has quiesced.
TEST(ServerStart, TheRegisteredStepsRunInTheirPlaceOfTheStartAndTheOrderedStop) {
  TempDir dir;
  Config cfg;
  cfg.Port = 0;  // any free port
  cfg.DataDir = dir.path();
  cfg.Root = dir.path();
  // Swallows the ready line, which would otherwise go to standard output with the setup address.
  cfg.Info = std::make_shared<Logger>([](std::string_view) {});
  // Declared before the server, like the client below, because the hooks and destructors hold
  // references to them and run until the server is gone.
  fakes::CallLog log;
  std::shared_ptr<FeedClient> client;
  StartOptions opts;
  // Both intervals are cut to a millisecond so that the loop ticks soon after the start and would
  // very likely tick again if it outlived the stop.
  opts.maintenance.fast = 1ms;
  opts.maintenance.slow = 1ms;
  opts.attach = [&log, &client](App& app) {
    fakes::countChanges(app, log);
    Attached attached;
    attached.handler = std::make_unique<NotedPages>(log);
    attached.components = std::make_shared<NotedComponents>(app, log);
    attached.jobs.restartWhenIdle = [&log](Locked&) { log.add("tick"); };
    attached.hooks.serving = [&log](Locked&) { log.add("serving"); };
    attached.hooks.stopBeforeLoop = [&log] { log.add("stopBeforeLoop"); };
    attached.hooks.stopBeforeDrivers = [&log](Locked&) { log.add("stopBeforeDrivers"); };
    attached.hooks.stopUnderLock = [&log, &client](Locked&) {
      // The feed's state goes into the entry's text, so closing the feeds too early changes the
      // recorded step and fails the comparison of the steps. The client is still null when this
      // hook is made and is read only when it runs.
      log.add(client && !client->closed() ? "stopUnderLock" : "stopUnderLock: feed closed");
    };
    return attached;
  };
  auto started = Start(cfg, std::move(opts));
  ASSERT_TRUE(started) << started.error().Message;
  std::unique_ptr<Server> server = std::move(*started);
  {
    // Held only in this block: `Shutdown` takes the same lock, so it has to be released before
    // that call.
    Locked lock = server->app->lock();
    App& app = *server->app;
    client = feedOf(app)->openFeed(lock,
                                   app.auth()->AddComputer(lock, "pc").device.get("id").asString());
  }
  // Waits for proof that the loop runs; without a first tick, finding none after the stop would
  // show nothing.
  ASSERT_TRUE(testing::eventually([&] { return log.count("tick") > 0; }, 30s));
  server->Shutdown();

  std::vector<std::string> steps;
  bool tickAfterStop = false;
  for (const std::string& call : log.calls()) {
    if (call == "schedule") continue;  // every change arms the flow
    if (call == "tick") {
      // A tick is late when `stopUnderLock` is the last step seen before it. Ticks stay out of
      // `steps` because their number depends on timing.
      tickAfterStop = tickAfterStop || (!steps.empty() && steps.back() == "stopUnderLock");
      continue;
    }
    steps.push_back(call);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"serving", "stopBeforeLoop", "stopBeforeDrivers",
                                             "stopUnderLock"}));
  EXPECT_FALSE(tickAfterStop) << "the loop is joined before the steps under the lock";
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(client->code(), kCloseGoingAway);
  // Marks the end of the `Shutdown` stretch; entries from here on belong to the destruction.
  size_t logged = log.calls().size();
  // The destructor calls `Shutdown` a second time, which only waits for the finished first one,
  // and then joins the threads and releases the handler, the components and the application in
  // that order.
  server.reset();
  std::vector<std::string> ends;
  std::vector<std::string> calls = log.calls();
  for (size_t i = logged; i < calls.size(); ++i) {
    // The account refresh begun at the start may still report a change until the destructor has
    // joined it, so `schedule` entries before the first end are skipped. After `handler gone` a
    // `schedule` is kept and makes the comparison fail.
    if (calls[i] != "schedule" || !ends.empty()) ends.push_back(calls[i]);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"handler gone", "components gone"}))
      << "no change reaches an observer once the components go";
}

}  // namespace
}  // namespace brevant
