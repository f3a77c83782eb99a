// What the conversation actions of the HTTP surface hand to the conversation flow
// (`FlowActions`): the message pipeline and the queue, the history operations, the family
// operations (archive, restore, delete), sub-conversations, plan cards, compare, hand-off
// and translation. Every operation answers `notAvailable` unless the flow implements it,
// so a plain `FlowActions` stands for a server without a flow. All are called with the
// application lock held.
#pragma once

#include <functional>
#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

// Runs an action in another conversation (a restart's target, a plan's target) under that
// conversation's own busy key and pending operation; the action receives its authorize.
using RunFn = std::function<Result<Value>(const Authorize& authorize)>;
using TargetRunner = std::function<Result<Value>(const Value& target, const RunFn& run)>;

class FlowActions {
 public:
  virtual ~FlowActions() = default;

  // ---- message pipeline and queue ----
  virtual Result<> Submit(Locked&, const Value& /*conversation*/, const Value& /*input*/,
                          const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  // The stop action's pause of the queue.
  virtual void Pause(Locked&, const Value& /*conversation*/) {}
  virtual Result<> SendQueuedNow(Locked&, const Value& /*conversation*/,
                                 const std::string& /*entryId*/, const std::string& /*deviceId*/,
                                 const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> UpdateQueue(Locked&, const Value& /*conversation*/, const Value& /*body*/) {
    return std::unexpected(notAvailable());
  }

  // ---- history ----
  virtual Result<> Rewind(Locked&, const Value& /*conversation*/, const Value& /*body*/,
                          const Authorize& /*authorize*/) {
    return std::unexpected(notAvailable());
  }
  // {"sessionId": the target's id}; a repeated client id answers the target made before.
  virtual Result<Value> restartMessage(Locked&, const Value& /*source*/, const Value& /*body*/,
                                       const Authorize& /*authorize*/,
                                       const TargetRunner& /*runner*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<Value> forkSession(Locked&, const Value& /*conversation*/,
                                    const std::string& /*messageId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  // Whether a message input is the clear command.
  virtual bool clearCommand(const Value& /*body*/) { return false; }
  // The conversation that continues after the clear.
  virtual Result<Value> clearConversation(Locked&, const Value& /*conversation*/,
                                          const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }

  // ---- families: archive, restore, delete ----
  virtual Result<> changeVisibility(Locked&, const Value& /*conversation*/,
                                    const std::string& /*action*/, const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> deleteFamily(Locked&, const Value& /*conversation*/, const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> deleteKeepingChildren(Locked&, const Value& /*conversation*/,
                                         const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }

  // ---- sub-conversations ----
  // chosen: {"byPerson": true} plus the body's model, effort and permission texts.
  virtual Result<Value> createChild(Locked&, const Value& /*parent*/,
                                    const std::string& /*provider*/, const std::string& /*title*/,
                                    const Value& /*chosen*/) {
    return std::unexpected(notAvailable());
  }
  // The settings a child of the provider would get (choice: null for none).
  virtual Result<Value> childSettings(Locked&, const Value& /*conversation*/,
                                      const std::string& /*provider*/, const Value& /*choice*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<Value> startOffer(Locked&, const Value& /*conversation*/, const Value& /*body*/,
                                   const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> reportByHand(Locked&, const Value& /*conversation*/) {
    return std::unexpected(notAvailable());
  }

  // ---- plan cards ----
  // {"sessionId": the conversation that runs the plan}.
  virtual Result<Value> startPlan(Locked&, const Value& /*conversation*/, const Value& /*body*/,
                                  const Authorize& /*authorize*/, const TargetRunner& /*runner*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> revisePlan(Locked&, const Value& /*conversation*/, const Value& /*planId*/,
                              const Authorize& /*authorize*/) {
    return std::unexpected(notAvailable());
  }

  // ---- compare, hand-off, translation ----
  // POST /api/compare with its body: {"ids": [the two conversations' ids]}.
  virtual Result<Value> startCompare(Locked&, const Value& /*body*/,
                                     const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<Value> compareAction(Locked&, const Value& /*conversation*/,
                                      const std::string& /*action*/,
                                      const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> startHandoff(Locked&, const Value& /*conversation*/,
                                const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<std::string> translateMessage(Locked&, const Value& /*conversation*/,
                                               const std::string& /*messageId*/) {
    return std::unexpected(notAvailable());
  }

  // ---- work copies ----
  virtual Result<> moveToWorkCopy(Locked&, const Value& /*conversation*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  // action: "merge" or "discard"; the answer is the action's result object.
  virtual Result<Value> workCopyAction(Locked&, const Value& /*conversation*/,
                                       const std::string& /*action*/,
                                       const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
};

}  // namespace brevant
