// The agent account views (`accounts` of `App`) and the check that an agent program is
// installed at all. Each driver refreshes its own view (`refreshAccount` of the Driver, on
// the start's first refresh and, for Claude, every 30 s by the maintenance loop). A missing
// program doubles as the trigger of an install through program upkeep, at most once every
// five minutes (`programMissing`). The Codex view is the one the shared Codex agent server
// reported when it started (`refreshCodexAccount`, `accountStatus`).
#pragma once

#include <chrono>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

class App;

// The least time between two upkeep checks started because a program was missing.
inline constexpr std::chrono::seconds kMissingCheckInterval{300};

// Nothing when the agent's program file exists ("codex" names the Codex program, any
// other name the Claude program), else a Problem 400 that says so. With program upkeep on,
// it also starts an upkeep check when none runs and none was started this way in the last
// five minutes. Lock held.
Result<> programMissing(App& app, Locked& lock, std::string_view agent);

// The Codex account view of an account object of the agent server (null when none):
// {"connected": true, "plan", "email"} for a "chatgpt" sign-in, else {"connected": false,
// "error": kCodexSignInNeeded}.
Value accountStatus(const Value& account);

// Stores the Codex view as `codex` of accounts: the program-missing problem, the start's
// error, or the view of the running agent server (starting it when none runs); then lets a
// Codex sign-in that the user completed elsewhere go, and publishes. Lock held; released
// while the agent server starts.
void refreshCodexAccount(App& app, Locked& lock);

}  // namespace brevant
