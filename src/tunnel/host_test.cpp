/*
 * Drives `Serve` from the calling end with hand-made frames and checks what comes back: answers,
 * resets, socket traffic and the way the channel ends. The fixture runs `Serve` on a second thread
 * over an in-memory pair, so the test thread can send and read frames while handlers run. What a
 * handler and a test share passes through promises, signals, atomics or a mutex. Where several
 * streams may answer at once, a test reads by stream id or counts end frames. Teardown cuts the
 * channel first and then waits for `Serve` to return.
 */
#include "tunnel/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/sync.h"
#include "support/tunnel_peer.h"

namespace brevant::tunnel {
namespace {

using testing::FnHandler;
using testing::QueueOpener;
using testing::RawEnd;
using testing::SecurePair;
using namespace std::chrono_literals;

// A host side serving the handler over an in-memory channel, driven by a raw caller.
struct Served {
  // `extra` keeps its values except `Handler`, and `Sockets` when `sockets` is true, which are set
  // to point into this object; with `sockets` false, `Sockets` stays null unless the test set it.
  explicit Served(std::function<void(net::ResponseWriter&, net::Request&)> fn,
                  ServeOptions extra = {}, bool sockets = true)
      : handler(std::move(fn)) {
    extra.Handler = &handler;
    if (sockets) extra.Sockets = &opener;
    // Started last, when the members it uses exist, because the new thread may touch `p`,
    // `handler` and `opener` at once. `extra` is captured by copy since the parameter is gone when
    // the constructor returns.
    ended = std::async(std::launch::async, [this, extra] { return Serve({}, *p.host, extra); });
  }
  ~Served() {
    // The cut must come before the wait: `Serve` returns only when its channel fails, so waiting
    // first could block for ever. A test that took the result with `get` leaves `ended` invalid,
    // and waiting on an invalid future is undefined, hence the check.
    p.caller->Cut();
    if (ended.valid()) ended.wait();
  }

  // The order of these members matters. `caller` is built from `p`, and since members are
  // destroyed in reverse, `ended` goes first and the pair last, after everything that refers to
  // it.
  SecurePair p;
  RawEnd caller{*p.caller};
  FnHandler handler;
  QueueOpener opener;
  std::future<Problem> ended;
};

// Builds the JSON payload of a request head. Method and path go through `stringify`, so a path
// such as "/a\nb" still makes readable JSON and is refused for its content; `headers` is inserted
// as it stands and must already be a JSON value.
std::string head(std::string_view method, std::string_view path, std::string headers = "{}") {
  return R"({"method":)" + stringify(Value(std::string(method))) + R"(,"path":)" +
         stringify(Value(std::string(path))) + R"(,"headers":)" + headers + "}";
}

// The handler for tests that never look at its answer.
void hello(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hi");
}

// The cases share one channel and run in order, so each expected reset also shows that the
// refusals before it left the channel running.
TEST(HostSide, RefusalsResetTheStreamAndTheChannelGoesOn) {
  Served s(hello, {}, /*sockets=*/true);
  // `error` is the text of the expected reset, and null means that the frame must be ignored. Id 0
  // carries a good head and is refused for its number alone; id 1 is not JSON; ids 2 to 7 are
  // readable but have a bad method or path.
  const struct {
    uint8_t kind;
    uint32_t id;
    std::string payload;
    const char* error;
  } cases[] = {
      {requestHeadFrame, 0, head("GET", "/api/hello"), "stream 0 is reserved"},
      {requestHeadFrame, 1, "{nope", "unreadable request"},
      {requestHeadFrame, 2, head("GET", "//evil.example/x"), "invalid request"},
      {requestHeadFrame, 3, head("GET", ""), "invalid request"},
      {requestHeadFrame, 4, head("GET", "/a\nb"), "invalid request"},
      {requestHeadFrame, 5, head("GET", "relative"), "invalid request"},
      {requestHeadFrame, 6, head("", "/api/hello"), "invalid request"},
      {requestHeadFrame, 7, head("GET", "/bad%zzescape"), "invalid request"},
      {socketOpenFrame, 8, R"({"path":"//x","headers":{}})", "invalid socket"},
      {socketOpenFrame, 9, "[]", "invalid socket"},
      {socketOpenFrame, 10, R"({"path":"/other","headers":null})", "Invalid path"},
      {socketMessageFrame, 11, "piece", nullptr},  // unknown stream: ignored
      {99, 12, "", nullptr},  // unknown kind: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    s.caller.send(c.kind, c.id, c.payload);
    // There is no reply to wait for here. A frame wrongly sent for an ignored case would be read
    // as the answer of the next check and fail it.
    if (!c.error) continue;
    Frame f = s.caller.next();
    EXPECT_EQ(f.kind, resetFrame);
    EXPECT_EQ(f.stream, c.id);
    EXPECT_EQ(parseReset(f.payload), c.error);
  }
  // The channel still answers.
  s.caller.send(pingFrame, 0, "abc");
  Frame pong = s.caller.next();
  EXPECT_EQ(pong.kind, pongFrame);
  EXPECT_EQ(pong.stream, 0u);
  EXPECT_EQ(pong.payload, "abc");
}

// The path is one that the opener accepts in other tests, so only the missing opener can be the
// reason for this refusal.
TEST(HostSide, SocketsAreRefusedWithoutAnOpener) {
  Served s(hello, {}, /*sockets=*/false);
  s.caller.send(socketOpenFrame, 1, R"({"path":"/ws","headers":{}})");
  EXPECT_EQ(parseReset(s.caller.next().payload), "sockets are not available");
}

// Checks both directions: the request as the handler sees it, and the frames that its answer turns
// into.
TEST(HostSide, ARequestReachesTheHandlerAsATunnelledRequest) {
  std::promise<net::Request> seen;
  Served s([&](net::ResponseWriter& w, net::Request& r) {
    // The test looks at the request after the handler may have returned, so it gets a copy, with
    // the body reader cleared because that belongs to the running stream.
    net::Request copy = r;
    copy.body = nullptr;
    seen.set_value(copy);
    // Two values under one name must reach the caller as two entries of one list, in this order,
    // and not joined or overwritten.
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(201);
    (void)w.Write(std::string(kMaxPayload + 10, 'x'));
  });
  // The caller names a host of its own, "evil", which must not reach the handler as the request's
  // host: that stays "tunnel". The lower-case `cookie` must be found as `Cookie`.
  s.caller.send(
      requestHeadFrame, 1,
      head("GET", "/api/state?x=1", R"({"host":["evil"],"cookie":["brevant_device=t"]})"));
  s.caller.send(requestEndFrame, 1);
  Frame h = s.caller.next();
  ASSERT_EQ(h.kind, responseHeadFrame);
  EXPECT_EQ(h.payload, R"({"status":201,"headers":{"Set-Cookie":["a=1","b=2"]}})");
  // The body of kMaxPayload + 10 bytes takes one full frame and one of 10 bytes. Declarators are
  // evaluated from left to right, so the three frames are taken in the order they arrive.
  Frame b1 = s.caller.next(), b2 = s.caller.next(), end = s.caller.next();
  EXPECT_EQ(b1.kind, responseBodyFrame);
  EXPECT_EQ(b1.payload.size(), kMaxPayload);
  EXPECT_EQ(b2.payload.size(), 10u);
  EXPECT_EQ(end.kind, responseEndFrame);

  net::Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/state");
  EXPECT_EQ(r.query("x"), "1");
  EXPECT_EQ(r.host, "tunnel");
  EXPECT_EQ(r.remoteAddr, "tunnel");
  EXPECT_EQ(r.header.Get("Cookie"), "brevant_device=t");
  EXPECT_TRUE(r.ctx.tunnelKey);
  // Both ends must come to the same binding, while a context that passed through no tunnel has
  // none.
  EXPECT_EQ(BindingFrom(r.ctx), s.p.caller->Binding());
  EXPECT_EQ(BindingFrom(net::RequestContext{}), std::nullopt);
}

// The handler echoes the body or the text of the read error, so a failed read shows up in the
// comparison. The POST case declares no length and must still yield its three pieces joined, up to
// the end frame; the PUT case declares 3 for a body of 3 bytes.
TEST(HostSide, BodiesReachTheHandlerByMethodAndLength) {
  const struct {
    const char* method;
    const char* headers;
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {"GET", "{}", {}, ""},
      {"POST", "{}", {"one ", "two ", "three"}, "one two three"},
      {"PUT", R"({"Content-Length":["3"]})", {"abc"}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Served s([](net::ResponseWriter& w, net::Request& r) {
      auto body = r.readBody(1 << 20);
      (void)w.Write(body ? *body : "error: " + body.error().Message);
    });
    s.caller.send(requestHeadFrame, 1, head(c.method, "/echo", c.headers));
    for (const auto& piece : c.pieces) s.caller.send(requestBodyFrame, 1, piece);
    s.caller.send(requestEndFrame, 1);
    std::string got;
    // A frame of kind 0 stands for a failed read, so a channel that ends early stops this loop
    // instead of keeping it running.
    for (Frame f = s.caller.next(); f.kind != responseEndFrame && f.kind != 0;
         f = s.caller.next()) {
      if (f.kind == responseBodyFrame) got += f.payload;
    }
    EXPECT_EQ(got, c.body);
  }
}

// A header set without any write must still go out, with status 200, and the end frame follows the
// head with no body frame between them.
TEST(HostSide, AHandlerThatWritesNothingAnswers200) {
  Served s([](net::ResponseWriter& w, net::Request&) { w.Header().Set("X-A", "b"); });
  s.caller.send(requestHeadFrame, 1, head("GET", "/"));
  EXPECT_EQ(s.caller.next().payload, R"({"status":200,"headers":{"X-A":["b"]}})");
  EXPECT_EQ(s.caller.next().kind, responseEndFrame);
}

// Stream 1 is held on `release` while stream 2 throws, so the failure happens beside a running
// request. Nothing was written before the throw, which is why a 500 head can still be sent ahead
// of the reset.
TEST(HostSide, AThrowingHandlerAnswers500AndResetsWhileOtherStreamsGoOn) {
  Signal release;
  Served s([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    release.wait();
    (void)w.Write("slow");
  });
  s.caller.send(requestHeadFrame, 1, head("GET", "/slow"));
  s.caller.send(requestHeadFrame, 2, head("GET", "/throw"));
  Frame h = s.caller.nextFor(2);
  EXPECT_EQ(h.payload, R"({"status":500,"headers":{}})");
  Frame r = s.caller.nextFor(2);
  EXPECT_EQ(r.kind, resetFrame);
  EXPECT_EQ(parseReset(r.payload), "the PC could not answer");
  // Fired only after both frames of stream 2 were read, so that stream 1 shows a full normal
  // answer given after the failure.
  release.fire();
  EXPECT_EQ(s.caller.nextFor(1).kind, responseHeadFrame);
  EXPECT_EQ(s.caller.nextFor(1).payload, "slow");
  EXPECT_EQ(s.caller.nextFor(1).kind, responseEndFrame);
}

// Each handler waits on `release`, which keeps 64 streams open while the refusals are checked.
// `MaxRequests` is raised from its default of 16 to 64, since otherwise the seventeenth head would
// already be refused.
TEST(HostSide, StreamLimitAndReusedIds) {
  Signal release;
  std::atomic<int> started = 0;
  Served s(
      [&](net::ResponseWriter& w, net::Request&) {
        ++started;
        release.wait();
        (void)w.Write("x");
      },
      {.MaxRequests = 64});
  for (uint32_t id = 1; id <= 64; ++id) s.caller.send(requestHeadFrame, id, head("GET", "/"));
  // All 64 places are taken, yet the answer names the reused id and not the limit, so the check
  // for an open id has to come first.
  s.caller.send(requestHeadFrame, 64, head("GET", "/"));
  Frame again = s.caller.next();
  EXPECT_EQ(again.stream, 64u);
  EXPECT_EQ(parseReset(again.payload), "stream already open");
  s.caller.send(requestHeadFrame, 65, head("GET", "/"));
  Frame over = s.caller.next();
  EXPECT_EQ(over.stream, 65u);
  EXPECT_EQ(parseReset(over.payload), "too many requests at once");
  // Ids need not come in order.
  release.fire();
  int ends = 0;
  // Frames of the 64 streams may be interleaved in any order, so only the end frames are counted.
  while (ends < 64) {
    Frame f = s.caller.next();
    ASSERT_NE(f.kind, 0) << f.payload;
    if (f.kind == responseEndFrame) ++ends;
  }
  // Id 3 has ended and is free again, although higher ids were used since. This makes 64 + 1 = 65
  // handler starts; the two refused heads must not have reached the handler.
  s.caller.send(requestHeadFrame, 3, head("GET", "/"));
  EXPECT_EQ(s.caller.nextFor(3).kind, responseHeadFrame);
  EXPECT_EQ(started.load(), 65);
}

// Requests whose bodies never come hold at most the running handlers' places; a request
// beyond them is refused at once, and a place is given back when its handler ends.
TEST(HostSide, RequestsBeyondTheRunningHandlersAreRefused) {
  std::atomic<int> started = 0;
  Signal all;
  Served s([&](net::ResponseWriter& w, net::Request& r) {
    // Fires at the sixteenth start, so the seventeenth head is sent when all default places are
    // held by handlers blocked on their bodies.
    if (++started == 16) all.fire();
    auto body = r.readBody(1024);
    (void)w.Write(body ? *body : body.error().Message);
  });
  for (uint32_t id = 1; id <= 16; ++id) s.caller.send(requestHeadFrame, id, head("POST", "/"));
  // The 60 s are only a bound for a hanging test; the signal normally fires much sooner.
  ASSERT_TRUE(all.waitFor(60s));
  s.caller.send(requestHeadFrame, 17, head("POST", "/"));
  Frame over = s.caller.nextFor(17);
  EXPECT_EQ(over.kind, resetFrame);
  EXPECT_EQ(parseReset(over.payload), "too many requests at once");
  // One request ends, and its place takes the next one.
  s.caller.send(requestEndFrame, 1);
  // The echoed body is empty, so the end frame directly follows the head.
  EXPECT_EQ(s.caller.nextFor(1).kind, responseHeadFrame);
  EXPECT_EQ(s.caller.nextFor(1).kind, responseEndFrame);
  s.caller.send(requestHeadFrame, 18, head("GET", "/"));
  EXPECT_EQ(s.caller.nextFor(18).kind, responseHeadFrame);
}

// The body's time counts from the head as a whole: pieces that keep coming do not extend
// it. When it has passed, the handler's read fails and the channel goes on.
TEST(HostSide, ABodyMustArriveWholeWithinItsTime) {
  // `mu` guards `reads`, which the handler fills and the test thread empties, and `cv` tells the
  // test of each new entry.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> reads;  // "+" for each piece read, then the error
  Served s(
      [&](net::ResponseWriter& w, net::Request& r) {
        char buf[64];
        for (;;) {
          auto n = r.body->read(buf, sizeof buf);
          std::lock_guard lock(mu);
          reads.push_back(n ? (*n ? "+" : "end") : n.error().Message);
          cv.notify_all();
          // A count of 0 is the end of the body and an error is final, so the handler stops at
          // either and then still answers.
          if (!n || *n == 0) break;
        }
        (void)w.Write("done");
      },
      {.BodyTimeout = 300ms});
  s.caller.send(requestHeadFrame, 1, head("POST", "/upload"));
  std::string last;
  // Works in lockstep: one piece is sent, then one read result is awaited. A piece of 5 bytes fits
  // the 64-byte buffer, so it gives one "+", and the next piece follows at once. The gaps thus
  // stay short, and only a limit on the body as a whole can end the loop; the count of 100000
  // stops it if that limit never acts.
  for (int i = 0; i < 100000 && (last.empty() || last == "+"); ++i) {
    s.caller.send(requestBodyFrame, 1, "piece");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !reads.empty(); }));
    last = reads.front();
    reads.pop_front();
  }
  EXPECT_EQ(last, "tunnel: request body too slow");
  EXPECT_EQ(s.caller.nextFor(1).kind, responseHeadFrame);
  s.caller.send(pingFrame, 0, "still");
  EXPECT_EQ(s.caller.nextFor(0).payload, "still");
}

// A socket the opener accepts shows a paired device as a request that passed the device
// check does, so a caller that holds only its feed keeps its channel; a refused one shows
// nothing.
TEST(HostSide, AnAcceptedSocketShowsAPairedDevice) {
  // Atomic because the callback does not run on the test thread.
  std::atomic<int> paired = 0;
  Served s(hello, {.DevicePaired = [&] { ++paired; }});
  s.caller.send(socketOpenFrame, 1, R"({"path":"/other","headers":{}})");
  EXPECT_EQ(s.caller.next().kind, resetFrame);
  EXPECT_EQ(paired, 0);
  s.caller.send(socketOpenFrame, 3, R"({"path":"/ws","headers":{}})");
  EXPECT_EQ(s.caller.next().kind, socketOpenedFrame);
  // The opened frame has just been read, so this holds reliably only if `DevicePaired` is called
  // before that frame is sent.
  EXPECT_EQ(paired, 1);
}

TEST(HostSide, SocketMessagesPassBothWaysAndCloseCodesReachTheCaller) {
  Served s(hello, {.MaxSocketMessage = 1000});
  s.caller.send(socketOpenFrame, 1, R"({"path":"/ws","headers":{"cookie":["k=v"]}})");
  EXPECT_EQ(s.caller.next().kind, socketOpenedFrame);
  auto sock = s.opener.waitOpened(1);
  ASSERT_TRUE(sock);
  // The name sent as `cookie` reaches the opener as `Cookie`, and its one-element list as a plain
  // value.
  EXPECT_EQ(s.opener.lastHeaders, (SocketHeaders{{"Cookie", "k=v"}}));

  // Exactly the limit, in pieces, is delivered.
  s.caller.send(socketPartFrame, 1, std::string(600, 'a'));
  // A message frame completes what the part frames before it began: 600 + 400 = 1000 bytes, equal
  // to `MaxSocketMessage`, delivered as a single message.
  s.caller.send(socketMessageFrame, 1, std::string(400, 'b'));
  ASSERT_TRUE(sock->waitWritten(1));
  EXPECT_EQ(sock->written[0], std::string(600, 'a') + std::string(400, 'b'));

  // A long message from the socket leaves in pieces.
  sock->push(std::string(kMaxPayload + 1, 'm'));
  // kMaxPayload + 1 bytes leave as one part frame and a message frame holding the single byte left
  // over.
  Frame p1 = s.caller.next(), p2 = s.caller.next();
  EXPECT_EQ(p1.kind, socketPartFrame);
  EXPECT_EQ(p2.kind, socketMessageFrame);
  EXPECT_EQ(p2.payload, "m");
  // An empty message is still a message and must send its own frame.
  sock->push("");
  EXPECT_EQ(s.caller.next().kind, socketMessageFrame);

  sock->end(SocketError::close(1008, "device gone"));
  Frame closed = s.caller.next();
  EXPECT_EQ(closed.kind, socketCloseFrame);
  EXPECT_EQ(closed.payload, R"({"code":1008,"reason":"device gone"})");

  s.caller.send(socketOpenFrame, 2, R"({"path":"/ws","headers":{}})");
  EXPECT_EQ(s.caller.next().kind, socketOpenedFrame);
  // A failure that carries no close code is reported as 1006 with an empty reason; the text
  // "broken" does not reach the caller.
  s.opener.waitOpened(2)->end(SocketError::failure("broken"));
  EXPECT_EQ(s.caller.next().payload, R"({"code":1006,"reason":""})");
}

TEST(HostSide, SocketMessageLimitsAndPiecesOnTheWrongStream) {
  // The handler reads its body, so the request stream stays open until it ends.
  Served s([](net::ResponseWriter&, net::Request& r) { (void)r.readBody(1 << 20); },
           {.MaxSocketMessage = 1000});
  s.caller.send(socketOpenFrame, 1, R"({"path":"/ws","headers":{}})");
  EXPECT_EQ(s.caller.next().kind, socketOpenedFrame);
  s.caller.send(socketPartFrame, 1, std::string(1000, 'a'));
  // 1000 + 1 = 1001 bytes, one past the limit, though neither piece is too long by itself: the
  // limit applies to the joined message.
  s.caller.send(socketMessageFrame, 1, "b");
  Frame r = s.caller.next();
  EXPECT_EQ(r.kind, resetFrame);
  EXPECT_EQ(parseReset(r.payload), "message too large");
  auto sock = s.opener.waitOpened(1);
  ASSERT_TRUE(sock);
  // The socket may be closed after the reset frame has gone out, so the test waits for the close
  // instead of expecting it to be recorded already.
  std::unique_lock lock(sock->mu);
  EXPECT_TRUE(sock->cv.wait_for(lock, 10s, [&] { return !sock->closes.empty(); }));
  EXPECT_EQ(sock->closes[0], (std::pair<int, std::string>{1001, ""}));
  lock.unlock();

  s.caller.send(requestHeadFrame, 2, head("POST", "/"));
  // Stream 2 is open but carries a request, so the piece is answered with a reset, unlike a piece
  // for an unknown stream, which is ignored.
  s.caller.send(socketMessageFrame, 2, "on a request stream");
  EXPECT_EQ(parseReset(s.caller.nextFor(2).payload), "socket is not open yet");
}

TEST(HostSide, TheChannelEndsOnAShortFrameAndOnTheIdleLimit) {
  {
    Served s(hello);
    // Written straight to the channel without `encodeFrame`: four bytes are too few for a frame.
    // This ends the whole channel, where an unreadable payload in a complete frame resets only its
    // stream.
    ASSERT_TRUE(s.p.caller->Write({}, "abcd").has_value());
    EXPECT_EQ(s.ended.get().Message, "tunnel: short frame");
  }
  {
    // The caller stays silent, so the 50 ms pass and `Serve` returns; with the default the test
    // would take 90 s.
    Served s(hello, {.IdleTimeout = std::chrono::milliseconds(50)});
    EXPECT_EQ(s.ended.get().Message, kDeadline);
  }
}

TEST(HostSide, TheChannelEndingAbortsBodiesAndClosesSockets) {
  std::promise<std::string> bodyError;
  Served s([&](net::ResponseWriter&, net::Request& r) {
    // No end frame is ever sent, so this read stays blocked after "part" until the cut makes it
    // fail.
    auto body = r.readBody(1 << 20);
    bodyError.set_value(body ? "read to the end" : body.error().Message);
  });
  s.caller.send(requestHeadFrame, 1, head("POST", "/upload"));
  s.caller.send(requestBodyFrame, 1, "part");
  s.caller.send(socketOpenFrame, 2, R"({"path":"/ws","headers":{}})");
  EXPECT_EQ(s.caller.nextFor(2).kind, socketOpenedFrame);
  // The argument counts sockets opened, not stream ids: stream 2 holds the opener's first socket.
  // Waiting for it ensures that the socket is open before the cut.
  auto sock = s.opener.waitOpened(1);
  s.p.caller->Cut();
  EXPECT_EQ(bodyError.get_future().get(), "tunnel: request aborted");
  // `Serve` returns only when its streams' tasks have ended, so the close is recorded by now and
  // `closes` can be checked without a timed wait.
  s.ended.wait();
  std::lock_guard lock(sock->mu);
  ASSERT_FALSE(sock->closes.empty());
  EXPECT_EQ(sock->closes[0].first, 1001);
}

TEST(HostSide, AWriteThatTimesOutEndsTheChannelOnBothSides) {
  // The caller reads nothing while the host sends a large body: the transport fills, the
  // write limit passes, and the channel is over for both ends.
  struct Small : SecurePair {
    Small() : SecurePair(4) {}
  };
  Small p;
  FnHandler big([](net::ResponseWriter& w, net::Request&) {
    std::string piece(kMaxPayload, 'x');
    for (int i = 0; i < 32; ++i) {
      // Leaving at the first failed write is needed for the test to end, since `Serve` waits for
      // its handlers before it returns.
      if (!w.Write(piece)) return;
    }
  });
  // Calls `Serve` directly because the fixture would bring a pair of its own instead of the small
  // one.
  auto ended = std::async(std::launch::async, [&] {
    return Serve({}, *p.host, {.Handler = &big, .WriteTimeout = std::chrono::milliseconds(50)});
  });
  RawEnd caller(*p.caller);
  caller.send(requestHeadFrame, 1, head("GET", "/big"));
  Problem why = ended.get();
  EXPECT_FALSE(why.Message.empty());
  // Whatever the caller had not yet read, its reading now ends in a failure.
  Frame f;
  do {
    f = caller.next();
  } while (f.kind != 0);
  // The caller's writing side must be dead as well, even though it was the host's write that timed
  // out.
  EXPECT_FALSE(p.caller->Write({}, encodeFrame(pingFrame, 0, "")).has_value());
}

}  // namespace
}  // namespace brevant::tunnel
