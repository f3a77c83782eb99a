#include "shell/updater/apply.h"

namespace brevant::shell {
namespace {

void clearFlags(UpdateState& state) {
  state.checked.reset();
  state.programChanged = false;
  state.pageChanged = false;
  state.restartWanted = false;
  state.checking = false;
}

// Starts a server again after the running one was stopped and keeps the one the shell
// started; the page is reloaded onto it. False when the start failed.
bool startServerAgain(ApplyHost& host) {
  auto started = host.startOrAttachServer();
  if (!started) {
    host.writeLog("server restart failed: " + started.error().Message);
    return false;
  }
  if (auto* child = std::get_if<Started>(&*started)) host.storeServerChild(std::move(child->child));
  return true;
}

}  // namespace

bool dryRunWanted(bool copyInstance, const Environment& env) {
  return copyInstance || env("BREVANT_UPDATE_DRY_RUN").has_value();
}

void applyUpdate(ApplyHost& host, bool relaunch) {
  UpdateState& state = host.state();
  std::optional<std::string> pendingVersion;
  {
    std::lock_guard lk(state.mu);
    if (state.installing) return;
    if (state.pending) pendingVersion = state.pending->version;
  }
  if (relaunch && pendingVersion) {
    CheckOutcome outcome = host.checkAndDownload(pendingVersion);
    if (auto* done = std::get_if<Downloaded>(&outcome)) {
      std::lock_guard lk(state.mu);
      state.pending = std::move(done->update);
    }
  }

  std::unique_lock lk(state.mu);
  if (state.installing) return;  // one started during the second check
  std::optional<PendingUpdate> pending = std::move(state.pending);
  state.pending.reset();

  if (!pending) {
    bool programChanged = state.programChanged;
    clearFlags(state);
    lk.unlock();
    if (programChanged) {
      std::optional<ServerChild> child = host.takeServerChild();
      host.writeLog("server program changed: restarting it");
      if (!child) {
        if (!host.requestServerStop()) {
          host.writeLog("server restart failed: the running server did not stop");
          host.reloadPage();
          host.pushStatus();
          return;
        }
      } else {
        host.stopServerChild(std::move(*child));
      }
      if (!startServerAgain(host)) {
        host.pushStatus();
        return;
      }
    }
    host.reloadPage();
    host.pushStatus();
    return;
  }

  if (host.dryRun()) {
    host.writeLog("verified " + pending->version + " (dry run, not installed)");
    clearFlags(state);
    lk.unlock();
    host.pushStatus();
    return;
  }
  host.writeLog("installing " + pending->version);
  state.installing = true;
  bool programChanged = state.programChanged;
  bool ownServer = programChanged && host.hasServerChild();
  lk.unlock();
  bool adoptedStopped = false;
  if (programChanged && !ownServer) {
    adoptedStopped = host.requestServerStop();
    if (!adoptedStopped) {
      host.writeLog("the running server did not stop; it stays until the next restart");
    }
  }
  bool hadOwnServer = host.hasServerChild();
  std::string version = pending->version;
  auto installed = host.install(std::move(*pending), relaunch);
  if (installed) return;  // the process ends with a successful installation
  host.writeLog("install failed: " + installed.error().Message);
  {
    std::lock_guard again(state.mu);
    state.installing = false;
  }
  // The hook may have stopped the shell's own server before the installation failed: bring
  // one up again (or adopt the one that still runs) and reload the page onto it.
  if (adoptedStopped || (hadOwnServer && !host.hasServerChild())) {
    if (startServerAgain(host)) host.reloadPage();
  }
}

}  // namespace brevant::shell
