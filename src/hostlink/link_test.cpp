// The link against the fake relay (tests/fakes/fake-relay), which checks every hello with
// an independent Ed25519 implementation.
#include "hostlink/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "base/value.h"
#include "net/fetch.h"
#include "support/python_child.h"
#include "support/temp_dir.h"
#include "support/tunnel_peer.h"
#include "tunnel/websocket.h"

namespace brevant::hostlink {
namespace {

using namespace std::chrono_literals;

// Runs the fake relay as a child process: its printed lines report events, and its HTTP side under
// /fake/ takes commands and answers with counts.
class FakeRelay {
 public:
  // The relay's first line is "port N", and dropping its first 5 characters leaves the number.
  // Reading it here also means no test dials before the port is known.
  explicit FakeRelay(std::vector<std::string> args) : child_("fake-relay", args) {
    std::string first = child_.line();
    EXPECT_TRUE(first.starts_with("port ")) << first;
    if (first.starts_with("port ")) port_ = first.substr(5);
  }
  std::string http() const { return "http://127.0.0.1:" + port_; }
  const std::string& port() const { return port_; }
  // The next event line that starts with the prefix; "" when the relay ended.
  std::string event(std::string_view prefix) {
    // Lines that do not match are consumed and lost, so a test must ask for events in the order in
    // which the relay prints them.
    for (;;) {
      std::string l = child_.line();
      if (l.empty() || l.starts_with(prefix)) return l;
    }
  }
  Value get(const std::string& path) const {
    auto text = net::fetchText(http() + path, {});
    EXPECT_TRUE(text.has_value()) << path;
    return text ? parseObj(*text) : Value();
  }

 private:
  testing::PythonChild child_;
  std::string port_;
};

// Every status the link published, and a wait for one that matches.
class Statuses {
 public:
  void add(const Status& s) {
    std::lock_guard lock(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Searches the whole history from index from on every wake, so a status published before the
  // call counts too. A test that needs a newer one notes size() first and passes it. Gives nullopt
  // after 60 s instead of hanging the test.
  template <typename Pred>
  std::optional<Status> waitFor(Pred pred, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Status> found;
    cv_.wait_for(lock, 60s, [&] {
      for (size_t i = from; i < all_.size(); ++i) {
        if (pred(all_[i])) {
          found = all_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> all_;
};

// A link on its own thread, stopped and joined at the end of the test.
class RunningLink {
 public:
  // Prepares the link without starting it, so a test can still change its fields, such as
  // PairingLimit or OnStatus, before Run reads them.
  RunningLink(std::string relay, std::string token, LinkClock* clock = nullptr,
              net::Handler* handler = nullptr)
      : log_([this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        }) {
    // The identity file lies in this object's own temporary directory, so links in different tests
    // do not share a host id.
    auto id = LoadIdentity(dir_.path() + "/relay-identity.json");
    EXPECT_TRUE(id.has_value());
    if (id) link.Id = std::move(*id);
    link.RelayURL = std::move(relay);
    link.Token = std::move(token);
    link.Log = &log_;
    link.Clock = clock;
    link.Serve.Handler = handler;
    link.OnStatus = [this](const Status& s) { statuses.add(s); };
  }
  void start() {
    // ended is written by this thread, so a test may read it only after stop() has joined.
    thread_ = std::jthread([this](std::stop_token stop) { ended = link.Run(stop); });
  }
  void stop() {
    thread_.request_stop();
    // The check lets a test call stop() itself and the destructor call it again, and covers a link
    // that was never started.
    if (thread_.joinable()) thread_.join();
  }
  ~RunningLink() { stop(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Link link;
  Statuses statuses;
  Problem ended;

 private:
  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared after mu_ and lines_, which its sink uses.
  Logger log_;
  std::jthread thread_;
};

// The base path's trailing "/" must not double up with the path's leading one, and an empty query
// must leave no "?" behind.
TEST(SocketURL, MapsSchemeAndPath) {
  struct Case {
    std::string relay, path, query, want;
  } cases[] = {
      {"https://relay.example/base/", "/v1/host", "", "wss://relay.example/base/v1/host"},
      {"https://relay.example/base/", "/v1/host/accept", "channel=c1",
       "wss://relay.example/base/v1/host/accept?channel=c1"},
      {"http://127.0.0.1:8080", "/v1/host", "", "ws://127.0.0.1:8080/v1/host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socketURL(c.relay, c.path, c.query).value_or("error"), c.want);
  }
  EXPECT_EQ(socketURL("ftp://relay.example", "/v1/host").error().Message,
            "hostlink: relay address must start with https:// (got \"ftp://relay.example\")");
}

// Covers a relay without a token, one given the right token and one given a wrong one. The key
// order is compared as text, so reordering the hello's fields fails here.
TEST(Link, HelloAsTheRelayChecksIt) {
  struct Case {
    std::vector<std::string> relayArgs;
    std::string token;
    std::string keys;  // the hello's keys in order; "" when refused
    std::string error;
  } cases[] = {
      {{}, "", R"(["type", "host", "sig"])", ""},
      {{"--token", "t-secret-1"}, "t-secret-1", R"(["type", "host", "sig", "token"])", ""},
      {{"--token", "t-secret-1"}, "t-wrong-2", "", "the relay refused this PC: wrong token"},
  };
  for (const Case& c : cases) {
    FakeRelay relay(c.relayArgs);
    RunningLink run(relay.http(), c.token);
    run.start();
    std::string hello = relay.event("hello");
    // For the refused case the line is compared with itself: only its arrival is awaited, not its
    // content.
    EXPECT_EQ(hello, c.keys.empty() ? hello : "hello " + c.keys);
    if (c.error.empty()) {
      auto s = run.statuses.waitFor([](const Status& st) { return st.Connected; });
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->Host, run.link.Id.HostID());
      EXPECT_EQ(s->Key, run.link.Id.PublicKey());
      EXPECT_EQ(s->Relay, relay.http());
    } else {
      // The initial status has an empty Error, so this waits for the first failed session.
      auto s = run.statuses.waitFor([](const Status& st) { return !st.Error.empty(); });
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->Error, c.error);
    }
    run.stop();
    EXPECT_EQ(run.ended.Message, tunnel::kCancelled);
    // Read after the link's thread has been joined, so no line can still be on its way. Neither
    // token may show up, not even in the refusal's log line.
    for (const std::string& l : run.lines()) {
      EXPECT_EQ(l.find("t-secret"), std::string::npos) << l;
      EXPECT_EQ(l.find("t-wrong"), std::string::npos) << l;
    }
  }
}

// The link must not sign anything for a relay that skips the challenge: session gives up on the
// first message, before it builds a hello.
TEST(Link, ReadyWithoutChallengeGetsNoHello) {
  FakeRelay relay({"--fault", "ready-first"});
  RunningLink run(relay.http(), "");
  run.start();
  auto s = run.statuses.waitFor([](const Status& st) { return !st.Error.empty(); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Error, "the relay did not send a challenge");
  // Stopped first, because the link keeps reconnecting and the count below covers every connection
  // made so far.
  run.stop();
  EXPECT_EQ(relay.get("/fake/stats").get("hellos").asNumber(), 0);
}

// The pauses between connections, on a clock the test moves.
class StepClock final : public LinkClock {
 public:
  // With pauses = 4 the first three calls of pause return true and the fourth false, which makes
  // Run leave its loop without a stop request.
  explicit StepClock(int pauses) : left_(pauses) {}
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point{} + at_;
  }
  // Returns at once: the wait is noted in whole seconds and added to the clock, so the test takes
  // no real time over it.
  bool pause(std::chrono::steady_clock::duration d, std::stop_token) override {
    std::lock_guard lock(mu_);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    at_ += d;
    if (--left_ == 0) done.fire();
    return left_ > 0;
  }
  // Lets a session seem long. It has to be called while session runs, between Run's two readings
  // of the clock.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    at_ += d;
  }
  // Filled on the link's thread; the test reads it once that thread is joined.
  std::vector<long> waits;
  Signal done;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::duration at_{};
  int left_;
};

// The first three sessions take no time on this clock, so the pauses double: 1, 2, 4. The next
// would be 8, but the fourth session lasts 120 s, more than the 60 s limit, and the pause falls
// back to 1.
TEST(Link, PausesGrowAfterQuickLossesAndRestartAfterALongConnection) {
  FakeRelay relay({"--fault", "close-after-ready"});
  StepClock clock(4);
  RunningLink run(relay.http(), "", &clock);
  int connections = 0;
  // Replaces the callback that RunningLink installed, so it has to pass each status on to statuses
  // itself.
  run.link.OnStatus = [&](const Status& s) {
    // The fourth connection lasts two minutes.
    if (s.Connected && ++connections == 4) clock.advance(120s);
    run.statuses.add(s);
  };
  run.start();
  ASSERT_TRUE(clock.done.waitFor(60s));
  run.stop();
  EXPECT_EQ(clock.waits, (std::vector<long>{1, 2, 4, 1}));
  EXPECT_EQ(connections, 4);
}

// A kick makes the relay close the control connection with the code for a replaced host. The link
// must report that and still connect again.
TEST(Link, ReplacedByAnotherProgramAndReconnects) {
  FakeRelay relay({});
  RunningLink run(relay.http(), "");
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  size_t before = run.statuses.size();
  relay.get("/fake/kick");
  auto lost = run.statuses.waitFor([](const Status& s) { return !s.Error.empty(); }, before);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->Error, "this PC connected to the relay again from another program");
  // The search starts past the first status after the kick, which is the loss itself, so the
  // earlier Connected status cannot satisfy it.
  EXPECT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }, before + 1));
}

// Goes the whole way: the caller reaches the relay with the host id and the Noise public key, the
// relay announces a channel, and accept serves the request from the handler.
TEST(Link, ServesACallerThroughTheRelay) {
  FakeRelay relay({});
  testing::FnHandler handler(
      [](net::ResponseWriter& w, net::Request& r) { (void)w.Write("hello " + r.path); });
  RunningLink run(relay.http(), "", nullptr, &handler);
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  auto client = tunnel::Connect(tunnel::Context{}.within(30s), relay.http(), run.link.Id.HostID(),
                                run.link.Id.Noise.publicKey);
  ASSERT_TRUE(client.has_value()) << client.error().Message;
  auto res = (*client)->Get("/there");
  ASSERT_TRUE(res.has_value()) << res.error().Message;
  EXPECT_EQ(res->body->readAll(1024).value_or(""), "hello /there");
  EXPECT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Phones == 1; }));
  // Noted before the close, so the status that the close causes is never missed.
  size_t before = run.statuses.size();
  (*client)->Close();
  // Searching from before matters, because the statuses published before the caller came also have
  // Phones at 0.
  EXPECT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Phones == 0; }, before));
}

// Speaks raw websocket instead of using the tunnel client, since a real client would send a valid
// handshake. The relay's event line shows the code and reason that accept closed with.
TEST(Link, ARefusedHandshakeClosesTheChannelWithItsReason) {
  FakeRelay relay({});
  RunningLink run(relay.http(), "");
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  auto address = tunnel::connectAddress(relay.http(), run.link.Id.HostID());
  ASSERT_TRUE(address.has_value());
  auto caller = net::DialWebSocket(*address, {.readLimit = tunnel::kWebSocketReadLimit}, {},
                                   std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(caller.has_value()) << caller.error().Message;
  // A first handshake message that was not made for this PC's key.
  ASSERT_TRUE((*caller)->WriteMessage({}, std::nullopt, std::string(48, 'x')).has_value());
  EXPECT_EQ(relay.event("channel closed"), "channel closed 1008 handshake failed");
}

// An announcement without an id must not lead to a dial. Exactly 24 channels are opened, the most
// that fit without any being turned out: the last one still finds only 23 unpaired.
TEST(Link, AnnouncedChannelsAreTakenAndAnOpenWithoutIdIgnored) {
  FakeRelay relay({"--fault", "open-empty"});
  RunningLink run(relay.http(), "");
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  relay.get("/fake/open?count=" + std::to_string(kMaxUnpaired));
  for (int i = 0; i < kMaxUnpaired; ++i) ASSERT_TRUE(relay.event("accept").starts_with("accept"));
  run.stop();
  // Any count above 24 would mean that the announcement without an id had been taken as well.
  EXPECT_EQ(relay.get("/fake/stats").get("accepts").asNumber(), kMaxUnpaired);
}

// A caller's request that waits until its channel ends.
struct Waiting {
  Waiting() = default;
  // The destructor below suppresses the implicit move, which the vector and the return by value
  // need. A moved-from object has a null client and closes nothing.
  Waiting(Waiting&&) = default;
  // Closing comes first because a future from std::async blocks in its destructor until the task
  // ends, and the request ends only once its channel does.
  ~Waiting() {
    if (client) client->Close();
  }
  std::shared_ptr<tunnel::Client> client;
  std::future<Result<tunnel::Response>> answer;
};

// If the connection fails, the result has a null client and an invalid future, so tests check
// valid() before they wait on the answer.
Waiting callAndWait(const FakeRelay& relay, const Link& link) {
  Waiting w;
  auto c = tunnel::Connect(tunnel::Context{}.within(60s), relay.http(), link.Id.HostID(),
                           link.Id.Noise.publicKey);
  EXPECT_TRUE(c.has_value()) << c.error().Message;
  if (!c) return w;
  w.client = std::move(*c);
  // The request runs on a thread of its own, since Get blocks until the handler returns or the
  // channel is closed.
  w.answer = std::async(std::launch::async, [c = w.client] { return c->Get("/wait"); });
  return w;
}

// Holds every request until its caller or channel is gone.
testing::FnHandler waitingHandler() {
  return testing::FnHandler([](net::ResponseWriter& w, net::Request&) {
    std::stop_token gone = w.ClientGone();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so only the stop token ends this wait.
    cv.wait(lock, gone, [] { return false; });
  });
}

// Callers that show no paired device share the channels not kept for paired ones: a newer
// caller takes the place of the one that came first, whose channel is closed.
TEST(Link, UnpairedCallersShareTheUnreservedChannels) {
  FakeRelay relay({});
  testing::FnHandler handler = waitingHandler();
  RunningLink run(relay.http(), "", nullptr, &handler);
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  std::vector<Waiting> callers;
  // Each call returns after its handshake, so the callers join the link's list in this order and
  // callers[0] is the oldest.
  for (int i = 0; i < kMaxUnpaired; ++i) callers.push_back(callAndWait(relay, run.link));
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Phones == kMaxUnpaired; }));
  // The 25th unpaired caller finds 24 in place and pushes out the first. All 24 were seen as
  // served before, so the first caller's error comes from that and not from a failed start.
  Waiting newer = callAndWait(relay, run.link);
  ASSERT_TRUE(newer.client);
  ASSERT_TRUE(callers[0].answer.valid());
  ASSERT_EQ(callers[0].answer.wait_for(60s), std::future_status::ready)
      << "the first caller kept its channel";
  auto first = callers[0].answer.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message, "tunnel: connection closed");
  newer.client->Close();
  for (auto& c : callers) c.client->Close();
  run.stop();
}

// The handler never answers by itself, so a finished request shows that the channel was closed.
// This caller neither shows a device nor asks to pair, so the first timer ends it.
TEST(Link, ACallerWithoutAPairedDeviceIsClosedAfterTheLimit) {
  FakeRelay relay({});
  testing::FnHandler handler = waitingHandler();
  RunningLink run(relay.http(), "", nullptr, &handler);
  // Set before start(), because accept reads it on the channel's task when it sets the timer.
  run.link.PairingLimit = 1s;
  run.start();
  ASSERT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  Waiting caller = callAndWait(relay, run.link);
  ASSERT_TRUE(caller.answer.valid());
  ASSERT_EQ(caller.answer.wait_for(60s), std::future_status::ready)
      << "the caller kept its channel";
  EXPECT_FALSE(caller.answer.get().has_value());
  caller.client->Close();
  run.stop();
}

// OpenSSL takes its default CA file from this variable, which holds for the whole process, so the
// object must exist before a link dials and outlive the links that rely on it.
class CertFile {
 public:
  explicit CertFile(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~CertFile() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(Link, SecureRelayChecksCertificateAndHostName) {
  testing::TempDir certs;
  FakeRelay relay({"--tls", certs.path(), "localhost"});
  CertFile ca(certs.path() + "/ca.pem");
  {
    RunningLink run("https://localhost:" + relay.port(), "");
    run.start();
    EXPECT_TRUE(run.statuses.waitFor([](const Status& s) { return s.Connected; }));
  }
  RunningLink wrongName("https://127.0.0.1:" + relay.port(), "");
  wrongName.start();
  auto s = wrongName.statuses.waitFor([](const Status& st) { return !st.Error.empty(); });
  ASSERT_TRUE(s.has_value());
  // Only the link's own prefix is compared; what follows is the TLS layer's wording.
  EXPECT_TRUE(s->Error.starts_with("cannot reach the relay: ")) << s->Error;
}

}  // namespace
}  // namespace brevant::hostlink
