/*
 * Exercises the clear command and the handoff against a bench whose fake agent driver can be told
 * to fail or to run a hook in the middle of a step. The pure functions are checked from tables,
 * while the flows start from a small family of conversations and are judged by what the store
 * holds afterwards. A handoff test asks for the memo, plays the agent's answer by hand, then
 * releases the application lock so that the background task can move the record on. That release
 * matters: polling or joining with the lock held would block the task being waited for.
 */
#include "server/flow/handoff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/flow/lifecycle.h"
#include "server/flow/progress.h"
#include "server/flow/texts.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::FlowBench;

// Pins both halves of the rule: white space around the word is dropped, while another letter case,
// a further word or a non-empty attachment list makes it an ordinary message. A text that is
// missing or not a string is simply not a command.
TEST(ClearCommand, OnlyTheBareWordsWithoutAttachments) {
  struct Case {
    const char* input;
    bool clear;
  };
  const Case cases[] = {
      {R"({"text":"/clear"})", true},
      {R"({"text":"  /new\n"})", true},
      {R"({"text":"\n\t/reset  \r\n"})", true},
      {R"({"text":"/clear","attachments":[]})", true},
      {R"({"text":"/Clear"})", false},
      {R"({"text":"/NEW"})", false},
      {R"({"text":"/clear now"})", false},
      {R"({"text":"/clear","attachments":["a1"]})", false},
      {R"({"text":"/reset","attachments":[{}]})", false},
      {R"({"text":""})", false},
      {R"({"text":7})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clearCommand(parseObj(c.input)), c.clear) << c.input;
  }
}

// The conversation that is cleared or handed off: a title, settings, switched-off
// connectors, a section, one exchange and a child conversation.
struct Family {
  // Takes the application lock for its own duration, so a test builds the family before it takes
  // the lock itself.
  explicit Family(FlowBench& bench) : b(bench) {
    Locked lock = b.app->lock();
    // The switched-off connectors are out of order and include an empty name on purpose:
    // expectFresh wants them back sorted and without the empty one.
    old = b.conversation(lock, "claude", R"({
      "title": "Old work", "cwd": "/work/here", "status": "idle", "providerId": "old-session",
      "settings": {"model": "m1", "permission": "edit"},
      "connectorsOff": ["beta", "alpha", ""], "sectionId": "s1",
      "queue": [], "messages": [{"id": "u1", "role": "user", "text": "hi"},
                                {"id": "a1", "role": "assistant", "text": "hello"}]})");
    child = b.conversation(lock, "claude", R"({"status": "idle", "title": "Child"})");
    // This link alone makes the child a descendant, so archiving the old conversation must take it
    // along.
    child.set("parentId", str(old, "id"));
  }
  Value find(const std::string& id) {
    Locked lock = b.app->lock();
    return b.app->store().find(id);
  }
  // The conversations that name the old one under the key.
  std::vector<Value> madeFrom(const std::string& key) {
    // Locks and then passes the held lock on; code that already holds it, such as a driver hook,
    // calls the other overload.
    Locked lock = b.app->lock();
    return madeFrom(key, lock);
  }
  // The lock parameter is not used for anything but showing that the caller holds it while the
  // store's list is walked.
  std::vector<Value> madeFrom(const std::string& key, Locked& /*held*/) {
    std::vector<Value> out;
    for (const Value& c : b.app->store().Sessions) {
      if (str(c, key) == str(old, "id")) out.push_back(c);
    }
    return out;
  }
  // The fresh conversation carries what the old one had, and nothing of its history.
  void expectFresh(const Value& fresh, const std::string& key) {
    EXPECT_EQ(str(fresh, key), str(old, "id"));
    EXPECT_EQ(str(fresh, "title"), "Old work");
    EXPECT_EQ(str(fresh, "cwd"), "/work/here");
    EXPECT_EQ(str(fresh, "provider"), "claude");
    EXPECT_EQ(stringify(fresh.get("settings")), stringify(old.get("settings")));
    // Equal text is not enough: a shared settings object would let a later change in one
    // conversation show up in the other.
    EXPECT_FALSE(fresh.get("settings").sameObj(old.get("settings")));
    EXPECT_EQ(stringify(fresh.get("connectorsOff")), R"(["alpha","beta"])");
    EXPECT_EQ(str(fresh, "sectionId"), "s1");
    EXPECT_FALSE(has(fresh, "parentId"));
    // The session id comes from the fake driver and is built on the new record's id, which shows
    // that "old-session" was not carried over.
    EXPECT_EQ(str(fresh, "providerId"), "fake-" + str(fresh, "id"));
  }

  FlowBench& b;
  Value old;
  Value child;
};

TEST(ClearConversation, AFreshConversationTakesThePlaceOfTheArchivedFamily) {
  FlowBench b;
  Family f(b);
  Locked lock = b.app->lock();
  auto fresh = b.flow().clearConversation(lock, f.old, nullptr);
  ASSERT_TRUE(fresh) << fresh.error().Message;
  // Guards against the shortcut for conversations without messages, which hands back the very
  // record it was given.
  ASSERT_FALSE(fresh->sameObj(f.old));
  lock.unlock();
  f.expectFresh(*fresh, "clearedFrom");
  EXPECT_TRUE(objs(*fresh, "messages").empty());
  EXPECT_TRUE(objs(*fresh, "queue").empty());
  // One Create and no Send: unlike a handoff, a clear gives the agent no first message.
  EXPECT_EQ(b.ops("claude", *fresh), "Create");

  // The old conversation keeps its messages and goes to the archive with its child, in one
  // batch that one restore brings back.
  EXPECT_EQ(objs(f.old, "messages").size(), 2u);
  EXPECT_TRUE(has(f.old, "archivedAt"));
  EXPECT_EQ(str(f.child, "archiveBatch"), str(f.old, "archiveBatch"));
  lock.lock();
  // Restoring works by batch, so naming only the old conversation also clears the child's archive
  // mark; with different batches the child would stay archived.
  ASSERT_TRUE(b.flow().changeVisibility(lock, f.old, "restore", busyTest(*b.app, lock)));
  EXPECT_FALSE(has(f.old, "archivedAt"));
  EXPECT_FALSE(has(f.child, "archivedAt"));
}

// With nothing to leave behind, the clear succeeds by returning the same record: nothing is added,
// archived or asked of the driver.
TEST(ClearConversation, AConversationWithoutMessagesStandsForItself) {
  FlowBench b;
  Locked lock = b.app->lock();
  Value empty = b.conversation(lock, "claude", R"({"status": "idle", "messages": []})");
  const size_t count = b.app->store().Sessions.size();
  auto same = b.flow().clearConversation(lock, empty, nullptr);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->sameObj(empty));
  EXPECT_EQ(b.app->store().Sessions.size(), count);
  EXPECT_FALSE(has(empty, "archivedAt"));
  EXPECT_EQ(b.claude->count("Create"), 0u);
}

TEST(ClearConversation, RefusedWhileTheConversationWorksOrIsArchived) {
  struct Case {
    const char* name;
    const char* extra;
    // Runs the clear inside the application's exclusive section for this conversation, so it
    // counts as busy although its status says idle.
    bool busyMark;
    std::string_view error;
  };
  const Case cases[] = {
      {"running", R"({"status": "running"})", false, kClearBusy},
      {"busy", R"({"status": "idle"})", true, kClearBusy},
      {"archived", R"({"status": "idle", "archivedAt": "2026-01-01T00:00:00.000Z"})", false,
       "보관한 대화는 먼저 복원해 주세요."},
  };
  for (const Case& c : cases) {
    FlowBench b;
    Family f(b);
    Locked lock = b.app->lock();
    // Lays the case's keys over the finished family, so each refusal comes from that one
    // difference.
    assign(f.old, parseObj(c.extra));
    const size_t count = b.app->store().Sessions.size();
    auto cleared =
        c.busyMark
            ? b.app->exclusive(lock, str(f.old, "id"),
                               [&] { return b.flow().clearConversation(lock, f.old, nullptr); })
            : b.flow().clearConversation(lock, f.old, nullptr);
    ASSERT_FALSE(cleared) << c.name;
    EXPECT_EQ(cleared.error().Message, c.error) << c.name;
    // A refusal has to come before the fresh record is made and before the driver is called, hence
    // the unchanged count here and the absent Create below.
    EXPECT_EQ(b.app->store().Sessions.size(), count) << c.name;
    EXPECT_EQ(b.claude->count("Create"), 0u) << c.name;
  }
}

// A device revoked while the agent makes the fresh session: the clear ends with the check's
// error and leaves neither a fresh conversation nor an archived old one.
TEST(ClearConversation, ADeviceRevokedDuringTheAgentStepLeavesNoFreshConversation) {
  FlowBench b;
  Family f(b);
  bool revoked = false;
  // Flips the flag inside the driver step, so a check made before Create passes and only one made
  // after it can fail.
  b.claude->during["Create"] = [&](Locked&, const Value&) { revoked = true; };
  Check check = [&]() -> Result<> {
    if (revoked) return fail(ErrorKind::Unauthenticated, "revoked");
    return {};
  };
  Locked lock = b.app->lock();
  const size_t count = b.app->store().Sessions.size();
  auto cleared = b.flow().clearConversation(lock, f.old, check);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Kind, ErrorKind::Unauthenticated);
  // By the time the check fails the fresh record has been made, so an unchanged count means it was
  // taken out again.
  EXPECT_EQ(b.app->store().Sessions.size(), count);
  EXPECT_FALSE(has(f.old, "archivedAt"));
  lock.unlock();
  EXPECT_TRUE(f.madeFrom("clearedFrom").empty());
}

TEST(ClearConversation, ARefusedAgentSessionLeavesNoFreshConversation) {
  FlowBench b;
  Family f(b);
  // Makes the driver answer Create with an error, which must reach the caller unchanged and leave
  // the old family active.
  b.claude->outcome["Create"] = fakes::FakeDriver::Outcome::Error;
  Locked lock = b.app->lock();
  const size_t count = b.app->store().Sessions.size();
  auto cleared = b.flow().clearConversation(lock, f.old, nullptr);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message, "fake driver failure");
  EXPECT_EQ(b.app->store().Sessions.size(), count);
  EXPECT_FALSE(has(f.old, "archivedAt"));
}

TEST(HandoffMessage, PrefaceRuleAndMemo) {
  const Value old = parseObj(R"({"title": "제목"})");
  EXPECT_EQ(handoffMessage(old, "메모\n끝"),
            "이전 대화 「제목」에서 이어서 합니다. 아래는 그 대화의 AI가 쓴 인수인계 메모입니다. "
            "내용을 확인하고 이어서 할 일을 짧게 정리한 뒤, 다음 지시를 기다려 주세요."
            "\n\n---\n\n메모\n끝");
  EXPECT_EQ(jsLen(handoffMessage(parseObj(R"({"title": 5})"), "")), 98);
}

TEST(HandoffMessage, MemoRequestText) {
  const std::vector<std::string> lines = {
      "이 대화를 여기서 마치고 새 대화에서 이어서 하려고 합니다. 새 대화의 AI는 이 대화를 볼 수 "
      "없으니, 그 AI가 바로 이어서 일할 수 있도록 인수인계 메모를 써 주세요. 다음을 빠짐없이 "
      "담아 주세요:",
      "1. 목표, 그리고 사용자가 원하는 방식·선호",
      "2. 지금까지 한 일과 정한 것(이유와 함께)",
      "3. 지금 상태 — 끝난 것, 진행 중인 것, 아직 확인하지 못한 것",
      "4. 다음에 할 일(순서대로)",
      "5. 관련 파일·명령·주소",
      "6. 주의할 점이나 함정",
      "도구는 쓰지 말고, 메모만 답으로 써 주세요."};
  std::string joined;
  // Puts a line break before every line but the first, so the expected text neither starts nor
  // ends with one.
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(kHandoffMemoRequest, joined);
}

TEST(HandoffNotes, TheMemoRunDecides) {
  // The request "r" was sent at 10:00:00.500; messages and runs around it.
  struct Case {
    const char* name;
    // A bare R in the list stands for the shared request below; a list without it brings its own
    // request or none.
    const char* messages;
    const char* runs;
    bool decided;
    const char* memo;
  };
  const char* request = R"({"role":"user","clientId":"r","at":"2026-01-01T10:00:00.500Z"})";
  // Run starts are compared with the request by whole seconds: 10:00:00.1234567 is earlier than
  // 10:00:00.500 but still counts, while 09:59:59.400 belongs to an earlier run. Among the
  // answers, "before" precedes the request, "draft" is overtaken, and the tool text and the empty
  // last answer are passed over, which leaves "memo".
  const Case cases[] = {
      {"no request", R"([{"role":"user","clientId":"other"}])", "[]", false, ""},
      {"no run yet", "[R]", R"([{"startedAt":"2026-01-01T09:59:00Z","endedAt":"x"}])", false, ""},
      {"run under way", "[R]", R"([{"startedAt":"2026-01-01T10:00:00Z"}])", false, ""},
      {"last answer after the request",
       R"([{"role":"assistant","text":"before"},R,{"role":"assistant","text":"draft"},
           {"role":"tool","text":"tool"},{"role":"assistant","text":"memo"},
           {"role":"assistant","text":""}])",
       R"([{"startedAt":"2026-01-01T10:00:00.1234567Z","endedAt":"y","outcome":"completed"}])",
       true, "memo"},
      {"a run started before the request's second", R"([R,{"role":"assistant","text":"memo"}])",
       R"([{"startedAt":"2026-01-01T09:59:59.400Z","endedAt":"y","outcome":"completed"}])", false,
       ""},
      {"stopped", R"([R,{"role":"assistant","text":"half"}])",
       R"([{"startedAt":"2026-01-01T10:00:01Z","endedAt":"y","outcome":"stopped"}])", true, ""},
      {"completed without an answer", R"([R,{"role":"tool","text":"x"}])",
       R"([{"startedAt":"2026-01-01T10:00:01Z","endedAt":"y","outcome":"completed"}])", true, ""},
      {"unreadable request time takes any run",
       R"([{"role":"user","clientId":"r","at":"soon"},{"role":"assistant","text":"memo"}])",
       R"([{"startedAt":"1999-01-01T00:00:00Z","endedAt":"y","outcome":"completed"}])", true,
       "memo"},
  };
  for (const Case& c : cases) {
    std::string list = c.messages;
    // Looks at the character before the R so that one opening a quoted string is left alone.
    // Reading it is within bounds because each list starts with a bracket.
    if (auto at = list.find('R'); at != std::string::npos && list[at - 1] != '"') {
      list.replace(at, 1, request);
    }
    Value conversation = Value::object();
    conversation.set("messages", *parse(list));
    conversation.set("workRuns", *parse(c.runs));
    HandoffNotes notes = handoffNotes(conversation, "r");
    EXPECT_EQ(notes.decided, c.decided) << c.name;
    EXPECT_EQ(notes.memo, c.memo) << c.name;
  }
}

// A bench with the handoff watcher registered as the server registers it.
struct HandoffBench : FlowBench {
  // The list of watchers owns the object; the plain pointer is kept so that tests can call join
  // and Close on it.
  HandoffBench() {
    auto watcher = std::make_unique<Handoffs>(flow());
    handoffs = watcher.get();
    parts.changeWatchers.push_back(std::move(watcher));
  }
  // Runs before the base bench's members are destroyed, so no task is left using them. The lock
  // must be free by then, since a task needs it to finish; tests declare their lock after the
  // bench, so it goes first.
  ~HandoffBench() { handoffs->join(); }

  // Ends the memo run of the conversation's pending request with the outcome and answer.
  void endMemoRun(Locked& lock, const Value& c, const std::string& outcome,
                  const std::string& memo) {
    // Appended after the request, as an answer counts only from there on.
    arr(c, "messages").push(Value::object({{"role", "assistant"}, {"text", memo}}));
    // Replaces earlier runs with a single ended one. Its start is the present time, so it cannot
    // fall in a second before the request.
    c.set("workRuns",
          Value::array({Value::object(
              {{"startedAt", nowISO()}, {"endedAt", nowISO()}, {"outcome", outcome}})}));
    // Must come before the change is announced, because the watcher passes over conversations that
    // are not idle.
    c.set("status", "idle");
    // Runs the watcher at once under the caller's lock: on return the record is already "starting"
    // or "failed", but a task cannot go on until the lock is released.
    app->changed(lock);
  }
  // Takes the lock for each look, so it suits polling, and the caller must not hold the lock.
  std::string status(const Value& c) {
    Locked lock = app->lock();
    return str(obj(c, "handoff"), "status");
  }

  Handoffs* handoffs = nullptr;
};

TEST(Handoff, TheMemoStartsAFreshConversationAndTheFamilyIsArchived) {
  HandoffBench b;
  Family f(b);
  Locked lock = b.app->lock();
  ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
  EXPECT_EQ(str(obj(f.old, "handoff"), "status"), "writing");
  const std::string clientId = str(obj(f.old, "handoff"), "clientId");
  EXPECT_TRUE(clientId.starts_with("handoff:"));
  // The prefix "handoff:" has 8 characters and the part that makes the request unique has 12.
  EXPECT_EQ(clientId.size(), 8u + 12u);
  ASSERT_FALSE(b.claude->calls.empty());
  EXPECT_EQ(b.claude->calls.back().op, "Send");
  EXPECT_EQ(b.claude->calls.back().text, kHandoffMemoRequest);
  EXPECT_EQ(b.claude->calls.back().clientId, clientId);

  b.endMemoRun(lock, f.old, "completed", "the memo");
  // The finishing task is waiting for this lock; without the release the record would stay
  // "starting".
  lock.unlock();
  ASSERT_TRUE(testing::eventually([&] { return b.status(f.old) == "done"; }));
  lock.lock();
  Value record = obj(f.old, "handoff");
  Value fresh = b.app->store().find(str(record, "to"));
  ASSERT_TRUE(fresh.isObject());
  lock.unlock();
  f.expectFresh(fresh, "continuedFrom");
  EXPECT_FALSE(has(record, "archiveError"));
  EXPECT_TRUE(has(record, "doneAt"));
  // Running, because its first message has already been sent to the agent.
  EXPECT_EQ(str(fresh, "status"), "running");
  std::vector<Value> sent = objs(fresh, "messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(str(sent[0], "text"), handoffMessage(f.old, "the memo"));
  // A prefix different from the memo request's keeps the two messages of one handoff apart.
  EXPECT_TRUE(str(sent[0], "clientId").starts_with("handoff-notes:"));
  EXPECT_TRUE(has(f.old, "archivedAt"));
  EXPECT_EQ(str(f.child, "archiveBatch"), str(f.old, "archiveBatch"));
}

TEST(Handoff, FailuresEndTheRecordWithTheirText) {
  struct Case {
    const char* name;
    const char* outcome;
    std::string memo;
    std::string error;
  };
  // The last memo has 20000 - 98 - 8 + 1 = 19895 characters. With the fixed 98 and the 8 of the
  // title set below, the first message comes to 20001, one over the limit, so the memo is accepted
  // but sending it fails.
  const Case cases[] = {
      {"stopped memo run", "stopped", "half", std::string(kHandoffNoMemo)},
      {"no answer", "completed", "", std::string(kHandoffNoMemo)},
      {"first message too long", "completed", std::string(20000 - 98 - 8 + 1, 'm'),
       std::string(kHandoffStartFailed) + std::string(kMessageInvalid)},
  };
  for (const Case& c : cases) {
    HandoffBench b;
    Family f(b);
    Locked lock = b.app->lock();
    // Exactly eight characters, as the length in the table assumes, and set before the handoff
    // because the title goes into the message.
    f.old.set("title", "12345678");
    ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
    b.endMemoRun(lock, f.old, c.outcome, c.memo);
    lock.unlock();
    ASSERT_TRUE(testing::eventually([&] { return b.status(f.old) == "failed"; })) << c.name;
    // The first two cases fail in the watcher and the third in its task; joining makes sure that
    // task is over before the store is examined.
    b.handoffs->join();
    lock.lock();
    EXPECT_EQ(str(obj(f.old, "handoff"), "error"), c.error) << c.name;
    EXPECT_FALSE(has(f.old, "archivedAt")) << c.name;
    lock.unlock();
    // In the length case a fresh conversation had been made before its message was refused, so it
    // must have been removed again.
    EXPECT_TRUE(f.madeFrom("continuedFrom").empty()) << c.name;
  }
}

TEST(Handoff, RefusedRequests) {
  struct Case {
    const char* name;
    const char* extra;
    std::string_view error;
  };
  const Case cases[] = {
      {"helper", R"({"kind": "agent"})", kHandoffHelper},
      {"running", R"({"status": "running"})", kRemovedWorking},
      {"no session", R"({"providerId": ""})", kHandoffNothing},
  };
  for (const Case& c : cases) {
    // The plain bench without the watcher is enough, since a refused request leaves no record to
    // follow.
    FlowBench b;
    Family f(b);
    Locked lock = b.app->lock();
    assign(f.old, parseObj(c.extra));
    auto r = b.flow().startHandoff(lock, f.old, "", nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message, c.error) << c.name;
    // A record written before the refusal would look like a handoff waiting for a memo that nobody
    // asked for.
    EXPECT_FALSE(has(f.old, "handoff")) << c.name;
  }
}

// A second request accepted before the first one's task got the lock replaces the record:
// the first task then makes nothing, and the second request's record stays as it is.
TEST(Handoff, AReplacedRecordIsLeftToItsOwnRequest) {
  HandoffBench b;
  Family f(b);
  Locked lock = b.app->lock();
  ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
  // The lock stays held from here to the second request, so the first task exists but cannot yet
  // have checked its record.
  b.endMemoRun(lock, f.old, "completed", "first memo");
  ASSERT_EQ(str(obj(f.old, "handoff"), "status"), "starting");
  // Accepted although the record says "starting", because no task has passed its record check; the
  // next test shows the refusal once one has.
  ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
  const std::string second = str(obj(f.old, "handoff"), "clientId");
  lock.unlock();
  // The first task now finds another clientId in the record and ends, so after the join any effect
  // it had would be visible.
  b.handoffs->join();
  lock.lock();
  EXPECT_EQ(str(obj(f.old, "handoff"), "status"), "writing");
  EXPECT_EQ(str(obj(f.old, "handoff"), "clientId"), second);
  EXPECT_FALSE(has(f.old, "archivedAt"));
  lock.unlock();
  EXPECT_TRUE(f.madeFrom("continuedFrom").empty());
}

// While the task makes the fresh conversation, a new request is refused and the record in
// progress is kept.
TEST(Handoff, ARequestWhileTheFreshStartRunsIsRefused) {
  HandoffBench b;
  Family f(b);
  Result<> during;
  b.claude->during["Send"] = [&](Locked& lock, const Value& c) {
    // The memo request is a Send too, but on the old conversation; this condition waits for the
    // fresh one's first message.
    if (str(c, "continuedFrom") == str(f.old, "id")) {
      during = b.flow().startHandoff(lock, f.old, "", nullptr);
    }
  };
  Locked lock = b.app->lock();
  ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
  b.endMemoRun(lock, f.old, "completed", "memo");
  lock.unlock();
  ASSERT_TRUE(testing::eventually([&] { return b.status(f.old) == "done"; }));
  // A default result is a success, so this also proves that the hook ran.
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(f.madeFrom("continuedFrom").size(), 1u);
}

// A stop while the task makes the fresh conversation (its driver step, or the send of its
// first message): the stop takes the fresh conversation out before the last save and fails
// the record, and the task then changes nothing.
TEST(Handoff, AStopWhileTheFreshConversationStartsLeavesNoneBehind) {
  // The two driver steps in which the lock may be released: making the agent session and sending
  // the first message.
  for (const char* op : {"Create", "Send"}) {
    HandoffBench b;
    Family f(b);
    b.claude->during[op] = [&](Locked& lock, const Value&) {
      // Closes only once the fresh record is in the store, which skips the Send of the memo
      // request. The hook already has the lock, hence the overload that takes it.
      if (!f.madeFrom("continuedFrom", lock).empty()) b.handoffs->Close(lock);
    };
    Locked lock = b.app->lock();
    ASSERT_TRUE(b.flow().startHandoff(lock, f.old, "", nullptr));
    b.endMemoRun(lock, f.old, "completed", "the memo");
    lock.unlock();
    ASSERT_TRUE(testing::eventually([&] { return b.status(f.old) == "failed"; })) << op;
    // The stop itself sets the record to "failed", possibly while the task is still returning from
    // the driver; the join lets the checks below also catch anything the task might do afterwards.
    b.handoffs->join();
    lock.lock();
    EXPECT_EQ(str(obj(f.old, "handoff"), "error"), kHandoffInterrupted) << op;
    EXPECT_FALSE(has(obj(f.old, "handoff"), "to")) << op;
    EXPECT_FALSE(has(f.old, "archivedAt")) << op;
    EXPECT_TRUE(f.madeFrom("continuedFrom", lock).empty()) << op;
    // Reads the file as well as the store: a fresh conversation saved before the stop would
    // otherwise come back at the next load.
    const std::string saved = testing::readText(b.dir.file("data/state.json"));
    EXPECT_EQ(saved.find("continuedFrom"), std::string::npos) << op;
  }
}

TEST(Handoff, ARecordLeftStartingByAStopFailsAtTheNextLoad) {
  testing::TempDir dir;
  testing::writeText(dir.file("state.json"), R"({"version":1,"devices":[],"sessions":[
    {"id":"a","status":"idle","handoff":{"status":"starting","clientId":"handoff:x"}},
    {"id":"b","status":"idle","handoff":{"status":"writing","clientId":"handoff:y"}}]})");
  // Declared before the store, which is given its address, so that it outlives the store.
  TimerQueue timers;
  StoreOptions o;
  o.timers = &timers;
  o.log = [](std::string_view) {};
  // The repairs run while the store loads, so the first record is already "failed" when the store
  // is handed back.
  o.repairs = flowLoadRepairs({});
  auto store = Store::NewStore(dir.path(), std::move(o));
  ASSERT_TRUE(store) << store.error().Message;
  Value starting = obj((*store)->Sessions.at(0), "handoff");
  EXPECT_EQ(str(starting, "status"), "failed");
  EXPECT_EQ(str(starting, "error"), kHandoffInterrupted);
  // A memo run that was cut short is decided by the watcher as any other run.
  EXPECT_EQ(str(obj((*store)->Sessions.at(1), "handoff"), "status"), "writing");
  timers.stop();
}

}  // namespace
}  // namespace brevant
