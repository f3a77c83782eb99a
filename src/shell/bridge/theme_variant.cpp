/*
 * Applies the variant through GDK's X11 call, after testing at run time that the window is an X11
 * one.
 */
#include "shell/bridge/theme_variant.h"

#include <gdk/gdkx.h>

namespace brevant::shell {

void setThemeVariant(GtkWidget* window, bool dark) {
  // Null until realized, so the "realize" handler in web_window.cpp applies the stored variant
  // again.
  GdkWindow* native = gtk_widget_get_window(window);
  if (native && GDK_IS_X11_WINDOW(native)) {
    gdk_x11_window_set_theme_variant(native, const_cast<char*>(dark ? "dark" : "light"));
  }
}

}  // namespace brevant::shell
