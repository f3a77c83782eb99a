// The tunnel's throughput and per-request cost, host side and client in one process.
//
// Targets: a 100 MB response body through the host side and the client over the in-memory
// transport at 300 MB/s or more of payload on one core (run under `taskset -c 0`), shown as
// a ratio to libsodium's raw ChaCha20-Poly1305 encryption plus decryption of 65,519-byte
// messages (the frames' own size) measured here; the same body over a loopback websocket
// beside it. One small GET through the tunnel: under 1 ms added (median) to calling the
// handler directly.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <future>
#include <string>
#include <thread>

#include "net/server.h"
#include "tunnel/client.h"
#include "tunnel/host.h"
#include "tunnel/memory.h"
#include "tunnel/websocket.h"

namespace {

using namespace brevant;
using namespace std::chrono_literals;

constexpr size_t kBody = 100'000'000;
// Set by BM_RawChaChaPoly and read by reportBody. Benchmarks run in the order they are registered,
// so the raw one has to stay first; when a filter leaves it out, this stays 0 and no ratio is
// shown.
double rawRate = 0;  // bytes per second of the raw cipher, once measured

class BenchHandler final : public net::Handler {
 public:
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    if (r.path == "/big") {
      static const std::string piece(1 << 20, 'b');
      // The last piece is cut to fit: 95 full pieces of 1,048,576 bytes make 99,614,720, and the
      // 96th write sends the remaining 385,280.
      for (size_t sent = 0; sent < kBody; sent += piece.size()) {
        if (!w.Write(std::string_view(piece).substr(0, std::min(piece.size(), kBody - sent)))) {
          return;
        }
      }
      return;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(R"({"paired":true,"admin":false,"screen":"main"})");
  }
};

// Stands in for a connection in the direct baseline: headers are really stored, so the handler's
// Set call is still paid for, while body bytes are dropped.
struct Discard final : net::ResponseWriter {
  net::Headers& Header() override { return h; }
  void WriteHeader(int) override {}
  Result<> Write(std::string_view) override { return {}; }
  Result<> Flush() override { return {}; }
  net::Headers h;
};

// A host side serving the handler and a client on it, over the transport pair.
struct Channel {
  BenchHandler handler;
  std::future<Problem> served;
  std::unique_ptr<tunnel::Client> client;

  explicit Channel(
      std::pair<std::shared_ptr<tunnel::Transport>, std::shared_ptr<tunnel::Transport>> ends) {
    tunnel::KeyPair key = tunnel::GenerateKey();
    // The two handshake sides need each other's messages, so the responder runs on its own thread
    // while this one initiates. Its captures by reference hold because get() returns before the
    // key and the ends go out of scope.
    auto responded =
        std::async(std::launch::async, [&] { return tunnel::Respond({}, ends.second, key); });
    auto caller = tunnel::Initiate({}, ends.first, key.publicKey);
    auto host = responded.get();
    if (!caller || !host) std::abort();
    // The lambda owns the secure channel for as long as Serve runs, but only points at this
    // object's handler, so a Channel must stay where it was built until served is done.
    served = std::async(std::launch::async,
                        [this, sec = std::shared_ptr<tunnel::Secure>(std::move(*host))] {
                          return tunnel::Serve({}, *sec, {.Handler = &handler});
                        });
    client = tunnel::Client::Start(std::move(*caller));
  }
  // The client closes first because that is what lets Serve return; waiting first would block on a
  // connection nobody has ended.
  ~Channel() {
    client->Close();
    served.wait();
  }
};

// Returns the bytes received. A body that breaks off gives a short total instead of an abort here,
// so callers compare it with kBody.
size_t fetchBig(tunnel::Client& c) {
  auto resp = c.Get("/big");
  if (!resp) {
    std::fprintf(stderr, "request failed: %s\n", resp.error().Message.c_str());
    std::abort();
  }
  // Shared by all calls, so only one fetch may run at a time.
  static char buf[1 << 16];
  size_t total = 0;
  for (;;) {
    auto n = resp->body->read(buf, sizeof buf);
    if (!n)
      std::fprintf(stderr, "body failed after %zu bytes: %s\n", total, n.error().Message.c_str());
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

void BM_RawChaChaPoly(benchmark::State& state) {
  // A positive result means the library was already initialised; only a negative one is a failure.
  if (sodium_init() < 0) std::abort();
  // The sealed buffer has 16 more bytes for the Poly1305 tag, 65,535 in all.
  std::string plain(65519, 'p'), sealed(65519 + 16, '\0'), opened(65519, '\0');
  unsigned char key[32] = {1}, nonce[12] = {0};
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                              reinterpret_cast<const unsigned char*>(plain.data()),
                                              plain.size(), nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(opened.data()), &n, nullptr,
            reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0, nonce,
            key) != 0) {
      std::abort();
    }
    // Changed only after the decryption, which needs the nonce the message was sealed with.
    ++nonce[0];
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  // Payload counts once though it is both encrypted and decrypted, matching a tunnel body that is
  // sealed at one end and opened at the other. 1,000 rounds in 0.05 s give about 1,310 MB/s.
  rawRate = static_cast<double>(state.iterations()) * 65519 / seconds;
  state.counters["raw_MB_per_s"] = rawRate / 1e6;
}
BENCHMARK(BM_RawChaChaPoly)->Unit(benchmark::kMicrosecond);

// Three bodies in 0.75 s give 400 MB/s; against a raw rate of 1,000 MB/s the ratio is 0.4.
void reportBody(benchmark::State& state, double seconds) {
  double rate = static_cast<double>(kBody) * static_cast<double>(state.iterations()) / seconds;
  state.counters["payload_MB_per_s"] = rate / 1e6;
  state.counters["target_MB_per_s"] = 300;
  if (rawRate > 0) state.counters["ratio_to_raw"] = rate / rawRate;
}

void BM_BodyInMemory(benchmark::State& state) {
  // Built outside the loop, so the handshake is not part of the measured time.
  Channel ch(tunnel::MemoryPair());
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (fetchBig(*ch.client) != kBody) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  reportBody(state, seconds);
}
// Real time is used because the host side works on other threads, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_BodyInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The host side behind a loopback listener; the client dials it.
class Listener final : public net::Handler {
 public:
  Listener() {
    // Port 0 lets the system pick a free port, which address() then reads back.
    server_ = std::move(*net::Server::Listen("127.0.0.1", 0));
    serving_ = std::thread([this] { server_->Serve(*this); });
  }
  // Closing the server makes Serve return so the join can finish; a thread still joinable when
  // destroyed would end the process.
  ~Listener() override {
    server_->Close();
    serving_.join();
  }
  // Takes the connection over from HTTP, upgrades it to a websocket, answers the handshake and
  // then serves the tunnel within this same call. A step that fails just returns, and the client
  // sees its connect or request fail.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    auto conn = w.Hijack();
    if (!conn) return;
    auto ws =
        net::AcceptMessageSocket(std::move(*conn), r, {.readLimit = tunnel::kWebSocketReadLimit});
    if (!ws) return;
    auto sec = tunnel::Respond({}, std::make_shared<tunnel::WebSocket>(std::move(*ws)), key);
    if (sec) (void)tunnel::Serve({}, **sec, {.Handler = &handler});
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  tunnel::KeyPair key = tunnel::GenerateKey();
  BenchHandler handler;

 private:
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

void BM_BodyWebSocket(benchmark::State& state) {
  // Declared before the client, so it is destroyed after it and the server outlives the
  // connection.
  Listener l;
  auto client = tunnel::Connect(tunnel::Context{}.within(10s), l.address(), "pc", l.key.publicKey);
  if (!client) std::abort();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (fetchBig(**client) != kBody) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  reportBody(state, seconds);
  (*client)->Close();
}
BENCHMARK(BM_BodyWebSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The baseline for the small GETs: building the request and parsing its target are timed along
// with the handler. The tunnel's added cost is the median of a tunnel benchmark minus this one's.
void BM_SmallGetDirect(benchmark::State& state) {
  BenchHandler h;
  for (auto _ : state) {
    net::Request r;
    r.method = "GET";
    (void)r.setTarget("/api/hello");
    Discard w;
    h.ServeHTTP(w, r);
  }
}
BENCHMARK(BM_SmallGetDirect)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void smallGets(benchmark::State& state, tunnel::Client& c) {
  for (auto _ : state) {
    auto resp = c.Get("/api/hello");
    if (!resp || resp->body->readAll(1000)->empty()) std::abort();
  }
  // A fixed 1,000 µs, the 1 ms target, shown for comparison; nothing here checks it.
  state.counters["target_added_us"] = 1000;
}

void BM_SmallGetInMemory(benchmark::State& state) {
  Channel ch(tunnel::MemoryPair());
  smallGets(state, *ch.client);
}
// Five repetitions reported only as aggregates, which include the median the target is stated in.
BENCHMARK(BM_SmallGetInMemory)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_SmallGetWebSocket(benchmark::State& state) {
  Listener l;
  auto client = tunnel::Connect(tunnel::Context{}.within(10s), l.address(), "pc", l.key.publicKey);
  if (!client) std::abort();
  smallGets(state, **client);
  (*client)->Close();
}
BENCHMARK(BM_SmallGetWebSocket)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
