// Restart from an edited message: a child conversation of the source with copies of the
// earlier messages, whose agent starts a fresh session from a first prompt that carries
// the earlier exchange as hidden context and then the edited message.
#include <utility>

#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/children.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/pipeline.h"
#include "server/flow/rewind.h"

namespace brevant {

namespace {

// The earlier restart of the source made for the same request, or null.
Value earlierRestart(App& app, const Value& source, const Value& requestId) {
  const Value sourceId = Conversation(source).idValue();
  for (const Value& c : app.store().Sessions) {
    Value of = Conversation(c).restartOf();
    if (of.isObject() && of.get(key::sourceId) == sourceId && of.get(key::requestId) == requestId) {
      return c;
    }
  }
  return Value();
}

bool validRestartInput(const Value& input) {
  Value clientId = input.get("clientId");
  Value text = input.get("text");
  return clientId.isString() && !clientId.asString().empty() &&
         jsLen(clientId.asString()) <= kClientIdMax && text.isString() && !blank(text.asString()) &&
         jsLen(text.asString()) <= kMessageTextMax;
}

Value sessionReply(const Value& conversation) {
  return Value::object({{"sessionId", Conversation(conversation).idValue()}});
}

}  // namespace

Result<Value> ConversationFlow::restartMessage(Locked& lock, const Value& source,
                                               const Value& input, const Authorize& authorize,
                                               const TargetRunner& runner) {
  if (authorize) {
    if (auto r = authorize(); !r) return std::unexpected(r.error());
  }
  if (auto r = requireActive(source); !r) return std::unexpected(r.error());
  // A repeated request answers the conversation the first one made, however that went.
  if (Value earlier = earlierRestart(app_, source, input.get("clientId")); earlier.isObject()) {
    return sessionReply(earlier);
  }
  if (!Conversation(source).idle() || Conversation(source).isAgent()) {
    return fail(std::string(kRestartNotIdle));
  }
  if (!validRestartInput(input)) return fail(std::string(kRestartInputInvalid));
  auto index = userMessageAt(source, str(input, "messageId"));
  if (!index) return fail(std::string(kRestartMessageMissing));

  bool noContext = true;
  auto context = restartContext(app_, attachments_, lock, source, *index, &noContext);
  if (!context) return std::unexpected(context.error());
  const Value edited = messages(source)[*index];
  auto records = messageAttachments(app_, attachments_, lock, source, edited);
  if (!records) return std::unexpected(records.error());
  const std::string& text = str(input, "text");
  std::string prompt = attachments_.Prompt(text, *records);
  if (!noContext) {
    prompt = std::string(kRestartLead) + "\n<previous_conversation>\n" + *context +
             "\n</previous_conversation>\n\n" + std::string(kRestartCurrentLabel) + "\n" + prompt;
  }
  if (authorize) {
    if (auto r = authorize(); !r) return std::unexpected(r.error());
  }

  Value settings = Conversation(source).settings();
  Value target = app_.store().Add(
      lock, Value::object({
                {key::provider, Conversation(source).providerValue()},
                {key::cwd, Conversation(source).cwdValue()},
                {key::parentId, Conversation(source).idValue()},
                {key::title, jsSlice(Conversation(source).title(), 0, kRestartTitleKeep) +
                                 std::string(kRestartTitleSuffix)},
                {key::settings, settings.isObject() ? settings.clone() : Value::object()},
                {key::restartOf, Value::object({{key::sourceId, Conversation(source).idValue()},
                                                {key::messageId, Message(edited).idValue()},
                                                {key::requestId, input.get("clientId")}})},
            }));
  copyMessages(app_, attachments_, lock, source, target, *index);
  // The edited message keeps its own attachments, as files of the new conversation.
  Value shown =
      Message(copyMessage(app_, attachments_, lock, source, edited, target)).attachments();
  Conversation(source).setQueuePaused(true);
  app_.changed(lock);

  auto ran = runner(target, [&](const Authorize& check) -> Result<Value> {
    // The save lets go of the lock: the new conversation is saved under its own busy mark,
    // so a send or delete into it meanwhile is refused rather than racing its first turn.
    (void)app_.store().Flush(lock);  // a failed save is logged by the state file
    Value message = Value::object({{key::role, enumText(MessageRole::User)},
                                   {key::text, text},
                                   {key::clientId, input.get("clientId")},
                                   {key::attachments, shown.isArray() ? shown : Value::array()}});
    if (auto r = restartTurn(lock, source, target, message, prompt, *records, check); !r) {
      return std::unexpected(r.error());
    }
    return sessionReply(target);
  });
  if (ran) return sessionReply(target);

  const Problem error = ran.error();
  if (Driver* driver = app_.providerFor(lock, source)) (void)driver->Stop(lock, target);
  // A first turn that failed has no turn behind it (a Codex thread with no turn does not
  // even answer the stop), so the conversation is idle whatever it was set to.
  Conversation(target).setStatus(ConversationStatus::Idle);
  app_.store().Message(lock, target,
                       Value::object({{key::role, enumText(MessageRole::System)},
                                      {key::text, std::string(kRestartFailed) + error.Message}}));
  app_.changed(lock);
  return std::unexpected(error);
}

Result<> ConversationFlow::restartTurn(Locked& lock, const Value& source, const Value& target,
                                       const Value& message, const std::string& prompt,
                                       const Array& attachments, const Authorize& check) {
  Driver* driver = app_.providerFor(lock, source);
  if (driver == nullptr) return std::unexpected(notAvailable());
  Conversation(target).setStatus(ConversationStatus::Connecting);
  app_.changed(lock);
  if (auto r = driver->Create(lock, target, Value()); !r) return r;
  if (auto r = check(); !r) return r;
  app_.store().Message(lock, target, message);
  Conversation(target).setStatus(ConversationStatus::Running);
  app_.changed(lock);
  return driver->Send(lock, target, prompt, check, attachments, Value(), "");
}

}  // namespace brevant
