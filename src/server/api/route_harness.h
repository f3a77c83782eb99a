// The route table on a temporary data folder, driven like the page drives it: a request
// through the front door with a device cookie, the reply parsed. Shared by the tests of the
// route rows.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "server/api/feed_endpoint.h"
#include "server/api/routes.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/workspace/attachments.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant::testing::routes {

using namespace std::chrono_literals;

constexpr int kPort = 4317;
constexpr std::string_view kSetup = "the-setup-token-of-this-test";
constexpr std::string_view kHost = "127.0.0.1:4317";
constexpr std::string_view kOrigin = "http://127.0.0.1:4317";

struct Recorder : net::ResponseWriter {
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<> Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body += bytes;
    return {};
  }
  Result<> Flush() override { return {}; }

  net::Headers headers;
  int status = 0;
  std::string body;
};

struct Answer {
  int status = 0;
  Value json;
  net::Headers headers;
  std::string body;
};

// How a request differs from one the server's own page sends.
struct Ask {
  std::string token;  // the device cookie
  std::string body;  // JSON text; none when empty
  std::string host = std::string(kHost);
  std::optional<std::string> origin;  // by default the page's origin on non-GET
  std::string remote = "127.0.0.1:50000";
  std::string cookieName = std::string(kDeviceCookie);
};

// Stand-ins for the relay link, the user's other PCs and the messages between them, for
// route tables whose test places none of its own: every operation that can fail answers 501
// (`notAvailable`).
struct AbsentRelay final : Relay {
  Result<> Configure(Locked&, const Value&) override { return std::unexpected(notAvailable()); }
  Value Settings(Locked&) const override { return Value(); }
  Value View(Locked&) const override { return Value(); }
  void Close(Locked&) override {}
};
struct AbsentComputers final : MyComputers {
  Value View(Locked&) override { return Value::object(); }
  Result<> Refresh(Locked&, bool) override { return std::unexpected(notAvailable()); }
  Result<Value> Open(Locked&, const std::string&) override {
    return std::unexpected(notAvailable());
  }
  Result<> Forget(Locked&, const std::string&) override { return std::unexpected(notAvailable()); }
  Result<Value> RequestCreate(Locked&, const net::Request&, const std::string&) override {
    return std::unexpected(notAvailable());
  }
  Value RequestStatus(Locked&, const net::Request&, const std::string&) override {
    return Value::object();
  }
  Result<> RequestAnswer(Locked&, const std::string&, bool) override {
    return std::unexpected(notAvailable());
  }
};
struct AbsentPCMail final : PCMail {
  Result<Value> Receive(Locked&, const net::Request&, const Value&) override {
    return std::unexpected(notAvailable());
  }
  void SendOutbox() override {}
};

// The application with Auth and the front door built by frontDoor, as the start builds
// them, on a temporary data folder and workspace root. The front door reaches the
// components the test placed (`placed`) when it was last wired (`rewire`); the ones the
// server's main always makes and the test left out get stand-ins.
struct Routes {
  // tweak: changes the configuration before the application is built.
  explicit Routes(const std::function<void(Config&)>& tweak = {}) {
    workspace = dir.file("coding");
    ::mkdir(workspace.c_str(), 0700);
    Config cfg;
    cfg.Port = kPort;
    cfg.DataDir = dir.file("data");
    cfg.Root = dir.path();
    cfg.WorkspaceRoot = workspace;
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    if (tweak) tweak(cfg);
    AppOptions o;
    o.publishDelay = 5ms;
    app = testing::makeApp(cfg, o);
    app->setAuth(Auth::NewAuth(app->store(), kPort, kSetup));
    placed.observe(*app);
    placed.attachments = newAttachments(*app);
    attachFeedDeviceCheck(*app);
    rewire();
  }
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // The components as the server's main hands them to the route table: the flow and the
  // views the test chose, the rest from what the test placed.
  ApiParts parts() {
    return {.flowOrNull = chosenFlow,
            .views = chosenViews,
            .drivers = app->drivers(),
            .attachments = *placed.attachments,
            .workCopies = workCopies,
            .keepAwake = app->keepAwake(),
            .relay = placed.relay ? *placed.relay : absentRelay,
            .pcs = placed.pcs ? *placed.pcs : absentComputers,
            .pcMail = placed.pcMail ? *placed.pcMail : absentMail,
            .pushOrNull = placed.push.get(),
            .claudeLoginOrNull = placed.claudeLogin.get(),
            .codexLoginOrNull = placed.codexLogin.get(),
            .skillsOrNull = placed.skills.get(),
            .programsOrNull = placed.programs.get(),
            .accountOrNull = placed.account.get(),
            .teamsOrNull = placed.teams.get(),
            .teamRecordsOrNull = placed.teamRecords.get(),
            .workLogOrNull = placed.workLog.get()};
  }
  // Builds the front door again over `parts()`: after the test placed a component.
  void rewire() { door = frontDoor(*app, parts()); }
  // Rebuilds the front door so that its conversation rows hand their work to the flow.
  void useFlow(FlowActions& conversationFlow) {
    chosenFlow = &conversationFlow;
    rewire();
  }
  // The same with the workspace views.
  void useViews(WorkspaceViews views) {
    chosenViews = std::move(views);
    rewire();
  }

  Answer call(std::string_view method, std::string_view target, const Ask& ask = {}) {
    net::Request r;
    r.method = std::string(method);
    EXPECT_TRUE(r.setTarget(target));
    r.host = ask.host;
    r.header.Add("Host", ask.host);
    r.remoteAddr = ask.remote;
    std::optional<std::string> origin = ask.origin;
    if (!origin && method != "GET") origin = std::string(kOrigin);
    if (origin && !origin->empty()) r.header.Add("Origin", *origin);
    if (!ask.token.empty()) r.header.Add("Cookie", ask.cookieName + "=" + ask.token);
    if (!ask.body.empty()) {
      r.header.Add("Content-Type", "application/json");
      r.body = std::make_shared<net::StringBody>(ask.body);
    }
    Recorder w;
    door->ServeHTTP(w, r);
    Answer a{w.status, parseObj(w.body), w.headers, w.body};
    if (a.json.isNull()) {
      auto parsed = parse(w.body);
      if (parsed) a.json = *parsed;
    }
    return a;
  }

  // The admin device's token, paired through the setup token.
  std::string admin() {
    Answer a = call("POST", "/api/pair", {.body = R"({"code":")" + std::string(kSetup) + "\"}"});
    EXPECT_EQ(a.status, 200) << a.body;
    return cookieToken(a);
  }
  // A phone paired with a code the admin minted; carrying an earlier token when given.
  std::string phone(const std::string& adminToken, const std::string& earlier = "") {
    Answer code = call("POST", "/api/pairing-code", {.token = adminToken, .body = "{}"});
    EXPECT_EQ(code.status, 200) << code.body;
    Answer a = call("POST", "/api/pair",
                    {.token = earlier, .body = R"({"code":")" + str(code.json, "code") + "\"}"});
    EXPECT_EQ(a.status, 200) << a.body;
    return cookieToken(a);
  }
  static std::string cookieToken(const Answer& a) {
    std::string line = a.headers.Get("Set-Cookie");
    size_t eq = line.find('='), semi = line.find(';');
    return eq == std::string::npos ? "" : line.substr(eq + 1, semi - eq - 1);
  }
  std::string idOf(const std::string& token) {
    return str(call("GET", "/api/state", {.token = token}).json, "deviceId");
  }
  std::shared_ptr<FeedClient> openFeed(const std::string& deviceId) {
    Locked lock = app->lock();
    return feedOf(*app)->openFeed(lock, deviceId);
  }

  // The handler a relay link or a tunnel serves: the front door as last wired.
  struct Served final : net::Handler {
    explicit Served(Routes& of) : routes(of) {}
    void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
      routes.door->ServeHTTP(w, r);
    }
    Routes& routes;
  };

  TempDir dir;
  std::string workspace;
  AbsentRelay absentRelay;
  AbsentComputers absentComputers;
  AbsentPCMail absentMail;
  FlowActions* chosenFlow = nullptr;
  WorkspaceViews chosenViews;
  // The Claude questions of a flow a test builds; they outlive the application.
  fakes::ProgramQuestions questions;
  // The work copies of the route table and of a flow a test builds; refused until the test
  // places real ones.
  fakes::TestWorkCopies workCopies;
  std::unique_ptr<App> app;
  // The components the test places; a change reaches them as it reaches main's. They go
  // after the front door and, once the application has quiesced, before it.
  AppParts placed;
  std::unique_ptr<FrontDoor> door;
  Served served{*this};
};

}  // namespace brevant::testing::routes
