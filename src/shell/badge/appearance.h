// Whether the desktop prefers a light appearance: the settings portal's
// org.freedesktop.appearance "color-scheme" (2 prefers light; anything else, or no portal,
// counts as dark), read once and then followed through its SettingChanged signal.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>

namespace brevant::shell {

class AppearanceWatcher {
 public:
  // onChange runs in the main context of the thread that made the watcher, whenever the
  // light flag changes (the first answer of the portal included).
  explicit AppearanceWatcher(std::function<void(bool light)> onChange);
  ~AppearanceWatcher();
  AppearanceWatcher(const AppearanceWatcher&) = delete;
  AppearanceWatcher& operator=(const AppearanceWatcher&) = delete;

  bool light() const { return light_.load(); }

 private:
  void apply(GVariant* value);

  std::function<void(bool)> onChange_;
  std::atomic<bool> light_{false};
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace brevant::shell
