/*
 * Keeps the closed mark of a flow and passes the family operations on to the lifecycle functions,
 * together with the app the flow was built on. Results and refusals come back unchanged.
 */
#include "server/flow/flow.h"

#include "server/flow/lifecycle.h"

namespace brevant {

void ConversationFlow::schedule(Locked& /*lock*/) {
  // The queue scheduler is not part of this build; nothing waits to be dispatched.
}

// Nothing here clears the mark again, so closing is final and a repeated call changes nothing.
void ConversationFlow::Close(Locked& /*lock*/) { closed_ = true; }

bool ConversationFlow::closed(Locked& /*lock*/) const { return closed_; }

Result<> ConversationFlow::changeVisibility(Locked& lock, const Value& conversation,
                                            const std::string& action, const BusyTest& busy) {
  // The namespace is spelled out because the plain name would find this member function instead.
  return brevant::changeVisibility(app_, lock, conversation, action, busy);
}

Result<> ConversationFlow::deleteFamily(Locked& lock, const Value& conversation,
                                        const BusyTest& busy) {
  return brevant::deleteFamily(app_, lock, conversation, busy);
}

Result<> ConversationFlow::deleteKeepingChildren(Locked& lock, const Value& conversation,
                                                 const BusyTest& busy) {
  return brevant::deleteKeepingChildren(app_, lock, conversation, busy);
}

std::unique_ptr<Flow> newFlow(App& app) { return std::make_unique<ConversationFlow>(app); }

}  // namespace brevant
