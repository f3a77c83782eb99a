// Codex threads: their parameters and configuration, start and fork, rewind, moving to
// another folder, the model catalog, skills, background terminals, the subscription check
// and the links between a spawning tool call and its sub-agents' conversations.
#include <optional>
#include <string>

#include "base/text.h"
#include "server/agents/agent_settings.h"
#include "server/agents/browser_tools.h"
#include "server/agents/claude_history.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "server/core/preferences.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/settings.h"
#include "server/flow/subtask_tools.h"
#include "server/flow/work_copy_flow.h"
#include "server/flow/work_habits.h"

namespace brevant {
namespace {

// The methods turn a conversation's record, its settings and the preferences into requests to the
// agent server and write the answers back into the record. Create and Rewind build their requests
// with threadParams, which takes its configuration from threadConfig, and end in adopt, which
// stores the new thread id and marks the thread as loaded. loaded_ and connectors_ are keyed by
// that id and tell the other methods what the running server knows. A call can wait without the
// application lock, so a value that must stay the same across it is copied first.
constexpr int64_t kPageSize = 100;
// Limit for the title of a background task, which is cut from the first line of its command.
constexpr int64_t kTaskTitle = 100;

// The `text` values of the content items of type "text", joined by line feeds.
std::string promptOf(const Value& item) {
  std::string out;
  bool first = true;
  for (const Value& c : objs(item, "content")) {
    if (str(c, "type") != "text") continue;
    // A flag and not a test for an empty result, so that an empty first item still gets its
    // separator: "" and "a" give a line feed followed by "a".
    if (!first) out += "\n";
    // A text that is no string is compared in its JSON form, and a null counts as empty.
    Value t = c.get("text");
    out += t.isString() ? t.asString() : (t.isNull() ? "" : stringify(t));
    first = false;
  }
  return out;
}

// Tells whether anything before the index belongs to the talk with the agent. Messages of other
// roles, such as system notices, do not count, and an index past the end looks at the whole list.
bool earlierHistory(const std::vector<Value>& list, size_t index) {
  for (size_t i = 0; i < index && i < list.size(); ++i) {
    MessageRole role = Message(list[i]).role();
    if (role == MessageRole::User || role == MessageRole::Assistant || role == MessageRole::Tool) {
      return true;
    }
  }
  return false;
}

// The cursor of the next page: the answer's "nextCursor" when truthy.
Value nextCursor(const Value& page) {
  Value c = page.get("nextCursor");
  // Null stands for the last page, so the paging loops have a single case to test.
  return truthy(c) ? c : Value();
}

}  // namespace

// Works on a clone, so the caller's configuration stays as it is. A connector "mail" that is
// switched off adds the key "mcp_servers.mail.enabled" with false. Names that are empty or no
// strings are skipped.
Value codexConnectorConfig(const Value& conversation, const Value& config) {
  Value out = config.isObject() ? config.clone() : Value::object();
  if (Value off = Conversation(conversation).connectorsOff(); off.isArray()) {
    for (const Value& name : off.asArray()) {
      if (name.isString() && !name.asString().empty()) {
        out.set("mcp_servers." + name.asString() + ".enabled", false);
      }
    }
  }
  return out;
}

// Filters the names just as codexConnectorConfig does, so an entry without effect does not change
// the key. The order does count: the same names in another order give another key.
std::string connectorKey(const Value& conversation) {
  Value names = Value::array();
  if (Value off = Conversation(conversation).connectorsOff(); off.isArray()) {
    for (const Value& name : off.asArray()) {
      if (name.isString() && !name.asString().empty()) names.push(name);
    }
  }
  return stringify(names);
}

// Finds the last turn to keep, which is the one before the turn holding the message. With turns t1
// "go", t2 "fix", t3 "go" and the second "go" chosen (k 1, total 2), the match in t3 gives t2. A
// null result means that the message is in the first turn and nothing comes before it.
Result<Value> codexRewindTurn(const Array& turns, const Value& message, int64_t k, int64_t total) {
  const std::string& clientId = Message(message).clientId();
  const std::string& text = Message(message).text();
  int64_t matches = 0;
  // Optional, because null is a valid find here: it must be told apart from no find at all.
  std::optional<Value> found;
  Value previous;  // the id of the turn before the current one
  for (const Value& turn : turns) {
    if (!turn.isObject()) continue;
    for (const Value& item : objs(turn, "items")) {
      if (str(item, "type") != "userMessage") continue;
      Value itemClient = item.get("clientId");
      // A matching client id settles the matter at once, without the counts. Text alone is
      // ambiguous when the same prompt was sent twice.
      if (!clientId.empty() && itemClient.isString() && itemClient.asString() == clientId) {
        return previous;
      }
      if (sameStart(promptOf(item), text)) {
        // An item with a different client id is another message even if the text agrees, so it
        // cannot be the find. It is still counted below, because k and total count by text.
        bool otherClient =
            truthy(itemClient) && !(itemClient.isString() && itemClient.asString() == clientId);
        if (matches == k && !otherClient) found = previous;
        ++matches;
      }
    }
    // Set after the turn's items were looked at, so that a match yields the turn before and not
    // its own.
    previous = turn.get("id");
  }
  // A different number of matches means that the server's history and the record have drifted
  // apart. The k-th match could then be the wrong turn, so the rewind fails instead of cutting at
  // a guess.
  if (!found || matches != total) {
    return fail(ErrorKind::Invalid, std::string(kCodexRewindMissing),
                std::string(kRewindPointMissing));
  }
  return *found;
}

// ---- configuration ----

Value Codex::prefs() { return preferences(app_.store().Data); }

std::string Codex::instruction(Locked& lock, const Value& conversation) {
  // The hook replaces the whole text; none of the sources below is then asked.
  if (opts_.hooks.instruction) return opts_.hooks.instruction(lock, conversation);
  Value p = prefs();
  // The functions capture local variables by reference, so these sources must not outlive this
  // call.
  InstructionSources sources;
  sources.workHabits = workHabitInstructions;
  sources.computer = [&](const Value& c) { return computerInstruction(c, p, personalChrome_); };
  sources.subtask = [&](const Value& c) { return subtaskInstruction(app_, lock, c); };
  sources.workCopy = workCopyInstruction;
  return standingInstruction(p, conversation, sources);
}

// Lays the browser, Chrome and hook parts over a clone of config_, which itself stays unchanged.
// The switched-off connectors are applied last, so none of the parts can turn one on again.
Value Codex::threadConfig(Locked& lock, const Value& conversation) {
  Value cfg = config_.isObject() ? config_.clone() : Value::object();
  Value p = prefs();
  Value browser = opts_.hooks.browserConfig ? opts_.hooks.browserConfig(lock, personalBrowser_)
                                            : Value::object();
  for (const Value& part : {browser, codexChromeConfig(p), codexHooksConfig(p)}) {
    if (part.isObject()) assign(cfg, part);
  }
  // Set after the parts were merged, so that it holds whatever they contain. The flag comes from
  // notePersonalServers, which has to run before this for it to count.
  if (personalChrome_) cfg.set(kCodexComputerUseKey, false);
  return codexConnectorConfig(conversation, cfg);
}

Value Codex::threadParams(Locked& lock, const Value& conversation) {
  Value settings = Conversation(conversation).settings();
  CodexPolicy policy = codexPolicy(settings);
  Value cfg = threadConfig(lock, conversation);
  // The effort travels inside the configuration while the model is a parameter of its own. Either
  // is left out when the settings do not name it.
  if (const std::string& effort = str(settings, "effort"); !effort.empty()) {
    cfg.set("model_reasoning_effort", effort);
  }
  Value params = Value::object({{"cwd", Conversation(conversation).cwdValue()},
                                {"approvalPolicy", policy.approvalPolicy},
                                {"sandbox", policy.sandboxMode},
                                {"config", cfg}});
  if (const std::string& model = str(settings, "model"); !model.empty()) params.set("model", model);
  return params;
}

// Sums up the connection settings a thread is opened with; adopt stores it under the thread id.
// Model, effort and sandbox are not part of it, so changing them leaves the key the same. With no
// connector switched off it begins with "[]|".
std::string Codex::threadConnectionKey(Locked&, const Value& conversation) {
  Value p = prefs();
  return connectorKey(conversation) + "|" + stringify(codexChromeConfig(p)) + "|" +
         (personalChrome_ ? "true" : "false") + "|" + stringify(codexHooksConfig(p));
}

void Codex::notePersonalServers(Locked&, const Value& servers) {
  // Both flags are cleared first, so a server that is gone from the new list no longer counts.
  // Without the hooks they stay false.
  personalBrowser_ = false;
  personalChrome_ = false;
  if (!servers.isObject()) return;
  for (const auto& [name, definition] : servers.asObject()) {
    if (opts_.hooks.isBrowserServer && opts_.hooks.isBrowserServer(name, definition)) {
      personalBrowser_ = true;
    }
    if (opts_.hooks.isPersonalChromeServer && opts_.hooks.isPersonalChromeServer(definition)) {
      personalChrome_ = true;
    }
  }
}

// ---- threads ----

void Codex::adopt(Locked& lock, const Value& conversation, const Value& result) {
  // The result is the answer to thread/start or thread/fork. Its thread id replaces the one in the
  // record, so from here on the conversation belongs to the new thread.
  Value threadId = obj(result, "thread").get("id");
  Conversation(conversation).setProviderId(threadId);
  Conversation(conversation)
      .setRuntime(Value::object(
          {{"model", result.get("model")}, {"effort", result.get("reasoningEffort")}}));
  // The sets are keyed by text, so an answer without a text id leaves the thread unmarked.
  if (threadId.isString()) {
    loaded_.insert(threadId.asString());
    connectors_[threadId.asString()] = threadConnectionKey(lock, conversation);
  }
  // Announced last, when the thread id and the runtime are both in place.
  app_.changed(lock);
}

Result<> Codex::Create(Locked& lock, const Value& conversation, const Value& parent) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  Value params = threadParams(lock, conversation);
  std::string_view method = "thread/start";
  // A fork carries on from the parent's thread, so the tools and instructions are sent for a new
  // thread only. excludeTurns asks the server to leave the copied turns out of its answer.
  if (parent.isObject()) {
    method = "thread/fork";
    params.set("threadId", Conversation(parent).providerIdValue());
    params.set("excludeTurns", true);
  } else {
    Value tools = Value::array();
    if (opts_.hooks.tools) {
      for (const Value& t : opts_.hooks.tools(lock, conversation)) {
        tools.push(Value::object({{"type", "function"},
                                  {"name", t.get("name")},
                                  {"description", t.get("description")},
                                  {"inputSchema", t.get("inputSchema")}}));
      }
    }
    // Sent as an empty list when no hook supplies tools, whereas empty instructions are left out.
    params.set("dynamicTools", tools);
    if (std::string text = instruction(lock, conversation); !text.empty()) {
      params.set("developerInstructions", text);
    }
  }
  auto r = call(lock, method, params);
  // The record has not been touched up to here, so after a failure it still names its former
  // thread.
  if (!r) return std::unexpected(r.error());
  adopt(lock, conversation, *r);
  return {};
}

// Moves the conversation to a new thread that ends before the message at the index. It starts an
// empty thread when nothing precedes the message, and otherwise forks the current one up to the
// last turn to keep.
Result<> Codex::Rewind(Locked& lock, const Value& conversation, int64_t index) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  std::vector<Value> list = messages(conversation);
  // A negative index becomes 0, which has no history before it and so leads to a new thread.
  auto at = static_cast<size_t>(std::max<int64_t>(index, 0));
  if (!earlierHistory(list, at)) return Create(lock, conversation, nullptr);

  Value chosen = at < list.size() ? list[at] : Value::object();
  // The counts place the message among the prompts with matching text in the record.
  // codexRewindTurn needs them when no client id decides.
  PromptMatches counts = matchingMessages(list, at);
  auto read = call(lock, "thread/read",
                   Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                                  {"includeTurns", true}}));
  if (!read) return std::unexpected(read.error());
  Array turns;
  for (const Value& t : objs(obj(*read, "thread"), "turns")) turns.push_back(t);
  auto turn = codexRewindTurn(turns, chosen, counts.before, counts.total);
  if (!turn) return std::unexpected(turn.error());
  // The message was in the first turn on the server, so no turn is left to fork from.
  if (!truthy(*turn)) return Create(lock, conversation, nullptr);

  Value params = threadParams(lock, conversation);
  params.set("threadId", Conversation(conversation).providerIdValue());
  // The last turn the fork keeps, not the one that is dropped.
  params.set("lastTurnId", *turn);
  params.set("excludeTurns", true);
  auto forked = call(lock, "thread/fork", params);
  if (!forked) return std::unexpected(forked.error());
  adopt(lock, conversation, *forked);
  return {};
}

Result<> Codex::MoveFolder(Locked& lock, const Value& conversation, const std::string&) {
  // A copy: the record may change while the call waits without the lock.
  const std::string thread = Conversation(conversation).providerId();
  // A thread the server has not loaded needs no release, so the call succeeds without sending
  // anything. The new folder is not used here.
  if (!loaded_.contains(thread)) return {};
  auto r = call(lock, "thread/unsubscribe", Value::object({{"threadId", thread}}));
  if (!r) return std::unexpected(r.error());
  // Forgotten only after the server agreed. If the call fails, the thread is still loaded there
  // and stays marked.
  loaded_.erase(thread);
  return {};
}

// ---- catalog and skills ----

Result<Value> Codex::Catalog(Locked& lock) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  Array entries;
  Value cursor;
  for (;;) {
    Value params = Value::object({{"limit", kPageSize}});
    // The first request has no cursor; the later ones pass on what the page before returned.
    if (!cursor.isNull()) params.set("cursor", cursor);
    auto page = call(lock, "model/list", params);
    if (!page) return std::unexpected(page.error());
    for (const Value& m : objs(*page, "data")) {
      // Hidden only when the field is the boolean true. A missing field or another value leaves
      // the model in the list.
      if (m.get("hidden") == Value(true)) continue;
      Value efforts = Value::array();
      for (const Value& e : objs(m, "supportedReasoningEfforts"))
        efforts.push(e.get("reasoningEffort"));
      entries.push_back(Value::object({{"value", m.get("model")},
                                       {"label", m.get("displayName")},
                                       {"description", m.get("description")},
                                       {"efforts", efforts},
                                       {"defaultEffort", m.get("defaultReasoningEffort")},
                                       {"isDefault", m.get("isDefault")},
                                       {"inputModalities", m.get("inputModalities")}}));
    }
    cursor = nextCursor(*page);
    if (cursor.isNull()) break;
  }
  // Replaced once the pages are complete, so a failure halfway keeps the former list.
  models_ = entries;
  Value defaultModel;
  // A configured default wins over the server's choice. Without one, the first model marked as
  // default is taken, and null if none is marked.
  if (!defaultModel_.empty()) {
    defaultModel = defaultModel_;
  } else {
    for (const Value& e : entries) {
      if (e.get("isDefault") == Value(true)) {
        defaultModel = e.get("value");
        break;
      }
    }
  }
  return Value::object({{"models", Value(entries)},
                        {"defaultModel", defaultModel},
                        {"defaultEffort", defaultEffort_}});
}

Result<Value> Codex::Skills(Locked& lock, const std::string& folder, bool reload) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  // The request takes a list of folders, and here it holds just the one. reload is passed on as
  // forceReload.
  auto r = call(lock, "skills/list",
                Value::object({{"cwds", Value::array({folder})}, {"forceReload", reload}}));
  if (!r) return std::unexpected(r.error());
  return normalizeCodexSkills(*r);
}

Result<Array> Codex::skillInput(Locked& lock, const std::string& text, const std::string& folder,
                                const Value& skill) {
  // The list is handed over as a function, so it is fetched only if codexSkillInput calls for it,
  // and then without a forced reload.
  return codexSkillInput(
      text, folder, [&](const std::string& f) { return Skills(lock, f, false); }, skill);
}

// ---- background terminals ----

Result<Value> Codex::BackgroundTasks(Locked& lock, const Value& conversation) {
  Value out = Value::array();
  // Copies: the record may change while a call waits without the lock.
  const std::string thread = Conversation(conversation).providerId();
  // Looking for tasks does not start a server: without a process or a loaded thread the list is
  // empty, which is no error.
  if (!proc_ || !loaded_.contains(thread)) return out;
  const std::string sessionId = Conversation(conversation).id();
  Value cursor;
  for (;;) {
    Value params = Value::object(
        {{"threadId", Conversation(conversation).providerIdValue()}, {"limit", kPageSize}});
    if (!cursor.isNull()) params.set("cursor", cursor);
    auto page = call(lock, "thread/backgroundTerminals/list", params);
    if (!page) return std::unexpected(page.error());
    for (const Value& t : objs(*page, "data")) {
      Value pid = t.get("processId");
      // The process id may be a text or a number. Both 42 and "42" give the same task id, the
      // conversation's id followed by ":42".
      std::string pidText = pid.isString() ? pid.asString() : stringify(pid);
      const std::string& command = str(t, "command");
      // The server lists the process, while the output so far and the start time come from the
      // tool message with the same item id in the conversation.
      Message message(messageByID(conversation, str(t, "itemId")));
      Value output = message.outputValue();
      out.push(Value::object({{"id", sessionId + ":" + pidText},
                              {"itemId", t.get("itemId")},
                              {"sessionId", sessionId},
                              {"processId", pid},
                              {"title", jsSlice(firstLine(command), 0, kTaskTitle)},
                              {"command", t.get("command")},
                              {"state", "running"},
                              {"canStop", true},
                              {"output", truthy(output) ? output : Value("")},
                              {"startedAt", message.startedAt()}}));
    }
    cursor = nextCursor(*page);
    if (cursor.isNull()) break;
  }
  return out;
}

Result<Value> Codex::StopBackgroundTask(Locked& lock, const Value& conversation,
                                        const std::string& processId, const Authorize& authorize) {
  // The list is fetched anew, so a process can be stopped only if it runs in this conversation's
  // own thread at this time.
  auto tasks = BackgroundTasks(lock, conversation);
  if (!tasks) return std::unexpected(tasks.error());
  // Asked after the list has arrived, since the permission could have changed during that wait,
  // and before anything is ended.
  if (authorize) {
    if (auto r = authorize(); !r) return std::unexpected(r.error());
  }
  // The process id is matched in the text form the list gives it (`id` after the
  // conversation id), so a numeric id the agent reported can be stopped too.
  const std::string prefix = Conversation(conversation).id() + ":";
  Value match;
  for (const Value& t : tasks->asArray()) {
    if (str(t, "id") == prefix + processId) {
      match = t;
      break;
    }
  }
  if (match.isNull()) return fail(std::string(kCodexTaskNotOwned));
  // Sends the id as the server reported it, so a number goes back as a number although it was
  // matched as text.
  auto r = call(lock, "thread/backgroundTerminals/terminate",
                Value::object({{"threadId", Conversation(conversation).providerIdValue()},
                               {"processId", match.get("processId")}}));
  if (!r) return std::unexpected(r.error());
  // An answer without an error is not enough: the server has to confirm that the process ended.
  if (!truthy(r->get("terminated"))) return fail(std::string(kCodexTaskNotStopped));
  return *r;
}

// ---- sign-in and sub-agents ----

Result<> Codex::subscribed(Locked& lock) {
  // Asked from the server on each call and not remembered, so a changed sign-in is noticed. An
  // answer without an account fails like one of another type.
  auto r = call(lock, "account/read");
  if (!r) return std::unexpected(r.error());
  if (str(obj(*r, "account"), "type") == "chatgpt") return {};
  return fail(std::string(kNotSubscribed));
}

// Links both ends of a spawn: the tool message lists the threads it started, and each child's
// conversation gets the id of the call. A thread that has no conversation yet is listed only, so
// its own link needs a later call.
void Codex::linkCodexAgents(Locked&, const Value& item, const Value& patch) {
  Value receivers = item.get("receiverThreadIds");
  // Returns before touching the patch, so an update without receivers does not write an empty list
  // into it.
  if (!receivers.isArray() || receivers.size() == 0) return;
  Message(patch).setAgents(receivers);
  const std::string& model = str(item, "model");
  for (const Value& id : receivers.asArray()) {
    if (!id.isString() || id.asString().empty()) continue;
    for (const Value& conversation : app_.store().Sessions) {
      if (providerOf(conversation) != Provider::Codex) continue;
      Conversation c(conversation);
      Value pid = c.providerIdValue();
      if (!pid.isString() || pid.asString() != id.asString()) continue;
      c.setSpawnedBy(item.get("id"));
      // The model is filled in only when missing, so a value the conversation already has is kept.
      if (!model.empty() && !c.hasAgentModel()) c.setAgentModel(model);
      // One conversation is linked for each thread, the first in the store that has its id.
      break;
    }
  }
}

}  // namespace brevant
