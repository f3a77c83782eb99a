// Desktop notifications through the notification server of the session (libnotify). Each
// notification names the shell's desktop entry, carries its icon and a "default" action
// that reports the click. The notifier keeps this run's notification per conversation: a
// new popup of the conversation replaces it, and a clean-up closes those of conversations
// that are read. Notifications of earlier runs are out of its reach.
#pragma once

#include <libnotify/notify.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "shell/badge/notification_sync.h"

namespace brevant::shell {

class Notifier {
 public:
  // Called on the thread that runs the default main context with the clicked
  // notification's id and conversation id.
  using OnActivate = std::function<void(const std::string& id, const std::string& sessionId)>;

  // desktopEntry: the application's identifier; icon: a picture file, used when it exists.
  Notifier(std::string desktopEntry, std::string icon, OnActivate onActivate);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the popup; tracked notifications replace this run's one of their conversation.
  // False when the server is missing or refuses it.
  bool show(const Popup& popup, bool tracked);
  // Closes the tracked notifications of conversations outside the set.
  void closeExcept(const std::set<std::string>& keep);

 private:
  struct Action;
  static void released(NotifyNotification* n, gpointer self);

  std::string desktopEntry_;
  std::string icon_;
  OnActivate onActivate_;
  std::map<std::string, NotifyNotification*> bySession_;
  std::set<NotifyNotification*> untracked_;  // each held until the server closes it
};

}  // namespace brevant::shell
