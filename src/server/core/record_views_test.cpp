/*
 * Pins down how the typed views read and write stored records, with a small JSON record as the
 * input of most tests. A view holds a handle to the record instead of its own data, so the tests
 * write through the view and then look at the record, its change mark or the feed's delta. Reads
 * are checked for leniency: absent records, unknown texts and values of the wrong type give an
 * empty, Unknown or false answer. The mark and feed tests depend on order, since each first brings
 * the mark or the feed to rest and then makes the change it wants to see.
 */
#include "server/core/record_views.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "server/core/statefeed.h"

namespace brevant {
namespace {

// Every known value of each enum goes to its stored text and back; other texts are Unknown.
template <typename E>
void roundTrips() {
  // The loop runs over the enum's own table, so a value added there is covered without touching
  // this test. Two values sharing one text would fail here, because the text can lead back to only
  // one of them.
  for (const auto& [value, text] : EnumTexts<E>::items) {
    EXPECT_EQ(enumText(value), text);
    EXPECT_EQ(enumFrom<E>(text), value) << text;
  }
  EXPECT_EQ(enumFrom<E>(""), E::Unknown);
  EXPECT_EQ(enumFrom<E>("Idle"), E::Unknown);  // texts are matched exactly
  EXPECT_EQ(enumText(E::Unknown), "");
}

TEST(RecordViews, EnumsRoundTripThroughTheirTexts) {
  roundTrips<ConversationStatus>();
  roundTrips<ConversationKind>();
  roundTrips<MessageRole>();
  roundTrips<QueueStatus>();
  roundTrips<WorkPhase>();
  roundTrips<WorkOutcome>();
  roundTrips<PlanStatus>();
  roundTrips<OfferStatus>();
  roundTrips<CompareState>();
  roundTrips<HandoffStatus>();
}

TEST(RecordViews, UnknownTextIsReadAsUnknownAndKeptOnWriteBack) {
  Value record = parse(R"({"status":"paused-by-newer-build","kind":"team"})").value();
  std::string before = stringify(record);
  Conversation c(record);
  EXPECT_EQ(c.status(), ConversationStatus::Unknown);
  EXPECT_EQ(c.statusText(), "paused-by-newer-build");
  EXPECT_EQ(c.kind(), ConversationKind::Unknown);
  // Unknown has the empty text, so storing it literally would wipe out "paused-by-newer-build".
  // Writing back a status that was read as Unknown must therefore leave the record as it was.
  c.setStatus(c.status());
  EXPECT_EQ(stringify(record), before);

  c.setStatus(ConversationStatus::Stopping);
  EXPECT_EQ(str(record, "status"), "stopping");
}

TEST(RecordViews, WritesLandInTheStoredRecordAndRaiseItsMark) {
  Value record = Value::object({{"id", "c1"}, {"status", "idle"}});
  auto mark = std::make_shared<ChangeMark>();
  record.setMark(mark);
  Conversation view(record);  // a copy of the handle: the same object
  EXPECT_TRUE(view.idle());
  EXPECT_FALSE(mark->raised());

  view.setStatus(ConversationStatus::Running);
  EXPECT_TRUE(mark->raised());
  EXPECT_EQ(stringify(record), R"({"id":"c1","status":"running"})");

  // A message's mark raises its conversation's, as the feed sets them up.
  mark->lower();
  // The record has no messages yet, so this call puts the list into it, and the push below reaches
  // the conversation through that handle.
  Value message = view.ensureMessages();
  auto messageMark = std::make_shared<ChangeMark>(mark);
  Value m = Value::object({{"role", "tool"}, {"status", "running"}});
  message.push(m);
  m.setMark(messageMark);
  // Building the list and adding the message are changes too. Lowering the mark after them leaves
  // the status write as the only thing that can raise it.
  mark->lower();
  Message(m).setStatus("completed");
  EXPECT_TRUE(messageMark->raised());
  EXPECT_TRUE(mark->raised());
}

TEST(RecordViews, TheFeedSeesChangesMadeThroughViews) {
  Array store{parse(R"({"id":"c1","status":"idle","messages":[
      {"id":"m1","role":"tool","status":"running"},{"id":"m2","role":"user"}]})")
                  .value()};
  StateFeed feed;
  // Advance takes the store's present state as the baseline, which is why the delta right after it
  // holds no sessions. Without this step the delta below could not show that only the later writes
  // are sent.
  feed.Advance(store);
  EXPECT_EQ(feed.Delta(store)["sessions"].size(), 0u);

  Conversation c(store[0]);
  c.setStatus(ConversationStatus::Running);
  Message(c.messages()[0]).setStatus("completed");
  Value changes = feed.Delta(store)["sessions"];
  ASSERT_EQ(changes.size(), 1u);
  // The conversation's own fields arrive under "details", while its changed messages are listed
  // beside them under "messages".
  EXPECT_EQ(str(obj(changes.at(0), "details"), "status"), "running");
  Value sent = changes.at(0)["messages"];
  ASSERT_EQ(sent.size(), 1u);  // only the message that changed
  EXPECT_EQ(stringify(sent.at(0)), R"({"id":"m1","role":"tool","status":"completed"})");
}

TEST(RecordViews, AbsentRecordAndFieldsReadEmpty) {
  Conversation none{Value()};
  EXPECT_FALSE(none.exists());
  EXPECT_EQ(none.id(), "");
  EXPECT_EQ(none.status(), ConversationStatus::Unknown);
  EXPECT_TRUE(none.queue().empty());
  EXPECT_FALSE(none.lastWorkRun().exists());
  // A missing conversation does not count as inactive, even though its status is Unknown. Callers
  // that need to tell the two apart have exists().
  EXPECT_FALSE(none.inactive());
}

TEST(RecordViews, ListsAreMadeOnceAndLastWorkRunSkipsNonObjects) {
  // The last item, 3, is not an object, so the answer is the one before it, "b". Its endedAt is
  // "t", which is no time at all, yet the run counts as ended.
  Value record = parse(R"({"workRuns":[{"id":"a"},{"id":"b","endedAt":"t"},3]})").value();
  Conversation c(record);
  WorkRun last = c.lastWorkRun();
  EXPECT_EQ(last.id(), "b");
  EXPECT_TRUE(last.ended());

  Value queue = c.ensureQueue();
  // The second call must return the list the first one made. A fresh list each time would drop
  // whatever had been pushed through the earlier handle.
  EXPECT_TRUE(queue.sameObj(c.ensureQueue()));
  EXPECT_TRUE(c.queueList().sameObj(queue));
}

TEST(RecordViews, MessageWithIdMatchesTheIdsTypeAndSkipsNonObjects) {
  Value record =
      parse(R"({"messages":["m1",{"id":1},{"id":"1","text":"a"},{"id":"1","text":"b"}]})").value();
  Conversation c(record);
  EXPECT_EQ(Message(c.messageWithId(Value("1"))).text(), "a");  // the first of equal ids
  // The number 1 finds the second item and passes over the items whose id is the text "1".
  EXPECT_TRUE(c.messageWithId(Value(1)).sameObj(record.get("messages").at(1)));
  EXPECT_TRUE(c.messageWithId(Value("m1")).isNull());  // a text item is no message
  EXPECT_TRUE(Conversation(Value()).messageWithId(Value("1")).isNull());
}

TEST(RecordViews, FlagsAndStatusTests) {
  struct Case {
    const char* json;
    bool runningTool;
  };
  // Three statuses count as running, but only for the role tool: the assistant's "running" gives
  // false.
  for (const Case& t : {Case{R"({"role":"tool","status":"running"})", true},
                        Case{R"({"role":"tool","status":"inProgress"})", true},
                        Case{R"({"role":"tool","status":"preparing"})", true},
                        Case{R"({"role":"tool","status":"completed"})", false},
                        Case{R"({"role":"assistant","status":"running"})", false}}) {
    EXPECT_EQ(Message(parse(t.json).value()).runningTool(), t.runningTool) << t.json;
  }
  // A message asks questions only with a list of them that is not empty.
  for (const auto& [json, asks] :
       {std::pair{R"({"questions":[{"id":"0"}]})", true}, std::pair{R"({"questions":[]})", false},
        std::pair{R"({"questions":{"id":"0"}})", false},
        std::pair{R"({"role":"assistant"})", false}}) {
    EXPECT_EQ(Message(parse(json).value()).hasQuestions(), asks) << json;
  }

  Device d(parse(R"({"admin":"yes","expires":2000})").value());
  EXPECT_FALSE(d.admin());  // only a stored true counts
  // The expiry is exclusive: with expires at 2000, 1999 is the last valid moment and 2000 is
  // already too late.
  EXPECT_TRUE(d.validAt(1999));
  EXPECT_FALSE(d.validAt(2000));
  // An expiry stored as text is not converted to a number, so the device is not valid even at 0.
  EXPECT_FALSE(Device(parse(R"({"expires":"2000"})").value()).validAt(0));

  // A compare side is marked for removal only by a stored true, and builds only in mode build.
  EXPECT_TRUE(CompareRecord(parse(R"({"remove":true})").value()).toRemove());
  EXPECT_FALSE(CompareRecord(parse(R"({"remove":"yes"})").value()).toRemove());
  EXPECT_TRUE(CompareRecord(parse(R"({"mode":"build"})").value()).builds());
  EXPECT_FALSE(CompareRecord(parse(R"({"mode":"plan"})").value()).builds());

  // The subscription reads as an object only, while any stored value but null counts as one
  // for the device list.
  for (const auto& [json, object, stored] :
       {std::tuple{R"({"push":{"endpoint":"e"}})", true, true},
        std::tuple{R"({"push":"e"})", false, true}, std::tuple{R"({"push":null})", false, false},
        std::tuple{R"({})", false, false}}) {
    const Device device(parse(json).value());
    EXPECT_EQ(device.push().isObject(), object) << json;
    EXPECT_EQ(device.hasPush(), stored) << json;
  }
}

}  // namespace
}  // namespace brevant
