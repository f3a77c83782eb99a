// Work habits and proposed plans: the user's three working preferences (plan first, verify
// and report, plain words) become paragraphs of every agent's standing instruction, and the
// tool `propose_plan` lets an agent of either kind put its plan in front of the user as a
// card (the conversation key `planProposals`) with decisions the user picks on the card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The refusal of `proposePlan`.
inline constexpr std::string_view kPlanRequired = "plan is required (under 20000 characters).";
inline constexpr int64_t kPlanMaxUnits = 20000;

// Whether a tool argument is a non-blank text of at most `max` UTF-16 units: the check every
// required text argument of the system's tools passes.
bool toolText(const Value& value, int64_t max);

// The instruction paragraphs of the preference view, in this order: the plan-first paragraph
// when `planFirst` is "always" or "big", the work-habits paragraph when `workHabits` is on,
// the plain-words paragraph when `plainWords` is on.
std::vector<std::string> workHabitInstructions(const Value& prefs);

// The definition {name, description, inputSchema} of the tool `propose_plan`.
Value planTool();

// The decisions of a `decisions` argument: at most six, each {question, options (2 to 4),
// recommended, why (left out when empty)}; malformed elements are dropped, never refused.
Array planDecisions(const Value& value);

// Runs `propose_plan`: appends a proposal {id, at, plan, decisions?, afterMessageId?} to the
// conversation's `planProposals` and publishes it. Refuses a missing, blank or too long
// plan with a refusal the agent reads. Lock held; never waits.
Result<std::string> proposePlan(App& app, Locked& lock, const Value& conversation,
                                const Value& arguments);

}  // namespace brevant
