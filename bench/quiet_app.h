// What the benchmarks that measure the server's own work share: a fresh temporary data
// folder, and an application object on it whose publication and delayed save never fire
// while a benchmark runs, so the measured work is only what the benchmark calls.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "server/core/app.h"

namespace brevant::bench {

// A new empty folder under the system's temporary folder.
inline std::string benchFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brevant-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The prefix followed by the number ("c12"). Built by appending: GCC 12 warns falsely about
// the overlap of a literal joined to a temporary text.
inline std::string numbered(std::string_view prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// An App on the data folder with a silent log; `options` may add load repairs and the like.
inline std::unique_ptr<App> quietApp(const std::string& dataDir, AppOptions options = {}) {
  Config cfg;
  cfg.DataDir = dataDir;
  cfg.Log = std::make_shared<Logger>([](std::string_view) {});
  options.publishDelay = std::chrono::hours(1);
  options.saveDelay = std::chrono::hours(1);
  auto app = newApp(cfg, std::move(options));
  if (!app) std::abort();
  return std::move(*app);
}

}  // namespace brevant::bench
