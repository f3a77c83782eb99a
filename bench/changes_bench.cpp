// The git change list of a big repository: 20,000 tracked files in 200 folders, 5,000 of
// them changed in the work tree (half edited, a fifth deleted, the rest edited and staged),
// plus 500 untracked files. Target: `Changes` within 1.5x of its two git commands (the
// status and the name-only diff against HEAD) run alone through the same runner; their
// time is printed beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "big_repo.h"
#include "server/workspace/files.h"
#include "server/workspace/git.h"

namespace {

using namespace brevant;
using bench::fileOf;
using bench::run;
namespace fs = std::filesystem;

constexpr int kChanged = 5000;
constexpr int kUntracked = 500;

// The repository, made once and removed at exit.
struct Repo : bench::BigRepo {
  std::string head;

  Repo() {
    // Every fourth file changes: edited, deleted, or edited and staged.
    for (int k = 0; k < kChanged; ++k) {
      int i = k * 4;
      fs::path file = fileOf(project, i);
      if (k % 10 < 5) {
        std::ofstream(file, std::ios::app) << "edited\n";
      } else if (k % 10 < 7) {
        fs::remove(file);
      } else {
        std::ofstream(file, std::ios::app) << "staged\n";
      }
    }
    run(git + "add -u src");
    for (int u = 0; u < kUntracked; ++u) {
      std::ofstream(fs::path(project) / bench::numberedName("new", u, ".txt")) << "new\n";
    }
    auto rev = runGit(project, {"rev-parse", "HEAD"});
    if (rev) head = rev->substr(0, 40);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_GitChanges(benchmark::State& state) {
  const Repo& r = repo();
  WorkspaceFiles files((r.base / "baselines").string());
  size_t entries = 0;
  for (auto _ : state) {
    auto list = files.Changes(r.project, "git");
    if (!list) {
      state.SkipWithError(list.error().Message.c_str());
      break;
    }
    entries = list->get("entries").size();
  }
  // The two commands alone, through the same runner; the mean of as many runs as the
  // benchmark's own, so that both figures are means.
  double alone = 0;
  const int runs = static_cast<int>(state.iterations());
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto status = runGit(r.project, {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                     "--no-renames", "--", "."});
    auto diff = runGit(r.project, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv",
                                   "--no-renames", r.head, "--", "."});
    if (!status || !diff) std::fprintf(stderr, "git failed\n");
    alone += millisSince(start);
  }
  if (runs > 0) alone /= runs;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["git_two_commands_ms"] = alone;
  state.counters["target_ms"] = 1.5 * alone;
}
BENCHMARK(BM_GitChanges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
