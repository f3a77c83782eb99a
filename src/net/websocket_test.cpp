#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "net/server.h"

namespace brevant::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kWait = 5s;
// How long a test peer waits for a message; generous, as only a fault makes it run out.
constexpr auto kPeerWait = 30s;

// A listener that upgrades every request and hands each websocket to the test.
class Upgrades : public Handler {
 public:
  explicit Upgrades(WebSocketOptions o = {}) : opts_(o) {
    auto made = Server::Listen("127.0.0.1", 0);
    EXPECT_TRUE(made) << made.error().Message;
    server_ = std::move(*made);
    thread_ = std::thread([this] { server_->Serve(*this); });
  }
  ~Upgrades() override {
    server_->Close();
    thread_.join();
    server_.reset();
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws = AcceptWebSocket(std::move(*conn), r, opts_);
    std::lock_guard lock(mu_);
    if (ws) {
      ready_.push_back(std::move(*ws));
    } else {
      refused_.push_back(ws.error().Message);
    }
    cv_.notify_all();
  }

  // The next upgraded websocket; null when none comes in time.
  std::unique_ptr<Socket> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [this] { return !ready_.empty(); })) return nullptr;
    auto ws = std::move(ready_.front());
    ready_.pop_front();
    return ws;
  }
  // Waits for the next refused upgrade; false when none comes in time.
  bool refused() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return !refused_.empty(); });
  }
  int port() const { return server_->port(); }

 private:
  WebSocketOptions opts_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Socket>> ready_;
  std::vector<std::string> refused_;
};

// The page's side: a plain Beast client.
struct Peer {
  explicit Peer(int port) : ws(ioc) {
    tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  // Reads one message. One that does not come within kPeerWait fails the test, and the read
  // ends as a timed-out read, so a lost message cannot hang the test.
  std::string read() {
    beast::flat_buffer b;
    beast::error_code ec;
    bool done = false;
    ws.async_read(b, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    ioc.restart();
    ioc.run_for(kPeerWait);
    if (!done) {
      ADD_FAILURE() << "no message from the server within " << kPeerWait.count() << " s";
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      ioc.restart();
      ioc.run();  // completes the cancelled read
      throw beast::system_error(asio::error::timed_out);
    }
    if (ec) throw beast::system_error(ec);
    return beast::buffers_to_string(b.data());
  }
  // Reads one message with a read of its own for each frame's data (a read ends at the end
  // of a frame) and counts the reads; within kPeerWait, as read.
  std::string readCountingFrames(size_t& reads) {
    beast::flat_buffer b;
    beast::error_code ec;
    bool done = false;
    std::function<void()> more = [&] {
      ws.async_read_some(b, 0, [&](beast::error_code e, size_t) {
        ++reads;
        if (e || ws.is_message_done()) {
          ec = e;
          done = true;
          return;
        }
        more();
      });
    };
    more();
    ioc.restart();
    ioc.run_for(kPeerWait);
    if (!done) {
      ADD_FAILURE() << "no whole message from the server within " << kPeerWait.count() << " s";
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      ioc.restart();
      ioc.run();
      throw beast::system_error(asio::error::timed_out);
    }
    if (ec) throw beast::system_error(ec);
    return beast::buffers_to_string(b.data());
  }
  // Reads until the server's close arrives; its code, or -1 when the connection ended
  // some other way.
  int closeCode() {
    try {
      for (;;) read();
    } catch (const beast::system_error& e) {
      if (e.code() == websocket::error::closed) return ws.reason().code;
      return -1;
    }
  }

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
};

TEST(WebSocket, TextMessagesFlowBothWaysWhileReadAndWriteRunOnTwoThreads) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  constexpr int kCount = 200;
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto text = ws->Read({});
      if (!text) return;
      received.push_back(*text);
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ws->Write({}, "down " + std::to_string(i)));
  });
  peer.ws.text(true);
  for (int i = 0; i < kCount; ++i) peer.ws.write(asio::buffer("up " + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(peer.read(), "down " + std::to_string(i));
    EXPECT_TRUE(peer.ws.got_text());
  }
  reader.join();
  writer.join();
  ASSERT_EQ(received.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], "up " + std::to_string(i));
}

TEST(WebSocket, AMessageOverTheReadLimitEndsTheConnection) {
  WebSocketOptions o;
  o.readLimit = 1000;
  Upgrades up(o);
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  peer.ws.write(asio::buffer(std::string(1000, 'a')));
  auto fits = ws->Read({});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1000u);
  peer.ws.write(asio::buffer(std::string(1001, 'b')));
  // The page answers the close it receives, as a browser does.
  int closed = 0;
  std::thread page([&] { closed = peer.closeCode(); });
  auto tooBig = ws->Read({});
  ASSERT_FALSE(tooBig);
  EXPECT_FALSE(tooBig.error().closed) << "not a close the peer asked for";
  page.join();
  EXPECT_EQ(closed, int(websocket::close_code::too_big));
}

TEST(WebSocket, ACloseCarriesItsCodeAndReasonAndWaitsForThePeersAnswer) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  std::thread closer([&] { EXPECT_TRUE(ws->Close(1008, "Device replaced")); });
  EXPECT_EQ(peer.closeCode(), 1008);
  EXPECT_EQ(std::string(peer.ws.reason().reason.c_str()), "Device replaced");
  closer.join();
}

TEST(WebSocket, ACloseFromThePeerIsReadAsItsCodeAndReason) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  std::thread closing([&] {
    beast::error_code ec;
    peer.ws.close(websocket::close_reason(websocket::close_code::normal, "bye"), ec);
  });
  auto text = ws->Read({});
  closing.join();
  ASSERT_FALSE(text);
  ASSERT_TRUE(text.error().closed);
  EXPECT_EQ(text.error().closed->Code, 1000);
  EXPECT_EQ(text.error().closed->Reason, "bye");
}

TEST(WebSocket, ACloseThePeerNeverAnswersGivesUpAfterItsLimit) {
  WebSocketOptions o;
  o.closeTimeout = 200ms;
  Upgrades up(o);
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->Close(1001, "")) << "the peer never read the close, so never answered it";
  EXPECT_FALSE(ws->Write({}, "after the close"));
}

// A write to a peer that never reads can never finish; it gives up when its stop token is
// stopped, and the connection is cut.
TEST(WebSocket, AWriteThatCannotFinishGivesUpWhenStopped) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  std::stop_source stop;
  std::thread writer([&] {
    // More than the kernel buffers between the two sides hold while the peer never reads.
    auto written = ws->Write(stop.get_token(), std::string(64 << 20, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kSocketCancelled);
  });
  stop.request_stop();
  writer.join();
  EXPECT_FALSE(ws->Write({}, "after the cut"));
  EXPECT_EQ(peer.closeCode(), -1) << "the connection ends without a closing handshake";
}

// The parts of a message go out as frames of that one message: the peer reads the parts
// joined, frame by frame, and the message after it arrives whole as before.
TEST(WebSocket, AMessageInPartsArrivesAsOneMessageOfFrames) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  const std::vector<std::string> parts = {R"({"a":)", std::string(100000, 'x'), "[1,2,", "3]}"};
  std::string whole;
  for (const auto& p : parts) whole += p;
  std::thread writer([&] {
    size_t next = 0;
    EXPECT_TRUE(ws->WriteParts({}, [&](std::string& out) {
      if (next == parts.size()) return false;
      out = parts[next++];
      return true;
    }));
    EXPECT_TRUE(ws->Write({}, "after"));
  });
  size_t reads = 0;
  EXPECT_EQ(peer.readCountingFrames(reads), whole);
  EXPECT_TRUE(peer.ws.got_text());
  EXPECT_GE(reads, parts.size()) << "each part is a frame of its own";
  EXPECT_EQ(peer.read(), "after");
  writer.join();
}

// A message given up half-way cannot be finished: the connection is cut, and nothing else
// goes out on it.
TEST(WebSocket, AMessageInPartsStoppedHalfWayCutsTheConnection) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  std::stop_source stop;
  int asked = 0;
  // The first part is more than the kernel buffers hold while the peer never reads, so it
  // is still being written when the stop comes.
  auto written = ws->WriteParts(stop.get_token(), [&](std::string& out) {
    if (++asked == 2) stop.request_stop();
    out = std::string(asked == 1 ? (64 << 20) : 10, 'x');
    return asked <= 2;
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kSocketCancelled);
  EXPECT_FALSE(ws->Write({}, "after the cut"));
  EXPECT_EQ(peer.closeCode(), -1) << "the connection ends without a closing handshake";
}

TEST(WebSocket, AWaitingReadGivesUpWhenStopped) {
  Upgrades up;
  Peer peer(up.port());
  auto ws = up.next();
  ASSERT_TRUE(ws);
  std::stop_source stop;
  std::thread reader([&] {
    auto text = ws->Read(stop.get_token());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, kSocketCancelled);
  });
  stop.request_stop();
  reader.join();
  EXPECT_EQ(peer.closeCode(), -1);
}

// ReadEach hands over every message in order, with no thread of the caller's, and reports
// its end once: the peer's close with its code and reason, or a stop, which cuts the
// connection.
TEST(WebSocket, ReadEachDeliversEveryMessageInOrderAndItsEndOnce) {
  enum class Ending { PeerCloses, Stopped };
  for (Ending ending : {Ending::PeerCloses, Ending::Stopped}) {
    SCOPED_TRACE(ending == Ending::PeerCloses ? "peer closes" : "stopped");
    Upgrades up;
    Peer peer(up.port());
    auto ws = up.next();
    ASSERT_TRUE(ws);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::vector<SocketError> ends;
    std::stop_source stop;
    ASSERT_TRUE(ws->ReadEach(
        stop.get_token(),
        [&](std::string text) {
          std::lock_guard lock(mu);
          got.push_back(std::move(text));
          cv.notify_all();
        },
        [&](SocketError err) {
          std::lock_guard lock(mu);
          ends.push_back(std::move(err));
          cv.notify_all();
        }));
    constexpr int kCount = 50;
    peer.ws.text(true);
    for (int i = 0; i < kCount; ++i) peer.ws.write(asio::buffer("up " + std::to_string(i)));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return got.size() == kCount; }));
      for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], "up " + std::to_string(i));
    }
    std::thread closing;
    if (ending == Ending::PeerCloses) {
      closing = std::thread([&] {
        beast::error_code ec;
        peer.ws.close(websocket::close_reason(websocket::close_code::normal, "bye"), ec);
      });
    } else {
      stop.request_stop();
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !ends.empty(); }));
      if (ending == Ending::PeerCloses) {
        ASSERT_TRUE(ends[0].closed);
        EXPECT_EQ(ends[0].closed->Code, 1000);
        EXPECT_EQ(ends[0].closed->Reason, "bye");
      } else {
        EXPECT_FALSE(ends[0].closed);
      }
    }
    if (closing.joinable()) {
      closing.join();
    } else {
      EXPECT_EQ(peer.closeCode(), -1) << "a stop cuts the connection";
    }
    // The socket goes; its end was reported exactly once.
    ws.reset();
    std::lock_guard lock(mu);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(got.size(), size_t(kCount));
  }
}

TEST(WebSocket, ARequestThatIsNoUpgradeIsRefused) {
  Upgrades up;
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(up.port())));
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/ws", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(s, req);
  beast::flat_buffer b;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, b, res);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_TRUE(up.refused());
}

// RFC 6455: the key is base64 of 16 bytes. Beast alone answers 101 to any key up to 24
// characters.
TEST(WebSocket, AnUpgradeWithABadKeyIsRefused) {
  Upgrades up;
  struct Case {
    const char* name;
    std::string keyLines;
    unsigned status;
  } cases[] = {
      {"valid", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 101},
      {"empty", "Sec-WebSocket-Key: \r\n", 400},
      {"short", "Sec-WebSocket-Key: abc\r\n", 400},
      {"not base64", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n", 400},
      {"15 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n", 400},
      {"bits past 16 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n", 400},
      {"two keys",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(up.port())));
    std::string head =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n" +
        c.keyLines + "\r\n";
    asio::write(s, asio::buffer(head));
    beast::flat_buffer b;
    beast::http::response_parser<beast::http::string_body> p;
    p.skip(c.status == 101);  // a 101 has no body; the websocket begins after its head
    beast::http::read_header(s, b, p);
    EXPECT_EQ(p.get().result_int(), c.status);
    if (c.status == 101) {
      EXPECT_TRUE(up.next());
    } else {
      EXPECT_TRUE(up.refused());
    }
  }
}

// Websockets share a fixed pool of threads: a dropped one cuts its connection and releases
// its handlers, so the pool stops once all are dropped, and a later upgrade starts it again.
TEST(WebSocket, ThePoolStopsOnceEveryWebSocketIsDroppedAndStartsAgain) {
  Upgrades up;
  // Each server side is taken before the next peer connects: a peer's handshake ends when
  // the server has answered it, which may be before the server has handed its websocket to
  // the test, so two upgrades under way at once can reach the test in either order.
  Peer first(up.port());
  auto a = up.next();
  Peer second(up.port());
  auto b = up.next();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write({}, "to first"));
  ASSERT_TRUE(b->Write({}, "to second"));
  EXPECT_EQ(first.read(), "to first");
  EXPECT_EQ(second.read(), "to second");

  a.reset();
  EXPECT_EQ(first.closeCode(), -1) << "a dropped websocket cuts its connection";
  ASSERT_TRUE(b->Write({}, "still open"));
  EXPECT_EQ(second.read(), "still open");
  b.reset();
  EXPECT_EQ(second.closeCode(), -1);

  // Returns only once no websocket has a handler left (a hang here is the fault).
  StopWebSockets();

  Peer again(up.port());
  auto c = up.next();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write({}, "after the stop"));
  EXPECT_EQ(again.read(), "after the stop");
}

}  // namespace
}  // namespace brevant::net
