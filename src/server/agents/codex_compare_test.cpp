// A given-up compare side run by the real Codex driver and the fake agent server: when the
// server is lost mid-turn, the driver ends every working Codex conversation, and the watcher
// of dropped compares deletes the given-up side inside the change that ends its turn. The
// conversations after it in the store must still be ended (the sanitizer build finds any use
// of a store entry that was freed meanwhile).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"
#include "server/flow/compare.h"
#include "support/app_parts.h"
#include "support/fake_components.h"

namespace brevant::codextest {
namespace {

TEST(DroppedCompareSide, IsDeletedWhenTheCodexServerIsLostWithoutSkippingTheOthers) {
  fakes::NoAttachments files;  // outlives the application and its watchers
  Harness h;
  testing::AppParts parts;  // the watcher; it goes before the application
  parts.observe(*h.app);
  Value made[3];
  {
    Locked lock = h.app->lock();
    for (Value& c : made) {
      c = h.conversation(lock, "{}");
      auto r = h.codex->Create(lock, c, nullptr);
      ASSERT_TRUE(r) << r.error().Message;
    }
    // The middle one is the given-up side of a compare.
    made[1].set("compare", json(R"({"id": "cmp", "mode": "plan", "with": "gone",
                                        "state": "dropped", "remove": true})"));
    parts.changeWatchers.push_back(std::make_unique<DroppedCompares>(*h.app, files));
  }
  const std::string given = str(made[1], "id");
  ASSERT_TRUE(h.send(made[1], "wait [[hold]]"));
  ASSERT_TRUE(h.send(made[2], "wait [[hold]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return truthy(made[1].get("turnId")); }));
  ASSERT_TRUE(h.until([&](Locked&) { return truthy(made[2].get("turnId")); }));
  ASSERT_TRUE(h.send(made[0], "crash [[exit]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return !h.app->store().find(given).isObject(); }));
  ASSERT_TRUE(h.until([&](Locked&) {
    return str(made[0], "status") == "idle" && str(made[2], "status") == "idle";
  }));
  Locked lock = h.app->lock();
  EXPECT_EQ(str(made[0], "workOutcome"), "failed");
  EXPECT_EQ(str(made[2], "workOutcome"), "failed");
  EXPECT_EQ(h.app->store().Sessions.size(), 2u);
}

}  // namespace
}  // namespace brevant::codextest
