// Fuzzes the tunnel's frames: the frame reader and the records some payloads carry, and the
// host side acting on a caller's frames. The input is a list of frames, each a two-byte
// big-endian length and that many bytes. Every frame is decoded, and must encode back to
// the same bytes; its payload goes through each record reader. Then the frames are sent
// one after the other, encrypted, to a host end served over an in-memory channel with an
// echoing handler and socket opener; a final ping's pong shows that the host acted on all
// of them. Nothing may throw, crash or hang, and the channel must end once cut.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "net/http.h"
#include "tunnel/frame.h"
#include "tunnel/host.h"
#include "tunnel/memory.h"
#include "tunnel/secure.h"

namespace {

using namespace brevant;
using namespace std::chrono_literals;

// Frames sent to the host at most; a small stream bound so the limits are reached.
constexpr size_t kMaxFrames = 64;
constexpr int kStreams = 4;
constexpr size_t kSocketMessage = 4096;
constexpr std::string_view kLastPing = "last ping";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tunnel_frame: %s\n", what);
    std::abort();
  }
}

// Reads what it is sent, up to a bound, and answers with it.
class Echo final : public net::Handler {
 public:
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    std::string got;
    if (r.body) {
      char buf[4096];
      while (got.size() < 65536) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " " + r.target + " " + got);
  }
};

// A socket that answers every message with itself, until closed.
class EchoSocket final : public Socket {
 public:
  SocketResult<> Close(int code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = CloseError{code, std::string(reason)};
    cv_.notify_all();
    return {};
  }
  SocketResult<std::string> Read(std::stop_token ctx) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx, [&] { return !inbox_.empty() || closed_; })) {
      return std::unexpected(SocketError::cancelled());
    }
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    return std::unexpected(SocketError::close(closed_->Code, closed_->Reason));
  }
  SocketResult<> Write(std::stop_token, std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(SocketError::close(closed_->Code, closed_->Reason));
    if (text == "close") {
      closed_ = CloseError{1008, "asked to"};
    } else if (inbox_.size() < 8) {
      inbox_.emplace_back(text);
    }
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> inbox_;
  std::optional<CloseError> closed_;
};

class Opener final : public SocketOpener {
 public:
  Result<std::unique_ptr<Socket>> OpenSocket(std::stop_token, std::string_view path,
                                             const SocketHeaders&) override {
    if (path == "/refused") return fail("refused");
    return std::make_unique<EchoSocket>();
  }
};

// The frames of the input: each a two-byte length and its bytes (what is left, when the
// input ends first).
std::vector<std::string> framesOf(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= size && out.size() < kMaxFrames) {
    size_t n = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    out.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return out;
}

void readRecords(const std::string& bytes) {
  auto f = tunnel::decodeFrame(bytes);
  check(f.has_value() == (bytes.size() >= tunnel::kFrameHeader), "short frames are refused");
  if (!f) return;
  check(tunnel::encodeFrame(f->kind, f->stream, f->payload) == bytes, "frames encode back");
  if (auto h = tunnel::parseRequestHead(f->payload)) {
    check(tunnel::parseRequestHead(tunnel::toJSON(*h)).has_value(), "request heads read back");
  }
  if (auto h = tunnel::parseResponseHead(f->payload)) {
    check(tunnel::parseResponseHead(tunnel::toJSON(*h)).has_value(), "response heads read back");
  }
  if (auto h = tunnel::parseSocketHead(f->payload)) {
    check(tunnel::parseSocketHead(tunnel::toJSON(*h)).has_value(), "socket heads read back");
  }
  if (auto c = tunnel::parseSocketClose(f->payload)) {
    check(tunnel::parseSocketClose(tunnel::toJSON(*c)).has_value(), "closes read back");
  }
  std::string why = tunnel::parseReset(f->payload);
  check(tunnel::parseReset(tunnel::resetJSON(why)) == why, "resets read back");
}

const tunnel::KeyPair& hostKey() {
  static const tunnel::KeyPair key = tunnel::GenerateKey();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> frames = framesOf(data, size);
  for (const auto& f : frames) readRecords(f);

  auto [callerEnd, hostEnd] = tunnel::MemoryPair();
  auto responded = std::async(std::launch::async, [&, end = hostEnd] {
    return tunnel::Respond(tunnel::Context{}.within(60s), end, hostKey());
  });
  auto caller = tunnel::Initiate(tunnel::Context{}.within(60s), callerEnd, hostKey().publicKey);
  auto host = responded.get();
  check(caller.has_value() && host.has_value(), "the handshake succeeds");

  Echo handler;
  Opener opener;
  std::stop_source channel;
  auto served = std::async(std::launch::async, [&] {
    return tunnel::Serve(tunnel::Context::on(channel.get_token()), **host,
                         {.Handler = &handler,
                          .Sockets = &opener,
                          .MaxStreams = kStreams,
                          .MaxSocketMessage = kSocketMessage});
  });
  // Takes the host's frames, so that it never waits for room, until the last pong.
  std::promise<void> ponged;
  std::thread drain([&] {
    bool seen = false;
    for (;;) {
      auto msg = (*caller)->Read({});
      if (!msg) break;
      auto f = tunnel::decodeFrame(*msg);
      check(f.has_value(), "the host sends whole frames");
      if (!seen && f->kind == tunnel::pongFrame && f->payload == kLastPing) {
        seen = true;
        ponged.set_value();
      }
    }
    if (!seen) ponged.set_value();
  });
  for (const auto& f : frames) {
    // A short frame ends the channel; the reader above has had it.
    if (f.size() < tunnel::kFrameHeader || f.size() > tunnel::kMaxFrame) continue;
    if (!(*caller)->Write(tunnel::Context{}.within(60s), f)) break;
  }
  (void)(*caller)->Write(tunnel::Context{}.within(60s),
                         tunnel::encodeFrame(tunnel::pingFrame, 0, kLastPing));
  auto pong = ponged.get_future();
  while (pong.wait_for(100ms) != std::future_status::ready) {
    if (served.wait_for(0s) == std::future_status::ready) break;
  }
  callerEnd->Cut();
  (void)served.get();
  drain.join();
  return 0;
}
