// The work-folder views on a big project: a tree of 100,000 files in 5,000 folders with a
// 20,000-file node_modules beside them, and one folder of 100,000 entries. Targets: a
// search's first page under 200 ms, the listing of the big folder under 250 ms, and a walk
// over the whole tree (its entry limit lifted) within 2x of `find . -type f`. The find and
// `git ls-files -co --exclude-standard` times over the same tree are printed beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/workspace/files.h"
#include "server/workspace/paths.h"

namespace {

using namespace brevant;
namespace fs = std::filesystem;

constexpr int kFolders = 5000;
constexpr int kFilesPerFolder = 20;  // 100,000 files
constexpr int kModuleFolders = 1000;
constexpr int kFilesPerModule = 20;  // 20,000 files
constexpr int kFlatEntries = 100000;

void touch(const fs::path& path) { std::ofstream(path) << "x\n"; }

// prefix followed by the number; built by appending, which GCC 12 does not misread as an
// overlapping copy in the release build.
std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

// The trees, made once for all benchmarks and removed at exit.
struct Trees {
  fs::path base;
  std::string project;
  std::string flat;

  Trees() {
    std::string tmpl = (fs::temp_directory_path() / "brevant-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = fs::canonical(tmpl);
    project = (base / "project").string();
    flat = (base / "flat").string();
    // 100 groups of 50 folders: src/gNN/dNNNN/fileNN.ts
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = fs::path(project) / "src" / numbered("g", d / 50) / numbered("d", d);
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        touch(folder / numbered("file", f, ".ts"));
      }
    }
    for (int m = 0; m < kModuleFolders; ++m) {
      fs::path folder = fs::path(project) / "node_modules" / numbered("pkg", m);
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerModule; ++f) touch(folder / numbered("index", f, ".js"));
    }
    std::ofstream(fs::path(project) / ".gitignore") << "node_modules/\n";
    fs::create_directories(flat);
    for (int i = 0; i < kFlatEntries; ++i) touch(fs::path(flat) / numbered("entry", i));
    std::string init = "git -C '" + project + "' init -q";
    if (std::system(init.c_str()) != 0) std::fprintf(stderr, "git init failed\n");
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

// Milliseconds a shell command takes, its output discarded.
double commandMillis(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system((command + " > /dev/null").c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_SearchFirstPage(benchmark::State& state) {
  WorkspaceFiles files;
  const std::string& project = trees().project;
  for (auto _ : state) {
    auto found = files.Tree(project, "", "file1", false);
    if (!found) state.SkipWithError(found.error().Message.c_str());
    benchmark::DoNotOptimize(found);
  }
  state.counters["target_ms"] = 200;
}
BENCHMARK(BM_SearchFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListFolderOf100000(benchmark::State& state) {
  WorkspaceFiles files;
  const std::string& flat = trees().flat;
  for (auto _ : state) {
    auto listed = files.Tree(flat, "", "", false);
    if (!listed) state.SkipWithError(listed.error().Message.c_str());
    benchmark::DoNotOptimize(listed);
  }
  state.counters["target_ms"] = 250;
}
BENCHMARK(BM_ListFolderOf100000)->Unit(benchmark::kMillisecond);

void BM_WalkWholeTree(benchmark::State& state) {
  const std::string& project = trees().project;
  size_t files = 0;
  for (auto _ : state) {
    auto walked = walk(project, false, SIZE_MAX);
    if (!walked) state.SkipWithError(walked.error().Message.c_str());
    files = walked ? walked->files.size() : 0;
  }
  // The commands run a few times; the best run is the figure, as for the walk's mean.
  double find = 1e300;
  double git = 1e300;
  for (int i = 0; i < 3; ++i) {
    find = std::min(find, commandMillis("cd '" + project + "' && find . -type f"));
    git = std::min(git, commandMillis("git -C '" + project + "' ls-files -co --exclude-standard"));
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["find_ms"] = find;
  state.counters["target_ms"] = 2 * find;
  state.counters["git_ls_files_ms"] = git;
}
BENCHMARK(BM_WalkWholeTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
