// The websocket on Boost.Beast. All websockets share one I/O context run by a small fixed
// pool of threads (io_pool.h), and every operation on a Beast stream runs on that stream's
// own strand, so no two handlers of one socket ever run at once: Read posts one async_read
// there, Write and Close append to the outgoing queue (ws_outgoing.h) that the strand writes
// one entry at a time. The callers wait for their completion without holding anything the
// strand needs.
#include "net/websocket.h"

#include "base/io_pool.h"
#include "net/completion.h"
#include "net/ws_outgoing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace brevant::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kCloseTimedOut = "closing the websocket timed out";
// What the upgrade's answer names as its server.
constexpr std::string_view kServerName = "brevant";

// Whether the upgrade's key is what RFC 6455 asks for: base64 of 16 bytes, that is 22
// characters of the base64 alphabet (the last one carrying no bits beyond the 16 bytes)
// and "==".
bool validKey(std::string_view key) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (size_t i = 0; i < 22; ++i) {
    if (kAlphabet.find(key[i]) == std::string_view::npos) return false;
  }
  return (kAlphabet.find(key[21]) & 0x0F) == 0;
}

// Answers an upgrade request with a bad key itself: Beast accepts any short key.
void refuseKey(int fd) {
  constexpr std::string_view kReason = "The WebSocket handshake Sec-WebSocket-Key field is invalid";
  std::string reply =
      "HTTP/1.1 400 Bad Request\r\nServer: " + std::string(kServerName) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kReason.size()) +
      "\r\nConnection: close\r\n\r\n" + std::string(kReason);
  std::string_view left = reply;
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

// The stream and its strand. Every handler holds the stream through a shared reference, so
// it lives until its last handler has run, also after its Socket is gone.
class WebSocket final : public std::enable_shared_from_this<WebSocket> {
 public:
  WebSocket(const WebSocketOptions& opts, asio::io_context& ioc)
      : opts_(opts), strand_(asio::make_strand(ioc)), ws_(strand_), out_(ws_, cut_) {}

  // Takes the descriptor over (closed on failure too).
  Result<> adopt(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int err = errno;
      ::close(fd);
      return fail("taking the connection over: " + errnoText(err));
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
                                                 fd, ec);
    if (ec) {
      ::close(fd);
      return fail("taking the connection over: " + ec.message());
    }
    return {};
  }

  // Answers the upgrade request in head (already received, with whatever followed it).
  // Runs before any operation is posted to the strand, so it may use the stream directly.
  Result<> accept(const std::string& head) {
    ws_.read_message_max(opts_.readLimit);
    // No idle time-out and no pings: a vanished peer shows as a failed read or write. The
    // handshake limit bounds the closing handshake.
    ws_.set_option(
        websocket::stream_base::timeout{opts_.closeTimeout, websocket::stream_base::none(), false});
    // The answer names no library and version (Beast adds its own unless one is set).
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, kServerName); }));
    beast::error_code ec;
    ws_.accept(asio::buffer(head), ec);
    if (ec) return fail("websocket upgrade: " + ec.message());
    ws_.text(true);
    ws_.auto_fragment(false);  // one frame per message
    return {};
  }

  SocketResult<std::string> Read(std::stop_token ctx) {
    auto done = std::make_shared<Completion<SocketResult<std::string>>>();
    asio::post(strand_, [this, self = shared_from_this(), done] {
      if (cut_) {
        done->set(std::unexpected(SocketError::failure(std::string(kConnectionCut))));
        return;
      }
      ws_.async_read(in_, [this, self, done](beast::error_code ec, size_t) {
        if (ec) {
          done->set(std::unexpected(readError(ec)));
          return;
        }
        std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        done->set(std::move(text));
      });
    });
    return settle(done->wait(ctx));
  }

  bool ReadEach(std::stop_token ctx, std::function<void(std::string)> onMessage,
                std::function<void(SocketError)> onEnd) {
    auto r = std::make_shared<Reading>();
    r->onMessage = std::move(onMessage);
    r->onEnd = std::move(onEnd);
    // Before the first read: from then on only the strand touches r.
    r->stop.emplace(std::move(ctx), std::function<void()>([self = shared_from_this()] {
                      asio::post(self->strand_, [self] { self->cut(); });
                    }));
    asio::post(strand_, [self = shared_from_this(), r] { self->readNext(r); });
    return true;
  }

  SocketResult<> Write(std::stop_token ctx, std::string_view text) {
    auto done = out_.send(shared_from_this(), {.text = true, .data = std::string(text)});
    std::optional<Sent> sent = done->wait(ctx);
    return settle(sent ? std::optional(socketResult(*sent)) : std::nullopt);
  }

  // Each part goes out as one frame of the message as soon as it is made; the next part is
  // made while the one before is written, so at most three parts exist at once. The frame
  // being queued must know whether it ends the message, so a part is sent only once the
  // one after it was asked for.
  SocketResult<> WriteParts(std::stop_token ctx,
                            const std::function<bool(std::string& out)>& part) {
    std::string current, ahead;
    if (!part(current)) return Write(ctx, {});
    std::shared_ptr<WsOutgoing<beast::tcp_stream>::Done> inFlight;
    for (;;) {
      const bool last = !part(ahead);
      if (inFlight) {
        if (SocketResult<> sent = waitPart(ctx, *inFlight); !sent) return sent;
      }
      inFlight = out_.send(shared_from_this(),
                           {.text = true, .part = true, .fin = last, .data = std::move(current)});
      if (last) return waitPart(ctx, *inFlight);
      current = std::move(ahead);
      ahead = std::string();
    }
  }

  // The close waits behind what is still queued, all within the close timeout.
  SocketResult<> Close(int code, std::string_view reason) {
    auto done =
        out_.send(shared_from_this(), {.close = true, .code = code, .data = closeReason(reason)});
    if (std::optional<Sent> sent = done->waitUntil(Steady::now() + opts_.closeTimeout)) {
      return socketResult(*sent);
    }
    asio::post(strand_, [self = shared_from_this()] { self->cut(); });
    return std::unexpected(SocketError::failure(std::string(kCloseTimedOut)));
  }

  // Ends the connection once its Socket is gone: what is in flight fails, and its handlers
  // release the stream.
  void drop() {
    asio::post(strand_, [self = shared_from_this()] { self->cut(); });
  }

 private:
  // A reading by ReadEach: the caller's callbacks and the cut on its stop.
  struct Reading {
    std::function<void(std::string)> onMessage;
    std::function<void(SocketError)> onEnd;
    std::optional<std::stop_callback<std::function<void()>>> stop;
  };

  // On the strand: reads the next message of a ReadEach, or ends it.
  void readNext(const std::shared_ptr<Reading>& r) {
    if (cut_) {
      endReading(*r, SocketError::failure(std::string(kConnectionCut)));
      return;
    }
    ws_.async_read(in_, [this, self = shared_from_this(), r](beast::error_code ec, size_t) {
      if (ec) {
        endReading(*r, readError(ec));
        return;
      }
      std::string text = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      r->onMessage(std::move(text));
      readNext(r);
    });
  }

  // On the strand: the reading's end, reported once; its callbacks are released first, as
  // the caller may go away once told.
  void endReading(Reading& r, SocketError err) {
    r.stop.reset();
    r.onMessage = nullptr;
    auto onEnd = std::move(r.onEnd);
    r.onEnd = nullptr;
    if (onEnd) onEnd(std::move(err));
  }

  // The frame's completion. A frame that failed or was given up leaves its message half
  // sent, which nothing can finish: the connection is cut.
  SocketResult<> waitPart(const std::stop_token& ctx, WsOutgoing<beast::tcp_stream>::Done& done) {
    std::optional<Sent> sent = done.wait(ctx);
    if (sent && *sent) return {};
    asio::post(strand_, [self = shared_from_this()] { self->cut(); });
    if (!sent) return std::unexpected(SocketError::cancelled());
    return std::unexpected(SocketError::failure(sent->error()));
  }

  static SocketResult<> socketResult(const Sent& sent) {
    if (sent) return {};
    return std::unexpected(SocketError::failure(sent.error()));
  }

  // On the strand: ends the connection at once; what is in flight fails.
  void cut() {
    cut_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  // A caller's result, or, when it stopped waiting, the connection is cut: a message
  // abandoned half-way leaves the stream unusable.
  template <typename T>
  T settle(std::optional<T> result) {
    if (result) return std::move(*result);
    asio::post(strand_, [self = shared_from_this()] { self->cut(); });
    return std::unexpected(SocketError::cancelled());
  }

  // On the strand: a close by the peer carries its code and reason.
  SocketError readError(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_.reason();
      return SocketError::close(r.code, std::string(r.reason.data(), r.reason.size()));
    }
    return SocketError::failure(ec.message());
  }

  const WebSocketOptions opts_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;  // strand only
  bool cut_ = false;  // strand only
  WsOutgoing<beast::tcp_stream> out_;
};

// The websocket as its owner holds it. No Read, Write or Close may still be waiting when
// it is destroyed.
class WebSocketSocket final : public Socket {
 public:
  explicit WebSocketSocket(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  ~WebSocketSocket() override { ws_->drop(); }

  SocketResult<std::string> Read(std::stop_token ctx) override { return ws_->Read(ctx); }
  bool ReadEach(std::stop_token ctx, std::function<void(std::string)> onMessage,
                std::function<void(SocketError)> onEnd) override {
    return ws_->ReadEach(std::move(ctx), std::move(onMessage), std::move(onEnd));
  }
  SocketResult<> Write(std::stop_token ctx, std::string_view text) override {
    return ws_->Write(ctx, text);
  }
  SocketResult<> WriteParts(std::stop_token ctx,
                            const std::function<bool(std::string& out)>& part) override {
    return ws_->WriteParts(ctx, part);
  }
  SocketResult<> Close(int code, std::string_view reason) override {
    return ws_->Close(code, reason);
  }

 private:
  std::shared_ptr<WebSocket> ws_;
};

}  // namespace

Result<std::unique_ptr<Socket>> AcceptWebSocket(std::unique_ptr<Conn> conn, const Request& r,
                                                const WebSocketOptions& opts) {
  // The head again, as the listener received it, followed by what came after it, so the
  // websocket layer reads the upgrade request whole.
  std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.header.entries()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  head += conn->pending();

  if (auto keys = r.header.Values("Sec-WebSocket-Key"); keys.size() != 1 || !validKey(keys[0])) {
    refuseKey(conn->fd());
    return fail("websocket upgrade: the Sec-WebSocket-Key field is invalid");
  }

  auto ws = std::make_shared<WebSocket>(opts, sharedIoContext());
  if (auto adopted = ws->adopt(conn->release()); !adopted) {
    return std::unexpected(adopted.error());
  }
  if (auto accepted = ws->accept(head); !accepted) return std::unexpected(accepted.error());
  return std::make_unique<WebSocketSocket>(std::move(ws));
}

void StopWebSockets() { stopSharedIoContext(); }

}  // namespace brevant::net
