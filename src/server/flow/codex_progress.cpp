/*
 * Turns Codex notifications into message writes on one conversation. codexProgress picks a handler
 * by method name; the handlers keep no state of their own but read what they need back from the
 * stored message, append or replace, and write it again under the same id. So a stream of deltas
 * grows one message, and deltas must arrive in order. The reasoning handlers also set the work
 * phase to Thinking; plans and command output leave it alone.
 */
#include "server/flow/codex_progress.h"

#include <cmath>
#include <string_view>

#include "base/text.h"
#include "server/core/app.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr size_t kMaxPlanSteps = 50;
constexpr int64_t kMaxStepText = 300;
// Inclusive bound: index 128 is accepted, so one message holds at most 129 parts.
constexpr double kMaxSummaryIndex = 128;

// A status that is missing or unknown counts as pending, so a malformed step still shows up in the
// list.
std::string_view stepStatus(const Value& status) {
  const std::string& s = status.asString();
  if (s == "inProgress") return "in_progress";
  if (s == "completed") return "completed";
  return "pending";
}

void planUpdated(App& app, Locked& lock, const Value& conversation, const Value& params) {
  Value plan = params.get("plan");
  if (!plan.isArray()) return;
  Value todos = Value::array();
  size_t n = 0;
  for (const Value& step : plan.asArray()) {
    // Compares before counting up: steps 0 to 49 pass and the 51st ends the loop.
    if (n++ == kMaxPlanSteps) break;
    todos.push(Value::object({{"content", head(valueText(step.get("step")), kMaxStepText)},
                              {"status", stepStatus(step.get("status"))}}));
  }
  app.store().Message(lock, conversation,
                      Value::object({{key::id, "plan:" + valueText(params.get("turnId"))},
                                     {key::role, enumText(MessageRole::Tool)},
                                     {key::label, "update_plan"},
                                     {key::text, stringify(Value::object({{"todos", todos}}))},
                                     {key::status, "completed"}}));
}

// Adds the delta to the part at its index, then rebuilds the whole text from all parts. A missing
// index means part 0; a bad one drops the delta before anything is written.
void summaryDelta(App& app, Locked& lock, const Value& conversation, const Value& params) {
  Value index = params.get("summaryIndex");
  double at = 0;
  if (!index.isNull()) {
    if (!index.isNumber()) return;
    at = index.asNumber();
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // cast to size_t below relies on this check.
    if (!(at >= 0 && at <= kMaxSummaryIndex) || std::floor(at) != at) return;
  }
  Value itemId = params.get("itemId");
  Value earlier = Conversation(conversation).messageWithId(itemId);
  Value parts = Value::array();
  // The parts are changed in a clone; the stored message gets them only through the write below.
  if (Value old = Message(earlier).summaryParts(); old.isArray()) parts = old.clone();
  auto slot = static_cast<size_t>(at);
  while (parts.size() <= slot) parts.push(nullptr);
  Array& items = parts.editArray();
  // Keeps the beginning: once a part is full, further deltas to it change nothing.
  items[slot] = head(valueText(items[slot]) + valueText(params.get("delta")), kShownTextLimit);

  std::string joined;
  for (const Value& part : parts.asArray()) {
    std::string t = valueText(part);
    // Parts skipped by a higher index are null and must not leave blank lines.
    if (t.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += t;
  }
  app.store().Message(lock, conversation,
                      Value::object({{key::id, itemId},
                                     {key::role, enumText(MessageRole::Progress)},
                                     {key::label, kReasoningLabel},
                                     {key::summaryParts, parts},
                                     {key::text, head(joined, kShownTextLimit)},
                                     {key::streaming, true}}));
  Conversation(conversation).setWorkPhase(WorkPhase::Thinking);
}

// Sends only id and output; the message's other fields stay as they are. The end of the output is
// kept, since the newest lines matter while a command runs.
void outputDelta(App& app, Locked& lock, const Value& conversation, const Value& params) {
  Value itemId = params.get("itemId");
  Value tool = Conversation(conversation).messageWithId(itemId);
  if (Message(tool).role() != MessageRole::Tool) return;
  std::string output = valueText(Message(tool).outputValue()) + valueText(params.get("delta"));
  app.store().Message(
      lock, conversation,
      Value::object({{key::id, itemId}, {key::output, tail(output, kShownTextLimit)}}));
}

// Answers false for items of another type, which leaves them to the caller. `started` becomes the
// streaming flag, so completion ends the streaming that deltas switched on.
bool reasoningItem(App& app, Locked& lock, const Value& conversation, const Value& params,
                   bool started) {
  Value item = params.get("item");
  if (!item.isObject() || str(item, "type") != "reasoning") return false;
  Value id = item.get("id");
  Value earlier = Conversation(conversation).messageWithId(id);
  std::string text;
  bool first = true;
  if (Value summary = item.get("summary"); summary.isArray()) {
    for (const Value& s : summary.asArray()) {
      if (!s.isString()) continue;
      if (!first) text += "\n\n";
      text += s.asString();
      first = false;
    }
  }
  // An empty summary must not wipe text built by deltas: that text is written back with the new
  // flag. With no earlier message only the phase is set, so no empty message appears.
  if (text.empty()) {
    if (!earlier.isObject()) {
      Conversation(conversation).setWorkPhase(WorkPhase::Thinking);
      return true;
    }
    text = valueText(Message(earlier).textValue());
  }
  app.store().Message(lock, conversation,
                      Value::object({{key::id, id},
                                     {key::role, enumText(MessageRole::Progress)},
                                     {key::label, kReasoningLabel},
                                     {key::text, head(text, kShownTextLimit)},
                                     {key::streaming, started}}));
  Conversation(conversation).setWorkPhase(WorkPhase::Thinking);
  return true;
}

}  // namespace

bool codexProgress(App& app, Locked& lock, const Value& conversation, const std::string& method,
                   const Value& params) {
  if (method == "turn/plan/updated") {
    planUpdated(app, lock, conversation, params);
    return true;
  }
  if (method == "item/reasoning/summaryTextDelta") {
    summaryDelta(app, lock, conversation, params);
    return true;
  }
  if (method == "item/commandExecution/outputDelta") {
    outputDelta(app, lock, conversation, params);
    return true;
  }
  if (method == "item/started" || method == "item/completed") {
    return reasoningItem(app, lock, conversation, params, method == "item/started");
  }
  return false;
}

}  // namespace brevant
