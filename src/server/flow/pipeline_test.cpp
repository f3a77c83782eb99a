/*
 * Drives the message pipeline against fake drivers and checks what it leaves in the conversation,
 * what the drivers were called with and which error comes back. Two tables cover the roads of
 * Submit and the rules of validate; the other tests follow single behaviours such as repeats,
 * failures, checks and cancelling. Each test builds a FlowBench and holds the app lock while it
 * touches a conversation. The two tests with a sender thread give the lock up, because the
 * pipeline's wait for a stopped turn can end only when another thread gets in.
 */
#include "server/flow/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/text.h"
#include "server/flow/queue.h"
#include "support/app_test_access.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::field;
using testing::FlowBench;
using Outcome = fakes::FakeDriver::Outcome;
using namespace std::chrono_literals;

Value input(const std::string& json) { return parseObj(json); }

// Every mode against every kind of conversation state the road depends on.
TEST(Pipeline, SubmitTable) {
  // One row sets the conversation's state and the fake driver's behaviour, then names the error,
  // the driver calls in order, the counts of user messages and queue entries, and the final
  // status.
  struct Case {
    std::string name;
    std::string mode;  // JSON value of "mode", or empty for none
    std::string status;
    std::string provider;
    std::string turnId;
    // What the fake driver answers to a Steer; it has no effect in rows that never reach one.
    Outcome steer;
    bool stopEndsTurn;  // the driver's Stop brings the conversation to "idle" at once
    std::string error;
    std::string ops;
    size_t userMessages;
    size_t queued;
    std::string statusAfter;
  };
  // In the row that waits in vain the status is "running" without a turn id, so the steer is
  // skipped and Stop is called. Nothing sets the status to "idle", so after 30 ms the
  // still-stopping error comes back with no message stored.
  const Case cases[] = {
      {"send to an idle agent", R"("send")", "idle", "claude", "", Outcome::Ok, false, "", "Send",
       1, 0, "running"},
      {"no mode is send", "", "idle", "codex", "", Outcome::Ok, false, "", "Send", 1, 0, "running"},
      {"a mode that is no text is send", "7", "idle", "claude", "", Outcome::Ok, false, "", "Send",
       1, 0, "running"},
      {"send while the agent works", R"("send")", "running", "claude", "", Outcome::Ok, false,
       "작업 중에는 지금 보내기 또는 대기열을 사용해 주세요.", "", 0, 0, "running"},
      {"send while an approval waits", R"("send")", "approval", "codex", "t1", Outcome::Ok, false,
       "작업 중에는 지금 보내기 또는 대기열을 사용해 주세요.", "", 0, 0, "approval"},
      {"queue while the agent works", R"("queue")", "running", "claude", "", Outcome::Ok, false, "",
       "", 0, 1, "running"},
      {"now on an idle agent is a plain send", R"("now")", "idle", "codex", "", Outcome::Ok, false,
       "", "Send", 1, 0, "running"},
      {"now on a running Claude turn steers", R"("now")", "running", "claude", "", Outcome::Ok,
       false, "", "Steer", 1, 0, "running"},
      {"now on a running Codex turn steers", R"("now")", "running", "codex", "t1", Outcome::Ok,
       false, "", "Steer", 1, 0, "running"},
      {"now on a turn that cannot take it stops and sends", R"("now")", "running", "claude", "",
       Outcome::CannotSteer, true, "", "Steer,Stop,Send", 1, 0, "running"},
      {"now while an approval waits stops and sends", R"("now")", "approval", "claude", "",
       Outcome::Ok, true, "", "Stop,Send", 1, 0, "running"},
      {"now on a Codex run without a turn id waits for the stop in vain", R"("now")", "running",
       "codex", "", Outcome::Ok, false, "중단을 기다리고 있습니다. 잠시 후 다시 보내 주세요.",
       "Stop", 0, 0, "running"},
      {"a failing steer answers its error", R"("now")", "running", "claude", "", Outcome::Error,
       false, "fake driver failure", "Steer", 0, 0, "running"},
      {"an unknown mode", R"("later")", "idle", "claude", "", Outcome::Ok, false,
       "전송 방식을 확인해 주세요.", "", 0, 0, "idle"},
  };
  FlowOptions options = testing::fastFlow();
  options.stopWait = 30ms;  // the case that waits in vain gives up after this
  // One bench serves all rows, which is why each row resets its driver and works on a conversation
  // of its own.
  FlowBench t(options);
  for (const Case& c : cases) {
    Locked lock = t.app->lock();
    auto& driver = t.driver(c.provider);
    // Outcomes and hooks left by an earlier row would otherwise change this one, for example a
    // Stop that ends the turn.
    driver.outcome.clear();
    driver.outcome["Steer"] = c.steer;
    driver.during.clear();
    if (c.stopEndsTurn) {
      driver.during["Stop"] = [](Locked&, const Value& conversation) {
        conversation.set("status", "idle");
      };
    }
    Value conversation = t.conversation(lock, c.provider);
    conversation.set("status", c.status);
    if (!c.turnId.empty()) conversation.set("turnId", c.turnId);
    // The blanks around the text show which road was taken, since only the send trims them.
    std::string json = R"({"text":"  hello  ","clientId":"c-1")";
    // The mode is pasted in as raw JSON, so a row can pass the number 7 as well as a quoted text.
    if (!c.mode.empty()) json += R"(,"mode":)" + c.mode;
    json += "}";

    auto r = t.flow().Submit(lock, conversation, input(json), "D1", nullptr);
    EXPECT_EQ(r ? "" : r.error().Message, c.error) << c.name;
    // The order matters here: "Steer,Stop,Send" proves that the steer was tried before the turn
    // was stopped.
    EXPECT_EQ(t.ops(c.provider, conversation), c.ops) << c.name;
    std::vector<Value> users;
    for (const Value& m : messages(conversation)) {
      if (str(m, "role") == "user") users.push_back(m);
    }
    EXPECT_EQ(users.size(), c.userMessages) << c.name;
    if (!users.empty()) {
      EXPECT_EQ(str(users[0], "clientId"), "c-1") << c.name;
      // A steer passes the text unchanged; a send trims it.
      EXPECT_EQ(str(users[0], "text"), c.ops == "Steer" ? "  hello  " : "hello") << c.name;
    }
    EXPECT_EQ(objs(conversation, "queue").size(), c.queued) << c.name;
    EXPECT_EQ(str(conversation, "status"), c.statusAfter) << c.name;
    // Both marks must be gone after each row, including those that end in an error; a leftover
    // busy mark would refuse the next action on the conversation.
    EXPECT_TRUE(AppTestAccess::pending(*t.app).empty()) << c.name;
    EXPECT_TRUE(AppTestAccess::busy(*t.app).empty()) << c.name;
  }
}

TEST(Pipeline, AQueuedMessageKeepsWhatTheCallerSent) {
  FlowBench t;
  Locked lock = t.app->lock();
  // A running turn keeps the new entry waiting in the queue, where the test can look at it.
  Value conversation = t.conversation(lock, "codex", R"({"status":"running"})");
  std::string file = t.attachment(lock, conversation, "notes.txt");
  Value in = input(R"({"text":" look ","clientId":"q-1","mode":"queue",
                       "skill":{"name":"lint","path":"/s/lint"}})");
  in.set("attachments", Value::array({file}));
  ASSERT_TRUE(t.flow().Submit(lock, conversation, in, "D7", nullptr));
  Value entry = objs(conversation, "queue").at(0);
  EXPECT_EQ(str(entry, "id"), "q-1");
  // The blanks survive, because queueing stores the text as it came.
  EXPECT_EQ(str(entry, "text"), " look ");
  EXPECT_EQ(entry.get("attachments"), Value::array({file}));
  EXPECT_EQ(str(entry, "deviceId"), "D7");
  EXPECT_EQ(str(entry, "status"), "waiting");
  EXPECT_EQ(str(obj(entry, "skill"), "name"), "lint");
  EXPECT_TRUE(parseISO(str(entry, "at")).has_value());
  // The queue was written at once.
  Value saved = parseObj(testing::readText(t.dir.file("data/state.json")));
  EXPECT_EQ(str(objs(objs(saved, "sessions").at(0), "queue").at(0), "id"), "q-1");
}

TEST(Pipeline, ARepeatedClientIdIsAnsweredAsSuccessInEveryMode) {
  FlowBench t;
  Locked lock = t.app->lock();
  // One id is already in a stored message and the other in a waiting queue entry, so both halves
  // of the repeat test in Submit are used.
  Value conversation = t.conversation(lock, "claude", R"({"status":"idle",
      "messages":[{"id":"m1","role":"user","text":"a","clientId":"sent"}],
      "queue":[{"id":"waits","text":"b","attachments":[],"status":"waiting"}]})");
  // The conversation is idle, so the pause keeps the waiting entry from being sent on its own.
  conversation.set("queuePaused", true);
  // Three modes with two ids make six submits, each of which must succeed without adding or
  // sending anything.
  for (std::string mode : {"send", "queue", "now"}) {
    for (std::string id : {"sent", "waits"}) {
      auto r = t.flow().Submit(
          lock, conversation,
          input(R"({"text":"again","clientId":")" + id + R"(","mode":")" + mode + "\"}"), "D1",
          nullptr);
      EXPECT_TRUE(r) << mode << " " << id;
    }
  }
  EXPECT_EQ(messages(conversation).size(), 1u);
  EXPECT_EQ(objs(conversation, "queue").size(), 1u);
  EXPECT_EQ(str(conversation, "status"), "idle");
  // An idle conversation would accept a "send", so a repeat that slipped through would show up as
  // a call here.
  EXPECT_TRUE(t.claude->calls.empty());
}

// Calls validate directly, so no row stores a message or reaches a driver, and several rows can
// share one conversation.
TEST(Pipeline, ValidationTable) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value claude = t.conversation(lock, "claude");
  Value codex = t.conversation(lock, "codex");
  Value helper = t.conversation(lock, "claude", R"({"kind":"agent"})");
  Value archived = t.conversation(lock, "claude", R"({"archivedAt":"2026-01-01T00:00:00.000Z"})");
  Value emptyArchive = t.conversation(lock, "claude", R"({"archivedAt":""})");
  Value trashed = t.conversation(lock, "claude", R"({"deletedAt":"2026-01-01T00:00:00.000Z"})");
  // Added to the same conversation that the row with the file uses.
  std::string file = t.attachment(lock, claude, "a.txt");
  const std::string text20000(20000, 'x');
  // 19,999 units of text and one emoji (two units) are one too many.
  const std::string emojiOver = std::string(19999, 'x') + "\xF0\x9F\x98\x80";
  // The longest client id that passes; its row has a partner with one unit more, which is refused.
  const std::string id100(100, 'i');

  struct Case {
    std::string name;
    Value conversation;
    Value input;
    std::string error;
  };
  // Copies of a Value share their content, so the rows pass in base.clone(). Setting a key on base
  // itself would change the input of the other rows.
  auto with = [](Value v, std::string_view key, Value x) {
    v.set(key, std::move(x));
    return v;
  };
  Value base = input(R"({"text":"hi","clientId":"c"})");
  // Limits are tried from both sides where it matters: 20,000 units of text pass, while 19,999 and
  // an emoji make 20,001 and fail. A skill name of 201 units is one over its limit.
  const Case cases[] = {
      {"a plain message", claude, base, ""},
      {"an archived conversation", archived, base, "보관한 대화는 먼저 복원해 주세요."},
      {"an empty archive mark is no mark", emptyArchive, base, ""},
      {"the older trash mark", trashed, base, "보관한 대화는 먼저 복원해 주세요."},
      {"an agent conversation", helper, base, "원래 대화에서 메시지를 보내 주세요."},
      {"an unknown attachment", claude, with(base.clone(), "attachments", Value::array({"nope"})),
       "첨부 파일을 찾을 수 없습니다. 다시 첨부해 주세요."},
      {"a skill on Claude", claude,
       with(base.clone(), "skill", input(R"({"name":"a","path":"/p"})")),
       "스킬을 목록에서 다시 선택해 주세요."},
      {"a skill null is none", claude, with(base.clone(), "skill", Value()), ""},
      {"a Codex skill", codex, with(base.clone(), "skill", input(R"({"name":"a","path":"/p"})")),
       ""},
      {"a skill name too long", codex,
       with(base.clone(), "skill",
            Value::object({{"name", std::string(201, 'n')}, {"path", "/p"}})),
       "스킬을 목록에서 다시 선택해 주세요."},
      {"a skill that is no object", codex, with(base.clone(), "skill", "lint"),
       "스킬을 목록에서 다시 선택해 주세요."},
      {"20,000 units", claude, with(base.clone(), "text", text20000), ""},
      {"an emoji counts two", claude, with(base.clone(), "text", emojiOver),
       "메시지 내용을 확인해 주세요."},
      {"blank text", claude, with(base.clone(), "text", " \n "), "메시지 내용을 확인해 주세요."},
      {"blank text with an attachment", claude,
       with(with(base.clone(), "text", " "), "attachments", Value::array({file})), ""},
      {"text that is no text", claude, with(base.clone(), "text", 5),
       "메시지 내용을 확인해 주세요."},
      {"a client id of 100 units", claude, with(base.clone(), "clientId", id100), ""},
      {"a client id of 101 units", claude, with(base.clone(), "clientId", id100 + "i"),
       "메시지 내용을 확인해 주세요."},
      {"an empty client id", claude, with(base.clone(), "clientId", ""),
       "메시지 내용을 확인해 주세요."},
  };
  for (const Case& c : cases) {
    auto r = t.flow().validate(lock, c.conversation, c.input);
    EXPECT_EQ(r ? "" : r.error().Message, c.error) << c.name;
  }
}

// Goes through Submit with no mode, which means "send", so deliver handles both messages.
TEST(Pipeline, DeliverStoresTheMessageNamesTheConversationAndSetsAPlanAside) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value conversation = t.conversation(lock, "claude", R"({"plan":{"status":"ready"}})");
  std::string file = t.attachment(lock, conversation, "notes.txt");
  // 40 units on the first line, a second line after it.
  const std::string first = "가나다라마바사아자차카타파하 first line that is long";
  // The leading newline and blank and the last newline are trimmed away, while the newline between
  // the two lines stays. The title is then taken from the first line of the trimmed text.
  Value in = Value::object({{"text", "\n " + first + "\nsecond\n"},
                            {"clientId", "c1"},
                            {"attachments", Value::array({file})},
                            {"from", input(R"({"sessionId":"S","title":"child"})")}});
  ASSERT_TRUE(t.flow().Submit(lock, conversation, in, "D1", nullptr));

  EXPECT_EQ(str(conversation, "title"), jsSlice(first, 0, 36));
  // The first line is longer than the limit, so the title is cut to exactly 36 units.
  EXPECT_EQ(jsLen(str(conversation, "title")), 36);
  // The plan was "ready" before the send; deliver marks it dismissed and keeps the card.
  EXPECT_EQ(str(obj(conversation, "plan"), "status"), "dismissed");
  EXPECT_EQ(str(conversation, "status"), "running");
  Value message = messages(conversation).at(0);
  EXPECT_EQ(str(message, "text"), first + "\nsecond");
  EXPECT_EQ(str(obj(message, "from"), "sessionId"), "S");
  ASSERT_EQ(arr(message, "attachments").size(), 1u);
  // The stored record must not carry the path that the driver receives.
  EXPECT_FALSE(arr(message, "attachments").at(0).contains("path"));
  // The driver gets the attachment note with the file's path, and the records with paths.
  const auto& call = t.claude->calls.at(0);
  EXPECT_EQ(call.attachments, 1u);
  EXPECT_NE(call.text.find("사용자가 이 메시지에 첨부한 참고 자료입니다."), std::string::npos);
  EXPECT_NE(call.text.find("notes.txt"), std::string::npos);

  // A named conversation keeps its name; a blank text with a file gets the fixed text.
  conversation.set("status", "idle");
  // Two blanks trim to an empty text, which validate allows because a file is attached.
  Value blank =
      Value::object({{"text", "  "}, {"clientId", "c2"}, {"attachments", Value::array({file})}});
  ASSERT_TRUE(t.flow().Submit(lock, conversation, blank, "D1", nullptr));
  EXPECT_EQ(str(conversation, "title"), jsSlice(first, 0, 36));
  EXPECT_EQ(str(messages(conversation).at(1), "text"), "첨부한 자료를 확인해 주세요.");
}

TEST(Pipeline, AFailedSendLeavesTheConversationIdleWithTheQueuePaused) {
  FlowBench t;
  Locked lock = t.app->lock();
  // Makes the Send fail after deliver has stored the user message.
  t.claude->outcome["Send"] = Outcome::Error;
  Value conversation = t.conversation(lock);
  auto r =
      t.flow().Submit(lock, conversation, input(R"({"text":"go","clientId":"c1"})"), "D1", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "fake driver failure");
  EXPECT_EQ(str(conversation, "status"), "idle");
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  EXPECT_EQ(str(conversation, "workOutcome"), "failed");
  std::vector<Value> list = messages(conversation);
  // The failed message is kept, and sendFailed adds the error after it as a system message.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(field(list, "role"), (std::vector<std::string>{"user", "system"}));
  EXPECT_EQ(str(list[1], "text"), "fake driver failure");

  // When the last run was being stopped, the outcome is "interrupted".
  conversation.set("workRuns", parse(R"([{"startedAt":"x","stopRequested":true}])").value());
  // A new client id is needed, since "c1" is stored and would be answered as a repeat. The paused
  // queue does not hold back a direct send.
  ASSERT_FALSE(t.flow().Submit(lock, conversation, input(R"({"text":"go","clientId":"c2"})"), "D1",
                               nullptr));
  EXPECT_EQ(str(conversation, "workOutcome"), "interrupted");
}

TEST(Pipeline, TheCallersCheckRunsFirstAndAfterTheDriversWaits) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value conversation = t.conversation(lock);
  int checks = 0;
  bool allowed = false;
  // Counts its calls, so the test can tell at which step the pipeline gave up.
  Check check = [&]() -> Result<> {
    ++checks;
    if (!allowed) return fail(ErrorKind::Unauthenticated, "device gone");
    return {};
  };
  auto r =
      t.flow().Submit(lock, conversation, input(R"({"text":"x","clientId":"c"})"), "D1", check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Unauthenticated);
  // A single call shows that Submit returned at the first refusal, before validation or the
  // driver.
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(messages(conversation).empty());

  // Revoked by the time the driver checks again: the check's refusal is the send's failure,
  // shown in the conversation after the stored message.
  checks = 0;
  int allowedChecks = 2;  // the caller's own first check and the one before storing
  // Calls one and two pass, in Submit and at the start of deliver. The third comes from the driver
  // during Send, after the message is stored, and is refused.
  Check revoked = [&]() -> Result<> {
    if (++checks > allowedChecks) return fail(ErrorKind::Unauthenticated, "device gone");
    return {};
  };
  // The same client id works again because the first attempt stored no message.
  auto late =
      t.flow().Submit(lock, conversation, input(R"({"text":"x","clientId":"c"})"), "D1", revoked);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Kind, ErrorKind::Unauthenticated);
  // The system message comes from sendFailed, which treats the refusal like any other failure of
  // Send.
  EXPECT_EQ(field(messages(conversation), "role"), (std::vector<std::string>{"user", "system"}));
  EXPECT_EQ(str(conversation, "status"), "idle");
  (void)allowed;
}

TEST(Pipeline, AnotherActionOnTheConversationIsRefusedWith409) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value conversation = t.conversation(lock);
  // Puts the busy mark in by hand, as if another action on this conversation were still running.
  AppTestAccess::busy(*t.app).insert(str(conversation, "id"));
  auto r =
      t.flow().Submit(lock, conversation, input(R"({"text":"x","clientId":"c"})"), "D1", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(r.error().Message, "앞선 요청을 처리 중입니다.");
  // The refusal comes before sendAction runs, so nothing is stored.
  EXPECT_TRUE(messages(conversation).empty());
  // The queue needs no mark.
  EXPECT_TRUE(t.flow().Submit(
      lock, conversation, input(R"({"text":"x","clientId":"q","mode":"queue"})"), "D1", nullptr));
}

// "now" on a turn that cannot take the message: the turn is stopped, the pipeline waits with
// the lock released until the driver reports "idle", then sends.
// A driver without steering is stopped and sent to afresh, like a turn that refuses a steer.
TEST(Pipeline, NowOnADriverThatCannotSteerStopsAndSends) {
  FlowBench t;
  Locked lock = t.app->lock();
  // Without the steering ability abilityOf gives null, so no Steer appears among the calls.
  t.claude->steers = false;
  // The turn ends inside Stop itself, so the wait loop finds the conversation idle and never
  // sleeps.
  t.claude->during["Stop"] = [](Locked&, const Value& c) { c.set("status", "idle"); };
  Value conversation = t.conversation(lock, "claude", R"({"status":"running"})");
  auto sent =
      t.flow().Submit(lock, conversation,
                      input(R"({"text":"instead","clientId":"n1","mode":"now"})"), "D1", nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message;
  EXPECT_EQ(t.ops("claude", conversation), "Stop,Send");
}

TEST(Pipeline, NowStopsWaitsWithTheLockReleasedAndSends) {
  FlowBench t;
  // Declared outside the locked block because the sender thread and the polling below both work on
  // this conversation.
  Value conversation;
  {
    Locked lock = t.app->lock();
    conversation = t.conversation(lock, "claude", R"({"status":"running"})");
    t.claude->outcome["Steer"] = Outcome::CannotSteer;
    // Stop only moves the status to "stopping", which is not idle, so the pipeline has to wait for
    // someone else to finish the turn.
    t.claude->during["Stop"] = [](Locked&, const Value& c) { c.set("status", "stopping"); };
  }
  Result<> result;
  // The sender takes the lock itself. Submit then blocks in its wait loop until the main thread
  // changes the status.
  std::thread sender([&] {
    Locked lock = t.app->lock();
    result =
        t.flow().Submit(lock, conversation,
                        input(R"({"text":"instead","clientId":"n1","mode":"now"})"), "D1", nullptr);
  });
  // The driver ends the turn later, which it can only do while the pipeline waits unlocked.
  ASSERT_TRUE(testing::eventually([&] {
    Locked lock = testing::LockedForTests::tryLock(*t.app);
    // The status is read only when the lock was obtained; otherwise this round gives up and
    // eventually tries again.
    if (!lock.owns_lock() || str(conversation, "status") != "stopping") return false;
    EXPECT_TRUE(messages(conversation).empty());  // nothing stored while it waits
    // The pending entry is what a stop action needs to cancel the send, so it must exist for the
    // whole wait.
    EXPECT_TRUE(AppTestAccess::pending(*t.app).contains(str(conversation, "id")));
    conversation.set("status", "idle");
    return true;
  }));
  // The sender writes result, so it must have finished before the result is read.
  sender.join();
  ASSERT_TRUE(result) << result.error().Message;
  Locked lock = t.app->lock();
  EXPECT_EQ(t.ops("claude", conversation), "Steer,Stop,Send");
  EXPECT_EQ(str(messages(conversation).at(0), "text"), "instead");
}

// The stop action while a "now" waits: the send ends without storing anything.
TEST(Pipeline, AStopWhileNowWaitsEndsTheSend) {
  FlowBench t;
  Value conversation;
  {
    Locked lock = t.app->lock();
    // An approval is neither running nor idle, so "now" skips the steer and goes straight to Stop.
    conversation = t.conversation(lock, "claude", R"({"status":"approval"})");
    t.claude->during["Stop"] = [](Locked&, const Value& c) { c.set("status", "stopping"); };
  }
  Result<> result;
  std::thread sender([&] {
    Locked lock = t.app->lock();
    result = t.flow().Submit(lock, conversation,
                             input(R"({"text":"x","clientId":"n1","mode":"now"})"), "D1", nullptr);
  });
  ASSERT_TRUE(testing::eventually([&] {
    Locked lock = testing::LockedForTests::tryLock(*t.app);
    // A pending entry shows that the sender is inside its operation; cancelling before that would
    // have nothing to act on.
    if (!lock.owns_lock() || !AppTestAccess::pending(*t.app).contains(str(conversation, "id")))
      return false;
    // What the stop action does: pause the queue, cancel the pending operation.
    t.flow().Pause(lock, conversation);
    // The status stays at "stopping", so it is the next authorize in the wait loop that ends the
    // send, not an idle turn.
    t.app->cancelOperation(lock, str(conversation, "id"));
    return true;
  }));
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message, "작업을 시작하기 전에 중단했습니다.");
  Locked lock = t.app->lock();
  // The message would have been stored by deliver, which is not reached.
  EXPECT_TRUE(messages(conversation).empty());
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  // A cancelled operation must clear its entry as well.
  EXPECT_TRUE(AppTestAccess::pending(*t.app).empty());
}

// Uses operation directly, with no caller check, to look at the pending entry from inside the
// action.
TEST(Pipeline, OperationReplacesAndRemovesOnlyItsOwnPendingEntry) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value conversation = t.conversation(lock);
  const std::string id = str(conversation, "id");
  auto r = t.flow().operation(lock, conversation, nullptr, [&](const Authorize& outer) {
    // Keeps the outer entry for comparison with the one that the nested operation puts under the
    // same id.
    auto mine = AppTestAccess::pending(*t.app).at(id);
    // A nested operation replaces the entry; the outer one then leaves it alone.
    auto inner = t.flow().operation(lock, conversation, nullptr, [&](const Authorize&) {
      EXPECT_NE(AppTestAccess::pending(*t.app).at(id), mine);
      return Result<>();
    });
    EXPECT_TRUE(inner);
    // The inner operation has removed its own entry, and the outer one is not put back.
    EXPECT_FALSE(AppTestAccess::pending(*t.app).contains(id));
    // Archiving in the middle of the action shows that the check looks at the conversation afresh
    // each time: it was active when the operation began, yet outer() now refuses.
    conversation.set("archivedAt", "2026-01-01T00:00:00.000Z");
    return outer();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "보관한 대화는 먼저 복원해 주세요.");
}

TEST(Pipeline, HasClientMessage) {
  // The bare number 5 checks that a list item that is no object does not break the scan.
  Value conversation = parseObj(R"({"messages":[{"clientId":"a"},{"text":"no id"},5]})");
  EXPECT_TRUE(hasClientMessage(conversation, "a"));
  EXPECT_FALSE(hasClientMessage(conversation, "b"));
  EXPECT_TRUE(hasClientMessage(conversation, ""));  // a message without one counts as ""
}

}  // namespace
}  // namespace brevant
