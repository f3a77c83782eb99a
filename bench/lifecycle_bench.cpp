// The handoff watcher and the family delete on a large store. 5,000 conversations of 200
// messages, each with an ended work run and none with a handoff pending: the watcher's pass
// (BM_WatchHandoffs) against the work-run pass of the same change (BM_SyncWorkProgress);
// target: the watcher adds under 10% to that pass. A 500-member family with 20 uploaded
// files per member: deleteFamily (BM_DeleteFamily) holds the lock under 20 ms besides the
// save; the figure includes the save of the state that remains, which here is small.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/core/conversation.h"
#include "server/core/one_shot.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/handoff.h"
#include "server/flow/lifecycle.h"
#include "server/flow/progress.h"
#include "server/workspace/attachments.h"
#include "server/workspace/work_copies.h"

namespace brevant {
namespace {

constexpr int kConversations = 5000;
constexpr int kMessages = 200;
constexpr int kFamily = 500;
constexpr int kUploads = 20;

// The flow's Claude questions: nothing measured here asks one.
class NoQuestions final : public ClaudeQuestions {
 public:
  std::vector<std::string> args(std::string_view, std::string_view) const override { return {}; }
  Result<std::string> ask(const std::string&, const std::string&, const std::string&,
                          const std::string&, Duration, std::stop_token) override {
    return fail("no questions in the benchmark");
  }
};

struct World {
  std::string dir;
  NoQuestions questions;
  std::unique_ptr<App> app;
  std::unique_ptr<Attachments> attachments;
  std::unique_ptr<WorkCopies> workCopies;
  std::unique_ptr<ConversationFlow> flow;

  World() {
    dir = bench::benchFolder();
    app = bench::quietApp(dir);
    attachments = newAttachments(*app);
    workCopies = newWorkCopies();
    flow = newFlow(*app, *attachments, *workCopies, questions);
    Locked lock = app->lock();
    app->observeChanges(lock, [this](Locked& held) { flow->schedule(held); });
  }
  ~World() {
    app->quiesce();
    flow.reset();
    workCopies.reset();
    attachments.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Idle conversations of many messages whose last run ended completed.
  void conversations(Locked&) {
    const std::string at = nowISO();
    for (int k = 0; k < kConversations; ++k) {
      Value list = Value::array();
      for (int i = 0; i < kMessages; ++i) {
        list.push(Value::object({{"id", bench::numbered("m", i)},
                                 {"role", i % 2 == 0 ? "user" : "assistant"},
                                 {"text", bench::numbered("message ", i)},
                                 {"at", at}}));
      }
      app->store().Sessions.push_back(Value::object(
          {{"id", bench::numbered("c", k)},
           {"status", "idle"},
           {"messages", list},
           {"workRuns", Value::array({Value::object({{"id", "r"},
                                                     {"startedAt", at},
                                                     {"endedAt", at},
                                                     {"outcome", "completed"},
                                                     {"messageIndex", kMessages - 2}})})}}));
    }
  }
};

void BM_SyncWorkProgress(benchmark::State& state) {
  World w;
  Locked lock = w.app->lock();
  w.conversations(lock);
  for (auto _ : state) {
    const std::string now = nowISO();
    for (const Value& c : w.app->store().Sessions) syncWorkProgress(c, now);
  }
}
BENCHMARK(BM_SyncWorkProgress)->Unit(benchmark::kMillisecond);

// Arg 0: no handoff pending (after the first walk found none, a pass walks nothing).
// Arg 1: one running conversation's memo request pending, so every pass walks the store.
void BM_WatchHandoffs(benchmark::State& state) {
  World w;
  Handoffs watcher(*w.flow);
  Locked lock = w.app->lock();
  w.conversations(lock);
  if (state.range(0) == 1) {
    Value c = w.app->store().Sessions.back();
    c.set("status", "running");
    c.set("handoff", Value::object({{"status", "writing"}, {"clientId", "handoff:x"}}));
  }
  for (auto _ : state) watcher.watch(lock);
  state.counters["target_pct_of_sync"] = 10;
  lock.unlock();
}
BENCHMARK(BM_WatchHandoffs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DeleteFamily(benchmark::State& state) {
  World w;
  auto& uploads = static_cast<AttachmentStore&>(*w.attachments);
  for (auto _ : state) {
    state.PauseTiming();
    Locked lock = w.app->lock();
    Value root;
    for (int k = 0; k < kFamily; ++k) {
      const std::string id = uuid();
      Value c = Value::object({{"id", id}, {"status", "idle"}});
      if (k > 0) c.set("parentId", str(w.app->store().Sessions[(k - 1) / 2], "id"));
      w.app->store().Sessions.push_back(c);
      if (k == 0) root = c;
      for (int f = 0; f < kUploads; ++f) {
        const std::string folder = uploads.directory() + "/" + id + bench::numbered("/a", f);
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/file.txt") << "bytes";
      }
    }
    state.ResumeTiming();
    auto deleted = deleteFamily(*w.app, *w.attachments, lock, root, busyTest(*w.app, lock));
    state.PauseTiming();
    if (!deleted || !w.app->store().Sessions.empty()) state.SkipWithError("delete failed");
    lock.unlock();
    state.ResumeTiming();
  }
  state.counters["target_ms"] = 20;
}
BENCHMARK(BM_DeleteFamily)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
