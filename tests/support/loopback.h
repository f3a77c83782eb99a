// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests that need a
// listener of their own: one that never answers, or one whose owner is this test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "base/files.h"

namespace brevant::testing {

struct LoopbackListener {
  UniqueFd fd;  // invalid when the socket could not be made
  int port = 0;
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline LoopbackListener listenOnLoopback(int backlog = 4) {
  LoopbackListener out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return out;
  }
  out.fd = std::move(owned);
  out.port = ntohs(addr.sin_port);
  return out;
}

}  // namespace brevant::testing
