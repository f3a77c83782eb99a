/*
 * Stamps an update event with the time and appends it as one line to the data folder's log.
 */
#include "shell/updater/update_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"

namespace brevant::shell {

void writeUpdateLog(const std::string& dataDir, std::string_view message) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string line = std::to_string(seconds < 0 ? 0 : seconds) + " ";
  line.append(message);
  line += '\n';
  std::string path = joinPath(dataDir, kUpdateLog);
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the message is dropped,
  // not written elsewhere.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  // One write keeps the line whole beside another process appending.
  [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
}

}  // namespace brevant::shell
