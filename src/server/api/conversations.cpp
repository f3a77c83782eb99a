#include "server/api/conversations.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"
#include "server/core/settings.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kQuestionPrefix = "question:";
constexpr int64_t kTitleMax = 100;
constexpr int64_t kCardIdMax = 100;

Result<Reply> ok() { return answer(Value::object({{"ok", true}})); }

// Whether a message is in the user's language: it holds a Hangul syllable. The server's own
// texts all do; what an agent or the system says in its own words does not.
bool inUsersLanguage(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    if (r.cp >= 0xAC00 && r.cp <= 0xD7A3) return true;
    i += r.len;
  }
  return false;
}

// A failed creation as the page gets it: an agent that failed to start or refused tells
// why in its own words, which reach the page behind a lead the user can read; status and
// code stay.
std::unexpected<Problem> creationFailure(const Problem& failure) {
  if (inUsersLanguage(failure.Message)) return std::unexpected(failure);
  return std::unexpected(wrapped(kConversationNotMade, failure));
}

bool knownProvider(const Value& v) {
  return v.isString() && parseProvider(v.asString()).has_value();
}

Result<Value> childOf(App& app, FlowActions& flow, Locked& lock, const Value& body,
                      const std::string& provider, const Check& check) {
  Value parentId = body.get("parentId");
  Value parent = parentId.isString() ? app.store().find(parentId.asString()) : Value();
  if (!parent.isObject()) return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  std::string title = Conversation(parent).title() + std::string(kChildTitleSuffix);
  if (truthy(body.get("title"))) {
    auto given = text(body.get("title"), kTitleMax);
    if (!given) return propagate(given);
    title = *given;
  }
  if (check) {
    if (auto c = check(); !c) return propagate(c);
    // The device check may save a renewal, which lets go of the lock.
    if (!app.store().find(parentId.asString()).sameObj(parent)) {
      return fail(ErrorKind::NotFound, std::string(kConversationMissing));
    }
  }
  Value chosen = Value::object({{"byPerson", true}});
  for (std::string_view key : {"model", "effort", "permission"}) {
    if (Value v = body.get(key); v.isString()) chosen.set(key, v);
  }
  return flow.createChild(lock, parent, provider, title, chosen);
}

// The approval action: a Codex question becomes the user's answer message; every other card
// goes to the driver.
Result<Reply> approval(const Drivers& drivers, FlowActions& flow, Locked& lock,
                       const Value& conversation, Driver& driver, const Value& body,
                       const std::string& deviceId, const Check& check) {
  std::string id = str(body, "id");
  const Provider provider = providerOf(conversation);
  if (capabilitiesOf(provider).questionCards && id.starts_with(kQuestionPrefix)) {
    Value allow = body.get("allow");
    if (!(allow.isBool() && allow.asBool())) return fail(std::string(kAnswerTheQuestion));
    auto* cards = drivers.ability<QuestionCards>(provider);
    if (!cards) return std::unexpected(notAvailable());
    auto input = cards->QuestionReply(lock, conversation, id, body.get("answers"));
    if (!input) return propagate(input);
    if (auto sent = flow.Submit(lock, conversation, *input, deviceId, check); !sent) {
      return propagate(sent);
    }
    return ok();
  }
  auto card = text(body.get("id"), kCardIdMax);
  if (!card) return propagate(card);
  Value allow = body.get("allow");
  if (auto r = driver.Approve(lock, conversation, *card, allow.isBool() && allow.asBool(),
                              body.get("answers"));
      !r) {
    return propagate(r);
  }
  return ok();
}

Result<Reply> changeSettings(App& app, Locked& lock, const Value& conversation, const Value& body,
                             const Check& check) {
  return app.exclusive(lock, Conversation(conversation).id(), [&]() -> Result<Reply> {
    const std::string provider = Conversation(conversation).provider();
    auto models = catalog(app, lock, provider);
    if (!models) return propagate(models);
    if (check) {
      if (auto c = check(); !c) return propagate(c);
    }
    auto settings = validateSettings(provider, body, *models);
    if (!settings) return propagate(settings);
    Conversation(conversation).setSettings(*settings);
    rememberModelSettings(app.store().Data, provider, *settings);
    app.changed(lock);
    return ok();
  });
}

// The runner of a restart's first turn: the new conversation held under its own busy key
// and pending operation, so a send or stop into it meanwhile is refused or cancels the turn;
// the turn's check runs the source's, then the target's, then the target's active check.
TargetRunner guardedTarget(App& app, Locked& lock, const Check& check,
                           const Authorize& sourceAuth) {
  return [&app, &lock, check, sourceAuth](const Value& target, const RunFn& run) -> Result<Value> {
    const std::string targetId = Conversation(target).id();
    return app.exclusive(lock, targetId, [&]() -> Result<Value> {
      return app.cancellable(lock, targetId, check, [&](const Authorize& targetAuth) {
        Authorize both = [sourceAuth, targetAuth, target]() -> Result<> {
          if (auto r = sourceAuth(); !r) return r;
          if (auto r = targetAuth(); !r) return r;
          return requireActive(target);
        };
        return run(both);
      });
    });
  };
}

// Restart from an edited message in a new conversation, guarded by the source's busy key and
// pending operation; the target is guarded by its own, and its first turn checks both.
Result<Value> restartGuarded(App& app, FlowActions& flow, Locked& lock, const Value& source,
                             const Value& body, const Check& check) {
  const std::string sourceId = Conversation(source).id();
  return app.exclusive(lock, sourceId, [&]() -> Result<Value> {
    return app.cancellable(lock, sourceId, check, [&](const Authorize& sourceAuth) {
      return flow.restartMessage(lock, source, body, sourceAuth,
                                 guardedTarget(app, lock, check, sourceAuth));
    });
  });
}

Result<Reply> rewind(App& app, FlowActions& flow, Locked& lock, const Value& conversation,
                     const Value& body, const Check& check) {
  Authorize authorize = check ? Authorize(check) : Authorize([] { return Result<>(); });
  auto r = flow.Rewind(lock, conversation, body, authorize);
  if (r) return answer(Value::object({{"sessionId", Conversation(conversation).id()}}));
  if (r.error().Code != kRewindPointMissing) return propagate(r);

  // The agent's history lacks the point: the edit becomes a restart in a new conversation.
  auto restarted = restartGuarded(app, flow, lock, conversation, body, check);
  if (!restarted) {
    return answer(Value::object(
        {{"notEdited", std::string(kNotEditedLead) + restarted.error().Message + ")"}}));
  }
  Value out = restarted->isObject() ? cloneObj(*restarted) : Value::object();
  out.set("fallback", true);
  return answer(out);
}

}  // namespace

Result<Reply> createSession(App& app, FlowActions& flow, WorkCopies& workCopies, Locked& lock,
                            net::Request& r, const Check& check) {
  auto input = body(app, lock, r);
  if (!input) return propagate(input);
  Value provider = input->get("provider");
  if (!knownProvider(provider)) return fail(std::string(kChooseAgent));

  if (truthy(input->get("parentId"))) {
    auto child = childOf(app, flow, lock, *input, provider.asString(), check);
    if (!child) return creationFailure(child.error());
    return answer(*child, 201);
  }
  std::string title(kNewConversationTitle);
  if (truthy(input->get("title"))) {
    auto given = text(input->get("title"), kTitleMax);
    if (!given) return propagate(given);
    title = *given;
  }
  std::string folder = str(*input, "cwd");
  Value separate = input->get("separate");
  WorkCopies* separateIn = separate.isBool() && separate.asBool() ? &workCopies : nullptr;
  auto made = newConversation(app, lock, provider.asString(), folder, title, separateIn, check);
  if (!made) return creationFailure(made.error());
  return answer(*made, 201);
}

namespace {

// What an action's handler receives: the conversation the path names, the request's input
// object and the caller, with the lock held.
struct ActionCall {
  App& app;
  Locked& lock;
  const Value& conversation;
  const Value& in;
  const std::string& action;
  const std::string& deviceId;
  const Check& check;
  Driver* driver;  // the conversation's driver, or none
  FlowActions& flow;
  const Drivers& drivers;

  std::string id() const { return Conversation(conversation).id(); }
};

Result<Reply> done(Result<> result) {
  return then(std::move(result), [] { return ok(); });
}

Result<Reply> value(Result<Value> result) {
  return then(std::move(result), [](Value v) { return answer(std::move(v)); });
}

// Done, and the change published.
Result<Reply> published(ActionCall& c, Result<> result) {
  return then(std::move(result), [&] {
    c.app.changed(c.lock);
    return ok();
  });
}

Result<Reply> deleteAction(ActionCall& c) {
  Value keep = c.in.get("keepChildren");
  BusyTest busy = busyTest(c.app, c.lock);
  return published(c, keep.isBool() && keep.asBool()
                          ? c.flow.deleteKeepingChildren(c.lock, c.conversation, busy)
                          : c.flow.deleteFamily(c.lock, c.conversation, busy));
}

Result<Reply> visibilityAction(ActionCall& c) {
  return published(
      c, c.flow.changeVisibility(c.lock, c.conversation, c.action, busyTest(c.app, c.lock)));
}

Result<Reply> renameAction(ActionCall& c) {
  return then(text(c.in.get("title"), kTitleMax), [&](std::string title) {
    Conversation(c.conversation).setTitle(title);
    c.app.changed(c.lock);
    return ok();
  });
}

Result<Reply> messagesAction(ActionCall& c) {
  if (c.flow.clearCommand(c.in)) {
    return then(c.flow.clearConversation(c.lock, c.conversation, c.check), [](Value fresh) {
      return answer(Value::object({{"cleared", true}, {"sessionId", Conversation(fresh).id()}}));
    });
  }
  return done(c.flow.Submit(c.lock, c.conversation, c.in, c.deviceId, c.check));
}

Result<Reply> queueAction(ActionCall& c) {
  if (str(c.in, "action") == "now") {
    return done(c.flow.SendQueuedNow(c.lock, c.conversation, str(c.in, "id"), c.deviceId, c.check));
  }
  return done(c.flow.UpdateQueue(c.lock, c.conversation, c.in));
}

Result<Reply> stopAction(ActionCall& c) {
  c.flow.Pause(c.lock, c.conversation);
  c.app.cancelOperation(c.lock, c.id());
  // Pausing saved the state, which lets go of the lock: the conversation may be gone.
  if (!c.app.store().find(c.id()).sameObj(c.conversation)) {
    return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  }
  if (!c.driver) return std::unexpected(notAvailable());
  return done(c.driver->Stop(c.lock, c.conversation));
}

Result<Reply> subtaskAction(ActionCall& c) {
  if (str(c.in, "action") == "preview") {
    Value provider = c.in.get("provider");
    if (!knownProvider(provider)) return fail(std::string(kChooseAgent));
    return value(c.flow.childSettings(c.lock, c.conversation, provider.asString(), Value()));
  }
  return value(c.flow.startOffer(c.lock, c.conversation, c.in, c.deviceId, c.check));
}

using ActionHandler = Result<Reply> (*)(ActionCall& call);

// One conversation action: whether it needs an active (not archived or deleted)
// conversation, and whether a helper conversation may use it.
struct ConversationAction {
  std::string_view action;
  bool needsActive;
  bool helperAllowed;
  ActionHandler handler;
};

// The actions, in the order the table lists them. The first group is open to every kind of
// conversation, archived ones included.
constexpr ConversationAction kActions[] = {
    {"seen", false, true,
     [](ActionCall& c) {
       markSeen(c.app, c.lock, c.conversation);
       return ok();
     }},
    {"delete", false, true, deleteAction},
    {"trash", false, true, visibilityAction},
    {"archive", false, true, visibilityAction},
    {"restore", false, true, visibilityAction},
    {"compare", false, true,
     [](ActionCall& c) {
       return value(
           c.flow.compareAction(c.lock, c.conversation, str(c.in, "action"), c.deviceId, c.check));
     }},
    {"handoff", false, true,
     [](ActionCall& c) {
       return done(c.flow.startHandoff(c.lock, c.conversation, c.deviceId, c.check));
     }},
    {"worktree", false, true,
     [](ActionCall& c) -> Result<Reply> {
       const std::string action = str(c.in, "action");
       if (action == "move") return done(c.flow.moveToWorkCopy(c.lock, c.conversation, c.check));
       return value(c.flow.workCopyAction(c.lock, c.conversation, action, c.deviceId, c.check));
     }},
    {"translate", false, true,
     [](ActionCall& c) -> Result<Reply> {
       auto korean = c.flow.translateMessage(c.lock, c.conversation, str(c.in, "messageId"));
       if (!korean) return propagate(korean);
       // The lock was released while the AI translated: the device and the conversation
       // are checked again before the text goes out.
       if (auto r = c.check(); !r) return propagate(r);
       return answer(Value::object({{"korean", *korean}}));
     }},

    {"rename", false, true, renameAction},
    {"terminal", false, false,
     [](ActionCall&) -> Result<Reply> { return fail(std::string(kOutdatedPage)); }},
    {"messages", true, false, messagesAction},
    {"queue", true, false, queueAction},
    {"stop", false, false, stopAction},
    {"approval", false, false,
     [](ActionCall& c) {
       if (!c.driver) return Result<Reply>(std::unexpected(notAvailable()));
       return approval(c.drivers, c.flow, c.lock, c.conversation, *c.driver, c.in, c.deviceId,
                       c.check);
     }},
    {"settings", true, false,
     [](ActionCall& c) { return changeSettings(c.app, c.lock, c.conversation, c.in, c.check); }},
    {"subtask", true, false, subtaskAction},
    {"report", true, false,
     [](ActionCall& c) { return done(c.flow.reportByHand(c.lock, c.conversation)); }},
    {"rewind", true, false,
     [](ActionCall& c) { return rewind(c.app, c.flow, c.lock, c.conversation, c.in, c.check); }},
    {"restart", true, false,
     [](ActionCall& c) {
       return value(restartGuarded(c.app, c.flow, c.lock, c.conversation, c.in, c.check));
     }},
    {"fork", false, false,
     [](ActionCall& c) {
       return value(c.flow.forkSession(c.lock, c.conversation, str(c.in, "messageId"), c.check));
     }},
};

}  // namespace

Result<Reply> sessionAction(App& app, FlowActions& flow, const Drivers& drivers, Locked& lock,
                            net::Request& r, const std::string& id, const std::string& action,
                            const std::string& deviceId, const Check& check) {
  auto found = app.store().Session(id);
  if (!found) return propagate(found);
  const Value conversation = *found;
  Driver* driver = app.providerFor(lock, conversation);

  if (r.method == "GET" && action.empty()) return answer(conversation);
  if (r.method != "POST")
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));

  auto input = body(app, lock, r);
  if (!input) return propagate(input);

  const ConversationAction* row = nullptr;
  for (const ConversationAction& a : kActions) {
    if (a.action == action) row = &a;
  }
  if (row && row->needsActive) {
    if (auto active = requireActive(conversation); !active) return propagate(active);
  }
  if (Conversation(conversation).isAgent() && !(row && row->helperAllowed)) {
    return fail(std::string(kHelperOnlyRename));
  }
  if (!row) return fail(ErrorKind::NotFound, std::string(kNoSuchRoute));
  ActionCall call{app, lock, conversation, *input, action, deviceId, check, driver, flow, drivers};
  return row->handler(call);
}

}  // namespace brevant
