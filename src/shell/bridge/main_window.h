// The main window "main": the server's page in a web view without a native title bar, with
// the main page script. Closing it hides it while the tray is shown and the shell is not
// quitting (without a tray host the close quits); every change of whether it is in use is
// pushed to the page once, as "window.__brevantDesktopEvents?.activity(<bool>)".
#pragma once

#include <string>

namespace brevant::shell {

class Shell;

// Creates and shows the main window on the owner link (UI thread).
void openMainWindow(Shell& shell, const std::string& address);
// Restores, shows and focuses the main window when it exists (UI thread).
void showMainWindow(Shell& shell);
// Runs a script in the main window's page when the window exists; the result is not awaited
// (UI thread).
void runInMainWindow(const std::string& script);
// Whether the main window is in use: visible, not minimized and the active window (a dialog
// in front counts as not in use). False without a main window. Any thread: other threads
// ask the UI thread and wait.
bool mainWindowActive(Shell& shell);

}  // namespace brevant::shell
