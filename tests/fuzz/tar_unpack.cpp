// Fuzz target of the tarball unpacker: whatever the bytes, unpacking them into an empty
// folder either succeeds or returns an error value, and nothing is ever written outside
// that folder.
// - The bytes are unpacked into <scratch>/out; afterwards <scratch> holds only out, and
//   every link below out points at a place that stays below out.
// - Reading one file out of the same bytes either gives it, says it is absent, or returns
//   an error value.
// Nothing may throw: a thrown exception ends the run as a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/tar_unpack.h"

namespace {

namespace fs = std::filesystem;

void require(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "tar_unpack: %s: %s\n", what, detail.c_str());
  std::abort();
}

// A scratch folder of this process, made once and removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tar_unpack_fuzz.XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr, "cannot make a scratch folder", tmpl);
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratchRoot() {
  static const Scratch scratch;
  return scratch.path;
}

// Whether `link`'s target, resolved lexically from its folder, stays below `out`.
bool staysBelow(const fs::path& out, const fs::path& link) {
  fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) return false;
  fs::path resolved = (link.parent_path() / target).lexically_normal();
  auto rel = resolved.lexically_relative(out);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& scratch = scratchRoot();
  const fs::path out = scratch / "out";
  require(::mkdir(out.c_str(), 0700) == 0, "cannot make the output folder", out.string());

  brevant::UnpackLimits limits;
  limits.maxEntries = 256;
  limits.maxBytes = 1 << 20;
  (void)brevant::unpackTarballBytes(bytes, out.string(), limits);

  for (const auto& entry : fs::directory_iterator(scratch)) {
    require(entry.path() == out, "written outside the folder", entry.path().string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_symlink()) {
      require(staysBelow(out, entry.path()), "a link leaving the folder", entry.path().string());
    }
  }
  fs::remove_all(out);

  (void)brevant::tarballFile(bytes, "package.json", 4096);
  return 0;
}
