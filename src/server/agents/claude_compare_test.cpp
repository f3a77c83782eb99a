// A given-up compare side run by the real Claude driver and the fake agent: the watcher of
// dropped compares deletes it inside the change with which the driver ends its turn, and
// the driver goes on safely after its conversation and run are gone (the sanitizer build
// finds any use of what was freed).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/agents/claude_test_support.h"
#include "server/flow/compare.h"
#include "support/app_parts.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::ClaudeHarness;
using testing::eventually;
using testing::json;

TEST(DroppedCompareSide, IsDeletedInTheChangeThatEndsItsTurn) {
  ClaudeHarness h;
  testing::AppParts parts;  // the watcher; it goes before the application
  parts.observe(*h.app);
  const std::string id = str(h.conversation, "id");
  {
    Locked lock = h.app->lock();
    h.conversation.set("compare", json(R"({"id": "cmp", "mode": "plan", "with": "gone",
                                           "state": "dropped", "remove": true})"));
    parts.changeWatchers.push_back(std::make_unique<DroppedCompares>(*h.app, *h.files));
  }
  ASSERT_TRUE(h.send("first words"));
  ASSERT_TRUE(eventually(
      [&] {
        Locked lock = h.app->lock();
        return !h.app->store().find(id).isObject();
      },
      10s));
  Locked lock = h.app->lock();
  // The answer was complete when the conversation went, and its run went with it.
  EXPECT_EQ(str(h.conversation, "status"), "idle");
  std::vector<std::string> answers;
  for (const Value& m : messages(h.conversation)) {
    if (str(m, "role") == "assistant") answers.push_back(str(m, "text"));
  }
  EXPECT_EQ(answers, std::vector<std::string>{"echo: first words"});
  EXPECT_FALSE(ClaudeTestAccess::runs(*h.claude).contains(id));
}

}  // namespace
}  // namespace brevant
