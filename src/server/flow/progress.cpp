/*
 * Keeps the list of work runs in a conversation record in step with the conversation's status.
 * syncWorkProgress is called after a change and decides from the status and the last run whether
 * to open, observe or close; recoverWorkProgress does the closing for a run found open at load.
 * The record holds the whole state: a run's messageIndex, fixed at opening, later tells both the
 * search for the user message and settleMessages where the run's own messages begin.
 */
#include "server/flow/progress.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "server/core/record_views.h"
#include "server/flow/handoff.h"
#include "server/flow/lifecycle.h"

namespace brevant {
namespace {

// A run's `messageIndex` as a position among the message objects; 0 when negative.
size_t startIndex(const WorkRun& run) {
  double d = run.messageIndex();
  // The negated comparison makes NaN give 0 too; a fraction is cut, so 2.7 gives 2.
  if (!(d > 0)) return 0;
  // Converting a double beyond the range of size_t is undefined, so a huge index becomes a
  // position that no message reaches.
  if (d >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(d);
}

// Calls fn for every message object from position `from` (counting message objects only);
// stops early when fn returns false.
template <typename Fn>
void eachMessageFrom(const Value& conversation, size_t from, Fn&& fn) {
  Value list = Conversation(conversation).messageList();
  if (!list.isArray()) return;
  size_t position = 0;
  for (const Value& m : list.asArray()) {
    if (!m.isObject()) continue;
    if (position++ < from) continue;
    if (!fn(m)) return;
  }
}

// At the close of a run: progress messages stop streaming, tool messages still at work
// become "unknown" with the run's end time.
void settleMessages(const Value& conversation, size_t from, const Value& end) {
  eachMessageFrom(conversation, from, [&](const Value& m) {
    Message message(m);
    if (message.role() == MessageRole::Progress) message.setStreaming(false);
    if (message.runningTool()) {
      message.setStatus("unknown");
      message.setEndedAt(end);
    }
    return true;
  });
}

// The index is the count of message objects so far, which is the position the next one will take:
// with a0 and u1 stored it is 2. With no messages the ids are null.
Value openRun(const Value& conversation, const std::string& now) {
  Value last;
  size_t count = 0;
  Value list = Conversation(conversation).messageList();
  if (list.isArray()) {
    for (const Value& m : list.asArray()) {
      if (!m.isObject()) continue;
      last = m;
      ++count;
    }
  }
  Value lastID = Message(last).idValue();
  return Value::object({
      {key::id, uuid()},
      {key::startedAt, now},
      {key::lastObservedAt, now},
      {key::afterMessageId, lastID},
      {key::userMessageId, Message(last).role() == MessageRole::User ? lastID : Value()},
      {key::messageIndex, count},
  });
}

}  // namespace

bool activeStatus(std::string_view s) {
  return s == "running" || s == "connecting" || s == "approval" || s == "stopping";
}

void syncWorkProgress(const Value& c, const std::string& now) {
  Conversation conversation(c);
  WorkRun run = conversation.lastWorkRun();
  const ConversationStatus status = conversation.status();
  const bool active = activeStatus(conversation.statusText());

  // Open a run when work starts and no run is open.
  if (active && (!run.exists() || run.ended())) {
    run = WorkRun(openRun(c, now));
    conversation.ensureWorkRuns().push(run.value());
    conversation.clearWorkOutcome();  // an outcome left from the last turn never closes this one
    // A phase that is already set is kept.
    if (!truthy(conversation.workPhase())) conversation.setWorkPhase(WorkPhase::Working);
  }
  if (!run.exists() || run.ended()) return;

  // Observe the open run.
  if (!truthy(run.userMessageId())) {
    // A run opened while connecting at index 1 finds u1 when it arrives at position 1; user
    // messages before the index are not considered.
    eachMessageFrom(c, startIndex(run), [&](const Value& m) {
      if (Message(m).role() != MessageRole::User) return true;
      run.setAfterMessageId(Message(m).idValue());
      run.setUserMessageId(Message(m).idValue());
      return false;
    });
  }
  run.setLastObservedAt(now);
  if (status == ConversationStatus::Approval || status == ConversationStatus::Connecting ||
      status == ConversationStatus::Stopping) {
    run.setPhase(conversation.statusText());
  } else if (Value phase = conversation.workPhase(); truthy(phase)) {
    run.setPhase(phase);
  } else {
    run.setPhase(enumText(WorkPhase::Working));
  }
  // The flag stays on the run, so the later change to idle can still see that a stop was asked
  // for.
  if (status == ConversationStatus::Stopping) run.setStopRequested();
  if (active) return;

  // Close it.
  Value end(now);
  run.setEndedAt(end);
  if (Value outcome = conversation.workOutcome(); truthy(outcome)) {
    run.setOutcome(outcome);
  } else {
    run.setOutcome(run.stopRequested() ? WorkOutcome::Interrupted : WorkOutcome::Completed);
  }
  settleMessages(c, startIndex(run), end);
  // Cleared after the outcome was read, so that neither value carries over into the next run.
  conversation.clearWorkPhase();
  conversation.clearWorkOutcome();
}

void recoverWorkProgress(const Value& c) {
  Conversation conversation(c);
  WorkRun run = conversation.lastWorkRun();
  if (run.exists() && !run.ended()) {
    // Time between the last observation and the load is not counted as work.
    Value end = truthy(run.lastObservedAt()) ? run.lastObservedAt() : run.startedAt();
    run.setEndedAt(end);
    run.setOutcome(WorkOutcome::Interrupted);
    run.setTimingIncomplete();
    settleMessages(c, startIndex(run), end);
  }
  conversation.clearWorkPhase();
  conversation.clearWorkOutcome();
}

LoadRepairs flowLoadRepairs(std::function<void(const Value& conversation)> markTasksDisconnected) {
  LoadRepairs r;
  r.archiveTrashed = archiveTrashed;
  r.recoverWorkProgress = [mark = std::move(markTasksDisconnected)](const Value& c) {
    // The callback comes first, so it still sees the run open.
    if (mark) mark(c);
    recoverWorkProgress(c);
    failInterruptedHandoff(c);
  };
  return r;
}

}  // namespace brevant
