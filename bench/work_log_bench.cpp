// The work log on a large history: 200 conversations, each with 5 runs a day for 30 days
// (6,000 entries, 30,000 runs, 90,000 messages). Measures, against their targets:
//   Observe with nothing newly ended ............................ under 0.3 ms
//   a day's 200 entries rebuilt and one save encoded (the lock) .. under 100 ms
//   reading a day: its entries in list order and its report ..... under 10 ms
//   the log for the screen, encoded as the reply ................ under 80 ms
// Summary timers are armed an hour out and never fire; the files are written by the log's
// own writer thread, outside the measured work.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/records/work_log.h"

namespace brevant {
namespace {

constexpr int kConversations = 200;
constexpr int kDays = 30;
constexpr int kRunsPerDay = 5;
constexpr int64_t kFirstDay = 1'772'334'000'000;  // 2026-03-01T03:00:00Z
constexpr int64_t kDayMs = 86'400'000;

std::string at(int day, int minute) {
  return isoMillis(kFirstDay + day * kDayMs + minute * 60'000);
}

Value conversation(int k) {
  std::string id = "conv-" + std::to_string(k);
  Value msgs = Value::array();
  Value runs = Value::array();
  for (int d = 0; d < kDays; ++d) {
    for (int r = 0; r < kRunsPerDay; ++r) {
      int minute = r * 20;
      std::string run = id + "-" + std::to_string(d) + "-" + std::to_string(r);
      double index = static_cast<double>(msgs.size());
      msgs.push(Value::object({{"id", run + "-u"}, {"role", "user"}, {"text", "요청 " + run}}));
      msgs.push(Value::object({{"id", run + "-t"},
                               {"role", "tool"},
                               {"label", "Write"},
                               {"status", "completed"},
                               {"text", R"({"file_path":"/work/project-)" + std::to_string(k) +
                                            "/src/file" + std::to_string(r) + ".go\"}"},
                               {"endedAt", at(d, minute + 5)}}));
      msgs.push(Value::object(
          {{"id", run + "-a"}, {"role", "assistant"}, {"text", "답 " + run + " 끝났습니다."}}));
      runs.push(Value::object({{"id", run},
                               {"startedAt", at(d, minute)},
                               {"endedAt", at(d, minute + 10)},
                               {"messageIndex", index},
                               {"userMessageId", run + "-u"},
                               {"outcome", "completed"}}));
    }
  }
  return Value::object({{"id", id},
                        {"title", "대화 " + std::to_string(k)},
                        {"provider", "claude"},
                        {"cwd", "/work/project-" + std::to_string(k)},
                        {"messages", msgs},
                        {"workRuns", runs}});
}

struct World {
  std::string dir;
  std::unique_ptr<App> app;
  std::unique_ptr<WorkLog> workLog;
  Array conversations;
  std::string day;  // the day rebuilt and read

  World() {
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    WorkLogOptions wo;
    wo.delay = std::chrono::hours(1);
    workLog = std::move(*newWorkLog(*app, dir, wo));
    for (int k = 0; k < kConversations; ++k) conversations.push_back(conversation(k));
    Locked lock = app->lock();
    workLog->Observe(lock, conversations);
    day = localDay(at(kDays / 2, 10));
  }
  ~World() {
    {
      Locked lock = app->lock();
      workLog->Close(lock);
    }
    app->quiesce();
    workLog.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World* w = new World();  // kept for the whole run
  return *w;
}

void BM_ObserveNothingNew(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Locked lock = w.app->lock();
    bool changed = w.workLog->Observe(lock, w.conversations);
    benchmark::DoNotOptimize(changed);
  }
  state.counters["target_ms"] = 0.3;
}
BENCHMARK(BM_ObserveNothingNew)->Unit(benchmark::kMillisecond);

// Each conversation's last run of the day ends again (as a fresh run record in a fresh
// list), so the day's 200 entries are rebuilt from all their runs and the log is encoded.
void BM_RebuildADay(benchmark::State& state) {
  World& w = world();
  const size_t last = (kDays / 2) * kRunsPerDay + kRunsPerDay - 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Value& c : w.conversations) {
      Value runs = Value(Array(c.get("workRuns").asArray()));
      Value again = runs.at(last).clone();
      again.erase("loggedAt");
      runs.editArray()[last] = again;
      c.set("workRuns", runs);
    }
    state.ResumeTiming();
    Locked lock = w.app->lock();
    bool changed = w.workLog->Observe(lock, w.conversations);
    benchmark::DoNotOptimize(changed);
  }
  state.counters["target_ms"] = 100;
}
BENCHMARK(BM_RebuildADay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadADay(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Locked lock = w.app->lock();
    std::vector<Value> ofDay;
    for (const Value& e : w.workLog->List(lock)) {
      if (str(e, "day") == w.day) ofDay.push_back(e);
    }
    std::string report = workLogMarkdown(w.day, {ofDay.rbegin(), ofDay.rend()});
    benchmark::DoNotOptimize(report);
  }
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_ReadADay)->Unit(benchmark::kMillisecond);

void BM_WorkLogForScreen(benchmark::State& state) {
  World& w = world();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    {
      Locked lock = w.app->lock();
      reply = workLogScreenJSON(w.workLog.get(), nullptr, lock);
    }
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["target_ms"] = 80;
}
BENCHMARK(BM_WorkLogForScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
