// The installs of the program upkeep: which npm packages and versions make the Claude
// program, the Codex program and the private Node.js, installed through `installPackage`
// into the data folder's `tools`. Nothing downloaded runs before its checks have passed,
// and then only its `--version`; the programs' own installers and updaters are never run.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "server/agents/npm_install.h"

namespace brevant {

struct ProgramSources {
  RegistryAccess access;  // the registry, the extra trusted keys and the limits
  std::string toolsDir;  // <data>/tools
  std::string nodeLine = "22";  // the major version of the private Node.js
};

// Installs the newest version of "claude" or "codex" unless `current` already holds it.
// The error's message is the text the upkeep shows.
Result<> installAgentProgram(const ProgramSources& sources, const std::string& provider,
                             std::stop_token stop);

// Installs the newest Node.js of the configured line and the npm package beside it, and
// puts an `npx` launcher for them into Node's `bin` folder.
Result<> installPrivateNode(const ProgramSources& sources, std::stop_token stop);

// Whether `program` (a path) is the upkeep's own copy of "claude" or "codex" and that copy's
// version was installed without a signature.
bool installedUnsigned(const ProgramSources& sources, const std::string& provider,
                       const std::string& program);

// The keys of a JSON text, either a list of {"keyid", "key", "expires"?} or an object with
// such a list as `keys` (the registry's own key document); entries without an id or a key
// are skipped, and an unreadable text gives none.
std::vector<PinnedKey> pinnedKeys(std::string_view json);

}  // namespace brevant
