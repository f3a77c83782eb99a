// The state feed's publication on a big store: conversations of 1,000 messages each, one
// message streaming text between publications, with one page connected. Each iteration is
// one publication's feed work as that page receives it: the delta document built and
// written as JSON text (`deltaText`), queued for the page, and taken off the page's queue
// as its writer takes it. With no page connected a publication only
// advances the delta's bookkeeping, which the quiet row times. Measured in process: the
// socket write after it is the same for any store.
//
// The cost should follow what changed, not the size of the store: after the rows, the
// ratio of the 200-conversation row to the 50-conversation one is printed beside its goal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "quiet_app.h"
#include "ratio_reporter.h"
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
  std::shared_ptr<FeedClient> page;  // null when no page is connected
  std::stop_source stop;
  size_t received = 0;  // bytes the page took

  World(int conversations, bool connected) {
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    feed = feedOf(*app);
    Locked lock = app->lock();
    for (int k = 0; k < conversations; ++k) app->store().Sessions.push_back(conversation(k));
    app->store().Sessions[0].set("status", "running");
    feed->publishDelta(lock);  // the first delta tells everything once
    if (connected) {
      page = feed->openFeed(lock, "bench-page");
      lock.unlock();
      take();  // the first "state" document
    }
  }
  ~World() {
    if (page) {
      Locked lock = app->lock();
      feed->closeFeed(lock, page);
    }
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Takes every queued document off the page's queue, as its writer does.
  void take() {
    while (page->waiting() > 0) {
      SocketResult<FeedText> text = page->next(stop.get_token());
      if (!text) std::abort();  // the page was closed: its queue overflowed
      received += (*text)->size();
    }
  }
};

// One assistant message of the working conversation grows by a streamed piece, then one
// publication's feed work runs and the connected page takes its delta.
void BM_StreamingDelta(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)), true);
  App& a = *w.app;
  Value streaming = messages(a.store().Sessions[0]).back();
  const std::string base = filler(1500, 7);
  int n = 0;
  w.received = 0;
  for (auto _ : state) {
    {
      Locked lock = a.lock();
      streaming.set("text", base + std::to_string(++n));
      w.feed->publishDelta(lock);
    }
    w.take();
  }
  state.counters["conversations"] = static_cast<double>(state.range(0));
  state.counters["delta_bytes"] =
      static_cast<double>(w.received) / static_cast<double>(std::max<int64_t>(1, n));
}
BENCHMARK(BM_StreamingDelta)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// A publication with nothing changed, with a page connected (its delta tells only the
// version) and without one (bookkeeping only): the floor every publication pays.
void BM_QuietDelta(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)), state.range(1) != 0);
  App& a = *w.app;
  for (auto _ : state) {
    {
      Locked lock = a.lock();
      w.feed->publishDelta(lock);
    }
    if (w.page) w.take();
  }
}
BENCHMARK(BM_QuietDelta)
    ->ArgNames({"conversations", "page"})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brevant::bench::RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  report.ratio("streaming delta to a page, 200 / 50 conversations", "BM_StreamingDelta/200",
               "BM_StreamingDelta/50", "<= 1.25");
  report.ratio("quiet delta to a page, 200 / 50 conversations",
               "BM_QuietDelta/conversations:200/page:1", "BM_QuietDelta/conversations:50/page:1",
               "");
  benchmark::Shutdown();
  return 0;
}
