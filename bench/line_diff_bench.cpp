// The line diff's search on two texts that differ in 1% of their lines (every hundredth line
// changed), from 1,000 to 50,000 lines, beside `git diff --no-index` on the same two files:
// target under 20 ms at 10,000 lines and time growing near-linearly with the length. Then
// two unrelated texts of 5,001 lines with the limits of a file comparison (500 ms, 10,000
// edits): the search gives up in about 500 ms; the peak memory of a process that runs it
// once is reported beside that of a process that does nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/workspace/line_diff.h"

namespace {

using namespace brevant;
namespace fs = std::filesystem;

// n lines of source-like text; with `changed`, every hundredth line differs.
std::string text(long n, bool changed, const char* word = "value") {
  std::string out;
  for (long i = 0; i < n; ++i) {
    out += "    const auto ";
    out += word;
    out += std::to_string(i);
    out += changed && i % 100 == 50 ? " = other(" : " = compute(";
    out += std::to_string(i * 7);
    out += ");\n";
  }
  return out;
}

// Milliseconds a shell command takes, best of three, its output discarded.
double commandMillis(const std::string& command) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (std::system((command + " > /dev/null").c_str()) == -1) return -1;
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

// The git time of the same comparison, on the two texts written to temporary files.
double gitMillis(const std::string& before, const std::string& after) {
  std::string tmpl = (fs::temp_directory_path() / "brevant-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return -1;
  std::ofstream(tmpl + "/old") << before;
  std::ofstream(tmpl + "/new") << after;
  double ms = commandMillis("cd '" + tmpl + "' && git diff --no-index old new");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return ms;
}

void BM_DiffLinesOnePercentChanged(benchmark::State& state) {
  const long n = state.range(0);
  const std::string before = text(n, false);
  const std::string after = text(n, true);
  size_t runs = 0;
  for (auto _ : state) {
    auto found = diffLines(before, after, std::chrono::minutes(1), SIZE_MAX);
    if (!found) state.SkipWithError("no result");
    runs = found ? found->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["git_diff_ms"] = gitMillis(before, after);
  if (n == 10000) state.counters["target_ms"] = 20;
}
BENCHMARK(BM_DiffLinesOnePercentChanged)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

// The peak resident memory in KiB of a child process that runs `work` once.
long childPeakKib(bool work, const std::string& before, const std::string& after) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (work) {
      auto found = diffLines(before, after, kCompareTimeLimit, kCompareEditsMax);
      benchmark::DoNotOptimize(found);
    }
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void BM_DiffLinesGivesUpOnUnrelatedTexts(benchmark::State& state) {
  const std::string before = text(5001, false, "left");
  const std::string after = text(5001, false, "right");
  for (auto _ : state) {
    auto found = diffLines(before, after, kCompareTimeLimit, kCompareEditsMax);
    if (found) state.SkipWithError("a result where the search should give up");
    benchmark::DoNotOptimize(found);
  }
  state.counters["target_ms"] = 500;
  state.counters["peak_kib"] = static_cast<double>(childPeakKib(true, before, after));
  state.counters["idle_peak_kib"] = static_cast<double>(childPeakKib(false, before, after));
}
BENCHMARK(BM_DiffLinesGivesUpOnUnrelatedTexts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
