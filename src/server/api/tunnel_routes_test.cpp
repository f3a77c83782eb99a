// The server's own handler and state feed served through the tunnel's host side, with a
// tunnel client on a loopback websocket asking what a local page asks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/server.h"
#include "server/api/route_harness.h"
#include "server/flow/conversation_flow.h"
#include "server/workspace/attachments.h"
#include "support/fake_components.h"
#include "tunnel/host.h"
#include "tunnel/websocket.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;
using namespace std::chrono_literals;

// The host side of this PC behind a loopback listener, as the relay would hand it channels.
class TunnelHost final : public net::Handler {
 public:
  // Port 0 lets the system pick a free port, which address() reads back. The listener exists
  // before the thread starts, so a client may connect as soon as the constructor returns.
  TunnelHost(net::Handler& door, SocketOpener& feed) : door_(door), feed_(feed) {
    server_ = std::move(*net::Server::Listen("127.0.0.1", 0));
    serving_ = std::thread([this] { server_->Serve(*this); });
  }
  // Close comes before join: the thread is inside Serve, and joining without ending that first
  // would wait forever.
  ~TunnelHost() override {
    server_->Close();
    serving_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Turns one HTTP connection into a tunnel: it takes the raw connection over, accepts the
  // websocket on it, answers the key handshake within ten seconds and then serves tunnelled
  // requests from the door and tunnelled sockets from the feed. A failure at any earlier step just
  // returns, which the client side sees as a failed connect.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws =
        net::AcceptMessageSocket(std::move(*conn), r, {.readLimit = tunnel::kWebSocketReadLimit});
    if (!ws) return;
    auto t = std::make_shared<tunnel::WebSocket>(std::move(*ws));
    auto sec = tunnel::Respond(tunnel::Context{}.within(10s), t, key);
    if (!sec) return;
    (void)tunnel::Serve({}, **sec, {.Handler = &door_, .Sockets = &feed_});
  }

  // Public because the client needs the public half to connect. The initializer runs before the
  // constructor body, so the key pair is complete before the serving thread can use it.
  tunnel::KeyPair key = tunnel::GenerateKey();

 private:
  net::Handler& door_;
  SocketOpener& feed_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// A harness with a conversation flow, a paired admin and phone, and a tunnel client connected to
// its front door. Tests can therefore ask the same server twice, through the tunnel with ask() and
// directly with call(), and compare the answers.
struct Remote : Routes {
  Remote() {
    auto c = std::make_unique<fakes::FakeDriver>(log, "claude");
    app->drivers().add(Provider::Claude, std::move(c));
    placed.attachments = newAttachments(*app);
    auto flow = newFlow(*app, *placed.attachments, workCopies, questions);
    useFlow(*flow);
    placed.flow = std::move(flow);
    adminToken = admin();
    phoneToken = phone(adminToken);
    host = std::make_unique<TunnelHost>(*door, app->feed());
    auto c2 =
        tunnel::Connect(tunnel::Context{}.within(10s), host->address(), "pc", host->key.publicKey);
    // A constructor cannot use ASSERT, which returns from the function, so a failed connect is
    // only noted here and leaves the client null. Each test therefore starts by asserting the
    // client.
    EXPECT_TRUE(c2.has_value()) << c2.error().Message;
    if (c2) client = std::move(*c2);
  }
  // The client is closed first, then the host, whose destructor joins its thread. Both end while
  // the door and the feed of the base, which the host refers to, are still alive.
  ~Remote() {
    if (client) client->Close();
    host.reset();
  }

  net::Headers device(const std::string& token) {
    net::Headers h;
    h.Add("Cookie", std::string(kDeviceCookie) + "=" + token);
    return h;
  }
  // A tunnelled request's status and body.
  std::pair<int, std::string> ask(std::string_view method, const std::string& target,
                                  const std::string& token, std::string body = "",
                                  std::string type = "application/json") {
    net::Request r;
    r.method = std::string(method);
    EXPECT_TRUE(r.setTarget(target).has_value());
    if (!token.empty()) r.header = device(token);
    // A POST carries a type and a length even when its body is empty, so the length header is then
    // "0".
    if (!body.empty() || method == "POST") {
      r.header.Set("Content-Type", type);
      r.header.Set("Content-Length", std::to_string(body.size()));
      r.body = std::make_shared<net::StringBody>(std::move(body));
    }
    auto resp = client->Do({}, r);
    // Status 0 marks a request that got no response; the error text takes the body's place, so a
    // failed assertion can print it.
    if (!resp) return {0, resp.error().Message};
    // The limit is 64 MiB, well above the 5 MiB attachment that one of the tests reads back.
    auto text = resp->body->readAll(64 << 20);
    return {resp->status, text ? *text : "body: " + text.error().Message};
  }

  fakes::CallLog log;
  std::string adminToken, phoneToken;
  std::unique_ptr<TunnelHost> host;
  std::unique_ptr<tunnel::Client> client;
};

TEST(TunnelRoutes, HelloAndStateAnswerAsTheyDoLocally) {
  Remote t;
  ASSERT_TRUE(t.client);
  auto hello = t.ask("GET", "/api/hello", "");
  EXPECT_EQ(hello.first, 200);
  EXPECT_EQ(parse(hello.second).value(), t.call("GET", "/api/hello").json);
  auto pairedHello = t.ask("GET", "/api/hello", t.phoneToken);
  EXPECT_EQ(parse(pairedHello.second).value(),
            t.call("GET", "/api/hello", {.token = t.phoneToken}).json);

  auto state = t.ask("GET", "/api/state", t.phoneToken);
  ASSERT_EQ(state.first, 200) << state.second;
  Value remote = parse(state.second).value();
  Value local = t.call("GET", "/api/state", {.token = t.phoneToken}).json;
  // The state is compared by device id and sessions, not as a whole. The id must also be
  // non-empty, since two missing ids would compare equal too.
  EXPECT_EQ(str(remote, "deviceId"), str(local, "deviceId"));
  EXPECT_FALSE(str(remote, "deviceId").empty());
  EXPECT_EQ(remote.get("sessions"), local.get("sessions"));

  auto refused = t.ask("GET", "/api/state", "");
  EXPECT_EQ(refused.first, 401);
}

TEST(TunnelRoutes, AFiveMebibyteAttachmentGoesUpAndComesBackIntact) {
  Remote t;
  ASSERT_TRUE(t.client);
  auto made = t.ask("POST", "/api/sessions", t.adminToken,
                    R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  ASSERT_EQ(made.first, 201) << made.second;
  std::string id = str(parse(made.second).value(), "id");
  // 5 << 20 is 5,242,880 bytes. The formula gives a varied binary pattern: byte 0 is 0, byte 1 is
  // 7919 >> 3 = 989, kept as 221, so lost, repeated or swapped pieces show up in the comparison.
  std::string bytes(5 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  auto stored = t.ask("POST", "/api/sessions/" + id + "/attachments?name=data.bin", t.adminToken,
                      bytes, "application/octet-stream");
  ASSERT_EQ(stored.first, 201) << stored.second;
  std::string attachment = str(parse(stored.second).value(), "id");
  auto back = t.ask("GET", "/api/sessions/" + id + "/attachments/" + attachment, t.adminToken);
  EXPECT_EQ(back.first, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two 5 MiB
  // strings.
  EXPECT_TRUE(back.second == bytes) << "the attachment came back changed";
}

TEST(TunnelRoutes, TheFeedSendsStateThenDeltasAndClosesForARevokedDevice) {
  Remote t;
  ASSERT_TRUE(t.client);
  auto sock = t.client->OpenSocket({}, "/ws", t.device(t.phoneToken));
  ASSERT_TRUE(sock.has_value()) << sock.error().Message;
  auto first = (*sock)->Read({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(str(parse(*first).value(), "type"), "state");

  auto made = t.ask("POST", "/api/sessions", t.adminToken,
                    R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  ASSERT_EQ(made.first, 201) << made.second;
  // The session was made by the admin through a separate tunnelled request, yet the phone's open
  // socket must report it.
  auto delta = (*sock)->Read({});
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(str(parse(*delta).value(), "type"), "delta");

  // Without a paired device the feed is refused.
  auto refused = t.client->OpenSocket({}, "/ws", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message, "Forbidden");

  std::string phoneId = t.idOf(t.phoneToken);
  // The phone is removed by a direct request, outside the tunnel, while its tunnelled socket is
  // still open.
  Answer removed = t.call("DELETE", "/api/devices/" + phoneId, {.token = t.adminToken});
  ASSERT_EQ(removed.status, 200) << removed.body;
  SocketResult<std::string> end;
  // Further messages may be queued ahead of the close, so reading goes on until a read fails. The
  // failure must then carry a close code, which a merely dropped connection would not.
  do {
    end = (*sock)->Read({});
  } while (end.has_value());
  ASSERT_TRUE(end.error().closed.has_value()) << end.error().message;
  EXPECT_EQ(end.error().closed->Code, 1008);
}

}  // namespace
}  // namespace brevant
