// Conversations in git work copies: the paragraph that tells a conversation's agent where it
// works (`workCopyInstruction`), the move of an idle conversation into a new copy and the two
// actions on a copy, merge and throw-away (ConversationFlow's `moveToWorkCopy` and
// `workCopyAction`), and the test whether the shared Codex agent server may be restarted
// when a copy goes (`codexWorkElsewhere`).
//
// Decisions and record changes happen with the application lock held; making, merging and
// removing a copy, waiting for Claude runs to close and Codex turns to stop, and asking the
// Codex agent for its background terminals run with it released. A move runs under the
// conversation's busy key, a merge or a throw-away under "workcopy:" and the conversation id. Both
// also hold the busy key of every conversation working in the copy (a merge only while all of them
// are idle): a merge until the copy is read and its conflicts written, a throw-away until its
// outcome is written, so no send or dispatch starts an agent in a folder being read, rewritten or
// removed.
#pragma once

#include <set>
#include <string>

#include "base/value.h"
#include "server/core/app.h"
#include "server/core/lock.h"

namespace brevant {

// The busy-key prefix of the actions on a conversation's copy.
inline constexpr std::string_view kWorkCopyBusyPrefix = "workcopy:";

// Whether the conversation's `worktree` record is an object with `state` "active".
bool activeWorkCopy(const Value& conversation);

// The English paragraph for the agent of a conversation in an active copy; "" otherwise.
std::string workCopyInstruction(const Value& conversation);

// Why the shared Codex agent server must keep running when the copy holding the
// conversations `inCopy` goes; "" when it may be restarted. May release the lock while the
// agent lists background terminals.
std::string codexWorkElsewhere(App& app, Locked& lock, const std::set<std::string>& inCopy);

}  // namespace brevant
