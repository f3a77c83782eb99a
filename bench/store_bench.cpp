// The application object and the store under a large state: 200 conversations with 1,000
// messages each. Measures (1) one `changed` plus the publication-ready snapshot after a
// one-message change, and (2) a full save of the store (encode + write + fsync + rename),
// with the encode alone beside it. The publication and the delayed save never fire during
// the run; the feed's own delta is not part of (1).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "large_state.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/flow/progress.h"

namespace brevant {
namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 1000;

struct World {
  std::string dir;
  std::unique_ptr<App> app;
  size_t documentBytes = 0;

  World() {
    dir = bench::benchFolder();
    AppOptions o;
    // No publication or delayed save fires while a benchmark runs: the measured work is the
    // hook itself and the explicit saves.
    o.repairs = flowLoadRepairs({});
    o.syncWorkProgress = syncWorkProgress;
    app = bench::quietApp(dir, std::move(o));
    Locked lock = app->lock();
    for (int k = 0; k < kConversations; ++k)
      app->store().Sessions.push_back(bench::conversation(k, kMessages));
    // One conversation is working, so its open run is observed on every change.
    app->store().Sessions[0].set("status", "running");
    documentBytes = app->store().encode().size();
  }
  ~World() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World* w = new World();  // kept for the whole run
  return *w;
}

// A streamed assistant line lands in the working conversation's last message (a merge by
// id, scanning its 1,000 messages), then the hook runs and the publication's snapshot is
// taken.
void BM_ChangedAfterOneMessage(benchmark::State& state) {
  World& w = world();
  App& a = *w.app;
  Value conv = a.store().Sessions[0];
  std::string lastID = str(messages(conv).back(), "id");
  int n = 0;
  for (auto _ : state) {
    Locked lock = a.lock();
    a.store().Message(lock, conv,
                      Value::object({{"id", lastID}, {"text", "streamed " + std::to_string(++n)}}));
    a.changed(lock);
    Value snapshot = a.store().Snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["conversations"] = kConversations;
  state.counters["messages"] = kConversations * kMessages;
}
BENCHMARK(BM_ChangedAfterOneMessage)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
  World& w = world();
  App& a = *w.app;
  for (auto _ : state) {
    Locked lock = a.lock();
    DocumentPieces pieces = a.store().encodePieces();  // what a save writes
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["MB"] = static_cast<double>(w.documentBytes) / 1e6;
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullSave(benchmark::State& state) {
  World& w = world();
  App& a = *w.app;
  for (auto _ : state) {
    Locked lock = a.lock();
    auto r = a.store().Flush(lock);
    if (!r) state.SkipWithError(r.error().Message.c_str());
  }
  state.counters["MB"] = static_cast<double>(w.documentBytes) / 1e6;
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
