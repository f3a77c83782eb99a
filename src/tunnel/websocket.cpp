/*
 * Carries tunnel messages over a websocket and builds the caller's end of a tunnel through a
 * relay. The relay's http or https address is first rewritten as a websocket address, which is
 * then dialled; the connection is wrapped as a transport, the handshake runs over it, and the
 * resulting channel is handed to a client. The first step to fail ends the sequence, and its error
 * goes back to the caller.
 */
#include "tunnel/websocket.h"

#include "base/text.h"
#include "net/url.h"
#include "tunnel/secure.h"

namespace brevant::tunnel {

Result<std::string> WebSocket::ReadMessage(const Context& ctx) {
  auto m = conn_->ReadMessage(ctx.stop, ctx.deadline);
  if (!m) return std::unexpected(m.error());
  if (m->text) return fail("tunnel: unexpected text message");
  return std::move(m->data);
}

Result<> WebSocket::WriteMessage(const Context& ctx, std::string_view bytes) {
  return conn_->WriteMessage(ctx.stop, ctx.deadline, bytes);
}

Result<std::string> relaySocketURL(std::string_view relay, std::string_view path,
                                   std::string_view query) {
  auto u = net::parseURL(relay);
  // An address that parses but names no host is refused with the same code as one that does not
  // parse.
  if (!u || u->host.empty()) {
    return fail(ErrorKind::Invalid, "tunnel: invalid relay address",
                std::string(kRelayAddressInvalid));
  }
  std::string scheme;
  if (u->scheme == "https") {
    scheme = "wss";
  } else if (u->scheme == "http") {
    scheme = "ws";
  } else {
    return fail(ErrorKind::Invalid, "tunnel: relay address must start with https://",
                std::string(kRelayAddressNotHTTPS));
  }
  // The authority as written, after the scheme.
  std::string_view rest = u->text;
  rest.remove_prefix(rest.find("://") + 3);
  std::string out = scheme + "://";
  out += rest.substr(0, rest.find_first_of("/?#"));
  std::string_view base = u->path;
  // path brings its own leading "/", so "/base/" becomes "/base" and the join has no double slash.
  if (base.ends_with("/")) base.remove_suffix(1);
  out += base;
  out += path;
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

Result<std::string> connectAddress(std::string_view relay, std::string_view hostId) {
  // Encoding keeps an id from breaking the query: "h/1" is sent as "h%2F1".
  return relaySocketURL(relay, "/v1/connect", "host=" + percentEncode(hostId, "-_.~"));
}

Result<std::unique_ptr<Client>> Connect(const Context& ctx, std::string_view relay,
                                        std::string_view hostId, std::string_view hostKey,
                                        ClientOptions opts) {
  auto address = connectAddress(relay, hostId);
  if (!address) return std::unexpected(address.error());
  auto conn =
      net::DialWebSocket(*address, {.readLimit = kWebSocketReadLimit}, ctx.stop, ctx.deadline);
  if (!conn) return std::unexpected(conn.error());
  // Shared, because the handshake takes the transport while this function still needs it for Cut.
  auto t = std::make_shared<WebSocket>(std::move(*conn));
  auto sec = Initiate(ctx, t, hostKey);
  if (!sec) {
    // No Client exists yet to close the connection, so it is ended here.
    t->Cut();
    return std::unexpected(sec.error());
  }
  return Client::Start(std::move(*sec), opts);
}

}  // namespace brevant::tunnel
