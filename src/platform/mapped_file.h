// A file mapped read-only into memory. Its pages belong to the system's file cache: they
// count as the process's memory only while they are mapped in, and the system may take
// them back at any time, since it can read them again from the file.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace brevant::platform {

class MappedFile {
 public:
  // The file at path (not followed when it is a link) mapped whole, when it is a regular
  // file of `size` bytes; null when it cannot be opened or mapped, or has another size.
  // The caller checks the bytes it relies on. A replacement by rename leaves the mapping as
  // it was, but the mapping shows the file's bytes as they are when read: a program that
  // writes into the file in place changes them (intact() tells), and a file cut short under
  // the mapping faults the reader.
  static std::shared_ptr<const MappedFile> Open(const std::string& path, size_t size);
  // The regular file open at fd mapped whole; the mapping takes fd over (on failure it is
  // closed at once). Null when the file is empty, is no regular file or cannot be mapped.
  static std::shared_ptr<const MappedFile> Adopt(int fd);
  // Unmaps the file and closes it; a file no longer linked anywhere is closed by a worker
  // of the shared pool, since its last close frees its blocks.
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Whether the file still has the size and the modification time it had when it was
  // mapped, as it has unless a program wrote into it in place (a rename over its path does
  // not touch it).
  bool intact() const;
  // The file's modification time when it was mapped.
  std::timespec modified() const { return {static_cast<std::time_t>(mtimeSec_), mtimeNsec_}; }

  // The mapped bytes.
  std::string_view bytes() const { return {data_, size_}; }
  // Takes the pages that hold the part (a view into bytes()) out of the process's memory;
  // reading them again brings them back from the file cache.
  void release(std::string_view part) const;

 private:
  MappedFile(int fd, const char* data, size_t size, long long mtimeSec, long mtimeNsec)
      : fd_(fd), data_(data), size_(size), mtimeSec_(mtimeSec), mtimeNsec_(mtimeNsec) {}

  int fd_;  // kept open so that intact() asks about this file, not whatever has its path now
  const char* data_;
  size_t size_;
  long long mtimeSec_;
  long mtimeNsec_;
};

}  // namespace brevant::platform
