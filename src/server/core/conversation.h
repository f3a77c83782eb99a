// What several subsystems do to one conversation record: the active-conversation guard
// (`requireActive`), taking a record out of the store (`removeSession`), the busy test and
// the folder check of file changes, whether a tool message is still at work (`runningTool`),
// marking a conversation seen (`markSeen`) and opening a new top-level conversation with its
// driver (`newConversation`).
#pragma once

#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/lock.h"

namespace brevant {

// Invalid "보관한 대화는 먼저 복원해 주세요." when the conversation's `deletedAt` or `archivedAt`
// is truthy; an absent (null) conversation passes.
Result<> requireActive(const Value& conversation);

// Takes the record out of the store (by identity) and saves at once (the lock is released
// while the document is written).
void removeSession(App& app, Locked& lock, const Value& conversation);

// The busy test of the conversation actions: a busy key or a pending operation.
BusyTest busyTest(App& app, Locked& lock);

// The check a file change in the conversation's folder runs with the lock held: `check`, the
// conversation still active, and no working or busy conversation (this one included) in the
// same folder, a folder inside it or a folder around it.
Check mutationCheck(App& app, Locked& lock, const Value& conversation, Check check);

// A tool message still at work: `role` "tool" and `status` "running", "preparing" or
// "inProgress".
bool runningTool(const Value& message);

// Adds (off) or removes the name in the conversation's `connectorsOff`, keeping only its
// non-empty texts, sorted by bytes; the key goes when the list is empty.
void setConnectorOff(const Value& conversation, const std::string& name, bool off);

// Records that the user looked at the conversation; publishes only when `seenAt` grows.
void markSeen(App& app, Locked& lock, const Value& conversation);

// Adds a new conversation record made of `input`, lets its provider's driver add its part
// (Create), publishes and saves; a refused Create removes the record again and is the
// answer. Saved last, because a save lets go of the lock.
Result<Value> addConversation(App& app, Locked& lock, const Value& input);

// The first port of a new work copy's range: the first of 41000, 41010, 41020, ... that is
// neither the `port` of an active `worktree` record of any conversation nor held by a copy
// being made. Holding the port keeps it taken while the copy is made with the lock
// released; the hold ends (with the lock held) when the object goes, by then the record
// holding the port is stored or the copy was given up.
inline constexpr int kWorkCopyFirstPort = 41000;
inline constexpr int kWorkCopyPortStep = 10;
class WorkCopyPort {
 public:
  WorkCopyPort(App& app, Locked& lock);
  ~WorkCopyPort();
  WorkCopyPort(const WorkCopyPort&) = delete;
  WorkCopyPort& operator=(const WorkCopyPort&) = delete;
  int port() const { return port_; }

 private:
  App& app_;
  int port_;
};
// The port WorkCopyPort would take now.
int nextWorkCopyPort(App& app, Locked& lock);

// Creates a top-level conversation for the provider in the folder, registers it with its
// driver and publishes it; the record is removed again when the driver refuses it. `check`
// runs after every step that may have released the lock. With `separateIn` the conversation
// works in a new git work copy of the folder's repository made by it; the copy is removed
// again when a later step fails. Without it the conversation works in the folder itself.
Result<Value> newConversation(App& app, Locked& lock, const std::string& provider,
                              const std::string& folder, const std::string& title,
                              WorkCopies* separateIn, const Check& check);

}  // namespace brevant
