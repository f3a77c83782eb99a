#include "shell/updater/update_helper.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/process.h"
#include "shell/updater/install.h"
#include "shell/updater/update_log.h"
#include "shell/updater/version.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 50ms;

std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Points <root>/current at versions/<version>: a new link beside it renamed over it.
Result<> pointCurrentAt(const std::string& root, const std::string& version) {
  std::string next = joinPath(root, ".current-next");
  ::unlink(next.c_str());
  std::string target = std::string(kVersionsFolder) + "/" + version;
  if (::symlink(target.c_str(), next.c_str()) != 0) return sysFail("create link", next, errno);
  return renameFile(next, joinPath(root, kCurrentLink));
}

Result<std::unique_ptr<Process>> startProgram(const std::string& root) {
  ProcessSpec program;
  program.argv = {joinPath(joinPath(root, kCurrentLink), "bin/brevant-code")};
  program.appendOut = "/dev/null";
  program.appendErr = "/dev/null";
  program.newSession = true;
  auto started = Process::start(program);
  if (started) (*started)->closeStdin();
  return started;
}

// Whether update.log, read from `offset` on, holds the line "<seconds> running <version>".
bool runningLine(const std::string& dataDir, size_t offset, const std::string& version) {
  auto text = readFile(joinPath(dataDir, kUpdateLog));
  if (!text || text->size() <= offset) return false;
  std::string_view rest = std::string_view(*text).substr(offset);
  std::string wanted = " running " + version;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) break;  // a line still being written
    std::string_view line = rest.substr(at, end - at);
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank) == wanted) return true;
    at = end + 1;
  }
  return false;
}

size_t logSize(const std::string& dataDir) {
  std::error_code ec;
  auto size = std::filesystem::file_size(joinPath(dataDir, kUpdateLog), ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// Keeps the versions named and removes every other entry of versions/ (older versions and
// what unfinished installations left).
void keepOnly(const std::string& root, const std::vector<std::string>& kept) {
  std::string versions = joinPath(root, kVersionsFolder);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(versions, ec)) {
    std::string name = entry.path().filename().string();
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code removeError;
    std::filesystem::remove_all(entry.path(), removeError);
  }
}

}  // namespace

Result<HelperOptions> helperOptions(const std::vector<std::string>& args) {
  HelperOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--relaunch") {
      o.relaunch = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail("brevant-update: " + a + " wants a value");
    const std::string& v = args[++i];
    if (a == "--root") {
      o.root = v;
    } else if (a == "--from") {
      o.from = v;
    } else if (a == "--to") {
      o.to = v;
    } else if (a == "--data-dir") {
      o.dataDir = v;
    } else if (a == "--wait-pid" && number(v)) {
      o.waitPid = static_cast<pid_t>(*number(v));
    } else if (a == "--relaunch-wait-ms" && number(v)) {
      o.relaunchWait = std::chrono::milliseconds(*number(v));
    } else {
      return fail("brevant-update: unknown argument " + a);
    }
  }
  if (o.root.empty() || o.dataDir.empty() || !parseVersion(o.from) || !parseVersion(o.to)) {
    return fail(
        "brevant-update: --root, --from, --to and --data-dir are needed, the versions as "
        "semantic-version text");
  }
  return o;
}

int runUpdateHelper(const HelperOptions& o) {
  auto until = std::chrono::steady_clock::now() + o.exitWait;
  while (o.waitPid > 0 && processAlive(o.waitPid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPoll);
  }
  if (auto switched = pointCurrentAt(o.root, o.to); !switched) {
    writeUpdateLog(o.dataDir, "install failed: " + switched.error().Message);
    return 2;
  }
  if (!o.relaunch) {
    keepOnly(o.root, {o.to, o.from});
    return 0;
  }
  size_t offset = logSize(o.dataDir);
  auto started = startProgram(o.root);
  if (started) {
    Process& program = **started;
    auto deadline = std::chrono::steady_clock::now() + o.relaunchWait;
    for (;;) {
      // The line is looked for after the end test too, so a program that wrote it and
      // ended at once still counts as up.
      bool ended = program.ended();
      if (runningLine(o.dataDir, offset, o.to)) {
        program.release();
        keepOnly(o.root, {o.to, o.from});
        return 0;
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
    program.kill();
    program.wait(true);
  }
  if (auto back = pointCurrentAt(o.root, o.from); !back) {
    writeUpdateLog(o.dataDir, "install failed: " + back.error().Message);
    return 2;
  }
  writeUpdateLog(o.dataDir, "rolled back to " + o.from);
  std::error_code ec;
  std::filesystem::remove_all(joinPath(joinPath(o.root, kVersionsFolder), o.to), ec);
  if (auto old = startProgram(o.root); old) (*old)->release();
  return 1;
}

}  // namespace brevant::shell
