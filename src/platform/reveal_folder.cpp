#include "platform/reveal_folder.h"

#include <memory>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kNotAFolder = "not a folder: ";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string fileURI(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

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
