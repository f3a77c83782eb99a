#include "shell/main/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "shell/bridge/main_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"
#include "shell/updater/updates.h"

namespace brevant::shell {
namespace {

constexpr const char* kTrayId = "main";
constexpr const char* kPictureFolder = "brevant-code";
constexpr const char* kPicturePrefix = "brevant-code-";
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

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kActivate = "Activate";

// A left click on the icon reaches the tray item as Activate, which the indicator library
// does not implement (it would answer UnknownMethod). This filter of the session bus answers
// the call before the library sees it and has the UI thread choose the `open` entry (its
// data, referenced). It runs on the bus's own thread, so it only replies and posts.
GDBusMessage* answerActivate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                             gpointer open) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), kActivate) != 0) {
    return message;
  }
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer item) -> gboolean {
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(open), g_object_unref);
  return nullptr;
}

// Where the tray host finds the icon: a folder and the icon's name in it.
struct TrayPicture {
  std::string folder;
  std::string name;
};

// The tray shows the program's own compiled-in picture. A tray host reads an icon from a
// file, so the picture is written into the user's runtime folder under a name made from its
// bytes: the shells of one build share the file, and another build's picture lies beside
// it. None when the picture cannot be read or written.
std::optional<TrayPicture> trayPicture() {
  GBytes* bytes = g_resources_lookup_data(kDefaultPicture, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string picture(data, size);
  g_bytes_unref(bytes);
  TrayPicture where{joinPath(g_get_user_runtime_dir(), kPictureFolder),
                    kPicturePrefix + digest(picture).substr(0, 16)};
  std::string file = joinPath(where.folder, where.name + ".png");
  if (readFile(file, picture.size() + 1).value_or("") != picture) {
    if (!makeDirs(where.folder) || !replaceFile(file, picture)) return std::nullopt;
  }
  return where;
}

// The tray's parts that outlive one indicator: the menu (held by a reference of our own, so
// an indicator that goes takes none of it along), its open entry and the picture.
struct Tray {
  Shell* shell = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* open = nullptr;
  std::optional<TrayPicture> picture;
  AppIndicator* indicator = nullptr;
};

AppIndicator* newIndicator(Tray& tray) {
  AppIndicator* indicator =
      app_indicator_new(kTrayId, tray.picture ? tray.picture->name.c_str() : "",
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray.picture) app_indicator_set_icon_theme_path(indicator, tray.picture->folder.c_str());
  app_indicator_set_title(indicator, std::string(kProductTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
  app_indicator_set_secondary_activate_target(indicator, tray.open);
  g_signal_connect(indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Shell*>(data)->setTrayShown(connected);
                   }),
                   tray.shell);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

// The indicator library asks for the session bus and watches for the tray host at once, and
// both answers come back through a thread pool. When the tray host's answer comes first (a
// loaded machine), the library asks for its proxy of the host on a connection it does not
// have yet: GIO refuses with this critical, and that indicator never registers with the host.
// The critical is the one sign of it, so the tray replaces that indicator with a new one.
constexpr const char* kNoConnectionYet = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION";

void replaceIndicator(Tray& tray) {
  // The refused call still took the reference it meant for the proxy's answer, so the old
  // indicator is never let go by the library. Its dispose is run here instead: it stops
  // watching, leaves the menu and frees its object path on the bus for the new one. Our own
  // reference is kept, since a second dispose at the last reference would release its parts
  // twice.
  g_object_run_dispose(G_OBJECT(tray.indicator));
  tray.indicator = newIndicator(tray);
}

void watchForAnIndicatorWithoutConnection(Tray& tray) {
  g_log_set_handler(
      "GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        g_log_default_handler(domain, level, message, nullptr);
        if (!message || !std::string_view(message).starts_with(kNoConnectionYet)) return;
        // Criticals may come from any thread; the indicator lives on the UI thread.
        g_main_context_invoke(
            nullptr,
            +[](gpointer onUiThread) -> gboolean {
              replaceIndicator(*static_cast<Tray*>(onUiThread));
              return G_SOURCE_REMOVE;
            },
            data);
      },
      &tray);
}

}  // namespace

void buildTray(Shell& shell) {
  static Tray tray;
  tray.shell = &shell;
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
  tray.menu = GTK_WIDGET(g_object_ref_sink(menu));
  tray.open = open;
  // Without the picture the tray is built without an icon.
  tray.picture = trayPicture();
  // The session bus lives as long as the process, and so does the filter.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_add_filter(bus, answerActivate, g_object_ref(open), g_object_unref);
    g_object_unref(bus);
  }
  watchForAnIndicatorWithoutConnection(tray);
  // The indicator stays registered until the process ends.
  tray.indicator = newIndicator(tray);
}

}  // namespace brevant::shell
