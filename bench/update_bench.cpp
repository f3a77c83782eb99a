// Verifying and unpacking a downloaded update: a generated 100 MB package (one 60 MB file
// and 2,000 small ones, all of random bytes so the package is as large as its content),
// signed by Debian's minisign, is read, its signature and VERSION checked and unpacked into
// a fresh folder with the updater's own steps. Target: within 1.3x of `minisign -V` plus
// `tar -xzf` on the same file.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/tar_unpack.h"
#include "shell/updater/package.h"
#include "shell/updater/signature.h"
#include "tarball_bench.h"

namespace {

using namespace brevant;
namespace fs = std::filesystem;
using namespace bench;

void makePackage(const std::string& path) {
  std::mt19937_64 rng(42);
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open_filename(a.get(), path.c_str());
  const std::string top = "brevant-code-0.3.0/";
  addFile(a.get(), top + "VERSION", "0.3.0\n");
  addRandomFile(a.get(), top + "bin/brevant-code", 60u << 20, rng);
  for (int i = 0; i < 2000; ++i) {
    addRandomFile(a.get(), top + "dist/" + std::to_string(i % 50) + "/file" + std::to_string(i),
                  20u << 10, rng);
  }
  archive_write_close(a.get());
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string package = (dir / "package.tar.gz").string();
  std::string pub = (dir / "key.pub").string(), sec = (dir / "key.sec").string();
  std::string out = (dir / "out").string();
  makePackage(package);
  std::string sign = "minisign -G -W -p '" + pub + "' -s '" + sec +
                     "' >/dev/null && minisign -S -s '" + sec + "' -m '" + package + "' >/dev/null";
  if (std::system(sign.c_str()) != 0) {
    std::fprintf(stderr, "minisign could not make the test key or the signature\n");
    return 1;
  }
  auto key = shell::parseMinisignKey(*readFile(pub));
  std::string signature = *readFile(package + ".minisig");
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().Message.c_str());
    return 1;
  }
  std::printf("package: %.0f MB\n", static_cast<double>(fs::file_size(package)) / (1 << 20));

  double ours = best(3, [&] {
    auto bytes = readFile(package);
    if (!bytes) return false;
    if (auto checked = shell::checkPackage(*bytes, signature, *key, "0.3.0", "0.2.36"); !checked) {
      std::fprintf(stderr, "%s\n", checked.error().Message.c_str());
      return false;
    }
    fs::remove_all(out);
    fs::create_directories(out);
    auto unpacked = unpackTarballBytes(*bytes, out);
    if (!unpacked) std::fprintf(stderr, "%s\n", unpacked.error().Message.c_str());
    return unpacked.has_value();
  });
  std::string tools = "minisign -V -q -p '" + pub + "' -m '" + package + "' && rm -rf '" + out +
                      "' && mkdir '" + out + "' && tar -xzf '" + package + "' -C '" + out + "'";
  double theirs = best(3, [&] { return std::system(tools.c_str()) == 0; });
  std::printf(
      "verify and unpack: %.2f s; minisign -V + tar -xzf: %.2f s; ratio %.2f (target <= 1.30)\n",
      ours, theirs, ours / theirs);
  fs::remove_all(dir);
  return 0;
}
