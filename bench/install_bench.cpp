// Verifying and unpacking a downloaded program: a generated 200 MB tarball (one 150 MB
// file and 2,000 small ones, all of random bytes so the tarball is as large as its
// content) is hashed with SHA-512, checked against its integrity text and unpacked into a
// fresh folder. Target: within 1.3x of `sha512sum` plus `tar -xzf` on the same file. The
// peak memory of a child that verifies and unpacks is printed for this tarball and for
// one a tenth of its size: it must not grow with the tarball.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "server/agents/npm_verify.h"
#include "tarball_bench.h"

namespace {

using namespace brevant;
namespace fs = std::filesystem;
using namespace bench;

// A tarball of one big file and `small` files of `smallSize` bytes under "package/".
void makeTarball(const std::string& path, uint64_t big, int small, uint64_t smallSize) {
  std::mt19937_64 rng(42);
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open_filename(a.get(), path.c_str());
  addRandomFile(a.get(), "package/bin/program", big, rng);
  for (int i = 0; i < small; ++i) {
    std::string name = "package/lib/" + std::to_string(i % 50) + "/file" + std::to_string(i);
    addRandomFile(a.get(), name, smallSize, rng);
  }
  archive_write_close(a.get());
}

std::string sha512OfFile(const std::string& path) {
  Sha512Stream hash;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.finish();
}

// Verifies and unpacks; false on any failure.
bool verifyAndUnpack(const std::string& tarball, const std::string& integrity,
                     const std::string& out) {
  if (!integrityMatches(integrity, sha512OfFile(tarball))) return false;
  fs::remove_all(out);
  fs::create_directories(out);
  auto r = unpackTarball(tarball, out);
  if (!r) std::fprintf(stderr, "unpack: %s\n", r.error().Message.c_str());
  return r.has_value();
}

// The peak resident memory, in MB, of a child that verifies and unpacks the tarball.
double childPeakMB(const std::string& tarball, const std::string& integrity,
                   const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(verifyAndUnpack(tarball, integrity, out) ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed\n");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("install-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big = (dir / "big.tgz").string();
  std::string small = (dir / "small.tgz").string();
  std::string out = (dir / "out").string();
  makeTarball(big, 150u << 20, 2000, 25u << 10);
  makeTarball(small, 15u << 20, 200, 25u << 10);
  std::string bigIntegrity = "sha512-" + base64(sha512OfFile(big));
  std::string smallIntegrity = "sha512-" + base64(sha512OfFile(small));
  std::printf("tarball: %.0f MB\n", static_cast<double>(fs::file_size(big)) / (1 << 20));

  double ours = best(3, [&] { return verifyAndUnpack(big, bigIntegrity, out); });
  std::string shell = "sha512sum '" + big + "' >/dev/null && rm -rf '" + out + "' && mkdir '" +
                      out + "' && tar -xzf '" + big + "' -C '" + out + "'";
  double tools = best(3, [&] { return std::system(shell.c_str()) == 0; });
  std::printf(
      "verify and unpack: %.2f s; sha512sum + tar -xzf: %.2f s; ratio %.2f (target <= 1.30)\n",
      ours, tools, ours / tools);

  double peakSmall = childPeakMB(small, smallIntegrity, out);
  double peakBig = childPeakMB(big, bigIntegrity, out);
  std::printf(
      "peak memory: %.1f MB at %.0f MB, %.1f MB at %.0f MB (target: the same, not growing "
      "with the tarball)\n",
      peakSmall, static_cast<double>(fs::file_size(small)) / (1 << 20), peakBig,
      static_cast<double>(fs::file_size(big)) / (1 << 20));
  fs::remove_all(dir);
  return 0;
}
