#include "shell/updater/updates.h"

#include "shell/main/app.h"
#include "shell/server/server.h"
#include "shell/server/settings.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

Value buildUpdateStatus(Shell& shell) {
  return buildUpdateStatus(shell.updateState(), kVersion, [] { return false; });
}

void pushUpdateStatus(Shell&) {}

void startUpdateCheck(Shell&) {}

void startApplyUpdate(Shell&) {}

Value checkForUpdate(Shell& shell) {
  startUpdateCheck(shell);
  return buildUpdateStatus(shell);
}

Value restartToUpdate(Shell& shell, bool) {
  {
    std::lock_guard lk(shell.updateState().mu);
    shell.updateState().restartWanted = true;
  }
  pushUpdateStatus(shell);
  return buildUpdateStatus(shell);
}

void applyPendingUpdateAtQuit(Shell&) {}

}  // namespace brevant::shell
