/*
 * Runs one command from a page: each check that fails sends its own answer and returns, and only a
 * call that passes them all reaches the UI thread, where the window is raised or built.
 */
#include "shell/bridge/pc_window.h"

#include "shell/bridge/launch_address.h"
#include "shell/bridge/web_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {

void openPcWindow(Shell& shell, CommandCall call) {
  auto url = readText(call, "url");
  if (!url) return call.answer.send(std::unexpected(url.error()));
  auto title = readText(call, "title");
  if (!title) return call.answer.send(std::unexpected(title.error()));
  const std::string& server = shell.settings().serverUrl;
  if (!calledFromMainPage(*call.view, server)) {
    return call.answer.fail(std::string(kRefuseOpenPcWindow));
  }
  auto port = launchAddressPort(*url, server);
  if (!port) return call.answer.send(std::unexpected(port.error()));
  // The label depends on the port alone, so two launch addresses with port 4101 both give
  // "pc-4101" and share one window.
  std::string label = pcWindowLabel(*port);
  // Capturing locals by reference works because this thread waits here until the UI thread has run
  // the lambda.
  bool opened = shell.postAndWait([&] {
    // Once a window stands for the port, a later request only brings it forward; its page
    // and title stay.
    if (auto open = windowLabelled(label); open && open->window) {
      raiseWindow(open->window);
      return;
    }
    // The address's origin becomes the one the window stays on; links leading elsewhere go to the
    // system's opener.
    auto window = buildWebWindow(shell, WindowKind::Pc, label, originOf(*url));
    gtk_window_set_title(window->window, pcWindowTitle(*title).c_str());
    webkit_web_view_load_uri(window->view, url->c_str());
    gtk_widget_show_all(GTK_WIDGET(window->window));
  });
  if (!opened)
    return call.answer.fail(std::string(kWindowOpenFailedPrefix) + "the shell is closing");
  call.answer.succeed(nullptr);
}

}  // namespace brevant::shell
