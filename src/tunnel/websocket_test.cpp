/*
 * Tests the websocket transport and the connecting code against real listeners on the loopback
 * interface. One test checks address building alone. The others start a server on its own thread,
 * which hijacks each HTTP connection, turns it into a websocket and either serves a tunnel on it
 * or sends a text message. The test thread plays the caller, and signals tell it when the server
 * side has got far enough, or tell the server side when it may finish.
 */
#include "tunnel/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sync.h"
#include "net/server.h"
#include "net/websocket.h"
#include "support/tunnel_peer.h"
#include "tunnel/host.h"

namespace brevant::tunnel {
namespace {

using testing::FnHandler;
using testing::QueueOpener;
using namespace std::chrono_literals;

TEST(TunnelWebSocket, ConnectAddresses) {
  const struct {
    const char* relay;
    const char* want;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {"https://relay.example", "wss://relay.example/v1/connect?host=h%2F1", nullptr},
      {"https://relay.example/", "wss://relay.example/v1/connect?host=h%2F1", nullptr},
      {"http://127.0.0.1:8080/base/", "ws://127.0.0.1:8080/base/v1/connect?host=h%2F1", nullptr},
      {"ftp://relay.example", nullptr, "tunnel: relay address must start with https://"},
  };
  for (const auto& c : cases) {
    // The "/" in the id shows that it is percent-encoded and cannot pass for part of a path.
    auto got = connectAddress(c.relay, "h/1");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message, c.error);
    }
  }
}

// A loopback listener whose connections become tunnel host ends serving the handler.
class HostServer final : public net::Handler {
 public:
  // Port 0 lets the system pick a free port, which address() reports. The thread starts last
  // because it uses server_ at once. The handler and the opener are not owned and must outlive
  // this object.
  HostServer(net::Handler& h, SocketOpener* sockets) : handler_(h), sockets_(sockets) {
    server_ = std::move(*net::Server::Listen("127.0.0.1", 0));
    serving_ = std::thread([this] { server_->Serve(*this); });
  }
  // Closing comes first so that Serve can return and the join can end; the server is destroyed
  // only after the thread using it is gone.
  ~HostServer() override {
    server_->Close();
    serving_.join();
    server_.reset();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws = net::AcceptMessageSocket(std::move(*conn), r, {.readLimit = kWebSocketReadLimit});
    if (!ws) return;
    auto t = std::make_shared<WebSocket>(std::move(*ws));
    // The ten seconds bound the handshake only; Serve below gets an empty Context, without a
    // deadline.
    auto sec = Respond(Context{}.within(10s), t, key);
    if (!sec) return;
    {
      std::lock_guard lock(mu);
      binding = (*sec)->Binding();
      target = r.target;
    }
    // Fired after both fields are stored and the lock is released, so a test that waited for it
    // finds them set.
    answered.fire();
    ended = Serve({}, **sec, {.Handler = &handler_, .Sockets = sockets_});
  }

  // Initialised before the constructor's body starts the serving thread, so a connection cannot
  // arrive before the key exists.
  KeyPair key = GenerateKey();
  // Guards binding and target, which the server side writes and the test reads.
  std::mutex mu;
  std::string binding, target;
  Signal answered;  // binding and target are set
  Problem ended;

 private:
  net::Handler& handler_;
  SocketOpener* sockets_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

TEST(TunnelWebSocket, AClientReachesAHostSideOverALoopbackWebSocket) {
  FnHandler handler([](net::ResponseWriter& w, net::Request& r) {
    // Reads at most 10 MiB; the answer names the path and the body's size, which proves that the
    // whole body arrived.
    auto body = r.readBody(10 << 20);
    (void)w.Write(r.path + " " + std::to_string(body ? body->size() : 0));
  });
  QueueOpener opener;
  // Declared after the handler and the opener, so it is destroyed before them.
  HostServer host(handler, &opener);
  auto client = Connect(Context{}.within(10s), host.address(), "pc 1", host.key.publicKey);
  ASSERT_TRUE(client.has_value()) << client.error().Message;
  // Connect may return before the host side has stored its binding, hence the wait.
  ASSERT_TRUE(host.answered.waitFor(10s));
  {
    std::lock_guard lock(host.mu);
    // The space in "pc 1" arrives as "%20".
    EXPECT_EQ(host.target, "/v1/connect?host=pc%201");
    // Both ends must derive the same code from the one handshake.
    EXPECT_EQ((*client)->MatchCode(), MatchCode(host.binding));
  }
  // 300000 bytes is well over kWebSocketReadLimit (65600), the most that one websocket message may
  // hold.
  auto resp = (*client)->Post("/api/x", {}, std::string(300000, 'p'));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message;
  EXPECT_EQ(resp->body->readAll(100).value(), "/api/x 300000");
  auto sock = (*client)->OpenSocket({}, "/ws", {});
  ASSERT_TRUE(sock.has_value());
  // Pushed at the host's end and read at the caller's, again with more bytes than one message may
  // hold.
  opener.waitOpened(1)->push(std::string(200000, 's'));
  EXPECT_EQ((*sock)->Read({}).value().size(), 200000u);
  (*client)->Close();
}

TEST(TunnelWebSocket, AWrongKeyFailsTheCallerAndATextMessageEndsTheChannel) {
  FnHandler handler([](net::ResponseWriter&, net::Request&) {});
  HostServer host(handler, nullptr);
  KeyPair other = GenerateKey();
  // The host answers with its own key, so a caller expecting another one must fail the handshake.
  auto wrong = Connect(Context{}.within(10s), host.address(), "pc", other.publicKey);
  ASSERT_FALSE(wrong.has_value());

  // A peer that answers with a text message.
  class TextPeer final : public net::Handler {
   public:
    void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
      auto conn = w.Hijack();
      if (!conn) return;
      auto ws = net::AcceptWebSocket(std::move(*conn), r);
      if (!ws) return;
      (void)(*ws)->Write({}, "hello");
      // Holds the websocket open until the test has read the message, as returning would destroy
      // it.
      done.wait();
    }
    Signal done;
  } peer;
  auto server = std::move(*net::Server::Listen("127.0.0.1", 0));
  std::thread serving([&] { server->Serve(peer); });
  // Dialled directly, without a tunnel handshake, so that only the transport's own ReadMessage is
  // tested.
  auto conn = net::DialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/",
                                 {.readLimit = kWebSocketReadLimit}, {}, std::nullopt);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message;
  WebSocket t(std::move(*conn));
  EXPECT_EQ(t.ReadMessage({}).error().Message, "tunnel: unexpected text message");
  // Releases the handler first; it would otherwise still be blocked in wait while the server shuts
  // down.
  peer.done.fire();
  server->Close();
  serving.join();
}

}  // namespace
}  // namespace brevant::tunnel
