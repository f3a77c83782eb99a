// The shell's settings, settled once at the start from the environment, desktop.json and
// the program's own place, and never changed afterwards: the server's port, the data
// folder, the application root, the server's address and whether this shell is a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/config/config.h"

namespace brevant::shell {

inline constexpr std::string_view kCopySuffix = ".copy";
inline constexpr uint16_t kDefaultPort = 4317;
inline constexpr std::string_view kDataFolderName = ".brevant-code";
inline constexpr std::string_view kDesktopFile = "desktop.json";
inline constexpr std::string_view kServerProgram = "brevant-server";
inline constexpr std::string_view kServerProgramPath = "bin/brevant-server";
inline constexpr std::string_view kPagePath = "dist/index.html";
// Set by brevant-update for a version it starts on trial: the file to write (holding the
// version) once the main window shows the page, which is how the helper learns that the
// version came up.
inline constexpr std::string_view kCameUpSetting = "BREVANT_UPDATE_CAME_UP";

std::optional<std::string> processEnvironment(std::string_view name);

struct Settings {
  uint16_t port = kDefaultPort;
  std::string dataDir;  // absolute
  std::string appRoot;  // absolute, or "." when no folder qualified
  std::string serverUrl;  // "http://127.0.0.1:<port>"
  bool copyInstance = false;
  // Whether this process runs beside others (see copyLaunch); differs from copyInstance
  // only when BREVANT_DATA_DIR is empty and ORVO_DATA_DIR is not.
  bool copyLaunch = false;
  // BREVANT_UPDATE_CAME_UP; empty when the shell does not run on trial.
  std::string cameUpFile = {};
};

// BREVANT_PORT, else (only when that is absent) ORVO_PORT: an optional "+" and one or more
// digits up to 65535; 4317 otherwise.
uint16_t portSetting(const Environment& env);

// The data folder and whether it makes this shell a copy: a non-empty BREVANT_DATA_DIR,
// else (only when BREVANT_DATA_DIR is absent) a non-empty ORVO_DATA_DIR makes a copy on that
// folder; otherwise the default folder under `home`. A relative folder is made absolute
// against `workingFolder`, so the shell and the server it starts (which runs in the
// application root) name the same folder.
std::pair<std::string, bool> dataFolderSetting(const Environment& env, const std::string& home,
                                               const std::string& workingFolder);

// Whether the launch is a copy, which gets the ".copy" application id and runs beside any
// other shell instead of handing itself to a running one: a non-empty BREVANT_DATA_DIR, or
// else a non-empty ORVO_DATA_DIR. Unlike dataFolderSetting, an empty BREVANT_DATA_DIR does
// not hide ORVO_DATA_DIR here.
bool copyLaunch(const Environment& env);

// Whether the folder holds the server program in bin/ and the page in dist/: each a path
// that is no folder (links followed).
bool isAppRoot(const std::string& folder);

// The application root: desktop.json's `sourceFolder` in the data folder, else the
// program's folder and each folder above it, the first that isAppRoot accepts; "." when none.
std::string appRootSetting(const std::string& dataDir, const std::string& program);

// Every setting, from the environment, the home folder, the working folder and the path
// of the running program.
Settings settingsFrom(const Environment& env, const std::string& home,
                      const std::string& workingFolder, const std::string& program);

// The application id: the identifier, with ".copy" for a copy.
std::string applicationId(bool copyInstance);

}  // namespace brevant::shell
