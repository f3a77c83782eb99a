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

#include "server/workspace/work_copies.h"

namespace {

using namespace brevant;
namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 tracked files
constexpr int kChanged = 10;

std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

fs::path fileOf(const fs::path& project, int i) {
  return project / "src" / numbered("d", i / kFilesPerFolder) / numbered("f", i, ".txt");
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The repository and its copy, made once and removed at exit.
struct Repo {
  fs::path base;
  std::string project;
  WorkCopy copy;
  int round = 0;

  Repo() {
    std::string tmpl = (fs::temp_directory_path() / "brevant-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = fs::canonical(tmpl);
    project = (base / "project").string();
    for (int d = 0; d < kFolders; ++d)
      fs::create_directories(fs::path(project) / "src" / numbered("d", d));
    for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
      std::ofstream(fileOf(project, i)) << "line one of " << i << "\nline two\n";
    }
    const std::string git = "git -C '" + project +
                            "' -c user.name=Bench -c user.email=bench@example.com "
                            "-c commit.gpgsign=false ";
    run(git + "init -q");
    run(git + "add .");
    run(git + "commit -q -m first");
    auto made = makeWorkCopy(project, 41000);
    if (!made) {
      std::fprintf(stderr, "no copy: %s\n", made.error().Message.c_str());
      std::abort();
    }
    copy = WorkCopy::from(made->record);
  }
  ~Repo() {
    (void)removeWorkCopy(copy);
    std::error_code ec;
    fs::remove_all(base, ec);
  }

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
