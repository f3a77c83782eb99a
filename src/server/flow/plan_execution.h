// Plan cards of Claude conversations. When the agent asks to leave plan mode it sends its plan
// with the request; the plan becomes the conversation's `plan` {id (the request's id), text,
// status, at, destination, targetId, startedAt, error} and an assistant message
// "plan:<id>". The user starts the plan here or in a new child conversation whose agent
// continues from this conversation's history (`PlanExecution::Start`), or sends it back for
// changes (`Revise`), which leaves the conversation idle in plan mode.
//
// A plan's status: "ready" when captured; "starting" once a start is accepted; "started"
// once the execution prompt reached the agent; back to "ready" (with `error`) when the start
// fails before a target conversation exists, "failed" when it fails after; "dismissed" when
// revised or passed by a user message; "cancelled" when the agent withdraws its request.
#pragma once

#include <cstdint>
#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"
#include "server/flow/actions.h"

namespace brevant {

// The longest plan text, in UTF-16 code units.
inline constexpr int64_t kPlanLimit = 200000;

// What a plan's execution needs of the Claude driver.
class PlanProvider {
 public:
  virtual ~PlanProvider() = default;
  // Registers the agent side of a new conversation; with a parent, the agent forks from the
  // parent's history on its first run.
  virtual Result<> Create(Locked& lock, const Value& conversation, const Value& parent) = 0;
  // Stops the conversation's agent and waits (lock released) for its process to close.
  virtual Result<> PauseForPlan(Locked& lock, const Value& conversation) = 0;
  virtual Result<> Send(Locked& lock, const Value& conversation, const std::string& text,
                        const Authorize& authorize, const Array& attachments, const Value& skill,
                        const std::string& clientId) = 0;
  virtual Result<> Stop(Locked& lock, const Value& conversation) = 0;
};

// Takes the plan of the agent's request to leave plan mode: the conversation's `plan` {id,
// text, status "ready", at} and the assistant message "plan:<request id>". Refuses (and
// changes nothing) an input without a plan text, a blank one, or one longer than
// kPlanLimit.
Result<> capturePlan(Locked& lock, App& app, const Value& conversation,
                     const std::string& requestId, const Value& input);

class PlanExecution {
 public:
  PlanExecution(App& app, Attachments& files, PlanProvider& claude)
      : app_(app), files_(files), claude_(claude) {}

  // Starts the conversation's ready plan: body {planId, target ("here" or "child"),
  // permission ("manual" or "acceptEdits")}. Answers {"sessionId": the conversation that
  // runs it}; a plan already started answers its target again. The target's part runs
  // through the runner, under the target's own guards.
  Result<Value> Start(Locked& lock, const Value& conversation, const Value& body,
                      const Authorize& authorize, const TargetRunner& runner);
  // Sends the ready plan with that id back for changes: the plan is dismissed and the
  // conversation's permission returns to plan mode.
  Result<> Revise(Locked& lock, const Value& conversation, const Value& planId,
                  const Authorize& authorize);

 private:
  // The target's part of a start, run by the runner with the target's authorize.
  Result<Value> execute(Locked& lock, const Value& conversation, const Value& plan,
                        const Value& target, bool child, const Authorize& authorize);

  App& app_;
  Attachments& files_;
  PlanProvider& claude_;
};

}  // namespace brevant
