// The approval cards of a conversation (`approvals`): the prompts of its agent waiting for
// the user's answer, shared by both drivers. While a card is listed the conversation's
// status is "approval"; once the last answered card is gone the turn goes on ("running").
#pragma once

#include <string_view>

#include "base/value.h"

namespace brevant {

// Lists the card and marks the conversation waiting for approval.
void addApprovalCard(const Value& conversation, const Value& card);

// Whether a card with the id is listed.
bool hasApprovalCard(const Value& conversation, std::string_view cardId);

// Takes the card with the id off the list. When one was listed, the status follows the
// cards that remain ("approval" while any is left, else "running"); when none was (a prompt
// withdrawn after its turn ended, say) the status is left alone, so an idle conversation
// never looks busy. Returns whether a card was taken off.
bool dropApprovalCard(const Value& conversation, std::string_view cardId);

// Takes every card off; the caller sets the status the end of the turn gives.
void clearApprovalCards(const Value& conversation);

}  // namespace brevant
