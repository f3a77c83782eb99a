// A window's GTK theme variant, which the window manager and the desktop read from the
// window itself. Kept apart because the X11 headers it needs define names (Status, Bool)
// that clash with the rest of the shell.
#pragma once

#include <gtk/gtk.h>

namespace brevant::shell {

// Marks the realized window as dark or light; does nothing before it is realized or on a
// display other than X11.
void setThemeVariant(GtkWidget* window, bool dark);

}  // namespace brevant::shell
