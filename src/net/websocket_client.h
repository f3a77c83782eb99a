// Websockets that carry whole binary (or text) messages: the client side (`DialWebSocket`,
// ws:// and wss://) and the server side on a connection taken over from the listener
// (`AcceptMessageSocket`). The tunnel runs its encrypted channel over them.
//
// Each connection runs its operations on a strand of its own, on the I/O threads that every
// websocket shares (websocket.h), so a connection adds no thread; reads and writes may be
// waited for from two threads at once. A wait ends early when its stop token is stopped
// or its deadline passes; as a message abandoned half-way cannot be finished, that cuts
// the connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"

namespace brevant::net {

using WaitDeadline = std::optional<std::chrono::steady_clock::time_point>;

struct WebSocketMessage {
  bool text = false;
  std::string data;
};

struct MessageSocketOptions {
  // The largest message the peer may send; a larger one ends the connection.
  size_t readLimit = 65536;
  // How long a close waits for the peer's answer before the connection is cut.
  std::chrono::milliseconds closeTimeout{2000};
  // Header fields the client adds to its opening request (a Cookie, say). A name that is
  // no token or a value with a line break or NUL refuses the dial. Unused when accepting.
  Headers header{};
};

class MessageSocket {
 public:
  virtual ~MessageSocket() = default;
  // The next whole message. A close by the peer fails with "websocket closed (code) reason".
  virtual Result<WebSocketMessage> ReadMessage(std::stop_token stop, WaitDeadline deadline) = 0;
  // Sends one whole binary message.
  virtual Result<> WriteMessage(std::stop_token stop, WaitDeadline deadline,
                                std::string_view bytes) = 0;
  // Sends one whole text message.
  virtual Result<> WriteText(std::stop_token stop, WaitDeadline deadline,
                             std::string_view text) = 0;
  // The closing handshake with the code and reason, then the connection ends.
  virtual void Close(int code, std::string_view reason) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void Cut() = 0;
};

// The code and reason of a read that failed because the peer closed the socket ("websocket
// closed (code) reason"); nothing for any other failure.
struct PeerClose {
  int code = 0;
  std::string reason;
};
std::optional<PeerClose> peerClose(const Problem& p);

// Opens a websocket to a ws:// or wss:// address. wss checks the server's certificate
// against the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR name others) and its
// host name. The opening request carries opts.header. The wait is bounded by stop and
// deadline.
Result<std::unique_ptr<MessageSocket>> DialWebSocket(std::string_view url,
                                                     const MessageSocketOptions& opts,
                                                     std::stop_token stop, WaitDeadline deadline);

// Completes the websocket upgrade on a connection taken over from a response (`Hijack`).
Result<std::unique_ptr<MessageSocket>> AcceptMessageSocket(std::unique_ptr<Conn> conn,
                                                           const Request& r,
                                                           const MessageSocketOptions& opts);

}  // namespace brevant::net
