// The components of other subsystems that `App` holds as interfaces that core declares and
// the subsystems above it implement, so that core never includes their headers. Every
// operation is called with the application lock held (hence `Locked&`) unless it says
// otherwise.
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

// What both drivers offer outside the Provider interface, reached through the application's
// `claude` and `codex` members: the shutdown's Close and the background-task stop.
class DriverControl {
 public:
  virtual ~DriverControl() = default;
  // Ends every run and process of the driver; does not wait.
  virtual void Close(Locked& lock) = 0;
  // Stops one background task of the conversation's agent; `authorize` runs once, first.
  virtual Result<Value> StopBackgroundTask(Locked& lock, const Value& conversation,
                                           const std::string& taskId,
                                           const Authorize& authorize) = 0;
};

// A driver that fetches its agent's model catalog (the Claude control run, the Codex
// app-server's model list). Learned by dynamic_cast; `catalog` of App caches the answer.
// May release the lock while it waits for the agent.
class ModelCatalogSource {
 public:
  virtual ~ModelCatalogSource() = default;
  virtual Result<Value> fetchCatalog(Locked& lock) = 0;
};

// A driver that keeps a process per conversation (Claude): `Forget` marks the conversation's
// run stopping, kills its process and drops the run, for a conversation being removed.
class RunOwner {
 public:
  virtual ~RunOwner() = default;
  virtual void Forget(Locked& lock, const std::string& conversationId) = 0;
};

// The Codex driver's question cards: the answers to a "question:" card as a message input.
class QuestionReplies {
 public:
  virtual ~QuestionReplies() = default;
  virtual Result<Value> codexQuestionReply(Locked& lock, const Value& conversation,
                                           const std::string& cardId, const Value& answers) = 0;
};

// ---- Sign-in ----

class ClaudeLogin {
 public:
  virtual ~ClaudeLogin() = default;
  // True while a sign-in is "starting", "waiting" or "verifying" (`loginPending`).
  virtual bool Active(Locked& lock) = 0;
  virtual Value View(Locked& lock, const std::string& deviceId) = 0;
  virtual void Close(Locked& lock) = 0;
};

// ---- Workspace ----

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

// ---- Conversation flow ----

// The conversation flow as core drives it: the change hook arms its scheduler and the
// shutdown closes it. What the conversation actions hand to the flow is the flow's own
// interface (server/flow/actions.h).
class Flow {
 public:
  virtual ~Flow() = default;
  // Arms the 150 ms scheduling timer when the flow is open and no timer is armed.
  virtual void schedule(Locked& lock) = 0;
  // Marks the flow closed and stops its timer (Shutdown).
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
