/*
 * Connects the updater's decisions to the running shell: ShellUpdates answers their questions and
 * carries out their steps, and ShellClock gives the scheduler its time. The page's requests and
 * the scheduler each work through a ShellUpdates of their own, while the state they share stays in
 * the Shell behind its mutex. Checks and requested installations run in tasks and report by
 * pushing the status to the page; the installation at quit runs on the calling thread. The Shell
 * must outlive these tasks and the scheduler's thread, which hold a plain pointer to it.
 */
#include "shell/updater/updates.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "shell/bridge/main_window.h"
#include "shell/config/config.h"
#include "shell/main/app.h"
#include "shell/server/owner_link.h"
#include "shell/server/server.h"
#include "shell/updater/apply.h"
#include "shell/updater/check.h"
#include "shell/updater/install.h"
#include "shell/updater/scheduler.h"
#include "shell/updater/update_log.h"

namespace brevant::shell {
namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The before-install hook: stops the server the shell started and removes launch.json.
void stopServerForUpdate(Shell& shell) {
  // Without a child of the shell's own no process is stopped here, but launch.json is still
  // removed.
  if (auto child = shell.takeServerChild()) stopServerChild(std::move(*child));
  ::unlink(joinPath(shell.settings().dataDir, kLaunchFile).c_str());
}

// The shell as the updater's decisions see it.
class ShellUpdates : public UpdateHost, public ApplyHost {
 public:
  explicit ShellUpdates(Shell& shell) : shell_(shell) {}

  UpdateState& state() override { return shell_.updateState(); }
  std::optional<std::string> updateAddressHost() override {
    auto address = updateAddress(shell_.settings().dataDir, processEnvironment);
    if (!address) return std::nullopt;
    return address->host;
  }
  CheckOutcome checkAndDownload(const std::optional<std::string>& pendingVersion) override {
    UpdaterConfig config = configuredUpdater(processEnvironment, std::string(kVersion));
    config.stop = shell_.updateStop();
    CheckRequest request;
    request.dataDir = shell_.settings().dataDir;
    request.copyInstance = shell_.settings().copyInstance;
    request.pendingVersion = pendingVersion;
    // The hook takes the Shell and not this object, because it is kept with the pending release
    // and can run after the task that owns this ShellUpdates has ended.
    Shell* shell = &shell_;
    request.beforeInstall = [shell] { stopServerForUpdate(*shell); };
    return shell::checkAndDownload(config, request, processEnvironment);
  }
  bool mainWindowInUse() override { return mainWindowActive(shell_); }
  // The shell:: prefix is needed: inside the class the bare name finds the member, which hides the
  // free function. The same holds for the other forwarding methods.
  bool serverBusy() override { return shell::serverBusy(shell_.settings().dataDir, nowSeconds()); }
  void applyUpdate() override {
    // A tick that began before the quit applies nothing: the quit installs what is pending.
    if (!shell_.quitting()) shell::applyUpdate(*this, true);
  }
  void pushStatus() override { pushUpdateStatus(shell_); }
  void writeLog(std::string_view message) override {
    writeUpdateLog(shell_.settings().dataDir, message);
  }

  bool dryRun() override {
    return dryRunWanted(shell_.settings().copyInstance, processEnvironment);
  }
  std::optional<ServerChild> takeServerChild() override { return shell_.takeServerChild(); }
  bool hasServerChild() override { return shell_.hasServerChild(); }
  void storeServerChild(ServerChild child) override { shell_.storeServerChild(std::move(child)); }
  void stopServerChild(ServerChild child) override { shell::stopServerChild(std::move(child)); }
  bool requestServerStop() override { return shell::requestServerStop(shell_.settings()); }
  Result<ServerStart> startOrAttachServer() override {
    return shell::startOrAttachServer(shell_.settings());
  }
  void reloadPage() override {
    shell_.post([] { runInMainWindow("location.reload()"); });
  }
  Result<> install(PendingUpdate update, bool relaunch) override {
    // applyUpdate lets one installation run at a time (UpdateState::installing), so no
    // second one unpacks into the same versions/ folder while this one runs.
    InstallRequest request;
    request.appRoot = shell_.settings().appRoot;
    request.dataDir = shell_.settings().dataDir;
    request.publicKey = updatePubkey(processEnvironment);
    request.running = std::string(kVersion);
    request.relaunch = relaunch;
    auto installed = installRelease(request, update);
    // Only a failure returns to the caller. After a success the process ends below through _exit,
    // which runs no destructors or exit handlers and flushes no stdio, hence the flush by hand.
    if (!installed) return installed;
    // brevant-update takes over once this process has ended.
    std::fflush(nullptr);
    ::_exit(0);
  }

 private:
  Shell& shell_;
};

// The scheduler's time: the system clocks, and a wait that a stop request or the quit ends.
class ShellClock : public SchedulerClock {
 public:
  ShellClock(Shell& shell, std::stop_token stop) : shell_(shell), stop_(std::move(stop)) {}
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::now();
  }
  bool sleep(std::chrono::milliseconds d) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate stays false, so a spurious wake-up does not cut the wait short; it ends when d
    // has passed or a stop is requested through the token.
    cv.wait_for(lk, stop_, d, [] { return false; });
    // False tells the caller that the wait ended in a stop or a quit, even if the full time
    // passed.
    return !stop_.stop_requested() && !shell_.quitting();
  }

 private:
  Shell& shell_;
  std::stop_token stop_;
};

}  // namespace

Value buildUpdateStatus(Shell& shell) {
  const std::string& dataDir = shell.settings().dataDir;
  return buildUpdateStatus(shell.updateState(), kVersion,
                           [&] { return serverBusy(dataDir, nowSeconds()); });
}

// Takes the state's lock while building the status, so a caller must have released it. The status
// goes into the script as a JSON literal, and the ?. makes the call do nothing on a page without
// the event object.
void pushUpdateStatus(Shell& shell) {
  std::string script =
      "window.__brevantDesktopEvents?.update(" + stringify(buildUpdateStatus(shell)) + ")";
  shell.post([script] { runInMainWindow(script); });
}

void startUpdateCheck(Shell& shell) {
  // When the check may not begin, no task is started and no status is pushed.
  if (!beginUserCheck(shell.updateState())) return;
  pushUpdateStatus(shell);
  Shell* s = &shell;
  shell.updateTasks().spawnDedicated([s] {
    ShellUpdates updates(*s);
    std::optional<std::string> pending;
    {
      // The version is copied in a short locked block, so the download below runs without the
      // lock.
      std::lock_guard lk(s->updateState().mu);
      if (s->updateState().pending) pending = s->updateState().pending->version;
    }
    finishUserCheck(s->updateState(), updates.checkAndDownload(pending));
    pushUpdateStatus(*s);
  });
}

void startApplyUpdate(Shell& shell) {
  Shell* s = &shell;
  shell.updateTasks().spawnDedicated([s] {
    ShellUpdates updates(*s);
    applyUpdate(updates, true);
  });
}

// The check goes on in its task, so the answer is the status just after the start; the outcome
// reaches the page later by a push.
Value checkForUpdate(Shell& shell) {
  startUpdateCheck(shell);
  return buildUpdateStatus(shell);
}

// Records the wish first, then applies at once if now is set or the server is idle. With now
// false, a busy server and a release pending, only the wish remains and the status has waiting
// true.
Value restartToUpdate(Shell& shell, bool now) {
  {
    std::lock_guard lk(shell.updateState().mu);
    shell.updateState().restartWanted = true;
  }
  if (now || !serverBusy(shell.settings().dataDir, nowSeconds())) startApplyUpdate(shell);
  pushUpdateStatus(shell);
  return buildUpdateStatus(shell);
}

// Acts only on a downloaded release: a changed program or page alone returns early. An
// installation that succeeds ends the process inside install, so this call does not return then.
void applyPendingUpdateAtQuit(Shell& shell) {
  {
    std::lock_guard lk(shell.updateState().mu);
    if (!shell.updateState().pending) return;
  }
  ShellUpdates updates(shell);
  applyUpdate(updates, false);
}

// The caller has to keep the returned thread: destroying a jthread requests its stop and joins it.
// The clock shares the stop token, so that request also cuts short a sleep in progress.
std::jthread startUpdateScheduler(Shell& shell) {
  Shell* s = &shell;
  return std::jthread([s](std::stop_token stop) {
    ShellUpdates updates(*s);
    ShellClock clock(*s, stop);
    const Settings& settings = s->settings();
    UpdateScheduler scheduler(updates, clock, joinPath(settings.appRoot, kServerProgramPath),
                              joinPath(settings.appRoot, kPagePath), std::string(kVersion));
    scheduler.run();
  });
}

}  // namespace brevant::shell
