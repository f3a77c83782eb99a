// How the server starts the agent programs and the other tools it runs: every child is
// prepared by `command` (base/process.h), the agents additionally get `subscriptionEnv`, an
// environment without the vendors' API-key and endpoint variables, so that they always run on the
// user's own subscription sign-in. Also the small path rules the agent code shares: where
// the agent programs are found (`DefaultBinaries`), the leading arguments of a one-shot
// Claude run (`claudeSettings`) and how a work folder named by the page is checked
// (`workspaceFolder`).
//
// Nothing here touches shared state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The variables that would point an agent at an API key or another endpoint instead of the
// user's subscription sign-in; compared by exact name.
inline constexpr std::string_view apiKeyVariable[] = {
    "OPENAI_API_KEY",          "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_BASE_URL",      "OPENAI_BASE_URL",
};

// The server's environment without the variables above, followed by the extra entries
// ("NAME=value") in their order. An extra entry replaces a server variable of the same name
// (the server's entry is dropped), and of two extra entries with one name the later wins.
// Entries with an empty name are kept.
std::vector<std::string> subscriptionEnv(const std::vector<std::string>& extra = {});
// The same rule applied to a given environment list (the server's own in the form above).
std::vector<std::string> subscriptionEnvFrom(const std::vector<std::string>& base,
                                             const std::vector<std::string>& extra);

// A program's file name on this platform: the name itself (there is no ".exe" here).
inline std::string exeName(std::string_view name) { return std::string(name); }

struct Binaries {
  std::string Codex;
  std::string Claude;
  // The program was named by a setting or found on the PATH: it is the user's own.
  bool CodexOwn = false;
  bool ClaudeOwn = false;
};

// A program's version: the first three dot-separated digit runs its `--version` prints.
using VersionOf = std::function<std::string(const std::string& program)>;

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

// The version a program reports for `--version` (15 s at most), "" when the file is
// missing, the run fails or prints no version.
std::string programVersion(const std::string& program);
// The first three dot-separated digit runs in a text ("2.1.0" of "claude 2.1.0 (beta)"),
// empty when there are none.
std::string versionNumberIn(std::string_view text);
// Whether version a is newer than b by their first three numbers (a missing or
// non-numeric part counts as 0).
bool newerVersion(std::string_view a, std::string_view b);
// The places Codex is installed to, in order of preference: the upkeep's copy, then the
// vendor's standalone install in the home folder.
std::vector<std::string> codexInstalls(const std::string& dataDir, const std::string& home);
// The place with the newest version (the earlier place on a tie); the first place when
// none reports a version.
std::string newestCodex(const std::vector<std::string>& places, const VersionOf& versionOf);

// The leading arguments of every one-shot run of the Claude program: the user's own
// settings only, with the program's hooks switched off.
std::vector<std::string> claudeSettings();

// Releases the application lock around a piece of work and takes it again before it
// returns, also when the work throws (App's `unlocked`).
using Unlocked = std::function<void(const std::function<void()>& work)>;

// Checks a work folder named by the page: an absolute path that resolves to an existing
// folder. Returns the resolved path, or an Invalid Problem.
Result<std::string> workspaceFolder(const std::string& folder);

}  // namespace brevant
