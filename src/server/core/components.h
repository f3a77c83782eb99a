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
#include "server/core/lock.h"

namespace brevant {

// The check a long operation calls after every stretch of work done with the lock released
// and before it changes state. Called with the lock held.
using Authorize = std::function<Result<>()>;
// A caller's own re-check (typically: the requesting device is still authorised).
using Check = std::function<Result<>()>;

// ---- Agent drivers ----

// The one shared "cannot steer" error; callers test it with isCannotSteer, never by text.
inline constexpr std::string_view kCannotSteerCode = "CANNOT_STEER";
inline Problem errCannotSteer() { return Problem{0, "cannot steer", std::string(kCannotSteerCode)}; }
inline bool isCannotSteer(const Problem& p) { return p.Code == kCannotSteerCode; }

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<> Approve(Locked& lock, const Value& conversation, const std::string& cardId,
                           bool allow, const Value& answers) = 0;
  // parent: the conversation forked from, or null.
  virtual Result<> Create(Locked& lock, const Value& conversation, const Value& parent) = 0;
  virtual Result<> Rewind(Locked& lock, const Value& conversation, int64_t index) = 0;
  // skill: an object or null.
  virtual Result<> Send(Locked& lock, const Value& conversation, const std::string& text,
                        const Authorize& authorize, const Array& attachments, const Value& skill,
                        const std::string& clientId) = 0;
  virtual Result<> Stop(Locked& lock, const Value& conversation) = 0;
};

// Learned by dynamic_cast on a conversation's Provider.
class Steerer {
 public:
  virtual ~Steerer() = default;
  virtual Result<> Steer(Locked& lock, const Value& conversation, const std::string& text,
                         const Authorize& authorize, const Array& attachments,
                         const Value& skill, const std::string& clientId) = 0;
};

class PlanProvider {
 public:
  virtual ~PlanProvider() = default;
  virtual Result<> PauseForPlan(Locked& lock, const Value& conversation) = 0;
};

class FolderMover {
 public:
  virtual ~FolderMover() = default;
  virtual Result<> MoveFolder(Locked& lock, const Value& conversation,
                              const std::string& folder) = 0;
};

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
  // The records with `path` of at most 40 ids.
  virtual Result<Array> Resolve(Locked& lock, const Value& conversation, const Array& ids) = 0;
  // The message text with the note on its attachments that the agent receives.
  virtual std::string Prompt(const std::string& text, const Array& attachments) = 0;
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

class Flow {
 public:
  virtual ~Flow() = default;
  // Arms the 150 ms scheduling timer when the flow is open and no timer is armed.
  virtual void schedule(Locked& lock) = 0;
  // Marks the flow closed and stops its timer (Shutdown).
  virtual void Close(Locked& lock) = 0;
};

class PlanExecution {
 public:
  virtual ~PlanExecution() = default;
  virtual Result<> Revise(Locked& lock, const Value& conversation, const Value& planId,
                          const Authorize& authorize) = 0;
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

// ---- State feed ----

// What the publication hands to the state feed: build the delta document (`deltaMessage`,
// which advances the feed's version and remembers what it told) and `broadcast` it to
// every connected client. Called once per publication, with the lock held.
class DeltaPublisher {
 public:
  virtual ~DeltaPublisher() = default;
  virtual void publishDelta(Locked& lock) = 0;
};

// ---- Activity file ----

class ActivityNote {
 public:
  virtual ~ActivityNote() = default;
  virtual void noteActivity(Locked& lock) = 0;
};

}  // namespace brevant
