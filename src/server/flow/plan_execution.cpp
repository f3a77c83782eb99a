/*
 * Takes a plan from capture to its end state by changing one plan object that stays attached to
 * the conversation. Start checks the request, marks the plan as starting, pauses the agent, picks
 * the target conversation and hands execute to the runner; execute sends the prompt and marks the
 * plan started. A failure after the starting mark returns to Start, which records it on the plan
 * and, if a target exists, in the target. The pause can release the lock, so Start and Revise call
 * authorize again after it.
 */
#include "server/flow/plan_execution.h"

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/flow/children.h"
#include "server/flow/texts.h"

namespace brevant {

namespace {

constexpr int64_t kPlanTitleMax = 70;  // UTF-16 units of the parent's title
// Shared by the id of the captured assistant message and the clientId of the execution prompt, so
// plan "p1" gives "plan:p1" in both.
constexpr std::string_view kPlanIdPrefix = "plan:";

// Whether the conversation waits for nothing but the plan's own card.
bool onlyPlanWaits(const Value& conversation, const Value& plan) {
  const ConversationStatus status = Conversation(conversation).status();
  // Idle passes without a look at the cards, so a start that paused the agent and then failed
  // before choosing a target can be tried again.
  if (status == ConversationStatus::Idle) return true;
  if (status != ConversationStatus::Approval) return false;
  std::vector<Value> cards = Conversation(conversation).approvals();
  Value list = Conversation(conversation).approvalList();
  // Both the stored list and the cards read from it must hold exactly one entry, so an entry that
  // shows up in only one of them still refuses. Cards "p1" and "x" give a size of 2 and refuse.
  return list.isArray() && list.size() == 1 && cards.size() == 1 &&
         RecordView(cards[0]).idValue() == PlanCard(plan).idValue();
}

// Works on a clone, so building a child's settings leaves the parent's permission alone. Other
// keys are kept: model "m" with permission "plan" becomes model "m" with permission "manual".
// Missing settings become an object with just the permission.
Value withPermission(const Value& conversation, std::string_view permission) {
  Value settings = cloneObj(Conversation(conversation).settings());
  if (settings.isNull()) settings = Value::object();
  settings.set("permission", std::string(permission));
  return settings;
}

}  // namespace

Result<> capturePlan(Locked& lock, App& app, const Value& conversation,
                     const std::string& requestId, const Value& input) {
  Value plan = input.get("plan");
  // The type test must come first because the later two read the value as a string. A text of
  // exactly kPlanLimit units passes; one more is refused.
  if (!plan.isString() || blank(plan.asString()) || jsLen(plan.asString()) > kPlanLimit) {
    return fail(std::string(kPlanMissing));
  }
  // The request's id becomes the plan's id, which Start and Revise compare with the id the caller
  // sends.
  Conversation(conversation)
      .setPlan(Value::object({{key::id, requestId},
                              {key::text, plan},
                              {key::status, enumText(PlanStatus::Ready)},
                              {key::at, nowISO()}}));
  app.store().Message(lock, conversation,
                      Value::object({{key::id, std::string(kPlanIdPrefix) + requestId},
                                     {key::role, enumText(MessageRole::Assistant)},
                                     {key::text, plan}}));
  return {};
}

Result<Value> PlanExecution::Start(Locked& lock, const Value& conversation, const Value& body,
                                   const Authorize& authorize, const TargetRunner& runner) {
  if (auto r = authorize(); !r) return std::unexpected(r.error());
  if (auto r = requireActive(conversation); !r) return std::unexpected(r.error());
  const std::string& provider = Conversation(conversation).provider();
  // An empty provider counts as Claude; a name that does not parse leaves this empty and is
  // refused below.
  const std::optional<Provider> agent =
      provider.empty() ? std::optional(Provider::Claude) : parseProvider(provider);
  Value plan = Conversation(conversation).plan();
  // The order matters: agent is tested before it is dereferenced, and the plan is known to be an
  // object before its id is read.
  if (!agent || !capabilitiesOf(*agent).plans || Conversation(conversation).isAgent() ||
      !plan.isObject() || !(body.get("planId") == PlanCard(plan).idValue())) {
    return fail(std::string(kPlanRecheck));
  }
  // Comes before target and permission are read, so a repeated request gets the first target back
  // even if it now asks for another one.
  if (PlanCard(plan).status() == PlanStatus::Started) {
    return Value::object({{"sessionId", PlanCard(plan).targetId()}});
  }
  if (PlanCard(plan).status() != PlanStatus::Ready) return fail(std::string(kPlanTaken));
  const std::string target = str(body, "target");
  const std::string permission = str(body, "permission");
  if ((target != "here" && target != "child") ||
      (permission != "manual" && permission != "acceptEdits")) {
    return fail(std::string(kPlanChooseTarget));
  }
  if (!onlyPlanWaits(conversation, plan)) return fail(std::string(kPlanFinishOthers));

  // Set before the pause gives up the lock: a second Start arriving meanwhile finds the plan no
  // longer ready and gets kPlanTaken.
  PlanCard(plan).setStatus(PlanStatus::Starting);
  PlanCard(plan).setDestination(target);
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file
  app_.changed(lock);

  Value chosen;  // the conversation that runs the plan, once there is one
  // Called on the spot; wrapping the steps lets each early return end in the one failure block
  // below.
  auto started = [&]() -> Result<Value> {
    if (auto r = claude_.PauseForPlan(lock, conversation); !r) return std::unexpected(r.error());
    // The lock may have been released during the pause, so the earlier answers may no longer hold.
    if (auto r = authorize(); !r) return std::unexpected(r.error());
    if (auto r = requireActive(conversation); !r) return std::unexpected(r.error());
    Value settings = withPermission(conversation, permission);
    const bool child = target == "child";
    if (child) {
      Value input = Value::object(
          {{key::provider, "claude"},
           {key::cwd, Conversation(conversation).cwdValue()},
           {key::parentId, Conversation(conversation).id()},
           {key::title, jsSlice(Conversation(conversation).title(), 0, kPlanTitleMax) +
                            std::string(kPlanChildTitleSuffix)},
           {key::settings, settings}});
      chosen = app_.store().Add(lock, input);
      copyMessages(app_, files_, lock, conversation, chosen);
    } else {
      // Only a start here changes this conversation's own permission; with a child the parent
      // keeps its settings.
      Conversation(conversation).setSettings(settings);
      chosen = conversation;
    }
    // Saved before the runner is called, so the plan names its target even if the run then fails.
    PlanCard(plan).setTargetId(Conversation(chosen).id());
    (void)app_.store().Flush(lock);
    Value runsIt = chosen;
    // The callback refers to locals of Start, so the runner has to call it before returning.
    return runner(runsIt, [&, child, runsIt](const Authorize& targetAuthorize) {
      // The combined check stops at the first refusal: the caller's right, then the target's, then
      // whether the target is still active.
      return execute(lock, conversation, plan, runsIt, child, [&]() -> Result<> {
        if (auto r = authorize(); !r) return r;
        if (auto r = targetAuthorize(); !r) return r;
        return requireActive(runsIt);
      });
    });
  }();
  if (started) return started;

  const Problem& error = started.error();
  // Whether a target was chosen decides the outcome: without one the plan is ready and may be
  // started again, with one it is failed and a new Start gets kPlanTaken.
  PlanCard(plan).setStatus(chosen.isObject() ? PlanStatus::Failed : PlanStatus::Ready);
  PlanCard(plan).setError(error.Message);
  if (chosen.isObject()) {
    (void)claude_.Stop(lock, chosen);
    app_.store().Message(
        lock, chosen,
        Value::object({{key::role, enumText(MessageRole::System)},
                       {key::text, std::string(kPlanStartFailed) + error.Message}}));
  }
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  return std::unexpected(error);
}

Result<Value> PlanExecution::execute(Locked& lock, const Value& conversation, const Value& plan,
                                     const Value& target, bool child, const Authorize& authorize) {
  if (auto r = authorize(); !r) return std::unexpected(r.error());
  Conversation(target).setStatus(ConversationStatus::Connecting);
  app_.changed(lock);
  if (child) {
    // Only a child needs registering; the parent is passed along so that the child's agent can
    // fork from its history.
    if (auto r = claude_.Create(lock, target, conversation); !r) return std::unexpected(r.error());
  }
  if (auto r = authorize(); !r) return std::unexpected(r.error());
  const std::string prompt = std::string(kPlanExecutionLead) + "\n\n" + PlanCard(plan).text();
  // Recorded before sending, so if Send fails the prompt stays in the target, followed by the
  // failure message from Start.
  app_.store().Message(
      lock, target,
      Value::object({{key::role, enumText(MessageRole::User)},
                     {key::text, prompt},
                     {key::clientId, std::string(kPlanIdPrefix) + PlanCard(plan).id()}}));
  Conversation(target).setStatus(ConversationStatus::Running);
  app_.changed(lock);
  if (auto r = claude_.Send(lock, target, prompt, authorize, Array{}, Value(), ""); !r) {
    return std::unexpected(r.error());
  }
  // Reached only once Send has succeeded; from here on a repeated Start just answers the target's
  // id.
  PlanCard(plan).setStatus(PlanStatus::Started);
  PlanCard(plan).setStartedAt(nowISO());
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  return Value::object({{"sessionId", Conversation(target).id()}});
}

Result<> PlanExecution::Revise(Locked& lock, const Value& conversation, const Value& planId,
                               const Authorize& authorize) {
  if (auto r = authorize(); !r) return r;
  if (auto r = requireActive(conversation); !r) return r;
  Value plan = Conversation(conversation).plan();
  // Only a ready plan can be revised, so a second Revise of the same plan is refused.
  if (!plan.isObject() || !(PlanCard(plan).idValue() == planId) ||
      PlanCard(plan).status() != PlanStatus::Ready) {
    return fail(std::string(kPlanReviseRecheck));
  }
  // If the pause or the second authorize fails, the plan is still ready and the settings are
  // untouched.
  if (auto r = claude_.PauseForPlan(lock, conversation); !r) return r;
  if (auto r = authorize(); !r) return r;
  PlanCard(plan).setStatus(PlanStatus::Dismissed);
  Conversation(conversation).setSettings(withPermission(conversation, "plan"));
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  return {};
}

}  // namespace brevant
