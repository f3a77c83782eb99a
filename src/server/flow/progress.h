// Work runs of conversations, and the repairs that the store applies at load
// (`flowLoadRepairs`: the conversion of older trash marks and the recovery of open runs).
//
// Work runs: one run is one stretch of time in which a conversation's agent worked. The
// change hook passes every conversation through `syncWorkProgress` with one current time;
// `recoverWorkProgress` closes at load a run that a server stop left open. Both run with the
// application lock held, start nothing and wait for nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "server/core/conversation.h"
#include "server/core/store.h"

namespace brevant {

// "running", "connecting", "approval" and "stopping"; every other status is inactive.
bool activeStatus(std::string_view status);

// Brings the record's work runs (`workRuns`, `workPhase`, `workOutcome`) up to date with its
// status: opens a run when work starts, observes it while it runs, closes it when the
// conversation is inactive again. Touches only the last run; reads the messages only while
// it looks for the run's user message or when it closes the run.
void syncWorkProgress(const Value& conversation, const std::string& now);

// At load: closes an open last run as "interrupted" with `timingIncomplete`, then removes
// `workPhase` and `workOutcome`.
void recoverWorkProgress(const Value& conversation);

// The repairs of this subsystem that `NewStore` applies to every conversation at load, in
// this order: `archiveTrashed`, then `markTasksDisconnected` (the agent's repair of the
// background tasks whose process is gone, handed in by the server's main; none when empty),
// `recoverWorkProgress` and the repair of an interrupted handoff.
LoadRepairs flowLoadRepairs(std::function<void(const Value& conversation)> markTasksDisconnected);

}  // namespace brevant
