// The HTTP/1.1 listener: serves one Handler on a TCP address, synchronously, one thread per
// connection, so a handler may wait as long as it needs. Connections are kept alive between
// requests. The body is read only when and as far as the handler asks; once the reply's head
// goes out, what the handler left unread is drained (up to 256 KiB) so the connection can
// carry the next request, or the connection closes after the reply.
//
// Every wait on the client has a deadline (see ServerOptions), the bytes of a request other
// than its body are bounded (request_reader.h), and the connections served at once are
// capped, so no client can hold the listener's threads, descriptors or memory without
// bound. A connection a handler takes over (`Hijack`) leaves the listener's count and its
// deadlines: its new owner bounds it. A handler that asks (`ClientGone`) learns when its
// client hangs up, from a thread that watches the connection until the handler returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"

namespace brevant::net {

struct ServerOptions {
  // The head of a request must be whole within this time of its first byte (of the
  // connection's start, for the first request).
  std::chrono::milliseconds headTimeout{10000};
  // A kept-alive connection that waits this long for its next request is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // The body must have come within this time of the handler's first read of it, extended
  // by the time its bytes read so far take at minBodyRate; a read still waiting then fails,
  // however the bytes trickled in before.
  std::chrono::milliseconds bodyTimeout{30000};
  // The least rate in bytes a second that keeps a large body's deadline moving.
  size_t minBodyRate = 64 * 1024;
  // Draining a body the handler left unread, before its reply goes out, takes at most this
  // long in all; a body still missing then is left, and the reply closes the connection.
  // Short, so a refusal never waits long for a body that the client holds back.
  std::chrono::milliseconds drainTimeout{2000};
  // A reply's write waits at most this long for the client to take more bytes.
  std::chrono::milliseconds writeTimeout{30000};
  // Connections served at once. At the cap a new connection replaces, among those waiting
  // on their client (for a request, its head or its body), the one that has used the most
  // time for each body byte of its current request; with none waiting it is answered 503
  // and closed.
  size_t maxConnections = 256;
  // The send buffer of each connection in bytes; 0 leaves it to the kernel, which lets it
  // grow to several MiB. A blocked write wakes only once a third of the buffer is free
  // again, so a handler that must go back to its source steadily while a slow client reads
  // (a window's answer from another PC) keeps it small.
  int sendBuffer = 0;
  // Where a handler's escaped exception is reported (standard error when empty).
  std::function<void(std::string_view line)> log;
};

class Server {
 public:
  // Binds and listens on the IPv4 address and port; port 0 picks a free port.
  static Result<std::unique_ptr<Server>> Listen(const std::string& address, int port,
                                                ServerOptions opts = {});
  // Closes, then waits for every connection's thread: the handler must outlive the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Accepts connections and serves each with the handler on a thread of its own, until
  // Close. Returns at once when the server was closed before.
  void Serve(Handler& handler);
  // Stops accepting and closes every open connection; requests in progress are not
  // drained, and connections taken over by a handler are left alone. Does not wait.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevant::net
