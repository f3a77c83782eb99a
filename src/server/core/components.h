// The components of other subsystems that `App` holds as
// interfaces that core declares and the subsystems above it implement, so that core never
// includes their headers. Each interface carries the operations that core itself calls;
// each component adds the rest when its real code arrives. Every operation is called
// with the application lock held (hence `Locked&`) unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

// The check a long operation calls after every stretch of work done with the lock released
// and before it changes state. Called with the lock held.
using Authorize = std::function<Result<>()>;
// A caller's own re-check (typically: the requesting device is still authorised).
using Check = std::function<Result<>()>;
// Whether a conversation id counts as busy (a busy key or a pending operation).
using BusyTest = std::function<bool(const std::string& id)>;

inline Problem notAvailable() { return Problem{501, std::string(kNotAvailable), ""}; }

// ---- Agent programs and sign-in ----

class ClaudeLogin {
 public:
  virtual ~ClaudeLogin() = default;
  // True while a sign-in is "starting", "waiting" or "verifying" (`loginPending`).
  virtual bool Active(Locked& lock) = 0;
  virtual Value View(Locked& lock, const std::string& deviceId) = 0;
  virtual void Close(Locked& lock) = 0;
};

class CodexLogin {
 public:
  virtual ~CodexLogin() = default;
  virtual Value View(Locked& lock) = 0;
  virtual void SignedInMeanwhile(Locked& lock) = 0;
};

class ProgramUpkeep {
 public:
  virtual ~ProgramUpkeep() = default;
  // Published unchanged as `programs` in the state documents.
  virtual Value status(Locked& lock) = 0;
  virtual void restartCodexWhenIdle(Locked& lock) = 0;
};

class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  // Cached 60 s per provider and folder; waits with the lock released.
  virtual Result<Value> Read(Locked& lock, const Value& conversation, bool refresh) = 0;
  virtual void Clear(Locked& lock) = 0;
};

class SubscriptionUsage {
 public:
  virtual ~SubscriptionUsage() = default;
  // {"provider", "buckets", "checkedAt"}; cached 60 s, fetched with the lock released.
  virtual Result<Value> Read(Locked& lock, const std::string& agent) = 0;
};

// ---- Workspace and git ----

class Attachments {
 public:
  virtual ~Attachments() = default;
  // Stores the request's body as a new attachment of the conversation: the name is cleaned
  // first, the body is read with the lock released (at most 20 MiB), `check` runs once the
  // lock is held again, and the record is appended and saved at once. Returns the record.
  virtual Result<Value> Upload(Locked& lock, const Value& conversation, net::Request& r,
                               const Check& check, const std::string& name) = 0;
  // The records with `path` of the message input's `attachments` value (absent, or a list
  // of at most 40 distinct ids).
  virtual Result<Array> Resolve(Locked& lock, const Value& conversation, const Value& ids) = 0;
  // The message text with the note on its attachments that the agent receives.
  virtual std::string Prompt(const std::string& text, const Array& attachments) = 0;
  // Stores a base64 picture the agent returned; null when it is no picture or fails.
  virtual Value SaveImage(Locked& lock, const Value& conversation, const std::string& base64,
                          const std::string& name) = 0;
  // Removes the conversation's upload folder with everything in it; errors are ignored.
  virtual void RemoveFolder(const std::string& conversationId) = 0;
};

// The disk-reading operations run with the lock released, so they take no Locked&.
class WorkspaceFiles {
 public:
  virtual ~WorkspaceFiles() = default;
  virtual Result<Value> Tree(const std::string& folder, const std::string& path,
                             const std::string& search, bool hidden) = 0;
  virtual Result<Value> Preview(const std::string& folder, const std::string& path) = 0;
  virtual Result<Value> Changes(const std::string& folder, const std::string& base) = 0;
  virtual Result<Value> Diff(const std::string& folder, const std::string& path,
                             const std::string& base) = 0;
};

class WorkspaceActions {
 public:
  virtual ~WorkspaceActions() = default;
  virtual Result<Value> Inspect(Locked& lock, const std::string& folder, const Value& path) = 0;
  virtual Result<Array> List(Locked& lock, const std::string& folder) = 0;
};

class LocalServers {
 public:
  virtual ~LocalServers() = default;
  // {"servers", "checkedAt"}; runs outside tools, so it is called with the lock released.
  virtual Result<Value> Read(const std::string& folder) = 0;
};

// ---- Conversation flow ----

// Runs an action in another conversation (a restart's target, a plan's target) under that
// conversation's own busy key and pending operation; the action receives its authorize.
using RunFn = std::function<Result<Value>(const Authorize& authorize)>;
using TargetRunner = std::function<Result<Value>(const Value& target, const RunFn& run)>;

// The conversation flow: the message pipeline, the queue and the operations on whole
// conversations that the conversation actions hand over. An operation whose part of the
// flow is not in this build answers `notAvailable`.
class Flow {
 public:
  virtual ~Flow() = default;
  // Arms the 150 ms scheduling timer when the flow is open and no timer is armed.
  virtual void schedule(Locked& lock) = 0;
  // Marks the flow closed and stops its timer (Shutdown).
  virtual void Close(Locked& lock) = 0;

  // ---- message pipeline and queue ----
  virtual Result<> Submit(Locked&, const Value& /*conversation*/, const Value& /*input*/,
                          const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  // The stop action's pause of the queue.
  virtual void Pause(Locked&, const Value& /*conversation*/) {}
  virtual Result<> SendQueuedNow(Locked&, const Value& /*conversation*/,
                                 const std::string& /*entryId*/, const std::string& /*deviceId*/,
                                 const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> UpdateQueue(Locked&, const Value& /*conversation*/, const Value& /*body*/) {
    return std::unexpected(notAvailable());
  }

  // ---- history ----
  virtual Result<> Rewind(Locked&, const Value& /*conversation*/, const Value& /*body*/,
                          const Authorize& /*authorize*/) {
    return std::unexpected(notAvailable());
  }
  // {"sessionId": the target's id}; a repeated client id answers the target made before.
  virtual Result<Value> restartMessage(Locked&, const Value& /*source*/, const Value& /*body*/,
                                       const Authorize& /*authorize*/,
                                       const TargetRunner& /*runner*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<Value> forkSession(Locked&, const Value& /*conversation*/,
                                    const std::string& /*messageId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  // Whether a message input is the clear command.
  virtual bool clearCommand(const Value& /*body*/) { return false; }
  // The conversation that continues after the clear.
  virtual Result<Value> clearConversation(Locked&, const Value& /*conversation*/,
                                          const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }

  // ---- families: archive, restore, delete ----
  virtual Result<> changeVisibility(Locked&, const Value& /*conversation*/,
                                    const std::string& /*action*/, const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> deleteFamily(Locked&, const Value& /*conversation*/,
                                const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> deleteKeepingChildren(Locked&, const Value& /*conversation*/,
                                         const BusyTest& /*busy*/) {
    return std::unexpected(notAvailable());
  }

  // ---- sub-conversations ----
  // chosen: {"byPerson": true} plus the body's model, effort and permission texts.
  virtual Result<Value> createChild(Locked&, const Value& /*parent*/,
                                    const std::string& /*provider*/, const std::string& /*title*/,
                                    const Value& /*chosen*/) {
    return std::unexpected(notAvailable());
  }
  // The settings a child of the provider would get (choice: null for none).
  virtual Result<Value> childSettings(Locked&, const Value& /*conversation*/,
                                      const std::string& /*provider*/, const Value& /*choice*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<Value> startOffer(Locked&, const Value& /*conversation*/, const Value& /*body*/,
                                   const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> reportByHand(Locked&, const Value& /*conversation*/) {
    return std::unexpected(notAvailable());
  }

  // ---- compare, hand-off, translation ----
  virtual Result<Value> compareAction(Locked&, const Value& /*conversation*/,
                                      const std::string& /*action*/,
                                      const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<> startHandoff(Locked&, const Value& /*conversation*/,
                                const std::string& /*deviceId*/, const Check& /*check*/) {
    return std::unexpected(notAvailable());
  }
  virtual Result<std::string> translateMessage(Locked&, const Value& /*conversation*/,
                                               const std::string& /*messageId*/) {
    return std::unexpected(notAvailable());
  }
};

class PlanExecution {
 public:
  virtual ~PlanExecution() = default;
  virtual Result<Value> Start(Locked& lock, const Value& conversation, const Value& body,
                              const Authorize& authorize, const TargetRunner& runner) = 0;
  virtual Result<> Revise(Locked& lock, const Value& conversation, const Value& planId,
                          const Authorize& authorize) = 0;
};

// A conversation's git work copy: made for a new conversation, moved into, merged back.
class WorkCopies {
 public:
  virtual ~WorkCopies() = default;
  virtual int64_t nextWorkCopyPort(Locked& lock) = 0;
  struct Made {
    std::string folder;  // the folder inside the copy that matches the original folder
    Value record;        // the conversation's `worktree` record
  };
  // Run with the lock released.
  virtual Result<Made> makeWorkCopy(const std::string& folder, int64_t port) = 0;
  virtual void removeWorkCopy(const Value& record) = 0;
  virtual Result<> moveToWorkCopy(Locked& lock, const Value& conversation, const Check& check) = 0;
  virtual Result<Value> workCopyAction(Locked& lock, const Value& conversation,
                                       const std::string& action, const std::string& deviceId,
                                       const Check& check) = 0;
};

// The agents' connectors of a conversation.
class ConnectorSettings {
 public:
  virtual ~ConnectorSettings() = default;
  virtual Result<Value> Connectors(Locked& lock, const Value& conversation) = 0;
  virtual Result<> SetConnector(Locked& lock, const Value& conversation, const std::string& name,
                                bool on) = 0;
};

// The watchers the change hook runs, in this order; none calls `changed`.
class ChangeWatchers {
 public:
  virtual ~ChangeWatchers() = default;
  virtual void watchHandoffs(Locked& lock) = 0;
  virtual void watchSuggestions(Locked& lock) = 0;
  virtual void watchOverlaps(Locked& lock) = 0;
  virtual void watchDroppedCompares(Locked& lock) = 0;
};

// ---- Work records and team ----

class WorkLog {
 public:
  virtual ~WorkLog() = default;
  // Logs finished work runs; the hook ignores the result and catches a failure that
  // escapes it (an exception), logging "Work log: %v".
  virtual bool Observe(Locked& lock, const Array& conversations) = 0;
  virtual void Close(Locked& lock) = 0;
};

class Presence {
 public:
  virtual ~Presence() = default;
  // Arms the 10 s presence timer when signed in, in a team and none is armed.
  virtual void presenceSoon(Locked& lock) = 0;
};

// ---- Remote access ----

class Push {
 public:
  virtual ~Push() = default;
  // Finds notification events not yet told and sends them on tasks of its own; from such a
  // task it calls gone(device id), which takes the lock itself.
  virtual void Observe(Locked& lock, const Array& conversations, const Array& devices,
                       std::function<void(const std::string& deviceId)> gone) = 0;
};

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual Result<> Configure(Locked& lock, const Value& settings) = 0;
  virtual Value View(Locked& lock) = 0;
  virtual void Close(Locked& lock) = 0;
};

// ---- Activity file ----

class ActivityNote {
 public:
  virtual ~ActivityNote() = default;
  virtual void noteActivity(Locked& lock) = 0;
};

}  // namespace brevant
