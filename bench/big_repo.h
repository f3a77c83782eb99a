// A big committed git repository for the git benches: 20,000 tracked files of two lines each
// in 200 folders under src/, made in a private temporary folder and removed with the object.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 tracked files

inline std::string numberedName(const char* prefix, int n, const char* suffix = "") {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

// The path of tracked file i of the repository at project.
inline fs::path fileOf(const fs::path& project, int i) {
  return project / "src" / numberedName("d", i / kFilesPerFolder) / numberedName("f", i, ".txt");
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

struct BigRepo {
  fs::path base;
  std::string project;
  // "git -C <project>" with a fixed identity and no signing, ready for a subcommand.
  std::string git;

  BigRepo() {
    std::string tmpl = (fs::temp_directory_path() / "brevant-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = fs::canonical(tmpl);
    project = (base / "project").string();
    for (int d = 0; d < kFolders; ++d)
      fs::create_directories(fs::path(project) / "src" / numberedName("d", d));
    for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
      std::ofstream(fileOf(project, i)) << "line one of " << i << "\nline two\n";
    }
    git = "git -C '" + project +
          "' -c user.name=Bench -c user.email=bench@example.com -c commit.gpgsign=false ";
    run(git + "init -q");
    run(git + "add .");
    run(git + "commit -q -m first");
  }
  ~BigRepo() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  BigRepo(const BigRepo&) = delete;
  BigRepo& operator=(const BigRepo&) = delete;
};

}  // namespace bench
