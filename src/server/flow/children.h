// Child conversations: a conversation started from another one (its `parentId`), either from
// an offer card an agent made (`subtaskOffers`) or directly by the user. A child gets the
// parent's folder, never more freedom than the parent has unless the user chooses it, and
// sends its result back to the parent as a message (`reportedAt` marks its latest report).
//
// Permissions compare by their step on the provider's ladder ("ask", "edit", "full"); a
// conversation's reach is the step of its own permission, with plan mode read as the
// permission remembered for the provider.
//
// Everything runs with the application lock held. The model catalog may be fetched with the
// lock released, and so may the first message of a new child; callers look records up again
// by id after these calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"
#include "server/flow/queue.h"

namespace brevant {

class ConversationFlow;

// The largest summary a report carries, in UTF-16 code units.
inline constexpr size_t kReportMax = 15000;

// A conversation with a non-empty `parentId` that is not an agent's mirror (kind "agent").
bool isChild(const Value& conversation);

// The step (0 "ask", 1 "edit", 2 "full") the conversation's own permission reaches.
int parentReach(App& app, Locked& lock, const Value& conversation);

// The settings {model, effort, permission} a child of the parent gets on the provider.
// chosen: null, or {model, effort, permission, byPerson} (each optional); a permission chosen
// by the user (`byPerson` true) is taken uncapped, any other is capped at the parent's reach.
// May fetch the provider's model catalog with the lock released.
Result<Value> childSettings(App& app, Locked& lock, const Value& parent, std::string_view provider,
                            const Value& chosen);

// Creates the child record {provider, cwd, title, parentId, settings, messages: []} and its
// agent side; a record whose agent side fails is removed again. Refuses an agent parent and
// an archived one.
Result<Value> createChild(App& app, Locked& lock, const Value& parent, const std::string& provider,
                          const std::string& title, const Value& chosen);

// The "subtask" action on an offer of the conversation: body {offerId, action ("dismiss",
// anything else starts), provider, settings}. Dismissing answers {"ok": true}; starting makes
// the child, submits the offer's prompt to it and answers {"sessionId": child id}. An offer
// that is not open, also one another start took while this one waited, is refused with
// "이미 처리한 제안입니다.".
Result<Value> startOffer(ConversationFlow& flow, Locked& lock, const Value& conversation,
                         const Value& body, const std::string& deviceId, const Check& check);

// Marks the child's offers "reported", stamps `reportedAt` and delivers the report message
// (with `from` {sessionId, title} of the child) into the parent. Refused (Invalid, code
// kQueueFullCode, "대기열에는 30개까지 넣을 수 있습니다.") while the parent's queue is full;
// nothing changes then.
Result<> sendReport(ConversationFlow& flow, Locked& lock, const Value& parent, const Value& child,
                    const std::string& summary);

// The "report" action: sends the child's last answer to its parent.
Result<> reportByHand(ConversationFlow& flow, Locked& lock, const Value& child);

// The parent's latest user and assistant messages as one text, oldest first.
std::string parentDigest(const Value& parent);

// Gives `to` deep copies of `from`'s messages that own their files: every attachment the
// messages name is linked (or copied) into `to`'s upload folder and recorded in its
// `attachments` with `to`'s id, and the copied messages name those records. An attachment
// whose file cannot be copied is left out of the copy (and logged). `to` must not be
// stored yet or must have no messages. Only the first `count` messages are copied.
void copyMessages(App& app, Attachments& files, Locked& lock, const Value& from, const Value& to,
                  size_t count = SIZE_MAX);
// A deep copy of one message of `from` whose attachments are `to`'s own files, as above.
Value copyMessage(App& app, Attachments& files, Locked& lock, const Value& from,
                  const Value& message, const Value& to);

}  // namespace brevant
