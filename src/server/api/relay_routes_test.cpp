#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "server/api/route_harness.h"
#include "server/api/routes.h"
#include "server/remote/relay_link.h"
#include "server/remote/texts.h"
#include "support/app_support.h"
#include "support/loopback.h"
#include "support/python_child.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::routes::Routes;

// An address where nothing answers: the link's dial goes nowhere, so its status stays put.
constexpr std::string_view kNowhere = "http://127.0.0.1:9";

struct RelayRoutes {
  explicit RelayRoutes(std::string defaultRelay = "",
                       std::function<void(std::string_view)> log = nullptr)
      : t([&](Config& c) {
          c.DefaultRelay = defaultRelay;
          if (log) c.Log = std::make_shared<Logger>(log);
        }) {
    t.placed.relay = std::make_unique<RelayLink>(*t.app, t.served);
    t.rewire();
    admin = t.admin();
  }
  ~RelayRoutes() {
    Locked lock = t.app->lock();
    t.placed.relay->Close(lock);
  }
  testing::routes::Answer post(const std::string& body) {
    return t.call("POST", "/api/relay", {.token = admin, .body = body});
  }
  Value stored() {
    Locked lock = t.app->lock();
    return t.app->store().Data.get("relay").clone();
  }
  Value view() {
    Locked lock = t.app->lock();
    return t.placed.relay->View(lock);
  }
  Routes t;
  std::string admin;
};

TEST(RelayAddress, NormalisesOrRefuses) {
  std::string bad = std::string(kRelayBadAddress) + std::string(kRelayExampleHost);
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"  https://relay.example/base/  ", "https://relay.example/base", ""},
      {"", "", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://localhost:3/r", "http://localhost:3/r", ""},
      {"HTTPS://relay.example", "https://relay.example", ""},
      {"http://relay.example", "", std::string(kRelayNeedsHttps)},
      {"ftp://relay.example", "", std::string(kRelayNeedsHttps)},
      {"https://relay.example/a?x=1", "", std::string(kRelayNoQuery)},
      {"https://relay.example/#top", "", std::string(kRelayNoQuery)},
      {"https://user@relay.example", "", std::string(kRelayNoQuery)},
      {"relay", "", bad},
  };
  for (const Case& c : cases) {
    auto got = relayAddress(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(got.value_or("refused"), c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message, c.error) << c.in;
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    }
  }
}

TEST(RelayRoute, StoresTheSettingsAndShowsTheView) {
  RelayRoutes r;
  auto a = r.post(R"({"url":" http://127.0.0.1:9/ ","token":"t.k"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.get("configured"), Value(true));
  EXPECT_EQ(a.json.get("url"), Value(std::string(kNowhere)));
  EXPECT_EQ(a.json.get("phones"), Value(0));
  EXPECT_EQ(a.body.find("t.k"), std::string::npos) << "the token never reaches the view";
  EXPECT_EQ(stringify(r.stored()), R"({"token":"t.k","url":"http://127.0.0.1:9"})");
  // The link publishes this PC's host id and tunnel key.
  ASSERT_TRUE(testing::eventually([&] { return !r.view().get("host").asString().empty(); }, 60s));
  EXPECT_EQ(r.view().get("key").asString().size(), 43u);

  // A refused address changes nothing.
  a = r.post(R"({"url":"http://relay.example"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(str(a.json, "error"), kRelayNeedsHttps);
  EXPECT_EQ(str(r.stored(), "url"), kNowhere);

  // An empty address turns the relay off and is kept as the user's choice.
  a = r.post(R"({"url":""})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(stringify(a.json), R"({"configured":false})");
  EXPECT_EQ(stringify(r.stored()), R"({"token":"","url":""})");
}

TEST(RelayRoute, DefaultRelay) {
  {
    RelayRoutes r;
    auto a = r.post(R"({"useDefault":true})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(str(a.json, "error"), kRelayNoDefault);
    EXPECT_TRUE(r.stored().isNull());
  }
  RelayRoutes r{std::string(kNowhere)};
  ASSERT_EQ(r.post(R"({"url":"https://relay.example"})").status, 200);
  EXPECT_FALSE(r.stored().isNull());
  auto a = r.post(R"({"useDefault":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.get("url"), Value(std::string(kNowhere)));
  EXPECT_TRUE(r.stored().isNull());
}

TEST(RelayRoute, DamagedIdentityShowsTheErrorAndConfigureSucceeds) {
  RelayRoutes r;
  ASSERT_TRUE(writeFile(r.t.app->cfg().DataDir + "/relay-identity.json", "{").has_value());
  auto a = r.post(R"({"url":"http://127.0.0.1:9"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.get("configured"), Value(true));
  EXPECT_EQ(a.json.get("connected"), Value(false));
  EXPECT_TRUE(str(a.json, "error").starts_with(kRelayIdentityFailed)) << a.body;
  EXPECT_EQ(readFile(r.t.app->cfg().DataDir + "/relay-identity.json").value_or(""), "{");
}

TEST(RelayLink, ALateReportOfAReplacedLinkIsIgnored) {
  testing::PythonChild relay("fake-relay", {});
  std::string port = relay.line();
  ASSERT_TRUE(port.starts_with("port "));
  std::string first = "http://127.0.0.1:" + port.substr(5);
  // A listener that never answers: the second link waits in its dial and reports nothing.
  testing::LoopbackListener silent = testing::listenOnLoopback();
  ASSERT_NE(silent.port, 0);
  std::string second = silent.address();

  // The first link logs "connected" right after its report; it is held there until the
  // test has read the view, so nothing of that link runs in between.
  Signal reported, checked;
  RelayRoutes r("", [&](std::string_view line) {
    if (line.find("relay: connected as") == std::string_view::npos) return;
    reported.fire();
    checked.waitFor(60s);
  });
  {
    Locked lock = r.t.app->lock();
    ASSERT_TRUE(r.t.placed.relay->Configure(lock, Value::object({{"url", first}})));
  }
  // The first link's opening report (its host id) is in; the next is "connected".
  ASSERT_TRUE(testing::eventually([&] { return !r.view().get("host").asString().empty(); }, 60s));
  {
    Locked lock = r.t.app->lock();
    // The first link is past "ready"; its report waits for the lock.
    for (std::string l = relay.line(); !l.starts_with("ready"); l = relay.line()) {
      ASSERT_FALSE(l.empty());
    }
    ASSERT_TRUE(r.t.placed.relay->Configure(lock, Value::object({{"url", second}})));
  }
  // Either the first link reports "connected" now, late, or it was stopped before it read
  // "ready" (its control connection ends without a report).
  Signal gone;
  std::thread lines([&] {
    for (std::string l = relay.line(); !l.empty(); l = relay.line()) {
      if (l.starts_with("host gone")) gone.fire();
    }
  });
  bool late = false;
  for (int i = 0; i < 6000 && !late && !gone.fired(); ++i) late = reported.waitFor(10ms);
  Value view = r.view();
  checked.fire();
  EXPECT_EQ(view.get("url"), Value(second));
  EXPECT_EQ(view.get("connected"), Value(false));
  silent.fd.reset();
  relay.kill();
  lines.join();
}

}  // namespace
}  // namespace brevant
