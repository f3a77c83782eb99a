// The main window "main": a WebKit view of the server's page. Closing it hides it while the
// tray is shown and the shell is not quitting; without a tray host the close quits.
#pragma once

#include <string>

namespace brevant::shell {

class Shell;

// Creates and shows the main window on the address (UI thread).
void openMainWindow(Shell& shell, const std::string& address);
// Brings the main window to the front when it exists (UI thread).
void showMainWindow(Shell& shell);
// Runs a script in the main window's page when the window exists; the result is not awaited
// (UI thread).
void runInMainWindow(const std::string& script);

}  // namespace brevant::shell
