// Codex turns: sending a message (resuming the thread when the current agent server has not
// loaded it), adding a message to the running turn, stopping it, and answering the
// approval cards the agent raised.
#include <string>

#include <re2/re2.h>

#include "server/agents/agent_settings.h"
#include "server/agents/cards.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "server/core/record_views.h"
#include "server/workspace/attachments.h"

namespace brevant {
namespace {

// The agent server's answer to a resume of a thread it has no record of.
const RE2& noRollout() {
  // A function-local static, so the pattern is compiled once, on the first call. The match ignores
  // case, and PartialMatch in resume finds the phrase anywhere inside a longer error message.
  static const RE2 re("(?i)no rollout found");
  return re;
}

// One assistant or tool message is enough. resume asks this before it replaces a thread the agent
// server does not know: with only user messages nothing is lost by starting anew, while a
// conversation with answers would silently go on without its context.
bool hasAnswers(const Value& conversation) {
  for (const Value& m : messages(conversation)) {
    MessageRole role = Message(m).role();
    if (role == MessageRole::Assistant || role == MessageRole::Tool) return true;
  }
  return false;
}

// "subscription" from `subscribed` becomes the caller's own wording.
Problem signInProblem(const Problem& p, std::string_view wording) {
  // Only the exact kNotSubscribed text is exchanged; other problems pass through with their own
  // kind and message.
  if (p.Message == kNotSubscribed) return Problem{ErrorKind::Invalid, std::string(wording), ""};
  return p;
}

}  // namespace

// Images are handed over by path, not by content. Attachments that imageFiles does not pick are
// left out.
Array Codex::imageItems(const Array& attachments) {
  Array out;
  for (const Value& file : imageFiles(attachments)) {
    out.push_back(Value::object({{"type", "localImage"}, {"path", file.get("path")}}));
  }
  return out;
}

// Loads the thread into the current agent server, or makes a new one when that loses nothing.
// Success means the thread is in loaded_ and its connection key in connectors_, the two records
// Send consults before the next message.
Result<> Codex::resume(Locked& lock, const Value& conversation, const Authorize& authorize) {
  CodexPolicy policy = codexPolicy(Conversation(conversation).settings());
  Value params = Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                                {"cwd", Conversation(conversation).cwdValue()},
                                {"approvalPolicy", policy.approvalPolicy},
                                {"sandbox", policy.sandboxMode},
                                {"config", threadConfig(lock, conversation)},
                                {"excludeTurns", true}});
  if (std::string text = instruction(lock, conversation); !text.empty()) {
    params.set("developerInstructions", text);
  }
  auto r = call(lock, "thread/resume", params);
  if (r) {
    // Records what the agent server reports for the resumed thread. Send falls back on this model
    // when neither the settings nor defaultModel_ name one.
    Conversation(conversation)
        .setRuntime(
            Value::object({{"model", r->get("model")}, {"effort", r->get("reasoningEffort")}}));
  } else {
    // A new thread needs both conditions: no answers yet, and the "no rollout found" error. A
    // different error on a fresh conversation is returned, and so is a missing rollout once an
    // assistant message exists.
    if (hasAnswers(conversation) || !RE2::PartialMatch(r.error().Message, noRollout())) {
      return std::unexpected(r.error());
    }
    // Time has passed in the failed call, so permission is asked again before a new thread is
    // created.
    if (authorize) {
      if (auto ok = authorize(); !ok) return ok;
    }
    if (auto made = Create(lock, conversation, nullptr); !made) return made;
  }
  // Read after Create, so that a thread id changed there is the one recorded as loaded.
  const std::string& thread = Conversation(conversation).providerId();
  loaded_.insert(thread);
  connectors_[thread] = threadConnectionKey(lock, conversation);
  return {};
}

// Runs in a fixed order: readiness and subscription, thread reload or resume, input, permission,
// turn/start. Each failure before turn/start returns without a turn having been started.
Result<> Codex::Send(Locked& lock, const Value& conversation, const std::string& text,
                     const Authorize& authorize, const Array& attachments, const Value& skill,
                     const std::string& clientId) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  if (auto r = subscribed(lock); !r) {
    return std::unexpected(signInProblem(r.error(), kCodexSubscriptionChanged));
  }
  {
    // A copy, so the unsubscribe call and the erase after it name the same thread.
    std::string thread = Conversation(conversation).providerId();
    auto key = connectors_.find(thread);
    // The key differs when, for example, a connector was switched since the thread was loaded. The
    // thread is then unsubscribed and resumed, which sends the new configuration. A loaded thread
    // without a stored key is left as it is.
    if (loaded_.contains(thread) && key != connectors_.end() &&
        key->second != threadConnectionKey(lock, conversation)) {
      auto r = call(lock, "thread/unsubscribe", Value::object({{"threadId", thread}}));
      if (!r) return std::unexpected(r.error());
      // Erased only after the unsubscribe succeeded. After a failure the thread still counts as
      // loaded with its old key, so the next message tries the reload again.
      loaded_.erase(thread);
    }
    if (!loaded_.contains(thread)) {
      if (auto r = resume(lock, conversation, authorize); !r) return r;
    }
  }
  auto input = skillInput(lock, text, Conversation(conversation).cwd(), skill);
  if (!input) return std::unexpected(input.error());
  if (authorize) {
    if (auto r = authorize(); !r) return r;
  }

  Value settings = Conversation(conversation).settings();
  CodexPolicy policy = codexPolicy(settings);
  // The effort is the chosen one, else the chosen model's default, else defaultEffort_. With model
  // "m" set, no effort set and a models_ entry giving "m" the default "medium", "medium" is sent;
  // a model not in models_ ends as null.
  Value effort;
  if (const std::string& chosen = str(settings, "effort"); !chosen.empty()) {
    effort = chosen;
  } else if (const std::string& model = str(settings, "model"); !model.empty()) {
    effort = "";
    for (const Value& m : models_) {
      if (m.get("value") == Value(model)) effort = m.get("defaultEffort");
    }
  } else {
    effort = defaultEffort_;
  }
  if (!truthy(effort)) effort = nullptr;
  Value model = settings.get("model");
  // The model falls back from the settings to defaultModel_, then to the one recorded in the
  // runtime.
  if (!truthy(model)) model = defaultModel_;
  if (!truthy(model)) model = Conversation(conversation).runtime().get("model");

  for (Value& image : imageItems(attachments)) input->push_back(std::move(image));
  Value params = Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                                {"input", Value(*input)},
                                {"model", model},
                                {"effort", effort},
                                {"approvalPolicy", policy.approvalPolicy},
                                {"sandboxPolicy", policy.sandboxPolicy}});
  if (!clientId.empty()) params.set("clientUserMessageId", clientId);
  auto started = call(lock, "turn/start", params);
  if (!started) return std::unexpected(started.error());

  // Stored only once the turn was accepted, so a failed start leaves the previous runtime values.
  Conversation(conversation).setRuntime(Value::object({{"model", model}, {"effort", effort}}));
  Value turnId = obj(*started, "turn").get("id");
  // The turn may have ended while the reply waited for the lock; its end already cleared
  // turnId and must not be undone.
  if (!(turnId.isString() && finishedTurns_.contains(turnId.asString()))) {
    Conversation(conversation).setTurnId(turnId);
  }
  // The turn is already running here, so a refusal has to interrupt it. The id comes from the
  // reply because the conversation's own turnId may have been left unset just above. The
  // interrupt's result is ignored: the caller gets the refusal.
  if (authorize) {
    if (auto r = authorize(); !r) {
      (void)call(lock, "turn/interrupt",
                 Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                                {"turnId", turnId}}));
      return r;
    }
  }
  app_.changed(lock);
  return {};
}

// Unlike Send, this neither loads the thread nor starts a turn; it relies on the turn the
// conversation has recorded.
Result<> Codex::Steer(Locked& lock, const Value& conversation, const std::string& text,
                      const Authorize& authorize, const Array& attachments, const Value& skill,
                      const std::string& clientId) {
  if (authorize) {
    if (auto r = authorize(); !r) return r;
  }
  if (auto r = subscribed(lock); !r) {
    return std::unexpected(signInProblem(r.error(), kCodexSteerSignIn));
  }
  auto input = skillInput(lock, text, Conversation(conversation).cwd(), skill);
  if (!input) return std::unexpected(input.error());
  if (authorize) {
    if (auto r = authorize(); !r) return r;
  }
  for (Value& image : imageItems(attachments)) input->push_back(std::move(image));
  // expectedTurnId ties the message to the recorded turn. It is read after the input is built, so
  // it is the value current at the time of the call.
  Value params = Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                                {"expectedTurnId", Conversation(conversation).turnId()},
                                {"input", Value(*input)}});
  if (!clientId.empty()) params.set("clientUserMessageId", clientId);
  if (auto r = call(lock, "turn/steer", params); !r) return std::unexpected(r.error());
  // The message has already joined the turn, so a refusal at this point stops the whole turn.
  if (authorize) {
    if (auto r = authorize(); !r) {
      (void)Stop(lock, conversation);
      return r;
    }
  }
  return {};
}

// Having no turn to stop counts as success. turnId is not cleared here, even after a successful
// interrupt; that belongs to the handling of the turn's end.
Result<> Codex::Stop(Locked& lock, const Value& conversation) {
  Value turnId = Conversation(conversation).turnId();
  if (!truthy(turnId)) return {};
  auto r = call(lock, "turn/interrupt",
                Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                               {"turnId", turnId}}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> Codex::Approve(Locked& lock, const Value& conversation, const std::string& cardId,
                        bool allow, const Value& answers) {
  // An unknown card and a card of another conversation get the same answer, so a card can be
  // answered only through its own conversation.
  auto it = approvals_.find(cardId);
  if (it == approvals_.end() || it->second.sessionID != Conversation(conversation).id()) {
    return fail(std::string(kCodexCardExpired));
  }
  const Approval& pending = it->second;
  Value result;
  // The shape of the result depends on the request: an elicitation wants an action, a user-input
  // request wants answers, and the remaining ones want a decision.
  if (pending.method == "mcpServer/elicitation/request") {
    result = allow ? Value::object({{"action", "accept"}, {"content", Value::object()}})
                   : Value::object({{"action", "decline"}});
  } else if (pending.method == "item/tool/requestUserInput") {
    // allow plays no part for this request; null answers are sent as an empty object.
    result = Value::object({{"answers", answers.isNull() ? Value::object() : answers}});
  } else {
    result = Value::object({{"decision", allow ? "accept" : "decline"}});
  }
  // Written before anything is removed: if the write fails, the approval and its card stay and can
  // be answered again.
  if (auto r = write(lock, Value::object({{"id", pending.requestID}, {"result", result}})); !r) {
    return r;
  }
  // pending refers into this entry, so it must not be used after the erase.
  approvals_.erase(it);
  dropApprovalCard(conversation, cardId);
  app_.changed(lock);
  return {};
}

}  // namespace brevant
