#include "server/agents/cards.h"
#include "server/core/record_views.h"

namespace brevant {

void addApprovalCard(const Value& conversation, const Value& card) {
  Value list = conversation.get("approvals");
  if (!list.isArray()) {
    list = Value::array();
    conversation.set("approvals", list);
  }
  list.push(card);
  Conversation(conversation).setStatus(ConversationStatus::Approval);
}

bool hasApprovalCard(const Value& conversation, std::string_view cardId) {
  for (const Value& c : objs(conversation, "approvals")) {
    if (c.get("id") == Value(cardId)) return true;
  }
  return false;
}

bool dropApprovalCard(const Value& conversation, std::string_view cardId) {
  Value kept = Value::array();
  bool removed = false;
  for (const Value& c : objs(conversation, "approvals")) {
    if (str(c, "id") == cardId) {
      removed = true;
    } else {
      kept.push(c);
    }
  }
  conversation.set("approvals", kept);
  if (removed) conversation.set("status", kept.size() > 0 ? "approval" : "running");
  return removed;
}

void clearApprovalCards(const Value& conversation) {
  conversation.set("approvals", Value::array());
}

}  // namespace brevant
