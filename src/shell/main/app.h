// The desktop shell's application: one GtkApplication whose UI thread owns every window,
// the tray and the web views, with the shared state (`Shell`) that the UI thread, the
// start-up thread and the signal handlers use. Other threads hand work to the UI thread with
// post, or post-and-wait, which runs inline when called on the UI thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync.h"
#include "shell/server/server.h"
#include "shell/server/server_watch.h"
#include "shell/server/settings.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

class DesktopNotifications;

// The program's own picture among its compiled-in resources: the default window icon and
// the tray's icon.
inline constexpr const char* kDefaultPicture = "/dev/brevant/app/brevant-code.png";

class Shell {
 public:
  explicit Shell(Settings settings);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application on this thread to its end and gives the exit code.
  int run(int argc, char** argv);

  const Settings& settings() const { return settings_; }
  GtkApplication* application() const { return app_; }
  bool quitting() const { return quitting_.load(); }
  // Whether an indicator host shows the tray icon; without one a closed window quits.
  bool trayShown() const { return trayShown_.load(); }
  void setTrayShown(bool shown) { trayShown_.store(shown); }

  // Runs the task on the UI thread; false when the application has ended.
  bool post(std::function<void()> task);
  // Runs the task on the UI thread and waits for it (inline on the UI thread); false when it
  // could not run because the application ended.
  bool postAndWait(const std::function<void()>& task);

  // The one quit: marks the shell as quitting, then ends the application with exit code 0,
  // which stops the server the shell started. Callable from any thread.
  void quitShell();
  // A modal error box with the product's title; returns when the user closed it.
  void showFatalError(const std::string& text);

  // Desktop notifications with the dock's count and the window's badge (UI thread; made
  // when the application starts).
  DesktopNotifications& notifications() { return *notifications_; }

  // The update state: the pending release, the changed-program and changed-page flags and
  // the check by hand (its own lock).
  UpdateState& updateState() { return updateState_; }
  // The updater's threads (checks by hand, applies at once) and the stop that ends their
  // transfers; the shell joins them when it ends.
  TaskGroup& updateTasks() { return updateTasks_; }
  std::stop_token updateStop() const { return updateStop_.get_token(); }
  // The server the shell started: taken out of its slot (before it is stopped on purpose),
  // looked at, or stored (an earlier one in the slot is let go without being stopped).
  std::optional<ServerChild> takeServerChild() { return server_.take(); }
  bool hasServerChild() { return server_.has(); }
  void storeServerChild(ServerChild child) { server_.store(std::move(child)); }

  // The page bridge's share. Stores the main window's in-use value and tells whether it
  // differs from the one stored before (none is stored at start), so each change is pushed
  // to the page once.
  bool noteActivity(bool active) {
    std::lock_guard lk(activityMu_);
    if (lastActivity_ == active) return false;
    lastActivity_ = active;
    return true;
  }
  // The main window painted the page its server answered: on trial (see kCameUpSetting),
  // the mark that this version came up is written, once.
  void noteCameUp();

  // The tasks of the page commands that must not block the UI thread; joined once the
  // loop has ended.
  TaskGroup& commandTasks() { return commandTasks_; }

 private:
  void setup();  // the startup signal: tray, hold, start-up thread
  void runStartup(std::stop_token stop);
  // The crash watch: starts the server again when the one in the slot ended by itself.
  void watchServer(std::stop_token stop);
  // Starts a server after a crash, trying again while the restart budget lasts; without a
  // server, shows the start failure and quits. False when the watch ends.
  bool restartServer(RestartBudget& budget, std::stop_token stop);
  void finish();  // after the loop: the start-up thread ends, the started server stops

  Settings settings_;
  GtkApplication* app_ = nullptr;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> trayShown_{false};
  std::jthread startup_;
  std::unique_ptr<DesktopNotifications> notifications_;

  ServerSlot server_;
  std::jthread serverWatch_;

  // Posting ends with the loop: tasks not yet run are dropped and their waiters released.
  std::mutex postMu_;
  bool loopEnded_ = false;

  UpdateState updateState_;
  std::stop_source updateStop_;
  std::jthread updateScheduler_;
  TaskGroup updateTasks_;

  std::atomic<bool> cameUp_{false};

  std::mutex activityMu_;  // guards lastActivity_
  std::optional<bool> lastActivity_;
  TaskGroup commandTasks_;
};

}  // namespace brevant::shell
