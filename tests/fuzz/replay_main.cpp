// Runs a fuzz target without libFuzzer over inputs kept in files: each file named on the
// command line, and every file under each directory named there, in name order. CTest runs
// each target this way over its seed corpus in the sanitizer build, so the seeds and every
// finding added to them stay checked with the rest of the tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg, ec)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs (usage: %s <file or directory>...)\n", argv[0]);
    return 2;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::fprintf(stderr, "Running: %s\n", file.c_str());
    // A buffer of the input's exact size, as libFuzzer gives, so that the sanitizer catches a
    // read past its end.
    std::error_code ec;
    size_t size = fs::file_size(file, ec);
    auto data = std::make_unique<uint8_t[]>(size);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    LLVMFuzzerTestOneInput(data.get(), size);
  }
  std::fprintf(stderr, "replay: %zu inputs passed\n", files.size());
  return 0;
}
