#include "server/flow/work_copy_flow.h"

#include "server/flow/conversation_flow.h"

namespace brevant {

bool activeWorkCopy(const Value& conversation) {
  Value record = conversation.get("worktree");
  return record.isObject() && record.get("state").isString() &&
         record.get("state").asString() == "active";
}

std::string workCopyInstruction(const Value& /*conversation*/) { return {}; }

std::string codexWorkElsewhere(App& /*app*/, Locked& /*lock*/,
                               const std::set<std::string>& /*inCopy*/) {
  return {};
}

Result<> ConversationFlow::moveToWorkCopy(Locked& /*lock*/, const Value& /*conversation*/,
                                          const Check& /*check*/) {
  return std::unexpected(notAvailable());
}

Result<Value> ConversationFlow::workCopyAction(Locked& /*lock*/, const Value& /*conversation*/,
                                               const std::string& /*action*/,
                                               const std::string& /*deviceId*/,
                                               const Check& /*check*/) {
  return std::unexpected(notAvailable());
}

}  // namespace brevant
