// Merging a work copy of a big repository: 20,000 tracked files in 200 folders, ten of them
// changed in the copy before each merge. Printed: the whole merge; the original folder's
// state tree (staged on a private index seeded from the folder's own) beside `git status`
// in that folder, target within 2x of it; and the same tree staged on an empty index, for
// comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "big_repo.h"
#include "server/workspace/work_copies.h"

namespace {

using namespace brevant;
using bench::fileOf;
namespace fs = std::filesystem;

constexpr int kChanged = 10;

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The repository and its copy, made once and removed at exit.
struct Repo : bench::BigRepo {
  WorkCopy copy;
  int round = 0;

  Repo() {
    auto made = makeWorkCopy(project, 41000);
    if (!made) {
      std::fprintf(stderr, "no copy: %s\n", made.error().Message.c_str());
      std::abort();
    }
    copy = WorkCopy::from(made->record);
  }
  ~Repo() { (void)removeWorkCopy(copy); }

  // Ten files of the copy get one more line.
  void changeCopy() {
    ++round;
    for (int k = 0; k < kChanged; ++k) {
      std::ofstream(fileOf(copy.path, k * 1999), std::ios::app) << "round " << round << "\n";
    }
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

void BM_MergeWorkCopy(benchmark::State& state) {
  Repo& r = repo();
  size_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.changeCopy();
    state.ResumeTiming();
    auto merged = mergeWorkCopy(r.copy);
    if (!merged) {
      state.SkipWithError(merged.error().Message.c_str());
      break;
    }
    files = merged->files.size();
    r.copy.base = str(merged->changes, "base");
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_MergeWorkCopy)->Unit(benchmark::kMillisecond);

void BM_OriginalStateTree(benchmark::State& state) {
  Repo& r = repo();
  // `git status` and the empty-index staging are timed beside each state tree, in turn, so
  // that a load that changes while the benchmark runs weighs on all three alike.
  double status = 0;
  double empty = 0;
  const std::string index = (r.base / "empty.index").string();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto tree = stateTree(r.project, true);
    state.SetIterationTime(millisSince(start) / 1000);
    if (!tree) {
      state.SkipWithError(tree.error().Message.c_str());
      break;
    }
    start = std::chrono::steady_clock::now();
    if (!gitIn(r.project, {"status", "--porcelain"})) std::fprintf(stderr, "status failed\n");
    status += millisSince(start);

    std::error_code ec;
    fs::remove(index, ec);
    GitInOptions opts;
    opts.env.push_back("GIT_INDEX_FILE=" + index);
    start = std::chrono::steady_clock::now();
    if (!gitIn(r.project, {"add", "-A"}, opts) || !gitIn(r.project, {"write-tree"}, opts)) {
      std::fprintf(stderr, "empty-index staging failed\n");
    }
    empty += millisSince(start);
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0) {
    status /= runs;
    empty /= runs;
  }
  state.counters["git_status_ms"] = status;
  state.counters["target_ms"] = 2 * status;
  state.counters["empty_index_ms"] = empty;
}
BENCHMARK(BM_OriginalStateTree)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
