// The listener's HTTP/1.1 work on top of Boost.Beast and Asio. Asio accepts on the thread
// that runs Serve; every connection then runs synchronously on a thread of its own. The head
// is read with a deadline (poll before each read, since a blocking Asio read cannot time
// out), the body through a buffer_body parser only as far as the handler asks.
#include "net/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/sync.h"

namespace brevant::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr size_t kHeadLimit = 64 * 1024;
// What is drained of a body the handler left unread before the connection is given up.
constexpr size_t kDrainLimit = 256 * 1024;
// Body bytes collected before the head is sent, so short replies carry a Content-Length.
constexpr size_t kWriteBuffer = 4096;
// How long a closing connection still reads what the client sends, so the client is not
// reset before it has read the reply.
constexpr std::chrono::milliseconds kLinger{500};

// Waits until the socket is readable (or closed); false on an error or at the deadline.
bool waitReadable(int fd, std::optional<Deadline> deadline, beast::error_code& ec) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
  }
}

// The connection's socket as Beast's synchronous stream, with an optional read deadline.
class SocketStream {
 public:
  explicit SocketStream(tcp::socket& s) : s_(s) {}
  void until(std::optional<Deadline> d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    if (deadline_ && !waitReadable(s_.native_handle(), deadline_, ec)) return 0;
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    return s_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return s_.write_some(b);
  }

 private:
  tcp::socket& s_;
  std::optional<Deadline> deadline_;
};

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Header names are tokens; anything else is dropped rather than sent.
bool validName(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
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

// One request on the connection: its parser and what the exchange has done so far.
struct Exchange {
  Exchange(SocketStream& st, beast::flat_buffer& b) : stream(st), buf(b) {
    parser.header_limit(kHeadLimit);
    parser.body_limit(
        std::numeric_limits<std::uint64_t>::max());  // the handler reads what it wants
  }

  // Reads up to n body bytes (fewer only at the body's end).
  Result<size_t> readBody(char* out, size_t n) {
    if (parser.is_done() || n == 0) return size_t{0};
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
    auto& b = parser.get().body();
    b.data = out;
    b.size = n;
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    size_t got = n - b.size;
    b.data = nullptr;
    b.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken = true;
      return fail("reading the request body: " + ec.message());
    }
    return got;
  }

  // Reads and drops the rest of the body, at most limit bytes; true when it is complete.
  bool drain(size_t limit) {
    char scratch[8192];
    size_t total = 0;
    while (!parser.is_done()) {
      if (total > limit) return false;
      auto got = readBody(scratch, sizeof scratch);
      if (!got || *got == 0) return parser.is_done();
      total += *got;
    }
    return true;
  }

  SocketStream& stream;
  beast::flat_buffer& buf;
  http::request_parser<http::buffer_body> parser;
  bool expectContinue = false;  // the client waits for 100 Continue before its body
  bool continueSent = false;
  bool broken = false;  // a read or write failed: the connection is done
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

class Writer : public ResponseWriter {
 public:
  Writer(Exchange& x, tcp::socket& sock, bool head, bool http11, bool keepAlive,
         std::function<void(int fd)> forget)
      : x_(x),
        sock_(sock),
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
    if (!wroteHeader_) WriteHeader(200);
    return sendBuffered();
  }

  Result<std::unique_ptr<Conn>> Hijack() override {
    if (hijacked_ || committed_) return fail("the reply has already begun");
    hijacked_ = true;
    int fd = sock_.native_handle();
    forget_(fd);
    std::string pending = beast::buffers_to_string(x_.buf.data());
    x_.buf.consume(x_.buf.size());
    beast::error_code ec;
    fd = sock_.release(ec);
    if (ec) return fail("taking the connection over: " + ec.message());
    return std::make_unique<Conn>(fd, std::move(pending));
  }

  bool hijacked() const { return hijacked_; }

  // After the handler: sends what is still due. True when the connection can carry the
  // next request.
  bool finish() {
    if (hijacked_) return false;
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
    return keepAlive_ && !x_.broken;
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
  // the connection can carry another request; a body too long for that, or one the client
  // still holds back for 100 Continue, ends the connection after this reply.
  Result<> commit() {
    committed_ = true;
    if (!x_.parser.is_done()) {
      if (x_.expectContinue && !x_.continueSent) {
        keepAlive_ = false;
      } else if (!x_.drain(kDrainLimit)) {
        keepAlive_ = false;
      }
    }
    if (iequals(headers_.Get("Connection"), "close")) keepAlive_ = false;

    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : headers_.entries()) {
      if (!validName(name) || iequals(name, "Transfer-Encoding") || iequals(name, "Connection") ||
          iequals(name, "Content-Length")) {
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
  bool chunked_ = false;
  bool declared_ = false;  // the handler set Content-Length itself
  bool bodyAllowed_ = true;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  std::string buffer_;
};

// A short plain-text refusal of a request that could not be read; the connection closes.
void refuse(SocketStream& stream, http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(res.reason());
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
  while (waitReadable(fd, until, ec)) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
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
  std::set<int> open;  // sockets of the connections being served
  TaskGroup tasks;

  void log(std::string_view line) {
    if (opts.log) {
      opts.log(line);
    } else {
      Logger(2).line(line);
    }
  }

  bool track(int fd) {
    std::lock_guard lock(mu);
    if (closed) return false;
    open.insert(fd);
    return true;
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
      if (!track(fd)) {
        beast::error_code ignored;
        sock->close(ignored);
      } else if (!tasks.spawn([this, sock, start] { serveConnection(*sock, start); })) {
        forget(fd);
        beast::error_code ignored;
        sock->close(ignored);
      }
      accept();
    });
  }

  void serveConnection(tcp::socket& sock, Deadline start) {
    const int fd = sock.native_handle();
    const std::string remote = remoteText(sock);
    beast::flat_buffer buf;
    SocketStream stream(sock);
    bool first = true;
    bool unread = false;  // the client may still be sending a body nobody read
    for (;;) {
      Deadline headBy = start + opts.headTimeout;
      if (!first) {
        // An idle kept-alive connection waits without limit; the head's time starts with
        // its first byte.
        beast::error_code ec;
        if (buf.size() == 0 && !waitReadable(fd, std::nullopt, ec)) break;
        headBy = Steady::now() + opts.headTimeout;
      }
      Exchange x(stream, buf);
      beast::error_code ec;
      stream.until(headBy);
      http::read_header(stream, buf, x.parser, ec);
      stream.until(std::nullopt);
      if (ec) {
        if (ec == http::error::header_limit) {
          refuse(stream, http::status::request_header_fields_too_large);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          refuse(stream, http::status::bad_request);
        }
        break;
      }

      auto& m = x.parser.get();
      Request req;
      bool readable = static_cast<bool>(req.setTarget(m.target()));
      req.method = std::string(m.method_string());
      int hosts = 0;
      for (const auto& f : m) {
        req.header.Add(f.name_string(), f.value());
        if (iequals(f.name_string(), "Host")) {
          ++hosts;
          req.host = std::string(f.value());
        }
      }
      // HTTP/1.1 asks for exactly one Host; two would leave the host check guessing.
      if (hosts > 1 || (hosts == 0 && m.version() >= 11)) readable = false;
      if (!readable) {
        refuse(stream, http::status::bad_request);
        unread = !x.parser.is_done();
        break;
      }
      req.remoteAddr = remote;
      x.expectContinue = m.version() >= 11 && iequals(m[http::field::expect], "100-continue");
      auto body = std::make_shared<ExchangeBody>(&x);
      req.body = body;

      Writer w(x, sock, req.method == "HEAD", m.version() >= 11, m.keep_alive(),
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
      if (w.hijacked()) return;  // the socket is the handler's now
      bool again = !escaped && w.finish();
      unread = !x.parser.is_done();
      if (!again) break;
      first = false;
    }
    forget(fd);
    if (unread) linger(fd);
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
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
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->retry.cancel();
    impl->acceptor.close(ignored);
  });
}

}  // namespace brevant::net
