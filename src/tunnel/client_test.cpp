/*
 * Drives the client over an in-memory channel. In all tests but the last the test itself plays the
 * host: it takes the frames the client sends, checks them and answers by stream number. Calls that
 * wait for an answer run in std::async, because the test thread has to send that answer. Taking a
 * request's frames before answering keeps the two sides in step and fixes the stream numbers. The
 * last test puts the host's real Serve at the other end.
 */
#include "tunnel/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sync.h"
#include "support/tunnel_peer.h"
#include "tunnel/host.h"

namespace brevant::tunnel {
namespace {

using testing::FnHandler;
using testing::QueueOpener;
using testing::RawEnd;
using testing::SecurePair;
using namespace std::chrono_literals;

// A client over an in-memory channel whose host end the test plays frame by frame.
struct Calling {
  explicit Calling(ClientOptions opts = {}) {
    hostEnd = std::move(p.host);
    host = std::make_unique<RawEnd>(*hostEnd);
    client = Client::Start(std::move(p.caller), opts);
  }
  // Members are destroyed in reverse order: the client ends first, and hostEnd outlives the RawEnd
  // built on it.
  SecurePair p;
  std::unique_ptr<Secure> hostEnd;
  std::unique_ptr<RawEnd> host;
  std::unique_ptr<Client> client;
};

TEST(Client, StreamIdsCountFromOneWhateverTheirType) {
  Calling c;
  // Gets no answer in this test, so it waits until the close below ends it.
  auto get = std::async(std::launch::async, [&] { return c.client->Get("/a"); });
  Frame h1 = c.host->next();
  EXPECT_EQ(h1.kind, requestHeadFrame);
  EXPECT_EQ(h1.payload, R"({"method":"GET","path":"/a","headers":{}})");
  EXPECT_EQ(h1.stream, 1u);
  EXPECT_EQ(c.host->next().kind, requestEndFrame);
  auto sock = std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  Frame h2 = c.host->next();
  EXPECT_EQ(h2.kind, socketOpenFrame);
  EXPECT_EQ(h2.stream, 2u);
  c.host->send(socketOpenedFrame, 2);
  auto opened = sock.get();
  ASSERT_TRUE(opened.has_value());
  net::Headers extra;
  extra.Add("Cookie", "brevant_device=t");
  auto post = std::async(std::launch::async, [&] { return c.client->Post("/b", extra, "{}"); });
  Frame h3 = c.host->next();
  EXPECT_EQ(h3.stream, 3u);
  auto head = parseRequestHead(h3.payload).value();
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(h3.payload.find("application/json") != std::string::npos, true);
  EXPECT_EQ(c.host->next().payload, "{}");
  EXPECT_EQ(c.host->next().kind, requestEndFrame);
  // Both calls still wait for a head here; the close must end them instead of leaving them
  // blocked.
  c.client->Close();
  EXPECT_EQ(get.get().error().Message, "tunnel: connection closed");
  EXPECT_FALSE(post.get().has_value());
}

TEST(Client, AResponseBodyArrivesInOrderThenEnds) {
  Calling c;
  auto got = std::async(std::launch::async, [&] { return c.client->Get("/x"); });
  c.host->next();
  c.host->next();
  c.host->send(responseHeadFrame, 1, R"({"status":202,"headers":{"X-Y":["1","2"]}})");
  // The pieces and the end may come in before the first read; the stream holds them, so nothing is
  // lost though it has left the table.
  for (const char* piece : {"one ", "two ", "three"}) c.host->send(responseBodyFrame, 1, piece);
  c.host->send(responseEndFrame, 1);
  auto resp = got.get();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->header.Values("X-Y"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp->body->readAll(1 << 20).value(), "one two three");
}

TEST(Client, RefusalsCancellationsAndTheConnectionEnding) {
  Calling c;
  // A reset in answer to the head.
  auto refused = std::async(std::launch::async, [&] { return c.client->Get("/x"); });
  c.host->next();
  c.host->next();
  // Sent instead of a head, so Do fails and puts its own words before the reset's text.
  c.host->send(resetFrame, 1, resetJSON("too many requests at once"));
  EXPECT_EQ(refused.get().error().Message, "tunnel: request refused too many requests at once");

  // The request's own context ends while it waits for the head.
  std::stop_source giveUp;
  net::Request r;
  r.method = "GET";
  ASSERT_TRUE(r.setTarget("/slow").has_value());
  auto cancelled = std::async(std::launch::async,
                              [&] { return c.client->Do(Context::on(giveUp.get_token()), r); });
  // Both frames are taken before the stop, so the whole request is out and what remains is the
  // wait for the head.
  c.host->next();
  c.host->next();
  giveUp.request_stop();
  EXPECT_EQ(cancelled.get().error().Message, kCancelled);
  Frame reset = c.host->next();
  EXPECT_EQ(reset.kind, resetFrame);
  EXPECT_EQ(reset.stream, 2u);
  EXPECT_EQ(reset.payload, R"({"error":"cancelled"})");

  // A body the caller stops reading early, and a request body that fails.
  auto early = std::async(std::launch::async, [&] { return c.client->Get("/x"); });
  c.host->next();
  c.host->next();
  c.host->send(responseHeadFrame, 3, R"({"status":200,"headers":null})");
  auto resp = early.get();
  ASSERT_TRUE(resp.has_value());
  // No end frame was sent, so the close is early and must produce a reset.
  resp->body->close();
  EXPECT_EQ(c.host->next().payload, R"({"error":"cancelled"})");

  struct Failing : net::Body {
    Result<size_t> read(char*, size_t) override { return fail("disk gone"); }
  };
  net::Request up;
  up.method = "POST";
  ASSERT_TRUE(up.setTarget("/up").has_value());
  up.body = std::make_shared<Failing>();
  // Runs on the test thread: the body fails at its first read, so Do returns without any answer,
  // and its head and reset wait in the channel to be taken.
  EXPECT_EQ(c.client->Do({}, up).error().Message, "disk gone");
  c.host->next();  // the head
  Frame upReset = c.host->next();
  EXPECT_EQ(upReset.stream, 4u);
  EXPECT_EQ(upReset.payload, R"({"error":"cancelled"})");

  // An open socket and a waiting request when the connection drops.
  auto sockWait =
      std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  // Streams 1 to 4 went to the requests above, so the socket is 5.
  c.host->send(socketOpenedFrame, 5);
  auto sock = sockWait.get();
  ASSERT_TRUE(sock.has_value());
  auto waiting = std::async(std::launch::async, [&] { return c.client->Get("/never"); });
  c.host->next();  // its head
  c.host->next();  // its end: it waits for the answer now
  // Ends the channel with no reset or close frame, so the client has to end both streams itself.
  c.hostEnd->Cut();
  EXPECT_EQ(waiting.get().error().Message, "tunnel: connection closed");
  auto read = (*sock)->Read({});
  ASSERT_FALSE(read.has_value());
  ASSERT_TRUE(read.error().closed.has_value());
  EXPECT_EQ(read.error().closed->Code, 1006);
  // Later calls fail at once.
  EXPECT_FALSE(c.client->Get("/after").has_value());
}

TEST(Client, SocketMessagesPieceByPieceAndTheirEnds) {
  Calling c;
  auto opening =
      std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(socketOpenedFrame, 1);
  auto sock = opening.get();
  ASSERT_TRUE(sock.has_value());

  // 65514 bytes fit a frame: three parts carry 196542 of the 200000 and the message frame the
  // other 3458.
  ASSERT_TRUE((*sock)->Write({}, std::string(200000, 'w')).has_value());
  for (int i = 0; i < 3; ++i) {
    Frame f = c.host->next();
    EXPECT_EQ(f.kind, socketPartFrame);
    EXPECT_EQ(f.payload.size(), kMaxPayload);
  }
  Frame last = c.host->next();
  EXPECT_EQ(last.kind, socketMessageFrame);
  EXPECT_EQ(last.payload.size(), 3458u);
  ASSERT_TRUE((*sock)->Write({}, "").has_value());
  Frame empty = c.host->next();
  EXPECT_EQ(empty.kind, socketMessageFrame);
  EXPECT_EQ(empty.payload, "");

  c.host->send(socketPartFrame, 1, "he");
  // Two frames, one message: Read returns only what a message frame has completed.
  c.host->send(socketMessageFrame, 1, "llo");
  EXPECT_EQ((*sock)->Read({}).value(), "hello");
  c.host->send(socketCloseFrame, 1, R"({"code":1008,"reason":"device gone"})");
  auto closed = (*sock)->Read({});
  ASSERT_TRUE(closed.error().closed.has_value());
  EXPECT_EQ(closed.error().closed->Code, 1008);
  EXPECT_EQ(closed.error().message, "socket closed (1008) device gone");

  // A reset on an open socket ends its reading with 1006 and the reset's text.
  auto second = std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(socketOpenedFrame, 2);
  auto sock2 = second.get();
  ASSERT_TRUE(sock2.has_value());
  // The socket is open by now, so the reset is a close for the reader, not a failed opening.
  c.host->send(resetFrame, 2, resetJSON("gone away"));
  auto reset = (*sock2)->Read({});
  ASSERT_TRUE(reset.error().closed.has_value());
  EXPECT_EQ(reset.error().closed->Code, 1006);
  EXPECT_EQ(reset.error().closed->Reason, "gone away");

  // The caller's own close.
  auto third = std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(socketOpenedFrame, 3);
  auto sock3 = third.get();
  ASSERT_TRUE((*sock3)->Close(1000, "").has_value());
  Frame close = c.host->next();
  EXPECT_EQ(close.kind, socketCloseFrame);
  EXPECT_EQ(close.payload, R"({"code":1000})");

  // A socket the host refuses.
  auto refused =
      std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(resetFrame, 4, resetJSON("Forbidden"));
  EXPECT_EQ(refused.get().error().Message, "Forbidden");
}

// Nobody reads one response body and one socket: once they hold what a stream may hold and
// their allowance has passed, they are reset and the frame loop goes on for the others.
TEST(Client, UnreadStreamsDoNotHoldUpOthersAndAreReset) {
  // Small limits bring each stream to its end in about 0.2 s: two stalls of 100 ms and none for
  // the oversized message.
  Calling c({.maxUnreadBody = 100000,
             .maxUnreadMessages = 4,
             .maxMessage = 1000,
             .stallAllowance = 100ms});
  auto bodyWait = std::async(std::launch::async, [&] { return c.client->Get("/big"); });
  c.host->next();
  c.host->next();
  c.host->send(responseHeadFrame, 1, R"({"status":200,"headers":{}})");
  auto unreadBody = bodyWait.get();
  ASSERT_TRUE(unreadBody.has_value());
  auto feedWait =
      std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(socketOpenedFrame, 2);
  auto unreadFeed = feedWait.get();
  ASSERT_TRUE(unreadFeed.has_value());
  auto tooLargeWait =
      std::async(std::launch::async, [&] { return c.client->OpenSocket({}, "/ws", {}); });
  c.host->next();
  c.host->send(socketOpenedFrame, 3);
  auto tooLarge = tooLargeWait.get();
  ASSERT_TRUE(tooLarge.has_value());

  // Two pieces make 80000 bytes and fit; the third would make 120000 and waits out the 100 ms.
  for (int i = 0; i < 3; ++i) c.host->send(responseBodyFrame, 1, std::string(40000, 'b'));
  // Four messages fill the inbox, so the fifth waits.
  for (int i = 0; i < 5; ++i) c.host->send(socketMessageFrame, 2, "state");
  // 600 bytes fit in 1000, 1200 do not; this reset comes without a wait, as reading could not make
  // room.
  c.host->send(socketPartFrame, 3, std::string(600, 'p'));
  c.host->send(socketPartFrame, 3, std::string(600, 'p'));

  // A second request goes through meanwhile.
  auto second = std::async(std::launch::async, [&] { return c.client->Get("/hello"); });
  std::map<uint32_t, std::string> resets;
  bool asked = false;
  // The resets come from the frame loop and the request from its own thread, so their order is
  // open and the loop gathers both.
  while (!asked || resets.size() < 3) {
    Frame f = c.host->next();
    ASSERT_NE(f.kind, 0) << f.payload;
    if (f.kind == resetFrame) resets[f.stream] = parseReset(f.payload);
    if (f.kind == requestEndFrame && f.stream == 4) asked = true;
  }
  // Answered only after all three resets, so it shows that the frame loop still serves stream 4.
  c.host->send(responseHeadFrame, 4, R"({"status":200,"headers":{}})");
  c.host->send(responseBodyFrame, 4, "hi");
  c.host->send(responseEndFrame, 4);
  auto hello = second.get();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body->readAll(100).value(), "hi");
  EXPECT_EQ(resets, (std::map<uint32_t, std::string>{
                        {1, "reader too slow"}, {2, "reader too slow"}, {3, "message too large"}}));

  // The holders' next reads fail.
  char buf[100];
  // The 80000 bytes held were dropped with the reset; had they been kept, this read would return
  // some of them.
  auto r = unreadBody->body->read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "tunnel: reader too slow");
  EXPECT_EQ((*unreadFeed)->Read({}).error().closed->Reason, "reader too slow");
  EXPECT_EQ((*tooLarge)->Read({}).error().closed->Reason, "message too large");
}

// A body many times what a stream may hold passes whole to a holder that reads on.
TEST(Client, AHolderThatReadsOnKeepsItsStream) {
  Calling c({.maxUnreadBody = 100000});
  auto got = std::async(std::launch::async, [&] { return c.client->Get("/x"); });
  c.host->next();
  c.host->next();
  c.host->send(responseHeadFrame, 1, R"({"status":200,"headers":{}})");
  auto resp = got.get();
  ASSERT_TRUE(resp.has_value());
  auto body = std::async(std::launch::async, [&] { return resp->body->readAll(10 << 20); });
  // 50 pieces of 40000 make 2000000 bytes, 20 times what the stream may hold.
  for (int i = 0; i < 50; ++i) c.host->send(responseBodyFrame, 1, std::string(40000, 'a' + i % 26));
  c.host->send(responseEndFrame, 1);
  auto all = body.get();
  ASSERT_TRUE(all.has_value()) << all.error().Message;
  EXPECT_EQ(all->size(), 2000000u);
  // The last piece starts at 49 * 40000 = 1960000 and is all "x", since 49 % 26 is 23.
  EXPECT_EQ(all->substr(1960000), std::string(40000, 'a' + 49 % 26));
}

// A holder that reads far slower than the body comes, for much longer than the allowance in
// all, still gets every byte: only a holder that reads nothing for the allowance is cut off.
TEST(Client, ASlowReaderGetsTheWholeBody) {
  Calling c({.maxUnreadBody = 100000, .stallAllowance = 1s});
  auto got = std::async(std::launch::async, [&] { return c.client->Get("/slow"); });
  c.host->next();
  c.host->next();
  c.host->send(responseHeadFrame, 1, R"({"status":200,"headers":{}})");
  auto resp = got.get();
  ASSERT_TRUE(resp.has_value());
  // 8 KiB every 10 ms: at least 2.4 s for the whole body, the frame loop waiting nearly all
  // of that time for room.
  auto body = std::async(std::launch::async, [&]() -> Result<std::string> {
    std::string all;
    char buf[8192];
    for (;;) {
      // A piece of 40000 takes five reads, so 50 pieces take 250 reads and at least 2.5 s, while
      // each wait for room lasts only a few reads, far below 1 s.
      std::this_thread::sleep_for(10ms);
      auto n = resp->body->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return all;
      all.append(buf, *n);
    }
  });
  for (int i = 0; i < 50; ++i) c.host->send(responseBodyFrame, 1, std::string(40000, 'a' + i % 26));
  c.host->send(responseEndFrame, 1);
  auto all = body.get();
  ASSERT_TRUE(all.has_value()) << all.error().Message;
  EXPECT_EQ(all->size(), 2000000u);
  EXPECT_EQ(all->substr(1960000), std::string(40000, 'a' + 49 % 26));
}

TEST(Client, AgainstTheHostSide) {
  // The pair, the opener and the handler are declared before served, whose thread uses them; the
  // client comes after it, so on an early return it goes first and ends the connection that Serve
  // runs on.
  SecurePair p;
  QueueOpener opener;
  FnHandler handler([](net::ResponseWriter& w, net::Request& r) {
    auto body = r.readBody(10 << 20);
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(r.method + " " + r.target + " " + std::to_string(body ? body->size() : 0));
  });
  auto served = std::async(std::launch::async, [&] {
    return Serve({}, *p.host, {.Handler = &handler, .Sockets = &opener});
  });
  auto client = Client::Start(std::move(p.caller));
  // Both ends derive the code from the binding of their shared channel, so it has to match.
  EXPECT_EQ(client->MatchCode(), MatchCode(p.host->Binding()));
  // 3 << 20 is 3145728 bytes, far more than one frame, so the handler's count shows that the body
  // was put together whole, and its echo that the query stays in the target.
  auto resp = client->Post("/api/upload?x=1", {}, std::string(3 << 20, 'u'));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message;
  EXPECT_EQ(resp->body->readAll(1000).value(), "POST /api/upload?x=1 3145728");

  auto sock = client->OpenSocket({}, "/ws", {});
  ASSERT_TRUE(sock.has_value());
  auto server = opener.waitOpened(1);
  server->push("state");
  EXPECT_EQ((*sock)->Read({}).value(), "state");
  ASSERT_TRUE((*sock)->Write({}, "from the page").has_value());
  // The text reaches the server's side on another thread, so written may be read only after this
  // wait.
  ASSERT_TRUE(server->waitWritten(1));
  EXPECT_EQ(server->written[0], "from the page");

  client->Close();
  // The close must also end Serve on the host's side; get() waits for that.
  EXPECT_FALSE(served.get().Message.empty());
}

}  // namespace
}  // namespace brevant::tunnel
