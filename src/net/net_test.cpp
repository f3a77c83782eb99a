/*
 * Tests the HTTP layer at three levels: the plain header, error and target types, the request
 * reader fed from memory, and a real listener on a loopback port. The listener tests run a handler
 * on the server's side and raw socket clients on the test's side, so a request can be malformed,
 * cut short or slow, and the test sees the reply and whether the connection closes. Signals order
 * the two sides where timing matters. Handlers, and the state they capture, are declared before
 * the server that calls them, so that the server is closed and its thread joined while they still
 * exist.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/sync.h"
#include "net/http.h"
#include "net/request_reader.h"
#include "net/server.h"

namespace brevant::net {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// ---- a listener on a free port, served on a thread of its own ----

class FnHandler : public Handler {
 public:
  explicit FnHandler(std::function<void(ResponseWriter&, Request&)> fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // Counted before the function runs, so a handler that throws or is still blocked has been
    // counted too.
    calls++;
    fn_(w, r);
  }
  // Atomic because the server's threads raise it while the test's thread reads it.
  std::atomic<int> calls{0};

 private:
  std::function<void(ResponseWriter&, Request&)> fn_;
};

// Port 0 lets the system pick a free port, which port() then reports. The handler is held by
// reference, so it must be declared before this object and outlive it.
struct Served {
  explicit Served(Handler& h, ServerOptions o = {}) {
    auto made = Server::Listen("127.0.0.1", 0, std::move(o));
    EXPECT_TRUE(made) << made.error().Message;
    server = std::move(*made);
    // Serve keeps this thread busy until Close. The lambda holds this, so the object must stay
    // where it was built; h is captured as the caller's handler, not as the constructor's
    // parameter.
    thread = std::thread([this, &h] { server->Serve(h); });
  }
  ~Served() {
    // The order matters: Close makes Serve return, which lets the join finish, and the server is
    // destroyed once no thread runs in it. Joining first would wait forever.
    server->Close();
    thread.join();
    server.reset();
  }
  int port() const { return server->port(); }

  std::unique_ptr<Server> server;
  std::thread thread;
};

// ---- a client that sends raw bytes and parses replies, never waiting without limit ----

constexpr auto kWait = 5s;

// Received bytes that no reply has claimed yet stay in pending_, so several replies on one
// connection can be taken one after another, however the socket cuts them up.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is recorded rather than reported as a failure, because one test expects
    // it after the server has closed.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops because a socket may take part of the bytes. An error ends the sending quietly: the
  // server may close while a request is still on its way, and the test judges by the reply.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One reply; nullopt when the connection ended or stalled first.
  std::optional<Response> response(bool toHead = false) {
    http::response_parser<http::string_body> p;
    // Lifts Beast's default limit on the size of a reply's body, which would otherwise make the
    // parse of a long reply fail.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may announce a length and still carry no body; without this the parser would
    // wait for bytes that never come.
    if (toHead) p.skip(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::beast::error_code ec;
        size_t n = p.put(boost::asio::buffer(pending_), ec);
        // Drops just what the parser consumed. Bytes beyond this reply belong to the next one and
        // stay for the next call.
        pending_.erase(0, n);
        // need_more is no failure: the head has not arrived whole, so the loop goes on to read
        // more from the socket.
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (p.is_done()) return p.release();
        // The parser can stop after the head with body bytes still in pending_. Going round again
        // before reading avoids a wait for bytes that are already here.
        if (n > 0) continue;
      }
      if (!fill()) {
        boost::beast::error_code ec;
        // A reply with neither a length nor chunks ends where the connection ends, so the parser
        // must be told. For a reply cut short it sets an error, and the caller gets nullopt.
        p.put_eof(ec);
        if (!ec && p.is_done()) return p.release();
        return std::nullopt;
      }
    }
  }

  // Reads until the text has arrived; false when the connection ended or stalled first.
  bool awaitText(std::string_view text) {
    // The text is searched for but not removed, so a later response() can still parse the same
    // bytes from their start.
    while (pending_.find(text) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }

  // True when the server closes the connection (anything still sent is read and dropped).
  bool closedByServer() {
    for (;;) {
      pending_.clear();
      // fill() fails for a stall as well as for an end; eof_ tells the two apart, so a connection
      // that merely stays silent for the whole wait gives false.
      if (!fill()) return eof_;
    }
  }

  std::string& pending() { return pending_; }

 private:
  // Makes one read, after waiting at most kWait for something to arrive. A time-out leaves eof_
  // untouched.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
      return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // An orderly end (0) and an error such as a reset (-1) both count as the connection being
      // over.
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// The extra text must be whole header lines, each with its own CRLF, since the blank line that
// ends the head follows it directly.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// The length is taken from the body, so the request is always complete. Tests that need a body cut
// short write their request by hand.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

void reply(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// ---- the transport-neutral types ----

TEST(NetTypes, HeaderNamesAreCanonicalAndLookupsIgnoreCase) {
  // The last name contains a space, so it is no valid header name and comes back unchanged instead
  // of being capitalised.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"host", "Host"},
      {"bad name", "bad name"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.out) << c.in;

  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("content-TYPE", "text/plain");
  // With several values under one name, Get returns the first that was added, while Values returns
  // them all in order.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both earlier values, where Add would have appended a third.
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(NetTypes, AProblemAnswersWithItsKindsStatusOrThePeersOwn) {
  struct Case {
    ErrorKind kind;
    int remoteStatus;
    int status;
  } cases[] = {
      {ErrorKind::Invalid, 0, 400},
      {ErrorKind::Unauthenticated, 0, 401},
      {ErrorKind::Forbidden, 0, 403},
      {ErrorKind::NotFound, 0, 404},
      {ErrorKind::MethodNotAllowed, 0, 405},
      {ErrorKind::Conflict, 0, 409},
      {ErrorKind::TooLarge, 0, 413},
      {ErrorKind::UnsupportedMedia, 0, 415},
      {ErrorKind::TooMany, 0, 429},
      {ErrorKind::HeadTooLarge, 0, 431},
      {ErrorKind::Internal, 0, 500},
      {ErrorKind::NotSupported, 0, 501},
      {ErrorKind::Upstream, 0, 502},
      {ErrorKind::Unavailable, 0, 503},
      {ErrorKind::Remote, 404, 404},
      {ErrorKind::Remote, 302, 302},
      {ErrorKind::Remote, 500, 500},
      // A kind's status is its own even if a peer's status was left behind on it.
      {ErrorKind::Conflict, 502, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    EXPECT_EQ(httpStatus(Problem{c.kind, "x", "", c.remoteStatus}), c.status);
  }
  EXPECT_EQ(httpStatus(Problem{}), 400) << "a Problem without a kind is Invalid";
  // Wrapping puts text in front of the message but keeps the kind and the peer's status, so the
  // 410 still comes through.
  EXPECT_EQ(httpStatus(wrapped("Relay: ", failRemote(410, "gone").error())), 410);
}

TEST(NetTypes, TargetsSplitIntoDecodedPathAndQuery) {
  Request r;
  ASSERT_TRUE(r.setTarget("/a%20b/%2e%2e/c?x=1+2&y=%41&x=3&z"));
  // Decoding does not resolve dot segments: "%2e%2e" becomes ".." and stays in the path.
  EXPECT_EQ(r.path, "/a b/../c");
  // The query is kept as it was sent. Its values are decoded when asked for, and there a plus
  // stands for a space.
  EXPECT_EQ(r.rawQuery, "x=1+2&y=%41&x=3&z");
  EXPECT_EQ(r.query("x"), "1 2") << "the first value counts";
  EXPECT_EQ(r.query("y"), "A");
  // A name without "=" has an empty value, which query() returns for a missing name as well, so
  // the two cannot be told apart this way.
  EXPECT_EQ(r.query("z"), "");
  EXPECT_EQ(r.query("missing"), "");

  // Refused are an empty target, the asterisk and absolute forms, an escape with digits that are
  // not hexadecimal, and an escape cut off by the end.
  for (const char* bad : {"", "*", "http://evil.example/", "/a%zz", "/a%4"}) {
    Request q;
    EXPECT_FALSE(q.setTarget(bad)) << bad;
  }
}

TEST(NetTypes, ReadBodyStopsAtTheLimit) {
  Request r;
  r.body = std::make_shared<StringBody>(std::string(100, 'x'));
  // Reaching the limit is no error: the call returns 40 of the 100 bytes, and the next call goes
  // on with the remaining 60.
  auto first = r.readBody(40);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 40u);
  auto rest = r.readBody(1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 60u) << "nothing beyond the limit was consumed";

  // A request that never got a body reads as an empty one instead of failing.
  Request empty;
  auto none = empty.readBody(10);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// ---- the request reader ----

// Bytes in memory handed out a piece at a time, as a socket might.
class Bytes : public ByteSource {
 public:
  explicit Bytes(std::string data, size_t piece = 997) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    // The smallest of the caller's room, the piece size and what is left. Once the data is used up
    // this is 0, which the reader takes as the end of the input.
    size_t take = std::min({n, piece_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, take);
    at_ += take;
    return take;
  }
  // Tells how far the reader has read into the input, including bytes it holds but has not parsed.
  size_t pulled() const { return at_; }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

// The chunks must be the whole encoded body, with the zero chunk and the blank line after any
// trailers; nothing is added behind them.
std::string chunkedPost(std::string_view target, std::string_view chunks) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RequestReader, ReadsChunkedBodiesWithExtensionsAndTrailersAndTheNextRequest) {
  // Pieces of 3 bytes split lines, chunk sizes and chunk data across reads. The second request
  // follows at once, so it is found only if the first body ends exactly after its trailer.
  Bytes in(chunkedPost("/a",
                       "5;name=value\r\nhello\r\n6;x;y=\"q\"\r\n world\r\n0\r\n"
                       "Trailer-One: 1\r\n\r\n") +
               get("/b"),
           3);
  RequestReader r(in);
  auto first = r.readHead();
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_EQ(first->path, "/a");
  EXPECT_FALSE(r.bodyDone());
  char buf[64];
  // One call joins both chunks: 5 bytes of "hello" and 6 of " world" give 11, with sizes,
  // extensions and trailer left out.
  auto got = r.readBody(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(std::string(buf, *got), "hello world");
  EXPECT_TRUE(r.bodyDone());
  auto second = r.readHead();
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_EQ(second->path, "/b");
  // A request without a body counts as done as soon as its head is read.
  EXPECT_TRUE(r.bodyDone());
  // Input that ends between two requests gives kNoRequest, which a caller can tell from a
  // malformed request.
  auto none = r.readHead();
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), kNoRequest);
}

// Trailers and chunk extensions count against the head limit, one piece or many; a field
// too long for Beast's fields makes its parser throw, which must come back as a failure.
TEST(RequestReader, BytesBesidesTheBodyAreBoundedAndNeverThrow) {
  constexpr size_t kLimit = RequestReader::kHeadLimit;
  // Wide enough for the 70000-byte field, so that Beast's own bound on a field is what fails. The
  // same field under kLimit meets the head limit first and gives 431 instead of 400.
  constexpr size_t kWide = 256 * 1024;
  const std::string big(70000, 'a');
  // In the cases with many pieces only the sum is too long: 6000 trailer lines of 47 bytes make
  // 282000 bytes, and 40 extensions of about 8000 bytes make some 320000.
  struct Case {
    const char* name;
    std::string request;
    size_t limit;
    int headStatus;  // 0: the head is read and the body fails
  } cases[] = {
      {"trailer field too long for a field",
       chunkedPost("/", "1\r\na\r\n0\r\nX-Big: " + big + "\r\n\r\n"), kWide, 0},
      {"trailer fields over the limit",
       chunkedPost(
           "/", "1\r\na\r\n0\r\n" + repeat("X-N: " + std::string(40, 'b') + "\r\n", 6000) + "\r\n"),
       kLimit, 0},
      {"one chunk extension over the limit",
       chunkedPost("/", "1;e=" + std::string(4 * kLimit, 'c') + "\r\na\r\n0\r\n\r\n"), kLimit, 0},
      {"chunk extensions together over the limit",
       chunkedPost("/", repeat("1;e=" + std::string(8000, 'd') + "\r\na\r\n", 40) + "0\r\n\r\n"),
       kLimit, 0},
      {"head field too long for a field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       kWide, 400},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", kLimit,
       431},
      {"request line and fields together over the limit",
       "GET /" + std::string(40000, 'p') +
           " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'f') + "\r\n\r\n",
       kLimit, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.request);
    RequestReader r(in, c.limit);
    auto head = r.readHead();
    if (c.headStatus != 0) {
      ASSERT_FALSE(head);
      EXPECT_EQ(httpStatus(head.error()), c.headStatus);
      continue;
    }
    ASSERT_TRUE(head) << head.error().Message;
    // Far larger than any decoded body here, so the read cannot stop for lack of room and has to
    // go on to the part that fails.
    std::string body(1 << 20, '\0');
    auto got = r.readBody(body.data(), body.size());
    EXPECT_FALSE(got);
    // A failure lasts: the body is never reported as done, discard() refuses, and the next
    // readHead() finds no request, since nobody knows where one would start.
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.bodyDone());
    EXPECT_FALSE(r.discard(1 << 20));
    EXPECT_LE(r.buffered(), c.limit);
    if (c.limit == kLimit) {
      // The single long extension alone is four times the limit, so having pulled less than twice
      // the limit proves that the reader did not swallow the input before refusing it.
      EXPECT_LT(in.pulled(), 2 * kLimit) << "the reader stopped early";
    }
    auto next = r.readHead();
    ASSERT_FALSE(next);
    EXPECT_EQ(codeOf(next.error()), kNoRequest);
  }
}

// ---- the listener ----

TEST(NetServer, HandsTheRequestHeadToTheHandler) {
  Request seen;
  FnHandler h([&](ResponseWriter& w, Request& r) {
    // A copy, because the test looks at it after the handler has returned. The reply is written
    // after the copy is made, so the test reads it once the reply has arrived.
    seen = r;
    reply(w, 200, "ok");
  });
  Served s(h);
  Client c(s.port());
  c.send(
      "GET /a%2Fb/c?q=1+1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nx-custom: one\r\nX-Custom: two\r\n\r\n");
  auto res = c.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "ok");
  EXPECT_EQ((*res)[http::field::content_length], "2") << "a short reply carries its length";
  EXPECT_EQ(seen.method, "GET");
  // The target stays as sent while the path is decoded, so "%2F" turns into a slash that can no
  // longer be told from a real one: "/a%2Fb/c" becomes "/a/b/c".
  EXPECT_EQ(seen.target, "/a%2Fb/c?q=1+1");
  EXPECT_EQ(seen.path, "/a/b/c");
  EXPECT_EQ(seen.query("q"), "1 1");
  EXPECT_EQ(seen.host, "127.0.0.1:9");
  EXPECT_EQ(seen.header.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  // The client's port is picked by the system, so just the part before it can be compared.
  EXPECT_TRUE(seen.remoteAddr.starts_with("127.0.0.1:")) << seen.remoteAddr;
  EXPECT_FALSE(seen.ctx.tunnelKey);
}

TEST(NetServer, UnreadableRequestsNeverReachTheHandler) {
  FnHandler h([](ResponseWriter& w, Request&) { reply(w, 200, "reached"); });
  Served s(h);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"head too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, since a refused request ends the one it came on.
    Client cl(s.port());
    cl.send(c.request);
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_TRUE(cl.closedByServer());
  }
  // No handler ran, so the error replies above came from the server itself.
  EXPECT_EQ(h.calls.load(), 0);
}

TEST(NetServer, HeadMustArriveInTime) {
  FnHandler h([](ResponseWriter& w, Request&) { reply(w, 200, "reached"); });
  ServerOptions o;
  o.headTimeout = 150ms;
  Served s(h, o);
  Client silent(s.port());
  Client partial(s.port());
  // The blank line that ends a head is missing, so this head stays incomplete. The other client
  // sends nothing, and both must be cut off by the time-out.
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(partial.closedByServer());
  EXPECT_EQ(h.calls.load(), 0);
}

TEST(NetServer, BodyIsReadOnlyAsFarAsTheHandlerAsks) {
  // The handler reads at most 10 bytes; the rest is drained so the connection carries the
  // next request, unless the rest is too long to drain.
  FnHandler h([](ResponseWriter& w, Request& r) {
    auto got = r.readBody(10);
    reply(w, 200, got ? *got : "error");
  });
  Served s(h);
  Client c(s.port());
  // The handler takes 10 of the 100 bytes. Were the other 90 left on the connection, they would be
  // read as the start of the next request.
  c.send(post("/one", std::string(100, 'a')));
  auto first = c.response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "aaaaaaaaaa");
  EXPECT_TRUE(first->keep_alive());
  c.send(post("/two", "bbbbbbbbbbbbbbbbbbbb"));
  auto second = c.response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "bbbbbbbbbb");

  Client big(s.port());
  big.send(post("/big", std::string(1 << 20, 'c')));
  auto res = big.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "cccccccccc");
  EXPECT_FALSE(res->keep_alive()) << "a megabyte is not drained";
  EXPECT_TRUE(big.closedByServer());
}

TEST(NetServer, ContinueIsSentOnlyWhenTheHandlerReads) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto got = r.readBody(1000);
      reply(w, 200, got ? std::to_string(got->size()) : "error");
    } else {
      reply(w, 413, "no");
    }
  });
  Served s(h);
  Client c(s.port());
  c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 has no body, so the parser returns it as a reply of its own and the final one
  // is left for the next call.
  auto go = c.response();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->result_int(), 100);
  // Sent only now, so the 100 above cannot have been caused by the body's arrival.
  c.send("hello");
  auto res = c.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "5");

  Client refused(s.port());
  refused.send(
      "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto no = refused.response();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->result_int(), 413);
  EXPECT_FALSE(no->keep_alive()) << "the body held back would be read as the next request";
}

TEST(NetServer, RepliesStreamWhileTheHandlerRuns) {
  Signal clientSawFirst;
  FnHandler h([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("opening words;");
    (void)w.Flush();
    // The handler stays here until the client has seen the first words, which proves that they
    // left before the handler finished. If they were held back, this wait would time out.
    EXPECT_TRUE(clientSawFirst.waitFor(kWait));
    (void)w.Write(std::string(10000, 'z'));
    (void)w.Write("end");
  });
  Served s(h);
  Client c(s.port());
  c.send(get("/stream"));
  ASSERT_TRUE(c.awaitText("opening words;"));
  clientSawFirst.fire();
  auto res = c.response();
  ASSERT_TRUE(res);
  // The head went out with the flush, before the length was known, so the reply has to be chunked.
  EXPECT_TRUE(res->chunked());
  EXPECT_EQ(res->body(), "opening words;" + std::string(10000, 'z') + "end");
  c.send(get("/again"));
  EXPECT_TRUE(c.response()) << "a chunked reply keeps the connection";
}

TEST(NetServer, ClientGoneStopsOnlyWhenTheClientHangsUp) {
  Signal entered, ended;
  std::atomic<bool> gone{false};
  FnHandler h([&](ResponseWriter& w, Request& r) {
    std::stop_token token = w.ClientGone();
    if (r.path == "/wait") {
      entered.fire();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The stop request itself wakes this wait. The 30 seconds are a bound, so a hang-up that
      // goes unnoticed gives false instead of blocking the server for good.
      gone = cv.wait_for(lock, token, 30s, [&] { return token.stop_requested(); });
      ended.fire();
      return;
    }
    reply(w, 200, token.stop_requested() ? "gone" : "here");
  });
  Served s(h);
  // A client that waits for its answers keeps them coming on the same connection: the
  // watch takes nothing from it.
  Client staying(s.port());
  // The second round shows that watching for a hang-up during the first did not eat bytes of the
  // next request.
  for (int i = 0; i < 2; ++i) {
    staying.send(post("/ask", "body"));
    auto res = staying.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "here");
  }
  {
    // The inner scope ends with the client's destructor closing the socket, which is the hang-up
    // under test. Waiting for entered first makes sure the handler is already running by then.
    Client leaving(s.port());
    leaving.send(get("/wait"));
    ASSERT_TRUE(entered.waitFor(kWait));
  }
  ASSERT_TRUE(ended.waitFor(30s));
  EXPECT_TRUE(gone);
}

TEST(NetServer, HeadAndBodylessRepliesSendNoBody) {
  // The handler writes the same text every time, so leaving it out of the replies to HEAD and with
  // status 204 is the server's work.
  FnHandler h(
      [](ResponseWriter& w, Request& r) { reply(w, r.path == "/empty" ? 204 : 200, "some text"); });
  Served s(h);
  Client c(s.port());
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.response(true);
  ASSERT_TRUE(head);
  // "some text" has 9 bytes. The length is announced although the bytes are not sent, hence the
  // argument to response() that stops the parser from waiting for them.
  EXPECT_EQ((*head)[http::field::content_length], "9");
  c.send(get("/empty"));
  auto empty = c.response();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result_int(), 204);
  EXPECT_EQ(empty->body(), "");
  c.send(get("/after"));
  auto after = c.response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), "some text") << "no stray body bytes were left on the connection";
}

TEST(NetServer, HeaderValuesCannotSplitTheReply) {
  FnHandler h([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Note", "a\r\nSet-Cookie: evil=1");
    reply(w, 200, "ok");
  });
  Served s(h);
  Client c(s.port());
  c.send(get("/"));
  auto res = c.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->count(http::field::set_cookie), 0u);
  // The CR and the LF each become a space, so the value stays on one line and the would-be second
  // header is plain text within it.
  EXPECT_EQ((*res)["X-Note"], "a  Set-Cookie: evil=1");
}

TEST(NetServer, ATakenOverConnectionKeepsTheBytesAfterTheHead) {
  std::string pending;
  Signal done;
  FnHandler h([&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    if (conn) {
      pending = (*conn)->pending();
      // An array rather than a pointer, so sizeof gives the length; the 1 taken off below is the
      // terminating zero.
      const char msg[] = "switched";
      (void)::send((*conn)->fd(), msg, sizeof msg - 1, MSG_NOSIGNAL);
    }
    done.fire();
  });
  Served s(h);
  Client c(s.port());
  // Sent in one call with the head, so these bytes reach the server together with it and must be
  // handed over with the connection, not lost.
  c.send(get("/ws") + "EXTRA");
  ASSERT_TRUE(c.awaitText("switched"));
  // The handler fires this after its last write to pending, so from here on the test's thread can
  // read the string without a lock.
  ASSERT_TRUE(done.waitFor(kWait));
  EXPECT_EQ(pending, "EXTRA");
  EXPECT_EQ(c.pending(), "switched") << "no HTTP reply follows a take-over";
}

TEST(NetServer, AFailingHandlerEndsOnlyItsConnection) {
  std::vector<std::string> lines;
  std::mutex mu;
  FnHandler h([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("broken handler");
    reply(w, 200, "fine");
  });
  ServerOptions o;
  o.log = [&](std::string_view line) {
    // The log function is called from the server's side while the test's thread owns the vector,
    // so both take the mutex.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  Served s(h, o);
  Client c(s.port());
  c.send(get("/throw"));
  EXPECT_TRUE(c.closedByServer());
  Client next(s.port());
  next.send(get("/"));
  auto res = next.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
  std::lock_guard lock(mu);
  // One line in all: the failed handler was logged once and the request that succeeded added
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("broken handler"), std::string::npos);
}

TEST(NetServer, CloseEndsOpenConnectionsAndServing) {
  FnHandler h([](ResponseWriter& w, Request&) { reply(w, 200, "ok"); });
  // Built without Served, because this test closes the server itself and checks what holds between
  // the close and the destruction.
  auto made = Server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(made);
  auto server = std::move(*made);
  std::thread serving([&] { server->Serve(h); });
  Client idle(server->port());
  idle.send(get("/"));
  // Waiting for the reply first makes the connection an idle, kept-alive one by the time the
  // server closes.
  ASSERT_TRUE(idle.response());
  server->Close();
  EXPECT_TRUE(idle.closedByServer()) << "a kept-alive connection is closed, not left waiting";
  serving.join();
  Client late(server->port());
  EXPECT_FALSE(late.connected());
  server.reset();
}

TEST(NetServer, ListeningOnATakenPortFails) {
  auto first = Server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  // The first server holds the port by listening alone; nothing has to be serving on it.
  auto second = Server::Listen("127.0.0.1", (*first)->port());
  EXPECT_FALSE(second);
}

// ---- the listener under abuse ----

// Counts handlers that entered and holds them until released.
class Hold {
 public:
  // Returns after 30 seconds even without a release, so a test that gives up early does not leave
  // the server's thread stuck while the server is being closed.
  void enter() {
    {
      std::lock_guard lock(mu_);
      ++inside_;
    }
    // Notified after the lock is released, so the woken thread can take the mutex at once.
    cv_.notify_all();
    (void)released_.waitFor(30s);
  }
  bool awaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return inside_ >= n; });
  }
  void release() { released_.fire(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts every entry and never goes down, so awaitInside(n) means n entries since the start, not
  // n handlers inside at that moment.
  int inside_ = 0;
  Signal released_;
};

// A trailer field Beast cannot hold, on a request whose handler reads the body and on ones
// whose handler never does: the reply comes and closes the connection, and the server goes
// on.
TEST(NetServer, AnOversizedTrailerIsRefusedAndTheServerGoesOn) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto got = r.readBody(1000);
      reply(w, got ? 200 : 400, got ? *got : "unreadable");
    } else {
      reply(w, 403, "not here");
    }
  });
  Served s(h);
  const std::string chunks = "4\r\n{}{}\r\n0\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n";
  struct Case {
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {chunkedPost("/read", chunks), 400, "unreadable"},
      {chunkedPost("/refuse", chunks), 403, "not here"},
      {"GET /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 403,
       "not here"},
  };
  for (const auto& c : cases) {
    // The start is enough to tell the cases apart; a whole request is more than 65000 bytes long.
    SCOPED_TRACE(c.request.substr(0, 20));
    Client cl(s.port());
    cl.send(c.request);
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(cl.closedByServer());
  }
  Client next(s.port());
  next.send(post("/read", "fine"));
  auto res = next.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

// A server that serves two connections at once and holds every request for /hold.
struct CappedAtTwo {
  static ServerOptions options() {
    ServerOptions o;
    o.maxConnections = 2;
    return o;
  }
  // The order of these members matters: the server is built last and destroyed first, so it has
  // stopped before the handler and the hold that it uses go away.
  Hold hold;
  FnHandler h{[this](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") hold.enter();
    reply(w, 200, "ok");
  }};
  Served s{h, options()};
};

TEST(NetServer, ConnectionsBeyondTheCapAreRefused) {
  CappedAtTwo capped;
  Hold& hold = capped.hold;
  Served& s = capped.s;
  Client a(s.port());
  Client b(s.port());
  a.send(get("/hold"));
  b.send(get("/hold"));
  // Both places must be taken by running handlers before the third client connects; a connection
  // still idle could be closed to make room for it.
  ASSERT_TRUE(hold.awaitInside(2));

  Client refused(s.port());
  refused.send(get("/"));
  auto busy = refused.response();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result_int(), 503);
  EXPECT_FALSE(busy->keep_alive());
  EXPECT_TRUE(refused.closedByServer());

  hold.release();
  for (Client* c : {&a, &b}) {
    auto res = c->response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  // The first two clients still have their sockets open, so getting in does not depend on their
  // hanging up.
  Client later(s.port());
  later.send(get("/"));
  auto res = later.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200) << "the held connections freed their places";
}

// Connections that never send a request cannot lock the others out: at the cap the one
// idle longest makes room.
TEST(NetServer, AtTheCapANewConnectionReplacesTheIdleOne) {
  CappedAtTwo capped;
  Hold& hold = capped.hold;
  Served& s = capped.s;
  Client busy(s.port());
  busy.send(get("/hold"));
  ASSERT_TRUE(hold.awaitInside(1));
  // Takes the second place without sending anything, so the next client is the one over the cap of
  // two.
  Client silent(s.port());
  Client fresh(s.port());
  fresh.send(get("/"));
  auto res = fresh.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_TRUE(silent.closedByServer());
  hold.release();
  auto held = busy.response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->result_int(), 200) << "a busy connection is never the one closed";
}

TEST(NetServer, AnIdleKeptAliveConnectionIsClosed) {
  FnHandler h([](ResponseWriter& w, Request&) { reply(w, 200, "ok"); });
  ServerOptions o;
  o.idleTimeout = 200ms;
  Served s(h, o);
  Client c(s.port());
  c.send(get("/"));
  auto res = c.response();
  ASSERT_TRUE(res);
  // The reply promises to keep the connection, so the close that follows comes from the idle
  // time-out and not from the reply.
  EXPECT_TRUE(res->keep_alive());
  EXPECT_TRUE(c.closedByServer());
}

// A body declared and never sent ends at the body deadline: a handler's read fails, and a
// reply that needs no body goes out and closes the connection.
TEST(NetServer, ABodyThatStallsIsCutAtItsDeadline) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto got = r.readBody(1000);
      reply(w, got ? 200 : 400, got ? *got : "stalled");
    } else {
      reply(w, 403, "not here");
    }
  });
  ServerOptions o;
  o.bodyTimeout = 200ms;
  o.drainTimeout = 200ms;
  Served s(h, o);
  struct Case {
    // The first path has a handler that is blocked in a read when time runs out, the second one
    // that replies without touching the body.
    const char* path;
    int status;
  } cases[] = {{"/read", 400}, {"/refuse", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client cl(s.port());
    // Announces 100 bytes and sends 10, so 90 stay outstanding.
    cl.send(std::string("POST ") + c.path +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_FALSE(res->keep_alive()) << "the rest of the body would be read as a request";
    EXPECT_TRUE(cl.closedByServer());
  }
}

// A body that trickles in, each byte well within the body time-out of the last, still ends
// at the deadline of the whole body: a client that sends now and then holds a connection no
// longer than one that sends nothing.
TEST(NetServer, ATricklingBodyIsCutAtTheDeadlineOfTheWholeBody) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    auto got = r.readBody(1000);
    reply(w, got ? 200 : 400, got ? *got : "too slow");
  });
  ServerOptions o;
  o.bodyTimeout = 300ms;
  o.drainTimeout = 200ms;
  Served s(h, o);
  Client c(s.port());
  c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  // 100 bytes, one each 50 ms: the body cannot be whole before the deadline.
  std::atomic<bool> answered{false};
  // Sending everything would take 100 times 50 ms, or 5 s, against a deadline of 300 ms. This
  // thread may share the client with response(), because send() uses just the descriptor and
  // leaves pending_ and eof_ alone.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !answered; ++i) {
      c.send("x");
      std::this_thread::sleep_for(50ms);
    }
  });
  auto res = c.response();
  // Set before the join, which would otherwise wait for the rest of the 5 seconds. The join in
  // turn comes before the ASSERT, since returning with a thread still joinable would end the
  // process.
  answered = true;
  trickle.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 400);
  EXPECT_EQ(res->body(), "too slow");
}

// A body whose bytes keep coming at the least rate is read whole, past the body time-out.
TEST(NetServer, ABodyThatKeepsComingIsReadPastTheTimeOut) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    auto got = r.readBody(1000);
    reply(w, got ? 200 : 400, got ? std::to_string(got->size()) : "too slow");
  });
  ServerOptions o;
  o.bodyTimeout = 1s;
  o.minBodyRate = 10;  // each 100 bytes extend the deadline by 10 s
  Served s(h, o);
  Client c(s.port());
  std::string piece(100, 'x');
  // The first of five pieces of 100 bytes travels with the head; the loop sends the other four,
  // which make up the announced 500.
  c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + piece);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);  // 1.2 s in all: beyond the time-out alone
    c.send(piece);
  }
  auto res = c.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "500");
}

// At the cap, a connection whose handler waits for the rest of a body makes room for a new
// request, while a connection whose handler works is left alone.
TEST(NetServer, AtTheCapAConnectionWaitingForItsBodyMakesRoom) {
  Signal reading;
  Signal readEnded;
  std::atomic<bool> readFailed{false};
  Hold hold;
  FnHandler h([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") hold.enter();
    if (r.path == "/trickle") {
      char first = 0;
      // Reading a single byte proves that the body has begun. The handler then signals and blocks
      // in readBody() for the 99 bytes that never come, which is the state the test needs.
      auto got = r.body->read(&first, 1);
      reading.fire();
      readFailed = !got || !r.readBody(1000);
      readEnded.fire();
    }
    reply(w, 200, "ok");
  });
  ServerOptions o;
  o.maxConnections = 2;
  Served s(h, o);
  Client trickler(s.port());
  trickler.send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");
  ASSERT_TRUE(reading.waitFor(30s));
  Client busy(s.port());
  busy.send(get("/hold"));
  ASSERT_TRUE(hold.awaitInside(1));

  Client page(s.port());
  // The third connection under a cap of two: one place is held by a handler waiting for its body,
  // the other by a handler at work, and no connection is idle.
  page.send(get("/hello"));
  auto res = page.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  // The handler stores readFailed before it fires this, so the value checked next is final.
  ASSERT_TRUE(readEnded.waitFor(30s));
  EXPECT_TRUE(readFailed) << "the waiting connection was closed";
  EXPECT_TRUE(trickler.closedByServer());

  hold.release();
  auto held = busy.response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->result_int(), 200) << "a connection whose handler works is never closed";
}

TEST(NetServer, AReplyTheClientNeverReadsIsCutAtItsDeadline) {
  Signal gaveUp;
  std::atomic<bool> failed{false};
  FnHandler h([&](ResponseWriter& w, Request&) {
    std::string piece(1 << 20, 'x');
    // The client never reads, so the socket's buffers fill up and a write stalls until its
    // deadline. The first failure ends the loop, and the limit of 256 pieces of 1 MiB ends it if
    // no write fails.
    for (int i = 0; i < 256 && !failed; ++i) failed = !w.Write(piece);
    gaveUp.fire();
  });
  ServerOptions o;
  o.writeTimeout = 200ms;
  Served s(h, o);
  Client c(s.port());
  c.send(get("/"));
  ASSERT_TRUE(gaveUp.waitFor(60s));
  EXPECT_TRUE(failed) << "256 MB fit no socket buffer; the write must have given up";
}

// A real client: curl reuses its connection for two addresses and sends a body it first
// announces with Expect: 100-continue.
TEST(NetServer, ServesCurl) {
  FnHandler h([](ResponseWriter& w, Request& r) {
    // The limit of 1 MiB is above the 300000 bytes sent, so the count in the reply is that of the
    // whole body.
    auto got = r.readBody(1 << 20);
    reply(w, 200, r.method + " " + r.path + " " + std::to_string(got ? got->size() : 0) + "\n");
  });
  Served s(h);
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  // A writable array, because mkstemp puts the real name in place of the X characters; curl and
  // the removal below use that name.
  char file[] = "/tmp/brevant-net-body-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  std::string data(300000, 'd');
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
  RunOptions o;
  // curl's own limit of 20 seconds is shorter than the 30 for the process, so a stalled transfer
  // ends with curl's error text, which the check of the exit code prints.
  o.cmd.argv = {"curl",
                "-sS",
                "--max-time",
                "20",
                "-H",
                "Expect: 100-continue",
                "--data-binary",
                std::string("@") + file,
                base + "/one",
                base + "/two"};
  o.timeout = 30s;
  // The file is removed right after the run and before the checks, so a failed check does not
  // leave it behind.
  auto r = run(o);
  ::unlink(file);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->out, "POST /one 300000\nPOST /two 300000\n");
}

}  // namespace
}  // namespace brevant::net
