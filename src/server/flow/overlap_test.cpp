/*
 * Checks the path, time and note-text helpers on plain inputs, then drives an `Overlaps` watcher
 * through a small bench with two conversations and a clock that moves only when a test advances
 * it. The bench tests put tool messages into the conversations, mostly run a pass under the
 * application lock, and then look at the `fileOverlaps` lists and the "Steer" calls the fake
 * agents recorded. Delivery tasks need that same lock, so a test has to release it before waiting
 * for them, and notes can be counted only after `running()` has dropped to zero.
 */
#include "server/flow/overlap.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "server/core/app.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::json;

// Both the bench clock's starting point and the base of `ago`. Advancing the clock does not move
// it, so `ago(20min)` names the same instant however far a test has gone on.
const TimePoint kNow = *parseISO("2026-03-01T10:00:00Z");

std::string ago(std::chrono::seconds s) { return isoTime(kNow - s); }

// A tool message editing a file.
Value edit(const std::string& id, const std::string& path, const std::string& at,
           const std::string& status = "completed", const std::string& label = "Write") {
  // The path sits in `text` as serialized tool input, because that is where the watcher looks for
  // it. The `file_path` shape suits "Write"; a "fileChange" message needs its text replaced by a
  // `changes` list.
  return Value::object({{"id", id},
                        {"role", "tool"},
                        {"label", label},
                        {"status", status},
                        {"text", stringify(Value::object({{"file_path", path}}))},
                        {"at", at}});
}

// Two conversations in one folder on the flow bench's drivers: A runs (its run started ten
// minutes ago), B is idle; an Overlaps watcher over them.
struct OverlapBench {
  OverlapBench() {
    Locked lock = bench.app->lock();
    a = bench.conversation(lock, "claude", R"({"cwd": "/work/App", "title": "A"})");
    b = bench.conversation(lock, "claude", R"({"cwd": "/work/App", "title": "B \"two\"\n"})");
    // The run's start decides which of B's edits A is told about: with the start at 600 s ago, an
    // edit 599 s old falls inside the run and one 601 s old does not.
    assign(a, json(R"({"status": "running", "messages": [],
        "workRuns": [{"id": "r1", "startedAt": ")" +
                   ago(600s) + R"("}]})"));
    assign(b, json(R"({"status": "idle", "messages": []})"));
    watcher = std::make_unique<Overlaps>(*bench.app);
  }
  // The watcher's destructor waits for tasks that take the application lock, so it must run
  // without the lock and while the app still exists. Tests that hold a `Locked` to their end
  // declare it after the bench, which releases it first.
  ~OverlapBench() { watcher.reset(); }

  // Only appends; the watcher learns of the message at the next pass that reads this conversation.
  void add(const Value& conversation, const Value& message) {
    Locked lock = bench.app->lock();
    arr(conversation, "messages").push(message);
  }
  void watch() {
    {
      // The inner scope gives the lock back before the wait below. With the lock still held, a
      // delivery could not get it and the wait would run into its 30 s limit.
      Locked lock = bench.app->lock();
      watcher->watch(lock);
    }
    EXPECT_TRUE(testing::eventually([&] { return watcher->running() == 0; }, 30s));
  }
  // A pass for a change that touched only the given conversations.
  void watchOnly(std::initializer_list<Value> touched) {
    {
      Locked lock = bench.app->lock();
      Changes changes;
      for (const Value& c : touched) changes.add(c);
      watcher->watchChanges(lock, changes);
    }
    EXPECT_TRUE(testing::eventually([&] { return watcher->running() == 0; }, 30s));
  }
  // Gives "null" for a conversation without a list, which is how the tests recognise that no
  // overlap is shown. Takes the lock itself, so call it with the lock released.
  std::string overlaps(const Value& conversation) {
    Locked lock = bench.app->lock();
    return stringify(conversation.get("fileOverlaps"));
  }
  // Sees the calls of the claude driver only; codex deliveries are counted on their own driver. It
  // takes no lock, so it can also be called where a test already holds one.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& call : bench.claude->calls) {
      if (call.op == "Steer") out.push_back(call.conversationId + ": " + call.text);
    }
    return out;
  }

  // Member order matters: the clock is in place before the app and the watcher are built, and goes
  // away only after both are destroyed, since destruction runs in reverse.
  ManualClock clk{kNow};
  ScopedClock scoped{clk};
  testing::FlowBench bench;
  Value a, b;
  std::unique_ptr<Overlaps> watcher;
};

TEST(FileKey, FoldsCaseAndSeparatorsAndPutsRelativePathsUnderTheFolder) {
  struct Case {
    const char* folder;
    const char* path;
    const char* want;
  };
  // The two names of one file must give one key, or an overlap is missed. For example
  // `src\\Main.cpp`, with two backslashes, under `/work/App/` becomes `/work/app/src/main.cpp`:
  // the run of separators and the folder's trailing slash fold into single slashes. A drive path
  // such as `D:\Repo\a.txt` is absolute and ignores the folder, and lower-casing reaches beyond
  // ASCII.
  const Case cases[] = {
      {"/work/App", "/Work//APP\\src/Main.cpp", "/work/app/src/main.cpp"},
      {"/work/App/", "src\\\\Main.cpp", "/work/app/src/main.cpp"},
      {"/work/App", "./src/main.cpp", "/work/app/src/main.cpp"},
      {"C:\\Work\\App\\", "src/a.txt", "c:/work/app/src/a.txt"},
      {"/elsewhere", "D:\\Repo\\a.txt", "d:/repo/a.txt"},
      {"/work/Other", "src/main.cpp", "/work/other/src/main.cpp"},
      {"/work/App", "ÄRGER/Ü.txt", "/work/app/ärger/ü.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileKey(c.folder, c.path), c.want) << c.path;
}

TEST(MessageTime, IsTheFirstReadableTimeWrittenWithItsOwnZone) {
  struct Case {
    const char* message;
    const char* want;
  };
  // An unreadable field is passed over rather than ending the search: "soon" gives way to
  // `startedAt`, whose `.120` is shortened to `.12` while `+09:00` stays. Ten fraction digits are
  // cut to nine, and `-00:00` is written as `Z`. A number in `at` counts as no time at all and
  // yields the zero time.
  const Case cases[] = {
      {R"({"endedAt": "2026-03-01T09:00:00.000Z", "at": "2026-03-01T08:00:00Z"})",
       "2026-03-01T09:00:00Z"},
      {R"({"endedAt": "soon", "startedAt": "2026-03-01T09:00:00.120+09:00"})",
       "2026-03-01T09:00:00.12+09:00"},
      {R"({"at": "2026-03-01t09:00:00.1234567891-00:00"})", "2026-03-01T09:00:00.123456789Z"},
      {R"({"at": "2026-03-01T09:00:00.5-05:30"})", "2026-03-01T09:00:00.5-05:30"},
      {R"({"at": 5})", "0001-01-01T00:00:00Z"},
      {R"({})", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rfc3339Text(messageTime(json(c.message))), c.want) << c.message;
}

TEST(SameFileNote, QuotesTheTitleAndNamesTheFile) {
  EXPECT_EQ(quoteTitle("plain 제목"), "\"plain 제목\"");
  // The expected value is a raw string, so its `\n`, `\t`, `\x01` and `\x7f` are visible backslash
  // sequences, not control characters. This keeps a title on one line inside the note.
  EXPECT_EQ(quoteTitle("a \"b\" \\c\n\t\x01\x7f"), R"("a \"b\" \\c\n\t\x01\x7f")");
  EXPECT_EQ(quoteTitle(""), "\"\"");
  EXPECT_EQ(sameFileNote("B \"two\"", true, "src/a.txt"),
            "[Note from the 브레반트 코드 app, not from the user] Another conversation in this "
            "app (\"B \\\"two\\\"\") is changing right now the file src/a.txt. Before changing "
            "that file again, read it again and keep that conversation's changes — do not write "
            "over them. Do not answer this note by itself; just take it into account in your "
            "work.");
  // Without `live` the wording is "changed" instead of "is changing right now", and an empty title
  // still leaves its pair of quotes.
  EXPECT_NE(sameFileNote("", false, "x").find("app (\"\") changed the file x."), std::string::npos);
}

TEST(EditedPaths, ReadsTheToolInputAndAgainOnlyWhenItsLengthChanges) {
  OverlapBench o;
  struct Case {
    const char* label;
    const char* text;
    std::vector<std::string> want;
  };
  // Tool input may be cut off anywhere while it streams. The "Edit" text breaks off inside a later
  // key, yet its path is complete and is returned; the "MultiEdit" text ends inside the path
  // itself, so nothing is returned rather than a shortened path. "Read" carries a path but edits
  // nothing.
  const Case cases[] = {
      {"Write", R"({"file_path": "src/a.txt", "content": "x"})", {"src/a.txt"}},
      {"Edit", R"({"file_path" : "C:\\dir\\\"q\".txt", "old_str)", {"C:\\dir\\\"q\".txt"}},
      {"NotebookEdit", R"({"notebook_path": "nb.ipynb"})", {"nb.ipynb"}},
      {"MultiEdit", R"({"file_path": "unfinished)", {}},
      {"fileChange", R"({"changes": [{"path": "a"}, {"path": "b", "kind": "add"}]})", {"a", "b"}},
      {"Read", R"({"file_path": "src/a.txt"})", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Value m =
        Value::object({{"id", "m" + std::to_string(n++)}, {"label", c.label}, {"text", c.text}});
    Locked lock = o.bench.app->lock();
    EXPECT_EQ(o.watcher->editedPaths(m), c.want) << c.text;
  }
  // A streaming input is read again once it grew.
  Locked lock = o.bench.app->lock();
  Value m = Value::object({{"id", "s"}, {"label", "Write"}, {"text", R"({"file_path": "ab)"}});
  EXPECT_TRUE(o.watcher->editedPaths(m).empty());
  // The text grows from 17 to 29 characters and now contains the path's closing quote, so the
  // empty result from before must not be reused.
  m.set("text", R"({"file_path": "abc.txt", "con)");
  EXPECT_EQ(o.watcher->editedPaths(m), std::vector<std::string>{"abc.txt"});
}

TEST(Overlaps, BothConversationsListTheFileAndTheRunningAgentIsToldOnce) {
  OverlapBench o;
  // Two spellings of one file: both give the key `/work/app/src/main.cpp`, B's through its folder.
  o.add(o.a, edit("a1", "/work/app/SRC/main.cpp", ago(60s)));
  o.add(o.b, edit("b1", "src\\main.cpp", "2026-03-01T09:59:30.500+00:00"));
  o.watch();
  const std::string aId = str(o.a, "id");
  const std::string bId = str(o.b, "id");
  // An entry mixes both sides: the time, title and id are the other conversation's, but the path
  // is spelled as the list's owner wrote it. B's `.500+00:00` comes out as `.5Z`. `told` is on A's
  // entry alone, since B is idle and has no running agent to tell.
  EXPECT_EQ(o.overlaps(o.a), R"([{"at":"2026-03-01T09:59:30.5Z","live":false,)"
                             R"("path":"/work/app/SRC/main.cpp","title":"B \"two\"\n","told":true,)"
                             R"("with":")" +
                                 bId + R"("}])");
  EXPECT_EQ(o.overlaps(o.b), R"([{"at":"2026-03-01T09:59:00Z","live":false,)"
                             R"("path":"src\\main.cpp","title":"A","with":")" +
                                 aId + R"("}])");
  ASSERT_EQ(o.notes(),
            std::vector<std::string>{aId + ": " +
                                     sameFileNote("B \"two\"\n", false, "/work/app/SRC/main.cpp")});
  // Nothing new: no second note, and the lists are left as they were.
  Value before;
  {
    Locked lock = o.bench.app->lock();
    before = o.a.get("fileOverlaps");
  }
  o.watch();
  EXPECT_EQ(o.notes().size(), 1u);
  Locked lock = o.bench.app->lock();
  // Compares identity, not content: writing an equal list again would fail here, and would also
  // put an unchanged overlap into the next delta.
  EXPECT_TRUE(o.a.get("fileOverlaps").sameObj(before));
}

TEST(Overlaps, CountsRecentSuccessfulEditsOnly) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    const char* status;
    bool listed;
  };
  // The ages lie one minute on either side of the 30-minute window. "preparing" is an edit not yet
  // finished and still counts, while the four unsuccessful statuses do not.
  const Case cases[] = {
      {"29 minutes", 29min, "completed", true}, {"31 minutes", 31min, "completed", false},
      {"failed", 60s, "failed", false},         {"declined", 60s, "declined", false},
      {"error", 60s, "error", false},           {"cancelled", 60s, "cancelled", false},
      {"preparing", 60s, "preparing", true},
  };
  for (const Case& c : cases) {
    OverlapBench o;
    o.add(o.a, edit("a1", "x.txt", ago(10s)));
    o.add(o.b, edit("b1", "x.txt", ago(c.age), c.status));
    o.watch();
    EXPECT_EQ(o.overlaps(o.a) != "null", c.listed) << c.name;
    // A's own edit is recent in each case, but once B's does not count A has nobody to share the
    // file with, so both lists stay absent together.
    EXPECT_EQ(o.overlaps(o.b) != "null", c.listed) << c.name;
  }
}

TEST(Overlaps, AnEditInProgressIsLiveWhileItsConversationWorks) {
  // Waiting for an approval still counts as working, so an unfinished edit is live there too. In
  // an idle conversation the same edit is listed, but not as live.
  for (const char* status : {"running", "approval", "idle"}) {
    OverlapBench o;
    {
      Locked lock = o.bench.app->lock();
      o.b.set("status", status);
    }
    o.add(o.a, edit("a1", "x.txt", ago(10s)));
    Value streaming = edit("b1", "x.txt", ago(5s), "inProgress");
    streaming.set("text", R"({"file_path": "x.txt", "content": "half)");
    o.add(o.b, streaming);
    o.watch();
    const bool live = std::string_view(status) != "idle";
    Locked lock = o.bench.app->lock();
    EXPECT_EQ(boolean(o.a.get("fileOverlaps").at(0), "live"), live) << status;
  }
}

TEST(Overlaps, TellsOnlyOfEditsDuringTheRunOrInProgress) {
  struct Case {
    const char* name;
    std::chrono::seconds age;  // the run started 600 s ago
    const char* status;
    bool told;
  };
  // The last two cases have the same age, one second before the run's start, and differ only in
  // status: a finished edit from before the run needs no note, whereas one still going on does.
  const Case cases[] = {
      {"after the start", 599s, "completed", true},
      {"before the start", 601s, "completed", false},
      {"before but live", 601s, "running", true},
  };
  for (const Case& c : cases) {
    OverlapBench o;
    {
      Locked lock = o.bench.app->lock();
      o.b.set("status", "running");
    }
    o.add(o.a, edit("a1", "x.txt", ago(10s)));
    Value other = edit("b1", "x.txt", ago(c.age), c.status);
    // With `at` gone the time has to come from `startedAt`, so the comparison with the run's start
    // also covers that fallback.
    other.erase("at");
    other.set("startedAt", ago(c.age));
    o.add(o.b, other);
    o.watch();
    Locked lock = o.bench.app->lock();
    // The overlap is listed in all three cases. An entry that was not told lacks the `told` key
    // altogether instead of holding false.
    EXPECT_EQ(o.a.get("fileOverlaps").at(0).contains("told"), c.told) << c.name;
    EXPECT_EQ(o.notes().size(), c.told ? 1u : 0u) << c.name;
  }
}

TEST(Overlaps, TheNoteIsGivenAgainInTheNextRun) {
  OverlapBench o;
  o.add(o.a, edit("a1", "x.txt", ago(10s)));
  o.add(o.b, edit("b1", "x.txt", ago(5s)));
  o.watch();
  o.watch();
  EXPECT_EQ(o.notes().size(), 1u);
  {
    Locked lock = o.bench.app->lock();
    // The last entry of `workRuns` is now r2, begun 60 s ago. B's edit is 5 s old and so lies
    // within the new run as well, which makes it due for a note again.
    arr(o.a, "workRuns").push(json(R"({"id": "r2", "startedAt": ")" + ago(60s) + "\"}"));
  }
  o.watch();
  EXPECT_EQ(o.notes().size(), 2u);
}

TEST(Overlaps, ACodexConversationWithoutATurnIsNotTold) {
  for (bool turn : {false, true}) {
    OverlapBench o;
    {
      Locked lock = o.bench.app->lock();
      o.a.set("provider", "codex");
      if (turn) o.a.set("turnId", "t1");
    }
    o.add(o.a, edit("a1", "x.txt", ago(10s), "completed", "fileChange"));
    // "fileChange" input names its files in a `changes` list, so the `file_path` text made by
    // `edit` is replaced before the first pass reads it.
    arr(o.a, "messages").at(0).set("text", R"({"changes": [{"path": "x.txt", "kind": "update"}]})");
    o.add(o.b, edit("b1", "x.txt", ago(5s)));
    o.watch();
    Locked lock = o.bench.app->lock();
    EXPECT_EQ(o.a.get("fileOverlaps").at(0).contains("told"), turn);
    EXPECT_EQ(o.bench.codex->count("Steer"), turn ? 1u : 0u);
  }
}

TEST(Overlaps, AnAgentThatCannotTakeInputMidTurnIsNotTold) {
  OverlapBench o;
  o.bench.claude->steers = false;
  o.add(o.a, edit("a1", "x.txt", ago(10s)));
  o.add(o.b, edit("b1", "x.txt", ago(5s)));
  o.watch();
  Locked lock = o.bench.app->lock();
  EXPECT_FALSE(o.a.get("fileOverlaps").at(0).contains("told"));
  // The overlap is still listed, but no note key is recorded, so nothing is marked as given that
  // the agent never received.
  EXPECT_TRUE(o.watcher->told(lock).empty());
  EXPECT_EQ(o.bench.claude->count("Steer"), 0u);
}

TEST(Overlaps, HiddenConversationsNeitherCauseNorReceiveEntries) {
  for (const char* hidden : {R"({"kind": "agent"})", R"({"archivedAt": "2026-03-01T09:00:00Z"})",
                             R"({"deletedAt": true})"}) {
    OverlapBench o;
    o.add(o.a, edit("a1", "x.txt", ago(10s)));
    o.add(o.b, edit("b1", "x.txt", ago(5s)));
    o.watch();
    // Makes sure a list exists first, so that the null results below show it being removed and not
    // merely never written.
    ASSERT_NE(o.overlaps(o.b), "null");
    {
      Locked lock = o.bench.app->lock();
      assign(o.b, json(hidden));
    }
    o.watch();
    EXPECT_EQ(o.overlaps(o.a), "null") << hidden;
    EXPECT_EQ(o.overlaps(o.b), "null") << hidden;
  }
}

TEST(Overlaps, ANoteForAConversationNoLongerRunningIsForgottenForLater) {
  OverlapBench o;
  o.add(o.a, edit("a1", "x.txt", ago(10s)));
  o.add(o.b, edit("b1", "x.txt", ago(5s)));
  {
    // The lock stays held from the pass until the status changes, so the delivery task cannot send
    // the note in between. The key is already in `told` at this point because it is recorded when
    // the note is queued, not when it is delivered.
    Locked lock = o.bench.app->lock();
    o.watcher->watch(lock);
    // The delivery task waits for the lock; meanwhile the run stops for an approval.
    EXPECT_EQ(o.watcher->told(lock).size(), 1u);
    o.a.set("status", "approval");
  }
  ASSERT_TRUE(testing::eventually([&] { return o.watcher->running() == 0; }, 30s));
  EXPECT_TRUE(o.notes().empty());
  {
    Locked lock = o.bench.app->lock();
    // The undelivered note's key has been taken back. If it stayed, the pass after the run resumes
    // would treat the note as given and the agent would never hear of the edit.
    EXPECT_TRUE(o.watcher->told(lock).empty());
    o.a.set("status", "running");
  }
  o.watch();
  EXPECT_EQ(o.notes().size(), 1u);
}

TEST(Overlaps, OneDeliveryAtATimeAndAtMostTwentyNotesPerRun) {
  OverlapBench o;
  for (int i = 0; i < 30; ++i) {
    const std::string file = "f" + std::to_string(i) + ".txt";
    o.add(o.a, edit("a" + std::to_string(i), file, ago(20s)));
    o.add(o.b, edit("b" + std::to_string(i), file, ago(10s)));
  }
  {
    Locked lock = o.bench.app->lock();
    o.watcher->watch(lock);
    // Still holding the lock keeps the task from finishing, so the count is exact: twenty queued
    // notes share one task.
    EXPECT_EQ(o.watcher->running(), 1u);
    size_t told = 0;
    for (const Value& e : o.a.get("fileOverlaps").asArray()) told += e.contains("told");
    EXPECT_EQ(told, Overlaps::kMaxNotesPerRun);
    // The limit applies to notes, not to the list: all 30 files appear and 20 of them carry
    // `told`.
    EXPECT_EQ(o.a.get("fileOverlaps").size(), 30u);
  }
  ASSERT_TRUE(testing::eventually([&] { return o.watcher->running() == 0; }, 30s));
  EXPECT_EQ(o.notes().size(), Overlaps::kMaxNotesPerRun);
}

TEST(Overlaps, AfterManyRunsOnlyCurrentNotesAndRecentPathsAreKept) {
  OverlapBench o;
  for (int i = 0; i < 100; ++i) {
    // Each round starts a new run at the same instant as both edits, so an edit exactly at the
    // run's start counts as part of it. The files of earlier rounds lie before that start and are
    // not told again, which gives one note per round and 100 in total.
    o.clk.advance(1min);
    const std::string now = isoTime(o.clk.now());
    const std::string file = "f" + std::to_string(i) + ".txt";
    {
      Locked lock = o.bench.app->lock();
      arr(o.a, "workRuns")
          .push(json(R"({"id": "r)" + std::to_string(i) + R"(", "startedAt": ")" + now + "\"}"));
    }
    o.add(o.a, edit("a" + std::to_string(i), file, now));
    o.add(o.b, edit("b" + std::to_string(i), file, now));
    o.watch();
  }
  EXPECT_EQ(o.notes().size(), 100u);
  Locked lock = o.bench.app->lock();
  const std::set<std::string> told = o.watcher->told(lock);
  // Keys of finished runs are dropped when a new run begins; otherwise 100 would have piled up
  // here. The remaining key starts with the conversation id, the run id and the file key.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told.begin()->starts_with(str(o.a, "id") + "|r99|/work/app/f99.txt|"));
  // The walk stops at the first message older than 30 minutes: 31 of each conversation.
  EXPECT_LE(o.watcher->cachedMessages(), 62u);
}

TEST(Overlaps, AChangeToOneConversationListsTheOverlapInTheOtherItDidNotTouch) {
  OverlapBench o;
  // This pass covers both conversations while neither has an edit, so the lists below can come
  // only from the narrower passes.
  o.watch();
  o.add(o.a, edit("a1", "x.txt", ago(20s)));
  o.watchOnly({o.a});
  EXPECT_EQ(o.overlaps(o.a), "null");
  // B's edit comes with a change naming B alone: A's list follows, and A's agent is told.
  o.add(o.b, edit("b1", "x.txt", ago(10s)));
  o.watchOnly({o.b});
  EXPECT_NE(o.overlaps(o.a), "null");
  EXPECT_NE(o.overlaps(o.b), "null");
  EXPECT_EQ(o.notes().size(), 1u);
  // B's edit fails later, merged into the same message: both lists go.
  {
    Locked lock = o.bench.app->lock();
    // The message count does not change, so reading only appended messages would miss this; the
    // status of an edit already kept has to be looked at again.
    arr(o.b, "messages").at(0).set("status", "failed");
  }
  o.watchOnly({o.b});
  EXPECT_EQ(o.overlaps(o.a), "null");
  EXPECT_EQ(o.overlaps(o.b), "null");
}

TEST(Overlaps, AConversationTheChangeDidNotTouchIsNotReadUntilOneDoes) {
  OverlapBench o;
  o.add(o.a, edit("a1", "x.txt", ago(20s)));
  o.watch();
  // B's edit without a change naming B: a pass for A does not read B's messages.
  o.add(o.b, edit("b1", "x.txt", ago(10s)));
  o.watchOnly({o.a});
  // A null list here proves that B was not read, since its edit is already in the store and would
  // overlap.
  EXPECT_EQ(o.overlaps(o.a), "null");
  o.watchOnly({o.b});
  EXPECT_NE(o.overlaps(o.a), "null");
}

TEST(Overlaps, AnOverlapEndsThirtyMinutesAfterTheEditWithoutAChangeOfEither) {
  OverlapBench o;
  Value c;
  {
    Locked lock = o.bench.app->lock();
    c = o.bench.conversation(lock, "claude", R"({"cwd": "/elsewhere", "title": "C"})");
  }
  o.add(o.a, edit("a1", "x.txt", ago(10s)));
  // B's edit is 20 minutes old at the start: after 9 more minutes it is 29 and still counts, after
  // another 2 it is 31 and does not. A's edit is then only about 11 minutes old, yet A's list goes
  // too. The passes name just C, which has no edits and another folder.
  o.add(o.b, edit("b1", "x.txt", ago(20min)));
  o.watch();
  ASSERT_NE(o.overlaps(o.a), "null");
  o.clk.advance(9min);
  o.watchOnly({c});
  EXPECT_NE(o.overlaps(o.a), "null");
  o.clk.advance(2min);
  o.watchOnly({c});
  EXPECT_EQ(o.overlaps(o.a), "null");
  EXPECT_EQ(o.overlaps(o.b), "null");
}

TEST(Overlaps, AStorePutInPlaceIsReadAfresh) {
  OverlapBench o;
  o.add(o.a, edit("a1", "x.txt", ago(20s)));
  o.add(o.b, edit("b1", "x.txt", ago(10s)));
  o.watch();
  ASSERT_NE(o.overlaps(o.a), "null");
  // New records under the same ids, as a load or an import puts them: they share y.txt.
  Value a2, b2;
  {
    Locked lock = o.bench.app->lock();
    // The clones keep the ids but are different records, so anything the watcher remembers by id
    // alone would be out of date.
    a2 = o.a.clone();
    b2 = o.b.clone();
    a2.set("messages", Value::array({edit("a9", "y.txt", ago(5s))}));
    b2.set("messages", Value::array({edit("b9", "Y.TXT", ago(5s))}));
    // Without the copied lists, whatever is found on the new records after the pass was written by
    // that pass.
    a2.erase("fileOverlaps");
    b2.erase("fileOverlaps");
    o.bench.app->store().Sessions = Array{a2, b2};
  }
  o.watch();
  Locked lock = o.bench.app->lock();
  EXPECT_EQ(str(a2.get("fileOverlaps").at(0), "path"), "y.txt") << stringify(a2);
  EXPECT_EQ(str(b2.get("fileOverlaps").at(0), "path"), "Y.TXT") << stringify(b2);
  // A size of one shows that the earlier `x.txt` touches were dropped along with the old records.
  EXPECT_EQ(a2.get("fileOverlaps").size(), 1u);
}

}  // namespace
}  // namespace brevant
