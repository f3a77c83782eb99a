#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/server.h"

#include "support/python_child.h"
#include "support/temp_dir.h"

namespace brevant::net {
namespace {

using namespace std::chrono_literals;

// SSL_CERT_FILE for the life of the guard.
struct CertFile {
  explicit CertFile(const std::string& path) {
    if (path.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
  }
  ~CertFile() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(DialWebSocket, WssChecksTheCertificateAndTheHostName) {
  testing::TempDir dir;
  testing::PythonChild server("tls_echo_server.py", {dir.path(), "localhost"});
  std::string first = server.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  std::string port = first.substr(5);
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };

  {
    CertFile trusted(dir.path() + "/ca.pem");
    auto ws = DialWebSocket("wss://localhost:" + port + "/echo", {}, {}, soon());
    ASSERT_TRUE(ws.has_value()) << ws.error().Message;
    ASSERT_TRUE((*ws)->WriteMessage({}, soon(), std::string("\x00\x01 binary", 9)).has_value());
    auto back = (*ws)->ReadMessage({}, soon());
    ASSERT_TRUE(back.has_value()) << back.error().Message;
    EXPECT_FALSE(back->text);
    EXPECT_EQ(back->data, std::string("\x00\x01 binary", 9));
    (*ws)->Close(1000, "");

    // The certificate names localhost, not the address.
    auto wrongName = DialWebSocket("wss://127.0.0.1:" + port + "/echo", {}, {}, soon());
    ASSERT_FALSE(wrongName.has_value());
  }
  {
    // The test CA is not among the system's roots.
    CertFile system("");
    auto untrusted = DialWebSocket("wss://localhost:" + port + "/echo", {}, {}, soon());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().Message.starts_with("tls handshake"))
        << untrusted.error().Message;
  }
}

// The threads of this process.
long threadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

TEST(DialWebSocket, ManyOpenConnectionsShareTheIoThreads) {
  testing::TempDir dir;
  testing::PythonChild server("tls_echo_server.py", {dir.path(), "localhost"});
  std::string first = server.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  CertFile trusted(dir.path() + "/ca.pem");
  const std::string url = "wss://localhost:" + first.substr(5) + "/echo";
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };

  std::vector<std::unique_ptr<MessageSocket>> open;
  auto dial = [&] {
    auto ws = DialWebSocket(url, {}, {}, soon());
    ASSERT_TRUE(ws.has_value()) << ws.error().Message;
    open.push_back(std::move(*ws));
  };
  // The first connection starts the shared threads.
  dial();
  const long before = threadCount();
  constexpr int kMore = 16;
  for (int i = 0; i < kMore; ++i) {
    ASSERT_NO_FATAL_FAILURE(dial());
  }
  // All of them open at once, and each carries its own messages.
  for (size_t i = 0; i < open.size(); ++i) {
    ASSERT_TRUE(open[i]->WriteMessage({}, soon(), "message " + std::to_string(i)).has_value());
  }
  for (size_t i = 0; i < open.size(); ++i) {
    auto back = open[i]->ReadMessage({}, soon());
    ASSERT_TRUE(back.has_value()) << back.error().Message;
    EXPECT_EQ(back->data, "message " + std::to_string(i));
  }
  const long after = threadCount();
  // A thread per connection would add kMore; the spare two allow for a helper thread that a
  // library might start on its own.
  EXPECT_LE(after, before + 2) << "threads before " << before << ", after " << after;

  // Half close with the handshake, the rest are dropped while open.
  for (size_t i = 0; i < open.size(); i += 2) open[i]->Close(1000, "");
  open.clear();
}

// A loopback listener that takes websockets over and keeps the opening request's headers.
class Upgrades final : public Handler {
 public:
  Upgrades() : server_(std::move(*Server::Listen("127.0.0.1", 0))) {
    serving_ = std::thread([this] { server_->Serve(*this); });
  }
  ~Upgrades() override {
    server_->Close();
    serving_.join();
  }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws = AcceptMessageSocket(std::move(*conn), r, {});
    if (!ws) return;
    {
      std::lock_guard lock(mu);
      seen = r.header;
    }
    (void)(*ws)->WriteText({}, std::chrono::steady_clock::now() + 30s, "hi");
    auto read = (*ws)->ReadMessage({}, std::chrono::steady_clock::now() + 30s);
    std::lock_guard lock(mu);
    if (!read) closed = peerClose(read.error());
    readEnded = true;
    ended.notify_all();
  }

  // The peer's close as the server read it; waits for the server's read to end.
  std::optional<PeerClose> closeSeen() {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return readEnded; });
    return closed;
  }

  std::mutex mu;
  std::condition_variable ended;
  Headers seen;
  bool readEnded = false;
  std::optional<PeerClose> closed;  // nothing when the read ended otherwise

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST(DialWebSocket, TheOpeningRequestCarriesTheGivenHeaderFields) {
  Upgrades server;
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };
  MessageSocketOptions opts;
  opts.header.Add("Cookie", "brevant_window_1=secret; other=2");
  opts.header.Add("X-Extra", "yes");
  auto ws = DialWebSocket(server.address() + "/ws", opts, {}, soon());
  ASSERT_TRUE(ws.has_value()) << ws.error().Message;
  auto hi = (*ws)->ReadMessage({}, soon());
  ASSERT_TRUE(hi.has_value()) << hi.error().Message;
  (*ws)->Close(1000, "");
  std::lock_guard lock(server.mu);
  EXPECT_EQ(server.seen.Get("Cookie"), "brevant_window_1=secret; other=2");
  EXPECT_EQ(server.seen.Get("X-Extra"), "yes");
  EXPECT_EQ(server.seen.Values("Cookie").size(), 1u);
}

// A close reason longer than a close frame carries is cut on a character boundary, so the
// server still reads the close: a reason cut inside a UTF-8 sequence fails the close.
TEST(DialWebSocket, ALongCloseReasonIsCutBetweenCharacters) {
  Upgrades server;
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };
  auto ws = DialWebSocket(server.address() + "/ws", {}, {}, soon());
  ASSERT_TRUE(ws.has_value()) << ws.error().Message;
  ASSERT_TRUE((*ws)->ReadMessage({}, soon()).has_value());
  std::string reason = "a";
  for (int i = 0; i < 60; ++i) reason += "가";  // three bytes each: 181 in all
  (*ws)->Close(4000, reason);
  auto seen = server.closeSeen();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 4000);
  EXPECT_EQ(seen->reason, reason.substr(0, 121));  // "a" and 40 whole characters
}

TEST(DialWebSocket, RefusesHeaderFieldsThatCouldSplitTheRequest) {
  Upgrades server;
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Cookie", "a=1\r\nX-Injected: 1"},
      {"Cookie", "a=1\nX-Injected: 1"},
      {"Cookie", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"Name:", "v"},
      {"", "v"},
  };
  for (const Case& c : cases) {
    MessageSocketOptions opts;
    opts.header.Add(c.name, c.value);
    auto ws =
        DialWebSocket(server.address() + "/ws", opts, {}, std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(ws.has_value()) << c.name;
    EXPECT_EQ(ws.error().Message, "websocket dial: invalid header field") << c.name;
  }
}

TEST(DialWebSocket, RefusesOtherAddresses) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "wss://user@host/", "ftp://x/"}) {
    auto ws = DialWebSocket(url, {}, {}, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(ws.has_value()) << url;
    EXPECT_EQ(ws.error().Message, "websocket dial: invalid address") << url;
  }
}

}  // namespace
}  // namespace brevant::net
