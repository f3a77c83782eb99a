// A window onto another PC with a real server on the other side: that PC's application,
// front door and state feed linked to the fake relay by its RelayLink; this PC's proxy made
// by openPCWindow; a plain HTTP client and a websocket client playing the window.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "net/websocket_client.h"
#include "server/api/route_harness.h"
#include "server/core/texts.h"
#include "server/remote/pc_proxy.h"
#include "server/remote/relay_link.h"
#include "support/python_child.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using namespace brevant::testing::routes;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
  std::string setCookie;
};

// One request to 127.0.0.1 at the origin's port, as a window sends it.
Reply fetch(const std::string& origin, const std::string& method, const std::string& target,
            const std::string& cookie) {
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  std::string port = origin.substr(origin.rfind(':') + 1);
  tcp::resolver resolver(ioc);
  boost::asio::connect(sock, resolver.resolve("127.0.0.1", port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  beast::error_code ec;
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body(),
          std::string(res[http::field::set_cookie])};
}

// The other PC: a real server behind its relay link on the fake relay.
struct OtherPC : Routes {
  OtherPC() : relay("fake-relay", {}) {
    std::string port = relay.line();
    EXPECT_TRUE(port.starts_with("port ")) << port;
    relayURL = "http://127.0.0.1:" + port.substr(5);
    placed.relay = std::make_unique<RelayLink>(*app, served);
    rewire();
    adminToken = admin();
    // The device token this server issued to the PC that opens windows onto it.
    windowToken = phone(adminToken);
    Answer set = call("POST", "/api/relay",
                      {.token = adminToken, .body = R"({"url":")" + relayURL + R"("})"});
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_TRUE(testing::eventually(
        [&] {
          Locked lock = app->lock();
          return truthy(placed.relay->View(lock).get("connected"));
        },
        60s));
    Locked lock = app->lock();
    Value view = placed.relay->View(lock);
    host = str(view, "host");
    key = str(view, "key");
  }
  ~OtherPC() {
    Locked lock = app->lock();
    placed.relay->Close(lock);
  }

  testing::PythonChild relay;
  std::string relayURL, adminToken, windowToken, host, key;
};

// The one PC this PC is paired with.
struct PairedWith final : KnownPCs {
  PairedWith(OtherPC& other, std::string issued) : pc(other), token(std::move(issued)) {}
  std::optional<KnownPC> knownPC(Locked&, const std::string& host) override {
    if (host != pc.host) return std::nullopt;
    return KnownPC{pc.host, "Desk", pc.key, token};
  }
  OtherPC& pc;
  std::string token;
};

// This PC: an application whose windows reach the other PC through the same relay.
struct ThisPC {
  // token: the device token the other PC issued to this one.
  ThisPC(OtherPC& other, std::string token)
      : app(testing::makeApp(testing::appConfig(dir))), paired(other, std::move(token)) {
    windows = std::make_unique<PCWindows>(*app);
    windows->setRelayURL([url = other.relayURL](Locked&) { return url; });
    windows->setKnown(paired);
  }
  ~ThisPC() {
    Locked lock = app->lock();
    windows->Close(lock);
  }

  // The proxy's origin and the window's cookie, through a launch address.
  std::pair<std::string, std::string> open(const std::string& host) {
    std::string launch;
    {
      Locked lock = app->lock();
      auto made = windows->openPCWindow(lock, host);
      EXPECT_TRUE(made.has_value()) << made.error().Message;
      launch = made.value_or("");
    }
    std::string origin = launch.substr(0, launch.find("/__brevant"));
    Reply r = fetch(origin, "GET", launch.substr(origin.size()), "");
    EXPECT_EQ(r.status, 302);
    return {origin, r.setCookie.substr(0, r.setCookie.find(';'))};
  }

  testing::TempDir dir;
  std::unique_ptr<App> app;
  PairedWith paired;
  std::unique_ptr<PCWindows> windows;
};

std::unique_ptr<net::MessageSocket> windowFeed(const std::string& origin,
                                               const std::string& cookie) {
  net::MessageSocketOptions opts;
  opts.readLimit = size_t{8} << 20;
  opts.header.Add("Cookie", cookie);
  auto ws = net::DialWebSocket("ws" + origin.substr(4) + "/ws", opts, {}, SteadyClock::now() + 60s);
  EXPECT_TRUE(ws.has_value()) << ws.error().Message;
  return ws ? std::move(*ws) : nullptr;
}

TEST(PCWindow, TheOtherServerAnswersTheWindowAsItsPairedDevice) {
  OtherPC other;
  ThisPC self(other, other.windowToken);
  auto [origin, cookie] = self.open(other.host);

  Reply state = fetch(origin, "GET", "/api/state", cookie);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(str(parse(state.body).value(), "deviceId"), other.idOf(other.windowToken));
  // The other server's own page would get its device cookie; the window keeps its own.
  Reply hello = fetch(origin, "GET", "/api/hello", cookie);
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.setCookie, "");
  // Without the window's cookie nothing reaches the other server.
  EXPECT_EQ(fetch(origin, "GET", "/api/state", "").status, 403);

  // A second open of the same PC keeps the proxy and its origin.
  auto [again, secondCookie] = self.open(other.host);
  EXPECT_EQ(again, origin);
  EXPECT_EQ(fetch(origin, "GET", "/api/state", secondCookie).status, 200);
}

TEST(PCWindow, TheWindowsFeedFollowsTheOtherServerAndEndsWhenItsDeviceIsRemoved) {
  OtherPC other;
  ThisPC self(other, other.windowToken);
  auto [origin, cookie] = self.open(other.host);
  auto feed = windowFeed(origin, cookie);
  ASSERT_TRUE(feed);
  auto first = feed->ReadMessage({}, SteadyClock::now() + 60s);
  ASSERT_TRUE(first.has_value()) << first.error().Message;
  EXPECT_EQ(str(parse(first->data).value(), "type"), "state");

  std::string deviceId = other.idOf(other.windowToken);
  Answer removed = other.call("DELETE", "/api/devices/" + deviceId, {.token = other.adminToken});
  ASSERT_EQ(removed.status, 200) << removed.body;
  Result<net::WebSocketMessage> end;
  do {
    end = feed->ReadMessage({}, SteadyClock::now() + 60s);
  } while (end.has_value());
  auto closed = net::peerClose(end.error());
  ASSERT_TRUE(closed.has_value()) << end.error().Message;
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, kDeviceRevoked);
  // The removed device's token opens nothing more on the other server.
  EXPECT_EQ(fetch(origin, "GET", "/api/state", cookie).status, 401);
}

TEST(PCWindow, TwoPCsWindowsAtOnceEachActAsTheirOwnDevice) {
  OtherPC other;
  std::string secondToken = other.phone(other.adminToken);
  ThisPC first(other, other.windowToken);
  ThisPC second(other, secondToken);
  auto [firstOrigin, firstCookie] = first.open(other.host);
  auto [secondOrigin, secondCookie] = second.open(other.host);
  auto firstFeed = windowFeed(firstOrigin, firstCookie);
  auto secondFeed = windowFeed(secondOrigin, secondCookie);
  ASSERT_TRUE(firstFeed && secondFeed);
  for (auto* feed : {firstFeed.get(), secondFeed.get()}) {
    auto state = feed->ReadMessage({}, SteadyClock::now() + 60s);
    ASSERT_TRUE(state.has_value()) << state.error().Message;
    EXPECT_EQ(str(parse(state->data).value(), "type"), "state");
  }
  EXPECT_EQ(fetch(secondOrigin, "GET", "/api/state", firstCookie).status, 403);

  // Removing the first PC's device ends only its window's feed.
  std::string firstId = other.idOf(other.windowToken);
  ASSERT_EQ(other.call("DELETE", "/api/devices/" + firstId, {.token = other.adminToken}).status,
            200);
  Result<net::WebSocketMessage> end;
  do {
    end = firstFeed->ReadMessage({}, SteadyClock::now() + 60s);
  } while (end.has_value());
  EXPECT_EQ(net::peerClose(end.error()).value_or(net::PeerClose{}).code, 1008);
  EXPECT_EQ(fetch(firstOrigin, "GET", "/api/state", firstCookie).status, 401);
  Reply state = fetch(secondOrigin, "GET", "/api/state", secondCookie);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(str(parse(state.body).value(), "deviceId"), other.idOf(secondToken));
  ASSERT_TRUE(secondFeed->WriteText({}, SteadyClock::now() + 60s, "{}"));
}

}  // namespace
}  // namespace brevant
