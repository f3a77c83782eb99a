// The agent account views (`accounts` of `App`) and the check that an agent program is
// installed at all. The Claude view is refreshed by asking the Claude program for its
// sign-in (`refreshClaudeAccount`, on the start's first refresh and every 30 s by the
// maintenance loop) and stored only when it changed (`updateClaudeAccount`). A missing
// program is told as not installed, or as being installed while program upkeep is on
// (`programMissing`). The Codex view is the one the shared Codex agent server
// reported when it started (`refreshCodexAccount`, `accountStatus`).
#pragma once

#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

class App;

// Nothing when the agent's program file exists ("codex" names the Codex program, any
// other name the Claude program), else a Problem 400 that says so: being installed while
// program upkeep is on, not installed otherwise. Lock held.
Result<> programMissing(App& app, Locked& lock, std::string_view agent);

// Asks the Claude program for its sign-in and stores the view. Takes the lock itself and
// releases it while the program answers.
void refreshClaudeAccount(App& app);

// The Codex driver as the account refresh reaches it (core never includes the driver's
// header): `ready` makes sure the one shared agent server runs, starting it when none does,
// and answers the account view read at its start. It may release the lock while it waits.
// Learned by dynamic_cast on `codex` of App.
class CodexAccountSource {
 public:
  virtual ~CodexAccountSource() = default;
  virtual Result<Value> ready(Locked& lock) = 0;
};

// The Codex account view of an account object of the agent server (null when none):
// {"connected": true, "plan", "email"} for a "chatgpt" sign-in, else {"connected": false,
// "error": kCodexSignInNeeded}.
Value accountStatus(const Value& account);

// Stores the Codex view as `codex` of accounts: the program-missing problem, the start's
// error, or the view of the running agent server (starting it when none runs); then lets a
// Codex sign-in that the user completed elsewhere go, and publishes. Lock held; released
// while the agent server starts.
void refreshCodexAccount(App& app, Locked& lock);

// Stores the Claude view unless the server is stopping or the view is unchanged (same JSON
// text); a new view empties the skill cache and is published. Lock held.
void updateClaudeAccount(App& app, Locked& lock, const Value& view);

}  // namespace brevant
