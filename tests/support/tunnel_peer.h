// Test helpers for the tunnel: a channel over an in-memory transport pair whose one end a
// test drives frame by frame (a raw caller or a raw host), and small handlers and sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/socket.h"
#include "net/http.h"
#include "tunnel/frame.h"
#include "tunnel/memory.h"
#include "tunnel/noise.h"
#include "tunnel/secure.h"

namespace brevant::testing {

using namespace std::chrono_literals;

// Both ends of one secure channel; `raw` is the end the test drives.
struct SecurePair {
  tunnel::KeyPair key = tunnel::GenerateKey();
  std::shared_ptr<tunnel::Transport> callerEnd, hostEnd;
  std::unique_ptr<tunnel::Secure> caller, host;

  explicit SecurePair(size_t capacity = 1024) {
    std::tie(callerEnd, hostEnd) = tunnel::MemoryPair(capacity);
    auto responded =
        std::async(std::launch::async, [&] { return tunnel::Respond({}, hostEnd, key); });
    auto initiated = tunnel::Initiate({}, callerEnd, key.publicKey);
    auto responder = responded.get();
    if (!initiated || !responder) {
      ADD_FAILURE() << "handshake failed";
      return;
    }
    caller = std::move(*initiated);
    host = std::move(*responder);
  }
};

// One end of a channel driven frame by frame.
class RawEnd {
 public:
  explicit RawEnd(tunnel::Secure& s) : s_(s) {}

  void send(uint8_t kind, uint32_t id, std::string_view payload = {}) {
    ASSERT_TRUE(s_.Write({}, tunnel::encodeFrame(kind, id, payload)).has_value());
  }
  // The next frame, waiting up to a generous limit; a failed read gives kind 0 and the
  // error text as payload.
  tunnel::Frame next(std::chrono::milliseconds limit = 10s) {
    auto msg = s_.Read(tunnel::Context{}.within(limit));
    if (!msg) return tunnel::Frame{0, 0, msg.error().Message};
    return tunnel::decodeFrame(*msg).value_or(tunnel::Frame{});
  }
  // The next frame that is not a socket piece or body piece of another stream.
  tunnel::Frame nextFor(uint32_t id) {
    for (;;) {
      tunnel::Frame f = next();
      if (f.kind == 0 || f.stream == id) return f;
    }
  }

 private:
  tunnel::Secure& s_;
};

// A handler made of a function.
class FnHandler final : public net::Handler {
 public:
  explicit FnHandler(std::function<void(net::ResponseWriter&, net::Request&)> fn)
      : fn_(std::move(fn)) {}
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override { fn_(w, r); }

 private:
  std::function<void(net::ResponseWriter&, net::Request&)> fn_;
};

// A socket whose far side the test plays: `toPeer` queues what Read returns, `written`
// keeps what was written, `end` makes Read fail with the error.
class QueueSocket final : public Socket {
 public:
  SocketResult<> Close(int code, std::string_view reason) override {
    std::lock_guard lock(mu);
    closes.emplace_back(code, std::string(reason));
    if (!ending) ending = SocketError::failure("closed");
    cv.notify_all();
    return {};
  }
  SocketResult<std::string> Read(std::stop_token ctx) override {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, ctx, [&] { return !toPeer.empty() || ending; })) {
      return std::unexpected(SocketError::cancelled());
    }
    if (!toPeer.empty()) {
      std::string m = std::move(toPeer.front());
      toPeer.pop_front();
      return m;
    }
    return std::unexpected(*ending);
  }
  SocketResult<> Write(std::stop_token, std::string_view text) override {
    std::lock_guard lock(mu);
    written.emplace_back(text);
    cv.notify_all();
    return {};
  }
  void push(std::string m) {
    std::lock_guard lock(mu);
    toPeer.push_back(std::move(m));
    cv.notify_all();
  }
  void end(SocketError e) {
    std::lock_guard lock(mu);
    ending = std::move(e);
    cv.notify_all();
  }
  bool waitWritten(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return written.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> toPeer;
  std::vector<std::string> written;
  std::vector<std::pair<int, std::string>> closes;
  std::optional<SocketError> ending;
};

// A QueueSocket the test keeps while the host side holds this.
class SharedSocket final : public Socket {
 public:
  explicit SharedSocket(std::shared_ptr<QueueSocket> s) : s_(std::move(s)) {}
  SocketResult<> Close(int code, std::string_view reason) override {
    return s_->Close(code, reason);
  }
  SocketResult<std::string> Read(std::stop_token ctx) override { return s_->Read(ctx); }
  SocketResult<> Write(std::stop_token ctx, std::string_view text) override {
    return s_->Write(ctx, text);
  }

 private:
  std::shared_ptr<QueueSocket> s_;
};

// Opens QueueSockets for the feed ("/ws", or "/ws?list=1" for the list first) and keeps them
// for the test.
class QueueOpener final : public SocketOpener {
 public:
  Result<std::unique_ptr<Socket>> OpenSocket(std::stop_token, std::string_view path,
                                             const SocketHeaders& headers) override {
    if (path != "/ws" && path != "/ws?list=1") return fail(ErrorKind::Invalid, "Invalid path");
    auto s = std::make_shared<QueueSocket>();
    std::lock_guard lock(mu);
    opened.push_back(s);
    lastHeaders = headers;
    lastPath = path;
    cv.notify_all();
    return std::make_unique<SharedSocket>(s);
  }
  std::shared_ptr<QueueSocket> waitOpened(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return opened.size() >= n; })) return nullptr;
    return opened[n - 1];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<QueueSocket>> opened;
  SocketHeaders lastHeaders;
  std::string lastPath;
};

}  // namespace brevant::testing
