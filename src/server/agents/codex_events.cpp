// The Codex event reader: every line of the agent server that is no reply to one of our
// requests, applied to the conversation that owns the line's thread under the
// application lock, in the order the agent wrote them.
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "server/agents/cards.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/flow/codex_progress.h"

namespace brevant {
namespace {

// Finished turn ids kept against late turn/start replies.
constexpr size_t kFinishedTurnsKept = 256;

// Falls back whenever v is not truthy, not only when it is missing. Nested calls pick the first
// truthy value, as for the detail of an approval card. The fallback is built even when it isn't
// used.
Value orElse(const Value& v, Value otherwise) { return truthy(v) ? v : std::move(otherwise); }

// The item types that itemEvent shows as tool messages. Agent messages and helper activity take
// their own paths there, and a type known to none of them adds no message.
bool toolType(const std::string& type) {
  return type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" ||
         type == "collabAgentToolCall" || type == "webSearch";
}

// The last "/"-separated part of the path; "보조 대화" when that part is empty.
std::string helperTitle(const std::string& path) {
  // "root/fix" gives "fix", "fix" has no slash and is kept whole, and "root/" leaves nothing, so
  // the default title is used.
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() ? std::string(kHelperTitle) : last;
}

}  // namespace

// Walks the stored conversations and returns the first Codex one with this thread id, or null. The
// callers change the returned record in place, so it stands for the stored conversation and is no
// copy.
Value Codex::find(Locked&, const Value& threadId) {
  // An empty id must match nothing, or a line without a thread could land on a conversation whose
  // stored id is an empty string.
  if (!threadId.isString() || threadId.asString().empty()) return nullptr;
  for (const Value& conversation : app_.store().Sessions) {
    if (providerOf(conversation) != Provider::Codex) continue;
    Value pid = Conversation(conversation).providerIdValue();
    if (pid.isString() && pid.asString() == threadId.asString()) return conversation;
  }
  return nullptr;
}

// Sends a result under the id of the agent server's own request. The outcome of the write is
// dropped, so callers don't learn of a failed one.
void Codex::answer(Locked& lock, const Value& id, Value result) {
  (void)write(lock, Value::object({{"id", id}, {"result", std::move(result)}}));
}

// Sends an error in place of a result, so that a request we won't handle still gets its reply.
void Codex::refuse(Locked& lock, const Value& id, std::string_view message) {
  (void)write(
      lock, Value::object(
                {{"id", id}, {"error", Value::object({{"code", -32601}, {"message", message}})}}));
}

// Hands queued account lines to the callback one at a time, in the order they arrived. receive
// starts this task only when none is running, which is what keeps the order.
void Codex::accountEvents() {
  for (;;) {
    std::pair<std::string, Value> next;
    {
      std::lock_guard g(accountMu_);
      if (accountQueue_.empty()) {
        // The flag is cleared under the same mutex hold that found the queue empty. Otherwise
        // receive could add an event in between, see a task still marked as running, and leave the
        // event lying there.
        accountTask_ = false;
        return;
      }
      next = std::move(accountQueue_.front());
      accountQueue_.pop_front();
    }
    // Called with the queue's mutex released, so receive can go on adding events while the
    // callback works.
    opts_.onAccountEvent(next.first, next.second);
  }
}

// Sorts a line in a fixed order: account news, then requests, which carry an id and need a reply,
// then progress, then the remaining notifications. raw is the line as text, which toolItem needs
// besides the parsed message.
void Codex::receive(Locked& lock, const Value& message, std::string_view raw) {
  std::string method = str(message, "method");
  Value params = obj(message, "params");
  if (params.isNull()) params = Value::object();

  // Account lines are handled before the thread lookup because they concern no single
  // conversation. The params are cloned, since the task reads them after this call has returned.
  if (method == "account/login/completed" || method == "account/updated") {
    if (opts_.onAccountEvent) {
      std::lock_guard g(accountMu_);
      accountQueue_.emplace_back(method, params.clone());
      // The flag takes the result of the spawn, so if that is false the next account event tries
      // again. The event itself stays queued.
      if (!accountTask_) accountTask_ = tasks_.spawnDedicated([this] { accountEvents(); });
    }
    return;
  }
  Value conversation = find(lock, params.get("threadId"));
  Value id = message.get("id");

  if (!id.isNull()) {
    // A request for an unknown thread is refused, while a notification for one is just dropped
    // further down, because nobody waits for a reply to it.
    if (conversation.isNull()) return refuse(lock, id, kCodexNotOwned);
    if (method == "item/tool/call") return toolCall(lock, conversation, message);
    // The hook may be unset, and then no request counts as a computer approval.
    bool computer =
        opts_.hooks.isComputerToolApproval && opts_.hooks.isComputerToolApproval(method, params);
    if (method == "item/commandExecution/requestApproval" ||
        method == "item/fileChange/requestApproval" || method == "item/tool/requestUserInput" ||
        computer) {
      // No reply goes out here. The request stays open, and the card keeps its id for the later
      // answer.
      return approvalCard(lock, conversation, message, computer);
    }
    return refuse(lock, id, kCodexUnsupported);
  }
  if (conversation.isNull()) return;
  // Progress gets the first look at each notification. When it returns true the line is used up
  // and the branches below must not handle it again.
  if (codexProgress(app_, lock, conversation, method, params)) {
    app_.changed(lock);
    return;
  }

  // Only adds a system message. The conversation stays running until turn/completed ends the turn.
  if (method == "error") {
    app_.store().Message(lock, conversation,
                         Value::object({{key::role, enumText(MessageRole::System)},
                                        {key::text, orElse(obj(params, "error").get("message"),
                                                           Value(kCodexRunError))}}));
    app_.changed(lock);
  } else if (method == "turn/started") {
    Conversation(conversation).setStatus(ConversationStatus::Running);
    Conversation(conversation).setTurnId(obj(params, "turn").get("id"));
    app_.changed(lock);
  } else if (method == "turn/completed") {
    turnCompleted(lock, conversation, params);
  } else if (method == "item/agentMessage/delta") {
    agentDelta(lock, conversation, params);
  } else if (method == "thread/tokenUsage/updated") {
    Value usage = obj(params, "tokenUsage");
    // The context shown comes from the "last" usage set against the model's window. When a line
    // has no such object, the earlier figures stay.
    if (Value last = obj(usage, "last"); last.isObject()) {
      Conversation(conversation)
          .setContext(Value::object({{"used", last.get("totalTokens")},
                                     {"limit", usage.get("modelContextWindow")},
                                     {"basis", kCodexContextBasis},
                                     {"at", nowISO()}}));
    }
    app_.changed(lock);
  } else if (method == "item/started" || method == "item/completed") {
    itemEvent(lock, conversation, params, method == "item/started", raw);
  }
}

// Takes only plain values and clones from the message, then answers from a task. The conversation
// is carried by id, not as a record, because it may be deleted before the task gets the lock.
void Codex::toolCall(Locked&, const Value& conversation, const Value& message) {
  Value params = obj(message, "params");
  Value arguments = params.get("arguments");
  // Arguments of another shape become an empty object, so a call with [1] reaches the tool as {}
  // and the tool itself says what is missing.
  if (!arguments.isObject()) arguments = Value::object();
  std::string tool = str(params, "tool");
  // A tool may release the lock and wait (a model catalog to load), so every call runs on a
  // task of its own and is answered when it ends; the dispatcher goes on with the next line
  // of the agent server at once, for every conversation.
  std::string conversationId = Conversation(conversation).id();
  // Remembers the agent server process that asked, for the comparison made before answering.
  std::shared_ptr<Conn> conn = proc_;
  Value id = message.get("id").clone();
  Value args = arguments.clone();
  tasks_.spawnDedicated([this, conversationId, conn, id, args, tool] {
    Locked lock = app_.lock();
    // Looked up afresh under the task's own lock. If the conversation is gone, the agent gets a
    // failed call.
    Value current = app_.store().find(conversationId);
    Result<std::string> reply =
        !current.isObject()    ? Result<std::string>(fail(std::string(kCodexNotOwned)))
        : opts_.hooks.callTool ? opts_.hooks.callTool(lock, current, tool, args)
                               : Result<std::string>(fail("Unknown tool: " + tool));
    // The answer belongs to the agent server that asked: one started since has other ids.
    if (proc_ != conn) return;
    // A failed tool is still sent as a result, with success false and the error's message as text,
    // so the agent can read why. With no hook set, a call to "x" gives "Unknown tool: x".
    bool ok = reply.has_value();
    std::string text = ok ? *reply : reply.error().Message;
    answer(
        lock, id,
        Value::object({{"success", ok},
                       {"contentItems",
                        Value::array({Value::object({{"type", "inputText"}, {"text", text}})})}}));
  });
}

// Turns a request into a card and remembers it in approvals_. Two ids are in play: the card's own
// new uuid, which is the key in approvals_, and the agent server's request id, which a reply must
// carry.
void Codex::approvalCard(Locked& lock, const Value& conversation, const Value& message,
                         bool computer) {
  Value params = obj(message, "params");
  Value questions = params.get("questions");
  // The detail is the first truthy one of command, commandActions and changes. When none is there,
  // the whole params are shown, so the user never gets an empty card for them.
  Value card = Value::object(
      {{"id", uuid()},
       {"requestId", message.get("id")},
       {"method", message.get("method")},
       {"title", orElse(params.get("reason"), Value(kCodexApprovalTitle))},
       {"detail", orElse(params.get("command"), orElse(params.get("commandActions"),
                                                       orElse(params.get("changes"), params)))},
       {"questions", questions.isNull() ? Value::array() : questions}});
  // Computer approvals describe themselves in _meta, so their title and detail replace the general
  // ones set above.
  if (computer) {
    Value meta = obj(params, "_meta");
    card.set("title", kCodexComputerTitle);
    card.set(
        "detail",
        Value::object({{"description", orElse(meta.get("tool_description"), params.get("message"))},
                       {"input", meta.get("tool_params")}}));
    card.set("serverName", params.get("serverName"));
  }
  approvals_[str(card, "id")] =
      Approval{Conversation(conversation).id(), message.get("id"), str(message, "method")};
  addApprovalCard(conversation, card);
  app_.changed(lock);
}

// Ends the turn: records the outcome, frees the conversation for the next turn and drops what was
// still waiting for approval.
void Codex::turnCompleted(Locked& lock, const Value& conversation, const Value& params) {
  Value turn = obj(params, "turn");
  Value error = turn.get("error");
  const std::string& status = str(turn, "status");
  // An error outranks the status, so an interrupted turn that carries an error counts as failed. A
  // status not named here counts as completed.
  WorkOutcome outcome = truthy(error) || status == "failed" ? WorkOutcome::Failed
                        : status == "interrupted"           ? WorkOutcome::Interrupted
                                                            : WorkOutcome::Completed;
  Conversation(conversation).setWorkOutcome(outcome);
  Conversation(conversation).setStatus(ConversationStatus::Idle);
  Conversation(conversation).setTurnId(nullptr);
  clearApprovalCards(conversation);
  const std::string& sessionId = Conversation(conversation).id();
  // Removes the remembered requests along with their cards, since the turn that asked is over.
  // erase returns the next entry, which keeps the loop valid while it deletes.
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    it = it->second.sessionID == sessionId ? approvals_.erase(it) : std::next(it);
  }
  if (Value id = turn.get("id"); id.isString()) {
    // The set is emptied when full rather than trimmed: with 256 ids kept, the next one clears
    // them all and is then the only entry.
    if (finishedTurns_.size() >= kFinishedTurnsKept) finishedTurns_.clear();
    finishedTurns_.insert(id.asString());
  }
  // The queue is paused only when the turn carries an error. A bare "failed" status gives the
  // failed outcome but neither a pause nor a message.
  if (truthy(error)) {
    Conversation(conversation).setQueuePaused(true);
    app_.store().Message(
        lock, conversation,
        Value::object({{key::role, enumText(MessageRole::System)},
                       {key::text, orElse(error.get("message"), Value(kCodexTurnError))}}));
  }
  // Must stay last: a watcher may delete the conversation inside this change, as happens with a
  // dropped compare side.
  app_.changed(lock);
}

// Appends a piece of streamed text to the message with the item's id: "Hel" followed by "lo"
// leaves "Hello".
void Codex::agentDelta(Locked& lock, const Value& conversation, const Value& params) {
  Conversation(conversation).setWorkPhase(WorkPhase::Responding);
  Value itemId = params.get("itemId");
  std::string id = itemId.isString() ? itemId.asString() : "";
  Value target = Conversation(conversation).messageWithId(Value(id));
  // The message may already exist from item/started. If not, the first piece creates it empty.
  if (target.isNull()) {
    target = Value::object({{key::id, id},
                            {key::role, enumText(MessageRole::Assistant)},
                            {key::text, ""},
                            {key::at, nowISO()}});
    // The pushed value and target are the same record, so the text set below shows up in the
    // conversation.
    Conversation(conversation).ensureMessages().push(target);
  }
  Value delta = params.get("delta");
  std::string text = Message(target).text();
  // A piece that is present but no string, an explicit null included, is added in its stringified
  // form. A missing one adds nothing.
  if (delta.isString()) {
    text += delta.asString();
  } else if (params.contains("delta")) {
    text += stringify(delta);
  }
  Message(target).setText(text);
  app_.changed(lock, conversation);
}

// Handles both the start and the end of an item. The two lines carry the same item id, so the
// message written at the end belongs to the one written at the start.
void Codex::itemEvent(Locked& lock, const Value& conversation, const Value& params, bool started,
                      std::string_view raw) {
  Value item = obj(params, "item");
  if (item.isNull()) item = Value::object();
  const std::string& type = str(item, "type");
  if (type == "agentMessage") {
    Conversation(conversation).setWorkPhase(WorkPhase::Responding);
    Value msg = Value::object({{key::id, item.get("id")},
                               {key::role, enumText(MessageRole::Assistant)},
                               {key::text, orElse(item.get("text"), Value(""))},
                               {key::streaming, started}});
    if (Value questions = codexMessageQuestions(item); questions.isArray()) {
      Message(msg).setQuestions(questions);
    }
    app_.store().Message(lock, conversation, msg);
  } else if (type == "subAgentActivity") {
    // Takes no started flag, because the item's own kind tells what the helper is doing.
    subAgent(lock, conversation, item);
  } else if (toolType(type)) {
    toolItem(lock, conversation, item, started, raw);
  }
  app_.changed(lock);
}

// Builds a fresh message for each event and fills the gaps from the earlier message with the same
// id, because the line that ends an item may omit what the first one said.
void Codex::toolItem(Locked& lock, const Value& conversation, const Value& item, bool started,
                     std::string_view raw) {
  Conversation(conversation).setWorkPhase(WorkPhase::Tool);
  const std::string& type = str(item, "type");
  Message earlier(Conversation(conversation).messageWithId(item.get("id")));
  std::string now = nowISO();
  // The start time of the earlier message wins, so the end event doesn't reset it. An end without
  // a seen start uses the current time for both.
  Value msg = Value::object({{key::id, item.get("id")},
                             {key::role, enumText(MessageRole::Tool)},
                             {key::label, type},
                             {key::startedAt, orElse(earlier.startedAt(), Value(now))}});
  Message tool(msg);
  if (type == "commandExecution") {
    tool.setText(orElse(item.get("command"), orElse(earlier.textValue(), Value(""))));
    Value output = item.get("aggregatedOutput");
    if (output.isNull()) output = earlier.outputValue();
    // The negative count keeps the end of the output: with a limit of 5, "abcdefg" would become
    // "cdefg". Errors further down keep their beginning instead.
    tool.setOutput(jsSlice(valueText(output), -kShownTextLimit));
  } else {
    tool.setText(toolText(item, rawMembersAt(raw, {"params", "item"})));
  }
  if (type == "collabAgentToolCall" && str(item, "tool") == "spawnAgent") {
    linkCodexAgents(lock, item, msg);
  }
  // Output is set only for calls that failed, from the error's message if there is one, otherwise
  // from the text parts of the result.
  if (type == "mcpToolCall" && !str(item, "server").empty()) {
    tool.setServer(str(item, "server"));
    const std::string& error = str(obj(item, "error"), "message");
    Value result = obj(item, "result");
    if (!error.empty()) {
      tool.setOutput(head(error, kShownTextLimit));
    } else if (str(item, "status") == "failed" || result.get("isError") == Value(true)) {
      std::string joined;
      // Tracks the first text part separately from joined being empty, so an empty first part
      // still gets its line break. Parts "a", an image and "b" give "a", a line break and "b".
      bool first = true;
      for (const Value& c : objs(result, "content")) {
        if (str(c, "type") != "text") continue;
        if (!first) joined += "\n";
        joined += valueText(c.get("text"));
        first = false;
      }
      tool.setOutput(head(joined, kShownTextLimit));
    }
  }
  // Without a status from the agent server, the kind of event decides it.
  tool.setStatus(orElse(item.get("status"), Value(started ? "inProgress" : "completed")));
  if (!started) tool.setEndedAt(now);
  app_.store().Message(lock, conversation, msg);
}

// Keeps a helper agent as a conversation of its own, found by its thread id and linked to the
// parent. A known helper only has its status updated.
void Codex::subAgent(Locked& lock, const Value& conversation, const Value& item) {
  Value threadId = item.get("agentThreadId");
  // Helpers on the dropped list are ignored. Otherwise their next activity line would create the
  // conversation again.
  if (Value dropped = Conversation(conversation).droppedHelpers();
      dropped.isArray() && threadId.isString()) {
    for (const Value& d : dropped.asArray()) {
      if (d.isString() && d.asString() == threadId.asString()) return;
    }
  }
  const std::string kind = str(item, "kind");
  // Every kind except "started" leaves the helper idle, not just "completed".
  const ConversationStatus status =
      kind == "started" ? ConversationStatus::Running : ConversationStatus::Idle;
  Value agent = find(lock, threadId);
  if (agent.isNull()) {
    Value input = Value::object({{key::provider, "codex"},
                                 {key::providerId, threadId},
                                 {key::parentId, Conversation(conversation).idValue()},
                                 {key::cwd, Conversation(conversation).cwdValue()},
                                 {key::title, helperTitle(str(item, "agentPath"))},
                                 {key::kind, enumText(ConversationKind::Agent)},
                                 {key::messages, Value::array()}});
    if (const std::string& model = str(item, "model"); !model.empty())
      Conversation(input).setAgentModel(model);
    // Looks for the parent's message that lists this thread among its agents. The search doesn't
    // stop at a match, so the last such message is the one recorded.
    for (const Value& m : messages(conversation)) {
      Value agents = Message(m).agents();
      if (!agents.isArray()) continue;
      for (const Value& a : agents.asArray()) {
        if (a.isString() && threadId.isString() && a.asString() == threadId.asString()) {
          Conversation(input).setSpawnedBy(Message(m).idValue());
        }
      }
    }
    Conversation(input).setStatus(status);
    // Complete before it is saved: the save lets go of the lock, and the record is not
    // changed after it.
    agent = app_.store().Create(lock, input);
  } else {
    Conversation(agent).setStatus(status);
  }
  app_.changed(lock);
  if (kind == "completed") {
    // Reading the thread waits for a reply from the agent server, so it gets its own task and its
    // own lock instead of holding up the current line. If the read fails, the helper keeps the
    // messages it has.
    tasks_.spawnDedicated([this, agent] {
      Locked l = app_.lock();
      (void)readChild(l, agent);
    });
  }
}

// Fetches the helper's thread with its turns and stores the agent messages, in order, under their
// item ids. Other item types are skipped, and a failed call returns its error before anything is
// changed.
Result<> Codex::readChild(Locked& lock, const Value& agentConversation) {
  auto r = call(lock, "thread/read",
                Value::object({{"threadId", Conversation(agentConversation).providerIdValue()},
                               {"includeTurns", true}}));
  if (!r) return std::unexpected(r.error());
  for (const Value& turn : objs(obj(*r, "thread"), "turns")) {
    for (const Value& item : objs(turn, "items")) {
      if (str(item, "type") != "agentMessage") continue;
      app_.store().Message(lock, agentConversation,
                           Value::object({{key::id, item.get("id")},
                                          {key::role, enumText(MessageRole::Assistant)},
                                          {key::text, orElse(item.get("text"), Value(""))}}));
    }
  }
  app_.changed(lock);
  return {};
}

}  // namespace brevant
