// Windows onto other PCs: open_pc_window opens a window labelled "pc-" and the proxy port on
// a launch address that the server issued, or brings forward the one already open for that
// port. The window has no native title bar; its page draws its own buttons through
// `brevantWindowControls`, takes files dropped on it and zooms with Ctrl and +, -, 0 or
// the wheel.
#pragma once

#include "shell/bridge/command.h"

namespace brevant::shell {

class Shell;

// The body of open_pc_window, on a task thread: reads `url` and `title`, checks the caller
// and the launch address, then opens or raises the window on the UI thread and answers null.
void openPcWindow(Shell& shell, CommandCall call);

}  // namespace brevant::shell
