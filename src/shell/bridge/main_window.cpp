#include "shell/bridge/main_window.h"

#include <cstdio>

#include "base/texts.h"
#include "shell/bridge/web_window.h"
#include "shell/main/app.h"

namespace brevant::shell {
namespace {

constexpr const char* kMainLabel = "main";

// Whether the page the view finished loading came from an answer with status 200: a page
// that failed to load, or the server's answer that it has no page, does not count.
bool pageAnswered(WebKitWebView* view) {
  WebKitWebResource* page = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
  return response && webkit_uri_response_get_status_code(response) == 200;
}

// The page's first frame after its load finished, logged once: the start's end as a
// person sees it. When the server answered the page, the shell has come up.
void noteFirstPaint(GtkWidget* view, Shell* cameUp) {
  gtk_widget_add_tick_callback(
      view,
      +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        std::fprintf(stderr, "Window: first paint\n");
        if (data) static_cast<Shell*>(data)->noteCameUp();
        return G_SOURCE_REMOVE;
      },
      cameUp, nullptr);
}

bool activeNow(GtkWindow* window) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return false;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native || (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED)) return false;
  return gtk_window_is_active(window);
}

// Pushes the in-use value to the page when it differs from the last one pushed.
void reportActivity(Shell& shell) {
  auto main = windowLabelled(kMainLabel);
  if (!main || !main->window) return;
  bool active = activeNow(main->window);
  if (shell.noteActivity(active)) {
    std::fprintf(stderr, "Window: %s\n", active ? "in use" : "not in use");
    runInMainWindow(std::string("window.__brevantDesktopEvents?.activity(") +
                    (active ? "true" : "false") + ")");
  }
}

}  // namespace

void openMainWindow(Shell& shell, const std::string& address) {
  if (windowLabelled(kMainLabel)) return;
  auto main = buildWebWindow(shell, WindowKind::Main, kMainLabel, shell.settings().serverUrl);
  GtkWidget* window = GTK_WIDGET(main->window);
  gtk_widget_set_name(window, kMainLabel);
  gtk_window_set_title(main->window, std::string(kProductTitle).c_str());
  g_signal_connect(main->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     noteFirstPaint(GTK_WIDGET(view),
                                    pageAnswered(view) ? static_cast<Shell*>(data) : nullptr);
                   }),
                   &shell);
  // While the tray shows the shell and it is not quitting, closing only hides the window.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<Shell*>(data);
                     if (s->quitting()) return FALSE;
                     if (!s->trayShown()) {
                       s->quitShell();
                       return TRUE;
                     }
                     gtk_widget_hide(w);
                     reportActivity(*s);
                     return TRUE;
                   }),
                   &shell);
  // Size changes (minimizing and restoring among them) and focus changes may change whether
  // the window is in use.
  auto report = +[](GtkWidget*, gpointer data) { reportActivity(*static_cast<Shell*>(data)); };
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     reportActivity(*static_cast<Shell*>(data));
                     return FALSE;
                   }),
                   &shell);
  g_signal_connect(window, "notify::is-active",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     reportActivity(*static_cast<Shell*>(data));
                   }),
                   &shell);
  g_signal_connect(window, "size-allocate",
                   G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                     reportActivity(*static_cast<Shell*>(data));
                   }),
                   &shell);
  g_signal_connect(window, "show", G_CALLBACK(report), &shell);
  g_signal_connect(window, "hide", G_CALLBACK(report), &shell);
  webkit_web_view_load_uri(main->view, address.c_str());
  gtk_widget_show_all(window);
}

void showMainWindow(Shell&) {
  if (auto main = windowLabelled(kMainLabel); main && main->window) raiseWindow(main->window);
}

void runInMainWindow(const std::string& script) {
  auto main = windowLabelled(kMainLabel);
  if (!main || !main->view) return;
  webkit_web_view_evaluate_javascript(main->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

bool mainWindowActive(Shell& shell) {
  bool active = false;
  shell.postAndWait([&] {
    auto main = windowLabelled(kMainLabel);
    active = main && main->window && activeNow(main->window);
  });
  return active;
}

}  // namespace brevant::shell
