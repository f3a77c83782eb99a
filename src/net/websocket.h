// Websockets on connections the HTTP listener handed over (`ResponseWriter::Hijack`): the
// server side of the upgrade, and the upgraded connection as a text-message `Socket`
// (base/socket.h), so the state feed can run over it exactly as over a tunnel stream.
//
// Every websocket runs asynchronously on a strand of its own, on one I/O context that a
// small fixed pool of threads shared by all websockets runs. Outgoing messages
// and the close go through one queue that the strand works off in order, so a Write and a
// Close from two threads never overlap on the wire; incoming messages are read by one read
// at a time. Read and Write block their caller until done, and both give up at once when
// their stop token is stopped. Because a message abandoned half-way cannot be finished or
// taken back, giving up cuts the connection: the socket is unusable afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/build_speed.h"
#include "base/problem.h"
#include "base/socket.h"
#include "net/http.h"

namespace brevant::net {

struct WebSocketOptions {
  // The largest message the peer may send; a larger one ends the connection.
  size_t readLimit = 65536;
  // How long a close waits (behind what is still queued, and for the peer's answer)
  // before the connection is cut. A sanitized build's server hands out what was queued
  // several times slower, so it waits longer there.
  std::chrono::milliseconds closeTimeout{std::chrono::milliseconds(2000) * kSlowBuildFactor};
};

// Completes the websocket upgrade that the request asks for on the connection taken over
// from its response, and returns the websocket. A request that is no valid upgrade is
// answered with the refusal and the call fails; the connection is closed either way on
// failure.
Result<std::unique_ptr<Socket>> AcceptWebSocket(std::unique_ptr<Conn> conn, const Request& r,
                                                const WebSocketOptions& opts = {});

// Stops the threads that every websocket shares (these and the message sockets of
// websocket_client.h) once every websocket is closed and dropped, waiting for that; the
// program's teardown calls it after the last connection has ended. A later websocket starts
// them again.
void StopWebSockets();

}  // namespace brevant::net
