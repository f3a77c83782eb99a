/*
 * Connects the sync command to the desktop. A command is read, checked and handed to the state's
 * sync, which calls back into the same DesktopNotifications object to close, redraw and show. The
 * redraw takes its data from the stored state, so a sync and a change of appearance share one
 * path. A click travels the other way, from the notifier through the unread check to a script run
 * in the main window.
 */
#include "shell/badge/notifications.h"

#include <gtk/gtk.h>

#include "base/files.h"
#include "shell/badge/badge.h"
#include "shell/badge/launcher_entry.h"
#include "shell/bridge/dispatcher.h"
#include "shell/bridge/main_window.h"
#include "shell/bridge/web_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

// The window icon's size: the badge fills its lower right quarter.
constexpr int kIconSize = 64;
constexpr const char* kLogo = "branding/brevant-code-192.png";

}  // namespace

// The callback captures this and reads state_, which is declared before notifier_ and so is built
// earlier and destroyed later.
DesktopNotifications::DesktopNotifications(Shell& shell)
    : shell_(shell),
      notifier_(applicationId(shell.settings().copyInstance),
                joinPath(shell.settings().appRoot, kLogo),
                [this](const std::string& id, const std::string& sessionId) {
                  // Only a notification that is still unread opens its conversation.
                  if (!state_.unread(id)) return;
                  showMainWindow(shell_);
                  // stringify makes the id a quoted JSON literal, so quotes inside it stay part of
                  // the argument. The ?. skips the call when the page hasn't defined the object.
                  runInMainWindow("window.__brevantDesktopEvents?.open(" +
                                  stringify(Value(sessionId)) + ")");
                }) {}

// The flag is ignored because refreshBadge asks the watcher itself. Until this runs, appearance_
// is null and the badge uses the picture for a dark desktop.
void DesktopNotifications::start() {
  appearance_ = std::make_unique<AppearanceWatcher>([this](bool) { refreshBadge(); });
}

void DesktopNotifications::closeExcept(const std::set<std::string>& keep) {
  notifier_.closeExcept(keep);
}

bool DesktopNotifications::show(const Popup& popup, bool tracked) {
  return notifier_.show(popup, tracked);
}

void DesktopNotifications::refreshBadge() {
  BadgeState badge = state_.badge();
  auto main = windowLabelled("main");
  GtkWindow* window = main ? main->window : nullptr;
  // Urgent means something is unread and the main window isn't active; having no window counts as
  // not active.
  bool urgent = badge.unreadCount > 0 && !(window && mainWindowActive(shell_));
  // Sent before the window check, so the dock follows the count even without a main window.
  updateLauncherEntry(applicationId(shell_.settings().copyInstance), badge.unreadCount, urgent);
  if (!window) return;
  gtk_window_set_urgency_hint(window, urgent);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(window));
  if (badge.unreadCount == 0) {
    // A null icon makes the window fall back to the default icons.
    gtk_window_set_icon(window, nullptr);
    if (accessible) atk_object_set_description(accessible, "");
    return;
  }
  if (accessible)
    atk_object_set_description(accessible, badgeDescription(badge.unreadCount).c_str());
  bool light = appearance_ && appearance_->light();
  BadgePixels mark = badgeFor(light ? badge.badgeLight : badge.badge, badge.unreadCount);
  GList* icons = gtk_window_get_default_icon_list();
  if (!icons) return;
  // The largest default picture, scaled into the icon.
  GdkPixbuf* base = nullptr;
  for (GList* i = icons; i; i = i->next) {
    auto* p = GDK_PIXBUF(i->data);
    if (!base || gdk_pixbuf_get_width(p) > gdk_pixbuf_get_width(base)) base = p;
  }
  GdkPixbuf* icon = badgedIcon(base, kIconSize, mark);
  // Frees the list alone; the pictures in it belong to GTK.
  g_list_free(icons);
  gtk_window_set_icon(window, icon);
  // The window holds its own reference to the icon, so this one is given up.
  g_object_unref(icon);
}

void syncNotifications(Shell& shell, CommandCall call) {
  auto value = readRequired(call, "value");
  if (!value) {
    call.answer.send(std::unexpected(value.error()));
    return;
  }
  auto request = readSyncRequest(*value);
  if (!request) {
    call.answer.fail(invalidArgs(call.name, "value", request.error()));
    return;
  }
  // The caller is checked before the sync, so a refused call changes no state.
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefuseSyncNotifications));
    return;
  }
  DesktopNotifications& desktop = shell.notifications();
  auto result = desktop.state().sync(*request, desktop);
  if (!result) {
    call.answer.fail(result.error());
    return;
  }
  call.answer.succeed(result->json());
}

}  // namespace brevant::shell
