#include "shell/updater/updates.h"

namespace brevant::shell {

void startUpdateCheck(Shell&) {}

void applyPendingUpdateAtQuit(Shell&) {}

}  // namespace brevant::shell
