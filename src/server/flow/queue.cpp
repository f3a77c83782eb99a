/*
 * Moves queued messages into conversations, one head at a time, and carries out the users' queue
 * actions. schedule arms a timer, its pass starts a task for each conversation whose head may go,
 * and dispatch marks the entry, saves, delivers it and schedules again. System messages are
 * submitted straight away when the conversation is free and otherwise go ahead of the users'
 * entries. The application lock guards the shared state, but saving and submitting may release it,
 * so before sending anything further the code looks the conversation up again by object identity.
 * An entry whose send fails stays queued and pauses the queue.
 */
#include "server/flow/queue.h"

#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/pipeline.h"

namespace brevant {

namespace {

Value headEntry(const Value& conversation) {
  std::vector<Value> entries = Conversation(conversation).queue();
  return entries.empty() ? Value() : entries.front();
}

bool queuePaused(const Value& conversation) { return Conversation(conversation).queuePaused(); }

// Whether the head may go now: it waits, and the queue is not paused unless the system
// itself delivers the head.
bool headMayGo(const Value& conversation, const Value& head) {
  QueueEntry entry(head);
  // Callers pass the front entry alone, so a failed or dispatching head holds back the entries
  // behind it.
  return entry.status() == QueueStatus::Waiting &&
         (!queuePaused(conversation) || entry.fromSystem());
}

}  // namespace

// ---- small functions on queues and messages ----

bool hasQueued(const Value& conversation, std::string_view id) {
  return queuedEntry(conversation, id).isObject();
}

Value queuedEntry(const Value& conversation, std::string_view id) {
  for (const Value& entry : Conversation(conversation).queue()) {
    if (QueueEntry(entry).id() == id) return entry;
  }
  return Value();
}

bool queueFull(const Value& conversation) {
  return Conversation(conversation).queue().size() >= kQueueLimit;
}

// New system messages go behind earlier ones but ahead of users' entries: with s1, s2, u1 queued,
// the new entry goes in at index 2 and gives s1, s2, new, u1. If the queue is empty or holds only
// system entries, it goes last.
void queueForApp(const Value& conversation, const Value& entry) {
  Value queue = Conversation(conversation).ensureQueue();
  const Array& items = queue.asArray();
  size_t at = 0;
  while (at < items.size() && (!items[at].isObject() || QueueEntry(items[at]).fromSystem())) ++at;
  Array& edit = queue.editArray();
  edit.insert(edit.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

// A direct submission asks this first, so that a newer system message does not overtake one still
// in the queue.
bool appMessageWaiting(const Value& conversation) {
  for (const Value& item : Conversation(conversation).queue()) {
    QueueEntry entry(item);
    if (entry.fromSystem() && entry.status() == QueueStatus::Waiting) return true;
  }
  return false;
}

// Tells whether work followed the message at index within its own turn. For user, tool, user the
// answer is true at 0 and false at 2; roles not named here are passed over, and an index at the
// last message gives false.
bool answered(const Value& conversation, size_t index) {
  std::vector<Value> list = messages(conversation);
  for (size_t i = index + 1; i < list.size(); ++i) {
    const MessageRole role = Message(list[i]).role();
    if (role == MessageRole::User) return false;
    if (role == MessageRole::Tool || role == MessageRole::Progress ||
        role == MessageRole::Assistant) {
      return true;
    }
  }
  return false;
}

// Matches by object identity, so an entry that has already left the queue is not marked, but the
// queue is paused either way.
void failQueued(const Value& conversation, const Value& entry, const Problem& error) {
  for (const Value& item : Conversation(conversation).queue()) {
    if (sameObj(item, entry)) {
      QueueEntry(item).setStatus(QueueStatus::Failed);
      QueueEntry(item).setError(error.Message);
    }
  }
  Conversation(conversation).setQueuePaused(true);
}

void removeQueued(const Value& conversation, std::string_view id) {
  Array kept;
  for (const Value& entry : Conversation(conversation).queue()) {
    if (QueueEntry(entry).id() != id) kept.push_back(entry);
  }
  Conversation(conversation).setQueue(std::move(kept));
}

// Identity, not equal contents: a record that was removed and created again with the same id is a
// different object.
bool sameObj(const Value& a, const Value& b) { return a.sameObj(b); }

// ---- ConversationFlow: the scheduler ----

void ConversationFlow::schedule(Locked& /*lock*/) {
  if (closed_) return;
  // app and timer are captured on their own because the callback needs them before it knows
  // whether this flow still exists; members may be used only after the token test.
  App* app = &app_;
  timer_->armIfIdle(opts_.scheduleDelay, [this, app, timer = timer_](uint64_t token) {
    Locked lock = app->lock();
    // A stopped timer (a closed or destroyed flow) finds its firing stale and touches
    // nothing else.
    if (!timer->current(token)) return;
    pass(lock);
  });
}

void ConversationFlow::Close(Locked& /*lock*/) {
  closed_ = true;
  timer_->stop();
  quickStop_.request_stop();
}

bool ConversationFlow::closed(Locked& /*lock*/) const { return closed_; }

// Tasks begin by taking the application lock, so a caller must not hold it while waiting here.
void ConversationFlow::join() { tasks_.join(); }

bool ConversationFlow::canDispatch(Locked& lock, const Value& conversation) const {
  // The Claude agent's sign-in under way holds back its conversations.
  return parseProvider(Conversation(conversation).provider()) != Provider::Claude ||
         !app_.drivers().signingIn(lock, Provider::Claude);
}

// Changes no record: it merely starts tasks. Two passes may start two tasks for the same head, and
// dispatch sorts that out by testing again.
void ConversationFlow::pass(Locked& lock) {
  if (closed_) return;
  for (const Value& conversation : app_.store().Sessions) {
    Conversation c(conversation);
    const std::string id = c.id();
    if (!c.idle() || c.deleted() || c.archived() || str(c.plan(), "status") == "ready" ||
        app_.keyHeld(lock, id) || !canDispatch(lock, conversation)) {
      continue;
    }
    Value head = headEntry(conversation);
    if (!head.isObject() || !headMayGo(conversation, head)) continue;
    tasks_.spawnDedicated([this, id, conversation] { dispatchTask(id, conversation); });
  }
}

void ConversationFlow::dispatchTask(const std::string& conversationId, const Value& conversation) {
  Locked lock = app_.lock();
  if (closed_) return;
  // A conversation removed since the pass gets nothing sent to its agent.
  if (!sameObj(app_.store().find(conversationId), conversation)) return;
  // A failed send is not seen here, as dispatch notes it on the entry and its exclusive body
  // returns success; this logs a failure of the exclusive section itself.
  if (auto r = dispatch(lock, conversation); !r) {
    app_.logf("Queue: %s", r.error().Message.c_str());
  }
}

Result<> ConversationFlow::dispatch(Locked& lock, const Value& conversation) {
  const std::string id = Conversation(conversation).id();
  auto r = app_.exclusive(lock, id, [&]() -> Result<> {
    // The state may have changed since the task was started for it.
    Value head = headEntry(conversation);
    if (!head.isObject() || !headMayGo(conversation, head) || !canDispatch(lock, conversation) ||
        !Conversation(conversation).idle()) {
      return {};
    }
    // Set before the save releases the lock: a second task for this head then finds it no longer
    // waiting and leaves, and UpdateQueue refuses to edit it.
    QueueEntry(head).setStatus(QueueStatus::Dispatching);
    (void)app_.store().Flush(lock);
    app_.changed(lock);
    // The save let go of the lock: a conversation removed meanwhile gets nothing sent.
    if (!sameObj(app_.store().find(id), conversation)) return {};

    // The device that queued the entry must still be paired; the system's own deliveries
    // need none.
    Check queuedBy = [this, head]() -> Result<> {
      if (QueueEntry(head).fromSystem()) return {};
      const std::string& deviceId = QueueEntry(head).deviceId();
      for (const Value& record : app_.store().Devices) {
        Device device(record);
        if (device.id() != deviceId) continue;
        // The clock is read when the check runs, not when it is built, so a device that expires in
        // between is refused.
        if (device.validAt(static_cast<double>(nowMillis()))) return {};
        break;
      }
      return fail(std::string(kQueuedDeviceExpired));
    };
    const std::string entryId = QueueEntry(head).id();
    auto sent = operation(lock, conversation, queuedBy, [&](const Authorize& authorize) {
      Value input = head.clone();
      // The entry's id serves as client id, the same one that deliverTask and deliverNow look for
      // in the queue and in the messages.
      input.set("clientId", entryId);
      // The entry leaves the queue in the same step that stores its message.
      return deliver(lock, conversation, input, authorize,
                     [&] { removeQueued(conversation, entryId); });
    });
    if (!sent) failQueued(conversation, head, sent.error());
    (void)app_.store().Flush(lock);
    app_.changed(lock);
    return {};
  });
  // Runs after the exclusive section has ended, on its early returns too, so the next entry gets
  // its turn.
  schedule(lock);
  return r;
}

// ---- ConversationFlow: the system's own messages ----

Result<> ConversationFlow::deliverFromApp(Locked& /*lock*/, const Value& conversation,
                                          const std::string& text, const std::string& clientId,
                                          const Value& from) {
  // An early answer for the caller; deliverTask tests again, because the queue can fill before the
  // task gets the lock.
  if (queueFull(conversation)) {
    return std::unexpected(
        Problem{ErrorKind::Invalid, std::string(kQueueFull), std::string(kQueueFullCode)});
  }
  Value input = Value::object(
      {{"text", text}, {"clientId", clientId}, {"mode", "send"}, {"from", from.clone()}});
  const std::string id = Conversation(conversation).id();
  // Success means only that the task was started; a later failure to deliver is not reported to
  // this caller.
  if (!tasks_.spawnDedicated(
          [this, id, conversation, input] { deliverTask(id, conversation, input); })) {
    return fail(std::string(kCancelledMessage));
  }
  return {};
}

void ConversationFlow::deliverTask(const std::string& conversationId, const Value& conversation,
                                   const Value& input) {
  Locked lock = app_.lock();
  if (closed_ || !sameObj(app_.store().find(conversationId), conversation)) return;
  const std::string clientId = str(input, "clientId");
  // The message goes straight into the conversation only if nothing is under way and no older
  // system message waits; otherwise it joins the queue.
  if (Conversation(conversation).idle() && !app_.busyConversation(lock, conversationId) &&
      !appMessageWaiting(conversation)) {
    Check active = [conversation] { return requireActive(conversation); };
    auto sent = Submit(lock, conversation, input, "", active);
    // A failed Submit may still have stored the message; queueing it then would deliver it twice.
    if (sent || hasClientMessage(conversation, clientId)) return;
    // Submitting may have let go of the lock.
    if (closed_ || !sameObj(app_.store().find(conversationId), conversation)) return;
  }
  if (hasQueued(conversation, clientId)) return;
  if (queueFull(conversation)) {
    app_.logf("Delivery: %s", std::string(kQueueFull).c_str());
    return;
  }
  queueForApp(conversation, Value::object({{key::id, clientId},
                                           {key::text, input.get("text")},
                                           {key::attachments, Value::array()},
                                           {key::status, enumText(QueueStatus::Waiting)},
                                           {key::at, nowISO()},
                                           {key::from, input.get("from")}}));
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file
  app_.changed(lock);
  schedule(lock);
}

// Does the work of deliverFromApp and deliverTask within the caller's own call, so a full queue or
// a failed save comes back as an error. A message already stored or queued under clientId counts
// as success, which lets a caller repeat the call.
Result<> ConversationFlow::deliverNow(Locked& lock, const Value& conversation,
                                      const std::string& text, const std::string& clientId,
                                      const Value& from) {
  const std::string id = Conversation(conversation).id();
  auto gone = [&] { return closed_ || !sameObj(app_.store().find(id), conversation); };
  if (gone()) return fail(std::string(kCancelledMessage));
  if (hasClientMessage(conversation, clientId) || hasQueued(conversation, clientId)) return {};
  Value input = Value::object(
      {{"text", text}, {"clientId", clientId}, {"mode", "send"}, {"from", from.clone()}});
  if (Conversation(conversation).idle() && !app_.busyConversation(lock, id) &&
      !appMessageWaiting(conversation)) {
    Check active = [conversation] { return requireActive(conversation); };
    auto sent = Submit(lock, conversation, input, "", active);
    if (sent || hasClientMessage(conversation, clientId)) return app_.store().Flush(lock);
    // Submitting may have let go of the lock.
    if (gone()) return fail(std::string(kCancelledMessage));
    if (hasQueued(conversation, clientId)) return {};
  }
  if (queueFull(conversation)) {
    return std::unexpected(
        Problem{ErrorKind::Invalid, std::string(kQueueFull), std::string(kQueueFullCode)});
  }
  queueForApp(conversation, Value::object({{key::id, clientId},
                                           {key::text, text},
                                           {key::attachments, Value::array()},
                                           {key::status, enumText(QueueStatus::Waiting)},
                                           {key::at, nowISO()},
                                           {key::from, from.clone()}}));
  // The entry stays queued and scheduled even if the save fails; the error only informs the
  // caller.
  auto saved = app_.store().Flush(lock);
  app_.changed(lock);
  schedule(lock);
  return saved;
}

// ---- ConversationFlow: the queue actions ----

Result<> ConversationFlow::SendQueuedNow(Locked& lock, const Value& conversation,
                                         const std::string& entryId, const std::string& deviceId,
                                         const Check& check) {
  // Works for an entry at any place in the queue and while the queue is paused, since neither is
  // tested.
  Value entry = queuedEntry(conversation, entryId);
  if (!entry.isObject() || QueueEntry(entry).status() != QueueStatus::Waiting) {
    return fail(std::string(kQueuedNotWaiting));
  }
  QueueEntry(entry).setStatus(QueueStatus::Dispatching);
  const std::string id = Conversation(conversation).id();
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  // The save let go of the lock: the conversation may have been removed meanwhile. The
  // entry itself stays as it is, since a dispatching entry is neither edited nor removed.
  if (!sameObj(app_.store().find(id), conversation)) {
    return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  }

  Value input = entry.clone();
  // The prefix gives this send a client id of its own, apart from the one dispatch would use for
  // the entry.
  input.set("clientId", std::string(kSendNowPrefix) + entryId);
  input.set("mode", "now");
  auto sent = Submit(lock, conversation, input, deviceId, check,
                     [&] { removeQueued(conversation, entryId); });
  if (!sent) {
    failQueued(conversation, entry, sent.error());
  } else if (sameObj(queuedEntry(conversation, entryId), entry)) {
    // Answered as a repeat: its message is in the conversation already, so the entry
    // leaves the queue instead of staying "dispatching" for good.
    removeQueued(conversation, entryId);
  }
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  return sent;
}

Result<> ConversationFlow::UpdateQueue(Locked& lock, const Value& conversation,
                                       const Value& input) {
  if (auto r = requireActive(conversation); !r) return r;
  const std::string& action = str(input, "action");
  if (action == "pause" || action == "resume") {
    Conversation(conversation).setQueuePaused(action == "pause");
  } else {
    Value entry = queuedEntry(conversation, str(input, "id"));
    // A failed entry can still be edited or removed; a dispatching one cannot, as its send has
    // begun.
    if (!entry.isObject() || QueueEntry(entry).status() == QueueStatus::Dispatching) {
      return fail(std::string(kQueueEntryGone));
    }
    if (action == "edit") {
      Value ids = input.contains("attachments") ? input.get("attachments")
                                                : QueueEntry(entry).attachments();
      auto records = attachments_.Resolve(lock, conversation, ids);
      if (!records) return std::unexpected(records.error());
      Value text = input.get("text");
      // Blank text passes if at least one attachment was resolved. The tests come before the first
      // write, so a refused edit leaves the entry as it was.
      if (!text.isString() || jsLen(text.asString()) > kMessageTextMax ||
          (records->empty() && blank(text.asString()))) {
        return fail(std::string(kMessageInvalid));
      }
      Array kept;
      for (const Value& record : *records) kept.push_back(record.get("id"));
      // Status, error, skill and device stay: an edited failed entry stays failed.
      QueueEntry(entry).setText(text);
      QueueEntry(entry).setAttachments(Value(std::move(kept)));
    } else if (action == "remove") {
      removeQueued(conversation, QueueEntry(entry).id());
    } else {
      return fail(std::string(kQueueActionUnknown));
    }
  }
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  // Resuming the queue or removing a failed head can free the entry behind it.
  schedule(lock);
  return {};
}

void ConversationFlow::Pause(Locked& lock, const Value& conversation) {
  // An open run closes as "interrupted" unless the driver reports another outcome; a
  // closed run is left as it ended.
  WorkRun run = Conversation(conversation).lastWorkRun();
  // syncWorkProgress reads this flag when the conversation becomes inactive.
  if (run.exists() && !run.ended()) run.setStopRequested();
  Conversation(conversation).setQueuePaused(true);
  (void)app_.store().Flush(lock);
  app_.changed(lock);
}

}  // namespace brevant
