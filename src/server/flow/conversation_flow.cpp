/*
 * Builds and closes the conversation flow and passes its family, child, offer and compare
 * operations on to free functions, adding the members each of them needs. Those operations run
 * under the lock the caller already holds; the destructor takes the lock itself. Plan operations
 * go to a PlanExecution object instead, which exists only after attachPlans has been called.
 */
#include "server/flow/conversation_flow.h"

#include "server/flow/children.h"
#include "server/flow/lifecycle.h"

namespace brevant {

// `opts` is copied while the services are kept as references. `plans_` stays null here, so plan
// operations are refused until attachPlans.
ConversationFlow::ConversationFlow(App& app, Attachments& attachments, WorkCopies& workCopies,
                                   ClaudeQuestions& claudeQuestions, FlowOptions opts)
    : app_(app),
      attachments_(attachments),
      workCopies_(workCopies),
      claudeQuestions_(claudeQuestions),
      opts_(opts),
      timer_(std::make_shared<OneShotTimer>(app.timers())) {}

ConversationFlow::~ConversationFlow() {
  {
    // The inner block releases the lock before the join. A dispatch task may be waiting for that
    // lock, and joining it with the lock held would never return.
    Locked lock = app_.lock();
    Close(lock);
  }
  // A task still waiting for the lock finds the flow closed and returns.
  tasks_.join();
}

Result<> ConversationFlow::changeVisibility(Locked& lock, const Value& conversation,
                                            const std::string& action, const BusyTest& busy) {
  // The namespace is required: inside the member the plain name finds the member itself, which
  // hides the free function. The same holds for the calls below.
  return brevant::changeVisibility(app_, lock, conversation, action, busy);
}

Result<> ConversationFlow::deleteFamily(Locked& lock, const Value& conversation,
                                        const BusyTest& busy) {
  // Unlike a change of visibility, both deletes also receive the attachments, where the files of
  // the messages are kept.
  return brevant::deleteFamily(app_, attachments_, lock, conversation, busy);
}

Result<> ConversationFlow::deleteKeepingChildren(Locked& lock, const Value& conversation,
                                                 const BusyTest& busy) {
  return brevant::deleteKeepingChildren(app_, attachments_, lock, conversation, busy);
}

Result<Value> ConversationFlow::startCompare(Locked& lock, const Value& body,
                                             const std::string& deviceId, const Check& check) {
  // Gets the whole flow rather than the application, which gives it access to members such as
  // `compareCopies` that tests replace.
  return brevant::startCompare(*this, lock, body, deviceId, check);
}

Result<Value> ConversationFlow::compareAction(Locked& lock, const Value& conversation,
                                              const std::string& action,
                                              const std::string& deviceId, const Check& check) {
  return brevant::compareAction(*this, lock, conversation, action, deviceId, check);
}

Result<Value> ConversationFlow::createChild(Locked& lock, const Value& parent,
                                            const std::string& provider, const std::string& title,
                                            const Value& chosen) {
  return brevant::createChild(app_, lock, parent, provider, title, chosen);
}

Result<Value> ConversationFlow::childSettings(Locked& lock, const Value& conversation,
                                              const std::string& provider, const Value& choice) {
  return brevant::childSettings(app_, lock, conversation, provider, choice);
}

Result<Value> ConversationFlow::startOffer(Locked& lock, const Value& conversation,
                                           const Value& body, const std::string& deviceId,
                                           const Check& check) {
  return brevant::startOffer(*this, lock, conversation, body, deviceId, check);
}

Result<> ConversationFlow::reportByHand(Locked& lock, const Value& conversation) {
  return brevant::reportByHand(*this, lock, conversation);
}

void ConversationFlow::attachPlans(PlanProvider& claude) {
  // A second call replaces the object and destroys the earlier one, along with whatever it held.
  plans_ = std::make_unique<PlanExecution>(app_, attachments_, claude);
}

Result<Value> ConversationFlow::startPlan(Locked& lock, const Value& conversation,
                                          const Value& body, const Authorize& authorize,
                                          const TargetRunner& runner) {
  // Tested before anything else, so without a Claude driver the conversation and the body are not
  // looked at.
  if (!plans_) return std::unexpected(notAvailable());
  return plans_->Start(lock, conversation, body, authorize, runner);
}

Result<> ConversationFlow::revisePlan(Locked& lock, const Value& conversation, const Value& planId,
                                      const Authorize& authorize) {
  if (!plans_) return std::unexpected(notAvailable());
  return plans_->Revise(lock, conversation, planId, authorize);
}

std::unique_ptr<ConversationFlow> newFlow(App& app, Attachments& attachments,
                                          WorkCopies& workCopies, ClaudeQuestions& claudeQuestions,
                                          FlowOptions opts) {
  // Only the returned pointer owns the flow; destroying it runs the closing steps above, which
  // wait for running tasks.
  return std::make_unique<ConversationFlow>(app, attachments, workCopies, claudeQuestions, opts);
}

}  // namespace brevant
