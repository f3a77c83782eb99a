// Compare: one request handed to both agents at once. A compare opens a Claude conversation
// and a Codex conversation on the same folder, sends each the request with a note that the
// other agent does the same work, and lets the user keep one of them. In a plan compare both
// agents only plan and the user keeps the conversation whose plan they prefer; the other is
// stopped and deleted. In a build compare each agent works in its own git work copy, and the
// user merges the chosen copy back into the folder (the other copy is thrown away and its
// conversation deleted), drops both, or first asks for an AI verdict (compare_verdict.h).
//
// The two conversations are tied by their `compare` records {`id`, `mode`, `with`, `state`,
// `remove`, `verdict`}. The kept side loses the record; a given-up side keeps it with `state`
// "dropped" and, unless throwing its work copy away failed, `remove`, until the watcher of
// dropped compares deletes it once it is idle and not busy.
//
// Everything runs with the application lock held; the slow steps (making, merging and
// removing work copies, the verdict) release it inside the operations called. A pick or a
// drop holds the busy key "compare:" and the compare id (so does a verdict), so two of them
// on one compare never overlap, and looks the other side up again after every step that released
// the lock.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

class ConversationFlow;

// The display label of the provider a name stands for (used in titles, the sign-in refusal
// and the verdict); "" for an unknown one.
std::string_view providerLabel(std::string_view provider);

// The title stem of a compare: the request's first line, trimmed and cut to 60 UTF-16 units.
std::string compareTitleStem(std::string_view request);

// The note appended to the request in the conversation of one side: by mode, naming the
// other agent's label.
std::string compareNote(std::string_view mode, std::string_view otherLabel);

// True when the conversation is idle and one of its work runs has ended.
bool compareDone(const Value& conversation);

// The work-copy operations a compare uses: the merge ("merge") or throw-away ("discard") of a
// conversation's copy, which releases the lock and holds the copy's own busy key, and the
// removal of a copy record's work copy, run with the lock released.
struct CompareCopies {
  std::function<Result<Value>(Locked& lock, const Value& conversation, const std::string& action,
                              const std::string& deviceId, const Check& check)>
      act;
  std::function<Result<>(const Value& workCopy)> remove;
};
// The operations of the application's work copies.
CompareCopies workCopyOperations(ConversationFlow& flow);

// POST /api/compare: validates the body {`text`, `mode`, `cwd`}, creates the Claude and then
// the Codex conversation (in separate work copies for "build"), ties them together and sends
// each the request with its note. {"ids": [Claude id, Codex id]}. A failed creation undoes
// the conversations made before it, copies included, and is the answer.
Result<Value> startCompare(ConversationFlow& flow, Locked& lock, const Value& body,
                           const std::string& deviceId, const Check& check);

// The conversation action "compare": "" keeps this side of a plan compare (Conflict while another
// choice of the same compare is under way), "drop" throws both copies of a build compare
// away, "pick" merges this side's copy and gives up the other, "judge" answers the verdict.
Result<Value> compareAction(ConversationFlow& flow, Locked& lock, const Value& conversation,
                            const std::string& action, const std::string& deviceId,
                            const Check& check);

// Keeps the conversation of an open plan compare and gives up the other, stopping its turn
// first; when this side is no longer open after the stop, nothing more happens. Never fails.
void chooseCompared(ConversationFlow& flow, Locked& lock, const Value& conversation);

// Removes the " · <label>" ending of the title and the `compare` record.
void keepChosen(const Value& conversation);

// Marks the conversation the given-up side (`state` "dropped", `remove`) and deletes its
// family at once when nothing of it works; otherwise the watcher deletes it later.
void dropCompared(ConversationFlow& flow, Locked& lock, const Value& conversation);

// Deletes every given-up side (`remove`) that is idle and not busy, with its family; a family
// still at work is tried again at a later change. Registered last among the watchers. The
// deletion saves with the next publication, so the lock is held throughout.
class DroppedCompares : public ChangeWatcher {
 public:
  DroppedCompares(App& app, Attachments& files) : app_(app), files_(files) {}
  void watch(Locked& lock) override;
  // The same for the conversations the change touched and the given-up sides still waiting.
  void watchChanges(Locked& lock, const Changes& changes) override;

 private:
  App& app_;
  Attachments& files_;
  // The ids of given-up sides left in place because they were working or busy.
  std::set<std::string, std::less<>> waiting_;
};

}  // namespace brevant
