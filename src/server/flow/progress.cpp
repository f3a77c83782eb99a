#include "server/flow/progress.h"

#include <cstddef>
#include <limits>

#include "base/clock.h"
#include "server/flow/handoff.h"
#include "server/flow/lifecycle.h"

namespace brevant {
namespace {

// The last object item of a list; null when there is none.
Value lastObject(const Value& list) {
  if (!list.isArray()) return {};
  const Array& items = list.asArray();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->isObject()) return *it;
  }
  return {};
}

// A run's `messageIndex` as a position among the message objects; 0 when negative.
size_t startIndex(const Value& run) {
  double d = num(run, "messageIndex");
  if (!(d > 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(d);
}

// Calls fn for every message object from position `from` (counting message objects only);
// stops early when fn returns false.
template <typename Fn>
void eachMessageFrom(const Value& conversation, size_t from, Fn&& fn) {
  Value list = conversation.get("messages");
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
    if (str(m, "role") == "progress") m.set("streaming", false);
    if (runningTool(m)) {
      m.set("status", "unknown");
      m.set("endedAt", end);
    }
    return true;
  });
}

Value openRun(const Value& conversation, const std::string& now) {
  Value last;
  size_t count = 0;
  Value list = conversation.get("messages");
  if (list.isArray()) {
    for (const Value& m : list.asArray()) {
      if (!m.isObject()) continue;
      last = m;
      ++count;
    }
  }
  Value lastID = last.isObject() ? last.get("id") : Value();
  return Value::object({
      {"id", uuid()},
      {"startedAt", now},
      {"lastObservedAt", now},
      {"afterMessageId", lastID},
      {"userMessageId", str(last, "role") == "user" ? lastID : Value()},
      {"messageIndex", count},
  });
}

}  // namespace

bool activeStatus(std::string_view s) {
  return s == "running" || s == "connecting" || s == "approval" || s == "stopping";
}

void syncWorkProgress(const Value& c, const std::string& now) {
  Value runs = c.get("workRuns");
  Value run = lastObject(runs);
  const std::string status = str(c, "status");
  const bool active = activeStatus(status);

  // Open a run when work starts and no run is open.
  if (active && (run.isNull() || truthy(run.get("endedAt")))) {
    run = openRun(c, now);
    if (!runs.isArray()) {
      runs = Value::array();
      c.set("workRuns", runs);
    }
    runs.push(run);
    c.erase("workOutcome");  // an outcome left from the last turn never closes this one
    if (!truthy(c.get("workPhase"))) c.set("workPhase", "working");
  }
  if (run.isNull() || truthy(run.get("endedAt"))) return;

  // Observe the open run.
  if (!truthy(run.get("userMessageId"))) {
    eachMessageFrom(c, startIndex(run), [&](const Value& m) {
      if (str(m, "role") != "user") return true;
      run.set("afterMessageId", m.get("id"));
      run.set("userMessageId", m.get("id"));
      return false;
    });
  }
  run.set("lastObservedAt", now);
  if (status == "approval" || status == "connecting" || status == "stopping") {
    run.set("phase", status);
  } else if (Value phase = c.get("workPhase"); truthy(phase)) {
    run.set("phase", phase);
  } else {
    run.set("phase", "working");
  }
  if (status == "stopping") run.set("stopRequested", true);
  if (active) return;

  // Close it.
  Value end(now);
  run.set("endedAt", end);
  if (Value outcome = c.get("workOutcome"); truthy(outcome)) {
    run.set("outcome", outcome);
  } else {
    Value stop = run.get("stopRequested");
    run.set("outcome", stop.isBool() && stop.asBool() ? "interrupted" : "completed");
  }
  settleMessages(c, startIndex(run), end);
  c.erase("workPhase");
  c.erase("workOutcome");
}

void recoverWorkProgress(const Value& c) {
  markTasksDisconnected(c);
  Value run = lastObject(c.get("workRuns"));
  if (run.isObject() && !truthy(run.get("endedAt"))) {
    Value end =
        truthy(run.get("lastObservedAt")) ? run.get("lastObservedAt") : run.get("startedAt");
    run.set("endedAt", end);
    run.set("outcome", "interrupted");
    run.set("timingIncomplete", true);
    settleMessages(c, startIndex(run), end);
  }
  c.erase("workPhase");
  c.erase("workOutcome");
}

LoadRepairs flowLoadRepairs() {
  LoadRepairs r;
  r.archiveTrashed = archiveTrashed;
  r.recoverWorkProgress = [](const Value& c) {
    recoverWorkProgress(c);
    failInterruptedHandoff(c);
  };
  return r;
}

}  // namespace brevant
