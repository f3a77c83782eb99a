// The tray icon and its menu of seven entries. The indicator opens the menu on any click,
// so "열기" is first and is also the middle-click target.
#pragma once

namespace brevant::shell {

class Shell;

// Builds the tray on the UI thread; it lives as long as the process.
void buildTray(Shell& shell);

}  // namespace brevant::shell
