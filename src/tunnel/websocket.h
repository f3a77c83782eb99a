// The tunnel over a websocket: `WebSocket` (one binary message per Noise message) and
// `Connect`, which opens the caller end of a tunnel through the relay.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/websocket_client.h"
#include "tunnel/client.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

// The read limit of every tunnel websocket: the largest Noise message and some room.
inline constexpr size_t kWebSocketReadLimit = 65600;

class WebSocket final : public Transport {
 public:
  explicit WebSocket(std::unique_ptr<net::MessageSocket> conn) : conn_(std::move(conn)) {}
  // Fails with "tunnel: unexpected text message" for a text message.
  Result<std::string> ReadMessage(const Context& ctx) override;
  Result<> WriteMessage(const Context& ctx, std::string_view bytes) override;
  void Cut() override { conn_->Cut(); }
  void Close() override { conn_->Close(1000, ""); }
  // The closing handshake with a code and reason of the caller's choice.
  void CloseWith(int code, std::string_view reason) { conn_->Close(code, reason); }

 private:
  std::unique_ptr<net::MessageSocket> conn_;
};

// The Problem codes of a relay address that is no address, or not https or http.
inline constexpr std::string_view kRelayAddressInvalid = "RELAY_ADDRESS_INVALID";
inline constexpr std::string_view kRelayAddressNotHTTPS = "RELAY_ADDRESS_NOT_HTTPS";

// The websocket address of a path at the relay: https becomes wss, http becomes ws
// (anything else is refused), one trailing "/" of the address's path is dropped and the
// path appended, then "?" and the query when there is one.
Result<std::string> relaySocketURL(std::string_view relay, std::string_view path,
                                   std::string_view query = {});

// The caller's websocket address at the relay for a host: https becomes wss and http ws,
// one trailing "/" of the path is dropped, "/v1/connect" and the query host=<id> follow.
Result<std::string> connectAddress(std::string_view relay, std::string_view hostId);

// Opens a websocket to the relay for the host and runs the handshake with the host's
// static public key; ctx bounds only these two steps.
Result<std::unique_ptr<Client>> Connect(const Context& ctx, std::string_view relay,
                                        std::string_view hostId, std::string_view hostKey,
                                        ClientOptions opts = {});

}  // namespace brevant::tunnel
