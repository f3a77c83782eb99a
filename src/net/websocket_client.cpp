// The message websockets on Boost.Beast. Every connection owns an I/O context and the
// thread that runs it; all operations on the stream run there, one read and one write (or
// close) in flight at a time, outgoing messages in a queue worked off in order.
#include "net/websocket_client.h"

#include "net/completion.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "net/url.h"

namespace brevant::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kCut = "the websocket connection was cut";
constexpr std::string_view kStopped = "context canceled";
constexpr std::string_view kDeadline = "context deadline exceeded";

// Waits for the I/O thread's result; else says why the wait ended first.
template <typename T>
std::variant<T, std::string> waitFor(Completion<T>& done, std::stop_token stop,
                                     WaitDeadline deadline) {
  if (auto value = done.wait(stop, deadline)) return std::move(*value);
  return std::string(stop.stop_requested() ? kStopped : kDeadline);
}

// The connection's I/O context and its thread.
class Runner {
 public:
  Runner() : work_(asio::make_work_guard(ioc_)) {}
  void start() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Lets run() return once nothing is left, and waits for it.
  void stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

using Plain = beast::tcp_stream;
// Asio's own TLS stream, whose websocket teardown Beast defines once. (Beast's ssl_stream
// wrapper declares its teardown both as a friend and at namespace scope, and clang finds
// the two ambiguous.)
using Tls = ssl::stream<beast::tcp_stream>;

template <typename Stream>
class WsConn final : public MessageSocket, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(const MessageSocketOptions& opts, std::shared_ptr<ssl::context> tls = nullptr)
      : runner_(std::make_unique<Runner>()), tls_(std::move(tls)), opts_(opts) {
    if constexpr (std::is_same_v<Stream, Tls>) {
      ws_.emplace(runner_->ioc(), *tls_);
    } else {
      ws_.emplace(runner_->ioc());
    }
    ws_->read_message_max(opts_.readLimit);
    ws_->auto_fragment(false);
    ws_->set_option(
        websocket::stream_base::timeout{opts_.closeTimeout, websocket::stream_base::none(), false});
    runner_->start();
  }

  websocket::stream<Stream>& ws() { return *ws_; }
  asio::io_context& ioc() { return runner_->ioc(); }

  Result<WebSocketMessage> ReadMessage(std::stop_token stop, WaitDeadline deadline) override {
    auto done = std::make_shared<Completion<Result<WebSocketMessage>>>();
    asio::post(ioc(), [this, self = this->shared_from_this(), done] {
      if (cut_) {
        done->set(fail(std::string(kCut)));
        return;
      }
      ws_->async_read(in_, [this, self, done](beast::error_code ec, size_t) {
        if (ec) {
          done->set(readError(ec));
          return;
        }
        WebSocketMessage m{ws_->got_text(), beast::buffers_to_string(in_.data())};
        in_.consume(in_.size());
        done->set(std::move(m));
      });
    });
    return settle(waitFor(*done, stop, deadline));
  }

  Result<> WriteMessage(std::stop_token stop, WaitDeadline deadline,
                        std::string_view bytes) override {
    return write(stop, deadline, bytes, false);
  }

  Result<> WriteText(std::stop_token stop, WaitDeadline deadline, std::string_view text) override {
    return write(stop, deadline, text, true);
  }

  void Close(int code, std::string_view reason) override {
    auto item = std::make_shared<Outgoing>();
    item->close = true;
    item->code = code;
    item->data = std::string(reason.substr(0, 123));
    queue(item);
    auto result = waitFor(*item->done, {}, std::chrono::steady_clock::now() + opts_.closeTimeout);
    if (!std::holds_alternative<Result<>>(result)) Cut();
  }

  void Cut() override {
    asio::post(ioc(), [self = this->shared_from_this()] { self->cut(); });
  }

  // Ends the thread once the connection is over; called as the last owner lets go.
  void finish() {
    Cut();
    runner_->stop();
  }

 private:
  struct Outgoing {
    bool close = false;
    bool text = false;
    int code = 0;
    std::string data;
    std::shared_ptr<Completion<Result<>>> done = std::make_shared<Completion<Result<>>>();
  };

  Result<> write(std::stop_token stop, WaitDeadline deadline, std::string_view bytes, bool text) {
    auto item = std::make_shared<Outgoing>();
    item->data = std::string(bytes);
    item->text = text;
    queue(item);
    return settle(waitFor(*item->done, stop, deadline));
  }

  void queue(std::shared_ptr<Outgoing> item) {
    asio::post(ioc(), [this, self = this->shared_from_this(), item = std::move(item)]() mutable {
      out_.push_back(std::move(item));
      pump();
    });
  }

  void pump() {
    while (!writing_ && !out_.empty()) {
      std::shared_ptr<Outgoing> item = std::move(out_.front());
      out_.pop_front();
      if (cut_) {
        item->done->set(fail(std::string(kCut)));
        continue;
      }
      writing_ = true;
      auto finished = [this, self = this->shared_from_this(), item](beast::error_code ec) {
        writing_ = false;
        if (ec) {
          item->done->set(fail(ec.message()));
        } else {
          item->done->set(Result<>{});
        }
        pump();
      };
      if (item->close) {
        ws_->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(item->code), item->data),
            finished);
      } else {
        ws_->binary(!item->text);
        ws_->async_write(asio::buffer(item->data),
                         [finished](beast::error_code ec, size_t) { finished(ec); });
      }
    }
  }

  void cut() {
    if (cut_) return;
    cut_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close();
  }

  template <typename T>
  T settle(std::variant<T, std::string> result) {
    if (auto* value = std::get_if<T>(&result)) return std::move(*value);
    Cut();
    return fail(std::get<std::string>(result));
  }

  Result<WebSocketMessage> readError(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_->reason();
      return fail("websocket closed (" + std::to_string(r.code) + ") " +
                  std::string(r.reason.data(), r.reason.size()));
    }
    return fail(ec.message());
  }

  std::unique_ptr<Runner> runner_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  const MessageSocketOptions opts_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<Outgoing>> out_;
  bool writing_ = false;
  bool cut_ = false;
};

// What the caller holds: dropping it ends the connection and its thread.
template <typename Stream>
class Holder final : public MessageSocket {
 public:
  explicit Holder(std::shared_ptr<WsConn<Stream>> c) : c_(std::move(c)) {}
  ~Holder() override { c_->finish(); }
  Result<WebSocketMessage> ReadMessage(std::stop_token stop, WaitDeadline deadline) override {
    return c_->ReadMessage(stop, deadline);
  }
  Result<> WriteMessage(std::stop_token stop, WaitDeadline deadline,
                        std::string_view bytes) override {
    return c_->WriteMessage(stop, deadline, bytes);
  }
  Result<> WriteText(std::stop_token stop, WaitDeadline deadline, std::string_view text) override {
    return c_->WriteText(stop, deadline, text);
  }
  void Close(int code, std::string_view reason) override { c_->Close(code, reason); }
  void Cut() override { c_->Cut(); }

 private:
  std::shared_ptr<WsConn<Stream>> c_;
};

// Runs the opening steps on the connection's thread and waits for their outcome.
template <typename Stream>
Result<std::unique_ptr<MessageSocket>> open(std::shared_ptr<WsConn<Stream>> c, std::string host,
                                            std::string port, std::string target,
                                            const Headers& header, std::stop_token stop,
                                            WaitDeadline deadline) {
  if (!header.entries().empty()) {
    c->ws().set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
      for (const auto& [name, value] : header.entries()) req.insert(name, value);
    }));
  }
  auto done = std::make_shared<Completion<Result<>>>();
  auto resolver = std::make_shared<tcp::resolver>(c->ioc());
  std::string hostHeader = host + ":" + port;
  auto fault = [done](std::string_view what, beast::error_code ec) {
    done->set(fail(std::string(what) + ": " + ec.message()));
  };
  asio::post(c->ioc(), [=] {
    resolver->async_resolve(host, port, [=](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) return fault("websocket dial", ec);
      beast::get_lowest_layer(c->ws()).async_connect(
          rs, [=](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) return fault("websocket dial", ec2);
            // Small messages (a request head, a ping) go out at once, not after an ACK.
            beast::error_code ignored;
            beast::get_lowest_layer(c->ws()).socket().set_option(tcp::no_delay(true), ignored);
            auto upgrade = [=] {
              c->ws().async_handshake(hostHeader, target, [=](beast::error_code ec4) {
                if (ec4) return fault("websocket handshake", ec4);
                done->set(Result<>{});
              });
            };
            if constexpr (std::is_same_v<Stream, Tls>) {
              c->ws().next_layer().async_handshake(ssl::stream_base::client,
                                                   [=](beast::error_code ec3) {
                                                     if (ec3) return fault("tls handshake", ec3);
                                                     upgrade();
                                                   });
            } else {
              upgrade();
            }
          });
    });
  });
  auto result = waitFor(*done, stop, deadline);
  if (auto* r = std::get_if<Result<>>(&result); r && *r) {
    return std::make_unique<Holder<Stream>>(std::move(c));
  }
  c->finish();
  if (auto* r = std::get_if<Result<>>(&result)) return std::unexpected(r->error());
  return fail("websocket dial: " + std::get<std::string>(result));
}

}  // namespace

std::optional<PeerClose> peerClose(const Problem& p) {
  static constexpr std::string_view kPrefix = "websocket closed (";
  std::string_view m = p.Message;
  if (!m.starts_with(kPrefix)) return std::nullopt;
  m.remove_prefix(kPrefix.size());
  size_t end = m.find(") ");
  if (end == std::string_view::npos || end == 0 || end > 5) return std::nullopt;
  PeerClose c;
  for (char ch : m.substr(0, end)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    c.code = c.code * 10 + (ch - '0');
  }
  c.reason = std::string(m.substr(end + 2));
  return c;
}

Result<std::unique_ptr<MessageSocket>> DialWebSocket(std::string_view url,
                                                     const MessageSocketOptions& opts,
                                                     std::stop_token stop, WaitDeadline deadline) {
  // The address is read as its HTTP twin: the parser need not know the websocket schemes.
  bool secure = url.starts_with("wss://");
  if (!secure && !url.starts_with("ws://")) return fail("websocket dial: invalid address");
  std::string twin = (secure ? "https" : "http") + std::string(url.substr(secure ? 3 : 2));
  auto u = parseURL(twin);
  if (!u || u->host.empty() || u->hasUser) return fail("websocket dial: invalid address");
  for (const auto& [name, value] : opts.header.entries()) {
    if (!validHeaderName(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("websocket dial: invalid header field");
    }
  }
  // The port, from the written address: the parser keeps it only in the text.
  std::string port = secure ? "443" : "80";
  std::string host = u->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (u->hasPort) {
    std::string_view rest = u->text;
    rest.remove_prefix(rest.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    port = std::string(rest.substr(rest.rfind(':') + 1));
  }
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) target += "?" + u->query;

  if (!secure) {
    return open(std::make_shared<WsConn<Plain>>(opts), host, port, target, opts.header, stop,
                deadline);
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  auto c = std::make_shared<WsConn<Tls>>(opts, tls);
  c->ws().next_layer().set_verify_callback(ssl::host_name_verification(host));
  if (!SSL_set_tlsext_host_name(c->ws().next_layer().native_handle(), host.c_str())) {
    c->finish();
    return fail("websocket dial: invalid host name");
  }
  return open(std::move(c), host, port, target, opts.header, stop, deadline);
}

Result<std::unique_ptr<MessageSocket>> AcceptMessageSocket(std::unique_ptr<Conn> conn,
                                                           const Request& r,
                                                           const MessageSocketOptions& opts) {
  std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.header.entries()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  head += conn->pending();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = conn->fd();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("websocket upgrade: " + errnoText(errno));
  }
  auto c = std::make_shared<WsConn<Plain>>(opts);
  beast::error_code ec;
  beast::get_lowest_layer(c->ws()).socket().assign(
      addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn->release(), ec);
  if (!ec) {
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws()).socket().set_option(tcp::no_delay(true), ignored);
    c->ws().accept(asio::buffer(head), ec);
  }
  if (ec) {
    c->finish();
    return fail("websocket upgrade: " + ec.message());
  }
  return std::make_unique<Holder<Plain>>(std::move(c));
}

}  // namespace brevant::net
