#include "server/flow/handoff.h"

#include <array>
#include <optional>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/lifecycle.h"
#include "server/flow/texts.h"

namespace brevant {

namespace {

constexpr std::array<std::string_view, 3> kClearCommands = {"/clear", "/new", "/reset"};
constexpr std::string_view kHandoffNotesPrefix = "handoff-notes:";

// The earliest time for a time text that cannot be read.
TimePoint timeOr(const Value& v, TimePoint otherwise) {
  if (!v.isString()) return otherwise;
  return parseISO(v.asString()).value_or(otherwise);
}

// The conversation's record of the memo request `clientId` while it is "starting": the only
// state in which its task may act on it.
bool starting(const Value& conversation, const std::string& clientId) {
  HandoffRecord record(Conversation(conversation).handoff());
  return record.status() == HandoffStatus::Starting && record.clientId() == clientId;
}

// Takes a fresh conversation out again, with its agent process and upload folder.
void discard(ConversationFlow& flow, Locked& lock, const Value& fresh) {
  const std::string id = Conversation(fresh).id();
  removeSession(flow.app(), lock, fresh);
  forget(flow.app(), flow.attachments(), lock, id);
}

}  // namespace

bool clearCommand(const Value& input) {
  if (Value list = input.get("attachments"); list.isArray() && list.size() > 0) return false;
  const std::string_view text = trim(str(input, "text"));
  for (std::string_view command : kClearCommands) {
    if (text == command) return true;
  }
  return false;
}

Result<Value> startFresh(App& app, Locked& lock, const Value& record, const Value& extra) {
  Conversation old(record);
  Value settings = old.settings();
  Value input = Value::object({{key::provider, old.providerValue()},
                               {key::cwd, old.cwdValue()},
                               {key::title, old.title()},
                               {key::settings, settings.isObject() ? settings.clone() : Value()}});
  if (extra.isObject()) {
    for (const auto& [key, value] : extra.asObject()) input.set(key, value);
  }
  if (Value off = old.connectorsOff(); off.isArray()) {
    for (const Value& name : off.asArray()) {
      if (name.isString() && !name.asString().empty()) {
        setConnectorOff(input, name.asString(), true);
      }
    }
  }
  if (Value section = old.sectionIdValue(); section.isString() && !section.asString().empty()) {
    Conversation(input).setSectionId(section);
  }
  return addConversation(app, lock, input);
}

std::string handoffMessage(const Value& old, const std::string& memo) {
  std::string out(kHandoffPrefaceHead);
  out += Conversation(old).title();
  out += kHandoffPrefaceTail;
  out += "\n\n---\n\n";
  out += memo;
  return out;
}

HandoffNotes handoffNotes(const Value& conversation, const std::string& clientId) {
  const std::vector<Value> list = messages(conversation);
  std::optional<size_t> request;
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].isObject() && Message(list[i]).clientId() == clientId) {
      request = i;
      break;
    }
  }
  if (!request) return {};
  const TimePoint asked = timeOr(Message(list[*request]).at(), TimePoint::min());
  // A run may start a little before the message's own time stamp.
  const TimePoint earliest = asked == TimePoint::min() ? asked : asked - std::chrono::seconds(1);

  Value run;
  const std::vector<Value> runs = Conversation(conversation).workRuns();
  for (size_t i = runs.size(); i-- > 0;) {
    Value started = WorkRun(runs[i]).startedAt();
    if (!started.isString()) continue;
    std::optional<TimePoint> at = parseISO(started.asString());
    if (at && *at >= earliest) {
      run = runs[i];
      break;
    }
  }
  if (!run.isObject() || !WorkRun(run).ended()) return {};
  if (WorkRun(run).outcome() != WorkOutcome::Completed) return {"", true};
  for (size_t i = list.size(); i-- > *request + 1;) {
    if (Message(list[i]).role() != MessageRole::Assistant) continue;
    if (Value text = Message(list[i]).textValue(); text.isString() && !text.asString().empty()) {
      return {text.asString(), true};
    }
  }
  return {"", true};
}

void failInterruptedHandoff(const Value& conversation) {
  HandoffRecord record(Conversation(conversation).handoff());
  if (record.status() != HandoffStatus::Starting) return;
  record.setStatus(HandoffStatus::Failed);
  record.setError(kHandoffInterrupted);
}

Handoffs::Handoffs(ConversationFlow& flow) : app_(flow.app()), flow_(flow) {}

Handoffs::~Handoffs() {
  {
    // Only the mark: the application's other parts may already be gone, and the stop that
    // came first has cleaned up after the tasks.
    Locked lock = app_.lock();
    closed_ = true;
  }
  tasks_.join();
}

void Handoffs::Close(Locked& lock) {
  closed_ = true;
  // Everything is found first: removing a conversation saves, which lets go of the lock, and
  // a task may then end and leave the list.
  Array made;
  for (const Underway& task : underway_) {
    for (const Value& c : app_.store().Sessions) {
      if (Conversation(c).continuedFrom() == task.id &&
          !task.earlier.contains(Conversation(c).id())) {
        made.push_back(c);
      }
    }
    Value conversation = app_.store().find(task.id);
    if (conversation.isObject() && starting(conversation, task.clientId)) {
      HandoffRecord record(Conversation(conversation).handoff());
      record.setStatus(HandoffStatus::Failed);
      record.setError(kHandoffInterrupted);
    }
  }
  for (const Value& fresh : made) discard(flow_, lock, fresh);
}

void Handoffs::watch(Locked& lock) { watchChanges(lock, Changes::everything()); }

void Handoffs::watchChanges(Locked& lock, const Changes& changes) {
  if (closed_) return;
  // A "writing" record comes from the loaded state or from a later request: with none of
  // them left, a change costs no walk over the conversations.
  if (!flow_.handoffsWriting(lock)) return;
  bool writing = false;
  // A memo run ends by a change of its own conversation: a record still writing is looked at
  // again when its conversation is touched. Only a pass over every conversation tells that
  // none is left.
  auto look = [&](const Value& conversation) {
    if (!Conversation(conversation).hasHandoffKey()) return;
    HandoffRecord record(Conversation(conversation).handoff());
    if (!record.exists() || record.status() != HandoffStatus::Writing) return;
    const std::string clientId = record.clientId();
    HandoffNotes notes;
    if (Conversation(conversation).idle()) notes = handoffNotes(conversation, clientId);
    if (!notes.decided) {
      writing = true;
      return;
    }
    if (notes.memo.empty()) {
      record.setStatus(HandoffStatus::Failed);
      record.setError(kHandoffNoMemo);
      return;
    }
    record.setStatus(HandoffStatus::Starting);
    const std::string id = Conversation(conversation).id();
    if (!tasks_.spawnDedicated([this, id, clientId, memo = std::move(notes.memo)] {
          finishHandoff(id, clientId, memo);
        })) {
      // The server is stopping: no task will finish this handoff.
      record.setStatus(HandoffStatus::Failed);
      record.setError(kHandoffInterrupted);
    }
  };
  if (!changes.all()) {
    changes.each(
        app_.store().Sessions,
        [this](const Value& c) { return app_.store().find(Conversation(c).id()).sameObj(c); },
        look);
    return;
  }
  for (const Value& conversation : app_.store().Sessions) look(conversation);
  flow_.handoffsWriting(lock, writing);
}

void Handoffs::finishHandoff(const std::string& id, const std::string& clientId,
                             const std::string& memo) {
  Locked lock = app_.lock();
  if (closed_) return;
  Value conversation = app_.store().find(id);
  if (!conversation.isObject() || !starting(conversation, clientId)) return;

  // Known to Close while the drivers let go of the lock, so that a stop meanwhile takes the
  // fresh conversation out again.
  Underway task{id, clientId, {}};
  for (const Value& c : app_.store().Sessions) {
    if (Conversation(c).continuedFrom() == id) task.earlier.insert(Conversation(c).id());
  }
  auto entry = underway_.insert(underway_.end(), std::move(task));
  struct Leave {
    std::list<Underway>& list;
    std::list<Underway>::iterator entry;
    ~Leave() { list.erase(entry); }  // runs with the lock held, before `lock` lets go
  } leave{underway_, entry};

  // The busy mark keeps the family in place and a new handoff request out while the lock
  // is released for the agent; the old conversation is archived once it is dropped.
  Result<Value> fresh = app_.exclusive(lock, id, [&]() -> Result<Value> {
    const std::string text = handoffMessage(conversation, memo);
    auto made = startFresh(app_, lock, conversation, Value::object({{key::continuedFrom, id}}));
    if (!made) return made;
    if (closed_) {
      discard(flow_, lock, *made);
      return fail(ErrorKind::Unavailable, std::string(kHandoffInterrupted));
    }
    Value input = Value::object(
        {{"text", text}, {"clientId", std::string(kHandoffNotesPrefix) + randomToken(9)}});
    auto sent = flow_.Submit(lock, *made, input, "", [] { return Result<>(); });
    if (!sent) {
      discard(flow_, lock, *made);
      return std::unexpected(sent.error());
    }
    return made;
  });

  // The server stopped meanwhile: Close took the fresh conversation out and failed the record.
  if (closed_) return;
  // The lock was released: the conversation is looked up again.
  if (!app_.store().find(id).sameObj(conversation) || !starting(conversation, clientId)) {
    if (fresh) app_.logf("Handoff: the conversation %s went while it was handed off", id.c_str());
    app_.changed(lock);
    return;
  }
  HandoffRecord record(Conversation(conversation).handoff());
  if (!fresh) {
    record.setStatus(HandoffStatus::Failed);
    record.setError(std::string(kHandoffStartFailed) + fresh.error().Message);
    app_.changed(lock);
    return;
  }
  record.setTo(Conversation(*fresh).id());
  record.setStatus(HandoffStatus::Done);
  record.setDoneAt(nowISO());
  if (auto archived = changeVisibility(app_, lock, conversation, "archive", busyTest(app_, lock));
      !archived) {
    record.setArchiveError(archived.error().Message);
  }
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file
  app_.changed(lock);
}

}  // namespace brevant
