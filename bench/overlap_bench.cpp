// The same-file overlap watcher on 200 conversations: one running conversation with 5,000
// Write/Edit tool messages (5,000 files) in its last 30 minutes, another in the same folder
// that edited 500 of those files, and 198 others with a few recent edits each in folders of
// their own. Targets: a pass with a warm path cache under 10 ms, with a cold cache under
// 40 ms, time linear in the recent tool messages (the per-message figure stays flat as the
// running conversation's edits grow), and a pass with nothing new changes no conversation
// (the counter `changedConversations` is 0). A pass for a change that appended one edit to
// the running conversation and named it reads that conversation's edits of the last 30
// minutes and none of the other conversations.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/flow/overlap.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

constexpr int kConversations = 200;
constexpr int kFiles = 5000;
constexpr int kShared = 500;
const TimePoint kNow = *parseISO("2026-03-01T10:00:00Z");

Value edit(const std::string& id, const std::string& path, TimePoint at, bool writes) {
  return Value::object({{"id", id},
                        {"role", "tool"},
                        {"label", writes ? "Write" : "Edit"},
                        {"status", "completed"},
                        {"text", "{\"file_path\":\"" + path + "\",\"content\":\"x\"}"},
                        {"at", isoTime(at)}});
}

struct World {
  std::string dir;
  ManualClock clk{kNow};
  std::unique_ptr<ScopedClock> scoped;
  std::unique_ptr<App> app;

  // files: the running conversation's edits (one file each).
  explicit World(int files) {
    scoped = std::make_unique<ScopedClock>(clk);
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    Locked lock = app->lock();
    for (int k = 0; k < kConversations; ++k) {
      Value c = Value::object({{"id", bench::numbered("c", k)},
                               {"title", bench::numbered("conversation ", k)},
                               {"status", "idle"},
                               {"cwd", k < 2 ? "/work/app" : bench::numbered("/work/p", k)}});
      Value list = Value::array();
      if (k == 0) {
        c.set("status", "running");
        c.set("workRuns",
              Value::array({Value::object({{"id", "r1"}, {"startedAt", isoTime(kNow - 29min)}})}));
        for (int i = 0; i < files; ++i) {
          list.push(edit(bench::numbered("m0-", i), bench::numbered("src/f", i) + ".txt",
                         kNow - 25min + std::chrono::milliseconds(i * 250), i % 2 == 0));
        }
      } else if (k == 1) {
        for (int i = 0; i < kShared; ++i) {
          list.push(edit(bench::numbered("m1-", i),
                         "/work/app/src/f" + std::to_string(i * 10) + ".txt",
                         kNow - 28min + std::chrono::seconds(i), true));
        }
      } else {
        for (int i = 0; i < 3; ++i) {
          list.push(
              edit(bench::numbered("m", k) + bench::numbered("-", i), "a.txt", kNow - 5min, true));
        }
      }
      c.set("messages", list);
      app->store().Sessions.push_back(c);
    }
  }
  ~World() {
    app.reset();
    scoped.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_WatchWarm(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  World w(files);
  Overlaps watcher(*w.app);
  {
    Locked lock = w.app->lock();
    watcher.watch(lock);  // fills the path cache
  }
  int changed = 0;
  for (auto _ : state) {
    Locked lock = w.app->lock();
    std::vector<Value> before;
    state.PauseTiming();
    for (const Value& c : w.app->store().Sessions) before.push_back(c.get("fileOverlaps"));
    state.ResumeTiming();
    watcher.watch(lock);
    state.PauseTiming();
    for (size_t i = 0; i < before.size(); ++i) {
      Value now = w.app->store().Sessions[i].get("fileOverlaps");
      changed += !(now.isNull() && before[i].isNull()) && !now.sameObj(before[i]);
    }
    state.ResumeTiming();
  }
  const double toolMessages = files + kShared + 3.0 * (kConversations - 2);
  state.counters["changedConversations"] = changed;
  state.counters["perToolMessage"] = benchmark::Counter(
      toolMessages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["target_ms"] = files == kFiles ? 10 : 0;
}
BENCHMARK(BM_WatchWarm)->Arg(1250)->Arg(2500)->Arg(kFiles)->Unit(benchmark::kMillisecond);

// A pass for a change that appended one edit to the running conversation and named it: the
// time follows that conversation's recent edits, not the other conversations.
void BM_WatchOneAppended(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  Overlaps watcher(*w.app);
  {
    Locked lock = w.app->lock();
    watcher.watch(lock);
  }
  Value running = w.app->store().Sessions[0];
  int i = 0;
  for (auto _ : state) {
    Locked lock = w.app->lock();
    state.PauseTiming();
    arr(running, "messages")
        .push(edit(bench::numbered("n", i), bench::numbered("src/new", i) + ".txt", kNow, true));
    ++i;
    state.ResumeTiming();
    Changes changes;
    changes.add(running);
    watcher.watchChanges(lock, changes);
  }
}
BENCHMARK(BM_WatchOneAppended)->Arg(1250)->Arg(kFiles)->Unit(benchmark::kMicrosecond);

void BM_WatchCold(benchmark::State& state) {
  World w(kFiles);
  for (auto _ : state) {
    state.PauseTiming();
    auto watcher = std::make_unique<Overlaps>(*w.app);
    state.ResumeTiming();
    {
      Locked lock = w.app->lock();
      watcher->watch(lock);
    }
    state.PauseTiming();
    watcher.reset();
    state.ResumeTiming();
  }
  state.counters["target_ms"] = 40;
}
BENCHMARK(BM_WatchCold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
