// The state feed's publication on a big store: conversations of 1,000 messages each, one
// message streaming text between publications, and one page connected. Each iteration is
// one publication's feed work as that page receives it: the delta built and written as JSON
// text, queued for the page and taken from its queue by the page's writer. Its cost should
// follow what changed, not the size of the store: compare the rows for 50 and 200
// conversations (target: 200 at most 1.25x 50).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/core/feed.h"

namespace {

using namespace brevant;

constexpr int kMessages = 1000;

std::string filler(size_t n, int seed) {
  static const char* words[] = {"함수를",
                                "수정했습니다",
                                "the",
                                "build",
                                "테스트가",
                                "통과합니다",
                                "src/server/core/app.cpp",
                                "x < y && y > z"};
  std::string s;
  for (int i = seed; s.size() < n; ++i) {
    s += words[i % 8];
    s += ' ';
  }
  return s;
}

Value conversation(int k) {
  Array msgs;
  msgs.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    std::string at = "2026-03-01T09:" + std::to_string(10 + i % 50) + ":00.000Z";
    if (i % 3 == 1) {
      msgs.push_back(Value::object({{"id", uuid()},
                                    {"at", at},
                                    {"role", "tool"},
                                    {"label", "Bash"},
                                    {"status", "completed"},
                                    {"text", filler(80, i)},
                                    {"output", filler(300, i)}}));
    } else {
      msgs.push_back(Value::object({{"id", uuid()},
                                    {"at", at},
                                    {"role", i % 3 ? "assistant" : "user"},
                                    {"text", filler(320, i)},
                                    {"streaming", false}}));
    }
  }
  return Value::object({
      {"id", uuid()},
      {"title", "대화 " + std::to_string(k)},
      {"provider", k % 2 ? "codex" : "claude"},
      {"cwd", "/home/user/coding/project-" + std::to_string(k % 17)},
      {"status", "idle"},
      {"approvals", Value::array()},
      {"createdAt", "2026-03-01T09:00:00.000Z"},
      {"updatedAt", "2026-03-01T09:59:00.000Z"},
      {"settings", Value::object({{"model", "default"}, {"permission", "bypassPermissions"}})},
      {"messages", Value(std::move(msgs))},
  });
}

struct World {
  std::string dir;
  std::unique_ptr<App> app;
  Feed* feed = nullptr;
  std::shared_ptr<FeedClient> page;

  explicit World(int conversations) {
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    feed = feedOf(*app);
    Locked lock = app->lock();
    for (int k = 0; k < conversations; ++k) app->store->Sessions.push_back(conversation(k));
    app->store->Sessions[0].set("status", "running");
    feed->publishDelta(lock);  // the first delta tells everything once
    page = feed->openFeed(lock, "bench-page");
    lock.unlock();
    (void)receive();  // the whole state
  }
  // The next text the page's writer takes.
  size_t receive() {
    auto text = page->next(std::stop_token());
    if (!text) std::abort();
    return (*text)->size();
  }
  ~World() {
    {
      Locked lock = app->lock();
      feed->closeFeed(lock, page);
    }
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One assistant message of the working conversation grows by a streamed piece, then one
// publication's feed work runs.
void BM_StreamingDelta(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  App& a = *w.app;
  Value streaming = messages(a.store->Sessions[0]).back();
  const std::string base = filler(1500, 7);
  int n = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    {
      Locked lock = a.lock();
      streaming.set("text", base + std::to_string(++n));
      w.feed->publishDelta(lock);
    }
    bytes = w.receive();
  }
  state.counters["conversations"] = static_cast<double>(state.range(0));
  state.counters["deltaBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StreamingDelta)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// A publication with nothing changed: the floor every publication pays.
void BM_QuietDelta(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  App& a = *w.app;
  for (auto _ : state) {
    {
      Locked lock = a.lock();
      w.feed->publishDelta(lock);
    }
    (void)w.receive();
  }
}
BENCHMARK(BM_QuietDelta)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
