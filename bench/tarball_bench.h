// What the benches that unpack packages share: tarball entries of random bytes written with
// libarchive, and the best of a few timed runs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shortest of `runs` runs in seconds; a failed run ends the bench.
inline double best(int runs, const std::function<bool()>& fn) {
  double least = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    least = std::min(least, seconds(Clock::now() - start));
  }
  return least;
}

// A regular file entry holding `content`.
inline void addFile(archive* a, const std::string& name, const std::string& content) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
}

// A regular file entry of `size` random bytes, written a block at a time so a big file
// never sits in memory whole.
inline void addRandomFile(archive* a, const std::string& name, uint64_t size,
                          std::mt19937_64& rng) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  std::string block(1 << 20, '\0');
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size()));
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    archive_write_data(a, block.data(), n);
    size -= n;
  }
  archive_entry_free(e);
}

}  // namespace bench
