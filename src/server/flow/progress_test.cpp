/*
 * Drives the run bookkeeping with conversations written as JSON and compares the result with a
 * partial JSON record. The table test replays steps, each a patch followed by syncWorkProgress at
 * a made-up time, so a case reads as the history of a conversation. Recovery and trash conversion
 * are called directly on a record, and the last test sends a state file through Store::NewStore to
 * see the repairs applied in order.
 */
#include "server/flow/progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "server/core/record_views.h"
#include "server/flow/lifecycle.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::holds;

// Takes one digit: t(3) ends in 09:00:03.000Z, while t(10) would give 010 seconds. A case may
// therefore have at most ten steps.
std::string t(int s) { return "2026-03-01T09:00:0" + std::to_string(s) + ".000Z"; }

// One change: keys merged into the conversation (null removes), messages appended, then
// syncWorkProgress at time t(step number).
struct Step {
  const char* patch;
  const char* append = "[]";
};

// In want, "<absent>" stands for a key that must be missing and "<any>" for a value that differs
// from one execution to the next, such as the uuid of a work run.
struct Case {
  std::string name;
  const char* start;
  std::vector<Step> steps;
  const char* want;  // subset of the conversation after the last step
};

// The patch goes in before the messages, and both before the sync, so the sync sees one finished
// change. The conversation must already have a messages list.
void apply(const Value& c, const Step& s) {
  Value patch = parseObj(s.patch);
  for (const auto& [k, v] : patch.asObject()) {
    if (v.isNull()) {
      c.erase(k);
    } else {
      c.set(k, v);
    }
  }
  // append must hold a valid JSON array, because the parse result is used directly.
  Value add = *parse(s.append);
  // list shares its array with the conversation, so each push lands in the record itself.
  Value list = c.get("messages");
  for (const Value& m : add.asArray()) list.push(m);
}

// In the stop case the phase goes back to "working" at the close: idle is not one of the three
// statuses that override workPhase, and workPhase has been "working" since the opening. The flag
// set at step 1 then makes the outcome "interrupted", with the end at step 2, 09:00:02.
TEST(WorkRuns, OpenObserveClose) {
  // In the settling case the run opens with three messages stored, so messageIndex is 3 and
  // positions 0 and 1 keep their running state; "a" keeps its status too, since it is not a tool
  // message. In the two-turn case the outcome "failed" arrives at step 2 with no run open and
  // waits in the record until step 3 opens a run and clears it, which is why step 4 closes as
  // "completed".
  const std::vector<Case> cases = {
      {"never active: no runs",
       R"({"status":"idle","messages":[]})",
       {{R"({})"}, {R"({"status":"idle"})"}},
       R"({"workRuns":"<absent>","workPhase":"<absent>"})"},

      {"a send opens a run on its user message",
       R"({"status":"idle","messages":[{"id":"a0","role":"assistant"}]})",
       {{R"({"status":"running"})", R"([{"id":"u1","role":"user"}])"}},
       R"({"workPhase":"working","workRuns":[{"id":"<any>","startedAt":"2026-03-01T09:00:00.000Z",
          "lastObservedAt":"2026-03-01T09:00:00.000Z","afterMessageId":"u1","userMessageId":"u1",
          "messageIndex":2,"phase":"working","endedAt":"<absent>"}]})"},

      {"connecting before the user message fills it in later",
       R"({"status":"idle","messages":[{"id":"a0","role":"assistant"}]})",
       {{R"({"status":"connecting"})"},
        {R"({"status":"running"})", R"([{"id":"u1","role":"user"}])"}},
       R"({"workRuns":[{"afterMessageId":"u1","userMessageId":"u1","messageIndex":1,
          "startedAt":"2026-03-01T09:00:00.000Z","lastObservedAt":"2026-03-01T09:00:01.000Z"}]})"},

      {"connecting with nothing yet has null ids",
       R"({"status":"idle","messages":[]})",
       {{R"({"status":"connecting"})"}},
       R"({"workRuns":[{"afterMessageId":null,"userMessageId":null,"messageIndex":0,"phase":"connecting"}]})"},

      {"approval, then back to the agent's phase",
       R"({"status":"idle","messages":[{"id":"u1","role":"user"}]})",
       {{R"({"status":"running"})"},
        {R"({"status":"approval"})"},
        {R"({"status":"running","workPhase":"thinking"})"}},
       R"({"workPhase":"thinking","workRuns":[{"phase":"thinking","stopRequested":"<absent>"}]})"},

      {"a stop closes interrupted; the closing change observes the phase first",
       R"({"status":"idle","messages":[{"id":"u1","role":"user"}]})",
       {{R"({"status":"running"})"}, {R"({"status":"stopping"})"}, {R"({"status":"idle"})"}},
       R"({"workPhase":"<absent>","workOutcome":"<absent>","workRuns":[{"phase":"working",
          "stopRequested":true,"outcome":"interrupted","endedAt":"2026-03-01T09:00:02.000Z"}]})"},

      {"a turn ending by itself completes",
       R"({"status":"idle","messages":[{"id":"u1","role":"user"}]})",
       {{R"({"status":"running"})"}, {R"({"status":"idle"})"}},
       R"({"workRuns":[{"outcome":"completed","endedAt":"2026-03-01T09:00:01.000Z",
          "lastObservedAt":"2026-03-01T09:00:01.000Z"}]})"},

      {"the driver's outcome wins and is removed",
       R"({"status":"idle","messages":[{"id":"u1","role":"user"}]})",
       {{R"({"status":"running"})"}, {R"({"status":"idle","workOutcome":"failed"})"}},
       R"({"workOutcome":"<absent>","workRuns":[{"outcome":"failed"}]})"},

      {"closing settles only the run's own messages",
       R"({"status":"idle","messages":[
          {"id":"old","role":"tool","status":"running"},{"id":"oldp","role":"progress","streaming":true},
          {"id":"u1","role":"user"}]})",
       {{R"({"status":"running"})"},
        {R"({})", R"([{"id":"p","role":"progress","streaming":true},
                      {"id":"t1","role":"tool","status":"running"},
                      {"id":"t2","role":"tool","status":"preparing"},
                      {"id":"t3","role":"tool","status":"inProgress"},
                      {"id":"t4","role":"tool","status":"completed"},
                      {"id":"a","role":"assistant","status":"running"}])"},
        {R"({"status":"idle"})"}},
       R"({"messages":[
          {"id":"old","status":"running","endedAt":"<absent>"},{"id":"oldp","streaming":true},
          {"id":"u1"},
          {"id":"p","streaming":false},
          {"id":"t1","status":"unknown","endedAt":"2026-03-01T09:00:02.000Z"},
          {"id":"t2","status":"unknown"},{"id":"t3","status":"unknown"},
          {"id":"t4","status":"completed","endedAt":"<absent>"},
          {"id":"a","status":"running"}]})"},

      {"a second turn opens a second run; an old outcome never closes it",
       R"({"status":"idle","messages":[{"id":"u1","role":"user"}],"workOutcome":"failed"})",
       {{R"({"status":"running"})"},
        {R"({"status":"idle"})"},
        {R"({"workOutcome":"failed"})", R"([{"id":"a1","role":"assistant"}])"},
        {R"({"status":"running"})", R"([{"id":"u2","role":"user"}])"},
        {R"({"status":"idle"})"}},
       R"({"workRuns":[{"outcome":"completed","userMessageId":"u1"},
          {"outcome":"completed","userMessageId":"u2","afterMessageId":"u2","messageIndex":3,
           "startedAt":"2026-03-01T09:00:03.000Z","endedAt":"2026-03-01T09:00:04.000Z"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value conv = parseObj(c.start);
    ASSERT_TRUE(conv.isObject());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      apply(conv, c.steps[i]);
      syncWorkProgress(conv, t(static_cast<int>(i)));
    }
    Value want = parseObj(c.want);
    // A mistyped want stops here with its text instead of being compared as something else.
    ASSERT_TRUE(want.isObject()) << c.want;
    EXPECT_TRUE(holds(conv, want)) << stringify(conv);
  }
}

// The last run has ended and the status is inactive, so the sync returns before its first write.
// Comparing the whole text would also reveal a refreshed lastObservedAt, which a subset check
// could miss.
TEST(WorkRuns, SyncTouchesNothingForAnIdleConversation) {
  Value conv = parseObj(R"({"status":"idle","messages":[{"id":"u1","role":"user"}],
    "workRuns":[{"id":"r","endedAt":"x","outcome":"completed"}]})");
  std::string before = stringify(conv);
  syncWorkProgress(conv, t(5));
  EXPECT_EQ(stringify(conv), before);
}

// The first case has messageIndex 1, so the tool message "old" at position 0 stays "running" while
// the later ones are settled, the tool with end "L". Its workOutcome "completed" is dropped and
// not used, because a recovered run is "interrupted" whatever the record says. An index of -4
// counts as 0.
TEST(WorkRuns, RecoverClosesAnOpenRunAsInterrupted) {
  struct Recovery {
    std::string name;
    const char* start;
    const char* want;
  };
  const std::vector<Recovery> cases = {
      {"ends at the last observation",
       R"({"status":"running","workPhase":"tool","workOutcome":"completed",
          "messages":[{"id":"old","role":"tool","status":"running"},{"id":"u","role":"user"},
                      {"id":"p","role":"progress","streaming":true},{"id":"t","role":"tool","status":"inProgress"}],
          "workRuns":[{"id":"r","startedAt":"S","lastObservedAt":"L","messageIndex":1}]})",
       R"({"workPhase":"<absent>","workOutcome":"<absent>",
          "workRuns":[{"endedAt":"L","outcome":"interrupted","timingIncomplete":true}],
          "messages":[{"status":"running"},{"id":"u"},{"streaming":false},{"status":"unknown","endedAt":"L"}]})"},
      {"without an observation it ends at the start",
       R"({"messages":[],"workRuns":[{"id":"r","startedAt":"S","messageIndex":-4}]})",
       R"({"workRuns":[{"endedAt":"S","outcome":"interrupted","timingIncomplete":true}]})"},
      {"a closed run stays as it was",
       R"({"workPhase":"x","workRuns":[{"id":"r","endedAt":"E","outcome":"completed"}]})",
       R"({"workPhase":"<absent>","workRuns":[{"endedAt":"E","outcome":"completed","timingIncomplete":"<absent>"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value conv = parseObj(c.start);
    ASSERT_TRUE(conv.isObject()) << c.start;
    recoverWorkProgress(conv);
    EXPECT_TRUE(holds(conv, parseObj(c.want))) << stringify(conv);
  }
}

// A conversation already archived keeps its own "A" and "AB" and merely loses the trash keys;
// without a trash batch the archive batch becomes null.
TEST(Lifecycle, ArchiveTrashed) {
  struct Conversion {
    const char* start;
    const char* want;
  };
  for (
      const auto& c : std::vector<Conversion>{
          {R"({"deletedAt":"D","trashBatch":"B"})",
           R"({"archivedAt":"D","archiveBatch":"B","deletedAt":"<absent>","trashBatch":"<absent>"})"},
          {R"({"deletedAt":"D"})", R"({"archivedAt":"D","archiveBatch":null})"},
          {R"({"deletedAt":"D","trashBatch":"B","archivedAt":"A","archiveBatch":"AB"})",
           R"({"archivedAt":"A","archiveBatch":"AB","deletedAt":"<absent>","trashBatch":"<absent>"})"},
          {R"({"deletedAt":"","trashBatch":"B"})",
           R"({"deletedAt":"","trashBatch":"B","archivedAt":"<absent>"})"},
      }) {
    Value conv = parseObj(c.start);
    archiveTrashed(conv);
    EXPECT_TRUE(holds(conv, parseObj(c.want))) << c.start << " -> " << stringify(conv);
  }
}

// The store's load with this subsystem's repairs: a conversation saved while working comes
// back idle, its run closed as interrupted, its trash mark converted; the agent's task
// repair handed in sees each conversation once, before its run is closed.
TEST(FlowLoadRepairs, AppliedByTheStore) {
  testing::TempDir dir;
  // A state as it would be saved in the middle of a turn: status running, an approval pending and
  // the run open.
  testing::writeText(dir.file("state.json"), R"({"version":1,"devices":[],"sessions":[
    {"id":"c","status":"running","deletedAt":"D","workPhase":"tool","approvals":[{"id":"x"}],
     "messages":[{"id":"u","role":"user"}],
     "workRuns":[{"id":"r","startedAt":"S","lastObservedAt":"L","messageIndex":0}]}]})");
  TimerQueue timers;
  StoreOptions o;
  o.timers = &timers;
  o.log = [](std::string_view) {};
  std::vector<std::string> marked;
  o.repairs = flowLoadRepairs([&](const Value& conv) {
    // The text records whether the run was still open, which turns the order of the repairs into
    // something the test can compare.
    marked.push_back(str(conv, "id") + (Conversation(conv).lastWorkRun().ended()
                                            ? " after the run closed"
                                            : " while the run was open"));
  });
  auto store = Store::NewStore(dir.path(), std::move(o));
  // Must stop the test on failure, since the lines below dereference the store.
  ASSERT_TRUE(store) << store.error().Message;
  EXPECT_EQ(marked, std::vector<std::string>{"c while the run was open"});
  Value c = (*store)->Sessions.at(0);
  // Neither the callback nor recoverWorkProgress writes status, approvals or turnId, so these
  // expectations cover the rest of the load.
  EXPECT_TRUE(holds(c, parseObj(R"({"status":"idle","archivedAt":"D","deletedAt":"<absent>",
    "workPhase":"<absent>","approvals":[],"turnId":null,
    "workRuns":[{"outcome":"interrupted","endedAt":"L","timingIncomplete":true}]})")))
      << stringify(c);
  timers.stop();
}

}  // namespace
}  // namespace brevant
