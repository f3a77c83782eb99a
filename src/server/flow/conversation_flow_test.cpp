#include "server/flow/conversation_flow.h"

#include <gtest/gtest.h>

#include "server/flow/lifecycle.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

TEST(ConversationFlow, HandsTheFamilyOperationsToTheLifecycle) {
  testing::TempDir dir;
  fakes::ProgramQuestions questions;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  fakes::NoAttachments files;
  fakes::TestWorkCopies copies;
  testing::AppParts parts;
  parts.observe(*app);
  auto made = newFlow(*app, files, copies, questions);
  FlowActions& flow = *made;
  // Moving the pointer leaves the flow object where it is, so the reference taken above stays
  // valid.
  parts.flow = std::move(made);
  Locked lock = app->lock();
  // A chain of three, P above C above K, so that an effect on children can be told from one on
  // grandchildren.
  app->store().Sessions =
      parse(R"([{"id":"P","status":"idle"},{"id":"C","status":"idle","parentId":"P"},
                                   {"id":"K","status":"idle","parentId":"C"}])")
          ->asArray();
  const BusyTest idle = [](const std::string&) { return false; };

  ASSERT_TRUE(flow.changeVisibility(lock, app->store().find("P"), "archive", idle));
  EXPECT_TRUE(truthy(app->store().find("C").get("archivedAt")));
  // P carries its archive mark from the step before, so a second archive is refused instead of
  // passing as a no-op.
  auto refused = flow.changeVisibility(lock, app->store().find("P"), "archive", idle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "보관한 대화는 먼저 복원해 주세요.");
  // Restoring the child has to clear the parent's mark too.
  ASSERT_TRUE(flow.changeVisibility(lock, app->store().find("C"), "restore", idle));
  EXPECT_FALSE(app->store().find("P").contains("archivedAt"));

  // Only C goes: K moves up to C's parent P, which leaves P and K for the family delete below.
  ASSERT_TRUE(flow.deleteKeepingChildren(lock, app->store().find("C"), idle));
  EXPECT_EQ(str(app->store().find("K"), "parentId"), "P");
  ASSERT_TRUE(flow.deleteFamily(lock, app->store().find("P"), idle));
  EXPECT_TRUE(app->store().Sessions.empty());
}

TEST(ConversationFlow, CloseMarksItClosedAndEndsOperations) {
  testing::TempDir dir;
  fakes::ProgramQuestions questions;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  fakes::NoAttachments files;
  fakes::TestWorkCopies copies;
  ConversationFlow flow(*app, files, copies, questions);
  Locked lock = app->lock();
  Value conversation = app->store().Create(lock, Value::object({{"provider", "claude"}}));
  EXPECT_FALSE(flow.closed(lock));
  flow.Close(lock);
  EXPECT_TRUE(flow.closed(lock));
  bool ran = false;
  // The body still runs on a closed flow; it is the authorize call inside it that fails, which
  // `ran` tells apart from an early refusal.
  auto r = flow.operation(lock, conversation, nullptr, [&](const Authorize& authorize) {
    ran = true;
    return authorize();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(ran);
  EXPECT_EQ(r.error().Message, "작업을 시작하기 전에 중단했습니다.");
  EXPECT_TRUE(AppTestAccess::pending(*app).empty());
}

// The flow goes away (as at shutdown) while a dispatch waits in the driver with the lock
// released: its destructor waits for that task, which ends normally.
TEST(ConversationFlow, GoingAwayWaitsForADispatchInTheDriver) {
  testing::FlowBench t;
  Value conversation;
  {
    Locked lock = t.app->lock();
    t.device(lock);
    // Keeps the send in the driver long enough for the flow to be destroyed during it.
    t.claude->delay = std::chrono::milliseconds(50);
    conversation = t.conversation(lock, "claude", R"({"queue":[
        {"id":"q","text":"go","attachments":[],"deviceId":"D1","status":"waiting"}]})");
    t.flow().schedule(lock);
  }
  ASSERT_TRUE(t.log.waitFor("claude.Send", 1, std::chrono::seconds(3)));
  // Called without the lock, which the dispatch needs again to finish.
  t.parts.take(t.parts.flow).reset();
  Locked lock = t.app->lock();
  EXPECT_TRUE(objs(conversation, "queue").empty());
  EXPECT_EQ(str(messages(conversation).at(0), "clientId"), "q");
  EXPECT_TRUE(AppTestAccess::pending(*t.app).empty());
  EXPECT_TRUE(AppTestAccess::busy(*t.app).empty());
  t.app->changed(lock);  // no flow to schedule any more
}

}  // namespace
}  // namespace brevant
