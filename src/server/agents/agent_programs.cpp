/*
 * Settles which Codex and Claude programs the server runs, going from the user's explicit choice
 * down to installed copies. findAgentPrograms fills the gaps of the configuration through
 * DefaultBinaries, which asks newestCodex only when neither the setting nor the PATH names a
 * Codex. Nothing here checks that a fallback path exists.
 */
#include "server/agents/agent_programs.h"

#include <cstdlib>

#include "base/files.h"
#include "platform/host.h"
#include "server/core/server.h"

namespace brevant {
namespace {

// Where the vendor's standalone installer puts Codex in the home folder.
std::string codexInstallPlace(const std::string& home) {
  return joinPath(joinPath(home, ".codex/packages/standalone/current/bin"), exeName("codex"));
}

}  // namespace

std::string toolsFolder(const std::string& dataDir) { return joinPath(dataDir, "tools"); }

std::string managedClaude(const std::string& dataDir) {
  return joinPath(toolsFolder(dataDir), "claude/current/" + exeName("claude"));
}

std::string managedCodex(const std::string& dataDir) {
  return joinPath(toolsFolder(dataDir),
                  "codex/current/vendor/x86_64-unknown-linux-musl/bin/" + exeName("codex"));
}

Binaries DefaultBinaries(const std::function<std::string(std::string_view name)>& setting,
                         const std::string& dataDir, const VersionOf& versionOf) {
  // getenv gives null for an unset PATH, which a string_view cannot be built from.
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  Binaries b;
  // Codex first, as its choice may ask the installed programs for their versions.
  b.Codex = setting("CODEX_PATH");
  if (b.Codex.empty()) b.Codex = lookPath(exeName("codex"), path);
  // Taken before the fallback fills the path in; afterwards an installed copy would look like the
  // user's own.
  b.CodexOwn = !b.Codex.empty();
  if (b.Codex.empty())
    b.Codex = newestCodex(codexInstalls(dataDir, platform::userHome()), versionOf);
  b.Claude = setting("CLAUDE_PATH");
  if (b.Claude.empty()) b.Claude = lookPath(exeName("claude"), path);
  b.ClaudeOwn = !b.Claude.empty();
  // Claude has a single install place, so no version is asked for.
  if (b.Claude.empty()) b.Claude = managedClaude(dataDir);
  return b;
}

std::vector<std::string> codexInstalls(const std::string& dataDir, const std::string& home) {
  // The order matters to newestCodex: it settles ties and the case where no place reports a
  // version.
  return {managedCodex(dataDir), codexInstallPlace(home)};
}

std::string newestCodex(const std::vector<std::string>& places, const VersionOf& versionOf) {
  std::string best;
  std::string bestVersion;
  for (const std::string& place : places) {
    std::string version = versionOf(place);
    if (version.empty()) continue;
    // Only a strictly newer version replaces the best, so a tie keeps the earlier place. With
    // 0.9.0 at the first place and 0.10.0 at the second, the second wins.
    if (best.empty() || newerVersion(version, bestVersion)) {
      best = place;
      bestVersion = version;
    }
  }
  if (best.empty() && !places.empty()) return places.front();
  return best;
}

void findAgentPrograms(Config& cfg) {
  // With both paths configured no program is asked for its version.
  if (!cfg.CodexPath.empty() && !cfg.ClaudePath.empty()) return;
  Binaries found = DefaultBinaries([](std::string_view name) { return Setting(name); }, cfg.DataDir,
                                   programVersion);
  // Each program is filled in separately, so a configured path keeps its own flag even when the
  // other one was looked up.
  if (cfg.CodexPath.empty()) {
    cfg.CodexPath = found.Codex;
    cfg.CodexOwn = found.CodexOwn;
  }
  if (cfg.ClaudePath.empty()) {
    cfg.ClaudePath = found.Claude;
    cfg.ClaudeOwn = found.ClaudeOwn;
  }
}

}  // namespace brevant
