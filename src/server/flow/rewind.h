// Editing the past of a conversation: a rewind cuts the conversation back in place and sends
// the edited message again (`Rewind` of `ConversationFlow`), a restart opens a child
// conversation that starts from the edited message with the earlier exchange as hidden
// context (`restartMessage`), and a fork copies a conversation up to a chosen message into a
// new one whose agent session is forked at the same place (`forkSession`). This header holds
// the pieces of them that work on records alone.
//
// The removed part of a rewound conversation is kept in its `rewinds`: records
// {id, at, afterMessageId, messages, workRuns, rewinds}, oldest first. A record hangs after
// the message its `afterMessageId` names, so a later rewind that removes that message takes
// the record along inside its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"

namespace brevant {

// A restart's hidden context may be at most this many UTF-16 code units of JSON.
inline constexpr int64_t kRestartContextMax = 1000000;
// A restart's title keeps this many UTF-16 code units of the source's title.
inline constexpr int64_t kRestartTitleKeep = 65;

// Moves the message at the index and every later one into a new rewind record of the
// conversation, together with the work runs and earlier rewind records that hang after a
// moved message. An index past the end moves nothing but still records the rewind.
void foldFrom(const Value& conversation, size_t index);

// Whether the agent answered anything from the message at the index on: a message of role
// "assistant", "tool" or "progress" at or after it.
bool answeredFrom(const Value& conversation, size_t index);

// The position of the first message whose `id` equals the id and whose role is "user".
std::optional<size_t> userMessageAt(const Value& conversation, std::string_view id);

// The stored attachment records of a message resolved with their paths, each against the
// conversation its `sessionId` names (the message's own conversation when it names none), so
// copied messages go on using files uploaded elsewhere. NotFound "대화를 찾을 수 없습니다." when
// that conversation is gone; the resolver's error when a file is.
Result<Array> messageAttachments(App& app, Attachments& files, Locked& lock, const Value& owner,
                                 const Value& message);

// The hidden context of a restart: the earlier messages of role "user", "assistant" and
// "tool" before the index as a JSON array of {"role","text"} pairs, each text with a tool's
// output and the attachment note. Invalid when the JSON is longer than kRestartContextMax units.
// `empty` tells whether the array holds no message.
Result<std::string> restartContext(App& app, Attachments& files, Locked& lock, const Value& source,
                                   size_t index, bool* empty);

}  // namespace brevant
