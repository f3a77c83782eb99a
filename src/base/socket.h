// Sockets that carry whole text messages in both directions and close with a code and a
// reason, whatever carries them: a websocket of the loopback server, or a stream of the
// encrypted tunnel to a phone or another PC. The state feed is served over a Socket, and
// offers itself to the tunnel as one (through SocketOpener).
//
// Waits are cancelled through a std::stop_token (the operation's context): a Read or Write
// that is waiting when a stop is requested returns promptly with an error.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/problem.h"

namespace brevant {

// How a socket was closed by its own side: the close code and reason it was closed with.
struct CloseError {
  int Code = 0;
  std::string Reason;
};

inline constexpr const char* kSocketClosedFormat = "socket closed (%d) %s";
inline constexpr std::string_view kSocketCancelled = "socket operation cancelled";

// The failure of a socket operation: a close (CloseError) or any other failure.
struct SocketError {
  std::optional<CloseError> closed;  // set when the socket was closed with a code
  std::string message;  // the error's text

  static SocketError close(int code, std::string reason) {
    std::string text = strprintf(kSocketClosedFormat, code, reason.c_str());
    return SocketError{CloseError{code, std::move(reason)}, std::move(text)};
  }
  static SocketError failure(std::string message) {
    return SocketError{std::nullopt, std::move(message)};
  }
  static SocketError cancelled() { return failure(std::string(kSocketCancelled)); }
};

template <typename T = void>
using SocketResult = std::expected<T, SocketError>;

// Request header fields as a peer sent them, in order (names in canonical form).
using SocketHeaders = std::vector<std::pair<std::string, std::string>>;

// One text-message socket. One thread may Read while another Writes; Close may be called
// from either, also while the other waits.
class Socket {
 public:
  virtual ~Socket() = default;
  // Closes the socket with the code and reason.
  virtual SocketResult<> Close(int code, std::string_view reason) = 0;
  // The next whole text message; a CloseError once the socket was closed by its side.
  virtual SocketResult<std::string> Read(std::stop_token ctx) = 0;
  // Sends one whole text message.
  virtual SocketResult<> Write(std::stop_token ctx, std::string_view text) = 0;
  // Sends one whole text message given as consecutive parts: part(out) puts the next part
  // in out and returns true, or returns false once none is left. A socket that can sends
  // each part as it comes, as a frame of the one message, so that the whole text never
  // exists at once; the peer receives the same message either way. This one joins the
  // parts and writes them with Write.
  virtual SocketResult<> WriteParts(std::stop_token ctx,
                                    const std::function<bool(std::string& out)>& part) {
    std::string text, next;
    while (part(next)) text += next;
    return Write(ctx, text);
  }

  // Reads every message without a thread of the caller's, instead of Read: onMessage gets
  // each message in order, then onEnd once with what ended the reading (a close by the
  // other side, a failure, or a stop of ctx, which cuts the connection as a stopped Read
  // does). Both run on the socket's own I/O threads, one call at a time. Returns false,
  // calling nothing, when the socket cannot read this way; the caller then reads with Read.
  virtual bool ReadEach(std::stop_token ctx, std::function<void(std::string)> onMessage,
                        std::function<void(SocketError)> onEnd) {
    (void)ctx;
    (void)onMessage;
    (void)onEnd;
    return false;
  }
};

// Opens sockets by path for a peer (the tunnel's host side asks it for each socket stream).
class SocketOpener {
 public:
  virtual ~SocketOpener() = default;
  // The socket for the path, given the peer's request headers; a Problem refuses the
  // stream with its text.
  virtual Result<std::unique_ptr<Socket>> OpenSocket(std::stop_token ctx, std::string_view path,
                                                     const SocketHeaders& headers) = 0;
};

}  // namespace brevant
