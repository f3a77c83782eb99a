// The tunnel library (src/tunnel): a caller reaches a PC's local server through the relay
// as if it were local. Three layers: a message transport (`Transport`, over a websocket or
// in memory), the secure channel (`Secure`, set up by a Noise NK handshake in `Initiate`
// and `Respond`), and the frames that carry many HTTP request streams and text-socket
// streams over one channel: the host side (`Serve`) and the caller side (`Client`).
//
// Waits take a `Context`: a stop token that cancels them and an optional deadline that
// bounds them. Errors are values (`Result`), with the texts the peers agree on.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant::tunnel {

// The fixed 17-byte texts every party of the protocol shares: the Noise prologue, and the
// label hashed with the channel binding into the match code.
inline constexpr std::string_view kPrologue = "brevant-tunnel/v1";
inline constexpr std::string_view kMatchLabel = "brevant-pair-code";
static_assert(kPrologue.size() == 17 && kMatchLabel.size() == 17);

// What bounds and cancels a wait: the stop token, and the deadline when one is set.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context on(std::stop_token s) {
    Context c;
    c.stop = std::move(s);
    return c;
  }

  // This context with its deadline no later than now + limit.
  Context within(std::chrono::steady_clock::duration limit) const {
    Context c = *this;
    auto d = std::chrono::steady_clock::now() + limit;
    if (!c.deadline || d < *c.deadline) c.deadline = d;
    return c;
  }
};

// The error texts of a wait that ended before its event.
inline constexpr std::string_view kCancelled = "context canceled";
inline constexpr std::string_view kDeadline = "context deadline exceeded";

// The Problem code of a write or a request that never left this side because the channel
// had already ended: sending it again on a new channel cannot make it happen twice.
inline constexpr std::string_view kNotSent = "TUNNEL_NOT_SENT";

// Two operations on whole binary messages. One thread reads while others write (the writes
// are serialised by the caller).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::string> ReadMessage(const Context& ctx) = 0;
  virtual Result<> WriteMessage(const Context& ctx, std::string_view bytes) = 0;
  // Ends the transport at once, without a closing handshake: waiting and later operations
  // fail. Safe to call from any thread, more than once.
  virtual void Cut() = 0;
  // Ends the transport with a closing handshake where it has one.
  virtual void Close() { Cut(); }
};

}  // namespace brevant::tunnel
