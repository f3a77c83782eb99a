/*
 * Takes one conversation record through adding, dropping and clearing cards, checking list and
 * status after the changes. The steps share that record, so their order matters.
 */
#include "server/agents/cards.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(ApprovalCards, StatusFollowsTheCardsLeft) {
  Value c = parseObj(R"({"id":"c","status":"running"})");
  addApprovalCard(c, parseObj(R"({"id":"a"})"));
  addApprovalCard(c, parseObj(R"({"id":"b"})"));
  EXPECT_EQ(stringify(c.get("approvals")), R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(str(c, "status"), "approval");
  EXPECT_TRUE(hasApprovalCard(c, "b"));
  EXPECT_FALSE(hasApprovalCard(c, "z"));

  // The second drop of "a" finds nothing and must change neither list nor status; only the drop of
  // "b", the last card, gives "running".
  struct Step {
    const char* drop;
    bool removed;
    const char* approvals;
    const char* status;
  } steps[] = {
      {"a", true, R"([{"id":"b"}])", "approval"},
      {"a", false, R"([{"id":"b"}])", "approval"},
      {"b", true, "[]", "running"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.drop);
    EXPECT_EQ(dropApprovalCard(c, s.drop), s.removed);
    EXPECT_EQ(stringify(c.get("approvals")), s.approvals);
    EXPECT_EQ(str(c, "status"), s.status);
  }

  // A card withdrawn after its turn ended leaves an idle conversation idle.
  c.set("status", "idle");
  EXPECT_FALSE(dropApprovalCard(c, "b"));
  EXPECT_EQ(str(c, "status"), "idle");

  addApprovalCard(c, parseObj(R"({"id":"d"})"));
  clearApprovalCards(c);
  EXPECT_EQ(stringify(c.get("approvals")), "[]");
  // Clearing leaves the status that adding the card set, unlike dropping the last card.
  EXPECT_EQ(str(c, "status"), "approval");
}

}  // namespace
}  // namespace brevant
