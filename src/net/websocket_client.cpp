// The message websockets on Boost.Beast. Every connection runs on its own strand of the
// I/O context that all websockets share (io_pool.h); all operations on the stream run
// there, one read and one write (or close) in flight at a time, outgoing messages in the
// queue of ws_outgoing.h. Every handler holds its connection through a shared reference, so
// the connection lives until its last handler has run, also after its owner let go.
#include "net/websocket_client.h"

#include "base/io_pool.h"
#include "net/completion.h"
#include "net/ws_outgoing.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "net/url.h"

namespace brevant::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view kStopped = "context canceled";
constexpr std::string_view kDeadline = "context deadline exceeded";

// Waits for the strand's result; else says why the wait ended first.
template <typename T>
std::variant<T, std::string> waitFor(Completion<T>& done, std::stop_token stop,
                                     WaitDeadline deadline) {
  if (auto value = done.wait(stop, deadline)) return std::move(*value);
  return std::string(stop.stop_requested() ? kStopped : kDeadline);
}

// Why a wait of the caller's ended early, if it did.
std::optional<std::string> waitEnded(std::stop_token stop, WaitDeadline deadline) {
  if (stop.stop_requested()) return std::string(kStopped);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::string(kDeadline);
  return std::nullopt;
}

using Plain = beast::tcp_stream;
// Asio's own TLS stream, whose websocket teardown Beast defines once. (Beast's ssl_stream
// wrapper declares its teardown both as a friend and at namespace scope, and clang finds
// the two ambiguous.)
using Tls = ssl::stream<beast::tcp_stream>;

template <typename Stream>
class WsConn final : public MessageSocket, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(const MessageSocketOptions& opts, std::shared_ptr<ssl::context> tls = nullptr)
      : strand_(asio::make_strand(sharedIoContext())), tls_(std::move(tls)), opts_(opts) {
    if constexpr (std::is_same_v<Stream, Tls>) {
      ws_.emplace(strand_, *tls_);
    } else {
      ws_.emplace(strand_);
    }
    out_.emplace(*ws_, cut_);
    ws_->read_message_max(opts_.readLimit);
    ws_->auto_fragment(false);
    ws_->set_option(
        websocket::stream_base::timeout{opts_.closeTimeout, websocket::stream_base::none(), false});
  }

  websocket::stream<Stream>& ws() { return *ws_; }
  const Strand& strand() const { return strand_; }
  // On the strand: whether the connection was cut.
  bool isCut() const { return cut_; }

  Result<WebSocketMessage> ReadMessage(std::stop_token stop, WaitDeadline deadline) override {
    auto done = std::make_shared<Completion<Result<WebSocketMessage>>>();
    asio::post(strand_, [this, self = this->shared_from_this(), done] {
      if (cut_) {
        done->set(fail(std::string(kConnectionCut)));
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

  // The close waits behind what is still queued, all within the close timeout.
  void Close(int code, std::string_view reason) override {
    auto done = out_->send(this->shared_from_this(),
                           {.close = true, .code = code, .data = closeReason(reason)});
    auto result = waitFor(*done, {}, std::chrono::steady_clock::now() + opts_.closeTimeout);
    if (!std::holds_alternative<Sent>(result)) Cut();
  }

  void Cut() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->cut(); });
  }

 private:
  Result<> write(std::stop_token stop, WaitDeadline deadline, std::string_view bytes, bool text) {
    auto done = out_->send(this->shared_from_this(), {.text = text, .data = std::string(bytes)});
    std::variant<Sent, std::string> result = waitFor(*done, stop, deadline);
    if (auto* ended = std::get_if<std::string>(&result)) {
      Cut();
      return fail(*ended);
    }
    if (const Sent& sent = std::get<Sent>(result); !sent) return fail(sent.error());
    return {};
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

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  const MessageSocketOptions opts_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer in_;  // strand only
  bool cut_ = false;  // strand only
  std::optional<WsOutgoing<Stream>> out_;
};

// What the caller holds: dropping it cuts the connection, whose handlers then end and
// release it.
template <typename Stream>
class Holder final : public MessageSocket {
 public:
  explicit Holder(std::shared_ptr<WsConn<Stream>> c) : c_(std::move(c)) {}
  ~Holder() override { c_->Cut(); }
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

// Resolves the host on the caller's thread (a lookup that hangs then holds up only this
// dial, not every connection on the shared threads), runs the opening steps on the
// connection's strand and waits for their outcome. A step that finds the connection cut
// goes no further.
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
  beast::error_code resolved;
  tcp::resolver::results_type endpoints = tcp::resolver(c->strand()).resolve(host, port, resolved);
  if (auto ended = waitEnded(stop, deadline)) return fail("websocket dial: " + *ended);
  if (resolved) return fail("websocket dial: " + resolved.message());

  auto done = std::make_shared<Completion<Result<>>>();
  std::string hostHeader = host + ":" + port;
  auto fault = [done](std::string_view what, beast::error_code ec) {
    done->set(fail(std::string(what) + ": " + ec.message()));
  };
  auto cutShort = [c, fault](std::string_view what) {
    if (!c->isCut()) return false;
    fault(what, asio::error::operation_aborted);
    return true;
  };
  asio::post(c->strand(), [=] {
    if (cutShort("websocket dial")) return;
    beast::get_lowest_layer(c->ws()).async_connect(
        endpoints,
        // After a cut, no further address is tried (each try opens a new socket).
        [c](const beast::error_code&, const tcp::endpoint&) { return !c->isCut(); },
        [=](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return fault("websocket dial", ec);
          if (cutShort("websocket dial")) return;
          // Small messages (a request head, a ping) go out at once, not after an ACK.
          beast::error_code ignored;
          beast::get_lowest_layer(c->ws()).socket().set_option(tcp::no_delay(true), ignored);
          auto upgrade = [=] {
            if (cutShort("websocket handshake")) return;
            c->ws().async_handshake(hostHeader, target, [=](beast::error_code ec3) {
              if (ec3) return fault("websocket handshake", ec3);
              done->set(Result<>{});
            });
          };
          if constexpr (std::is_same_v<Stream, Tls>) {
            c->ws().next_layer().async_handshake(ssl::stream_base::client,
                                                 [=](beast::error_code ec2) {
                                                   if (ec2) return fault("tls handshake", ec2);
                                                   upgrade();
                                                 });
          } else {
            upgrade();
          }
        });
  });
  auto result = waitFor(*done, stop, deadline);
  if (auto* r = std::get_if<Result<>>(&result); r && *r) {
    return std::make_unique<Holder<Stream>>(std::move(c));
  }
  c->Cut();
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
    c->Cut();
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
    c->Cut();
    return fail("websocket upgrade: " + ec.message());
  }
  return std::make_unique<Holder<Plain>>(std::move(c));
}

}  // namespace brevant::net
