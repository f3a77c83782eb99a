#include "shell/main/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "base/files.h"
#include "shell/bridge/main_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"
#include "shell/updater/updates.h"

namespace brevant::shell {
namespace {

constexpr const char* kTrayId = "main";
constexpr const char* kIconName = "brevant-code";
constexpr const char* kBrandingFolder = "branding";
constexpr const char* kFeedbackEvent = "window.__brevantDesktopEvents?.feedback()";

GtkWidget* entry(GtkWidget* menu, std::string_view label, void (*chosen)(Shell&), Shell& shell) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  if (chosen) {
    struct Action {
      void (*chosen)(Shell&);
      Shell* shell;
    };
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* action = static_cast<Action*>(data);
          action->chosen(*action->shell);
        }),
        new Action{chosen, &shell},
        [](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags{});
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

void buildTray(Shell& shell) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = entry(
      menu, kTrayOpen, [](Shell& s) { showMainWindow(s); }, shell);
  entry(
      menu, kTrayFeedback,
      [](Shell& s) {
        showMainWindow(s);
        runInMainWindow(kFeedbackEvent);
      },
      shell);
  separator(menu);
  entry(menu, std::string(kTrayVersionPrefix) + std::string(kVersion), nullptr, shell);
  entry(
      menu, kTrayCheckUpdate,
      [](Shell& s) {
        showMainWindow(s);
        startUpdateCheck(s);
      },
      shell);
  separator(menu);
  entry(
      menu, kTrayQuit, [](Shell& s) { s.quitShell(); }, shell);
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  std::string branding = joinPath(shell.settings().appRoot, kBrandingFolder);
  app_indicator_set_icon_theme_path(indicator, branding.c_str());
  app_indicator_set_title(indicator, std::string(kProductTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);
  g_signal_connect(indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Shell*>(data)->setTrayShown(connected);
                   }),
                   &shell);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator stays registered until the process ends.
}

}  // namespace brevant::shell
