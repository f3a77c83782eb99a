// The rewind point and the restart context. (1) The cutting point in a Claude transcript of
// 100,000 rows (about 80 MB) read from disk, beside reading and parsing the file alone:
// target under 1.2x of it, and near-linear in rows (25,000, 50,000 and 100,000 rows are
// measured). (2) The hidden context of a restart from a conversation whose earlier messages
// make 1,000,000 UTF-16 code units of context JSON, built under the application lock:
// target under 30 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/text.h"
#include "quiet_app.h"
#include "server/agents/claude_history.h"
#include "server/core/app.h"
#include "server/flow/rewind.h"
#include "server/workspace/attachments.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;

// A transcript of alternating prompts and answers of about 800 bytes each; the last prompt
// is the edited one ("the edited question"), which no other prompt starts like.
struct Transcripts {
  std::string dir = bench::benchFolder();
  std::map<int, std::string> files;

  const std::string& of(int rows) {
    auto it = files.find(rows);
    if (it != files.end()) return it->second;
    std::string path = dir + "/t" + std::to_string(rows) + ".jsonl";
    std::ofstream out(path, std::ios::binary);
    const std::string pad(640, 'x');
    for (int i = 0; i < rows; ++i) {
      const std::string n = std::to_string(i);
      if (i == rows - 1) {
        out << R"({"type":"user","uuid":"u)" << n
            << R"(","message":{"role":"user","content":"the edited question"}})" << '\n';
      } else if (i % 2 == 0) {
        out << R"({"type":"user","uuid":"u)" << n << R"(","sessionId":"s","message":)"
            << R"({"role":"user","content":"message )" << n << ' ' << pad << R"("}})" << '\n';
      } else {
        out << R"({"type":"assistant","uuid":"a)" << n << R"(","sessionId":"s","message":)"
            << R"({"role":"assistant","content":[{"type":"text","text":")" << pad << R"("}]}})"
            << '\n';
      }
    }
    return files.emplace(rows, path).first->second;
  }
  ~Transcripts() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Transcripts& transcripts() {
  static Transcripts* t = new Transcripts();  // kept for the whole run
  return *t;
}

void BM_ReadAndParse(benchmark::State& state) {
  const std::string& path = transcripts().of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = readJSONLines(path);
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(std::to_string(fs::file_size(path) >> 20) + " MiB");
}
BENCHMARK(BM_ReadAndParse)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RewindPoint(benchmark::State& state) {
  const std::string& path = transcripts().of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RewindWalk walk("the edited question", 0, 1);
    auto read = eachJSONLine(path, [&walk](const Value& row) { walk.row(row); });
    auto point = walk.result();
    if (!read || !point) state.SkipWithError("no point");
    benchmark::DoNotOptimize(point);
  }
  state.SetLabel("target: under 1.2x BM_ReadAndParse of the same rows");
}
BENCHMARK(BM_RewindPoint)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A source conversation whose context JSON before its last message is just under the
// limit: 2,000 messages of user, assistant and tool texts (tools with outputs).
struct Source {
  std::string dir = bench::benchFolder();
  std::unique_ptr<App> app;
  std::unique_ptr<Attachments> attachments;
  Value conversation;
  size_t index = 0;
  int64_t units = 0;

  Source() {
    app = bench::quietApp(dir);
    attachments = newAttachments(*app);
    Array list;
    std::string quoted = "\"quoted\" ";
    quoted.append(440, 'w');
    std::string output = "line\n";
    output.append(20, 'o');
    const char* roles[] = {"user", "assistant", "tool"};
    for (int i = 0; i < 2000; ++i) {
      std::string id = std::to_string(i);
      id.insert(0, 1, 'm');
      Value m = Value::object({{"id", id}, {"role", roles[i % 3]}, {"text", quoted}});
      if (i % 3 == 2) m.set("output", output);
      list.push_back(m);
    }
    list.push_back(Value::object({{"id", "last"}, {"role", "user"}, {"text", "edit me"}}));
    index = list.size() - 1;
    Locked lock = app->lock();
    conversation = app->store().Add(lock, Value::object({{"messages", Value(std::move(list))}}));
    bool empty = true;
    auto made = restartContext(*app, *attachments, lock, conversation, index, &empty);
    units = made ? jsLen(*made) : -1;
  }
  ~Source() {
    app->quiesce();
    attachments.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_RestartContext(benchmark::State& state) {
  static Source* source = new Source();  // kept for the whole run
  if (source->units < 0) state.SkipWithError("context refused");
  for (auto _ : state) {
    Locked lock = source->app->lock();
    bool empty = true;
    auto context = restartContext(*source->app, *source->attachments, lock, source->conversation,
                                  source->index, &empty);
    benchmark::DoNotOptimize(context);
  }
  state.SetLabel(std::to_string(source->units) + " units; target: under 30 ms");
}
BENCHMARK(BM_RestartContext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
