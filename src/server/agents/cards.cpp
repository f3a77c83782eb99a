/*
 * Keeps a conversation's approval list and its status in step. Each function wraps the given
 * record in a Conversation, whose changes show in the caller's value.
 */
#include "server/agents/cards.h"
#include "server/core/record_views.h"

namespace brevant {

void addApprovalCard(const Value& conversation, const Value& card) {
  Conversation(conversation).ensureApprovals().push(card);
  Conversation(conversation).setStatus(ConversationStatus::Approval);
}

bool hasApprovalCard(const Value& conversation, std::string_view cardId) {
  for (const Value& c : Conversation(conversation).approvals()) {
    if (c.get(key::id) == Value(cardId)) return true;
  }
  return false;
}

bool dropApprovalCard(const Value& conversation, std::string_view cardId) {
  // The remaining cards are copied in order to a new list, which then replaces the old one.
  // Dropping "a" from a, b leaves b and "approval"; dropping b then leaves none and "running".
  Value kept = Value::array();
  bool removed = false;
  for (const Value& c : Conversation(conversation).approvals()) {
    if (str(c, key::id) == cardId) {
      removed = true;
    } else {
      kept.push(c);
    }
  }
  Conversation(conversation).setApprovals(kept);
  if (removed) {
    Conversation(conversation)
        .setStatus(kept.size() > 0 ? ConversationStatus::Approval : ConversationStatus::Running);
  }
  return removed;
}

void clearApprovalCards(const Value& conversation) {
  Conversation(conversation).setApprovals(Value::array());
}

}  // namespace brevant
