// The notifications command's side in the program: the shell's notification state, the
// notifier, and the badge drawn on the main window's icon and sent to the dock, redrawn
// whenever a sync changes the count and whenever the desktop's appearance flips between
// light and dark. UI thread only, but for `state()`.
#pragma once

#include <memory>

#include "shell/badge/appearance.h"
#include "shell/badge/notification_sync.h"
#include "shell/badge/notifier.h"

namespace brevant::shell {

class Shell;

class DesktopNotifications : public NotificationDesktop {
 public:
  explicit DesktopNotifications(Shell& shell);
  // Starts following the desktop's appearance (UI thread).
  void start();

  NotificationState& state() { return state_; }
  // Applies the badge state to the main window's icon, its description and urgency, and to
  // the dock (UI thread).
  void refreshBadge();

  void closeExcept(const std::set<std::string>& keep) override;
  void badgeChanged() override { refreshBadge(); }
  bool show(const Popup& popup, bool tracked) override;

 private:
  Shell& shell_;
  NotificationState state_;
  Notifier notifier_;
  std::unique_ptr<AppearanceWatcher> appearance_;
};

}  // namespace brevant::shell
