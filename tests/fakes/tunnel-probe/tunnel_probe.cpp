// A caller through the relay for the whole-program tests: opens a tunnel to a host with
// src/tunnel's client, sends one request and prints the answer as one JSON line
// {"status", "setCookie", "body"}.
//
//   tunnel-probe RELAY HOST_ID HOST_KEY METHOD PATH [DEVICE_TOKEN [JSON_BODY]]
#include <chrono>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "tunnel/websocket.h"

using namespace brevant;
using namespace std::chrono_literals;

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
  if (argc > 7) {
    r.header.Set("Content-Type", "application/json");
    r.body = std::make_shared<net::StringBody>(argv[7]);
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
  Value out = Value::object({{"status", res->status},
                             {"setCookie", res->header.Get("Set-Cookie")},
                             {"body", validUTF8(*body)}});
  std::printf("%s\n", stringify(out).c_str());
  (*client)->Close();
  return 0;
}
