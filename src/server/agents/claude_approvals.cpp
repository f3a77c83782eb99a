// The agent's control requests: permission prompts become approval, question and plan
// cards that the user answers through Approve; the tools server's messages are answered;
// every other request is refused so that the agent never waits for an answer.
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "server/agents/cards.h"
#include "server/agents/claude.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

constexpr std::string_view kExitPlanMode = "ExitPlanMode";
constexpr std::string_view kAskUserQuestion = "AskUserQuestion";

Value orElse(const Value& v, Value fallback) { return truthy(v) ? v : std::move(fallback); }

Value successAnswer(const Value& requestId, const Value& payload) {
  return Value::object({{"type", "control_response"},
                        {"response", Value::object({{"subtype", "success"},
                                                    {"request_id", requestId},
                                                    {"response", payload}})}});
}

// The card of a permission prompt.
Value card(const Value& requestId, const Value& request) {
  const std::string& toolName = str(request, "tool_name");
  Value out = Value::object({{"id", requestId},
                             {"kind", toolName == kExitPlanMode ? ApprovalCard::kPlanKind : "tool"},
                             {"method", "claude"}});
  if (toolName == kAskUserQuestion) {
    out.set("title", std::string(kQuestionTitle));
    out.set("detail", std::string(kQuestionDetail));
    Value questions = Value::array();
    for (const Value& q : objs(obj(request, "input"), "questions")) {
      Value copy = q.clone();
      copy.set("id", std::to_string(questions.size()));
      questions.push(copy);
    }
    out.set("questions", questions);
  } else {
    std::string fallback = toolName;
    fallback += kToolCardSuffix;
    out.set("title", orElse(request.get("description"), orElse(request.get("title"), fallback)));
    out.set("detail", request.get("input"));
  }
  return out;
}

// The answers of an allowed question card, keyed by each question's text; an error when a
// question has no answer that is more than white space.
Result<Value> questionAnswers(const Value& input, const Value& answers) {
  Value given = answers.isObject() ? answers : Value();
  Value out = Value::object();
  size_t position = 0;
  for (const Value& question : objs(input, "questions")) {
    Value entry = given.get(std::to_string(position++));
    Value texts = entry.get("answers");
    if (!entry.isObject() || !texts.isArray() || texts.size() == 0) {
      return fail(std::string(kQuestionNeedsAnswer));
    }
    std::string joined;
    bool first = true;
    for (const Value& text : texts.asArray()) {
      if (!text.isString() || blank(text.asString()))
        return fail(std::string(kQuestionNeedsAnswer));
      if (!first) joined += ", ";
      joined += text.asString();
      first = false;
    }
    out.set(str(question, "question"), joined);
  }
  return out;
}

}  // namespace

Result<> Claude::controlRequest(Locked& lock, const Value& conversation, ClaudeRun& run,
                                const Value& line) {
  Value request = obj(line, "request");
  Value rawId = line.get("request_id");
  const std::string& subtype = str(request, "subtype");
  if (subtype == "mcp_message") return toolServer(lock, conversation, run, rawId, request);
  if (subtype != "can_use_tool") {
    return write(lock, run,
                 Value::object(
                     {{"type", "control_response"},
                      {"response", Value::object({{"subtype", "error"},
                                                  {"request_id", rawId},
                                                  {"error", std::string(kUnsupportedControl)}})}}));
  }

  std::string id = rawId.isString() ? rawId.asString() : "";
  // The agent repeating a prompt makes no second card and publishes nothing.
  if (run.permissions.contains(id)) return {};
  if (str(request, "tool_name") == kExitPlanMode) {
    Value input = request.get("input");
    if (auto captured =
            capturePlan(lock, app_, conversation, id, input.isObject() ? input : Value());
        !captured) {
      return captured;
    }
  }
  run.permissions[id] = request;
  addApprovalCard(conversation, card(rawId, request));
  app_.changed(lock);
  return {};
}

void Claude::controlCancel(Locked& lock, const Value& conversation, ClaudeRun& run,
                           const Value& line) {
  std::string id = str(line, "request_id");
  Value plan = Conversation(conversation).plan();
  if (plan.isObject() && str(plan, "id") == id && str(plan, "status") == "ready") {
    plan.set("status", "cancelled");
  }
  run.permissions.erase(id);
  dropApprovalCard(conversation, id);
  app_.changed(lock);
}

Result<> Claude::Approve(Locked& lock, const Value& conversation, const std::string& cardId,
                         bool allow, const Value& answers) {
  auto it = runs.find(Conversation(conversation).id());
  std::shared_ptr<ClaudeRun> run = it == runs.end() ? nullptr : it->second;
  if (!run || run->stopping || run->ended) return fail(std::string(kCardGone));
  auto pending = run->permissions.find(cardId);
  if (pending == run->permissions.end() || !hasApprovalCard(conversation, cardId)) {
    return fail(std::string(kCardGone));
  }
  Value request = pending->second;
  const std::string& toolName = str(request, "tool_name");
  if (toolName == kExitPlanMode) return fail(std::string(kPlanCardNotApproved));

  Value input = request.get("input").isObject() ? request.get("input").clone() : Value::object();
  if (allow && toolName == kAskUserQuestion) {
    auto given = questionAnswers(input, answers);
    if (!given) return std::unexpected(given.error());
    input.set("answers", *given);
  }
  Value payload =
      allow ? Value::object({{"behavior", "allow"}, {"updatedInput", input}})
            : Value::object({{"behavior", "deny"}, {"message", std::string(kToolDenied)}});
  if (auto w = write(lock, *run, successAnswer(cardId, payload)); !w) return w;
  run->permissions.erase(cardId);
  dropApprovalCard(conversation, cardId);
  app_.changed(lock);
  return {};
}

Result<> Claude::toolServer(Locked& lock, const Value& conversation, ClaudeRun& run,
                            const Value& requestId, const Value& request) {
  Value message = obj(request, "message");
  if (!isToolCall(message)) {
    return write(
        lock, run,
        toolServerAnswer(requestId, toolServerReply(lock, opts_.tools, conversation, message)));
  }
  // A tool may release the lock and wait for this very agent (a control request of its
  // own, answered on the output this reader reads), so the call runs on a task of its own
  // and its answer follows when the tool is done; the reader goes on at once.
  auto it = runs.find(run.conversationId);
  if (it == runs.end() || it->second.get() != &run) return {};
  std::shared_ptr<ClaudeRun> self = it->second;
  Value id = requestId.clone();
  Value call = message.clone();
  bool spawned = tasks_.spawnDedicated([this, self, id, call] {
    Locked l = app_.lock();
    if (dead_) return;
    Value current = app_.store().find(self->conversationId);
    if (!current.isObject() || !live(current, *self)) return;
    Value reply = toolServerReply(l, opts_.tools, current, call);
    // The tool may have released the lock: only a run that is still live gets the answer.
    current = app_.store().find(self->conversationId);
    if (dead_ || !current.isObject() || !live(current, *self)) return;
    if (auto w = write(l, *self, toolServerAnswer(id, reply)); !w) {
      failRun(l, *self, std::string(kClaudeLineFailure) + w.error().Message);
    }
  });
  if (!spawned) return fail(std::string(kAppClosing));
  return {};
}

}  // namespace brevant
