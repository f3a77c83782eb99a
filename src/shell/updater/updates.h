// The shell's self-update entry points, as the tray and the quit call them. This build has
// no update source: a check finds nothing and nothing is pending at quit.
#pragma once

namespace brevant::shell {

class Shell;

// Starts an update check unless one is running (UI thread).
void startUpdateCheck(Shell& shell);
// Installs a downloaded update before the shell quits; returns when nothing was installed.
void applyPendingUpdateAtQuit(Shell& shell);

}  // namespace brevant::shell
