// The HTTP/1.1 listener: serves one Handler on a TCP address, synchronously, one thread per
// connection, so a handler may wait as long as it needs. The head of each request must
// arrive within `headTimeout` of its first byte (of the connection's start, for the first
// request); nothing else is timed. Connections are kept alive between requests. The body
// is read only when and as far as the handler asks; once the reply's head goes out, what
// the handler left unread is drained (up to 256 KiB) so the connection can carry the next
// request, or the connection closes after the reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"

namespace brevant::net {

struct ServerOptions {
  std::chrono::milliseconds headTimeout{10000};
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
