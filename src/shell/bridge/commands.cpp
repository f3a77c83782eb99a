// The dispatcher and the bodies of the commands it runs at once on the UI thread: the
// update status and the two update actions (the updater's own functions), the notification
// permission (never asked on this platform), whether the main window is in use, the main
// window's theme and the window buttons of the windows onto other PCs.
#include "shell/bridge/dispatcher.h"
#include "shell/bridge/main_window.h"
#include "shell/bridge/pc_window.h"
#include "shell/bridge/web_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"
#include "shell/updater/updates.h"

namespace brevant::shell {
namespace {

constexpr std::string_view kPcLabelPrefix = "pc-";

Value permissionStatus() { return Value::object({{"needed", false}, {"granted", false}}); }

std::unexpected<Problem> refuse(std::string_view text) { return fail(std::string(text)); }

Result<Value> chromeTheme(Shell& shell, const CommandCall& call) {
  auto theme = readText(call, "theme");
  if (!theme) return std::unexpected(theme.error());
  if (*theme != "light" && *theme != "dark") return refuse(kChromeThemeInvalid);
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    return refuse(kChromeThemeInvalid);
  }
  auto window = windowLabelled(call.view->label());
  if (!window || !window->window) return refuse(kWindowMissing);
  setWindowTheme(*window, *theme == "dark");
  return nullptr;
}

Result<Value> pcWindowControl(const CommandCall& call) {
  auto action = readText(call, "action");
  if (!action) return std::unexpected(action.error());
  if (!call.view->label().starts_with(kPcLabelPrefix)) return refuse(kNotPcWindow);
  auto window = windowLabelled(call.view->label());
  if (!window || !window->window) return refuse(kWindowMissing);
  GtkWindow* gtkWindow = window->window;
  bool maximized = gtk_window_is_maximized(gtkWindow);
  if (*action == "minimize") {
    gtk_window_iconify(gtkWindow);
  } else if (*action == "toggleMaximize") {
    // The window manager carries a maximize out after this answer, so the answer is the
    // state asked for.
    if (maximized) {
      gtk_window_unmaximize(gtkWindow);
    } else {
      gtk_window_maximize(gtkWindow);
    }
    return !maximized;
  } else if (*action == "close") {
    // The close runs after the answer, from the UI thread's queue.
    GtkWidget* widget = GTK_WIDGET(gtkWindow);
    g_object_ref(widget);
    window->shell->post([widget] {
      gtk_window_close(GTK_WINDOW(widget));
      g_object_unref(widget);
    });
  } else if (*action != "isMaximized") {
    return refuse(kUnknownWindowAction);
  }
  return static_cast<bool>(gtk_window_is_maximized(gtkWindow));
}

Result<Value> runAtOnce(Shell& shell, Command command, const CommandCall& call) {
  auto mainPage = [&] { return calledFromMainPage(*call.view, shell.settings().serverUrl); };
  switch (command) {
    case Command::UpdateStatus:
      if (!mainPage()) return refuse(kRefuseUpdateStatus);
      return buildUpdateStatus(shell);
    case Command::CheckForUpdate:
      if (!mainPage()) return refuse(kRefuseCheckForUpdate);
      return checkForUpdate(shell);
    case Command::RestartToUpdate: {
      auto now = readOptionalBool(call, "now");
      if (!now) return std::unexpected(now.error());
      if (!mainPage()) return refuse(kRefuseRestartToUpdate);
      return restartToUpdate(shell, now->value_or(false));
    }
    case Command::PermissionStatus:
      if (!mainPage()) return refuse(kRefusePermissionStatus);
      return permissionStatus();
    case Command::RequestPermission:
      if (!mainPage()) return refuse(kRefuseRequestPermission);
      return permissionStatus();
    case Command::WindowActive:
      if (!mainPage()) return refuse(kRefuseWindowActive);
      if (auto main = windowLabelled("main"); !main || !main->window) return refuse(kWindowMissing);
      return mainWindowActive(shell);
    case Command::ChromeTheme:
      return chromeTheme(shell, call);
    case Command::PcWindowControl:
      return pcWindowControl(call);
    default:
      return refuse(kWindowMissing);  // the task commands never come here
  }
}

// Moves the call into a tracked task; a shell that is closing takes no new task.
void startTask(Shell& shell, CommandCall call, void (*body)(Shell&, CommandCall)) {
  auto held = std::make_shared<CommandCall>(std::move(call));
  shell.commandTasks().spawnDedicated([&shell, held, body] { body(shell, std::move(*held)); });
}

}  // namespace

bool commandDispatcher(Shell& shell, CommandCall& call) {
  std::optional<Command> command = commandNamed(call.name);
  if (!command) return false;
  CommandCall taken = std::move(call);
  switch (*command) {
    case Command::OpenPcWindow:
      startTask(shell, std::move(taken), openPcWindow);
      break;
    case Command::PickFolder:
      startTask(shell, std::move(taken), pickFolder);
      break;
    case Command::RevealResult:
      startTask(shell, std::move(taken), revealResult);
      break;
    case Command::SyncNotifications:
      syncNotifications(shell, std::move(taken));
      break;
    default:
      taken.answer.send(runAtOnce(shell, *command, taken));
      break;
  }
  return true;
}

}  // namespace brevant::shell
