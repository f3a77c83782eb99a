// The queue of a conversation: the messages that wait in `queue` until its agent is free.
// An entry is {id (the message's clientId), text, attachments (ids), deviceId, status
// ("waiting", "dispatching" or "failed"), error, at, skill, from}; only object items of the
// list are entries. While `queuePaused` is true only entries the system itself delivers
// (with a truthy `from`) go out. Only the head is ever sent by the scheduler, so a failed or
// dispatching head holds back every entry behind it until the user removes it.
//
// The scheduler, the dispatch and the queue actions are methods of `ConversationFlow`
// (flow.h); this header holds the texts and the small functions on queues and messages
// that other parts use. All of them run with the application lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/flow/texts.h"

namespace brevant {

// The client id of a queue entry sent at once is this prefix and the entry's id.
inline constexpr std::string_view kSendNowPrefix = "now:";

// The code of the refusal of a message the system delivers into a full queue.
inline constexpr std::string_view kQueueFullCode = "QUEUE_FULL";

// Whether the conversation's queue holds as many entries as it may (every status counts).
bool queueFull(const Value& conversation);

// Whether an entry of the conversation's queue has the id.
bool hasQueued(const Value& conversation, std::string_view id);

// The first entry of the queue with the id, or null.
Value queuedEntry(const Value& conversation, std::string_view id);

// Puts an entry the system delivers (one with `from`) behind the leading run of such
// entries and before every entry of the user. The caller saves, calls `changed` and
// `schedule`.
void queueForApp(const Value& conversation, const Value& entry);

// Whether an entry with a truthy `from` waits in the queue.
bool appMessageWaiting(const Value& conversation);

// Whether the agent reacted to the message at the index of the conversation's message
// objects: a "tool", "progress" or "assistant" message comes after it before the next
// "user" message (other roles are passed over).
bool answered(const Value& conversation, size_t index);

// Marks every queue item that is the very object `entry` failed with the error's text, and
// pauses the queue in every case, also when the entry has left the queue.
void failQueued(const Value& conversation, const Value& entry, const Problem& error);

// Rewrites the queue as its object items whose id differs from the given one.
void removeQueued(const Value& conversation, std::string_view id);

// True when both are present and are the same object or list.
bool sameObj(const Value& a, const Value& b);

}  // namespace brevant
