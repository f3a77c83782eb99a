// The listener's HTTP/1.1 work on top of Boost.Beast and Asio. Asio accepts on the thread
// that runs Serve; every connection then runs synchronously on a thread of its own. Requests
// are read by the RequestReader; the socket is read and written only after poll says it is
// ready, with MSG_DONTWAIT, so every wait ends at a deadline (a blocking Asio call cannot
// time out) and the descriptor's own mode is never changed (a handler may take it over).
//
// Bounds against a client that misbehaves: connections are capped, and at the cap a new one
// replaces the connection that, among those waiting on their client, has used the most time
// for the fewest body bytes (a silent or trickling client first; an idle one counts as no
// progress); with none waiting it gets 503 from the accept path itself. Waiting for a
// request, a head, the whole body or the client's reading of the reply all end at their
// deadlines.
#include "net/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "net/request_reader.h"

namespace brevant::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// Body bytes collected before the head is sent, so short replies carry a Content-Length.
constexpr size_t kWriteBuffer = 4096;
// How long a closing connection still reads what the client sends, so the client is not
// reset before it has read the reply.
constexpr std::chrono::milliseconds kLinger{500};
// The most of a socket's gather list one write passes to the kernel.
constexpr size_t kMaxIov = 16;
// The refusal of a connection beyond the cap, written whole by the accept path.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable";

// Waits until the socket is ready for the events (or closed); false on an error or at the
// deadline.
bool waitReady(int fd, short events, Deadline deadline, beast::error_code& ec) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
  }
}

// How far a connection has come, for the cap to weigh it: whether it now waits on its
// client (a read waits on the socket, or its request's body has not all been read), since
// when its current stage (the wait for a request and its head, or the body) runs, and the
// body bytes received in it. Written by the connection's thread, read by the accept path.
struct Progress {
  std::atomic<bool> reading{true};  // from the start: the wait for the first request
  std::atomic<bool> bodyPending{false};
  std::atomic<Steady::rep> since{Steady::now().time_since_epoch().count()};
  std::atomic<uint64_t> bodyBytes{0};

  bool waiting() const { return reading || bodyPending; }

  void restart() {
    since = Steady::now().time_since_epoch().count();
    bodyBytes = 0;
  }
  // Seconds used for each body byte received (one more, so no progress is no division).
  double cost(Deadline now) const {
    auto used = now - Deadline(Steady::duration(since.load()));
    return std::chrono::duration<double>(used).count() / (static_cast<double>(bodyBytes) + 1);
  }
};

// Marks the connection as reading from its client for as long as it lives.
class Waiting {
 public:
  explicit Waiting(Progress& p) : p_(p) { p_.reading = true; }
  ~Waiting() { p_.reading = false; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Progress& p_;
};

// The connection's socket: the reader's byte source, and Beast's synchronous write stream.
// Reads wait until a fixed deadline; a write waits at most the write time-out for the
// client to take more.
class SocketStream : public ByteSource {
 public:
  SocketStream(int fd, std::chrono::milliseconds writeTimeout, Progress& progress)
      : fd_(fd), writeTimeout_(writeTimeout), progress_(progress) {}

  // Reads wait until the deadline.
  void readUntil(Deadline d) {
    until_ = d;
    bodyRate_ = 0;
  }
  // Reads wait until the time-out from the start, extended by the time the bytes received
  // since take at the rate (bytes a second).
  void readBody(Deadline start, std::chrono::milliseconds timeout, size_t rate) {
    until_ = start + timeout;
    bodyRate_ = std::max<size_t>(rate, 1);
    bodyReceived_ = 0;
  }
  Progress& progress() { return progress_; }

  Result<size_t> readSome(char* buf, size_t n) override {
    Waiting waiting(progress_);
    for (;;) {
      Deadline by = until_;
      if (bodyRate_ > 0) {
        by += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
            static_cast<double>(bodyReceived_) / static_cast<double>(bodyRate_)));
      }
      beast::error_code ec;
      if (!waitReady(fd_, POLLIN, by, ec)) {
        if (ec == beast::error::timeout) return fail("the client sent nothing in time");
        return fail(ec.message());
      }
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got >= 0) {
        bodyReceived_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(errnoText(errno));
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxIov];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    Deadline by = Steady::now() + writeTimeout_;
    for (;;) {
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<size_t>(sent);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!waitReady(fd_, POLLOUT, by, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  const int fd_;
  const std::chrono::milliseconds writeTimeout_;
  Progress& progress_;
  Deadline until_{};
  size_t bodyRate_ = 0;  // 0: a fixed deadline
  uint64_t bodyReceived_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A header value can never end the head early: line breaks become blanks.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string remoteText(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// One request on the connection and what the exchange has done so far.
struct Exchange {
  Exchange(SocketStream& st, RequestReader& r, const ServerOptions& o)
      : stream(st), reader(r), opts(o) {}

  // Reads up to n body bytes (fewer only at the body's end). The body must have come within
  // the body time-out of the first read, extended by the time its bytes so far take at the
  // least body rate: a large body that keeps coming is read to its end, while a client that
  // sends a byte now and then holds the connection no longer than one that sends nothing.
  Result<size_t> readBody(char* out, size_t n) {
    if (reader.bodyDone() || n == 0) return size_t{0};
    if (reader.failed()) return fail("the request body could not be read");
    if (broken) return fail("the connection failed");
    if (expectContinue && !continueSent) {
      continueSent = true;
      http::response<http::empty_body> go{http::status::continue_, 11};
      beast::error_code ec;
      http::write(stream, go, ec);
      if (ec) {
        broken = true;
        return fail("writing 100 Continue: " + ec.message());
      }
    }
    if (!bodyStarted) {
      bodyStarted = true;
      stream.readBody(Steady::now(), opts.bodyTimeout, opts.minBodyRate);
    }
    auto got = reader.readBody(out, n);
    if (!got) return fail("reading the request body: " + got.error().Message);
    stream.progress().bodyBytes += *got;
    if (reader.bodyDone()) stream.progress().bodyPending = false;
    return got;
  }

  // Reads and drops the rest of the body, at most kDrainLimit bytes and for at most the drain
  // time-out in all; true when the body is complete.
  bool drain() {
    if (reader.bodyDone()) return true;
    if (reader.failed() || broken) return false;
    stream.readUntil(Steady::now() + opts.drainTimeout);
    return reader.discard(RequestReader::kDrainLimit);
  }

  SocketStream& stream;
  RequestReader& reader;
  const ServerOptions& opts;
  bool bodyStarted = false;  // the body's deadline runs
  bool expectContinue = false;  // the client waits for 100 Continue before its body
  bool continueSent = false;
  bool broken = false;  // a write failed: the connection is done
};

// The request body as the handler sees it. Detached when the handler returns, so a copy
// of the request kept beyond that reads nothing.
class ExchangeBody : public Body {
 public:
  explicit ExchangeBody(Exchange* x) : x_(x) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (!x_) return fail("the request has ended");
    return x_->readBody(buf, n);
  }
  void detach() { x_ = nullptr; }

 private:
  Exchange* x_;
};

// Watches a connection for the client's hang-up while its handler runs: a thread of its
// own polls the socket for the end of the client's sending side (a client that gave the
// request up closes the connection; browsers never half-close one they still wait on).
class HangUpWatch {
 public:
  explicit HangUpWatch(int fd) : fd_(fd) {}
  ~HangUpWatch() { stop(); }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // The token, watching from the first call on.
  std::stop_token token() {
    if (!thread_.joinable() && !stopped_) {
      wake_ = ::eventfd(0, EFD_CLOEXEC);
      if (wake_ >= 0) thread_ = std::thread([this] { watch(); });
    }
    return gone_.get_token();
  }

  // Ends the watch and waits for its thread; the token keeps the state it has.
  void stop() {
    stopped_ = true;
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    wake_ = -1;
  }

 private:
  void watch() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        gone_.request_stop();
        return;
      }
    }
  }

  const int fd_;
  int wake_ = -1;
  bool stopped_ = false;
  std::stop_source gone_;
  std::thread thread_;
};

class Writer : public ResponseWriter {
 public:
  Writer(Exchange& x, tcp::socket& sock, bool head, bool http11, bool keepAlive,
         std::function<void(int fd)> forget)
      : x_(x),
        sock_(sock),
        hangUp_(sock.native_handle()),
        head_(head),
        http11_(http11),
        keepAlive_(keepAlive),
        forget_(std::move(forget)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  Result<> Write(std::string_view bytes) override {
    if (hijacked_) return fail("the connection was taken over");
    if (aborted_) return fail("the reply was cut short");
    if (x_.broken) return fail("the connection failed");
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_) {
      written_ += bytes.size();
      if (head_) return {};  // a reply to HEAD carries no body
      buffer_.append(bytes);
      if (buffer_.size() < kWriteBuffer) return {};
      return sendBuffered();
    }
    if (declared_ && written_ + bytes.size() > length_) {
      return fail("the reply is longer than its Content-Length");
    }
    written_ += bytes.size();
    return send(bytes);
  }

  Result<> Flush() override {
    if (hijacked_) return fail("the connection was taken over");
    if (aborted_) return fail("the reply was cut short");
    if (!wroteHeader_) WriteHeader(200);
    return sendBuffered();
  }

  Result<std::unique_ptr<Conn>> Hijack() override {
    if (hijacked_ || committed_) return fail("the reply has already begun");
    hijacked_ = true;
    hangUp_.stop();
    int fd = sock_.native_handle();
    forget_(fd);
    std::string pending = x_.reader.takeBuffered();
    beast::error_code ec;
    fd = sock_.release(ec);
    if (ec) return fail("taking the connection over: " + ec.message());
    return std::make_unique<Conn>(fd, std::move(pending));
  }

  std::stop_token ClientGone() override { return hangUp_.token(); }

  void Abort() override { aborted_ = true; }

  bool hijacked() const { return hijacked_; }

  // After the handler: sends what is still due. True when the connection can carry the
  // next request.
  bool finish() {
    if (hijacked_) return false;
    // A reply cut short is left incomplete, and closing the connection shows it.
    if (aborted_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_ || !buffer_.empty()) {
      final_ = !committed_;
      if (!sendBuffered()) return false;
    }
    if (chunked_ && bodyAllowed_) {
      beast::error_code ec;
      asio::write(x_.stream, http::make_chunk_last(), ec);
      if (ec) x_.broken = true;
    }
    if (declared_ && bodyAllowed_ && written_ < length_) keepAlive_ = false;
    return keepAlive_ && !x_.broken && x_.reader.bodyDone();
  }

 private:
  Result<> sendBuffered() {
    if (!committed_) {
      if (auto r = commit(); !r) return r;
    }
    std::string data = std::move(buffer_);
    buffer_.clear();
    return send(data);
  }

  // Sends the head. Before that, the rest of the request body is read (and dropped), so
  // the connection can carry another request; a body too long or too slow for that, one
  // that cannot be read, or one the client still holds back for 100 Continue, ends the
  // connection after this reply.
  Result<> commit() {
    committed_ = true;
    if (!x_.reader.bodyDone()) {
      if (x_.expectContinue && !x_.continueSent) {
        keepAlive_ = false;
      } else if (!x_.drain()) {
        keepAlive_ = false;
      }
    }
    if (iequals(headers_.Get("Connection"), "close")) keepAlive_ = false;

    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : headers_.entries()) {
      // Header names are tokens; anything else is dropped rather than sent.
      if (!validHeaderName(name) || iequals(name, "Transfer-Encoding") ||
          iequals(name, "Connection") || iequals(name, "Content-Length")) {
        continue;
      }
      res.insert(name, cleanValue(value));
    }
    const std::string& declared = headers_.Get("Content-Length");
    if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos &&
        declared.size() < 19) {
      declared_ = true;
      length_ = std::stoull(declared);
    }
    bodyAllowed_ = !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
    if (status_ < 200 || status_ == 204 || status_ == 304) {
      // no length and no body
    } else if (declared_) {
      res.content_length(length_);
      if (!head_ && buffer_.size() > length_) {
        buffer_.resize(length_);
        keepAlive_ = false;
      }
    } else if (final_) {
      res.content_length(head_ ? written_ : buffer_.size());
    } else if (head_) {
      // nothing follows the head of a reply to HEAD
    } else if (http11_) {
      res.chunked(true);
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the connection marks the end of the body
    }
    res.keep_alive(keepAlive_);

    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(x_.stream, sr, ec);
    if (ec) {
      x_.broken = true;
      return fail("writing the reply: " + ec.message());
    }
    return {};
  }

  Result<> send(std::string_view bytes) {
    if (!bodyAllowed_ || bytes.empty()) return {};
    beast::error_code ec;
    if (chunked_) {
      asio::write(x_.stream, http::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
    } else {
      asio::write(x_.stream, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) {
      x_.broken = true;
      return fail("writing the reply: " + ec.message());
    }
    return {};
  }

  Exchange& x_;
  tcp::socket& sock_;
  HangUpWatch hangUp_;
  const bool head_;
  const bool http11_;
  bool keepAlive_;
  std::function<void(int)> forget_;
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool final_ = false;  // the head goes out after the handler ended: the length is known
  bool hijacked_ = false;
  bool aborted_ = false;
  bool chunked_ = false;
  bool declared_ = false;  // the handler set Content-Length itself
  bool bodyAllowed_ = true;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  std::string buffer_;
};

// A short plain-text refusal of a request that could not be read; the connection closes.
void refuse(SocketStream& stream, int status) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(status) + " " + std::string(res.reason());
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(stream, res, ec);
}

// Stops sending and reads what the client still sends for a short while, so its
// unread bytes do not reset the connection before it has read the reply.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  Deadline until = Steady::now() + kLinger;
  char scratch[8192];
  beast::error_code ec;
  while (waitReady(fd, POLLIN, until, ec)) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

// Refuses a connection beyond the cap without a thread and without waiting: the refusal
// fits the empty send buffer, and what the client already sent is read first so that
// closing does not reset the connection under the refusal.
void refuseBusy(int fd) {
  (void)::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char scratch[8192];
  for (int i = 0; i < 8; ++i) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  int port = 0;
  Handler* handler = nullptr;

  std::mutex mu;
  bool closed = false;
  bool serving = false;
  Signal served;
  // The connections being served, by socket, with how far each has come; connections
  // taken over are no longer here.
  std::map<int, std::shared_ptr<Progress>> open;
  TaskGroup tasks;

  void log(std::string_view line) {
    if (opts.log) {
      opts.log(line);
    } else {
      Logger(2).line(line);
    }
  }

  enum class Admit { Yes, Closed, Full };

  // Counts a new connection in. At the cap, the connection waiting on its client that has
  // used the most time for each body byte makes room: a silent, idle or trickling client
  // goes before one whose bytes keep coming, and a connection whose handler works is never
  // closed.
  Admit admit(int fd, std::shared_ptr<Progress> progress) {
    std::lock_guard lock(mu);
    if (closed) return Admit::Closed;
    if (open.size() >= std::max<size_t>(opts.maxConnections, 1)) {
      Deadline now = Steady::now();
      auto victim = open.end();
      double worst = -1;
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (!it->second->waiting()) continue;
        if (double cost = it->second->cost(now); cost > worst) {
          worst = cost;
          victim = it;
        }
      }
      if (victim == open.end()) return Admit::Full;
      // Its thread wakes to the end of the stream and leaves; it no longer counts.
      ::shutdown(victim->first, SHUT_RDWR);
      open.erase(victim);
    }
    open.emplace(fd, std::move(progress));
    return Admit::Yes;
  }
  // False when the connection was closed to make room.
  bool stillOpen(int fd) {
    std::lock_guard lock(mu);
    return open.contains(fd);
  }
  void forget(int fd) {
    std::lock_guard lock(mu);
    open.erase(fd);
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again a little later, backing off.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        retry.expires_after(backoff);
        retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      Deadline start = Steady::now();
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      int fd = sock->native_handle();
      auto progress = std::make_shared<Progress>();
      beast::error_code ignored;
      switch (admit(fd, progress)) {
        case Admit::Closed:
          sock->close(ignored);
          break;
        case Admit::Full:
          refuseBusy(fd);
          sock->close(ignored);
          break;
        case Admit::Yes:
          if (!tasks.spawnDedicated(
                  [this, sock, start, progress] { serveConnection(*sock, start, *progress); })) {
            forget(fd);
            sock->close(ignored);
          }
          break;
      }
      accept();
    });
  }

  void serveConnection(tcp::socket& sock, Deadline start, Progress& progress) {
    const int fd = sock.native_handle();
    if (opts.sendBuffer > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opts.sendBuffer, sizeof opts.sendBuffer);
    }
    bool unread = false;  // the client may still be sending bytes nobody read
    bool takenOver = false;
    try {
      takenOver = serveRequests(sock, start, progress, unread);
    } catch (const std::exception& e) {
      log(strprintf("HTTP: connection failed: %s", e.what()));
    } catch (...) {
      log("HTTP: connection failed");
    }
    if (takenOver) return;  // the socket is the handler's now
    if (unread) linger(fd);
    forget(fd);
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Serves requests until the connection is done; true when a handler took it over.
  bool serveRequests(tcp::socket& sock, Deadline start, Progress& progress, bool& unread) {
    const int fd = sock.native_handle();
    const std::string remote = remoteText(sock);
    SocketStream stream(fd, opts.writeTimeout, progress);
    RequestReader reader(stream);
    for (bool first = true;; first = false) {
      // The first request's head must be whole within the head time-out of the
      // connection's start; a later one's within that time of its first byte, which may
      // take up to the idle time-out to come.
      Deadline headBy = start + opts.headTimeout;
      if (!first) progress.restart();
      if (reader.buffered() == 0) {
        Waiting waiting(progress);
        beast::error_code ec;
        if (!waitReady(fd, POLLIN, first ? headBy : Steady::now() + opts.idleTimeout, ec)) {
          return false;
        }
      }
      if (!stillOpen(fd)) return false;  // closed to make room for a newer connection
      if (!first) headBy = Steady::now() + opts.headTimeout;
      stream.readUntil(headBy);
      auto head = reader.readHead();
      if (!head) {
        if (codeOf(head.error()) != kNoRequest) {
          refuse(stream, httpStatus(head.error()));
          unread = true;
        }
        return false;
      }

      // The body's stage starts with the head read whole.
      progress.restart();
      progress.bodyPending = !reader.bodyDone();
      Request& req = *head;
      req.remoteAddr = remote;
      Exchange x(stream, reader, opts);
      x.expectContinue =
          reader.version() >= 11 && iequals(req.header.Get("Expect"), "100-continue");
      auto body = std::make_shared<ExchangeBody>(&x);
      req.body = body;

      Writer w(x, sock, req.method == "HEAD", reader.version() >= 11, reader.keepAlive(),
               [this](int f) { forget(f); });
      bool escaped = false;
      try {
        handler->ServeHTTP(w, req);
      } catch (const std::exception& e) {
        escaped = true;
        log(strprintf("HTTP: handler failed: %s", e.what()));
      } catch (...) {
        escaped = true;
        log("HTTP: handler failed");
      }
      body->detach();
      progress.bodyPending = false;  // what is left is drained under the drain time-out
      if (w.hijacked()) return true;
      bool again = !escaped && w.finish();
      unread = !reader.bodyDone();
      if (!again) return false;
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& address, int port,
                                               ServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return fail("listen " + address + ": " + ec.message());
  if (port < 0 || port > 65535)
    return fail(strprintf("listen %s:%d: invalid port", address.c_str(), port));
  tcp::endpoint ep{addr, static_cast<unsigned short>(port)};
  auto& a = impl->acceptor;
  auto where = [&] { return strprintf("listen tcp %s:%d: ", address.c_str(), port); };
  if (a.open(ep.protocol(), ec); ec) return fail(where() + ec.message());
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return fail(where() + ec.message());
  if (a.bind(ep, ec); ec) return fail(where() + ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail(where() + ec.message());
  impl->port = a.local_endpoint(ec).port();
  if (ec) return fail(where() + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  bool wait;
  {
    std::lock_guard lock(impl_->mu);
    wait = impl_->serving;
  }
  if (wait) impl_->served.wait();
  impl_->tasks.join();
}

int Server::port() const { return impl_->port; }

void Server::Serve(Handler& handler) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->serving) return;
    impl_->serving = true;
    impl_->handler = &handler;
  }
  impl_->accept();
  impl_->ioc.run();
  impl_->served.fire();
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (const auto& [fd, slot] : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->retry.cancel();
    impl->acceptor.close(ignored);
  });
}

}  // namespace brevant::net
