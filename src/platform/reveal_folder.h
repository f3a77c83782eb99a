// Showing a folder in the desktop's file manager (`revealFolder`). On Linux: the file
// manager's D-Bus interface (org.freedesktop.FileManager1) through `gdbus`, else the
// desktop's opener on the folder. Only folders are shown; a file is never opened or run.
#pragma once

#include <chrono>
#include <string>

#include "base/problem.h"

namespace brevant::platform {

struct RevealPrograms {
  std::string gdbus = "gdbus";
  std::string opener = "xdg-open";
  // How long the file manager may take to answer before the opener is tried.
  std::chrono::milliseconds timeout{5000};
};

// Shows the folder (an absolute path to an existing folder) and returns without waiting
// for the window. Blocks up to `timeout` for the file manager's answer, so callers run it
// with the application lock released.
Result<> revealFolder(const std::string& folder, const RevealPrograms& programs = {});

}  // namespace brevant::platform
