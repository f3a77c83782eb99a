// The message pipeline: the road of every message into a conversation (the page's own, the
// answers to question cards, compare and hand-off requests, reports of sub-conversations,
// messages from other PCs, queue entries sent now). `Submit` of `ConversationFlow` (flow.h)
// checks and routes a message; this header holds the texts it answers with and the small
// functions on messages that other parts of the flow use.
//
// A message input is a JSON object {text, attachments (ids), clientId, mode ("send",
// "queue" or "now"; anything but a text means "send"), skill, from}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/flow/texts.h"

namespace brevant {

inline constexpr size_t kQueueLimit = 30;  // entries of one queue, every status
inline constexpr int64_t kMessageTextMax = 20000;  // UTF-16 units
inline constexpr int64_t kClientIdMax = 100;  // UTF-16 units
inline constexpr int64_t kSkillNameMax = 200;  // UTF-16 units
inline constexpr int64_t kSkillPathMax = 4096;  // UTF-16 units
inline constexpr int64_t kTitleFromMessageMax = 36;  // UTF-16 units

// Whether a message object of the conversation carries the clientId (a message without a
// text `clientId` counts as the empty text).
bool hasClientMessage(const Value& conversation, std::string_view clientId);

// The mode of a message input: "send" unless `mode` is a non-empty text, which is returned
// as it is (Submit refuses other texts).
std::string messageMode(const Value& input);

// Shows a failed hand-over to the driver in the conversation: the queue paused, `status`
// "idle", `workOutcome` "interrupted" when the last work run was asked to stop (else
// "failed"), a system message with the error's text; then `changed`.
void sendFailed(App& app, Locked& lock, const Value& conversation, const Problem& error);

}  // namespace brevant
