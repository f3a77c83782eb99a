// What core needs from an agent driver (the Claude and Codex drivers of src/server/agents):
// `Driver`, the operations every driver has, and one small interface per optional ability
// that only some agents have. A driver says what it can do in its `Capabilities`
// (provider.h) and hands out each optional interface it implements through its accessor
// on `Driver` (null: not supported); a caller reaches an optional interface through the
// registry of drivers (drivers.h), which hands it out only where the capabilities name it.
// Every operation is called with the application lock held (hence `Locked&`); one that
// waits for its agent releases it meanwhile and says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/components.h"
#include "server/core/lock.h"
#include "server/core/provider.h"

namespace brevant {

// The one shared "cannot steer" error; callers test it with isCannotSteer, never by text.
inline constexpr std::string_view kCannotSteerCode = "CANNOT_STEER";
inline Problem errCannotSteer() {
  return Problem{ErrorKind::Invalid, "cannot steer", std::string(kCannotSteerCode)};
}
inline bool isCannotSteer(const Problem& p) { return p.Code == kCannotSteerCode; }
// The code of a rewind whose point the agent's own history does not hold (`Rewind`).
inline constexpr std::string_view kRewindPointMissing = "REWIND_POINT_MISSING";

class Steering;
class FolderMover;
class QuestionCards;
class SharedAgentServer;
class BackgroundWork;
class BackgroundTaskStop;
class ConversationProcesses;
class AgentSignIn;
class PageSignIn;

class Driver {
 public:
  virtual ~Driver() = default;

  // What the agent can do; the optional interfaces it implements are the ones named here.
  virtual Capabilities capabilities() const = 0;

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
  // Gives the conversation an agent session that remembers everything the source's session
  // holds now (a fork of the source's whole session). Without a driver of its own, the
  // session forked by Create from the source as parent.
  virtual Result<> Fork(Locked& lock, const Value& conversation, const Value& source) {
    return Create(lock, conversation, source);
  }
  // The agent's model catalog; `catalog` of App caches the answer. May release the lock
  // while it waits for the agent.
  virtual Result<Value> fetchCatalog(Locked& /*lock*/) { return std::unexpected(notAvailable()); }
  // Ends every run and process of the driver at shutdown, a sign-in from the page under way
  // included; does not wait.
  virtual void Close(Locked& /*lock*/) {}
  // Ends every process of the driver and waits until their callbacks and the driver's own
  // tasks have returned. From then on the driver starts no process and nothing of it
  // reaches the application from another thread. Called without the lock when the
  // application is torn down, before any component goes; safe to call more than once.
  virtual void Join() {}

  // The optional abilities below, one accessor each: the driver itself where it implements
  // the ability, null (not supported) by default.
  virtual Steering* steering() { return nullptr; }
  virtual FolderMover* folderMover() { return nullptr; }
  virtual QuestionCards* questionCards() { return nullptr; }
  virtual SharedAgentServer* sharedAgentServer() { return nullptr; }
  virtual BackgroundWork* backgroundWork() { return nullptr; }
  virtual BackgroundTaskStop* backgroundTaskStop() { return nullptr; }
  virtual ConversationProcesses* conversationProcesses() { return nullptr; }
  virtual AgentSignIn* agentSignIn() { return nullptr; }
  virtual PageSignIn* pageSignIn() { return nullptr; }
};

// ---- optional abilities: each names the capability that says a driver has it and the
// accessor of `Driver` that hands it out ----

// `steer`: adds input to a running turn.
class Steering {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::steer;
  static constexpr Steering* (Driver::*kAccessor)() = &Driver::steering;
  virtual ~Steering() = default;
  // Hands a message to the running turn; errCannotSteer when the turn cannot take it now
  // (the caller then stops the turn and sends the message afresh).
  virtual Result<> Steer(Locked& lock, const Value& conversation, const std::string& text,
                         const Authorize& authorize, const Array& attachments, const Value& skill,
                         const std::string& clientId) = 0;
};

// `moveFolder`: carries a conversation's agent session over to another folder.
class FolderMover {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::moveFolder;
  static constexpr FolderMover* (Driver::*kAccessor)() = &Driver::folderMover;
  virtual ~FolderMover() = default;
  // Carries the conversation's agent session over to the folder, before the conversation's
  // `cwd` changes to it.
  virtual Result<> MoveFolder(Locked& lock, const Value& conversation,
                              const std::string& folder) = 0;
};

// `questionCards`: question cards answered by a message of the user.
class QuestionCards {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::questionCards;
  static constexpr QuestionCards* (Driver::*kAccessor)() = &Driver::questionCards;
  virtual ~QuestionCards() = default;
  // The answers to the conversation's question card as a message input.
  virtual Result<Value> QuestionReply(Locked& lock, const Value& conversation,
                                      const std::string& cardId, const Value& answers) = 0;
};

// `sharedServer`: one agent server for every conversation.
class SharedAgentServer {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::sharedServer;
  static constexpr SharedAgentServer* (Driver::*kAccessor)() = &Driver::sharedAgentServer;
  virtual ~SharedAgentServer() = default;
  // Makes sure the agent server runs, starting it when none does, and answers the account
  // view read at its start. May release the lock while it waits.
  virtual Result<Value> ready(Locked& lock) = 0;
  // Drops the agent server, so that the next request starts the program anew (an updated
  // program is then used).
  virtual void restart(Locked& lock) = 0;
  // A start of the agent server is under way.
  virtual bool starting(Locked& lock) const = 0;
  // The agent server has a process.
  virtual bool serverRunning(Locked& lock) const = 0;
  // The agent server has the thread loaded.
  virtual bool threadLoaded(Locked& lock, const std::string& threadId) const = 0;
};

// `backgroundTasks`: the conversation's live background work as the agent reports it.
class BackgroundWork {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::backgroundTasks;
  static constexpr BackgroundWork* (Driver::*kAccessor)() = &Driver::backgroundWork;
  virtual ~BackgroundWork() = default;
  // The conversation's background tasks; nothing is stored. May release the lock while it
  // waits.
  virtual Result<Value> BackgroundTasks(Locked& lock, const Value& conversation) = 0;
};

// `stopBackgroundTask`: one background task of a conversation can be stopped.
class BackgroundTaskStop {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::stopBackgroundTask;
  static constexpr BackgroundTaskStop* (Driver::*kAccessor)() = &Driver::backgroundTaskStop;
  virtual ~BackgroundTaskStop() = default;
  // Stops one background task of the conversation; authorize runs before the agent is told.
  virtual Result<Value> StopBackgroundTask(Locked& lock, const Value& conversation,
                                           const std::string& taskId,
                                           const Authorize& authorize) = 0;
};

// `processPerConversation`: an agent process of each conversation's own.
class ConversationProcesses {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::processPerConversation;
  static constexpr ConversationProcesses* (Driver::*kAccessor)() = &Driver::conversationProcesses;
  virtual ~ConversationProcesses() = default;
  // For a conversation being removed: marks its run stopping, kills its process and drops
  // the run.
  virtual void Forget(Locked& lock, const std::string& conversationId) = 0;
  // The conversation has an agent process of its own whose run has not ended.
  virtual bool liveRun(Locked& lock, const std::string& conversationId) const = 0;
  // Ends the conversation's agent process, leaving the conversation alone, and waits (lock
  // released) until its end was handled.
  virtual void stopProcess(Locked& lock, const std::string& conversationId) = 0;
};

// `signIn`: the agent program is asked for its sign-in.
class AgentSignIn {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::signIn;
  static constexpr AgentSignIn* (Driver::*kAccessor)() = &Driver::agentSignIn;
  virtual ~AgentSignIn() = default;
  // Asks the agent program for its sign-in and stores the account view (`accounts` of App),
  // publishing a change. Run by the start's first refresh and every 30 s by the maintenance
  // loop; may release the lock while the program answers.
  virtual void refreshAccount(Locked& lock) = 0;
  // Checks that the agent program is signed in for a work folder; the error tells the user
  // what to do. May release the lock while the program reports.
  virtual Result<> checkSignIn(Locked& lock, const std::string& folder) = 0;
};

// `pageSignIn`: the user signs in to the agent from the page.
class PageSignIn {
 public:
  static constexpr bool Capabilities::*kCapability = &Capabilities::pageSignIn;
  static constexpr PageSignIn* (Driver::*kAccessor)() = &Driver::pageSignIn;
  virtual ~PageSignIn() = default;
  // The user's own sign-in to the agent from the page is under way (a Claude attempt not yet
  // ended, a Codex code shown and not yet used): the server counts as working, and what
  // would start the agent on the sign-in being replaced waits.
  virtual bool signingIn(Locked& lock) const = 0;
  // The agent's account view was just read again: a sign-in from the page that the account
  // no longer needs is withdrawn.
  virtual void accountRead(Locked& lock) = 0;
};

}  // namespace brevant
