#include "net/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brevant::net {
namespace {

// Answers one connection with fixed bytes, whatever was asked, then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  void serve() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)::write(c, answer_.data(), answer_.size());
    ::shutdown(c, SHUT_WR);
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Fetch, ReturnsExactlyTheAnnouncedBody) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto body = fetchText(server.address(), {});
  ASSERT_TRUE(body) << body.error().Message;
  EXPECT_EQ(*body, "hello");
}

TEST(Fetch, RefusesBodiesThatDoNotMatchTheirLengthOrTheCap) {
  struct Case {
    const char* what;
    std::string answer;
    uint64_t maxBytes;
  };
  const Case cases[] = {
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", 1 << 20},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", 1 << 20},
      {"past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 5},
      {"past the cap, unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", 5},
  };
  for (const Case& c : cases) {
    CannedServer server(c.answer);
    FetchOptions options;
    options.maxBytes = c.maxBytes;
    std::string seen;
    auto r = fetch(server.address(), options, [&](std::string_view piece) -> Result<> {
      seen.append(piece);
      return {};
    });
    EXPECT_FALSE(r) << c.what << " came back as success with " << seen;
  }
}

TEST(Fetch, AnotherStatusFailsWithItsNumberAndHandsNoBodyOn) {
  CannedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  bool called = false;
  auto r = fetch(server.address(), {}, [&](std::string_view) -> Result<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kFetchStatus);
  EXPECT_EQ(r.error().Kind, ErrorKind::Remote);
  EXPECT_EQ(r.error().RemoteStatus, 404);
  EXPECT_FALSE(called);
}

TEST(Fetch, ASinkFailureEndsTheTransferWithIt) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto r =
      fetch(server.address(), {}, [](std::string_view) -> Result<> { return fail("disk full"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "disk full");
}

TEST(Fetch, SpeaksHttpsOnlyExceptToThisMachine) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://registry.example.org/pkg", true},
      {"http://127.0.0.1:4873/pkg", true},
      {"http://[::1]:4873/pkg", true},
      {"http://localhost:4873/pkg", true},
      {"http://registry.example.org/pkg", false},
      {"http://localhost.example.org/pkg", false},
      {"https://user:secret@registry.example.org/pkg", false},
      {"ftp://registry.example.org/pkg", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fetchable(c.address), c.allowed) << c.address;
  auto r = fetchText("http://registry.example.org/pkg", {});
  EXPECT_FALSE(r);
}

TEST(ServiceRequest, SpeaksHttpsOnlyAndPlainHttpTo127001OnlyWhenAllowed) {
  struct Case {
    const char* address;
    bool plainLoopback;
    bool allowed;
  };
  const Case cases[] = {
      {"https://account.example.org/auth/me", false, true},
      {"http://127.0.0.1:4873/auth/me", false, false},
      {"http://127.0.0.1:4873/auth/me", true, true},
      {"http://localhost:4873/auth/me", true, false},
      {"http://[::1]:4873/auth/me", true, false},
      {"http://account.example.org/auth/me", true, false},
      {"https://user@account.example.org/auth/me", false, false},
      {"ftp://account.example.org/auth/me", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceAddress(c.address, c.plainLoopback), c.allowed) << c.address;
  }
}

TEST(ServiceRequest, CutsALongBodyWithoutAnErrorAndRefusesABrokenHeader) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
  ServiceOptions options;
  options.maxBytes = 5;
  options.plainLoopback = true;
  ServiceAnswer refused = serviceRequest(
      {"GET", server.address(), {{"Authorization", "Bearer a\r\nX-Other: b"}}, {}}, options);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.error);
  ServiceAnswer cut = serviceRequest({"GET", server.address(), {}, {}}, options);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "hello");
  EXPECT_TRUE(cut.cut);
  EXPECT_FALSE(cut.error);
}

}  // namespace
}  // namespace brevant::net
