/*
 * Checks the flow against an app built for the test: first the archive, restore and delete calls
 * over a small family of records, then the closed mark and the answer of an operation that is not
 * available. Both tests hold the app's mutex while they call the flow.
 */
#include "server/flow/flow.h"

#include <gtest/gtest.h>

#include "server/core/test_support.h"
#include "server/flow/lifecycle.h"

namespace brevant {
namespace {

TEST(ConversationFlow, HandsTheFamilyOperationsToTheLifecycle) {
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  app->flow = newFlow(*app);
  // Declared after the app, so the mutex is released before the app that owns it is destroyed.
  Locked lock(app->mu);
  app->store->Sessions = parse(R"([{"id":"P","status":"idle"},{"id":"C","status":"idle","parentId":"P"},
                                   {"id":"K","status":"idle","parentId":"C"}])")->asArray();
  // Reports every conversation as not busy, so no refusal below can come from running work.
  const BusyTest idle = [](const std::string&) { return false; };
  Flow& flow = *app->flow;

  ASSERT_TRUE(flow.changeVisibility(lock, app->store->find("P"), "archive", idle));
  EXPECT_TRUE(truthy(app->store->find("C").get("archivedAt")));
  auto refused = flow.changeVisibility(lock, app->store->find("P"), "archive", idle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "보관한 대화는 먼저 복원해 주세요.");
  ASSERT_TRUE(flow.changeVisibility(lock, app->store->find("C"), "restore", idle));
  EXPECT_FALSE(app->store->find("P").contains("archivedAt"));

  ASSERT_TRUE(flow.deleteKeepingChildren(lock, app->store->find("C"), idle));
  EXPECT_EQ(str(app->store->find("K"), "parentId"), "P");
  // P and K are left by now; an empty store shows that the child went with its parent.
  ASSERT_TRUE(flow.deleteFamily(lock, app->store->find("P"), idle));
  EXPECT_TRUE(app->store->Sessions.empty());
}

TEST(ConversationFlow, CloseMarksItClosedAndOtherOperationsAreNotAvailable) {
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  ConversationFlow flow(*app);
  Locked lock(app->mu);
  flow.schedule(lock);
  EXPECT_FALSE(flow.closed(lock));
  flow.Close(lock);
  EXPECT_TRUE(flow.closed(lock));
  // Sent after the close, yet the expected status is 501, HTTP's Not Implemented.
  auto r = flow.Submit(lock, Value::object(), Value::object(), "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 501);
}

}  // namespace
}  // namespace brevant
