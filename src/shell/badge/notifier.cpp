/*
 * Shows popups through libnotify and keeps the object of each shown notification. Tracked ones
 * live in a map by conversation, where a later popup reuses the object; the others live in a set
 * until their "closed" signal. Both containers own one reference per entry, so whatever removes an
 * entry must also release it.
 */
#include "shell/badge/notifier.h"

#include "base/files.h"
#include "base/texts.h"
#include "shell/texts.h"

namespace brevant::shell {

// What a click needs to know. One is allocated per added action and deleted by the callback handed
// over with it.
struct Notifier::Action {
  Notifier* notifier;
  std::string id;
  std::string sessionId;
};

namespace {

bool announcesBodyMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Notifier::Notifier(std::string desktopEntry, std::string icon, OnActivate onActivate)
    : desktopEntry_(std::move(desktopEntry)),
      icon_(std::move(icon)),
      onActivate_(std::move(onActivate)) {}

Notifier::~Notifier() {
  for (auto& [session, n] : bySession_) g_object_unref(n);
  for (NotifyNotification* n : untracked_) {
    // Others may still hold the object, so the handler is cut before the release; otherwise
    // "closed" could reach a destroyed notifier.
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
  }
}

void Notifier::released(NotifyNotification* n, gpointer self) {
  auto* notifier = static_cast<Notifier*>(self);
  // Releases only what the set still held, so the reference is dropped once.
  if (notifier->untracked_.erase(n) == 0) return;
  g_signal_handlers_disconnect_by_data(n, self);
  g_object_unref(n);
}

bool Notifier::show(const Popup& popup, bool tracked) {
  // Initialises on first use; after a failure the next popup tries again.
  if (!notify_is_initted() && !notify_init(std::string(kProductTitle).c_str())) return false;
  NotificationText text = notificationText(popup, announcesBodyMarkup());
  const char* icon = fileExists(icon_) ? icon_.c_str() : nullptr;

  NotifyNotification* n = nullptr;
  auto kept = tracked ? bySession_.find(popup.sessionId) : bySession_.end();
  if (kept != bySession_.end()) {
    // The same object shows again under its id, so the server replaces what it shows.
    n = kept->second;
    notify_notification_update(n, text.summary.c_str(), text.body.c_str(), icon);
    // The old action carries the previous popup's id. It is removed so that a click reports the
    // new one.
    notify_notification_clear_actions(n);
  } else {
    n = notify_notification_new(text.summary.c_str(), text.body.c_str(), icon);
  }
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(desktopEntry_.c_str()));
  notify_notification_add_action(
      n, "default", std::string(kTrayOpen).c_str(),
      +[](NotifyNotification*, char*, gpointer data) {
        auto* action = static_cast<Action*>(data);
        action->notifier->onActivate_(action->id, action->sessionId);
      },
      new Action{this, popup.id, popup.sessionId},
      +[](gpointer data) { delete static_cast<Action*>(data); });

  bool shown = notify_notification_show(n, nullptr);
  // A reused object stays in the map even if this show failed, as the map still owns it.
  if (kept != bySession_.end()) return shown;
  // The new reference goes to the map, to the set, or is dropped when nothing was shown.
  if (tracked && shown) {
    bySession_.emplace(popup.sessionId, n);
  } else if (shown) {
    untracked_.insert(n);
    g_signal_connect(n, "closed", G_CALLBACK(released), this);
  } else {
    g_object_unref(n);
  }
  return shown;
}

void Notifier::closeExcept(const std::set<std::string>& keep) {
  for (auto it = bySession_.begin(); it != bySession_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    // The result is ignored: the entry goes even if closing fails, and a later popup of the
    // conversation starts a new notification.
    notify_notification_close(it->second, nullptr);
    g_object_unref(it->second);
    it = bySession_.erase(it);
  }
}

}  // namespace brevant::shell
