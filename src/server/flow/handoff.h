// Starting over in a fresh conversation: the clear command, which swaps a conversation for
// a fresh one with the same folder, agent, title and settings, and the handoff, which first
// asks the agent for a memo and starts the fresh conversation with it. Both archive the old
// conversation with its family, so nothing is lost.
//
// A handoff is tracked in the old conversation's `handoff` record: "writing" while the memo
// run works, "starting" while its background task makes the fresh conversation, then "done"
// (with `to`) or "failed" (with `error`). The watcher runs under the application lock from
// `changed`; the task takes the lock itself, and acts only on the record of its own memo
// request while that record is "starting".
#pragma once

#include <list>
#include <set>
#include <string>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

class ConversationFlow;

// Whether a message input is a clear command: no attachments, and a text that is "/clear",
// "/new" or "/reset" once white space around it is removed (letter case counts).
bool clearCommand(const Value& input);

// A fresh conversation standing for the old one: same provider, folder and title, a deep copy
// of the settings, then the extra keys, the same switched-off connectors and section, and a
// new agent session without history. Saved at once; the driver may release the lock. When
// the driver refuses, no record remains and its error is the answer.
Result<Value> startFresh(App& app, Locked& lock, const Value& old, const Value& extra);

// The first message of a handoff's fresh conversation: the preface naming the old title, a
// "---" line between blank lines, and the memo.
std::string handoffMessage(const Value& old, const std::string& memo);

// The memo the memo request with this clientId received, once its run is over.
struct HandoffNotes {
  std::string memo;  // empty when the run was stopped, failed or left no answer
  bool decided = false;  // false while the run has not started or not ended
};
HandoffNotes handoffNotes(const Value& conversation, const std::string& clientId);

// The load-time repair of a handoff whose task the server's stop cut short: a record left
// "starting" fails, since no task will finish it.
void failInterruptedHandoff(const Value& conversation);

// The watcher of handoffs and the tasks that finish them
// (`finishHandoff`); registered first among the change watchers.
class Handoffs : public ChangeWatcher {
 public:
  explicit Handoffs(ConversationFlow& flow);
  // Closes and waits for the tasks under way; must run without the lock held.
  ~Handoffs() override;

  // For each idle conversation with a "writing" record whose memo run is over: "starting"
  // with a task for a memo, "failed" without one.
  void watch(Locked& lock) override;
  // The same for the conversations the change touched.
  void watchChanges(Locked& lock, const Changes& changes) override;
  // No task starts after it, and a task that has not yet taken the lock ends at once; the
  // records they leave "starting" fail at the next load. A task that is making its fresh
  // conversation (the driver has the lock released) loses it here, before the last save,
  // and its record fails: a stop leaves no fresh conversation without its handoff.
  void Close(Locked& lock) override;

  // Waits for the tasks started so far (tests).
  void join() { tasks_.join(); }

 private:
  // Makes the fresh conversation for the conversation's memo request `clientId`, sends it
  // the memo and archives the old family; a task of its own.
  void finishHandoff(const std::string& id, const std::string& clientId, const std::string& memo);

  // A task past its record check: the old conversation, its memo request and the
  // conversations that already named it in `continuedFrom` before the task made its own.
  struct Underway {
    std::string id;
    std::string clientId;
    std::set<std::string> earlier;
  };

  App& app_;
  ConversationFlow& flow_;
  bool closed_ = false;
  std::list<Underway> underway_;  // guarded by the application lock
  TaskGroup tasks_;
};

}  // namespace brevant
