#include "shell/bridge/main_window.h"

#include <webkit2/webkit2.h>

#include <cstdio>

#include "base/files.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

constexpr const char* kMainLabel = "main";
constexpr const char* kProfileFolder = "webview";
constexpr int kWidth = 1280, kHeight = 860;

GtkWidget* mainWindow = nullptr;
WebKitWebView* mainView = nullptr;

// The page's first frame after its load finished, logged once: the start's end as a
// person sees it.
void noteFirstPaint(GtkWidget* view) {
  gtk_widget_add_tick_callback(
      view,
      +[](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean {
        std::fprintf(stderr, "Window: first paint\n");
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

WebKitWebView* newView(const Shell& shell) {
  if (!shell.settings().copyInstance) return WEBKIT_WEB_VIEW(webkit_web_view_new());
  // A copy keeps its cookies and storage in its own data folder, apart from the default
  // instance's and other copies'.
  std::string base = joinPath(shell.settings().dataDir, kProfileFolder);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                      joinPath(base, "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  return view;
}

}  // namespace

void openMainWindow(Shell& shell, const std::string& address) {
  if (mainWindow) return;
  mainWindow = gtk_application_window_new(shell.application());
  gtk_widget_set_name(mainWindow, kMainLabel);
  gtk_window_set_title(GTK_WINDOW(mainWindow), std::string(kProductTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(mainWindow), kWidth, kHeight);
  mainView = newView(shell);
  gtk_widget_set_name(GTK_WIDGET(mainView), kMainLabel);
  gtk_container_add(GTK_CONTAINER(mainWindow), GTK_WIDGET(mainView));
  g_signal_connect(mainView, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) noteFirstPaint(GTK_WIDGET(view));
                   }),
                   nullptr);
  // While the tray shows the shell and it is not quitting, closing only hides the window.
  g_signal_connect(mainWindow, "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<Shell*>(data);
                     if (s->quitting()) return FALSE;
                     if (!s->trayShown()) {
                       s->quitShell();
                       return TRUE;
                     }
                     gtk_widget_hide(window);
                     return TRUE;
                   }),
                   &shell);
  g_signal_connect(mainWindow, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     mainWindow = nullptr;
                     mainView = nullptr;
                   }),
                   nullptr);
  webkit_web_view_load_uri(mainView, address.c_str());
  gtk_widget_show_all(mainWindow);
}

void showMainWindow(Shell&) {
  if (!mainWindow) return;
  gtk_window_deiconify(GTK_WINDOW(mainWindow));
  gtk_widget_show(mainWindow);
  gtk_window_present(GTK_WINDOW(mainWindow));
}

void runInMainWindow(const std::string& script) {
  if (!mainView) return;
  webkit_web_view_evaluate_javascript(mainView, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace brevant::shell
