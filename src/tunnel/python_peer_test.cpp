// The tunnel against an independent implementation: python3-dissononce's Noise NK over
// python3-websockets (tests/fakes/noise_peer.py), run with the system's Python.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/server.h"
#include "support/python_child.h"
#include "tunnel/frame.h"
#include "tunnel/websocket.h"

namespace brevant::tunnel {
namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The independent peer.
class Peer : public testing::PythonChild {
 public:
  explicit Peer(const std::vector<std::string>& args) : PythonChild("noise_peer.py", args) {}
};

// One ping frame each way, carrying each end's match code.
void exchange(Secure& sec, std::string& peerCode) {
  // The code depends only on the handshake hash, so equal codes at both ends show that they went
  // through the same handshake.
  std::string code = MatchCode(sec.Binding());
  // An ASSERT that fails here returns from this function alone and leaves peerCode empty, so the
  // caller's comparison of codes fails as well.
  ASSERT_TRUE(sec.Write({}, encodeFrame(pingFrame, 0, code)).has_value());
  auto got = sec.Read(Context{}.within(30s));
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  auto f = decodeFrame(*got);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, pingFrame);
  peerCode = f->payload;
}

TEST(PythonPeer, AnswersOurInitiate) {
  KeyPair host = GenerateKey();
  // The peer plays the host and gets the private key, while our side goes on with just the public
  // one.
  Peer peer({"serve", hex(host.privateKey)});
  std::string first = peer.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  // The peer's first line names its port: "port 8080" without its first five characters leaves
  // "8080".
  auto conn = net::DialWebSocket("ws://127.0.0.1:" + first.substr(5) + "/v1/connect",
                                 {.readLimit = kWebSocketReadLimit}, {},
                                 std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message;
  auto sec = Initiate(Context{}.within(30s), std::make_shared<WebSocket>(std::move(*conn)),
                      host.publicKey);
  ASSERT_TRUE(sec.has_value()) << sec.error().Message;
  std::string theirs;
  exchange(**sec, theirs);
  std::string ours = MatchCode((*sec)->Binding());
  EXPECT_EQ(theirs, ours);
  // The peer's output is read line by line, so these two checks must keep this order.
  EXPECT_EQ(peer.line(), "code " + ours);
  EXPECT_EQ(peer.line(), "got " + ours);
}

// Our host end behind a loopback listener, for the peer to connect to.
class Responder final : public net::Handler {
 public:
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws = net::AcceptMessageSocket(std::move(*conn), r, {.readLimit = kWebSocketReadLimit});
    if (!ws) return;
    auto sec = Respond(Context{}.within(30s), std::make_shared<WebSocket>(std::move(*ws)), key);
    if (!sec) {
      // The error text takes the place of the code, so the failed comparison in the test prints
      // why the handshake ended.
      result.set_value("handshake: " + sec.error().Message);
      return;
    }
    std::string theirs;
    exchange(**sec, theirs);
    // code must be stored before set_value: the test's thread reads it without a lock, and only
    // after the future has delivered the result.
    code = MatchCode((*sec)->Binding());
    result.set_value(theirs);
  }
  KeyPair key = GenerateKey();
  std::string code;
  std::promise<std::string> result;
};

TEST(PythonPeer, DrivesOurRespond) {
  Responder responder;
  // Port 0 lets the system pick a free port, which port() then reports for the peer's address.
  auto server = std::move(*net::Server::Listen("127.0.0.1", 0));
  // Serve occupies its thread until the server is closed, which is why Close comes before join at
  // the end.
  std::thread serving([&] { server->Serve(responder); });
  Peer peer({"connect", "ws://127.0.0.1:" + std::to_string(server->port()) + "/v1/host/accept",
             hex(responder.key.publicKey)});
  auto theirs = responder.result.get_future();
  ASSERT_EQ(theirs.wait_for(60s), std::future_status::ready);
  std::string code = theirs.get();
  EXPECT_EQ(code, responder.code);
  EXPECT_EQ(peer.line(), "code " + responder.code);
  EXPECT_EQ(peer.line(), "got " + responder.code);
  server->Close();
  serving.join();
}

}  // namespace
}  // namespace brevant::tunnel
