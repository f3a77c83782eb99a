// A bare GTK + WebKit window on one address, for bench/shell_start.py to measure against:
// it prints "first paint" on standard error at the first frame after the page finished
// loading, then ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_bare_window ADDRESS\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     gtk_widget_add_tick_callback(
                         GTK_WIDGET(v),
                         +[](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean {
                           std::fprintf(stderr, "first paint\n");
                           gtk_main_quit();
                           return G_SOURCE_REMOVE;
                         },
                         nullptr, nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
