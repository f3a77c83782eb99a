#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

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

TEST(DialWebSocket, RefusesOtherAddresses) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "wss://user@host/", "ftp://x/"}) {
    auto ws = DialWebSocket(url, {}, {}, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(ws.has_value()) << url;
    EXPECT_EQ(ws.error().Message, "websocket dial: invalid address") << url;
  }
}

}  // namespace
}  // namespace brevant::net
