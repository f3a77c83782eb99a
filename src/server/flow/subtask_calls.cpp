// The dispatcher of the system's tools and the handlers of the sub-conversation tools.
#include <algorithm>
#include <array>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/app.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/children.h"
#include "server/flow/subtask_tools.h"
#include "server/flow/work_habits.h"

namespace brevant {
namespace {

// The tool's result on success, written for the agent: it has to learn that the work has not
// begun, or it might wait for it or do it here as well.
constexpr std::string_view kOfferMade =
    "The offer is shown to the user as a card with a button to start it. Nothing has started "
    "yet. If they start it, the new conversation gets only your prompt, and its report will "
    "come back here as a message. End your reply briefly and do not do that work here unless "
    "the user asks.";

// Ordered from the least freedom to the most. The index serves as the step that suggestSubtask
// compares with the parent's reach, so a new entry must go in at its rank.
constexpr std::array<std::string_view, 3> kSteps = {"ask", "edit", "full"};
constexpr int64_t kTitleMaxUnits = 60;
constexpr int64_t kLongTextMaxUnits = 15000;
constexpr int64_t kReasonMaxUnits = 300;
// Measured in bytes before trimming, and the limit itself is already too long: 99 bytes pass, 100
// do not.
constexpr size_t kChoiceMaxBytes = 100;  // a model or effort name the offer keeps

// The value must be text already; the callers check that first.
std::string trimmed(const Value& v) { return std::string(trim(v.asString())); }

// How many of the conversation's cards it added since its last work run began (all of them
// when it has never run).
size_t addedThisRun(const Value& conversation, const std::vector<Value>& cards) {
  // The last entry of the run list is taken as the current run.
  Value runs = Conversation(conversation).workRunList();
  Value run = runs.isArray() && runs.size() > 0 ? runs.at(runs.size() - 1) : Value();
  const std::string& since = WorkRun(run).startedAtText();
  size_t count = 0;
  for (const Value& record : cards) {
    // Times are compared as text, which orders them correctly as long as both are ISO times of the
    // same form and zone. A card from 2020 does not count against a run begun in 2021.
    if (str(record, key::at) >= since) ++count;
  }
  return count;
}

// Counts just the list it is given, so offers and plans each have their own allowance per run.
Result<> roomForCard(const Value& conversation, const std::vector<Value>& cards) {
  if (addedThisRun(conversation, cards) >= kCardsPerRun) return fail(std::string(kTooManyOffers));
  return {};
}

// The index in kSteps by exact match, or -1 for a missing, non-text or unknown value: "full" gives
// 2, "root" gives -1.
int stepOf(const Value& v) {
  if (!v.isString()) return -1;
  auto it = std::find(kSteps.begin(), kSteps.end(), v.asString());
  return it == kSteps.end() ? -1 : static_cast<int>(it - kSteps.begin());
}

// The parent of a child conversation, or null.
Value parentOf(App& app, const Value& conversation) {
  if (!isChild(conversation)) return nullptr;
  return app.store().find(Conversation(conversation).parentId());
}

// Checks the input, builds the offer apart from the conversation and attaches it at the very end,
// so an early return leaves nothing behind. A bad title or prompt is refused, while an unusable
// optional argument is dropped or shortened and the offer is still made.
Result<std::string> suggestSubtask(App& app, Locked& lock, const Value& conversation,
                                   const Value& arguments) {
  if (auto room = roomForCard(conversation, Conversation(conversation).subtaskOffers()); !room) {
    return std::unexpected(room.error());
  }
  Value title = arguments.get("title");
  if (!toolText(title, kTitleMaxUnits)) return fail(std::string(kTitleRequired));
  Value prompt = arguments.get("prompt");
  if (!toolText(prompt, kLongTextMaxUnits)) return fail(std::string(kPromptRequired));
  Value reason = arguments.get("reason");
  Value offer = Value::object(
      {{key::id, uuid()},
       {key::title, trimmed(title)},
       {key::prompt, trimmed(prompt)},
       {key::reason, reason.isString() ? head(trimmed(reason), kReasonMaxUnits) : std::string()},
       {key::status, enumText(OfferStatus::Open)},
       {key::at, nowISO()}});
  for (std::string_view key : {"model", "effort"}) {
    Value v = arguments.get(key);
    // A choice that is too long is left out silently; the offer then carries no such field.
    if (!v.isString() || v.asString().size() >= kChoiceMaxBytes) continue;
    if (std::string t = trimmed(v); !t.empty()) offer.set(key, t);
  }
  if (int step = stepOf(arguments.get("permission")); step >= 0) {
    // Lowers the wish to what the parent may do: "full" is 2, and with a reach of 1 the offer says
    // "edit". A negative reach is raised to 0 below, so it ends as "ask" and never indexes outside
    // the array.
    step = std::min(step, parentReach(app, lock, conversation));
    SubtaskOffer(offer).setPermission(kSteps[static_cast<size_t>(std::max(step, 0))]);
  }
  // May wait for the provider's model catalog with the lock released.
  auto settings =
      childSettings(app, lock, conversation, Conversation(conversation).provider(), offer);
  // When the settings can't be worked out, the offer is made without them.
  if (settings) SubtaskOffer(offer).setSettings(*settings);
  // Another call of this conversation may have added its offers meanwhile.
  if (auto room = roomForCard(conversation, Conversation(conversation).subtaskOffers()); !room) {
    return std::unexpected(room.error());
  }
  // Read after the possible wait, so the offer points at the message that is last now. A
  // conversation without messages leaves the field out.
  if (Value last = lastObj(messages(conversation)); last.isObject()) {
    SubtaskOffer(offer).setAfterMessageId(Message(last).idValue());
  }
  Conversation(conversation).ensureSubtaskOffers().push(offer);
  app.changed(lock);
  return std::string(kOfferMade);
}

// Refuses in a fixed order: not a child, bad summary, parent gone. A parent that can't be found
// and one that is no longer active get the same answer.
Result<std::string> reportToParent(const AppTools& tools, Locked& lock, const Value& conversation,
                                   const Value& arguments) {
  if (!isChild(conversation)) return fail(std::string(kNotAChild));
  Value summary = arguments.get("summary");
  if (!toolText(summary, kLongTextMaxUnits)) return fail(std::string(kSummaryRequired));
  Value parent = parentOf(tools.app, conversation);
  if (!parent.isObject() || !requireActive(parent)) return fail(std::string(kParentGone));
  if (auto sent = sendReport(tools.flow, lock, parent, conversation, trimmed(summary)); !sent) {
    // A full queue is reworded for the agent; other errors go on unchanged.
    if (codeOf(sent.error()) == kQueueFullCode) return fail(std::string(kParentQueueFull));
    return std::unexpected(sent.error());
  }
  return "Sent to \"" + Conversation(parent).title() +
         "\". It takes the report up as soon as it is free.";
}

// Does not ask for an active parent as reportToParent does. A child whose parent can't be found is
// answered like a conversation that never had one.
Result<std::string> readParent(App& app, const Value& conversation) {
  Value parent = parentOf(app, conversation);
  if (!parent.isObject()) return fail(std::string(kNotAChild));
  return parentDigest(parent);
}

// The computer's name is optional and is passed on as empty text when missing or not text; the
// choice is left to send.
Result<std::string> sendToMyComputer(PCMessages& pcs, Locked& lock, const Value& conversation,
                                     const Value& arguments) {
  Value message = arguments.get("message");
  if (!toolText(message, kLongTextMaxUnits)) return fail(std::string(kComputerMessageRequired));
  Value computer = arguments.get("computer");
  return pcs.send(lock, conversation, trimmed(message),
                  computer.isString() ? trimmed(computer) : std::string());
}

}  // namespace

// The way in for a tool call: limits the size, strips the prefix, then picks the handler by the
// exact name.
Result<std::string> callSubtaskTool(const AppTools& tools, Locked& lock, const Value& conversation,
                                    const std::string& name, const Value& arguments) {
  Value args = arguments.isObject() ? arguments : Value::object();
  // Comes before the name is looked at, so an oversized call is refused as such even for an
  // unknown tool. The arguments are measured as JSON text, keys and quotes included, and the name
  // with its prefix.
  if (name.size() > kToolNameMaxBytes || stringify(args).size() > kToolInputMaxBytes) {
    return fail(std::string(kToolInputTooLarge));
  }
  std::string_view bare = name;
  // The prefix is optional: a name with or without it reaches the same handler.
  if (bare.starts_with(kAppToolPrefix)) bare.remove_prefix(kAppToolPrefix.size());
  if (bare == "read_parent") return readParent(tools.app, conversation);
  if (bare == "propose_plan") {
    // The allowance for plans is checked here, whereas suggestSubtask checks its own, since it
    // must do so twice.
    if (auto room = roomForCard(conversation, Conversation(conversation).planProposals()); !room) {
      return std::unexpected(room.error());
    }
    return proposePlan(tools.app, lock, conversation, args);
  }
  if (bare == "suggest_subtask") return suggestSubtask(tools.app, lock, conversation, args);
  if (bare == "report_to_parent") return reportToParent(tools, lock, conversation, args);
  if (bare == "send_to_my_computer") {
    return sendToMyComputer(tools.pcs, lock, conversation, args);
  }
  return fail(std::string(kUnknownAppTool) + std::string(bare));
}

}  // namespace brevant
