// The agent account views (`accounts` of `App`) and the check that an agent program is
// installed at all. The Claude view is refreshed by asking the Claude program for its
// sign-in (`refreshClaudeAccount`, on the start's first refresh and every 30 s by the
// maintenance loop) and stored only when it changed (`updateClaudeAccount`). A missing
// program doubles as the trigger of an install through program upkeep, at most once every
// five minutes (`programMissing`).
#pragma once

#include <chrono>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"

namespace brevant {

class App;

inline constexpr std::string_view kProgramInstalling =
    "를 설치하고 있습니다. 1~2분 뒤 다시 눌러 주세요.";
inline constexpr std::string_view kProgramNotInstalled = "가 이 PC에 설치되어 있지 않습니다.";

// The least time between two upkeep checks started because a program was missing.
inline constexpr std::chrono::seconds kMissingCheckInterval{300};

// Nothing when the agent's program file exists ("codex" names the Codex program, any
// other name the Claude program), else a Problem 400 that says so. With program upkeep on,
// it also starts an upkeep check when none runs and none was started this way in the last
// five minutes. Lock held.
Result<> programMissing(App& app, Locked& lock, std::string_view agent);

// Asks the Claude program for its sign-in and stores the view. Takes the lock itself and
// releases it while the program answers.
void refreshClaudeAccount(App& app);

// Stores the Claude view unless the server is stopping or the view is unchanged (same JSON
// text); a new view empties the skill cache and is published. Lock held.
void updateClaudeAccount(App& app, Locked& lock, const Value& view);

}  // namespace brevant
