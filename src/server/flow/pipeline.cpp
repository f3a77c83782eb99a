/*
 * Takes a message from its input object to the conversation's driver. Submit runs the caller's
 * check, validates, answers repeats and picks a road: mode "queue" stores an entry, while "send"
 * and "now" run sendAction inside exclusive and operation. sendAction steers a running turn, or
 * stops it and waits for idle, or goes straight to deliver, which stores the message before the
 * driver gets it. The caller's lock is given up during the stop wait, so authorize is asked again
 * after each pause. A Send that fails ends in sendFailed, which pauses the queue.
 */
#include "server/flow/pipeline.h"

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/queue.h"
#include "server/workspace/attachments.h"

namespace brevant {

namespace {

// The skill handed to a driver: the input's `skill` when it is an object, else null.
Value skillOf(const Value& input) {
  Value skill = input.get("skill");
  return skill.isObject() ? skill : Value();
}

// The user message of a send or a steer.
Value userMessage(const std::string& text, const Value& clientId, const Array& records) {
  Value message = Value::object(
      {{key::role, enumText(MessageRole::User)}, {key::text, text}, {key::clientId, clientId}});
  // The stored records lose their path, while the driver is handed the full ones. Without files
  // the key is left out altogether.
  if (!records.empty()) message.set(key::attachments, Value(withoutPath(records)));
  return message;
}

// A provider without messageSkills refuses every skill, however well formed. Lengths are counted
// by jsLen, so a name of 200 units passes and one of 201 does not.
bool validSkill(const Value& conversation, const Value& skill) {
  if (!capabilitiesOf(providerOf(conversation)).messageSkills || !skill.isObject()) return false;
  Value name = skill.get("name");
  Value path = skill.get("path");
  return name.isString() && jsLen(name.asString()) <= kSkillNameMax && path.isString() &&
         jsLen(path.asString()) <= kSkillPathMax;
}

}  // namespace

bool hasClientMessage(const Value& conversation, std::string_view clientId) {
  for (const Value& message : messages(conversation)) {
    if (Message(message).clientId() == clientId) return true;
  }
  return false;
}

std::string messageMode(const Value& input) {
  Value mode = input.get("mode");
  // A missing mode, the number 7 and "" all become "send"; "later" comes back unchanged and is
  // refused in Submit.
  if (!mode.isString() || mode.asString().empty()) return "send";
  return mode.asString();
}

void sendFailed(App& app, Locked& lock, const Value& conversation, const Problem& error) {
  Conversation c(conversation);
  c.setQueuePaused(true);
  c.setStatus(ConversationStatus::Idle);
  // Read from the last work run, so a failure that follows a requested stop is not shown as an
  // error of the work.
  c.setWorkOutcome(c.lastWorkRun().stopRequested() ? WorkOutcome::Interrupted
                                                   : WorkOutcome::Failed);
  app.store().Message(
      lock, conversation,
      Value::object({{key::role, enumText(MessageRole::System)}, {key::text, error.Message}}));
  app.changed(lock);
}

// ---- ConversationFlow: the pipeline ----

Result<> ConversationFlow::Submit(Locked& lock, const Value& conversation, const Value& input,
                                  const std::string& deviceId, const Check& check) {
  // Without onPlaced the later steps skip the callback.
  return Submit(lock, conversation, input, deviceId, check, nullptr);
}

Result<> ConversationFlow::Submit(Locked& lock, const Value& conversation, const Value& input,
                                  const std::string& deviceId, const Check& check,
                                  const OnPlaced& onPlaced) {
  // Runs before anything else, so a refused caller leaves the conversation untouched.
  if (check) {
    if (auto r = check(); !r) return r;
  }
  if (auto r = validate(lock, conversation, input); !r) return r;
  // A page that repeats a post after a lost reply must not send the message twice.
  const std::string& clientId = str(input, "clientId");
  // Validation has already refused an empty clientId, so stored messages without one cannot match
  // here. The mode is looked at later, so a repeat succeeds even with an unknown mode.
  if (hasClientMessage(conversation, clientId) || hasQueued(conversation, clientId)) return {};

  const std::string mode = messageMode(input);
  if (mode != "send" && mode != "queue" && mode != "now") {
    return fail(std::string(kSendModeInvalid));
  }
  // This road takes no exclusive mark, so a message can be queued while another action on the
  // conversation is running.
  if (mode == "queue") {
    // With 30 entries present the next one is refused.
    if (Conversation(conversation).queue().size() >= kQueueLimit) {
      return fail(std::string(kQueueFull));
    }
    Value ids = input.get("attachments");
    // The ids and the skill are cloned so that the entry shares nothing with the caller's input.
    // The text is kept untrimmed.
    Value entry = Value::object({
        {key::id, clientId},
        {key::text, input.get("text")},
        {key::attachments, ids.isNull() ? Value::array() : ids.clone()},
        {key::deviceId, deviceId},
        {key::status, enumText(QueueStatus::Waiting)},
        {key::at, nowISO()},
    });
    if (Value skill = input.get("skill"); truthy(skill)) entry.set(key::skill, skill.clone());
    Conversation(conversation).ensureQueue().push(entry);
    (void)app_.store().Flush(lock);  // a failed save is logged by the state file
    app_.changed(lock);
    schedule(lock);
    return {};
  }

  const std::string id = Conversation(conversation).id();
  // exclusive refuses a second action on the same conversation; operation, inside it, makes this
  // one cancellable.
  auto sent = app_.exclusive(lock, id, [&]() -> Result<> {
    return operation(lock, conversation, check, [&](const Authorize& authorize) {
      return sendAction(lock, conversation, input, mode, authorize, onPlaced);
    });
  });
  // Called after success and failure alike, once exclusive has returned.
  schedule(lock);
  return sent;
}

// Tries the roads in order: steer the running turn, stop it and send afresh, or send to an idle
// conversation. Only a steer refused as impossible moves on from the first to the second.
Result<> ConversationFlow::sendAction(Locked& lock, const Value& conversation, const Value& input,
                                      const std::string& mode, const Authorize& authorize,
                                      const OnPlaced& onPlaced) {
  Driver* driver = app_.providerFor(lock, conversation);
  if (driver == nullptr) return std::unexpected(notAvailable());
  const std::string clientId = str(input, "clientId");

  // A running turn takes the message as it is: the Claude agent between its steps, the
  // Codex agent only while it has a turn id. A driver that cannot steer at all has its turn
  // stopped below.
  const Capabilities can = driver->capabilities();
  auto* steering = app_.drivers().abilityOf<Steering>(conversation);
  if (mode == "now" && Conversation(conversation).status() == ConversationStatus::Running &&
      steering != nullptr && (!can.steerNeedsTurnId || Conversation(conversation).hasTurn())) {
    // Resolved again because validate keeps no records.
    auto records = attachments_.Resolve(lock, conversation, input.get("attachments"));
    if (!records) return std::unexpected(records.error());
    const std::string text = str(input, "text");
    auto steered = steering->Steer(lock, conversation, attachments_.Prompt(text, *records),
                                   authorize, *records, skillOf(input), clientId);
    // The message is stored only once the turn has accepted it, so a refused steer leaves nothing
    // behind and the fresh send below cannot store it twice.
    if (steered) {
      app_.store().Message(lock, conversation, userMessage(text, input.get("clientId"), *records));
      if (onPlaced) onPlaced();
      app_.changed(lock);
      return {};
    }
    // Any other error goes back to the caller and the turn is not stopped.
    if (!isCannotSteer(steered.error())) return steered;
  }

  // The turn cannot take it: stop the turn and send the message afresh once it is idle.
  if (mode == "now" && !Conversation(conversation).idle()) {
    if (auto stopped = driver->Stop(lock, conversation); !stopped) return stopped;
    const auto since = std::chrono::steady_clock::now();
    // The status can change only while sleep has released the lock. Asking authorize on every
    // round lets a cancel, an archived conversation or a shutdown end the wait at the next poll.
    while (!Conversation(conversation).idle()) {
      if (auto r = authorize(); !r) return r;
      // The turn has been told to stop by now, but the message is not stored; the caller has to
      // send it again.
      if (std::chrono::steady_clock::now() - since > opts_.stopWait) {
        return fail(std::string(kStillStopping));
      }
      app_.sleep(lock, opts_.stopPoll);
    }
  }
  if (Conversation(conversation).idle()) {
    return deliver(lock, conversation, input, authorize, onPlaced);
  }
  // Reached by "send" on a conversation that is not idle. A "now" has either returned or left the
  // loop idle.
  return fail(std::string(kBusyUseNowOrQueue));
}

Result<> ConversationFlow::operation(Locked& lock, const Value& conversation,
                                     const Check& authorize, const OperationAction& action) {
  const std::string id = Conversation(conversation).id();
  // The closure keeps its own copies of authorize and conversation, since it is moved into
  // cancellable.
  Check check = [this, authorize, conversation]() -> Result<> {
    if (authorize) {
      if (auto r = authorize(); !r) return r;
    }
    // Repeated on each check because the conversation may be archived while the lock is released.
    if (auto r = requireActive(conversation); !r) return r;
    // A stop of the conversation (marked by cancellable) and the server's shutdown both end
    // the operation at its next check.
    if (closed_) return fail(std::string(kCancelledMessage));
    return {};
  };
  // The action gets the wrapped check, not the plain one, so that it also notices a cancel.
  return app_.cancellable(lock, id, std::move(check),
                          [&](const Authorize& wrapped) { return action(wrapped); });
}

Result<> ConversationFlow::deliver(Locked& lock, const Value& conversation, const Value& input,
                                   const Authorize& authorize, const OnPlaced& onPlaced) {
  if (authorize) {
    if (auto r = authorize(); !r) return r;
  }
  Driver* driver = app_.providerFor(lock, conversation);
  if (driver == nullptr) return std::unexpected(notAvailable());
  auto records = attachments_.Resolve(lock, conversation, input.get("attachments"));
  if (!records) return std::unexpected(records.error());
  // validate lets blank text through only with attachments, so the fixed text stands in for a
  // message made of files alone.
  std::string text(trim(str(input, "text")));
  if (text.empty()) text = std::string(kAttachmentsOnlyText);

  // A plan card that waits for the user is set aside by a message sent past it.
  if (Value plan = Conversation(conversation).plan();
      plan.isObject() && PlanCard(plan).status() == PlanStatus::Ready) {
    PlanCard(plan).setStatus(PlanStatus::Dismissed);
  }
  // Set before Send, so the conversation no longer counts as idle while the driver works.
  Conversation(conversation).setStatus(ConversationStatus::Running);
  Value message = userMessage(text, input.get("clientId"), *records);
  if (Value from = input.get("from"); from.isObject()) message.set(key::from, from.clone());
  app_.store().Message(lock, conversation, message);
  // Only the default title is replaced, by at most 36 units of the first line of the trimmed text.
  if (Conversation(conversation).title() == kNewConversationTitle) {
    Conversation(conversation).setTitle(jsSlice(firstLine(text), 0, kTitleFromMessageMax));
  }
  // Tells the caller that the message is stored, not that the driver took it: Send can still fail
  // after this.
  if (onPlaced) onPlaced();
  app_.changed(lock);

  const std::string clientId = str(input, "clientId");
  auto sent = driver->Send(lock, conversation, attachments_.Prompt(text, *records), authorize,
                           *records, skillOf(input), clientId);
  if (sent) return {};
  // The user message stays; the failure is shown after it.
  sendFailed(app_, lock, conversation, sent.error());
  return sent;
}

// Changes nothing in the conversation. The order of the tests decides which error an input with
// several faults gets.
Result<> ConversationFlow::validate(Locked& lock, const Value& conversation, const Value& input) {
  if (auto r = requireActive(conversation); !r) return r;
  if (Conversation(conversation).isAgent()) return fail(std::string(kAgentConversationRefusal));
  Value ids = input.get("attachments");
  if (auto records = attachments_.Resolve(lock, conversation, ids); !records) {
    return std::unexpected(records.error());
  }
  if (Value skill = input.get("skill"); !skill.isNull() && !validSkill(conversation, skill)) {
    return fail(std::string(kSkillInvalid));
  }
  Value text = input.get("text");
  Value clientId = input.get("clientId");
  const bool withFiles = ids.isArray() && ids.size() > 0;
  // The limit applies to the untrimmed text. Text must be a string even when files come with it,
  // though it may then be blank.
  const bool textOk = text.isString() && jsLen(text.asString()) <= kMessageTextMax &&
                      (withFiles || !blank(text.asString()));
  const bool idOk = clientId.isString() && !clientId.asString().empty() &&
                    jsLen(clientId.asString()) <= kClientIdMax;
  if (!textOk || !idOk) return fail(std::string(kMessageInvalid));
  return {};
}

}  // namespace brevant
