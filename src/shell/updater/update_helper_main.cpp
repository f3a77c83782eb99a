// brevant-update: finishes an installation of the desktop shell once it has ended (see
// shell/updater/update_helper.h).
#include <cstdio>
#include <string>
#include <vector>

#include "shell/updater/update_helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = brevant::shell::helperOptions(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().Message.c_str());
    return 64;
  }
  return brevant::shell::runUpdateHelper(*options);
}
