/*
 * Cuts a conversation back at a chosen user message and sends the edited text in its place.
 * `Rewind` checks the request and claims the conversation; `rewindGuarded` then has the driver cut
 * the agent's session, folds the records with `foldFrom` and hands the input to `deliver`. The
 * session is cut before the records because the driver call releases the lock and may fail, and an
 * error that ends the edit there must find the conversation still whole. `restartContext` serves a
 * restart instead: it turns the earlier messages and their attachments into JSON and leaves the
 * records as they are.
 */
#include "server/flow/rewind.h"

#include <set>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/pipeline.h"
#include "server/workspace/attachments.h"

namespace brevant {

namespace {

// Splits the list into the objects whose `afterMessageId` is one of the ids (moved) and the
// others (kept), each in order.
std::pair<Array, Array> splitAfter(const Value& list, const std::set<std::string>& ids) {
  Array moved, kept;
  if (!list.isArray()) return {moved, kept};
  for (const Value& item : list.asArray()) {
    // A record with a null `afterMessageId`, as a fold at index 0 makes, matches no id and so
    // stays in the conversation's own list.
    Value after = item.get(key::afterMessageId);
    if (after.isString() && ids.contains(after.asString())) {
      moved.push_back(item);
    } else {
      kept.push_back(item);
    }
  }
  return {moved, kept};
}

}  // namespace

void foldFrom(const Value& conversation, size_t index) {
  Array staying, removed;
  std::set<std::string> removedIds;
  Value list = Conversation(conversation).messageList();
  if (list.isArray()) {
    const Array& all = list.asArray();
    for (size_t i = 0; i < all.size(); ++i) {
      if (i < index) {
        staying.push_back(all[i]);
        continue;
      }
      removed.push_back(all[i]);
      // A message without a string id is still removed, but no run or record can name it, so none
      // follows it.
      if (Value id = Message(all[i]).idValue(); id.isString()) removedIds.insert(id.asString());
    }
  }
  auto [movedRuns, keptRuns] = splitAfter(Conversation(conversation).workRunList(), removedIds);
  auto [movedRewinds, keptRewinds] =
      splitAfter(Conversation(conversation).rewindList(), removedIds);
  // Read before `staying` is moved away below. For m1 to m6 and index 2 this is m2; for index 0
  // nothing stays and null marks a fold at the very start.
  Value after = staying.empty() ? Value() : Message(staying.back()).idValue();
  Value record = Value::object({{key::id, uuid()},
                                {key::at, nowISO()},
                                {key::afterMessageId, after},
                                {key::messages, Value(std::move(removed))},
                                {key::workRuns, Value(std::move(movedRuns))},
                                {key::rewinds, Value(std::move(movedRewinds))}});
  keptRewinds.push_back(std::move(record));
  Conversation(conversation).setMessages(std::move(staying));
  Conversation(conversation).setWorkRuns(std::move(keptRuns));
  Conversation(conversation).setRewinds(std::move(keptRewinds));
}

bool answeredFrom(const Value& conversation, size_t index) {
  std::vector<Value> list = messages(conversation);
  for (size_t i = index; i < list.size(); ++i) {
    const MessageRole role = Message(list[i]).role();
    // Other roles do not count, so a user message followed only by a system note is still
    // unanswered.
    if (role == MessageRole::Assistant || role == MessageRole::Tool ||
        role == MessageRole::Progress) {
      return true;
    }
  }
  return false;
}

std::optional<size_t> userMessageAt(const Value& conversation, std::string_view id) {
  std::vector<Value> list = messages(conversation);
  for (size_t i = 0; i < list.size(); ++i) {
    const Message m(list[i]);
    if (m.role() == MessageRole::User && m.idValue().isString() && m.idValue().asString() == id) {
      return i;
    }
  }
  return std::nullopt;
}

Result<Array> messageAttachments(App& app, Attachments& files, Locked& lock, const Value& owner,
                                 const Value& message) {
  Array out;
  for (const Value& record : Message(message).attachmentRecords()) {
    const std::string& sessionId = Attachment(record).ownerId();
    Value holder = sessionId.empty() ? owner : app.store().find(sessionId);
    if (!holder.isObject()) return fail(ErrorKind::NotFound, std::string(kConversationMissing));
    // Resolved one by one because each record may belong to a different conversation; the first
    // failure drops what was gathered and ends the call.
    auto resolved = files.Resolve(lock, holder, Value::array({record.get("id")}));
    if (!resolved) return std::unexpected(resolved.error());
    for (Value& r : *resolved) out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> restartContext(App& app, Attachments& files, Locked& lock, const Value& source,
                                   size_t index, bool* empty) {
  std::vector<Value> list = messages(source);
  std::string json = "[";
  *empty = true;
  // The message at `index` is the edited one and is left out; an index past the end takes the
  // whole list.
  for (size_t i = 0; i < index && i < list.size(); ++i) {
    const Value& message = list[i];
    const MessageRole role = Message(message).role();
    if (role != MessageRole::User && role != MessageRole::Assistant && role != MessageRole::Tool) {
      continue;
    }
    auto records = messageAttachments(app, files, lock, source, message);
    if (!records) return std::unexpected(records.error());
    std::string text = Message(message).text();
    // An empty output adds no label: a tool text "pwd" with output "" stays "pwd", while "ls" with
    // an output gets the label line and the output below it.
    if (Value output = Message(message).outputValue();
        role == MessageRole::Tool && truthy(output)) {
      text += "\n";
      text += kToolOutputLabel;
      text += "\n";
      if (output.isString()) text += output.asString();
    }
    text = files.Prompt(text, *records);
    // `empty` doubles as the marker of the first element, so skipped roles leave no stray comma.
    if (!*empty) json += ",";
    json += orderedPair("role", Value(enumText(role)), "text", Value(std::move(text)));
    *empty = false;
  }
  json += "]";
  // Brackets, keys and escapes count too, and a length of exactly the limit passes.
  if (jsLen(json) > kRestartContextMax) return fail(std::string(kRestartContextTooLong));
  return json;
}

// ---- ConversationFlow: Rewind ----

Result<> ConversationFlow::Rewind(Locked& lock, const Value& conversation, const Value& input,
                                  const Authorize& authorize) {
  if (authorize) {
    if (auto r = authorize(); !r) return r;
  }
  if (auto r = validate(lock, conversation, input); !r) return r;
  // A page that repeats the request after a lost reply finds the edit made.
  if (hasClientMessage(conversation, str(input, "clientId"))) return {};

  const std::string id = Conversation(conversation).id();
  // The claim lasts for the whole edit, so a second action that arrives while the driver has
  // released the lock is refused with a Conflict.
  auto done = app_.exclusive(lock, id, [&]() -> Result<> {
    return operation(lock, conversation, authorize, [&](const Authorize& allowed) {
      return rewindGuarded(lock, conversation, input, allowed);
    });
  });
  schedule(lock);
  return done;
}

Result<> ConversationFlow::rewindGuarded(Locked& lock, const Value& conversation,
                                         const Value& input, const Authorize& allowed) {
  if (!Conversation(conversation).idle()) return fail(std::string(kRewindNotIdle));
  const std::string messageId = str(input, "messageId");
  auto index = userMessageAt(conversation, messageId);
  if (!index) return fail(std::string(kRewindMessageMissing));
  if (auto r = allowed(); !r) return r;

  Driver* driver = app_.providerFor(lock, conversation);
  if (driver == nullptr) return std::unexpected(notAvailable());
  // The index counts messages of every role: for m5 among m1 to m6 the driver gets 4.
  auto cut = driver->Rewind(lock, conversation, static_cast<int64_t>(*index));
  if (!cut) {
    // The agent's session may stay as it is only when it never saw an answer to anything
    // the fold removes; otherwise the agent would remember what the user no longer sees.
    if (cut.error().Code != kRewindPointMissing || answeredFrom(conversation, *index)) {
      return cut;
    }
  }
  // The driver waited without the lock: the message is looked up again, and while the
  // agent's session is unchanged a request that is no longer allowed changes nothing. Once
  // the session was cut, the fold follows it so that the screen shows what the agent
  // remembers; the delivery checks again.
  index = userMessageAt(conversation, messageId);
  if (!index) return fail(std::string(kRewindMessageMissing));
  if (!cut) {
    if (auto r = allowed(); !r) return r;
  }
  // From here on a failure in `deliver` does not undo the fold; the removed messages stay in the
  // rewind record.
  foldFrom(conversation, *index);
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file
  app_.changed(lock);
  return deliver(lock, conversation, input, allowed, nullptr);
}

}  // namespace brevant
