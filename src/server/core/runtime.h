// How the server starts the agent programs and the other tools it runs: every child is
// prepared by `command` (base/process.h), the agents additionally get `subscriptionEnv`, an
// environment without the vendors' API-key and endpoint variables, so that they always run on the
// user's own subscription sign-in. Also the small rules the agent code shares: a program's
// file name and version and how a work folder named by the page is checked
// (`workspaceFolder`). Where the agent programs are found is the agents' own
// (agents/agent_programs.h).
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

// A program's version: the first three dot-separated digit runs its `--version` prints.
using VersionOf = std::function<std::string(const std::string& program)>;

// The version a program reports for `--version` (15 s at most), "" when the file is
// missing, the run fails or prints no version.
std::string programVersion(const std::string& program);
// The first three dot-separated digit runs in a text ("2.1.0" of "claude 2.1.0 (beta)"),
// empty when there are none.
std::string versionNumberIn(std::string_view text);
// Whether version a is newer than b by their first three numbers (a missing or
// non-numeric part counts as 0).
bool newerVersion(std::string_view a, std::string_view b);

// Releases the application lock around a piece of work and takes it again before it
// returns, also when the work throws (App's `unlocked`).
using Unlocked = std::function<void(const std::function<void()>& work)>;

// Checks a work folder named by the page: an absolute path that resolves to an existing
// folder. Returns the resolved path, or an Invalid Problem.
Result<std::string> workspaceFolder(const std::string& folder);

}  // namespace brevant
