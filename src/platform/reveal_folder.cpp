#include "platform/reveal_folder.h"

#include <memory>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kNotAFolder = "not a folder: ";

}  // namespace

Result<> revealFolder(const std::string& folder, const RevealPrograms& programs) {
  // An absolute path cannot pass for an option of either program.
  if (folder.empty() || folder.front() != '/' || !isDir(folder)) {
    return fail(std::string(kNotAFolder) + folder);
  }

  // The URI holds no quote or backslash once encoded, so it cannot step out of the
  // string literal of the D-Bus argument.
  RunOptions call;
  call.cmd.argv = {programs.gdbus,
                   "call",
                   "--session",
                   "--dest",
                   "org.freedesktop.FileManager1",
                   "--object-path",
                   "/org/freedesktop/FileManager1",
                   "--method",
                   "org.freedesktop.FileManager1.ShowFolders",
                   "['" + fileURI(folder) + "']",
                   ""};
  call.timeout = programs.timeout;
  call.outputCap = 4096;
  if (auto r = run(call); r && r->status.code == 0) return {};

  // No file manager on the bus: the desktop's opener, on the folder itself. It is not
  // waited for; a thread of its own reaps it.
  ProcessSpec open;
  open.argv = {programs.opener, folder};
  auto started = Process::start(open);
  if (!started) return std::unexpected(started.error());
  std::thread([p = std::shared_ptr<Process>(std::move(*started))] { p->wait(); }).detach();
  return {};
}

}  // namespace brevant::platform
