// How the server starts the agent programs and the other tools it runs: every child is
// prepared by `command` (base/process.h), the agents additionally get `subscriptionEnv`, an environment
// without the vendors' API-key and endpoint variables, so that they always run on the
// user's own subscription sign-in. Also the small path rules the agent code shares: where
// the agent programs are found (`DefaultBinaries`), how the Claude program's sign-in is read
// (`claudeAccount`, `readClaudeAccount`), how a work folder named by the page is checked
// (`workspaceFolder`, `realpath`) and where the Claude program keeps its transcripts
// (`claudeProjectFolder`).
//
// Nothing here touches shared state except `claudeAccount`, which is called with the
// application lock held and gives it up while the program runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// The user's home folder ($HOME, else the password database's entry).
std::string userHome();

struct Binaries {
  std::string Codex;
  std::string Claude;
};

// The agent programs to use: the setting CODEX_PATH / CLAUDE_PATH when not empty, else the
// program `codex` / `claude` found on the PATH (absolute entries only), else its usual
// install place in the home folder (which may not exist; starting it then fails). The
// setting function reads one server setting by name.
Binaries DefaultBinaries(const std::function<std::string(std::string_view name)>& setting);

// The leading arguments of every one-shot run of the Claude program: the user's own
// settings only, with the program's hooks switched off.
std::vector<std::string> claudeSettings();

// The Claude program's account as `auth status` reports it.
struct claudeAccountInfo {
  bool Connected = false;
  std::string Plan;             // the subscription type, "구독" when none is reported
  std::string Email;            // empty when none is reported
  std::string ConfigDirectory;  // the program's configuration folder, ~/.claude by default
};

inline constexpr std::string_view kClaudeLoginRequired = "CLAUDE_LOGIN_REQUIRED";

// Reads the output of `claude auth status` and how its run ended (the run's error when it
// could not start). A run that exited with code 1 and printed something is still read (the
// program reports a signed-out state that way); every other failed run is a plain error.
// Only a sign-in with the user's subscription account is a view; any other state fails
// with status 400 and the code CLAUDE_LOGIN_REQUIRED.
Result<claudeAccountInfo> readClaudeAccount(const Result<RunResult>& run);

// Releases the application lock around a piece of work and takes it again before it
// returns, also when the work throws (App's `unlocked`).
using Unlocked = std::function<void(const std::function<void()>& work)>;

// Asks the Claude program at claudePath for its sign-in state in the folder dir (empty: the
// server's own), with the subscription environment and the given limit. Called with the
// application lock held; `unlocked` releases it while the program runs, so the caller must
// re-read what it relies on afterwards.
Result<claudeAccountInfo> claudeAccount(const std::string& claudePath, const std::string& dir,
                                        const Unlocked& unlocked,
                                        Duration limit = std::chrono::seconds(15));
// The same for the App: its configured Claude program, with the application lock (held by
// the caller) released through `unlocked` while the program runs.
Result<claudeAccountInfo> claudeAccount(App& app, Locked& lock, const std::string& dir);

// The absolute form of the path with every symbolic link resolved, or the system's error
// (also when the path does not exist).
Result<std::string> realpath(const std::string& path);

// Checks a work folder named by the page: an absolute path that resolves to an existing
// folder. Returns the resolved path, or a Problem 400.
Result<std::string> workspaceFolder(const std::string& folder);

// The folder in which the Claude program keeps the transcripts of runs in workFolder:
// `projects/<name>` in its configuration folder, the name being workFolder with every
// character that is not an ASCII letter or digit replaced by one "-".
std::string claudeProjectFolder(std::string_view configDir, std::string_view workFolder);

}  // namespace brevant
