// The tray icon and its menu of seven entries. A left click on the icon (the tray item's
// Activate) and a middle click (SecondaryActivate) show the main window; the tray host opens
// the menu.
#pragma once

namespace brevant::shell {

class Shell;

// Builds the tray on the UI thread; it lives as long as the process.
void buildTray(Shell& shell);

}  // namespace brevant::shell
