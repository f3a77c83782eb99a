// The turns of a conversation (Send, Steer, Stop, PauseForPlan), its background tasks, the
// control requests the server sends the agent, and the user content and tool inputs as the
// agent receives and the user sees them.
#include <re2/re2.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "server/agents/cards.h"
#include "server/agents/claude.h"
#include "server/core/accounts.h"
#include "server/core/preferences.h"
#include "server/core/record_views.h"
#include "server/workspace/attachments.h"

namespace brevant {
namespace {

Value userLine(const Value& content) {
  return Value::object(
      {{"type", "user"}, {"message", Value::object({{"role", "user"}, {"content", content}})}});
}

// Deep copies, so that the files can be read with the lock released.
Array copies(const Array& records) {
  Array out;
  for (const Value& r : records) out.push_back(r.clone());
  return out;
}

// The span is raw JSON text, so the string "null" with its quotes does not match; only the bare
// literal does.
bool isNullSpan(std::string_view span) { return span == "null"; }

// A member that must hold a text (or null) when present.
bool textMember(std::string_view span, std::string& out) {
  // A null leaves `out` untouched, so callers start with an empty string and read null and a
  // missing member alike.
  if (isNullSpan(span)) return true;
  auto v = parse(span);
  if (!v || !v->isString()) return false;
  out = v->asString();
  return true;
}

}  // namespace

// Without pictures the content stays a plain string. With pictures it becomes an array of blocks,
// the text first and then one base64 image block per file in attachment order. It touches no
// shared state, so Send and Steer can run it on copied records with the lock released.
Result<Value> claudeContent(const std::string& text, const Array& attachments) {
  Array images = imageFiles(attachments);
  if (images.empty()) return Value(text);
  Value content = Value::array({Value::object({{"type", "text"}, {"text", text}})});
  for (const Value& image : images) {
    auto bytes = readFile(str(image, "path"));
    // One unreadable picture fails the whole message, so the agent does not get a text that refers
    // to a picture it cannot see.
    if (!bytes) return std::unexpected(bytes.error());
    content.push(Value::object({{"type", "image"},
                                {"source", Value::object({{"type", "base64"},
                                                          {"media_type", image.get("mime")},
                                                          {"data", base64(*bytes)}})}}));
  }
  return content;
}

// Maps the id of a tool block to the raw JSON text of its input, read from both places a line can
// carry one: the `message.content` items and `event.content_block`. The text is cut from the line
// instead of being rebuilt from a parsed value, so
// {"id":"t1","type":"tool_use","input":{"b":1.0,"a":2}} gives t1 the text {"b":1.0,"a":2}. A
// malformed part on the way makes the whole result nullopt, even when other inputs were already
// found.
std::optional<std::map<std::string, std::string>> rawInputs(std::string_view line) {
  std::map<std::string, std::string> out;
  auto top = jsonMembers(line);
  if (!top) return std::nullopt;
  // An absent member is read as null, so a line with neither member ends with an empty map and not
  // with nullopt.
  std::string_view message = jsonMember(*top, "message").value_or("null");
  std::string_view event = jsonMember(*top, "event").value_or("null");
  if (!isNullSpan(message)) {
    auto fields = jsonMembers(message);
    if (!fields) return std::nullopt;
    for (const auto& [key, span] : *fields) {
      if (key != "content" || isNullSpan(span)) continue;
      auto items = jsonItems(span);
      if (!items) return std::nullopt;
      for (auto item : *items) {
        if (isNullSpan(item)) continue;
        auto block = jsonMembers(item);
        if (!block) return std::nullopt;
        std::string type, id;
        // Stays empty when the block has no input member; toolInputText shows such an empty text
        // as {}.
        std::string_view input;
        for (const auto& [k, v] : *block) {
          if (k == "type" && !textMember(v, type)) return std::nullopt;
          if (k == "id" && !textMember(v, id)) return std::nullopt;
          if (k == "input") input = v;
        }
        // The type is tested after the loop because the members may come in any order.
        if (type == "tool_use") out[id] = std::string(input);
      }
    }
  }
  if (!isNullSpan(event)) {
    auto fields = jsonMembers(event);
    if (!fields) return std::nullopt;
    for (const auto& [key, span] : *fields) {
      if (key != "content_block" || isNullSpan(span)) continue;
      auto block = jsonMembers(span);
      if (!block) return std::nullopt;
      std::string id;
      std::string_view input;
      for (const auto& [k, v] : *block) {
        if (k == "id" && !textMember(v, id)) return std::nullopt;
        if (k == "input") input = v;
      }
      // Here the id decides and the type is not looked at: a block without an id is skipped.
      if (!id.empty()) out[id] = std::string(input);
    }
  }
  return out;
}

// Blank input and the bare forms null, false, 0 and "" are all shown as {}, so " null " gives {}.
// Other input is indented from its raw text and then cut, so the limit counts the added
// indentation too and the result may end in the middle of the JSON.
std::string toolInputText(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.empty() || t == "null" || t == "false" || t == "0" || t == "\"\"") return "{}";
  return jsSlice(indentRaw(raw), 0, kShownTextLimit);
}

// Builds one deny rule per connector switched off. Characters outside letters, digits, underscore
// and hyphen become underscores, so "my docs.v2" gives "mcp__my_docs_v2". Different names can
// therefore end in the same rule. A value that is no array gives an empty list.
Value claudeDenyRules(const Value& conversation) {
  static const RE2 toolNameUnsafe("[^a-zA-Z0-9_-]");
  Value rules = Value::array();
  Value off = Conversation(conversation).connectorsOff();
  if (!off.isArray()) return rules;
  for (const Value& name : off.asArray()) {
    // An empty name would otherwise yield the bare prefix "mcp__" as a rule.
    if (!name.isString() || name.asString().empty()) continue;
    std::string safe = name.asString();
    RE2::GlobalReplace(&safe, toolNameUnsafe, "_");
    rules.push("mcp__" + safe);
  }
  return rules;
}

// The steps run from the account check through reusing, replacing or starting the process to the
// handshake and the write. `authorize` is asked again after the waits, because the permission may
// have gone meanwhile. The conversation becomes Running only once the line was written, so an
// earlier failure does not leave it marked busy by this method.
Result<> Claude::Send(Locked& lock, const Value& conversation, const std::string& text,
                      const Authorize& authorize, const Array& attachments, const Value&,
                      const std::string&) {
  std::string id = Conversation(conversation).id();
  // A message now would start an agent process on the sign-in being replaced.
  if (signingIn(lock)) {
    return fail(std::string(kClaudeSigningIn));
  }

  auto account = claudeAccount(app_, lock, Conversation(conversation).cwd());
  if (!account) {
    if (account.error().Code == kClaudeLoginRequired) {
      if (auto it = runs.find(id); it != runs.end() && !it->second->stopping) {
        // Marking the run as stopping makes a later Send replace it and not write to a killed
        // process.
        it->second->stopping = true;
        it->second->reconfiguring = true;
        if (it->second->proc) it->second->proc->kill();
      }
      updateClaudeAccount(app_, lock,
                          Value::object({{"connected", false}, {"error", account.error().Message}}),
                          opts_.skills);
    }
    return std::unexpected(account.error());
  }
  // The account view is refreshed before `authorize`, so it is up to date even when the send is
  // then refused.
  updateClaudeAccount(
      app_, lock,
      Value::object(
          {{"connected", account->Connected}, {"plan", account->Plan}, {"email", account->Email}}),
      opts_.skills);
  if (auto ok = authorize(); !ok) return ok;

  if (auto it = runs.find(id); it != runs.end()) {
    auto old = it->second;
    Value settings = Conversation(conversation).settingsValue();
    std::string settingsText = truthy(settings) ? stringify(settings) : "{}";
    bool hooks = preferences(app_.store().Data).get("claudeHooks") == Value(true);
    // A run records the settings text and hook choice it belongs to. A difference in either means
    // the running process no longer fits, so it is replaced before the message goes out. Missing
    // settings compare as "{}", and a hook preference other than true counts as off.
    if (old->stopping || settingsText != old->settings || hooks != old->hooks) {
      if (!old->ended) stopProcess(lock, old);
      if (auto ok = authorize(); !ok) return ok;
    }
  }

  std::shared_ptr<ClaudeRun> run;
  // Looked up afresh, since stopping the old process may have changed the map.
  if (auto it = runs.find(id); it != runs.end()) {
    run = it->second;
  } else {
    auto started = start(lock, conversation, *account, authorize);
    if (!started) return std::unexpected(started.error());
    run = *started;
  }

  // The handshake is awaited and the pictures read with the lock released.
  Array files = copies(attachments);
  Result<Value> content = Value();
  app_.unlocked(lock, [&] {
    // A reused run passes through the same wait, so a message sent while another send is still
    // starting the process is not written before the handshake is over.
    run->initDone.wait();
    content = claudeContent(text, files);
  });
  if (run->initErr) return std::unexpected(*run->initErr);
  if (auto ok = authorize(); !ok) {
    (void)Stop(lock, conversation);
    return ok;
  }
  // A stop that came during the wait ends here as a cancelled message.
  if (!live(conversation, *run)) return fail(std::string(kCancelledMessage));

  // The stream state of the previous turn is cleared before the new line is written, so the new
  // turn's output cannot be joined to old text.
  run->turnHasText = false;
  run->streams.clear();
  run->toolStreams.clear();
  if (!content) return std::unexpected(content.error());
  if (auto w = write(lock, *run, userLine(*content)); !w) return w;
  Conversation(conversation).setStatus(ConversationStatus::Running);
  app_.changed(lock);
  return {};
}

Result<> Claude::Steer(Locked& lock, const Value& conversation, const std::string& text,
                       const Authorize& authorize, const Array& attachments, const Value&,
                       const std::string&) {
  if (auto ok = authorize(); !ok) return ok;
  // The full test for a turn that can take a message, kept as a function because it must hold
  // again after the lock was released for pictures. A text-only message skips that release and
  // needs it once.
  auto steerable = [&]() -> std::shared_ptr<ClaudeRun> {
    auto it = runs.find(Conversation(conversation).id());
    if (it == runs.end() || !it->second->ready || !live(conversation, *it->second) ||
        Conversation(conversation).status() != ConversationStatus::Running) {
      return nullptr;
    }
    return it->second;
  };
  auto run = steerable();
  if (!run) return std::unexpected(errCannotSteer());

  Result<Value> content = Value(text);
  if (!imageFiles(attachments).empty()) {
    // Pictures are read with the lock released; the turn is checked again afterwards.
    Array files = copies(attachments);
    app_.unlocked(lock, [&] { content = claudeContent(text, files); });
    if (auto ok = authorize(); !ok) return ok;
    run = steerable();
    if (!run) return std::unexpected(errCannotSteer());
  }
  if (!content) return std::unexpected(content.error());
  Value line = userLine(*content);
  // This member is what sets the line apart from the one Send writes. The status is left alone
  // because the turn is already Running.
  line.set("priority", "next");
  return write(lock, *run, line);
}

Result<> Claude::Stop(Locked& lock, const Value& conversation) {
  auto it = runs.find(Conversation(conversation).id());
  // An idle conversation whose agent has finished starting runs no turn: its process waits
  // for the next message and stays, and the turn that ended keeps its outcome. A start still
  // under way is cancelled all the same, since a send waits on it.
  const bool turn =
      it != runs.end() && (!Conversation(conversation).idle() || !it->second->initSettled);
  if (turn) {
    endRun(lock, conversation, *it->second);
  } else {
    // Also reached by a busy conversation without a run, which would otherwise stay busy with no
    // process to end its turn.
    Conversation(conversation).setStatus(ConversationStatus::Idle);
    clearApprovalCards(conversation);
    app_.changed(lock);
  }
  return {};
}

Result<> Claude::PauseForPlan(Locked& lock, const Value& conversation) {
  auto it = runs.find(Conversation(conversation).id());
  if (it == runs.end()) {
    Conversation(conversation).setStatus(ConversationStatus::Idle);
    clearApprovalCards(conversation);
    app_.changed(lock);
    return {};
  }
  // Holding the run here keeps it alive through the wait below, even if its map entry goes while
  // the lock is released.
  auto run = it->second;
  // Here the process ends even between turns: the caller waits for it to close.
  endRun(lock, conversation, *run);
  bool ended = app_.unlocked(lock, [&] { return run->closed.waitFor(opts_.planWait); });
  // The end was already requested at this point; the error says only that the process did not
  // close within `planWait`.
  if (!ended) return fail(std::string(kPlanNotEnded));
  return {};
}

// Succeeds once the request is written, without waiting for the agent's answer. The task counts as
// known only while the conversation's own records list it as running.
Result<Value> Claude::StopBackgroundTask(Locked& lock, const Value& conversation,
                                         const std::string& taskId, const Authorize& authorize) {
  if (auto ok = authorize(); !ok) return std::unexpected(ok.error());
  bool known = false;
  for (const Value& task : Conversation(conversation).backgroundTasks()) {
    if (task.get("id") == Value(taskId) && str(task, "state") == "running") known = true;
  }
  auto it = runs.find(Conversation(conversation).id());
  if (!known || it == runs.end() || !it->second->ready || it->second->ended) {
    return fail(std::string(kTaskGone));
  }
  Value request = Value::object({{"subtype", "stop_task"}, {"task_id", taskId}});
  if (auto w = write(lock, *it->second, controlRequestLine(uuid(), request)); !w) {
    return std::unexpected(w.error());
  }
  return Value::object({{"ok", true}});
}

// Sends the request and waits for its answer up to `controlWait`. The write happens with the lock
// held and the wait with it released, so a caller must not assume that state it read before is
// unchanged afterwards.
Result<Value> Claude::control(Locked& lock, const std::shared_ptr<ClaudeRun>& run,
                              const Value& request) {
  return run->controls.ask(
      request, [&](const Value& line) { return write(lock, *run, line); },
      std::chrono::steady_clock::now() + opts_.controlWait,
      [&](const std::function<void()>& wait) { app_.unlocked(lock, wait); },
      {kControlNoAnswer, kControlNoAnswer, kControlRefused, true});
}

Result<> Claude::applyConnectors(Locked& lock, const Value& conversation) {
  auto it = runs.find(Conversation(conversation).id());
  // With no usable process there is nothing to update, which counts as success.
  if (it == runs.end() || !it->second->ready || !live(conversation, *it->second)) return {};
  // The whole deny list is sent, not the change: a connector switched on again is simply absent,
  // and with none off the list is empty.
  Value request = Value::object(
      {{"subtype", "apply_flag_settings"},
       {"settings", Value::object({{"permissions",
                                    Value::object({{"deny", claudeDenyRules(conversation)}})}})}});
  auto answer = control(lock, it->second, request);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace brevant
