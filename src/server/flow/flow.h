// The conversation flow (src/server/flow, subsystem 4): the one `Flow` of the application,
// through which the conversation actions reach the operations on whole conversations.
// This build carries the family operations (archive, restore, delete; lifecycle.h), the
// work runs (progress.h) and the load-time repairs; the operations of the flow that are not
// here yet answer `notAvailable` through the interface's defaults.
#pragma once

#include <memory>
#include <string>

#include "server/core/app.h"

namespace brevant {

class ConversationFlow : public Flow {
 public:
  explicit ConversationFlow(App& app) : app_(app) {}

  // Arms the dispatch timer in the full flow. This build has no queue to dispatch yet, so
  // there is nothing to schedule.
  void schedule(Locked& lock) override;
  // Marks the flow closed (shutdown); nothing is scheduled after it.
  void Close(Locked& lock) override;
  bool closed(Locked& lock) const;

  Result<> changeVisibility(Locked& lock, const Value& conversation, const std::string& action,
                            const BusyTest& busy) override;
  Result<> deleteFamily(Locked& lock, const Value& conversation, const BusyTest& busy) override;
  Result<> deleteKeepingChildren(Locked& lock, const Value& conversation,
                                 const BusyTest& busy) override;

 private:
  App& app_;
  bool closed_ = false;
};

// The application's flow, bound to the application object it serves.
std::unique_ptr<Flow> newFlow(App& app);

}  // namespace brevant
