#include "shell/main/app.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/build_speed.h"
#include "base/files.h"
#include "shell/badge/notifications.h"
#include "shell/bridge/main_window.h"
#include "shell/config/config.h"
#include "shell/main/tray.h"
#include "shell/server/owner_link.h"
#include "shell/texts.h"
#include "shell/updater/updates.h"

namespace brevant::shell {
namespace {

// A task handed to the UI thread, with the gate its waiter (if any) waits on. The gate is
// opened when the task ran or was dropped unrun.
struct Posted {
  std::function<void()> task;
  std::shared_ptr<std::promise<bool>> done;
  bool ran = false;
};

gboolean runPosted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  posted->task();
  posted->ran = true;
  return G_SOURCE_REMOVE;
}

void dropPosted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->done) posted->done->set_value(posted->ran);
  delete posted;
}

// The exit code of a shell that could not start at all.
constexpr int kStartFailedCode = 101;

void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A launch can find the application's bus name still held by an instance that is ending:
// an update's helper starts the new version as soon as the old process is gone, and the bus
// may drop the old owner's name a moment later. The registration then asks the vanished
// owner for its actions and fails. It is tried again until the name is free (this launch
// becomes the running instance) or a live instance answers (this launch activates it and
// ends), within a bound.
constexpr auto kRegisterWait = std::chrono::seconds(10) * kSlowBuildFactor;
constexpr auto kRegisterPause = std::chrono::milliseconds(250);

bool registerOnTheBus(GApplication* app) {
  const auto deadline = std::chrono::steady_clock::now() + kRegisterWait;
  for (;;) {
    GError* error = nullptr;
    if (g_application_register(app, nullptr, &error)) return true;
    std::string why = error != nullptr ? error->message : "no reason given";
    g_clear_error(&error);
    if (std::chrono::steady_clock::now() >= deadline) {
      logLine("Failed to register: " + why);
      return false;
    }
    std::this_thread::sleep_for(kRegisterPause);
  }
}

}  // namespace

Shell::Shell(Settings settings) : settings_(std::move(settings)) {}
Shell::~Shell() = default;

bool Shell::post(std::function<void()> task) {
  std::lock_guard lk(postMu_);
  if (loopEnded_) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runPosted,
                             new Posted{std::move(task), nullptr}, dropPosted);
  return true;
}

bool Shell::postAndWait(const std::function<void()>& task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> ran = done->get_future();
  {
    std::lock_guard lk(postMu_);
    if (loopEnded_) return false;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runPosted, new Posted{task, done},
                               dropPosted);
  }
  return ran.get();
}

void Shell::quitShell() {
  if (quitting_.exchange(true)) return;
  applyPendingUpdateAtQuit(*this);
  post([this] {
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  });
}

void Shell::showFatalError(const std::string& text) {
  logLine("Start: " + text);
  postAndWait([&] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(kProductTitle).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  });
}

void Shell::noteCameUp() {
  if (settings_.cameUpFile.empty() || cameUp_.exchange(true)) return;
  // Written whole by a rename, so the helper never reads half a mark.
  if (auto written = replaceFile(settings_.cameUpFile, std::string(kVersion) + "\n"); !written) {
    logLine("Window: the mark of having come up cannot be written: " + written.error().Message);
    return;
  }
  logLine("Window: came up");
}

void Shell::setup() {
  // The application stays up without a window; only quitShell ends it.
  g_application_hold(G_APPLICATION(app_));
  // Every window shows the program's picture; a picture that cannot be read leaves none.
  if (GdkPixbuf* picture = gdk_pixbuf_new_from_resource(kDefaultPicture, nullptr)) {
    gtk_window_set_default_icon(picture);
    g_object_unref(picture);
  }
  buildTray(*this);
  notifications_ = std::make_unique<DesktopNotifications>(*this);
  notifications_->start();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static_cast<Shell*>(data)->quitShell();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  serverWatch_ = std::jthread([this](std::stop_token stop) { watchServer(stop); });
  startup_ = std::jthread([this](std::stop_token stop) { runStartup(stop); });
}

void Shell::runStartup(std::stop_token stop) {
  auto started = startOrAttachServer(settings_);
  if (!started) {
    if (!quitting()) {
      showFatalError(started.error().Message);
      quitShell();
    }
    return;
  }
  // An adopted server of another build of the server program is stopped and replaced with
  // our own when the update scheduler applies what changed (or a restart is asked for).
  if (std::holds_alternative<Adopted>(*started) && adoptedProgramChanged(settings_)) {
    std::lock_guard lk(updateState_.mu);
    updateState_.programChanged = true;
  }
  if (auto* child = std::get_if<Started>(&*started)) server_.store(std::move(child->child));
  updateScheduler_ = startUpdateScheduler(*this);
  std::string address = ownerLink(settings_.dataDir, settings_.serverUrl, {}, stop);
  post([this, address] { openMainWindow(*this, address); });
}

void Shell::watchServer(std::stop_token stop) {
  RestartBudget budget;
  while (std::optional<ServerChild> ended = server_.waitForUnaskedEnd(stop)) {
    ExitStatus status = ended->process->wait();
    ended.reset();
    if (quitting()) return;
    logLine("Server: ended by itself (" +
            (status.signal != 0 ? "signal " + std::to_string(status.signal)
                                : "exit code " + std::to_string(status.code)) +
            "); starting it again");
    if (!restartServer(budget, stop)) return;
  }
}

bool Shell::restartServer(RestartBudget& budget, std::stop_token stop) {
  for (;;) {
    if (quitting() || stop.stop_requested()) return false;
    if (!budget.take(RestartBudget::Clock::now())) {
      showFatalError(startFailureMessage(settings_.dataDir));
      quitShell();
      return false;
    }
    auto started = startOrAttachServer(settings_);
    if (!started) {
      logLine("Server: " + started.error().Message);
      continue;
    }
    if (auto* child = std::get_if<Started>(&*started)) server_.store(std::move(child->child));
    // The page's feed reconnects by itself and takes the whole state from the new server.
    logLine("Server: answering again");
    return true;
  }
}

void Shell::finish() {
  {
    std::lock_guard lk(postMu_);
    loopEnded_ = true;
  }
  // Tasks queued before posting ended still run, which releases their waiters.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (startup_.joinable()) {
    startup_.request_stop();
    startup_.join();
  }
  updateStop_.request_stop();
  if (updateScheduler_.joinable()) {
    updateScheduler_.request_stop();
    updateScheduler_.join();
  }
  updateTasks_.join();
  // Posting has ended, so a task that waits for the UI thread is released at once.
  commandTasks_.join();
  // The watch ends before the server is taken out to be stopped: a restart under way puts
  // its server into the slot first.
  if (serverWatch_.joinable()) {
    serverWatch_.request_stop();
    serverWatch_.join();
  }
  if (auto child = server_.take()) stopServerChild(std::move(*child));
}

int Shell::run(int argc, char** argv) {
  // Without a display there is nothing the shell can show.
  if (!gtk_init_check(&argc, &argv)) {
    logLine(std::string(kShellStartFailed) + ": cannot open the display");
    return kStartFailedCode;
  }
  std::string id = applicationId(settings_.copyLaunch);
  g_set_prgname(id.c_str());
  GApplicationFlags flags =
      settings_.copyLaunch ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  app_ = gtk_application_new(id.c_str(), flags);
  g_signal_connect(
      app_, "startup",
      G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Shell*>(data)->setup(); }), this);
  // The launch itself and every second launch activate the running shell.
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     showMainWindow(*static_cast<Shell*>(data));
                   }),
                   this);
  if (!registerOnTheBus(G_APPLICATION(app_))) {
    g_object_unref(app_);
    return kStartFailedCode;
  }
  int code = g_application_run(G_APPLICATION(app_), argc, argv);
  finish();
  g_object_unref(app_);
  return code;
}

}  // namespace brevant::shell
