#include "shell/updater/update_helper.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/process.h"
#include "shell/server/settings.h"
#include "shell/updater/failed_version.h"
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

// Starts the program through <root>/current, in a session of its own so that it outlives
// the helper. `env` is added to the helper's own environment.
Result<std::unique_ptr<Process>> startProgram(const std::string& root,
                                              std::vector<std::string> env = {}) {
  ProcessSpec program;
  program.argv = {joinPath(joinPath(root, kCurrentLink), "bin/brevant-code")};
  program.env = std::move(env);
  program.appendOut = "/dev/null";
  program.appendErr = "/dev/null";
  program.newSession = true;
  auto started = Process::start(program);
  if (started) (*started)->closeStdin();
  return started;
}

// Whether the program on trial wrote its mark: the file holds the version it runs.
bool cameUp(const std::string& mark, const std::string& version) {
  auto text = readFile(mark, 256);
  return text && *text == version + "\n";
}

// The live processes whose program file lies in the folder (a real path): the version's
// shell, the server it started and whatever else runs from its files.
std::vector<pid_t> processesRunningFrom(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = decimal(entry.path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    auto program = processProgram(*pid);
    if (!program) continue;
    std::string_view file = *program;
    if (file.ends_with(kDeletedMark)) file.remove_suffix(kDeletedMark.size());
    if (file.starts_with(folder + "/")) found.push_back(static_cast<pid_t>(*pid));
  }
  return found;
}

// Ends every process that runs from the folder: asked to stop in order first (a server
// stops its own children on a termination signal), killed once `grace` has passed. A
// process is looked up by its program file again before each signal, so an id that was
// given to another program in between is never signalled.
void stopProcessesOf(const std::string& folder, std::chrono::milliseconds grace) {
  std::string real = realpath(folder).value_or(folder);
  for (pid_t pid : processesRunningFrom(real)) ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!processesRunningFrom(real).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPoll);
  }
  // SIGKILL cannot be refused; the loop ends once the system has ended them.
  for (std::vector<pid_t> left = processesRunningFrom(real); !left.empty();
       left = processesRunningFrom(real)) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(kPoll);
  }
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

// Removes what unfinished installations left in versions/ (their private staging folders).
void removeUnfinished(const std::string& root) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(joinPath(root, kVersionsFolder), ec)) {
    if (!entry.path().filename().string().starts_with(kStagingPrefix)) continue;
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
  // The new version counts as up only once its main window shows the page its server
  // answered; a version that ends, or is stopped, before that is rolled back.
  std::string mark = joinPath(o.dataDir, kCameUpFile);
  ::unlink(mark.c_str());
  auto started = startProgram(o.root, {std::string(kCameUpSetting) + "=" + mark});
  if (started) {
    Process& program = **started;
    auto deadline = std::chrono::steady_clock::now() + o.relaunchWait;
    for (;;) {
      // The mark is looked for after the end test too, so a program that came up and ended
      // at once still counts as up.
      bool ended = program.ended();
      if (cameUp(mark, o.to)) {
        ::unlink(mark.c_str());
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
  ::unlink(mark.c_str());
  // Whatever the failed version started (its server above all, which runs in a process
  // group of its own and would otherwise be adopted by the old version) ends before its
  // files go.
  std::string failed = joinPath(joinPath(o.root, kVersionsFolder), o.to);
  stopProcessesOf(failed, o.stopWait);
  if (auto back = pointCurrentAt(o.root, o.from); !back) {
    writeUpdateLog(o.dataDir, "install failed: " + back.error().Message);
    return 2;
  }
  writeUpdateLog(o.dataDir, "rolled back to " + o.from);
  if (auto noted = rememberFailedVersion(o.dataDir, o.to); !noted) {
    writeUpdateLog(o.dataDir, "the failed version cannot be noted: " + noted.error().Message);
  }
  std::error_code ec;
  std::filesystem::remove_all(failed, ec);
  removeUnfinished(o.root);
  if (auto old = startProgram(o.root); old) (*old)->release();
  return 1;
}

}  // namespace brevant::shell
