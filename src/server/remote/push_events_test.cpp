/*
 * Checks how records become events and notes, and how WebPush announces, clears and aborts them.
 * The first tests call the plain functions on records made from JSON. The ObserveTest ones use a
 * real App and PushSender with a fake push service on this machine, and follow one pattern: store
 * a conversation, observe once so that its present events are only learned, change it through the
 * Value the test still holds, and observe again. Sends run on tasks, so the tests wait for
 * arrivals, and close WebPush before counting them exactly.
 */
#include "server/remote/push_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "server/core/statefeed.h"
#include "server/remote/push_test_support.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::FakePushService;
using testing::json;
using testing::TempDir;

TEST(PushOneLine, FirstSentenceOfTheFirstPlainLine) {
  std::string hundred(100, 'a');
  // The last rows pin the limit of 80 characters. 78 b's, two blanks and "cc" make 82; the cut at
  // 79 ends on a blank, which is dropped before the ellipsis. 80 c's fit and stay whole. 90 d's
  // and a full stop are one sentence of 91 and are cut as well. In the last row the Korean letter
  // counts as one character, not as its three bytes, so 78 x's follow it.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"첫 문장입니다. 둘째 문장입니다.", "첫 문장입니다."},
      {"Done! Next steps follow", "Done!"},
      {"끝났습니다。 다음", "끝났습니다。"},
      {"끝났습니다。다음", "끝났습니다。다음"},
      {"version 1.2 is out", "version 1.2 is out"},
      {"```\ncode. here\n```\n2. **Bold** words and [a link](https://x.example/a) now. More",
       "Bold words and a link now."},
      {"- item one\n- item two", "item one"},
      {"• 점 항목", "점 항목"},
      {"\n\n   \n## Heading\nbody", "Heading"},
      {"> quoted | text", "quoted  text"},
      {"", ""},
      {"```only code```", ""},
      {hundred, std::string(79, 'a') + "…"},
      {std::string(78, 'b') + "  cc", std::string(78, 'b') + "…"},
      {std::string(80, 'c'), std::string(80, 'c')},
      {std::string(90, 'd') + ". tail", std::string(79, 'd') + "…"},
      {"세" + std::string(85, 'x'), "세" + std::string(78, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.text), c.want) << c.text;
}

Value conversation(const std::string& text) { return json(text); }

// Flattens each event to "id label", with " hidden" added where it applies, so that order, kind
// and flag are compared in one go.
std::vector<std::string> eventList(const Value& c) {
  std::vector<std::string> out;
  for (const NotedEvent& e : conversationEvents(c)) {
    out.push_back(e.id + " " + std::string(e.label) + (e.hidden ? " hidden" : ""));
  }
  return out;
}

// In the first record r3 was interrupted, r4 has no end and r5 an empty one, so none of them gives
// an event. a3 is left to the plan card, and the empty question list of a4 leaves it a plain
// approval. Further down, false and 0 count as not archived and not deleted, while a deletedAt of
// 1 hides the event although it is no time text.
TEST(PushEvents, KindsInOrder) {
  struct Case {
    std::string record;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"id":"c","provider":"claude","workRuns":[
          {"id":"r1","endedAt":"2026-01-01T00:00:00Z","outcome":"completed"},
          {"id":"r2","endedAt":"2026-01-01T00:01:00Z","outcome":"failed"},
          {"id":"r3","endedAt":"2026-01-01T00:02:00Z","outcome":"interrupted"},
          {"id":"r4","outcome":"completed"}, {"id":"r5","endedAt":"","outcome":"completed"},
          "not an object"],
         "approvals":[{"id":"a1","kind":"tool"},{"id":"a2","kind":"tool","questions":[{"q":1}]},
                      {"id":"a3","kind":"plan"},{"id":"a4","kind":"tool","questions":[]}],
         "plan":{"id":"p1","status":"ready"}})",
       {"c:run:r1 작업 완료", "c:run:r2 작업 오류", "c:approval:a1 작업 승인 필요",
        "c:approval:a2 질문에 답변 필요", "c:approval:a4 작업 승인 필요",
        "c:plan:p1 계획 검토 필요"}},
      {R"({"id":"c","plan":{"id":"p1","status":"approved"}})", {}},
      {R"({"id":"c","kind":"agent","approvals":[{"id":"a1","kind":"tool"}]})", {}},
      {R"({"id":"c","archivedAt":"2026-01-01T00:00:00Z","approvals":[{"id":"a1"}]})",
       {"c:approval:a1 작업 승인 필요 hidden"}},
      {R"({"id":"c","deletedAt":1,"approvals":[{"id":"a1"}]})",
       {"c:approval:a1 작업 승인 필요 hidden"}},
      {R"({"id":"c","archivedAt":false,"deletedAt":0,"approvals":[{"id":"a1"}]})",
       {"c:approval:a1 작업 승인 필요"}},
      // Codex questions: answered ones give no event; other providers' questions none.
      {R"({"id":"c","provider":"codex","messages":[
          {"id":"m1","role":"assistant","questions":[{"q":1}]},
          {"id":"m2","role":"assistant","questions":[{"q":2}]},
          {"id":"m3","role":"user","clientId":"question:m1"},
          {"id":"m4","role":"assistant","questions":[]}]})",
       {"c:question:m2 질문에 답변 필요"}},
      {R"({"id":"c","provider":"claude","messages":[
          {"id":"m1","role":"assistant","questions":[{"q":1}]}]})",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventList(conversation(c.record)), c.want) << c.record;
  }
}

TEST(PushEvents, SeenOnlyWhenLookedAtAfterTheRunEnded) {
  // The first row looks in the very second the run ended, which is enough. In the second, 09:00:06
  // at +09:00 is 00:00:06Z, one second after the end. If either time is unreadable, the run stays
  // unseen.
  struct Case {
    const char* seenAt;
    const char* endedAt;
    bool seen;
  } cases[] = {
      {"2026-01-01T00:00:05Z", "2026-01-01T00:00:05Z", true},
      {"2026-01-01T09:00:06+09:00", "2026-01-01T00:00:05Z", true},
      {"2026-01-01T00:00:04Z", "2026-01-01T00:00:05Z", false},
      {"not a time", "2026-01-01T00:00:05Z", false},
      {"2026-01-01T00:00:06Z", "yesterday", false},
  };
  for (const Case& c : cases) {
    Value record = Value::object(
        {{"id", "c"},
         {"seenAt", c.seenAt},
         {"workRuns", Value::array({Value::object(
                          {{"id", "r"}, {"endedAt", c.endedAt}, {"outcome", "completed"}})})}});
    auto events = conversationEvents(record);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(seen(events[0]), c.seen) << c.seenAt << " " << c.endedAt;
  }
  // Even a look far in the future does not settle an approval, which has no end time to compare
  // with.
  Value approval = json(R"({"id":"c","seenAt":"2099-01-01T00:00:00Z","approvals":[{"id":"a"}]})");
  EXPECT_FALSE(seen(conversationEvents(approval).at(0)));
}

TEST(PushEvents, NotesCarryTheAnswersFirstSentence) {
  Value c = json(R"({"id":"c1","provider":"claude","title":"빌드 고치기","messages":[
      {"id":"m0","role":"assistant","text":"Earlier answer.","at":"2026-01-01T00:00:00Z"},
      {"id":"m1","role":"user","text":"go","at":"2026-01-01T00:00:10Z"},
      {"id":"m2","role":"assistant","text":"Fixed the build. Tests pass now.","at":"2026-01-01T00:00:20Z"},
      {"id":"m3","role":"assistant","text":"","at":"2026-01-01T00:00:21Z"},
      {"id":"m4","role":"assistant","text":"A later turn.","at":"2026-01-01T00:05:00Z"}],
    "workRuns":[
      {"id":"r1","startedAt":"2026-01-01T00:00:10Z","endedAt":"2026-01-01T00:00:30Z","outcome":"completed"},
      {"id":"r2","startedAt":"2026-01-01T00:00:40Z","endedAt":"2026-01-01T00:00:50Z","outcome":"completed"},
      {"id":"r3","startedAt":"2026-01-01T00:01:00Z","endedAt":"2026-01-01T00:01:10Z","outcome":"failed"}]})");
  auto events = conversationEvents(c);
  ASSERT_EQ(events.size(), 3u);
  // For r1 the walk back passes m4, which is later than the end at 00:00:30, and the empty m3,
  // then takes m2 at 00:00:20. Its first sentence goes above the title.
  PushNote done = note(events[0]);
  EXPECT_EQ(done.title, "Claude · 작업 완료");
  EXPECT_EQ(done.body, "Fixed the build.\n빌드 고치기");
  EXPECT_EQ(done.tag, "c1:run:r1");
  EXPECT_EQ(done.sessionId, "c1");
  EXPECT_EQ(done.clear, "");
  // The last answer before r2's end came before r2 started: no summary.
  EXPECT_EQ(note(events[1]).body, "빌드 고치기");
  // A failed run's event carries no run record, so no summary is looked for and the body is the
  // title alone.
  PushNote failed = note(events[2]);
  EXPECT_EQ(failed.title, "Claude · 작업 오류");
  EXPECT_EQ(failed.body, "빌드 고치기");

  // No title in the record: the note falls back to the standard one for new conversations.
  Value codex = json(R"({"id":"c2","provider":"codex","approvals":[{"id":"a"}]})");
  PushNote untitled = note(conversationEvents(codex).at(0));
  EXPECT_EQ(untitled.title, "Codex · 작업 승인 필요");
  EXPECT_EQ(untitled.body, "새 대화");
  // Unreadable times lift the bounds.
  Value loose =
      json(R"({"id":"c3","messages":[{"role":"assistant","text":"Only one.","at":"?"}]})");
  EXPECT_EQ(runSummary(loose, json(R"({"startedAt":"x","endedAt":"y"})")), "Only one.");
}

// ---- observing and sending ----

class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = testing::appConfig(dir);
    // Log lines are collected in logs, where a test can look for the text of a failed send.
    cfg.Log = std::make_shared<Logger>(logs.sink());
    app = testing::makeApp(std::move(cfg));
    ASSERT_TRUE(app);
    // The temporary directory starts without this file, so a new key is made for each test. If an
    // assertion here fails, googletest skips the test body.
    auto key = loadPushKey(dir.file("push-key.pem"));
    ASSERT_TRUE(key.has_value());
    // The fake push service listens on this machine's loopback address.
    sender = std::make_shared<const PushSender>(std::move(*key), "https://maker.example",
                                                kPushLimit, PushReach{.loopback = true});
  }
  void TearDown() override {
    // Must go before app: its destructor waits for the send tasks, and these log through the App.
    push.reset();
    app.reset();
  }

  void make(WebPushOptions options = {}) {
    options.sender = sender;
    // A test that brings its own callback keeps it. The default one runs on a send task, hence the
    // mutex around the list.
    if (!options.gone) {
      options.gone = [this](const std::string& id, const std::string& endpoint) {
        std::lock_guard g(goneMu);
        gone.push_back(id + " " + endpoint);
      };
    }
    push = std::make_unique<WebPush>(*app, std::move(options));
  }

  Value device(const std::string& id, const std::string& path, bool admin = false) {
    // Goes through the same check as a subscribe request, with loopback allowed because the fake
    // service runs on this machine.
    auto record = pushSubscription(service.subscribe(path), true);
    EXPECT_TRUE(record.has_value());
    Value d = Value::object({{"id", id}, {"admin", admin}, {"push", *record}});
    Locked lock = app->lock();
    app->store().Devices.push_back(d);
    // The returned Value shares its object with the one in the store, so a test sees what WebPush
    // changes there and can change the stored device itself.
    return d;
  }

  void observe() {
    // Observe expects the caller to hold the lock, as it is held at a publication.
    Locked lock = app->lock();
    push->Observe(lock, app->store().Sessions, app->store().Devices);
  }

  // The payloads received at paths containing the fragment.
  std::vector<Value> at(const std::string& fragment) {
    std::vector<Value> out;
    for (const Value& entry : service.received()) {
      // Applied to everything received, also at other paths, so an entry with problems fails the
      // test even if its payload is not asked for.
      EXPECT_TRUE(testing::holds(entry, json(R"({"problems": []})"))) << stringify(entry);
      if (str(entry, "path").find(fragment) != std::string::npos) {
        out.push_back(json(str(entry, "payload")));
      }
    }
    return out;
  }

  FakePushService service;
  TempDir dir;
  testing::LogLines logs;
  std::unique_ptr<App> app;
  std::shared_ptr<const PushSender> sender;
  std::unique_ptr<WebPush> push;
  // The gone callback uses these two from a send task. They are destroyed before push would be, so
  // TearDown has to reset push while they still exist.
  std::mutex goneMu;
  std::vector<std::string> gone;
};

// The end at 00:00:09 is the moment that the seenAt values of the viewing test are set around.
Value runRecord(const std::string& id, const std::string& outcome) {
  return Value::object({{"id", id},
                        {"startedAt", "2026-01-01T00:00:00Z"},
                        {"endedAt", "2026-01-01T00:00:09Z"},
                        {"outcome", outcome}});
}

// The paths steer the fake service: the number is the status it answers with, and the /push/fcm/
// addresses are those of the phone app, the only kind that is sent clears.
TEST_F(ObserveTest, AnnouncesNewEventsOnceAndClearsOnlyThePhoneApp) {
  make();
  device("phone", "/push/fcm/201/phone");
  device("browser", "/wpush/201/browser");
  device("admin", "/push/fcm/201/admin", true);
  Value c = json(R"({"id":"c1","provider":"claude","title":"T","messages":[],
                     "workRuns":[{"id":"old","endedAt":"2026-01-01T00:00:00Z","outcome":"completed"}]})");
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(c);
  }
  observe();  // the first observation only learns
  EXPECT_TRUE(push->told().empty());

  // Changes the stored record in place. No stamp function is set here, so the next observation
  // reads it again in any case.
  arr(c, "workRuns").push(runRecord("r1", "completed"));
  observe();
  observe();  // nothing new: nothing sent again
  EXPECT_EQ(push->told().size(), 1u);
  // Two arrivals, one for the phone and one for the browser; the admin device is passed over.
  ASSERT_TRUE(testing::eventually([&] { return service.received().size() >= 2; }, 30s));

  // Archiving hides the event, so nothing of the conversation needs the user and the clear is due.
  c.set("archivedAt", "2026-01-02T00:00:00Z");
  observe();
  EXPECT_TRUE(push->told().empty());
  ASSERT_TRUE(testing::eventually([&] { return service.received().size() >= 3; }, 30s));
  {
    Locked lock = app->lock();
    // Close returns once the sends have ended, so the exact counts below cannot change any more.
    push->Close(lock);
  }
  auto phone = at("/phone");
  ASSERT_EQ(phone.size(), 2u);
  // There are no messages to sum up, so the body is just the title. The clear field has to be
  // missing, not empty.
  EXPECT_TRUE(testing::holds(phone[0], json(R"({"title":"Claude · 작업 완료","body":"T",
                                                 "tag":"c1:run:r1","sessionId":"c1",
                                                 "clear":"<absent>"})")));
  // A clear names the conversation and leaves the other texts empty. sessionId is not written at
  // all when empty.
  EXPECT_EQ(stringify(phone[1]), R"({"body":"","clear":"c1","tag":"","title":""})");
  auto browser = at("/browser");
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(str(browser[0], "tag"), "c1:run:r1");
  EXPECT_TRUE(at("/admin").empty());
}

TEST_F(ObserveTest, ViewingAfterTheRunEndedSendsTheClear) {
  make();
  device("phone", "/push/fcm/201/phone");
  Value c = json(R"({"id":"c1","provider":"codex","workRuns":[]})");
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(c);
  }
  observe();
  arr(c, "workRuns").push(runRecord("r1", "failed"));
  observe();
  EXPECT_EQ(push->told().size(), 1u);
  // Each observation starts a task of its own. Without this wait the clear could overtake the
  // note, and phone[0] would be the wrong one.
  ASSERT_TRUE(testing::eventually([&] { return service.received().size() == 1; }, 30s));
  c.set("seenAt", "2026-01-01T00:00:08Z");  // before the end: still needs the user
  observe();
  EXPECT_EQ(push->told().size(), 1u);
  // Exactly the end of the run, which already counts as seen.
  c.set("seenAt", "2026-01-01T00:00:09Z");
  observe();
  EXPECT_TRUE(push->told().empty());
  ASSERT_TRUE(testing::eventually([&] { return service.received().size() >= 2; }, 30s));
  {
    Locked lock = app->lock();
    push->Close(lock);
  }
  auto phone = at("/phone");
  ASSERT_EQ(phone.size(), 2u);
  EXPECT_EQ(str(phone[0], "title"), "Codex · 작업 오류");
  EXPECT_EQ(str(phone[1], "clear"), "c1");
}

// A "gone" answer ends the sends to that device and drops its subscription, but only while
// the device still has the subscription the answer was about.
TEST_F(ObserveTest, AGoneSubscriptionIsDroppedOnlyWhileItsEndpointIsUnchanged) {
  WebPushOptions options;
  options.gone = [this](const std::string& id, const std::string& endpoint) {
    // Dropped before the id is recorded, so once the test finds the id in gone, the subscription
    // has been removed. The drop takes the application lock and gives it back before goneMu is
    // taken.
    dropPushSubscription(*app, id, endpoint);
    std::lock_guard g(goneMu);
    gone.push_back(id);
  };
  make(std::move(options));
  Value gonePhone = device("phone", "/push/fcm/410/phone");
  Value busy = device("busy", "/wpush/429/busy");
  Value c = json(R"({"id":"c1","approvals":[]})");
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(c);
  }
  observe();
  arr(c, "approvals").push(Value::object({{"id", "a1"}}));
  // Two approvals make two notes per device, which shows whether a send task goes on after a
  // failure.
  arr(c, "approvals").push(Value::object({{"id", "a2"}}));
  observe();
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard g(goneMu);
        // Three requests: one to the phone, whose task ends at the 410, and two to the busy
        // device, whose task goes on after the 429.
        return !gone.empty() && service.received().size() == 3;
      },
      30s));
  {
    Locked lock = app->lock();
    // Close hands the lock back, so the records can be checked under it right away.
    push->Close(lock);
    EXPECT_FALSE(gonePhone.contains("push"));
    EXPECT_TRUE(busy.contains("push"));  // 429: logged, kept, not retried
  }
  EXPECT_EQ(gone, std::vector<std::string>{"phone"});
  auto logged = [&](const std::string& text) {
    for (const std::string& line : logs.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("Push: subscription gone"));
  EXPECT_TRUE(logged("Push: HTTP/1.1 429 Too Many Requests refused by the fake push service"));
  size_t toPhone = 0, toBusy = 0;
  for (const Value& entry : service.received()) {
    if (str(entry, "path").find("/phone") != std::string::npos) ++toPhone;
    if (str(entry, "path").find("/busy") != std::string::npos) ++toBusy;
  }
  EXPECT_EQ(toPhone, 1u);
  EXPECT_EQ(toBusy, 2u);

  // A late "gone" for an old endpoint leaves a renewed subscription alone.
  Value renewed = Value::object({{"endpoint", "https://push.example/new"}});
  {
    Locked lock = app->lock();
    busy.set("push", renewed);
  }
  // The endpoint differs from the stored one, so the record must still hold the very same object
  // afterwards.
  dropPushSubscription(*app, "busy", "https://127.0.0.1/old");
  {
    Locked lock = app->lock();
    EXPECT_TRUE(busy.get("push").sameObj(renewed));
  }
  // Called with the lock free, since the function takes it itself.
  dropPushSubscription(*app, "busy", "https://push.example/new");
  Locked lock = app->lock();
  EXPECT_FALSE(busy.contains("push"));
}

// Close aborts a send that waits on a silent service and returns once it ended.
TEST_F(ObserveTest, CloseEndsSendsUnderWay) {
  make();
  device("phone", "/push/fcm/silent/phone");
  Value c = json(R"({"id":"c1","approvals":[]})");
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(c);
  }
  observe();
  arr(c, "approvals").push(Value::object({{"id", "a1"}}));
  observe();
  // Only after the service has received the request is a send surely under way for Close to abort.
  ASSERT_TRUE(testing::eventually([&] { return service.received().size() == 1; }, 30s));
  Locked lock = app->lock();
  push->Close(lock);
  // Close releases the lock while it waits and must return with it held again.
  EXPECT_TRUE(lock.owns_lock());
  // An aborted send is a failure, but not one that says the subscription is gone.
  EXPECT_TRUE(gone.empty());
}

// With the state feed's stamps, a conversation is read again exactly when it changed.
TEST_F(ObserveTest, FollowsChangesThroughTheFeedsStamps) {
  StateFeed feed(1);
  WebPushOptions options;
  options.stamp = [&feed](const Value& conversation) { return feed.stamp(conversation); };
  make(std::move(options));
  Value quiet = json(R"({"id":"c0","approvals":[]})");
  Value c = json(R"({"id":"c1","approvals":[],"messages":[{"id":"m1","role":"user"}]})");
  auto publish = [&] {
    Locked lock = app->lock();
    // The feed moves first, so that the stamps Observe asks for already reflect the change just
    // made; otherwise the changed record would be skipped.
    feed.Advance(app->store().Sessions);
    push->Observe(lock, app->store().Sessions, app->store().Devices);
  };
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(quiet);
    app->store().Sessions.push_back(c);
  }
  publish();
  // Nothing changed in between, so both records can be skipped on their stamps.
  publish();
  arr(c, "approvals").push(Value::object({{"id", "a1"}}));
  publish();
  EXPECT_EQ(push->told(), (std::set<std::string, std::less<>>{"c1"}));
  // Once the approval is answered, nothing of it needs the user.
  arr(c, "approvals").editArray().clear();
  publish();
  EXPECT_TRUE(push->told().empty());
  // This record was skipped so far; its new stamp must bring it back into the reading.
  arr(quiet, "approvals").push(Value::object({{"id", "a2"}}));
  publish();
  EXPECT_EQ(push->told(), (std::set<std::string, std::less<>>{"c0"}));
  // A conversation that left the store needs no attention any more.
  {
    Locked lock = app->lock();
    // The first entry is c0, whose approval is still waiting. The clear therefore comes from its
    // absence, not from a change in the record.
    app->store().Sessions.erase(app->store().Sessions.begin());
  }
  publish();
  EXPECT_TRUE(push->told().empty());
}

// Without a key, events are still tracked but nothing is sent.
TEST_F(ObserveTest, WithoutAKeyNothingIsSent) {
  // Built without make, which would set the sender.
  push = std::make_unique<WebPush>(*app, WebPushOptions{});
  device("phone", "/push/fcm/201/phone");
  Value c = json(R"({"id":"c1","approvals":[]})");
  {
    Locked lock = app->lock();
    app->store().Sessions.push_back(c);
    EXPECT_EQ(push->PublicKey(lock), "");
  }
  observe();
  arr(c, "approvals").push(Value::object({{"id", "a1"}}));
  observe();
  // The bookkeeping runs before the check for a sender, so the event counts as told although
  // nothing went out.
  EXPECT_EQ(push->told().size(), 1u);
  Locked lock = app->lock();
  // Any send started by mistake would have ended by the time this returns, so the empty list below
  // is conclusive.
  push->Close(lock);
  EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace brevant
