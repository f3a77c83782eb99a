// The Claude program's sign-in as the server sees it: how `auth status` is asked and read
// (`claudeAccount`, `readClaudeAccount`), the account view stored as `claude` of App's
// accounts (refreshed by `refreshClaudeAccount` at the start and every 30 s through the
// driver's `refreshAccount`, stored only when it changed by `updateClaudeAccount`), and
// where the program keeps the transcripts of a work folder (`claudeProjectFolder`).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/core/runtime.h"

namespace brevant {

class App;
class SkillCatalog;

// The Claude program's account as `auth status` reports it.
struct ClaudeAccountInfo {
  bool Connected = false;
  std::string Plan;  // the subscription type, "구독" when none is reported
  std::string Email;  // empty when none is reported
  std::string ConfigDirectory;  // the program's configuration folder, ~/.claude by default
};

inline constexpr std::string_view kClaudeLoginRequired = "CLAUDE_LOGIN_REQUIRED";

// Reads the output of `claude auth status` and how its run ended (the run's error when it
// could not start). A run that exited with code 1 and printed something is still read (the
// program reports a signed-out state that way); every other failed run is a plain error.
// Only a sign-in with the user's subscription account is a view; any other state fails
// as Invalid with the code CLAUDE_LOGIN_REQUIRED.
Result<ClaudeAccountInfo> readClaudeAccount(const Result<RunResult>& run);

// Asks the Claude program at claudePath for its sign-in state in the folder dir (empty: the
// server's own), with the subscription environment and the given limit. Called with the
// application lock held; `unlocked` releases it while the program runs, so the caller must
// re-read what it relies on afterwards.
Result<ClaudeAccountInfo> claudeAccount(const std::string& claudePath, const std::string& dir,
                                        const Unlocked& unlocked,
                                        Duration limit = std::chrono::seconds(15));
// The same for the App: its configured Claude program, with the application lock (held by
// the caller) released through `unlocked` while the program runs. A missing program fails
// with the problem of `programMissing` and runs nothing.
Result<ClaudeAccountInfo> claudeAccount(App& app, Locked& lock, const std::string& dir);

// Asks the Claude program for its sign-in and stores the view (`updateClaudeAccount`): the
// program-missing problem (with "installed": false), the query's error, or {"connected":
// true, "plan", "email"}. Lock held; released while the program answers.
void refreshClaudeAccount(App& app, Locked& lock, SkillCatalog* skills);

// Stores the Claude view unless the server is stopping or the view is unchanged (same JSON
// text); a new view empties the skill lists (when there are any), drops the Claude model
// catalog and is published. Lock held.
void updateClaudeAccount(App& app, Locked& lock, const Value& view, SkillCatalog* skills);

// The folder in which the Claude program keeps the transcripts of runs in workFolder:
// `projects/<name>` in its configuration folder, the name being workFolder with every
// character that is not an ASCII letter or digit replaced by one "-".
std::string claudeProjectFolder(std::string_view configDir, std::string_view workFolder);

}  // namespace brevant
