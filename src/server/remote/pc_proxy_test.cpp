// The window proxy against a real host: a host link on the fake relay serving a small
// handler, reached through the proxy by a plain HTTP client.
#include "server/remote/pc_proxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "hostlink/hostlink.h"
#include "net/fetch.h"
#include "net/websocket_client.h"
#include "server/remote/texts.h"
#include "support/app_support.h"
#include "support/loopback.h"
#include "support/python_child.h"
#include "support/temp_dir.h"
#include "support/tunnel_peer.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> header;
};

Answer ask(const std::string& url, const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           const std::string& body = "") {
  std::string port = url.substr(url.rfind(':') + 1);
  // The request is whole before the connection opens: the proxy wants a request's head
  // within its head time-out of the connection's start, and copying a large body on a
  // loaded machine can take longer than that.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  tcp::resolver resolver(ioc);
  boost::asio::connect(sock, resolver.resolve("127.0.0.1", port));
  beast::error_code ec;
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(sock, buf, parser, ec);
  Answer a;
  if (ec) return a;
  auto res = parser.release();
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  for (const auto& field : res) {
    a.header[std::string(field.name_string())] = std::string(field.value());
  }
  return a;
}

// The other PC: a host link on the fake relay, its handler recording what reached it.
class OtherPC {
 public:
  OtherPC()
      : relay_("fake-relay", {}), handler_([this](net::ResponseWriter& w, net::Request& r) {
          if (r.path == "/hold") return hold(w, r);
          if (r.path == "/broken") {
            // An answer whose source fails after its first bytes.
            (void)w.Write("partial");
            w.Abort();
            return;
          }
          {
            std::lock_guard lock(mu_);
            seen = r.header;
            if (r.method == "POST") ++posts_;
          }
          std::string body;
          if (r.body) {
            char buf[65536];
            for (;;) {
              auto n = r.body->read(buf, sizeof buf);
              if (!n || *n == 0) break;
              body.append(buf, *n);
            }
          }
          w.Header().Set("Set-Cookie", "theirs=1");
          w.Header().Set("X-Answer", "yes");
          (void)w.Write(r.method + " " + r.target + " " + std::to_string(body.size()));
        }) {
    std::string port = relay_.line();
    EXPECT_TRUE(port.starts_with("port "));
    relayURL = "http://127.0.0.1:" + port.substr(5);
    auto id = hostlink::LoadIdentity(dir_.path() + "/relay-identity.json");
    EXPECT_TRUE(id.has_value());
    link_.Id = *id;
    link_.RelayURL = relayURL;
    link_.Serve.Handler = &handler_;
    link_.Serve.Sockets = &feed;
    link_.OnStatus = [this](const hostlink::Status& s) {
      if (s.Connected) connected_.fire();
    };
    thread_ = std::jthread([this](std::stop_token stop) { (void)link_.Run(stop); });
    EXPECT_TRUE(connected_.waitFor(60s));
  }
  ~OtherPC() {
    thread_.request_stop();
    thread_.join();
  }
  void cut() { (void)net::fetchText(relayURL + "/fake/cut", {}); }
  int posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  PCProxy::Made made() const {
    return {link_.Id.HostID(), relayURL, link_.Id.PublicKey(), "dev-token"};
  }
  net::Headers lastHeaders() {
    std::lock_guard lock(mu_);
    return seen;
  }

  // Waits until n requests to "/hold" have come in.
  bool awaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return holds_.wait_for(lock, 60s, [&] { return held_ >= n; });
  }
  // Whether the n-th request held at "/hold" was given up by its caller; nothing when it
  // did not end within the wait.
  std::optional<bool> heldOutcome(size_t n) {
    std::unique_lock lock(mu_);
    if (!holds_.wait_for(lock, 60s, [&] { return heldGone_.size() >= n; })) return std::nullopt;
    return heldGone_[n - 1];
  }

  std::string relayURL;
  testing::QueueOpener feed;

 private:
  // Holds the request until the caller gives it up, or for a generous while; with the
  // query "started" its answer's head and first bytes go out first.
  void hold(net::ResponseWriter& w, const net::Request& r) {
    if (r.rawQuery == "started") (void)w.Write("started");
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    holds_.notify_all();
    std::stop_token gone = w.ClientGone();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock wait(m);
    bool stopped = cv.wait_for(wait, gone, 60s, [&] { return gone.stop_requested(); });
    {
      std::lock_guard lock(mu_);
      heldGone_.push_back(stopped);
    }
    holds_.notify_all();
  }

  testing::TempDir dir_;
  testing::PythonChild relay_;
  std::mutex mu_;
  net::Headers seen;
  int posts_ = 0;
  std::condition_variable holds_;
  size_t held_ = 0;
  std::vector<bool> heldGone_;
  testing::FnHandler handler_;
  hostlink::Link link_;
  Signal connected_;
  std::jthread thread_;
};

// The window's cookie from a launch address.
std::string launchCookie(const std::string& launchURL) {
  std::string origin = launchURL.substr(0, launchURL.find("/__brevant"));
  Answer a = ask(origin, "GET", launchURL.substr(origin.size()));
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header["Location"], "/");
  std::string c = a.header["Set-Cookie"];
  EXPECT_NE(c.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << c;
  return c.substr(0, c.find(';'));
}

TEST(PCProxy, LaunchOnceAndOnlyTheWindowsOwnCookie) {
  OtherPC other;
  auto a = PCProxy::Start(other.made());
  auto b = PCProxy::Start(other.made());
  ASSERT_TRUE(a && b);
  std::string launch = (*a)->launch("Desk");
  std::string cookieA = launchCookie(launch);
  std::string cookieB = launchCookie((*b)->launch("Desk"));
  // Each proxy names its cookie by its port, so two windows never overwrite each other.
  EXPECT_EQ(cookieA.substr(0, cookieA.find('=')),
            "brevant_window_" + (*a)->url().substr((*a)->url().rfind(':') + 1));
  EXPECT_NE(cookieA.substr(0, cookieA.find('=')), cookieB.substr(0, cookieB.find('=')));

  std::string target = launch.substr((*a)->url().size());
  Answer used = ask((*a)->url(), "GET", target);
  EXPECT_EQ(used.status, 403);
  EXPECT_EQ(used.body, std::string(kPCLaunchUsed) + "\n");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 403, std::string(kPCOpenFromApp) + "\n"},
      {{{"Cookie", cookieB}}, 403, std::string(kPCOpenFromApp) + "\n"},
      {{{"Cookie", cookieA}, {"Origin", "http://127.0.0.1:1"}}, 403, "Forbidden\n"},
      {{{"Cookie", cookieA}}, 200, R"({"name":"Desk"})"},
      {{{"Cookie", cookieA}, {"Origin", (*a)->url()}}, 200, R"({"name":"Desk"})"},
  };
  for (const Case& c : cases) {
    Answer got = ask((*a)->url(), "GET", "/__brevant/window", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  (*a)->Stop();
  (*b)->Stop();
}

TEST(PCProxy, ForwardsWithOnlyTheDeviceCookie) {
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  Answer got = ask((*p)->url(), "GET", "/api/state?x=1",
                   {{"Cookie", cookie + "; other=2"},
                    {"Referer", "http://127.0.0.1/"},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"X-Kept", "k"}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /api/state?x=1 0");
  EXPECT_EQ(got.header["X-Answer"], "yes");
  EXPECT_EQ(got.header.count("Set-Cookie"), 0u);
  net::Headers seen = other.lastHeaders();
  EXPECT_EQ(seen.Get("Cookie"), "brevant_device=dev-token");
  EXPECT_EQ(seen.Get("Referer"), "");
  EXPECT_EQ(seen.Get("Sec-Fetch-Site"), "");
  EXPECT_EQ(seen.Get("X-Kept"), "k");

  std::string big(10 << 20, 'b');
  got = ask((*p)->url(), "POST", "/api/upload", {{"Cookie", cookie}}, big);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "POST /api/upload " + std::to_string(big.size()));
  (*p)->Stop();
}

TEST(PCProxy, AnUnreachablePCGets502) {
  OtherPC other;
  PCProxy::Made made = other.made();
  made.host = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // not on the relay
  auto p = PCProxy::Start(made);
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  Answer got = ask((*p)->url(), "GET", "/api/state", {{"Cookie", cookie}});
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, std::string(kPCUnreachable) + "\n");
  (*p)->Stop();
}

std::unique_ptr<net::MessageSocket> openWindowFeed(const PCProxy& p, const std::string& cookie,
                                                   std::string_view path = "/ws");

TEST(PCProxy, ABrokenTunnelIsRetriedForGetButNotForPost) {
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  ASSERT_EQ(ask((*p)->url(), "GET", "/a", {{"Cookie", cookie}}).status, 200);
  other.cut();
  Answer got = ask((*p)->url(), "GET", "/b", {{"Cookie", cookie}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /b 0");

  // A POST on a tunnel the proxy already knows to be broken never left: it goes through a
  // new tunnel at once. The window's feed ending shows that the proxy saw the break.
  auto window = openWindowFeed(**p, cookie);
  ASSERT_TRUE(window);
  ASSERT_TRUE(other.feed.waitOpened(1));
  other.cut();
  ASSERT_FALSE(window->ReadMessage({}, SteadyClock::now() + 60s).has_value());
  int before = other.posts();
  got = ask((*p)->url(), "POST", "/api/sessions", {{"Cookie", cookie}}, "{}");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "POST /api/sessions 2");
  EXPECT_EQ(other.posts(), before + 1);

  // A POST that reached the other PC before the tunnel broke is not sent a second time
  // (a second one would be held there instead of answered).
  auto held = std::async(std::launch::async, [&] {
    return ask((*p)->url(), "POST", "/hold", {{"Cookie", cookie}}, "{}");
  });
  ASSERT_TRUE(other.awaitHeld(1));
  other.cut();
  got = held.get();
  EXPECT_EQ(got.status, 502);
  // The broken tunnel is gone: the next POST goes through a new one.
  got = ask((*p)->url(), "POST", "/api/sessions", {{"Cookie", cookie}}, "{}");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(other.posts(), before + 2);
  (*p)->Stop();
}

TEST(PCProxy, ABodyOver64MiBGets413) {
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  // One byte over: the proxy has read the whole body when it refuses it, so no unread bytes
  // can reset the connection under the refusal before this caller, which writes all before
  // it reads, has read it.
  Answer got = ask((*p)->url(), "POST", "/api/upload", {{"Cookie", cookie}},
                   std::string(kPCBodyLimit + 1, 'x'));
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(other.posts(), 0);
  (*p)->Stop();
}

// A connection to the proxy that sends a request and then goes away.
class RawCaller {
 public:
  explicit RawCaller(const std::string& url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawCaller() { hangUp(); }
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Reads until the text has come; false when the connection ended or a generous wait
  // passed first.
  bool awaitText(std::string_view text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything until the proxy closes the connection; nothing when a generous wait passed
  // first.
  std::optional<std::string> readToEnd() {
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      if (n == 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(PCProxy, ARequestTheWindowGaveUpEndsOnTheOtherPC) {
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  // Given up while the proxy waits for the answer's head, and while it passes the body on.
  const char* targets[] = {"/hold", "/hold?started"};
  size_t n = 0;
  for (const char* target : targets) {
    RawCaller caller((*p)->url());
    ASSERT_TRUE(caller.send(std::string("GET ") + target +
                            " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n"));
    ASSERT_TRUE(other.awaitHeld(++n)) << target;
    if (std::string_view(target).ends_with("started")) {
      ASSERT_TRUE(caller.awaitText("started"));
    }
    caller.hangUp();
    std::optional<bool> gone = other.heldOutcome(n);
    ASSERT_TRUE(gone.has_value()) << target;
    EXPECT_TRUE(*gone) << target << ": the other PC went on with a request nobody waits for";
  }
  // The tunnel is still good for the next request.
  EXPECT_EQ(ask((*p)->url(), "GET", "/after", {{"Cookie", cookie}}).body, "GET /after 0");
  (*p)->Stop();
}

// An answer whose stream fails on the way is never passed on as complete: the proxy sends
// no last chunk and closes the connection, so the window can tell it was cut short.
TEST(PCProxy, AnAnswerCutShortEndsWithoutItsLastChunk) {
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  const struct {
    const char* target;
    bool cut;  // the tunnel breaks after the first bytes, or the other PC's source fails
  } cases[] = {{"/broken", false}, {"/hold?started", true}};
  size_t held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawCaller caller((*p)->url());
    ASSERT_TRUE(caller.send(std::string("GET ") + c.target +
                            " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n"));
    if (c.cut) {
      ASSERT_TRUE(other.awaitHeld(++held));
      ASSERT_TRUE(caller.awaitText("started"));
      other.cut();
    }
    auto got = caller.readToEnd();
    ASSERT_TRUE(got.has_value()) << "the proxy kept the connection open";
    if (!c.cut) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
      EXPECT_NE(got->find("Transfer-Encoding: chunked"), std::string::npos) << *got;
      EXPECT_NE(got->find("partial"), std::string::npos) << *got;
    }
    EXPECT_FALSE(got->ends_with("0\r\n\r\n")) << *got;
  }
  (*p)->Stop();
}

// The window's websocket to the proxy's feed (path "/ws" or "/ws?list=1"), carrying the
// window's cookie.
std::unique_ptr<net::MessageSocket> openWindowFeed(const PCProxy& p, const std::string& cookie,
                                                   std::string_view path) {
  net::MessageSocketOptions opts;
  opts.readLimit = size_t{2} << 20;
  opts.header.Add("Cookie", cookie);
  std::string ws = "ws" + p.url().substr(4) + std::string(path);
  auto sock = net::DialWebSocket(ws, opts, {}, SteadyClock::now() + 60s);
  EXPECT_TRUE(sock.has_value()) << sock.error().Message;
  return sock ? std::move(*sock) : nullptr;
}

// A window that asks for the list first gets the other PC's list-first feed; any other
// query opens the whole feed.
TEST(PCProxy, TheWindowsAskForTheListFirstReachesTheOtherPC) {
  struct Case {
    std::string_view window;
    std::string_view other;
  } cases[] = {
      {"/ws", "/ws"},
      {"/ws?list=1", "/ws?list=1"},
      {"/ws?list=0", "/ws"},
      {"/ws?other=1", "/ws"},
  };
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  size_t opened = 0;
  for (const Case& c : cases) {
    auto window = openWindowFeed(**p, cookie, c.window);
    ASSERT_TRUE(window);
    auto feed = other.feed.waitOpened(++opened);
    ASSERT_TRUE(feed) << c.window;
    {
      std::lock_guard lock(other.feed.mu);
      EXPECT_EQ(other.feed.lastPath, c.other) << c.window;
    }
    // The other PC ends the feed and the window sees it end: the proxy's bridge is done.
    feed->end(SocketError::close(1000, ""));
    auto end = window->ReadMessage({}, SteadyClock::now() + 60s);
    EXPECT_FALSE(end.has_value());
  }
  (*p)->Stop();
}

TEST(PCProxy, TheFeedPassesBothWaysAndTheOtherPCsCloseReachesTheWindow) {
  struct Case {
    SocketError end;
    int code;
    std::string reason;
  } cases[] = {
      {SocketError::close(1008, "device removed"), 1008, "device removed"},
      {SocketError::close(4001, "replaced"), 4001, "replaced"},
      // A feed that failed without a close reaches the caller as 1006, which no close frame
      // may carry.
      {SocketError::failure("broken"), 1001, ""},
  };
  OtherPC other;
  auto p = PCProxy::Start(other.made());
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  size_t opened = 0;
  for (const Case& c : cases) {
    auto window = openWindowFeed(**p, cookie);
    ASSERT_TRUE(window);
    auto feed = other.feed.waitOpened(++opened);
    ASSERT_TRUE(feed);
    {
      std::lock_guard lock(other.feed.mu);
      EXPECT_EQ(other.feed.lastHeaders, (SocketHeaders{{"Cookie", "brevant_device=dev-token"}}));
    }
    ASSERT_TRUE(window->WriteText({}, SteadyClock::now() + 60s, R"({"type":"hello"})"));
    ASSERT_TRUE(feed->waitWritten(1));
    EXPECT_EQ(feed->written[0], R"({"type":"hello"})");
    feed->push(R"({"type":"state"})");
    auto first = window->ReadMessage({}, SteadyClock::now() + 60s);
    ASSERT_TRUE(first.has_value()) << first.error().Message;
    EXPECT_TRUE(first->text);
    EXPECT_EQ(first->data, R"({"type":"state"})");

    feed->end(c.end);
    auto end = window->ReadMessage({}, SteadyClock::now() + 60s);
    ASSERT_FALSE(end.has_value());
    auto closed = net::peerClose(end.error());
    ASSERT_TRUE(closed.has_value()) << end.error().Message;
    EXPECT_EQ(closed->code, c.code);
    EXPECT_EQ(closed->reason, c.reason);
  }
  (*p)->Stop();
}

TEST(PCProxy, AWindowThatStopsReadingItsFeedIsCutWhileItsRequestsGoOn) {
  OtherPC other;
  PCProxy::Made made = other.made();
  made.windowWriteLimit = 1s;
  auto p = PCProxy::Start(made);
  ASSERT_TRUE(p);
  std::string cookie = launchCookie((*p)->launch("Desk"));
  auto window = openWindowFeed(**p, cookie);
  ASSERT_TRUE(window);
  auto feed = other.feed.waitOpened(1);
  ASSERT_TRUE(feed);
  // Far more than the sockets between the proxy and the window hold: the window reads
  // none of it.
  constexpr int kMessages = 24;
  std::string piece(512 << 10, 'f');
  for (int i = 0; i < kMessages; ++i) feed->push(piece);
  Answer during = ask((*p)->url(), "GET", "/during", {{"Cookie", cookie}});
  EXPECT_EQ(during.body, "GET /during 0");

  // The proxy gives the window up and ends the feed on the other PC.
  {
    std::unique_lock lock(feed->mu);
    ASSERT_TRUE(feed->cv.wait_for(lock, 60s, [&] { return !feed->closes.empty(); }));
  }
  Answer after = ask((*p)->url(), "GET", "/after", {{"Cookie", cookie}});
  EXPECT_EQ(after.body, "GET /after 0");
  int got = 0;
  for (;;) {
    auto m = window->ReadMessage({}, SteadyClock::now() + 60s);
    if (!m) {
      EXPECT_FALSE(net::peerClose(m.error()).has_value()) << "cut, not closed";
      break;
    }
    ++got;
  }
  EXPECT_LT(got, kMessages);
  (*p)->Stop();
}

// Paired PCs by host id.
struct PairedPCs final : KnownPCs {
  std::optional<KnownPC> knownPC(Locked&, const std::string& host) override {
    auto it = pcs.find(host);
    if (it == pcs.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, KnownPC, std::less<>> pcs;
};

TEST(PCWindows, OpenNeedsAKnownPCAndKeepsItsPort) {
  OtherPC other;
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  PairedPCs paired;
  PCWindows windows(*app);
  std::string host = other.made().host;
  {
    Locked lock = app->lock();
    auto refused = windows.openPCWindow(lock, host);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message, kPCNotPaired);
    windows.setRelayURL([&](Locked&) { return other.relayURL; });
    paired.pcs = {{host, KnownPC{host, "Desk", other.made().key, "dev-token"}},
                  {"bad", KnownPC{"bad", "Bad", "short", "t"}}};
    windows.setKnown(paired);
    auto bad = windows.openPCWindow(lock, "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message, kPCBadKey);
  }
  std::string first, second;
  {
    Locked lock = app->lock();
    first = windows.openPCWindow(lock, host).value_or("");
    second = windows.openPCWindow(lock, host).value_or("");
  }
  ASSERT_TRUE(first.starts_with("http://127.0.0.1:")) << first;
  std::string origin = first.substr(0, first.find("/__brevant/launch?c="));
  EXPECT_TRUE(second.starts_with(origin + "/__brevant/launch?c="));
  EXPECT_NE(first, second);
  std::string cookie = launchCookie(second);
  EXPECT_EQ(ask(origin, "GET", "/x", {{"Cookie", cookie}}).body, "GET /x 0");
  Locked lock = app->lock();
  windows.Close(lock);
}

TEST(PCWindows, AnOpenDoesNotWaitForAConnectionAttempt) {
  // A relay that takes the connection and never answers: the window's request waits in
  // its connection attempt.
  testing::LoopbackListener silent = testing::listenOnLoopback();
  ASSERT_NE(silent.port, 0);
  std::string relay = silent.address();

  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  PairedPCs paired;
  PCWindows windows(*app);
  std::string key = base64url(std::string(32, 'k'));
  windows.setRelayURL([&](Locked&) { return relay; });
  paired.pcs = {{"host-a", KnownPC{"host-a", "Desk", key, "t"}}};
  windows.setKnown(paired);
  std::string launch;
  {
    Locked lock = app->lock();
    launch = windows.openPCWindow(lock, "host-a").value_or("");
  }
  std::string origin = launch.substr(0, launch.find("/__brevant"));
  std::string cookie = launchCookie(launch);
  std::thread waiting([&] { (void)ask(origin, "GET", "/api/state", {{"Cookie", cookie}}); });
  int taken = ::accept(silent.fd.get(), nullptr, nullptr);
  ASSERT_GE(taken, 0);
  // The attempt is under way; the application lock is free and an open of the same PC
  // answers.
  {
    Locked lock = app->lock();
    auto again = windows.openPCWindow(lock, "host-a");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->starts_with(origin));
    windows.Close(lock);
  }
  waiting.join();
  ::close(taken);
}

}  // namespace
}  // namespace brevant
