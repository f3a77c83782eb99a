#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/sync.h"

namespace brevant::platform {

std::shared_ptr<const MappedFile> MappedFile::Open(const std::string& path, size_t size) {
  if (size == 0) return nullptr;  // nothing to map
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  std::shared_ptr<const MappedFile> file = Adopt(fd);
  return file && file->size_ == size ? file : nullptr;
}

std::shared_ptr<const MappedFile> MappedFile::Adopt(int fd) {
  struct stat st {};
  void* at = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  if (at == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const MappedFile>(new MappedFile(fd, static_cast<const char*>(at),
                                                          static_cast<size_t>(st.st_size),
                                                          st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

MappedFile::~MappedFile() {
  ::munmap(const_cast<char*>(data_), size_);
  // The last close of a file unlinked meanwhile (a save renamed its new copy over it) frees
  // the file's blocks and its cached pages: about 90 ms for a state file of 113 MB. The
  // thread that let the mapping go (a save's caller, or one holding the application lock
  // while it replaced a cached text) does not wait for that: a worker of the shared pool
  // closes the file.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    const int fd = fd_;
    if (sharedWorkerPool().post(nullptr, [fd] { ::close(fd); })) return;
  }
  ::close(fd_);
}

bool MappedFile::intact() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) == size_ &&
         st.st_mtim.tv_sec == mtimeSec_ && st.st_mtim.tv_nsec == mtimeNsec_;
}

void MappedFile::release(std::string_view part) const {
  if (part.empty()) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Every page the part touches, clamped to the mapping: a page shared with a neighbour
  // that is still read just comes back at its next read.
  uintptr_t first = reinterpret_cast<uintptr_t>(part.data()) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(part.data() + part.size());
  end = (end + page - 1) & ~(page - 1);
  uintptr_t base = reinterpret_cast<uintptr_t>(data_);
  if (first < base) first = base;
  // The mapping's last page is whole even when the file ends inside it.
  uintptr_t limit = (base + size_ + page - 1) & ~(page - 1);
  if (end > limit) end = limit;
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace brevant::platform
