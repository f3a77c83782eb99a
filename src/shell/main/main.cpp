// brevant-code: the desktop shell. It settles its settings, then runs the GTK application:
// the tray at once, and on a thread of its own the start (or adoption) of the local server
// and the owner link on which the main window opens paired.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/proc.h"
#include "shell/main/app.h"
#include "shell/server/settings.h"

int main(int argc, char** argv) {
  using namespace brevant;
  std::string home = shell::processEnvironment("HOME").value_or("");
  char cwd[PATH_MAX];
  std::string workingFolder = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  shell::Shell app(
      shell::settingsFrom(shell::processEnvironment, home, workingFolder, programPath()));
  // The trial mark is this process's alone: the server and every other child would
  // otherwise inherit it.
  ::unsetenv(std::string(shell::kCameUpSetting).c_str());
  return app.run(argc, argv);
}
