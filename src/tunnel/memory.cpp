/*
 * Keeps one message queue per direction, under a mutex and a condition variable that both ends
 * share. A write appends to the peer's queue and waits while it is full; a read takes from the
 * end's own queue and waits while it is empty. Cutting or destroying either end sets one flag,
 * after which the calls of both ends fail.
 */
#include "tunnel/memory.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "tunnel/wait.h"

namespace brevant::tunnel {
namespace {

constexpr std::string_view kClosed = "transport closed";

struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> queue[2];  // queue[i]: messages for end i
  bool cut = false;
};

class End final : public Transport {
 public:
  End(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~End() override { Cut(); }

  Result<std::string> ReadMessage(const Context& ctx) override {
    std::unique_lock lock(s_->mu);
    auto& q = s_->queue[side_];
    auto ready = waitUntil(s_->cv, lock, ctx, [&] { return s_->cut || !q.empty(); });
    if (!ready) return std::unexpected(ready.error());
    // Tested before the queue is used, so messages still unread at the cut are lost.
    if (s_->cut) return fail(std::string(kClosed));
    std::string msg = std::move(q.front());
    q.pop_front();
    // Readers and writers of both directions wait on this one variable, so waking a single waiter
    // could pick one that cannot go on.
    s_->cv.notify_all();
    return msg;
  }

  Result<> WriteMessage(const Context& ctx, std::string_view bytes) override {
    std::unique_lock lock(s_->mu);
    auto& q = s_->queue[1 - side_];
    auto room = waitUntil(s_->cv, lock, ctx, [&] { return s_->cut || q.size() < s_->capacity; });
    if (!room) return room;
    if (s_->cut) return fail(std::string(kClosed));
    q.emplace_back(bytes);
    s_->cv.notify_all();
    return {};
  }

  void Cut() override {
    {
      std::lock_guard lock(s_->mu);
      s_->cut = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
  const int side_;
};

}  // namespace

std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> MemoryPair(size_t capacity) {
  auto s = std::make_shared<Shared>(capacity);
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace brevant::tunnel
