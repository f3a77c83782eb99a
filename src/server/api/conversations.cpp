#include "server/api/conversations.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/core/runtime.h"
#include "server/core/settings.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kRewindPointMissing = "REWIND_POINT_MISSING";
constexpr std::string_view kQuestionPrefix = "question:";
constexpr int64_t kTitleMax = 100;
constexpr int64_t kCardIdMax = 100;

// The flow when none is attached: every operation answers that it is not available.
class AbsentFlow : public Flow {
 public:
  void schedule(Locked&) override {}
  void Close(Locked&) override {}
};

Flow& flowOf(App& app) {
  static AbsentFlow absent;
  return app.flow ? *app.flow : absent;
}

Result<reply> ok() { return answer(Value::object({{"ok", true}})); }

bool knownProvider(const Value& v) {
  return v.isString() && (v.asString() == "claude" || v.asString() == "codex");
}

Result<Value> childOf(App& app, Locked& lock, const Value& body, const std::string& provider,
                      const Check& check) {
  Value parentId = body.get("parentId");
  Value parent = parentId.isString() ? app.store->find(parentId.asString()) : Value();
  if (!parent.isObject()) return failStatus(404, std::string(kConversationMissing));
  std::string title = str(parent, "title") + std::string(kChildTitleSuffix);
  if (truthy(body.get("title"))) {
    auto given = text(body.get("title"), kTitleMax);
    if (!given) return std::unexpected(given.error());
    title = *given;
  }
  if (check) {
    if (auto c = check(); !c) return std::unexpected(c.error());
  }
  Value chosen = Value::object({{"byPerson", true}});
  for (std::string_view key : {"model", "effort", "permission"}) {
    if (Value v = body.get(key); v.isString()) chosen.set(key, v);
  }
  return flowOf(app).createChild(lock, parent, provider, title, chosen);
}

// The approval action: a Codex question becomes the user's answer message; every other card
// goes to the driver.
Result<reply> approval(App& app, Locked& lock, const Value& conversation, Provider& driver,
                       const Value& body, const std::string& deviceId, const Check& check) {
  std::string id = str(body, "id");
  if (str(conversation, "provider") == "codex" && id.size() >= kQuestionPrefix.size() &&
      id.starts_with(kQuestionPrefix)) {
    Value allow = body.get("allow");
    if (!(allow.isBool() && allow.asBool())) return fail(std::string(kAnswerTheQuestion));
    auto* questions = app.codex ? dynamic_cast<QuestionReplies*>(app.codex.get()) : nullptr;
    if (!questions) return std::unexpected(notAvailable());
    auto input = questions->codexQuestionReply(lock, conversation, id, body.get("answers"));
    if (!input) return std::unexpected(input.error());
    if (auto sent = flowOf(app).Submit(lock, conversation, *input, deviceId, check); !sent) {
      return std::unexpected(sent.error());
    }
    return ok();
  }
  auto card = text(body.get("id"), kCardIdMax);
  if (!card) return std::unexpected(card.error());
  Value allow = body.get("allow");
  if (auto r = driver.Approve(lock, conversation, *card, allow.isBool() && allow.asBool(),
                              body.get("answers"));
      !r) {
    return std::unexpected(r.error());
  }
  return ok();
}

Result<reply> changeSettings(App& app, Locked& lock, const Value& conversation,
                             const Value& body, const Check& check) {
  return app.exclusive(lock, str(conversation, "id"), [&]() -> Result<reply> {
    const std::string provider = str(conversation, "provider");
    auto models = catalog(app, lock, provider);
    if (!models) return std::unexpected(models.error());
    if (check) {
      if (auto c = check(); !c) return std::unexpected(c.error());
    }
    auto settings = validateSettings(provider, body, *models);
    if (!settings) return std::unexpected(settings.error());
    conversation.set("settings", *settings);
    rememberModelSettings(app.store->Data, provider, *settings);
    app.changed(lock);
    return ok();
  });
}

// Restart from an edited message in a new conversation, guarded by the source's busy key and
// pending operation; the target is guarded by its own, and its first turn checks both.
Result<Value> restartGuarded(App& app, Locked& lock, const Value& source, const Value& body,
                             const Check& check) {
  const std::string sourceId = str(source, "id");
  return app.exclusive(lock, sourceId, [&]() -> Result<Value> {
    return app.cancellable(lock, sourceId, check, [&](const Authorize& sourceAuth) {
      TargetRunner runner = [&](const Value& target, const RunFn& run) -> Result<Value> {
        const std::string targetId = str(target, "id");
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
      return flowOf(app).restartMessage(lock, source, body, sourceAuth, runner);
    });
  });
}

Result<reply> rewind(App& app, Locked& lock, const Value& conversation, const Value& body,
                     const Check& check) {
  Authorize authorize = check ? Authorize(check) : Authorize([] { return Result<>(); });
  auto r = flowOf(app).Rewind(lock, conversation, body, authorize);
  const std::string id = str(conversation, "id");
  if (r) return answer(Value::object({{"sessionId", id}}));
  if (r.error().Code != kRewindPointMissing) return std::unexpected(r.error());

  auto restarted = app.exclusive(lock, id, [&]() -> Result<Value> {
    return app.cancellable(lock, id, check, [&](const Authorize& opAuth) {
      TargetRunner runner = [&opAuth](const Value&, const RunFn& run) { return run(opAuth); };
      return flowOf(app).restartMessage(lock, conversation, body, opAuth, runner);
    });
  });
  if (!restarted) {
    return answer(Value::object(
        {{"notEdited", std::string(kNotEditedLead) + restarted.error().Message + ")"}}));
  }
  Value out = restarted->isObject() ? cloneObj(*restarted) : Value::object();
  out.set("fallback", true);
  return answer(out);
}

}  // namespace

Result<reply> createSession(App& app, Locked& lock, net::Request& r, const Check& check) {
  auto input = body(app, lock, r);
  if (!input) return std::unexpected(input.error());
  Value provider = input->get("provider");
  if (!knownProvider(provider)) return fail(std::string(kChooseAgent));

  if (truthy(input->get("parentId"))) {
    auto child = childOf(app, lock, *input, provider.asString(), check);
    if (!child) return std::unexpected(child.error());
    return answer(*child, 201);
  }
  std::string title(kNewConversationTitle);
  if (truthy(input->get("title"))) {
    auto given = text(input->get("title"), kTitleMax);
    if (!given) return std::unexpected(given.error());
    title = *given;
  }
  std::string folder = str(*input, "cwd");
  Value separate = input->get("separate");
  auto made = newConversation(app, lock, provider.asString(), folder, title,
                              separate.isBool() && separate.asBool(), check);
  if (!made) return std::unexpected(made.error());
  return answer(*made, 201);
}

Result<reply> sessionAction(App& app, Locked& lock, net::Request& r, const std::string& id,
                            const std::string& action, const std::string& deviceId,
                            const Check& check) {
  auto found = app.store->Session(id);
  if (!found) return std::unexpected(found.error());
  const Value conversation = *found;
  Provider* driver = app.providerFor(lock, conversation);

  if (r.method == "GET" && action.empty()) return answer(conversation);
  if (r.method != "POST") return failStatus(405, std::string(kUnsupportedRequest));

  auto input = body(app, lock, r);
  if (!input) return std::unexpected(input.error());
  const Value& in = *input;
  Flow& flow = flowOf(app);
  auto done = [](Result<> result) -> Result<reply> {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  auto value = [](Result<Value> result) -> Result<reply> {
    if (!result) return std::unexpected(result.error());
    return answer(*result);
  };
  auto published = [&](Result<> result) -> Result<reply> {
    if (!result) return std::unexpected(result.error());
    app.changed(lock);
    return ok();
  };

  // Actions open to every kind of conversation, archived ones included.
  if (action == "seen") {
    markSeen(app, lock, conversation);
    return ok();
  }
  if (action == "delete") {
    Value keep = in.get("keepChildren");
    BusyTest busy = busyTest(app, lock);
    return published(keep.isBool() && keep.asBool()
                         ? flow.deleteKeepingChildren(lock, conversation, busy)
                         : flow.deleteFamily(lock, conversation, busy));
  }
  if (action == "trash" || action == "archive" || action == "restore") {
    return published(flow.changeVisibility(lock, conversation, action, busyTest(app, lock)));
  }
  if (action == "compare") {
    return value(flow.compareAction(lock, conversation, str(in, "action"), deviceId, check));
  }
  if (action == "handoff") return done(flow.startHandoff(lock, conversation, deviceId, check));
  // The server offers no git work copies: 501.
  if (action == "worktree") return std::unexpected(notAvailable());
  if (action == "translate") {
    auto korean = flow.translateMessage(lock, conversation, str(in, "messageId"));
    if (!korean) return std::unexpected(korean.error());
    return answer(Value::object({{"korean", *korean}}));
  }

  static constexpr std::string_view kNeedActive[] = {"messages", "settings", "queue", "report",
                                                     "rewind",   "restart",  "subtask"};
  if (std::ranges::find(kNeedActive, action) != std::end(kNeedActive)) {
    if (auto active = requireActive(conversation); !active) {
      return std::unexpected(active.error());
    }
  }
  if (str(conversation, "kind") == "agent" && action != "rename") {
    return fail(std::string(kHelperOnlyRename));
  }

  if (action == "rename") {
    auto title = text(in.get("title"), kTitleMax);
    if (!title) return std::unexpected(title.error());
    conversation.set("title", *title);
    app.changed(lock);
    return ok();
  }
  if (action == "terminal") return fail(std::string(kOutdatedPage));
  if (action == "messages") {
    if (flow.clearCommand(in)) {
      auto fresh = flow.clearConversation(lock, conversation, check);
      if (!fresh) return std::unexpected(fresh.error());
      return answer(Value::object({{"cleared", true}, {"sessionId", str(*fresh, "id")}}));
    }
    return done(flow.Submit(lock, conversation, in, deviceId, check));
  }
  if (action == "queue") {
    if (str(in, "action") == "now") {
      return done(flow.SendQueuedNow(lock, conversation, str(in, "id"), deviceId, check));
    }
    return done(flow.UpdateQueue(lock, conversation, in));
  }
  if (action == "stop") {
    flow.Pause(lock, conversation);
    app.cancelOperation(lock, id);
    if (!driver) return std::unexpected(notAvailable());
    return done(driver->Stop(lock, conversation));
  }
  if (action == "approval") {
    if (!driver) return std::unexpected(notAvailable());
    return approval(app, lock, conversation, *driver, in, deviceId, check);
  }
  if (action == "settings") return changeSettings(app, lock, conversation, in, check);
  if (action == "subtask") {
    if (str(in, "action") == "preview") {
      Value provider = in.get("provider");
      if (!knownProvider(provider)) return fail(std::string(kChooseAgent));
      return value(flow.childSettings(lock, conversation, provider.asString(), Value()));
    }
    return value(flow.startOffer(lock, conversation, in, deviceId, check));
  }
  if (action == "report") return done(flow.reportByHand(lock, conversation));
  if (action == "rewind") return rewind(app, lock, conversation, in, check);
  if (action == "restart") return value(restartGuarded(app, lock, conversation, in, check));
  if (action == "fork") {
    return value(flow.forkSession(lock, conversation, str(in, "messageId"), check));
  }
  return failStatus(404, std::string(kNoSuchRoute));
}

}  // namespace brevant
