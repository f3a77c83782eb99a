// Progress of a running Codex turn as the user sees it while the agent works: the plan the
// agent keeps for the turn, the summary of its reasoning and the output of the commands it
// runs. The Codex driver hands every notification that belongs to a conversation to
// `codexProgress` first and handles the line itself only when it was not taken.
#pragma once

#include <string>

#include "base/value.h"
#include "server/core/lock.h"
#include "server/flow/texts.h"

namespace brevant {

class App;

// Takes "turn/plan/updated", "item/reasoning/summaryTextDelta",
// "item/commandExecution/outputDelta" and the start and completion of "reasoning" items,
// writes their messages into the conversation and answers true; answers false for every
// other notification and writes nothing. Lock held; never waits. The caller publishes.
bool codexProgress(App& app, Locked& lock, const Value& conversation, const std::string& method,
                   const Value& params);

}  // namespace brevant
