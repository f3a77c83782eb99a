// A caller through the relay for the whole-program tests: opens a tunnel to a host with
// src/tunnel's client and either sends one request or reads one socket.
//
//   tunnel-probe RELAY HOST_ID HOST_KEY METHOD PATH [DEVICE_TOKEN [BODY]]
//
// A request prints the answer as one JSON line {"status", "setCookie", "size", "sha256",
// "body"}: the body's length and lower-case hexadecimal SHA-256, and its text when it is at
// most 1 MiB. BODY is sent as JSON, or, written "@FILE", as the bytes of that file with
// "Content-Type" "application/octet-stream".
//
// METHOD "SOCKET" opens PATH as a socket instead and prints each message as a JSON line
// {"message"}, flushed at once, then how it ended: {"closed", "reason"} when the host
// closed it, else {"error"}.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "tunnel/websocket.h"

using namespace brevant;
using namespace std::chrono_literals;

namespace {

constexpr size_t kShownBody = size_t{1} << 20;

void printLine(const Value& v) {
  std::printf("%s\n", stringify(v).c_str());
  std::fflush(stdout);
}

int readSocket(tunnel::Client& client, const std::string& path, const net::Headers& headers) {
  auto sock = client.OpenSocket(tunnel::Context{}.within(60s), path, headers);
  if (!sock) {
    std::fprintf(stderr, "tunnel-probe: %s\n", sock.error().Message.c_str());
    return 1;
  }
  for (;;) {
    auto m = (*sock)->Read({});
    if (!m) {
      if (m.error().closed) {
        printLine(Value::object(
            {{"closed", m.error().closed->Code}, {"reason", m.error().closed->Reason}}));
      } else {
        printLine(Value::object({{"error", m.error().message}}));
      }
      return 0;
    }
    printLine(Value::object({{"message", validUTF8(*m)}}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: tunnel-probe RELAY HOST_ID HOST_KEY METHOD PATH [TOKEN [BODY]]\n");
    return 2;
  }
  auto key = decodeBase64url(argv[3]);
  if (!key) {
    std::fprintf(stderr, "tunnel-probe: bad host key\n");
    return 2;
  }
  auto ctx = tunnel::Context{}.within(60s);
  auto client = tunnel::Connect(ctx, argv[1], argv[2], *key);
  if (!client) {
    std::fprintf(stderr, "tunnel-probe: %s\n", client.error().Message.c_str());
    return 1;
  }
  net::Request r;
  r.method = argv[4];
  if (!r.setTarget(argv[5])) return 2;
  if (argc > 6 && argv[6][0] != '\0')
    r.header.Set("Cookie", std::string("brevant_device=") + argv[6]);
  if (r.method == "SOCKET") {
    int rc = readSocket(**client, argv[5], r.header);
    (*client)->Close();
    return rc;
  }
  if (argc > 7) {
    std::string body = argv[7];
    if (body.starts_with("@")) {
      auto bytes = readFile(body.substr(1));
      if (!bytes) {
        std::fprintf(stderr, "tunnel-probe: %s\n", bytes.error().Message.c_str());
        return 2;
      }
      r.header.Set("Content-Type", "application/octet-stream");
      body = std::move(*bytes);
    } else {
      r.header.Set("Content-Type", "application/json");
    }
    r.header.Set("Content-Length", std::to_string(body.size()));
    r.body = std::make_shared<net::StringBody>(std::move(body));
  }
  auto res = (*client)->Do(ctx, r);
  if (!res) {
    std::fprintf(stderr, "tunnel-probe: %s\n", res.error().Message.c_str());
    return 1;
  }
  auto body = res->body->readAll(size_t{64} << 20);
  if (!body) {
    std::fprintf(stderr, "tunnel-probe: %s\n", body.error().Message.c_str());
    return 1;
  }
  printLine(Value::object({{"status", res->status},
                           {"setCookie", res->header.Get("Set-Cookie")},
                           {"size", static_cast<double>(body->size())},
                           {"sha256", digest(*body)},
                           {"body", body->size() <= kShownBody ? validUTF8(*body) : ""}}));
  (*client)->Close();
  return 0;
}
