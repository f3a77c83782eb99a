#include "server/flow/conversation_flow.h"

#include "server/flow/lifecycle.h"

namespace brevant {

ConversationFlow::ConversationFlow(App& app, FlowOptions opts)
    : app_(app), opts_(opts), timer_(std::make_shared<OneShotTimer>(app.timers())) {}

ConversationFlow::~ConversationFlow() {
  {
    Locked lock = app_.lock();
    Close(lock);
  }
  // A task still waiting for the lock finds the flow closed and returns.
  tasks_.join();
}

Result<> ConversationFlow::changeVisibility(Locked& lock, const Value& conversation,
                                            const std::string& action, const BusyTest& busy) {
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

std::unique_ptr<ConversationFlow> newFlow(App& app, FlowOptions opts) {
  return std::make_unique<ConversationFlow>(app, opts);
}

}  // namespace brevant
