// Where the agent programs are found: the setting, the PATH, or the copies the program upkeep
// installs under the data folder (`DefaultBinaries`), and the choice among the places Codex
// is installed to (`newestCodex`). The server's main fills in the configuration's program
// paths with `findAgentPrograms` before the start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/config.h"
#include "server/core/runtime.h"

namespace brevant {

struct Binaries {
  std::string Codex;
  std::string Claude;
  // The program was named by a setting or found on the PATH: it is the user's own.
  bool CodexOwn = false;
  bool ClaudeOwn = false;
};

// The copies the program upkeep installs under the data folder's `tools`: each program's
// folder holds its versions and `current`, a link to the one in use.
std::string toolsFolder(const std::string& dataDir);
std::string managedClaude(const std::string& dataDir);
std::string managedCodex(const std::string& dataDir);

// The agent programs to use: the setting CODEX_PATH / CLAUDE_PATH when not empty, else the
// program `codex` / `claude` found on the PATH (absolute entries only); else, for Claude,
// the upkeep's copy, and for Codex the newest of the places Codex is installed to
// (`newestCodex`). These may not exist yet; starting one then fails. The setting function
// reads one server setting by name.
Binaries DefaultBinaries(const std::function<std::string(std::string_view name)>& setting,
                         const std::string& dataDir, const VersionOf& versionOf);

// The places Codex is installed to, in order of preference: the upkeep's copy, then the
// vendor's standalone install in the home folder.
std::vector<std::string> codexInstalls(const std::string& dataDir, const std::string& home);
// The place with the newest version (the earlier place on a tie); the first place when
// none reports a version.
std::string newestCodex(const std::vector<std::string>& places, const VersionOf& versionOf);

// The configuration's Codex and Claude paths, when either is empty: both empty ones filled
// in by DefaultBinaries with the server's settings, with whether each is the user's own.
void findAgentPrograms(Config& cfg);

}  // namespace brevant
