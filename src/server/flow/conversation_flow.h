// The conversation flow's one implementation of the application's `Flow`
// (`ConversationFlow`). It owns the message pipeline (`Submit`, `operation`, `deliver`,
// `validate`; pipeline.h), the queue of every conversation with its scheduler and dispatch
// (`schedule`, `dispatch`, `UpdateQueue`, `SendQueuedNow`, `Pause`; queue.h) and the family
// operations (archive, restore, delete; lifecycle.h). Operations of the flow that it does not
// implement answer `notAvailable` through the defaults of `FlowActions`.
//
// Everything runs with the application lock held. The pipeline releases it only inside the
// drivers' waits, while a save writes the state file, and during the short pauses of a
// "now" that waits for a stop; after each wait the caller's check runs again and records
// are looked up again by id. The scheduler is one re-armable timer on the application's
// timer thread; each dispatch runs as a background task of the flow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/sync.h"
#include "server/core/app.h"
#include "server/core/one_shot.h"
#include "server/flow/actions.h"
#include "server/flow/compare.h"
#include "server/flow/plan_execution.h"

namespace brevant {

// The durations of the flow; tests shorten them.
struct FlowOptions {
  // The scheduler's one timer: a burst of changes leads to one pass this long after the first.
  std::chrono::milliseconds scheduleDelay{150};
  // A "now" that had to stop the running turn reads the status again this often...
  std::chrono::milliseconds stopPoll{50};
  // ...and gives up when the turn has not reached "idle" this long after the stop.
  std::chrono::milliseconds stopWait{15000};
};

// Run right after the user message has been stored (a dispatch removes its queue entry).
using OnPlaced = std::function<void()>;
// The work of a pending operation; it receives the wrapped authorize.
using OperationAction = std::function<Result<>(const Authorize& authorize)>;

class ConversationFlow : public Flow, public FlowActions {
 public:
  // The messages' files are kept by `attachments`; a build compare's conversations work in
  // copies made by `workCopies`; the translations' quick answers and the compare verdicts ask
  // through `claudeQuestions`. All outlive the flow.
  ConversationFlow(App& app, Attachments& attachments, WorkCopies& workCopies,
                   ClaudeQuestions& claudeQuestions, FlowOptions opts = {});
  // Closes the flow and waits for its dispatch tasks. Must run without the application
  // lock held and while the application's other members still exist.
  ~ConversationFlow() override;
  ConversationFlow(const ConversationFlow&) = delete;
  ConversationFlow& operator=(const ConversationFlow&) = delete;

  // ---- the scheduler (queue.cpp) ----

  // Arms the one scheduler timer unless the flow is closed or the timer is armed.
  void schedule(Locked& lock) override;
  // Marks the flow closed and stops its timer: no pass, no dispatch and no operation
  // starts or goes on after it.
  void Close(Locked& lock) override;
  bool closed(Locked& lock) const;
  // Sends the head entry of the conversation's queue when it may go. Fails only with the
  // Conflict of a conversation that another action holds; everything else is recorded on the
  // entry. Arms the scheduler again in every case.
  Result<> dispatch(Locked& lock, const Value& conversation);
  // Waits for the dispatch tasks started so far. Called without the lock.
  void join();

  // ---- the message pipeline (pipeline.cpp) ----

  // Checks the caller and the input, ignores a repeated clientId and then queues the
  // message ("queue"), adds it to the running turn or stops the turn and sends it ("now"),
  // or stores and sends it ("send").
  Result<> Submit(Locked& lock, const Value& conversation, const Value& input,
                  const std::string& deviceId, const Check& check) override;
  Result<> Submit(Locked& lock, const Value& conversation, const Value& input,
                  const std::string& deviceId, const Check& check, const OnPlaced& onPlaced);
  // The checks of a message input: active conversation, not an agent mirror, attachments,
  // skill, text and clientId; the first failing rule answers.
  Result<> validate(Locked& lock, const Value& conversation, const Value& input);
  // Runs the action as the conversation's pending operation. Its authorize runs the
  // caller's, then the active-conversation check, then refuses once the operation was
  // cancelled (the stop action) or the flow closed.
  Result<> operation(Locked& lock, const Value& conversation, const Check& authorize,
                     const OperationAction& action);
  // Stores the user message of an idle conversation, marks it running and hands the prompt
  // to its driver; a failed hand-over is shown in the conversation (`sendFailed`).
  Result<> deliver(Locked& lock, const Value& conversation, const Value& input,
                   const Authorize& authorize, const OnPlaced& onPlaced);

  // ---- the queue actions (queue.cpp) ----

  Result<> UpdateQueue(Locked& lock, const Value& conversation, const Value& input) override;
  Result<> SendQueuedNow(Locked& lock, const Value& conversation, const std::string& entryId,
                         const std::string& deviceId, const Check& check) override;
  // The first step of the stop action: marks the open work run stop-requested and pauses
  // the queue.
  void Pause(Locked& lock, const Value& conversation) override;

  // ---- families (lifecycle.h) ----

  Result<> changeVisibility(Locked& lock, const Value& conversation, const std::string& action,
                            const BusyTest& busy) override;
  Result<> deleteFamily(Locked& lock, const Value& conversation, const BusyTest& busy) override;
  Result<> deleteKeepingChildren(Locked& lock, const Value& conversation,
                                 const BusyTest& busy) override;

  // ---- child conversations (children.h) ----

  Result<Value> createChild(Locked& lock, const Value& parent, const std::string& provider,
                            const std::string& title, const Value& chosen) override;
  Result<Value> childSettings(Locked& lock, const Value& conversation, const std::string& provider,
                              const Value& choice) override;
  Result<Value> startOffer(Locked& lock, const Value& conversation, const Value& body,
                           const std::string& deviceId, const Check& check) override;
  Result<> reportByHand(Locked& lock, const Value& conversation) override;

  // Delivers a message the system itself sends (a child's report, a message from another
  // PC) into the conversation on a task of its own that takes the lock: sent at once when
  // the conversation is idle, free and has no such message waiting, else queued ahead of
  // the user's entries and sent by the scheduler. Refused at once (Invalid, kQueueFullCode)
  // while the conversation's queue is full.
  Result<> deliverFromApp(Locked& lock, const Value& conversation, const std::string& text,
                          const std::string& clientId, const Value& from);
  // The same delivery made before it returns: the message is sent, or its entry queued,
  // and saved; a message or entry that already carries the client id counts as done. The
  // lock may be released meanwhile.
  Result<> deliverNow(Locked& lock, const Value& conversation, const std::string& text,
                      const std::string& clientId, const Value& from);

  // ---- editing the past (rewind.h) ----

  // Cuts the conversation back before the edited user message (`messageId` of the input, a
  // message input otherwise) and sends the edited text; the agent's session is cut at the
  // same place by its driver. A repeated clientId is taken as done.
  Result<> Rewind(Locked& lock, const Value& conversation, const Value& input,
                  const Authorize& authorize) override;
  // Opens a child conversation of the source that starts from the edited message, with the
  // earlier messages as hidden context of its first prompt; the runner runs the first turn.
  Result<Value> restartMessage(Locked& lock, const Value& source, const Value& input,
                               const Authorize& authorize, const TargetRunner& runner) override;
  // Copies the source up to the answers of the chosen message (everything for an empty id)
  // into a new top-level conversation whose agent session is forked at the same place.
  Result<Value> forkSession(Locked& lock, const Value& source, const std::string& messageId,
                            const Check& check) override;

  // ---- starting over (handoff.h) ----

  bool clearCommand(const Value& body) override;
  // Puts a fresh conversation in place of the conversation and archives its family; a
  // conversation without messages stands for itself.
  Result<Value> clearConversation(Locked& lock, const Value& conversation,
                                  const Check& check) override;
  // Asks the agent for the handoff memo and records the handoff as "writing".
  Result<> startHandoff(Locked& lock, const Value& conversation, const std::string& deviceId,
                        const Check& check) override;
  // Whether a conversation may hold a "writing" handoff record: true from the start (the
  // loaded state may hold one) and after every request; the handoff watcher clears it once
  // its walk found none left.
  bool handoffsWriting(Locked&) const { return handoffsWriting_; }
  void handoffsWriting(Locked&, bool writing) { handoffsWriting_ = writing; }

  // ---- plan cards (plan_execution.h) ----

  // The Claude driver that runs started plans; without it the plan actions are NotSupported.
  void attachPlans(PlanProvider& claude);
  Result<Value> startPlan(Locked& lock, const Value& conversation, const Value& body,
                          const Authorize& authorize, const TargetRunner& runner) override;
  Result<> revisePlan(Locked& lock, const Value& conversation, const Value& planId,
                      const Authorize& authorize) override;

  // ---- compare (compare.h) ----

  Result<Value> startCompare(Locked& lock, const Value& body, const std::string& deviceId,
                             const Check& check) override;
  Result<Value> compareAction(Locked& lock, const Value& conversation, const std::string& action,
                              const std::string& deviceId, const Check& check) override;
  // The work-copy operations of compares; tests replace them.
  CompareCopies compareCopies = workCopyOperations(*this);

  // ---- translation (quick.h) ----

  // The Korean text of an assistant message; its quick run ends when the flow closes.
  Result<std::string> translateMessage(Locked& lock, const Value& conversation,
                                       const std::string& messageId) override;

  // ---- work copies (work_copy_flow.h) ----

  // Moves an idle conversation from its folder into a new work copy of its repository.
  Result<> moveToWorkCopy(Locked& lock, const Value& conversation, const Check& check) override;
  // "merge": {"files"} or {"conflicts"} (the agent is told about them); "discard":
  // {"removed": true}, the copy gone and the conversation archived with its family.
  Result<Value> workCopyAction(Locked& lock, const Value& conversation, const std::string& action,
                               const std::string& deviceId, const Check& check) override;

  App& app() { return app_; }
  Attachments& attachments() { return attachments_; }
  WorkCopies& workCopies() { return workCopies_; }
  ClaudeQuestions& claudeQuestions() { return claudeQuestions_; }
  const FlowOptions& options() const { return opts_; }

 private:
  // The send action of "send" and "now", run inside `operation`.
  Result<> sendAction(Locked& lock, const Value& conversation, const Value& input,
                      const std::string& mode, const Authorize& authorize,
                      const OnPlaced& onPlaced);
  // The part of a rewind that runs under the busy mark and as the pending operation.
  Result<> rewindGuarded(Locked& lock, const Value& conversation, const Value& input,
                         const Authorize& allowed);
  // The first turn of a restart's new conversation.
  Result<> restartTurn(Locked& lock, const Value& source, const Value& target, const Value& input,
                       const std::string& prompt, const Array& attachments, const Authorize& check);
  // The agent step of a fork, under the busy marks of the source and the fork.
  Result<> forkAgent(Locked& lock, const Value& source, const Value& fork, size_t cut,
                     const Check& check);
  // Whether the queue of the conversation may go to its agent now: Claude's queued messages
  // wait while the Claude program is being signed in.
  bool canDispatch(Locked& lock, const Value& conversation) const;
  // The timer's pass over every conversation: a dispatch task for each one that is ready.
  void pass(Locked& lock);
  // The background task of one ready conversation.
  void dispatchTask(const std::string& conversationId, const Value& conversation);
  // The task of deliverFromApp.
  void deliverTask(const std::string& conversationId, const Value& conversation,
                   const Value& input);

  App& app_;
  Attachments& attachments_;
  WorkCopies& workCopies_;
  ClaudeQuestions& claudeQuestions_;
  FlowOptions opts_;
  bool closed_ = false;
  bool handoffsWriting_ = true;
  // Shared with the armed handler, so that a handler already on its way finds a stopped
  // timer even when the flow is gone.
  std::shared_ptr<OneShotTimer> timer_;
  TaskGroup tasks_;
  std::unique_ptr<PlanExecution> plans_;
  // Requested by Close: ends the quick runs of translations at once.
  std::stop_source quickStop_;
};

// The application's flow, bound to the application object it serves.
std::unique_ptr<ConversationFlow> newFlow(App& app, Attachments& attachments,
                                          WorkCopies& workCopies, ClaudeQuestions& claudeQuestions,
                                          FlowOptions opts = {});

}  // namespace brevant
