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
#include "server/core/app.h"
#include "server/flow/progress.h"

namespace brevant {
namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 1000;

std::string filler(size_t n, int seed) {
  static const std::string words =
      "the agent reads src/main.cpp and changes the parser so that 한국어 텍스트도 잘 "
      "보이도록 고칩니다; tests pass after the fix <ok> & done. ";
  std::string s;
  s.reserve(n);
  for (size_t i = static_cast<size_t>(seed) % words.size(); s.size() < n;
       i = (i + 7) % words.size()) {
    s += words[i];
  }
  return s;
}

// One conversation as the agents leave it: user prompts, assistant answers, tool calls
// with output, progress notes; texts of 80 to 320 bytes.
Value conversation(int k) {
  Array msgs;
  msgs.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    std::string at = "2026-03-01T09:" + std::to_string(10 + i % 50) + ":00.000Z";
    switch (i % 5) {
      case 0:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "user"},
                                      {"text", filler(120, i)},
                                      {"clientId", uuid()}}));
        break;
      case 1:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "tool"},
                                      {"label", "Bash"},
                                      {"status", "completed"},
                                      {"text", filler(80, i)},
                                      {"output", filler(300, i)},
                                      {"startedAt", at},
                                      {"endedAt", at}}));
        break;
      case 2:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "progress"},
                                      {"label", "진행 요약"},
                                      {"text", filler(160, i)},
                                      {"streaming", false}}));
        break;
      default:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "assistant"},
                                      {"text", filler(320, i)},
                                      {"streaming", false}}));
    }
  }
  return Value::object({
      {"id", uuid()},
      {"title", "대화 " + std::to_string(k)},
      {"kind", "conversation"},
      {"provider", k % 2 ? "codex" : "claude"},
      {"cwd", "/home/user/coding/project-" + std::to_string(k % 17)},
      {"status", "idle"},
      {"approvals", Value::array()},
      {"createdAt", "2026-03-01T09:00:00.000Z"},
      {"updatedAt", "2026-03-01T09:59:00.000Z"},
      {"settings",
       Value::object({{"model", "default"}, {"effort", ""}, {"permission", "bypassPermissions"}})},
      {"messages", Value(std::move(msgs))},
      {"workRuns", Value::array({Value::object({{"id", uuid()},
                                                {"startedAt", "2026-03-01T09:00:00.000Z"},
                                                {"endedAt", "2026-03-01T09:59:00.000Z"},
                                                {"outcome", "completed"},
                                                {"messageIndex", 0}})})},
  });
}

struct World {
  std::string dir;
  std::unique_ptr<App> app;
  size_t documentBytes = 0;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brevant-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    Config cfg;
    cfg.DataDir = dir;
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    AppOptions o;
    // No publication or delayed save fires while a benchmark runs: the measured work is the
    // hook itself and the explicit saves.
    o.publishDelay = std::chrono::hours(1);
    o.saveDelay = std::chrono::hours(1);
    o.repairs = flowLoadRepairs();
    app = std::move(*newApp(cfg, o));
    app->syncWorkProgress = syncWorkProgress;
    Locked lock = app->lock();
    for (int k = 0; k < kConversations; ++k) app->store->Sessions.push_back(conversation(k));
    // One conversation is working, so its open run is observed on every change.
    app->store->Sessions[0].set("status", "running");
    documentBytes = app->store->encode().size();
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
  Value conv = a.store->Sessions[0];
  std::string lastID = str(messages(conv).back(), "id");
  int n = 0;
  for (auto _ : state) {
    Locked lock = a.lock();
    a.store->Message(lock, conv,
                     Value::object({{"id", lastID}, {"text", "streamed " + std::to_string(++n)}}));
    a.changed(lock);
    Value snapshot = a.store->Snapshot();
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
    std::vector<std::string> pieces = a.store->encodePieces();  // what a save writes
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
    auto r = a.store->Flush(lock);
    if (!r) state.SkipWithError(r.error().Message.c_str());
  }
  state.counters["MB"] = static_cast<double>(w.documentBytes) / 1e6;
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
