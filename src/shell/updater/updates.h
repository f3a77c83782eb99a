// The shell's self-update as the tray, the page commands and the quit use it: the status
// the page sees and the push of it into the main window, the check by hand, the apply at
// once, and the installation of a pending release when the shell quits.
#pragma once

#include "base/value.h"

namespace brevant::shell {

class Shell;

// The update status object (checked, checking, current, ready, version, waiting). Any thread.
Value buildUpdateStatus(Shell& shell);
// Builds the status and hands "window.__brevantDesktopEvents?.update(<json>)" to the main
// window; nothing happens while there is no main window. Any thread.
void pushUpdateStatus(Shell& shell);
// Starts an update check by hand unless one is running; returns at once. Any thread.
void startUpdateCheck(Shell& shell);
// Starts a thread that applies what is ready (a pending release, a changed server program
// or page) with a relaunch; returns at once. Any thread.
void startApplyUpdate(Shell& shell);

// The page command check_for_update: starts a check, then answers the status built after
// the start, so that it shows the check running.
Value checkForUpdate(Shell& shell);
// The page command restart_to_update: marks the restart as wanted, applies at once when
// `now` is set or the server is not busy, pushes the status and answers it.
Value restartToUpdate(Shell& shell, bool now);

// Installs a pending release before the shell quits (UI thread); returns when nothing was
// installed.
void applyPendingUpdateAtQuit(Shell& shell);

}  // namespace brevant::shell
