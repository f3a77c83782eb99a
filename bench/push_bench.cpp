// Web push's look at the conversations after every publication (`Observe`), which runs
// under the application lock: a store of 1,000-message conversations, a tenth of the
// messages of the Codex ones asking questions (all but one answered), twenty finished runs
// each, and one assistant message streaming text between publications. Its cost must
// follow what changed, not the size of the store: compare the rows for 50 and 200
// conversations. Target: BM_StreamingObserve under 0.5 ms at 200 conversations; the first
// full observation after a start (BM_FirstObservation) is printed beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "large_state.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/core/feed.h"
#include "server/remote/push_events.h"

namespace {

using namespace brevant;

Value pushConversation(int k) {
  Value c = bench::conversation(k);
  Array& runs = c.get("workRuns").editArray();
  for (int r = 0; r < 19; ++r) {
    runs.push_back(Value::object({{"id", uuid()},
                                  {"startedAt", "2026-03-01T09:00:00.000Z"},
                                  {"endedAt", "2026-03-01T09:10:00.000Z"},
                                  {"outcome", r % 4 ? "completed" : "failed"}}));
  }
  c.set("seenAt", "2026-03-01T10:00:00.000Z");
  if (str(c, "provider") == "codex") {
    Array& msgs = c.get("messages").editArray();
    for (size_t i = 3; i < msgs.size(); i += 10) {
      msgs[i].set("questions", Value::array({Value::object({{"question", "어느 쪽?"}})}));
      if (i + 10 < msgs.size()) {
        msgs[i - 3].set("clientId", "question:" + str(msgs[i], "id"));
      }
    }
  }
  return c;
}

struct World {
  std::string dir;
  std::unique_ptr<App> app;
  Feed* feed = nullptr;
  std::unique_ptr<WebPush> push;

  explicit World(int conversations) {
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    feed = feedOf(*app);
    Locked lock = app->lock();
    for (int k = 0; k < conversations; ++k) app->store().Sessions.push_back(pushConversation(k));
    app->store().Sessions[0].set("status", "running");
    feed->publishDelta(lock);
    push = fresh();
    push->Observe(lock, app->store().Sessions, app->store().Devices);
  }
  // Without a key nothing is sent: what is measured is the observation itself.
  std::unique_ptr<WebPush> fresh() {
    WebPushOptions options;
    options.stamp = [this](const Value& c) { return feed->deltas.stamp(c); };
    return std::make_unique<WebPush>(*app, std::move(options));
  }
  ~World() {
    push.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One assistant message of the working conversation grows and is published (not timed);
// then the observation that follows every publication (timed).
void BM_StreamingObserve(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  App& a = *w.app;
  Value streaming = messages(a.store().Sessions[0]).back();
  const std::string base = bench::filler(1500, 7);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Locked lock = a.lock();
    streaming.set("text", base + std::to_string(++n));
    w.feed->publishDelta(lock);
    state.ResumeTiming();
    w.push->Observe(lock, a.store().Sessions, a.store().Devices);
  }
  state.SetLabel("target < 500 us at 200");
}
BENCHMARK(BM_StreamingObserve)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The first observation after a start reads every conversation once.
void BM_FirstObservation(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  App& a = *w.app;
  for (auto _ : state) {
    state.PauseTiming();
    auto push = w.fresh();
    Locked lock = a.lock();
    state.ResumeTiming();
    push->Observe(lock, a.store().Sessions, a.store().Devices);
    state.PauseTiming();
    lock.unlock();
    push.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstObservation)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
