// The host end of a tunnel channel: `Serve` answers the caller's HTTP requests through an
// ordinary handler and opens text sockets through a socket opener, many streams at once,
// until the channel ends.
#pragma once

#include <chrono>
#include <functional>

#include "base/problem.h"
#include "base/socket.h"
#include "net/http.h"
#include "tunnel/secure.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

struct ServeOptions {
  net::Handler* Handler = nullptr;
  SocketOpener* Sockets = nullptr;  // none: socket streams are refused
  // Zero takes the default: 64 streams, 1 MiB, 90 s, 30 s.
  int MaxStreams = 0;
  size_t MaxSocketMessage = 0;
  std::chrono::steady_clock::duration IdleTimeout{};
  std::chrono::steady_clock::duration WriteTimeout{};
  // Requests whose handler runs at once; a request head beyond them is refused ("too many
  // requests at once"), so a caller can never make the channel hold a thread per request
  // it leaves waiting. Zero takes 16.
  int MaxRequests = 0;
  // The time a request's whole body may take to arrive, counted from its head, as the
  // loopback listener bounds a body: after it the handler's read fails and later pieces
  // are dropped. Zero takes 30 s.
  std::chrono::steady_clock::duration BodyTimeout{};
  // Handed to every request as its context's devicePaired and pairingAsked; may be empty.
  // DevicePaired is also called for every socket the opener accepts: the opener hands a
  // socket only to a caller that showed a paired device, and a caller that holds nothing
  // but its feed is still that device's.
  std::function<void()> DevicePaired{};
  std::function<void()> PairingAsked{};
};

// Runs the channel until its first failure and returns that failure, once every task of
// its streams has ended. Requests reach the handler marked as tunnelled and carrying the
// channel binding (`BindingFrom`), with the remote address and host "tunnel".
Problem Serve(const Context& ctx, Secure& sec, ServeOptions opts);

// Request paths the host accepts: not empty, beginning with "/" but not "//", without a
// carriage return or a line feed.
bool validPath(std::string_view path);

}  // namespace brevant::tunnel
