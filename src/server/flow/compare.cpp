#include "server/flow/compare.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/compare_verdict.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/lifecycle.h"
#include "server/flow/pipeline.h"
#include "server/flow/texts.h"
#include "server/workspace/work_copies.h"

namespace brevant {

namespace {

constexpr int64_t kCompareTextMax = 20000;
constexpr int64_t kTitleStemMax = 60;
constexpr std::string_view kLabelJoint = " \u00b7 ";
constexpr std::string_view kSides[] = {"claude", "codex"};

bool isTrue(const Value& v) { return v.isBool() && v.asBool(); }

// The stored conversation with the id while its `compare` record is still the compare's;
// null otherwise.
Value comparedSide(App& app, const std::string& id, const std::string& compareId) {
  Value conversation = app.store().find(id);
  Value record = Conversation(conversation).compare();
  if (!record.isObject() || CompareRecord(record).id() != compareId) return Value();
  return conversation;
}

// The same, and only while the compare is still open on that side.
Value openSide(App& app, const std::string& id, const std::string& compareId) {
  Value conversation = comparedSide(app, id, compareId);
  if (!CompareRecord(Conversation(conversation).compare()).open()) return Value();
  return conversation;
}

// Takes the conversations a failed start made out again: their work copies (with the lock
// released, failures ignored) and their records.
void undoStart(ConversationFlow& flow, Locked& lock, const std::vector<Value>& made) {
  App& app = flow.app();
  for (const Value& conversation : made) {
    Value copy = Conversation(conversation).worktree();
    if (WorkCopyRecord(copy).active()) {
      Value held = copy.clone();
      (void)app.unlocked(lock, [&] { return flow.compareCopies.remove(held); });
    }
    const std::string id = Conversation(conversation).id();
    removeSession(app, lock, conversation);
    forget(app, flow.attachments(), lock, id);
  }
  // The pages showed the first conversation: they are told it is gone.
  app.changed(lock);
}

// "pick": merges this side's copy into the folder, throws the other side's copy away and
// gives that side up, then keeps this side.
Result<Value> pick(ConversationFlow& flow, Locked& lock, const Value& conversation,
                   const std::string& otherId, const std::string& compareId,
                   const std::string& deviceId, const Check& check) {
  App& app = flow.app();
  auto merged = flow.compareCopies.act(lock, conversation, "merge", deviceId, check);
  if (!merged && merged.error().Message.find(kNothingToMerge) == std::string::npos) {
    return merged;
  }
  if (merged) {
    // The agent of this side was told about the conflicts; the user picks again later.
    if (Value conflicts = merged->get("conflicts"); conflicts.isArray() && conflicts.size() > 0) {
      return merged;
    }
  }
  Value reply = merged && merged->isObject() ? *merged : Value::object({{"files", Value::array()}});

  // The merge released the lock: the other side is looked up again.
  if (Value other = openSide(app, otherId, compareId); other.isObject()) {
    auto discarded = flow.compareCopies.act(lock, other, "discard", deviceId, check);
    if (!discarded) {
      app.logf("Compare: throwing the other copy away: %s", discarded.error().Message.c_str());
      reply.set("leftOver", true);
      if (Value still = comparedSide(app, otherId, compareId); still.isObject()) {
        CompareRecord(Conversation(still).compare()).setState(CompareState::Dropped);
      }
    } else if (Value still = comparedSide(app, otherId, compareId); still.isObject()) {
      dropCompared(flow, lock, still);
    }
  }
  keepChosen(conversation);
  app.changed(lock);
  return reply;
}

// "drop": throws away this side's copy and then the other's, marking each side dropped.
Result<Value> dropBoth(ConversationFlow& flow, Locked& lock, const Value& conversation,
                       const std::string& otherId, const std::string& compareId,
                       const std::string& deviceId, const Check& check) {
  App& app = flow.app();
  const std::string ids[] = {Conversation(conversation).id(), otherId};
  for (const std::string& id : ids) {
    // Every discard releases the lock: each side is looked up again before its turn.
    Value side = openSide(app, id, compareId);
    if (!side.isObject()) {
      app.changed(lock);
      return fail(std::string(kCompareOtherMissing));
    }
    auto discarded = flow.compareCopies.act(lock, side, "discard", deviceId, check);
    if (!discarded) {
      app.changed(lock);
      return std::unexpected(discarded.error());
    }
    if (Value still = comparedSide(app, id, compareId); still.isObject()) {
      CompareRecord(Conversation(still).compare()).setState(CompareState::Dropped);
    }
  }
  app.changed(lock);
  return Value::object({{"dropped", true}});
}

}  // namespace

CompareCopies workCopyOperations(ConversationFlow& flow) {
  CompareCopies copies;
  copies.act = [&flow](Locked& lock, const Value& conversation, const std::string& action,
                       const std::string& deviceId, const Check& check) {
    return flow.workCopyAction(lock, conversation, action, deviceId, check);
  };
  copies.remove = [&flow](const Value& workCopy) {
    return removeWorkCopy(WorkCopy::from(workCopy), std::chrono::seconds(1),
                          flow.app().stopToken());
  };
  return copies;
}

std::string_view providerLabel(std::string_view provider) {
  std::optional<Provider> p = parseProvider(provider);
  return p ? providerLabel(*p) : std::string_view();
}

std::string compareTitleStem(std::string_view request) {
  std::string_view line = trim(firstLine(request));
  if (jsLen(line) > kTitleStemMax) return jsSlice(line, 0, kTitleStemMax);
  return std::string(line);
}

std::string compareNote(std::string_view mode, std::string_view otherLabel) {
  std::string note(mode == "build" ? kCompareBuildNote : kComparePlanNote);
  if (size_t at = note.find("%s"); at != std::string::npos) note.replace(at, 2, otherLabel);
  return note;
}

bool compareDone(const Value& conversation) {
  if (!Conversation(conversation).idle()) return false;
  for (const Value& run : Conversation(conversation).workRuns()) {
    if (WorkRun(run).ended()) return true;
  }
  return false;
}

Result<Value> startCompare(ConversationFlow& flow, Locked& lock, const Value& body,
                           const std::string& deviceId, const Check& check) {
  App& app = flow.app();
  Value given = body.get("text");
  if (!given.isString() || blank(given.asString()) || jsLen(given.asString()) > kCompareTextMax) {
    return fail(std::string(kCompareTextMissing));
  }
  const std::string request = given.asString();
  const std::string stem = compareTitleStem(request);

  Value modeValue = body.get("mode");
  std::string mode = modeValue.isString() ? modeValue.asString() : std::string();
  if (mode.empty()) mode = "plan";
  if (mode != "plan" && mode != "build") return fail(std::string(kCompareModeInvalid));

  // Each side is sent the request with its note; a text too long for a message is refused
  // here, before two conversations are made that could never be given it.
  std::string prompts[2];
  for (size_t i = 0; i < 2; ++i) {
    prompts[i] = request + compareNote(mode, providerLabel(kSides[1 - i]));
    if (jsLen(prompts[i]) > kMessageTextMax) return fail(std::string(kCompareTextMissing));
  }

  for (std::string_view provider : kSides) {
    if (!isTrue(obj(app.accounts(), provider).get("connected"))) {
      return fail(std::string(kCompareSignInLead) + std::string(providerLabel(provider)) +
                  std::string(kCompareSignInTail));
    }
  }

  const std::string compareId = uuid();
  const std::string folder = str(body, "cwd");
  std::vector<Value> made;
  for (std::string_view provider : kSides) {
    std::string title = stem;
    title += kLabelJoint;
    title += providerLabel(provider);
    WorkCopies* separateIn = mode == "build" ? &flow.workCopies() : nullptr;
    auto created =
        newConversation(app, lock, std::string(provider), folder, title, separateIn, check);
    if (!created) {
      undoStart(flow, lock, made);
      return std::unexpected(created.error());
    }
    made.push_back(*created);
  }

  const Value& claude = made[0];
  const Value& codex = made[1];
  auto sideOf = [&](const Value& other) {
    return Value::object({{key::id, compareId},
                          {key::mode, mode},
                          {key::with, Conversation(other).id()},
                          {key::state, enumText(CompareState::Open)}});
  };
  Conversation(claude).setCompare(sideOf(codex));
  Conversation(codex).setCompare(sideOf(claude));
  app.changed(lock);

  const std::string ids[] = {Conversation(claude).id(), Conversation(codex).id()};
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string provider(kSides[i]);
    Value input = Value::object({{"text", prompts[i]}, {"clientId", uuid()}, {"mode", "send"}});
    // The first send may release the lock: the second side is looked up again.
    Value side = app.store().find(ids[i]);
    if (!side.isObject()) continue;
    if (auto sent = flow.Submit(lock, side, input, deviceId, check); !sent) {
      app.logf("Compare: sending to %s: %s", provider.c_str(), sent.error().Message.c_str());
    }
  }
  return Value::object({{"ids", Value::array({ids[0], ids[1]})}});
}

Result<Value> compareAction(ConversationFlow& flow, Locked& lock, const Value& conversation,
                            const std::string& action, const std::string& deviceId,
                            const Check& check) {
  App& app = flow.app();
  Value record = Conversation(conversation).compare();
  if (!record.isObject()) return fail(std::string(kCompareNotCompared));
  if (action.empty()) {
    // Choosing releases the lock while the other side stops: a choice of the other side
    // meanwhile would give up both, so one choice (or pick or drop) per compare at a time.
    if (CompareRecord(record).builds() || !CompareRecord(record).open()) {
      return Value::object({{"ok", true}});
    }
    return app.exclusive(lock, std::string(kCompareBusyPrefix) + CompareRecord(record).id(),
                         [&]() -> Result<Value> {
                           chooseCompared(flow, lock, conversation);
                           return Value::object({{"ok", true}});
                         });
  }
  if (!CompareRecord(record).builds() || !CompareRecord(record).open()) {
    return fail(std::string(kCompareChosen));
  }
  const std::string compareId = CompareRecord(record).id();
  const std::string otherId = CompareRecord(record).with();
  Value other = app.store().find(otherId);
  if (!other.isObject()) return fail(std::string(kCompareOtherMissing));
  if (!compareDone(conversation) || !compareDone(other)) return fail(std::string(kCompareNotDone));

  if (action == "judge") {
    return judgeCompare(app, lock, conversation, other, flow.claudeQuestions());
  }
  if (action != "pick" && action != "drop") return fail(std::string(kCompareActionUnknown));
  // One pick or drop per compare at a time: each side's own work-copy key would let a pick
  // of one side and a pick of the other both merge.
  return app.exclusive(lock, std::string(kCompareBusyPrefix) + compareId, [&]() -> Result<Value> {
    if (action == "pick")
      return pick(flow, lock, conversation, otherId, compareId, deviceId, check);
    return dropBoth(flow, lock, conversation, otherId, compareId, deviceId, check);
  });
}

void chooseCompared(ConversationFlow& flow, Locked& lock, const Value& conversation) {
  App& app = flow.app();
  Value record = Conversation(conversation).compare();
  if (!record.isObject() || CompareRecord(record).builds() || !CompareRecord(record).open()) {
    return;
  }
  const std::string compareId = CompareRecord(record).id();
  const std::string thisId = Conversation(conversation).id();
  const std::string otherId = CompareRecord(record).with();
  if (Value other = comparedSide(app, otherId, compareId); other.isObject()) {
    if (!Conversation(other).idle()) {
      if (Driver* driver = app.providerFor(lock, other)) (void)driver->Stop(lock, other);
    }
    // A stop may release the lock: this side must still be the open one to keep, or giving
    // up the other would leave neither.
    if (!openSide(app, thisId, compareId).sameObj(conversation)) return;
    if (Value still = comparedSide(app, otherId, compareId); still.isObject()) {
      dropCompared(flow, lock, still);
    }
  }
  keepChosen(conversation);
  app.changed(lock);
}

void keepChosen(const Value& conversation) {
  const std::string& title = Conversation(conversation).title();
  std::string ending(kLabelJoint);
  ending += providerLabel(Conversation(conversation).provider());
  if (title.ends_with(ending) && ending.size() > kLabelJoint.size()) {
    Conversation(conversation).setTitle(title.substr(0, title.size() - ending.size()));
  }
  Conversation(conversation).clearCompare();
}

void dropCompared(ConversationFlow& flow, Locked& lock, const Value& conversation) {
  Value record = Conversation(conversation).compare();
  if (!record.isObject()) return;
  CompareRecord(record).setState(CompareState::Dropped);
  CompareRecord(record).markToRemove();
  // While the family works, nothing is deleted and the watcher takes over.
  (void)flow.deleteFamily(lock, conversation, busyTest(flow.app(), lock));
}

void DroppedCompares::watch(Locked& lock) { watchChanges(lock, Changes::everything()); }

void DroppedCompares::watchChanges(Locked& lock, const Changes& changes) {
  std::vector<Value> given;
  auto look = [&given](const Value& conversation) {
    Value record = Conversation(conversation).compare();
    if (record.isObject() && CompareRecord(record).toRemove()) given.push_back(conversation);
  };
  if (changes.all()) {
    for (const Value& conversation : app_.store().Sessions) look(conversation);
  } else {
    // A side given up earlier waits for its conversation to go idle and unbusy; the busy
    // keys and pending operations are no records, so the waiting ones are looked at again at
    // every change.
    auto current = [this](const Value& c) {
      return app_.store().find(Conversation(c).id()).sameObj(c);
    };
    changes.each(app_.store().Sessions, current, [&](const Value& c) {
      if (!waiting_.contains(Conversation(c).id())) look(c);
    });
    for (const std::string& id : waiting_) {
      if (Value c = app_.store().find(id); c.isObject()) look(c);
    }
  }
  waiting_.clear();
  if (given.empty()) return;
  BusyTest busy = busyTest(app_, lock);
  for (const Value& conversation : given) {
    const std::string id = Conversation(conversation).id();
    // An earlier deletion of this walk may have taken it with its family.
    if (!app_.store().find(id).sameObj(conversation)) continue;
    if (!Conversation(conversation).idle() || busy(id)) {
      waiting_.insert(id);
      continue;
    }
    (void)removeFamily(app_, files_, lock, conversation, busy);
    // Its family left the store: the next pass of every step looks at all conversations.
    app_.touched(lock, Value());
  }
}

}  // namespace brevant
