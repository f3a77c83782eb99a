// What core needs from an agent driver (the Claude and Codex drivers of src/server/agents),
// as one interface that the server's main registers in `App`. The five operations every
// driver has are pure; each optional ability has a default that answers the way a driver
// without it must: "cannot steer" for Steer, NotSupported for the operations that return a result,
// nothing at all for the notifications. A caller never asks which driver it holds.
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

namespace brevant {

// The one shared "cannot steer" error; callers test it with isCannotSteer, never by text.
inline constexpr std::string_view kCannotSteerCode = "CANNOT_STEER";
inline Problem errCannotSteer() {
  return Problem{ErrorKind::Invalid, "cannot steer", std::string(kCannotSteerCode)};
}
inline bool isCannotSteer(const Problem& p) { return p.Code == kCannotSteerCode; }
// The code of a rewind whose point the agent's own history does not hold (`Rewind`).
inline constexpr std::string_view kRewindPointMissing = "REWIND_POINT_MISSING";

class Driver {
 public:
  virtual ~Driver() = default;

  // ---- every driver ----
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

  // ---- optional abilities ----

  // Hands a message to the running turn; errCannotSteer when the turn cannot take it now
  // (the caller then stops the turn and sends the message afresh).
  virtual Result<> Steer(Locked& /*lock*/, const Value& /*conversation*/,
                         const std::string& /*text*/, const Authorize& /*authorize*/,
                         const Array& /*attachments*/, const Value& /*skill*/,
                         const std::string& /*clientId*/) {
    return std::unexpected(errCannotSteer());
  }
  // Gives the conversation an agent session that remembers everything the source's session
  // holds now (a fork of the source's whole session). Without a driver of its own, the
  // session forked by Create from the source as parent.
  virtual Result<> Fork(Locked& lock, const Value& conversation, const Value& source) {
    return Create(lock, conversation, source);
  }
  // Whether the driver can add input to a running turn at all (it has its own Steer).
  virtual bool canSteer() const { return false; }
  // Ends every run and process of the driver at shutdown; does not wait.
  virtual void Close(Locked& /*lock*/) {}
  // Ends every process of the driver and waits until their callbacks and the driver's own
  // tasks have returned. From then on the driver starts no process and nothing of it
  // reaches the application from another thread. Called without the lock when the
  // application is torn down, before any component goes; safe to call more than once.
  virtual void Join() {}
  // For a conversation being removed: marks its run stopping, kills its process and drops
  // the run (a driver with a process per conversation).
  virtual void Forget(Locked& /*lock*/, const std::string& /*conversationId*/) {}
  // The agent's model catalog; `catalog` of App caches the answer. May release the lock
  // while it waits for the agent.
  virtual Result<Value> fetchCatalog(Locked& /*lock*/) { return std::unexpected(notAvailable()); }
  // The answers to a "question:" card of the Codex agent as a message input.
  virtual Result<Value> codexQuestionReply(Locked& /*lock*/, const Value& /*conversation*/,
                                           const std::string& /*cardId*/,
                                           const Value& /*answers*/) {
    return std::unexpected(notAvailable());
  }
  // Makes sure the driver's one shared agent server runs, starting it when none does, and
  // answers the account view read at its start. May release the lock while it waits.
  virtual Result<Value> ready(Locked& /*lock*/) { return std::unexpected(notAvailable()); }
  // The conversation's live background work as the agent reports it (the Codex agent's
  // background terminals); nothing is stored. May release the lock while it waits.
  virtual Result<Value> BackgroundTasks(Locked& /*lock*/, const Value& /*conversation*/) {
    return std::unexpected(notAvailable());
  }
  // Stops one background task of the conversation; authorize runs before the agent is told.
  virtual Result<Value> StopBackgroundTask(Locked& /*lock*/, const Value& /*conversation*/,
                                           const std::string& /*taskId*/,
                                           const Authorize& /*authorize*/) {
    return std::unexpected(notAvailable());
  }
  // Asks the agent program for its sign-in and stores the account view (`accounts` of App),
  // publishing a change. Run by the start's first refresh and every 30 s by the maintenance
  // loop; may release the lock while the program answers.
  virtual void refreshAccount(Locked& /*lock*/) {}
  // Drops the agent server shared by all conversations, so that the next request starts
  // the program anew (an updated program is then used). Nothing for per-conversation
  // agents.
  virtual void restart(Locked& /*lock*/) {}
  // A start of the shared agent server is under way.
  virtual bool starting(Locked& /*lock*/) const { return false; }
  // Checks that the agent program is signed in for a work folder; the error tells the user
  // what to do. May release the lock while the program reports.
  virtual Result<> checkSignIn(Locked& /*lock*/, const std::string& /*folder*/) {
    return std::unexpected(notAvailable());
  }
  // Whether the driver can carry a conversation's agent session over to another folder
  // (`folderMover`).
  virtual bool folderMover() const { return false; }
  // Carries the conversation's agent session over to the folder, before the conversation's
  // `cwd` changes to it.
  virtual Result<> MoveFolder(Locked& /*lock*/, const Value& /*conversation*/,
                              const std::string& /*folder*/) {
    return std::unexpected(notAvailable());
  }
  // The conversation has an agent process of its own whose run has not ended.
  virtual bool liveRun(Locked& /*lock*/, const std::string& /*conversationId*/) const {
    return false;
  }
  // Ends the conversation's agent process, leaving the conversation alone, and waits (lock
  // released) until its end was handled.
  virtual void stopProcess(Locked& /*lock*/, const std::string& /*conversationId*/) {}
  // The driver's one shared agent server has a process.
  virtual bool serverRunning(Locked& /*lock*/) const { return false; }
  // The shared agent server has the thread loaded.
  virtual bool threadLoaded(Locked& /*lock*/, const std::string& /*threadId*/) const {
    return false;
  }
};

}  // namespace brevant
