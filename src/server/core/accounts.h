// The agent account views (`accounts` of `App`) and the check that an agent program is
// installed at all. Each driver refreshes its own view (`refreshAccount` of the Driver, on
// the start's first refresh and, for Claude, every 30 s by the maintenance loop). A missing
// program is told as not installed (`programMissing`): with the program upkeep on, as being
// installed, which also starts an upkeep pass; otherwise with what to install and the
// setting that points at it. Its view says `"installed": false`. The Codex view is the one the
// shared Codex agent server reported when it started (`refreshCodexAccount`,
// `accountStatus`).
#pragma once

#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

class App;

// Nothing when the agent's program file exists ("codex" names the Codex program, any
// other name the Claude program), else an Invalid Problem with the code kProgramMissing. With
// `KeepProgramsCurrent` on and an upkeep registered with the drivers (`programUpkeep`), the
// message says the program is being installed, and an upkeep pass is started unless
// one runs or this path started one in the last 5 minutes. Otherwise the message names the
// agent, the program to install and the setting that points at it. Lock held.
Result<> programMissing(App& app, Locked& lock, std::string_view agent);

// Whether an upkeep pass of the agent programs is under way (false when no upkeep is
// registered with the drivers).
bool upkeepRunning(App& app, Locked& lock);

// The view of an agent that cannot be used: {"connected": false, "error": its message},
// with "installed": false when the problem is the program missing (`programMissing`).
Value unusableAccount(const Problem& problem);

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
