#include "server/core/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/value.h"
#include "platform/host.h"
#include "server/core/texts.h"

extern char** environ;

namespace brevant {
namespace {

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool removedVariable(std::string_view name) {
  return std::ranges::find(apiKeyVariable, name) != std::end(apiKeyVariable);
}

// Where the installers put the programs in the home folder.
std::string claudeInstallPlace(const std::string& home) {
  return joinPath(joinPath(home, ".local/bin"), exeName("claude"));
}
std::string codexInstallPlace(const std::string& home) {
  return joinPath(joinPath(home, ".codex/packages/standalone/current/bin"), exeName("codex"));
}

}  // namespace

std::vector<std::string> subscriptionEnvFrom(const std::vector<std::string>& base,
                                             const std::vector<std::string>& extra) {
  std::set<std::string_view, std::less<>> extraNames;
  for (const std::string& e : extra) extraNames.insert(envName(e));
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& e : base) {
    std::string_view name = envName(e);
    if (removedVariable(name)) continue;
    if (!name.empty() && extraNames.contains(name)) continue;
    out.push_back(e);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    std::string_view name = envName(extra[i]);
    bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                             [&](const std::string& e) { return envName(e) == name; });
    if (!later || name.empty()) out.push_back(extra[i]);
  }
  return out;
}

std::vector<std::string> subscriptionEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> base;
  if (environ) {
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
  }
  return subscriptionEnvFrom(base, extra);
}

Binaries DefaultBinaries(const std::function<std::string(std::string_view name)>& setting) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  std::string home = platform::userHome();
  Binaries b;
  // Codex first, as its choice may ask the installed programs for their versions.
  b.Codex = setting("CODEX_PATH");
  if (b.Codex.empty()) b.Codex = lookPath(exeName("codex"), path);
  if (b.Codex.empty()) b.Codex = codexInstallPlace(home);
  b.Claude = setting("CLAUDE_PATH");
  if (b.Claude.empty()) b.Claude = lookPath(exeName("claude"), path);
  if (b.Claude.empty()) b.Claude = claudeInstallPlace(home);
  return b;
}

std::vector<std::string> claudeSettings() {
  return {"--setting-sources", "user", "--settings", "{\"disableAllHooks\":true}"};
}

Result<std::string> workspaceFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return fail(std::string(kChooseFolder));
  auto real = realpath(folder);
  if (!real) return fail(std::string(kChooseFolder));
  if (!isDir(*real)) return fail(std::string(kNotAFolder));
  return *real;
}

}  // namespace brevant
