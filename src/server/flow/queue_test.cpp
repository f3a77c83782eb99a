/*
 * Checks how queued messages are accepted, ordered, sent, held back, edited and failed, against a
 * `FlowBench` whose fake drivers record the calls they get. The scheduler tests set up
 * conversation records under the lock, release it so that a pass can run, and poll with
 * `eventually` until the recorded calls or the record show the result. Other tests call
 * `dispatch`, `SendQueuedNow` or `UpdateQueue` with the lock held and look at the outcome at once.
 * To show that something was not sent, a second conversation, the witness, gets an entry through
 * `passWith`, and the sends are counted after that entry has gone. The small functions of queue.h
 * are also tried on plain parsed values without a bench.
 */
#include "server/flow/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/core/conversation.h"
#include "server/flow/pipeline.h"
#include "support/app_test_access.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::eventually;
using testing::field;
using testing::FlowBench;
using Outcome = fakes::FakeDriver::Outcome;
using namespace std::chrono_literals;

Value input(const std::string& json) { return parseObj(json); }

// The driver ends every turn at once, so the next queued message may follow.
void turnsEndAtOnce(fakes::FakeDriver& driver) {
  // A send leaves the conversation "running", and its queue is sent from only while it is "idle".
  // Without this hook the first send of a conversation would also be its last.
  driver.during["Send"] = [](Locked&, const Value& c) { c.set("status", "idle"); };
}

// Under the lock: the texts the driver was sent for the conversation, in order.
std::vector<std::string> sentTexts(FlowBench& t, const std::string& provider,
                                   const std::string& id) {
  // The lock is taken here, so the tests call this and the helpers built on it outside their own
  // lock scopes.
  Locked lock = t.app->lock();
  std::vector<std::string> out;
  for (const auto& call : t.driver(provider).calls) {
    // One driver serves several conversations, the witness among them, so the id is compared as
    // well. A "Steer" is not counted as a send.
    if (call.op == "Send" && call.conversationId == id) out.push_back(call.text);
  }
  return out;
}

size_t sends(FlowBench& t, const std::string& provider, const std::string& id) {
  return sentTexts(t, provider, id).size();
}

// The same for a conversation record, whose id is read under the lock.
std::vector<std::string> sentTexts(FlowBench& t, const std::string& provider,
                                   const Value& conversation) {
  std::string id;
  {
    // The scope ends before the other overload is called, because that one takes the lock itself.
    Locked lock = t.app->lock();
    id = str(conversation, "id");
  }
  return sentTexts(t, provider, id);
}
size_t sends(FlowBench& t, const std::string& provider, const Value& conversation) {
  return sentTexts(t, provider, conversation).size();
}

// Queues one entry for the witness conversation and waits until it was sent: the pass that
// sent it looked at every other conversation as it is now.
void passWith(FlowBench& t, const Value& witness, const std::string& clientId) {
  {
    Locked lock = t.app->lock();
    // The client id must be new to the witness: the wait below looks for a message with that id,
    // and an older one would end it before any pass had run.
    ASSERT_TRUE(t.flow().Submit(
        lock, witness, input(R"({"text":"w","mode":"queue","clientId":")" + clientId + "\"}"), "D1",
        nullptr));
  }
  // The lock is taken anew for each look and let go in between, so that the scheduler can get it
  // and send the entry.
  ASSERT_TRUE(eventually([&] {
    Locked lock = t.app->lock();
    return hasClientMessage(witness, clientId);
  }));
}

TEST(Queue, AnEntryQueuedIntoAnIdleConversationGoesAtTheNextPass) {
  FlowBench t;
  Value conversation;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    conversation = t.conversation(lock);
    ASSERT_TRUE(t.flow().Submit(lock, conversation,
                                input(R"({"text":" later ","clientId":"q1","mode":"queue"})"), "D1",
                                nullptr));
  }
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", conversation) == 1; }));
  Locked lock = t.app->lock();
  EXPECT_TRUE(objs(conversation, "queue").empty());
  Value message = messages(conversation).at(0);
  EXPECT_EQ(str(message, "clientId"), "q1");
  // The text was submitted with a blank at both ends and is stored trimmed.
  EXPECT_EQ(str(message, "text"), "later");
  // No hook ends the turn in this test, so the status set by the send is still there.
  EXPECT_EQ(str(conversation, "status"), "running");
}

// Thirty entries keep their order through a restart of the server and then go one by one.
TEST(Queue, ThirtyEntriesKeepTheirOrderAcrossARestart) {
  FlowBench t;
  std::string id;
  std::vector<std::string> texts;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    // The "running" status keeps the scheduler from sending anything while the thirty entries go
    // in and the record is written.
    Value conversation = t.conversation(lock, "claude", R"({"status":"running"})");
    id = str(conversation, "id");
    for (int i = 0; i < 30; ++i) {
      texts.push_back("message " + std::to_string(i));
      ASSERT_TRUE(t.flow().Submit(
          lock, conversation,
          Value::object(
              {{"text", texts.back()}, {"clientId", "q" + std::to_string(i)}, {"mode", "queue"}}),
          "D1", nullptr));
    }
    // The 31st is refused even when some of the thirty have failed.
    std::vector<Value> entries = objs(conversation, "queue");
    // `objs` hands out the queue's own objects, so a `set` on `entries[3]` changes the stored
    // entry. The queue then holds 29 waiting entries and a failed one, which is still 30.
    entries[3].set("status", "failed");
    auto full = t.flow().Submit(lock, conversation,
                                input(R"({"text":"one more","clientId":"q30","mode":"queue"})"),
                                "D1", nullptr);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Message, "대기열에는 30개까지 넣을 수 있습니다.");
    // One was being sent when the server stopped.
    entries[5].set("status", "dispatching");
    // The two statuses were set on the entries directly, so the record is written out here for the
    // restart to read them back.
    ASSERT_TRUE(t.app->store().Flush(lock));
  }

  t.restart();
  Value conversation;
  {
    Locked lock = t.app->lock();
    // Only the id is carried over the restart. The record is looked up again in the store, and the
    // entries are taken from that new record.
    conversation = t.app->store().find(id);
    std::vector<Value> entries = objs(conversation, "queue");
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) ids.push_back("q" + std::to_string(i));
    EXPECT_EQ(field(entries, "id"), ids);
    EXPECT_EQ(field(entries, "text"), texts);
    // The conversation comes back idle, so without the pause the head would be free to go before
    // the user has seen the failed entries.
    EXPECT_EQ(conversation.get("queuePaused"), Value(true));
    EXPECT_EQ(str(conversation, "status"), "idle");
    // An entry caught in "dispatching" may or may not have reached the conversation. It therefore
    // comes back failed, with an error that asks the user to check, and is not sent a second time
    // by itself.
    EXPECT_EQ(str(entries[5], "status"), "failed");
    EXPECT_EQ(str(entries[5], "error"),
              "앱이 전송 중 종료되었습니다. 대화에 도착했는지 확인해 주세요.");

    // The user removes the two failed entries and resumes; the rest go in order.
    turnsEndAtOnce(*t.claude);
    for (const char* failed : {"q3", "q5"}) {
      // Both must go before the rest can follow: with `q3` left in, the queue would send `q0`,
      // `q1` and `q2` and then stop at the failed head.
      ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation,
                                       Value::object({{"action", "remove"}, {"id", failed}})));
    }
    ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation, input(R"({"action":"resume"})")));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    if (i != 3 && i != 5) expected.push_back(texts[i]);
  }
  // Thirty entries less the two removed make 28 sends. The count is awaited first and the order
  // compared afterwards, when nothing is left to send.
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", id) == expected.size(); }));
  EXPECT_EQ(sentTexts(t, "claude", id), expected);
  Locked lock = t.app->lock();
  EXPECT_TRUE(objs(conversation, "queue").empty());
}

TEST(Queue, APausedQueueSendsOnlyTheSystemsDeliveriesAndTheyGoFirst) {
  FlowBench t;
  Value conversation;
  Value witness;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    // Claude's turns end at once as well, so that after the report only the pause can hold `u1`
    // back, and not a turn that still runs.
    turnsEndAtOnce(*t.claude);
    turnsEndAtOnce(*t.codex);
    witness = t.conversation(lock, "codex");
    conversation = t.conversation(lock, "claude", R"({"queuePaused":true,"queue":[
        {"id":"u1","text":"mine","attachments":[],"deviceId":"D1","status":"waiting"}]})");
    Value report = input(R"({"id":"report:1","text":"child done","attachments":[],
                             "status":"waiting","from":{"sessionId":"S","title":"child"}})");
    // `queueForApp` only places the entry: the report was queued after `u1` and still stands
    // before it. The pass has to be asked for separately, which the `schedule` call below does.
    queueForApp(conversation, report);
    EXPECT_EQ(field(objs(conversation, "queue"), "id"),
              (std::vector<std::string>{"report:1", "u1"}));
    EXPECT_TRUE(appMessageWaiting(conversation));
    t.flow().schedule(lock);
  }
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", conversation) == 1; }));
  passWith(t, witness, "w1");
  // The witness was sent in a later pass, so a count that is still 1 means that this pass left
  // `u1` alone.
  EXPECT_EQ(sends(t, "claude", conversation), 1u);
  Locked lock = t.app->lock();
  // The entry's `from` is carried over to the stored message, so the conversation still shows
  // which session the report came from.
  EXPECT_EQ(str(obj(messages(conversation).at(0), "from"), "sessionId"), "S");
  EXPECT_EQ(field(objs(conversation, "queue"), "id"), std::vector<std::string>{"u1"});
  EXPECT_FALSE(appMessageWaiting(conversation));
}

TEST(Queue, QueueForAppGoesBehindTheSystemsEntriesAndBeforeTheUsers) {
  Value conversation = input(R"({"queue":[{"id":"a","from":{"pc":"x"}},{"id":"u1"},{"id":"u2"}]})");
  // The place depends on `from` alone and not on the status: `b` is failed and still goes behind
  // `a` and before `u1`. Neither `a`, which has no status, nor `b` counts as waiting afterwards.
  queueForApp(conversation, input(R"({"id":"b","from":{"pc":"y"},"status":"failed"})"));
  EXPECT_EQ(field(objs(conversation, "queue"), "id"),
            (std::vector<std::string>{"a", "b", "u1", "u2"}));
  EXPECT_FALSE(appMessageWaiting(conversation));  // no system entry waits
  // A conversation without a `queue` key gets one with the new entry in it.
  Value empty = Value::object();
  queueForApp(empty, input(R"({"id":"c","from":{"pc":"y"}})"));
  EXPECT_EQ(field(objs(empty, "queue"), "id"), std::vector<std::string>{"c"});
}

TEST(Queue, AFailedHeadBlocksTheQueueUntilTheUserRemovesIt) {
  FlowBench t;
  Value conversation;
  Value witness;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    turnsEndAtOnce(*t.codex);
    // The witness belongs to the other driver, where turns end at once, so its entry can go
    // whatever happens to Claude's queue.
    witness = t.conversation(lock, "codex");
    conversation = t.conversation(lock, "claude", R"({"queuePaused":true,"queue":[
        {"id":"f1","text":"broke","attachments":[],"deviceId":"D1","status":"failed","error":"x"},
        {"id":"w1","text":"next","attachments":[],"deviceId":"D1","status":"waiting"}]})");
    ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation, input(R"({"action":"resume"})")));
    // The resume is accepted although the head has failed. From here on the failed head alone
    // holds `w1` back, not the pause.
    EXPECT_EQ(conversation.get("queuePaused"), Value(false));
  }
  passWith(t, witness, "w-a");
  EXPECT_EQ(sends(t, "claude", conversation), 0u);
  {
    Locked lock = t.app->lock();
    // The queue is no longer paused, so taking out the head is enough for `w1` to go; no second
    // resume is needed.
    ASSERT_TRUE(
        t.flow().UpdateQueue(lock, conversation, input(R"({"action":"remove","id":"f1"})")));
  }
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", conversation) == 1; }));
  EXPECT_EQ(sentTexts(t, "claude", conversation), std::vector<std::string>{"next"});
}

// The send fails after the message was stored: the entry is gone, the failure is shown in the
// conversation and the queue waits for the user.
TEST(Queue, ADispatchWhoseSendFailsPausesTheQueueBehindIt) {
  FlowBench t;
  Value conversation;
  Value witness;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    turnsEndAtOnce(*t.codex);
    // The fake still records a call whose outcome is an error, so the wait below can count the
    // failed send as 1.
    t.claude->outcome["Send"] = Outcome::Error;
    witness = t.conversation(lock, "codex");
    conversation = t.conversation(lock, "claude", R"({"queue":[
        {"id":"q1","text":"one","attachments":[],"deviceId":"D1","status":"waiting"},
        {"id":"q2","text":"two","attachments":[],"deviceId":"D1","status":"waiting"}]})");
    t.flow().schedule(lock);
  }
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", conversation) == 1; }));
  // The failed send leaves the conversation idle, so it is the pause that must keep `q2` from
  // going in this later pass.
  passWith(t, witness, "w1");
  EXPECT_EQ(sentTexts(t, "claude", conversation), std::vector<std::string>{"one"});
  Locked lock = t.app->lock();
  EXPECT_EQ(field(objs(conversation, "queue"), "id"), std::vector<std::string>{"q2"});
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "status"), "waiting");
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  EXPECT_EQ(str(conversation, "status"), "idle");
  EXPECT_EQ(str(conversation, "workOutcome"), "failed");
  // The user's message was stored before the send was tried and stays. The "system" message after
  // it is the failure shown to the user.
  EXPECT_EQ(field(messages(conversation), "role"), (std::vector<std::string>{"user", "system"}));
}

TEST(Queue, AnEntryOfAnExpiredDeviceFailsAndPausesTheQueue) {
  FlowBench t;
  Value conversation;
  {
    Locked lock = t.app->lock();
    // The negative lifetime makes the device one that has already expired when the pass looks at
    // the entry.
    t.device(lock, "old", -1min);
    conversation = t.conversation(lock, "claude", R"({"queue":[
        {"id":"q1","text":"x","attachments":[],"deviceId":"old","status":"waiting"},
        {"id":"q2","text":"y","attachments":[],"deviceId":"gone","status":"waiting"}]})");
    t.flow().schedule(lock);
  }
  ASSERT_TRUE(eventually([&] {
    Locked lock = t.app->lock();
    // The wait goes by the entry's status and not by a count of sends, because this entry never
    // reaches the driver.
    return str(objs(conversation, "queue").at(0), "status") == "failed";
  }));
  Locked lock = t.app->lock();
  Value head = objs(conversation, "queue").at(0);
  EXPECT_EQ(str(head, "error"), "대기열을 등록한 기기의 연결이 만료되었습니다.");
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  // `q2` names a device that was not registered here, yet it keeps its status: only the head is
  // tried, and the pause stops the queue there.
  EXPECT_EQ(str(objs(conversation, "queue").at(1), "status"), "waiting");
  // The device is checked before anything is stored or sent, so the failure leaves neither a
  // message nor a driver call, and it shows only on the entry.
  EXPECT_TRUE(messages(conversation).empty());
  EXPECT_TRUE(t.claude->calls.empty());
  EXPECT_EQ(str(conversation, "status"), "idle");
}

// A ready plan card and an archive mark each hold the queue back; the first pass after they
// end sends it.
TEST(Queue, BlockedConversationsGoAtTheFirstPassAfterTheBlockEnds) {
  FlowBench t;
  // This is a fragment of an object, without the outer braces. Each record below opens the object
  // with its own key, appends the fragment and closes it.
  const std::string entry =
      R"("queue":[{"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}])";
  Value planned, archived, witness;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    turnsEndAtOnce(*t.codex);
    witness = t.conversation(lock, "codex");
    planned = t.conversation(lock, "codex", R"({"plan":{"status":"ready"},)" + entry + "}");
    archived =
        t.conversation(lock, "codex", R"({"archivedAt":"2026-01-01T00:00:00.000Z",)" + entry + "}");
  }
  passWith(t, witness, "w1");
  // The witness uses the same driver, so these counts are zero only because `sends` goes by
  // conversation id.
  EXPECT_EQ(sends(t, "codex", planned), 0u);
  EXPECT_EQ(sends(t, "codex", archived), 0u);
  {
    Locked lock = t.app->lock();
    planned.set("plan", input(R"({"status":"dismissed"})"));
    archived.erase("archivedAt");
    // The records were edited directly, so the change has to be reported. That is enough to bring
    // about a pass; the test does not call `schedule`.
    t.app->changed(lock);
  }
  ASSERT_TRUE(eventually(
      [&] { return sends(t, "codex", planned) == 1 && sends(t, "codex", archived) == 1; }));
}

// Claude's queued messages wait while the Claude program is being signed in; Codex's go.
TEST(Queue, AClaudeSignInUnderWayHoldsClaudesQueueBack) {
  // Under way until the test ends it; given to the Claude driver, as the server's main does,
  // and outliving the bench, whose flow asks it.
  fakes::FakeClaudeSignIn underWay;
  underWay.active = true;
  FlowBench t;
  const std::string entry =
      R"({"queue":[{"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}]})";
  Value held, witness;
  {
    Locked lock = t.app->lock();
    t.claude->claudeSignIn = &underWay;
    t.device(lock);
    turnsEndAtOnce(*t.codex);
    turnsEndAtOnce(*t.claude);
    // The witness must be a Codex conversation. A Claude one would be held back by the sign-in
    // too, and `passWith` would wait in vain.
    witness = t.conversation(lock, "codex");
    held = t.conversation(lock, "claude", entry);
  }
  passWith(t, witness, "w1");
  EXPECT_EQ(sends(t, "claude", held), 0u);
  {
    Locked lock = t.app->lock();
    // The sign-in is ended under the lock, and `changed` follows in the same scope, so the pass it
    // leads to already sees the sign-in as over.
    underWay.active = false;
    t.app->changed(lock);
  }
  ASSERT_TRUE(eventually([&] { return sends(t, "claude", held) == 1; }));
}

// A dispatch task may run after a Claude sign-in began: it looks again and sends nothing.
TEST(Queue, ADispatchDuringAClaudeSignInSendsOnlyCodexsHead) {
  struct Case {
    const char* provider;
    size_t sent;
    const char* left;  // the entry ids still queued
  };
  const Case cases[] = {{"claude", 0, "q"}, {"codex", 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Declared before the bench and so destroyed after it, because the driver keeps a pointer to
    // it.
    fakes::FakeClaudeSignIn signIn;
    signIn.active = true;
    FlowBench t;
    Locked lock = t.app->lock();
    t.claude->claudeSignIn = &signIn;
    t.device(lock);
    Value conversation = t.conversation(lock, c.provider, R"({"queue":[
        {"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}]})");
    // The call succeeds for both providers. A sign-in under way is not an error: Claude's entry
    // just keeps its "waiting" status and can go in a later pass.
    ASSERT_TRUE(t.flow().dispatch(lock, conversation));
    EXPECT_EQ(t.driver(c.provider).count("Send"), c.sent);
    std::string left;
    // For Codex the queue is empty by now, so the loop body does not run and `left` stays empty,
    // as the table expects.
    for (const Value& e : objs(conversation, "queue")) {
      left += str(e, "id");
      EXPECT_EQ(str(e, "status"), "waiting");
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST(Queue, ADispatchOfAHeldConversationAnswers409AndLeavesTheEntryWaiting) {
  FlowBench t;
  Locked lock = t.app->lock();
  t.device(lock);
  Value conversation = t.conversation(lock, "claude", R"({"queue":[
      {"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}]})");
  // The id is put into the busy set by hand, so that the conversation looks held by another
  // operation while the test itself runs alone.
  AppTestAccess::busy(*t.app).insert(str(conversation, "id"));
  auto r = t.flow().dispatch(lock, conversation);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Conflict);
  // The refusal comes before the entry is marked, so it can be tried again. It neither fails the
  // entry nor leaves it in "dispatching", which would block the queue.
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "status"), "waiting");
  // With the mark gone, only the "running" status can stop the next dispatch, and that one answers
  // with success instead of a conflict.
  AppTestAccess::busy(*t.app).clear();
  // Not idle: nothing happens and nothing is recorded.
  conversation.set("status", "running");
  ASSERT_TRUE(t.flow().dispatch(lock, conversation));
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "status"), "waiting");
  EXPECT_TRUE(t.claude->calls.empty());
}

TEST(Queue, SendQueuedNow) {
  FlowBench t;
  Locked lock = t.app->lock();
  t.device(lock);
  // The prefix "now:" has 4 units, so the client id comes to 4 + 97 = 101, against a limit of 100.
  const std::string longId(97, 'L');
  Value conversation = t.conversation(lock, "claude", R"({"status":"running","queuePaused":true,
      "queue":[{"id":"a","text":"first","attachments":[],"deviceId":"D1","status":"waiting"},
               {"id":"b","text":"second","attachments":[],"deviceId":"D1","status":"failed"},
               {"id":")" + longId + R"(","text":"long","attachments":[],"status":"waiting"}]})");

  // A waiting entry is added to the running turn whatever its place or the pause.
  ASSERT_TRUE(t.flow().SendQueuedNow(lock, conversation, "a", "D1", nullptr));
  // The conversation is running, so the message joins the current turn as a "Steer" and no new
  // turn is begun with a "Send".
  EXPECT_EQ(t.ops("claude", conversation), "Steer");
  EXPECT_EQ(t.claude->calls.back().clientId, "now:a");
  EXPECT_EQ(str(messages(conversation).at(0), "clientId"), "now:a");
  EXPECT_FALSE(hasQueued(conversation, "a"));

  // A failed entry is not sent; nothing changes.
  auto refused = t.flow().SendQueuedNow(lock, conversation, "b", "D1", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "이미 처리 중이거나 확인이 필요한 메시지입니다.");
  EXPECT_EQ(str(queuedEntry(conversation, "b"), "status"), "failed");
  EXPECT_FALSE(t.flow().SendQueuedNow(lock, conversation, "missing", "D1", nullptr));

  // "now:" and 97 units make a client id one unit too long.
  conversation.set("queuePaused", false);
  auto tooLong = t.flow().SendQueuedNow(lock, conversation, longId, "D1", nullptr);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message, "메시지 내용을 확인해 주세요.");
  EXPECT_EQ(str(queuedEntry(conversation, longId), "status"), "failed");
  EXPECT_EQ(str(queuedEntry(conversation, longId), "error"), "메시지 내용을 확인해 주세요.");
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  // The one call is still the steer of `a`: the failed entry, the missing one and the one with the
  // long id were all stopped before the driver.
  EXPECT_EQ(t.claude->calls.size(), 1u);
}

TEST(Queue, SendQueuedNowOfAnAlreadySentMessageTakesTheEntryOut) {
  FlowBench t;
  Locked lock = t.app->lock();
  // The stored message already has the client id that sending `a` at once would use. This is the
  // state when the message went out but its entry stayed in the queue.
  Value conversation = t.conversation(lock, "claude", R"({"status":"running",
      "messages":[{"id":"m","role":"user","text":"x","clientId":"now:a"}],
      "queue":[{"id":"a","text":"x","attachments":[],"status":"waiting"}]})");
  // The repeated request counts as a success: the entry is taken out, and no second message is
  // stored or sent.
  ASSERT_TRUE(t.flow().SendQueuedNow(lock, conversation, "a", "D1", nullptr));
  EXPECT_FALSE(hasQueued(conversation, "a"));
  EXPECT_EQ(messages(conversation).size(), 1u);
  EXPECT_TRUE(t.claude->calls.empty());
}

TEST(Queue, SendNowOfAConversationDeletedWhileTheMarkIsSavedSendsNothing) {
  // The entry's "dispatching" mark is saved before the message goes anywhere, and the save
  // lets go of the lock: the idle conversation can be deleted meanwhile.
  FlowBench t;
  Value conversation;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    // The pause keeps the scheduler from sending the idle conversation's entry itself, so any send
    // could only come from `SendQueuedNow`.
    conversation = t.conversation(lock, "claude", R"({"queuePaused":true,"queue":[
        {"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}]})");
  }
  Result<> sent;
  // The first function is stopped inside its disk write and the second runs meanwhile. The second
  // can take the lock only because the save has let go of it.
  t.disk.whileWriteHeld(
      [&] {
        Locked lock = t.app->lock();
        sent = t.flow().SendQueuedNow(lock, conversation, "q", "D1", nullptr);
      },
      [&] {
        Locked lock = t.app->lock();
        ASSERT_TRUE(t.flow().deleteFamily(lock, conversation, busyTest(*t.app, lock)));
      });
  ASSERT_FALSE(sent);
  // After the save the conversation is looked at again. Its deletion is answered as not found,
  // although the record was there when the call began.
  EXPECT_EQ(sent.error().Kind, ErrorKind::NotFound);
  Locked lock = t.app->lock();
  // Both operations are counted, since a message sent at once can go out as either, depending on
  // whether a turn is running.
  EXPECT_EQ(t.claude->count("Send") + t.claude->count("Steer"), 0u);
}

TEST(Queue, UpdateQueueTable) {
  FlowBench t;
  Locked lock = t.app->lock();
  // Running, so that the scheduler leaves the queue alone while a save lets go of the lock.
  const std::string queue = R"({"status":"running","queue":[
      {"id":"w","text":"old","attachments":[],"status":"waiting","skill":{"name":"s","path":"/p"}},
      {"id":"d","text":"busy","attachments":[],"status":"dispatching"},
      {"id":"f","text":"broke","attachments":[],"status":"failed","error":"e","deviceId":"D1"}]})";
  struct Case {
    std::string name;
    std::string body;
    // Empty when the update must succeed.
    std::string error;
    std::string after;  // the queue's ids and texts afterwards
  };
  const std::string untouched = "w:old d:busy f:broke";
  const Case cases[] = {
      {"edit a waiting entry", R"({"action":"edit","id":"w","text":"new"})", "",
       "w:new d:busy f:broke"},
      {"edit a failed entry", R"({"action":"edit","id":"f","text":"fixed"})", "",
       "w:old d:busy f:fixed"},
      {"edit a dispatching entry", R"({"action":"edit","id":"d","text":"x"})",
       "이미 전송 중이거나 처리한 메시지입니다.", untouched},
      {"edit a missing entry", R"({"action":"edit","id":"zz","text":"x"})",
       "이미 전송 중이거나 처리한 메시지입니다.", untouched},
      {"edit to a blank text", R"({"action":"edit","id":"w","text":"  "})",
       "메시지 내용을 확인해 주세요.", untouched},
      {"edit with an unknown file", R"({"action":"edit","id":"w","text":"x","attachments":["no"]})",
       "첨부 파일을 찾을 수 없습니다. 다시 첨부해 주세요.", untouched},
      {"remove", R"({"action":"remove","id":"w"})", "", "d:busy f:broke"},
      {"remove a dispatching entry", R"({"action":"remove","id":"d"})",
       "이미 전송 중이거나 처리한 메시지입니다.", untouched},
      {"an unknown action", R"({"action":"shuffle","id":"w"})", "지원하지 않는 대기열 요청입니다.",
       untouched},
  };
  for (const Case& c : cases) {
    // Each case gets a conversation of its own, so an edit or removal in one case does not show in
    // the next.
    Value conversation = t.conversation(lock, "claude", queue);
    auto r = t.flow().UpdateQueue(lock, conversation, input(c.body));
    EXPECT_EQ(r ? "" : r.error().Message, c.error) << c.name;
    std::string after;
    for (const Value& e : objs(conversation, "queue")) {
      // The result reads like "w:new d:busy f:broke", with a blank before every entry but the
      // first, so one comparison covers order, ids and texts.
      after += (after.empty() ? "" : " ") + str(e, "id") + ":" + str(e, "text");
    }
    EXPECT_EQ(after, c.after) << c.name;
  }

  // An edited failed entry stays failed, keeps its device and takes the new files; a waiting
  // one keeps its skill.
  Value conversation = t.conversation(lock, "claude", queue);
  std::string file = t.attachment(lock, conversation, "a.txt");
  // The blank text is accepted here because a file comes with it. In the table above the same kind
  // of text without files is refused.
  Value edit = input(R"({"action":"edit","id":"f","text":" "})");
  edit.set("attachments", Value::array({file}));
  // Editing does not put a failed entry back to "waiting": its status and error stay, so as the
  // head it would still block the queue.
  ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation, edit));
  Value failed = queuedEntry(conversation, "f");
  EXPECT_EQ(str(failed, "status"), "failed");
  EXPECT_EQ(str(failed, "error"), "e");
  EXPECT_EQ(str(failed, "deviceId"), "D1");
  EXPECT_EQ(failed.get("attachments"), Value::array({file}));
  // Without the key the entry's own files stay; null means none.
  ASSERT_TRUE(
      t.flow().UpdateQueue(lock, conversation, input(R"({"action":"edit","id":"f","text":"t"})")));
  EXPECT_EQ(queuedEntry(conversation, "f").get("attachments"), Value::array({file}));
  ASSERT_TRUE(t.flow().UpdateQueue(
      lock, conversation, input(R"({"action":"edit","id":"f","text":"t","attachments":null})")));
  EXPECT_EQ(queuedEntry(conversation, "f").get("attachments"), Value::array());
  ASSERT_TRUE(
      t.flow().UpdateQueue(lock, conversation, input(R"({"action":"edit","id":"w","text":"n"})")));
  EXPECT_EQ(str(obj(queuedEntry(conversation, "w"), "skill"), "name"), "s");

  // Pause and resume; an archived conversation is refused.
  ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation, input(R"({"action":"pause"})")));
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  ASSERT_TRUE(t.flow().UpdateQueue(lock, conversation, input(R"({"action":"resume"})")));
  EXPECT_EQ(conversation.get("queuePaused"), Value(false));
  // The resume just above left `queuePaused` false, so the last check shows that the refused pause
  // changed nothing.
  conversation.set("archivedAt", "2026-01-01T00:00:00.000Z");
  auto archived = t.flow().UpdateQueue(lock, conversation, input(R"({"action":"pause"})"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().Message, "보관한 대화는 먼저 복원해 주세요.");
  EXPECT_EQ(conversation.get("queuePaused"), Value(false));
}

TEST(Queue, PauseMarksOnlyAnOpenRunStopRequested) {
  FlowBench t;
  Locked lock = t.app->lock();
  // A run without `endedAt` is still open. The second record has the key and so stands for a
  // finished run.
  Value open = t.conversation(lock, "claude", R"({"workRuns":[{"startedAt":"a"}]})");
  Value closed =
      t.conversation(lock, "claude", R"({"workRuns":[{"startedAt":"a","endedAt":"b"}]})");
  t.flow().Pause(lock, open);
  t.flow().Pause(lock, closed);
  EXPECT_EQ(objs(open, "workRuns").at(0).get("stopRequested"), Value(true));
  // The key must be missing altogether, not merely false: a finished run is left as it was, while
  // its queue is paused all the same.
  EXPECT_FALSE(objs(closed, "workRuns").at(0).contains("stopRequested"));
  EXPECT_EQ(open.get("queuePaused"), Value(true));
  EXPECT_EQ(closed.get("queuePaused"), Value(true));
}

TEST(Queue, FailQueuedGoesByIdentity) {
  Value conversation = input(R"({"queue":[{"id":"a","status":"dispatching"}]})");
  // Equal to the queue's entry in every field but parsed on its own, so it is a different object
  // and must not match.
  Value lookAlike = input(R"({"id":"a","status":"dispatching"})");
  failQueued(conversation, lookAlike, Problem{ErrorKind::Invalid, "no", ""});
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "status"), "dispatching");
  // No entry was marked, yet the queue is paused: a failure stops the queue even when its entry is
  // no longer there.
  EXPECT_EQ(conversation.get("queuePaused"), Value(true));
  // This passes the queue's own object, so the identity test succeeds and the entry takes the
  // status and the error text.
  failQueued(conversation, objs(conversation, "queue").at(0),
             Problem{ErrorKind::Invalid, "no", ""});
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "status"), "failed");
  EXPECT_EQ(str(objs(conversation, "queue").at(0), "error"), "no");
  // Two null values do not count as the same object, and neither does a clone with equal contents.
  EXPECT_FALSE(sameObj(Value(), Value()));
  EXPECT_FALSE(sameObj(lookAlike, lookAlike.clone()));
  EXPECT_TRUE(sameObj(lookAlike, lookAlike));
}

TEST(Queue, Answered) {
  struct Case {
    std::string name;
    std::string messages;
    // Counts message objects and not list items: in a list of a user message, the number 7 and an
    // assistant message, the assistant message has index 1.
    size_t index;
    bool want;
  };
  // In the case where the next user message comes first, the search from index 0 passes over the
  // system message at 1 and ends at the user message at 2. The assistant message at 3 answers that
  // later one, so the result is false.
  const Case cases[] = {
      {"the last message", R"([{"role":"user"}])", 0, false},
      {"a system message is passed over",
       R"([{"role":"user"},{"role":"system"},{"role":"assistant"}])", 0, true},
      {"a tool step counts", R"([{"role":"user"},{"role":"tool"}])", 0, true},
      {"progress counts", R"([{"role":"user"},{"role":"progress"}])", 0, true},
      {"the next user message comes first",
       R"([{"role":"user"},{"role":"system"},{"role":"user"},{"role":"assistant"}])", 0, false},
      {"non-objects are not messages", R"([{"role":"user"},7,{"role":"assistant"}])", 0, true},
  };
  for (const Case& c : cases) {
    Value conversation = Value::object({{"messages", parse(c.messages).value()}});
    EXPECT_EQ(answered(conversation, c.index), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brevant
