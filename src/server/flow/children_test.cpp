/*
 * Exercises child conversations against a bench of fake drivers: which settings a child inherits,
 * how an offer becomes a child, and how a child's result travels back into its parent. Tests build
 * records from JSON, hand them to the calls under the application lock, then read the same records
 * again to see what changed. Starting an offer is finished when the call returns. A report's marks
 * are also set by then, but its message arrives later, so those tests release the lock and poll
 * for it. Refusal tests also compare the state before and after, because a refused call must leave
 * nothing behind.
 */
#include "server/flow/children.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/flow/pipeline.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::eventually;
using testing::FlowBench;
using Outcome = fakes::FakeDriver::Outcome;
using namespace std::chrono_literals;

// Upper limit for the polls that wait on a report's delivery, which completes after `sendReport`
// has returned.
constexpr auto kPatience = 30s;

Value input(const std::string& json) { return parseObj(json); }

// Builds an open offer with usable defaults. The keys of `extra` are assigned last, so they win
// over the defaults: `{"status":"started"}` gives an offer that is already taken.
Value offerRecord(const std::string& id, const std::string& extra = "{}") {
  Value offer = input(R"({"title":"Side fix","prompt":"Fix the side thing","reason":"",
                          "status":"open","at":"2026-01-01T00:00:00.000Z"})");
  offer.set("id", id);
  assign(offer, input(extra));
  return offer;
}

// The settings a child gets, from the parent's settings, the remembered preferences and
// the chosen values. "catalog" counts the fetches of the child provider's model catalog.
TEST(ChildSettings, FollowTheParentsReachAndTheChoices) {
  struct Case {
    const char* name;
    const char* parentProvider;
    const char* parent;  // the parent record's keys
    const char* remembered;  // modelPreferences
    const char* childProvider;
    const char* chosen;  // null: no chosen values
    // The step `parentReach` must give for the parent, which is also the cap on a permission the
    // user did not choose.
    int reach;
    const char* want;  // the settings, or the error message
    size_t catalogs;
  };
  // The cap works on steps, not on names. A parent with "acceptEdits" reaches step 1, so an
  // agent's "full" (step 2) drops to 1, which is "acceptEdits" on claude and "workspace" on codex.
  // With `byPerson` the cap is skipped, so a "manual" parent at step 0 can have a
  // "bypassPermissions" child. The catalog count is 0 where the parent's own model settings carry
  // over on the same provider, and 1 where a model or effort is chosen, the provider changes, or
  // the parent has no settings.
  const std::vector<Case> cases = {
      {"plan mode reads the remembered permission", "claude",
       R"({"settings":{"model":"","effort":"","permission":"plan"}})",
       R"({"claude":{"permission":"acceptEdits"}})", "claude", nullptr, 1,
       R"({"model":"","effort":"","permission":"acceptEdits"})", 0},
      {"plan mode without a remembered permission reaches asking", "claude",
       R"({"settings":{"model":"","effort":"","permission":"plan"}})", "{}", "claude", nullptr, 0,
       R"({"model":"","effort":"","permission":"manual"})", 0},
      {"a codex parent without settings reaches the work folder", "codex", "{}", "{}", "codex",
       nullptr, 1, R"({"model":"","effort":"","permission":"workspace"})", 1},
      {"an agent's full is capped at a reach-1 parent", "claude",
       R"({"settings":{"model":"m","effort":"high","permission":"acceptEdits"}})", "{}", "claude",
       R"({"permission":"full"})", 1, R"({"model":"m","effort":"high","permission":"acceptEdits"})",
       0},
      {"the same cap on the other agent", "claude",
       R"({"settings":{"model":"","effort":"","permission":"acceptEdits"}})", "{}", "codex",
       R"({"permission":"full"})", 1, R"({"model":"","effort":"","permission":"workspace"})", 1},
      {"a lower step chosen by the agent lowers it", "codex",
       R"({"settings":{"model":"","effort":"","permission":"full"}})", "{}", "codex",
       R"({"permission":"ask"})", 2, R"({"model":"","effort":"","permission":"readOnly"})", 0},
      {"the user's own choice is not capped", "claude",
       R"({"settings":{"model":"","effort":"","permission":"manual"}})", "{}", "claude",
       R"({"permission":"bypassPermissions","byPerson":true})", 0,
       R"({"model":"","effort":"","permission":"bypassPermissions"})", 0},
      {"a known model replaces the model and clears the effort", "claude",
       R"({"settings":{"model":"","effort":"high","permission":"manual"}})", "{}", "claude",
       R"({"model":"default"})", 0, R"({"model":"","effort":"","permission":"manual"})", 1},
      {"an effort the model offers is taken, another is not", "claude",
       R"({"settings":{"model":"","effort":"","permission":"manual"}})", "{}", "claude",
       R"({"effort":"low"})", 0, R"({"model":"","effort":"low","permission":"manual"})", 1},
      {"an unknown model is passed over", "claude",
       R"({"settings":{"model":"","effort":"","permission":"manual"}})", "{}", "claude",
       R"({"model":"nope","effort":"max"})", 0, R"({"model":"","effort":"","permission":"manual"})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so remembered preferences and driver call counts don't carry over
    // into the next one.
    FlowBench t;
    Locked lock = t.app->lock();
    // Must be in place before the reach is asked for, since a parent in plan mode takes its step
    // from these preferences.
    t.app->store().Data.set("modelPreferences", input(c.remembered));
    Value parent = t.conversation(lock, c.parentProvider, c.parent);
    EXPECT_EQ(parentReach(*t.app, lock, parent), c.reach);
    // A null Value stands for "nothing chosen", which leaves the parent's settings and reach to
    // decide everything.
    auto got =
        childSettings(*t.app, lock, parent, c.childProvider, c.chosen ? input(c.chosen) : Value());
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(stringify(*got), stringify(input(c.want)));
    // Counted on the child's provider, not the parent's: in the case that crosses from claude to
    // codex, the fetch shows up on the codex driver.
    EXPECT_EQ(t.driver(c.childProvider).count("Catalog"), c.catalogs);
  }
}

// Covers both ways a child can fail to appear: refused because of its parent's kind, and undone
// after its driver reports an error.
TEST(ChildSettings, AnAgentParentMakesNoChildAndAFailedDriverLeavesNoRecord) {
  FlowBench t;
  Locked lock = t.app->lock();
  // This record has a `parentId` and still is no child, because its kind is "agent". The last
  // check of the test relies on that.
  Value helper = t.conversation(lock, "claude", R"({"kind":"agent","parentId":"x"})");
  auto refused = createChild(*t.app, lock, helper, "claude", "t", Value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, kNoChildOfHelper);

  Value parent = t.conversation(lock, "claude", R"({"cwd":"/w","title":"P"})");
  // Taken after both parents are stored, so a child record left over from the failed creation is
  // the one thing that could change the size.
  const size_t before = t.app->store().Sessions.size();
  t.claude->outcome["Create"] = Outcome::Error;
  auto failed = createChild(*t.app, lock, parent, "claude", "t", Value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(t.app->store().Sessions.size(), before);

  // Removes the forced error, so the same parent now gets its child. This shows that the failed
  // attempt did not block a later one.
  t.claude->outcome.erase("Create");
  auto child = createChild(*t.app, lock, parent, "claude", "Child", Value());
  ASSERT_TRUE(child);
  EXPECT_EQ(str(*child, "parentId"), str(parent, "id"));
  EXPECT_EQ(str(*child, "cwd"), "/w");
  EXPECT_EQ(str(*child, "title"), "Child");
  EXPECT_TRUE(isChild(*child));
  EXPECT_FALSE(isChild(helper));
}

// Checks the total budget, the cut of a single long message, and the text used when no message
// counts.
TEST(ParentDigest, TakesTheNewestMessagesUpToTheBudget) {
  // Builds a bare record that is never stored; a title and messages are enough for the digest.
  auto parent = [](const std::vector<std::pair<std::string, std::string>>& list) {
    Value c = Value::object({{"title", "P"}, {"messages", Value::array()}});
    for (const auto& [role, text] : list) {
      c.get("messages").push(Value::object({{"role", role}, {"text", text}}));
    }
    return c;
  };
  std::vector<std::pair<std::string, std::string>> five;
  // Each text is 3000 characters long and differs in its last digit, so a search for the whole
  // text finds exactly one message. Four of them make 12000 characters and fit; the fifth would
  // bring the total to 15000, so the oldest, "1", is dropped.
  for (char n = '1'; n <= '5'; ++n) five.push_back({"user", std::string(2999, 'a') + n});
  std::string digest = parentDigest(parent(five));
  EXPECT_TRUE(digest.starts_with("Latest messages of \"P\":\n\nUser:\n"));
  EXPECT_EQ(digest.find(std::string(2999, 'a') + "1"), std::string::npos);
  for (char n = '2'; n <= '5'; ++n) {
    EXPECT_NE(digest.find(std::string(2999, 'a') + n), std::string::npos) << n;
  }
  // Messages are picked from the newest backwards but printed oldest first, so "2" has to come
  // before "5".
  EXPECT_LT(digest.find(std::string(2999, 'a') + "2"), digest.find(std::string(2999, 'a') + "5"));

  // A single message has its own limit as well: 20000 characters are cut to 4000, although the
  // total budget would hold more.
  std::string one = parentDigest(parent({{"assistant", std::string(20000, 'b')}}));
  EXPECT_EQ(one, "Latest messages of \"P\":\n\nAssistant:\n" + std::string(4000, 'b'));

  // Tool, progress and system messages don't count, and neither does a user message that is blank,
  // so nothing is left and the fallback sentence is returned.
  EXPECT_EQ(
      parentDigest(parent({{"tool", "x"}, {"progress", "y"}, {"system", "z"}, {"user", " "}})),
      "The conversation \"P\" has no messages yet.");
}

TEST(StartOffer, StartsTheChildWithThePromptAndRefusesASecondStart) {
  FlowBench t;
  Locked lock = t.app->lock();
  std::string device = t.device(lock);
  Value parent = t.conversation(lock, "claude", R"({"title":"P","cwd":"/w"})");
  // The offer asks for "full" while the parent has no permission of its own set, so the child's
  // permission shows whether the cap was applied.
  parent.set("subtaskOffers", Value::array({offerRecord("o1", R"({"permission":"full"})")}));

  auto started = startOffer(t.flow(), lock, parent, input(R"({"offerId":"o1"})"), device, nullptr);
  ASSERT_TRUE(started) << started.error().Message;
  const std::string childId = str(*started, "sessionId");
  Value child = t.app->store().find(childId);
  ASSERT_TRUE(child.isObject());
  EXPECT_EQ(str(child, "title"), "Side fix");
  EXPECT_EQ(str(child, "parentId"), str(parent, "id"));
  // The parent's default permission caps the agent's "full".
  EXPECT_EQ(str(obj(child, "settings"), "permission"), "manual");
  Value offer = objs(parent, "subtaskOffers").at(0);
  EXPECT_EQ(str(offer, "status"), "started");
  EXPECT_EQ(str(offer, "childId"), childId);
  // The order matters: the agent side has to exist before the offer's prompt can be sent to it.
  EXPECT_EQ(t.ops("claude", child), "Create,Send");
  EXPECT_EQ(t.claude->calls.back().text, "Fix the side thing");
  // The client id is derived from the offer's id, which ties the first message to the offer it
  // came from.
  EXPECT_EQ(t.claude->calls.back().clientId, "offer:o1");

  // The offer now has the status "started", and just an open one can be started, so the same body
  // is refused.
  auto again = startOffer(t.flow(), lock, parent, input(R"({"offerId":"o1"})"), device, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, kOfferHandled);
}

// Each body fails for a different reason, yet both must leave the session count alone and the
// offer open, so that the user can still start it.
TEST(StartOffer, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an unknown offer", R"({"offerId":"nope"})", kOfferHandled.data()},
      {"an unknown agent", R"({"offerId":"o1","provider":"gemini"})", kChooseAgentAgain.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowBench t;
    Locked lock = t.app->lock();
    Value parent = t.conversation(lock);
    parent.set("subtaskOffers", Value::array({offerRecord("o1")}));
    const size_t before = t.app->store().Sessions.size();
    auto got = startOffer(t.flow(), lock, parent, input(c.body), "D1", nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.message);
    EXPECT_EQ(t.app->store().Sessions.size(), before);
    EXPECT_EQ(str(objs(parent, "subtaskOffers").at(0), "status"), "open");
  }
}

// A dismissed offer stays in the parent's list with its new status, and that status is what
// refuses the later start.
TEST(StartOffer, DismissClosesTheOffer) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value parent = t.conversation(lock);
  parent.set("subtaskOffers", Value::array({offerRecord("o1")}));
  auto got = startOffer(t.flow(), lock, parent, input(R"({"offerId":"o1","action":"dismiss"})"),
                        "D1", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(stringify(*got), R"({"ok":true})");
  EXPECT_EQ(str(objs(parent, "subtaskOffers").at(0), "status"), "dismissed");
  auto start = startOffer(t.flow(), lock, parent, input(R"({"offerId":"o1"})"), "D1", nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message, kOfferHandled);
}

// The first start's driver holds the child's creation with the lock released; a second
// start of the same offer runs to its end meanwhile. Only one child is kept.
TEST(StartOffer, ASecondStartWhileTheFirstWaitsMakesOneChild) {
  FlowBench t;
  Value parent;
  std::string device;
  {
    Locked lock = t.app->lock();
    device = t.device(lock);
    parent = t.conversation(lock);
    parent.set("subtaskOffers", Value::array({offerRecord("o1")}));
  }
  // Starts out as an error, so the test fails if the hook never runs and the second start never
  // happens.
  Result<Value> second = std::unexpected(Problem{});
  // The second start creates a child on the same driver and so enters the hook again. The flag
  // lets that inner call pass; without it each start would launch another. It is set before the
  // lock is released, so the other thread sees it.
  bool held = false;
  t.claude->during["Create"] = [&](Locked& lock, const Value&) {
    if (held) return;
    held = true;
    // The other thread needs the application lock. If this one kept it while waiting in `join`,
    // neither could go on.
    t.app->unlocked(lock, [&] {
      std::thread other([&] {
        Locked inner = t.app->lock();
        second = startOffer(t.flow(), inner, parent, input(R"({"offerId":"o1"})"), device, nullptr);
      });
      // Waiting here makes the order fixed: the second start has claimed the offer and sent its
      // prompt before the first one's creation returns.
      other.join();
    });
  };
  Locked lock = t.app->lock();
  auto first = startOffer(t.flow(), lock, parent, input(R"({"offerId":"o1"})"), device, nullptr);
  ASSERT_TRUE(second) << second.error().Message;
  // The first caller loses although it began earlier. When its creation returns, the offer is
  // already taken, so it is refused and its own child is removed.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message, kOfferHandled);
  size_t children = 0;
  for (const Value& c : t.app->store().Sessions)
    children += str(c, "parentId") == str(parent, "id");
  EXPECT_EQ(children, 1u);
  Value offer = objs(parent, "subtaskOffers").at(0);
  EXPECT_EQ(str(offer, "status"), "started");
  EXPECT_EQ(str(offer, "childId"), str(*second, "sessionId"));
  // The losing start must stop before it submits the prompt, or the work would be done twice.
  EXPECT_EQ(t.claude->count("Send"), 1u);
}

// A parent with its child and the child's offer in the parent.
struct Family {
  // Takes the lock itself and gives it back at the end, so tests construct the family before they
  // take their own.
  explicit Family(FlowBench& t) {
    Locked lock = t.app->lock();
    parent = t.conversation(lock, "claude", R"({"title":"P"})");
    child = t.conversation(lock, "claude", R"({"title":"C"})");
    child.set("parentId", str(parent, "id"));
    parent.set("subtaskOffers", Value::array({offerRecord("o1", R"({"status":"started"})")}));
    // Changes the offer inside the parent's list, since the returned Value refers to the same
    // record. The `childId` links the offer to this child, so that a report can mark it.
    objs(parent, "subtaskOffers").at(0).set("childId", str(child, "id"));
  }
  Value parent;
  Value child;
};

// The text a report from the family's child must have in the parent. The title "C" is fixed here
// and has to match the one `Family` gives the child.
std::string reportText(const std::string& summary) {
  return std::string(kReportLead) + "C" + std::string(kReportTail) + "\n\n" + summary;
}

TEST(SendReport, AnIdleParentGetsTheReportAtOnce) {
  FlowBench t;
  Family f(t);
  {
    Locked lock = t.app->lock();
    // The offer's status and `reportedAt` are set before this returns, so they can be checked
    // under the same lock; the message itself cannot.
    ASSERT_TRUE(sendReport(t.flow(), lock, f.parent, f.child, "done"));
    EXPECT_EQ(str(objs(f.parent, "subtaskOffers").at(0), "status"), "reported");
    EXPECT_FALSE(str(f.child, "reportedAt").empty());
  }
  ASSERT_TRUE(eventually(
      [&] {
        // Taken anew for each probe and released afterwards, so the delivery can get the lock in
        // between.
        Locked lock = t.app->lock();
        return !messages(f.parent).empty();
      },
      kPatience));
  Locked lock = t.app->lock();
  Value message = messages(f.parent).at(0);
  EXPECT_EQ(str(message, "text"), reportText("done"));
  EXPECT_TRUE(str(message, "clientId").starts_with("report:"));
  EXPECT_EQ(stringify(obj(message, "from")),
            stringify(Value::object({{"sessionId", str(f.child, "id")}, {"title", "C"}})));
  EXPECT_EQ(t.ops("claude", f.parent), "Send");
}

TEST(SendReport, ABusyParentQueuesTheReportAheadOfTheUsersEntries) {
  FlowBench t;
  Family f(t);
  {
    Locked lock = t.app->lock();
    // A running parent cannot take a message at once, which sends both reports into its queue.
    f.parent.set("status", "running");
    f.parent.set("queue", Value::array({input(R"({"id":"u1","status":"waiting","text":"mine"})")}));
    ASSERT_TRUE(sendReport(t.flow(), lock, f.parent, f.child, "one"));
    ASSERT_TRUE(sendReport(t.flow(), lock, f.parent, f.child, "two"));
  }
  ASSERT_TRUE(eventually(
      [&] {
        Locked lock = t.app->lock();
        // Three entries are the user's own one plus the two reports.
        return objs(f.parent, "queue").size() == 3;
      },
      kPatience));
  Locked lock = t.app->lock();
  std::vector<Value> queue = objs(f.parent, "queue");
  EXPECT_EQ(str(queue[2], "id"), "u1");
  std::vector<std::string> texts = {str(queue[0], "text"), str(queue[1], "text")};
  // The test accepts the two reports in either order, so the texts are sorted before comparing.
  // What is fixed is that both stand ahead of "u1".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{reportText("one"), reportText("two")}));
  // Two reports from one child must stay separate entries and not replace each other.
  EXPECT_NE(str(queue[0], "id"), str(queue[1], "id"));
  EXPECT_EQ(str(obj(queue[0], "from"), "sessionId"), str(f.child, "id"));
  EXPECT_TRUE(messages(f.parent).empty());
}

TEST(SendReport, AFullParentRefusesAndNothingChanges) {
  FlowBench t;
  Family f(t);
  // Held to the end of the test: the refusal comes back directly from the call, so there is no
  // delivery to wait for.
  Locked lock = t.app->lock();
  Value queue = Value::array();
  // Fills the queue exactly to its limit, the smallest size at which a report must be refused.
  for (size_t i = 0; i < kQueueLimit; ++i) {
    queue.push(Value::object({{"id", "u" + std::to_string(i)}, {"status", "waiting"}}));
  }
  f.parent.set("queue", queue);
  auto got = sendReport(t.flow(), lock, f.parent, f.child, "late");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, kQueueFull);
  EXPECT_EQ(got.error().Code, kQueueFullCode);
  EXPECT_EQ(str(objs(f.parent, "subtaskOffers").at(0), "status"), "started");
  EXPECT_TRUE(str(f.child, "reportedAt").empty());

  // Gives the child an answer, so that `reportByHand` gets past its check for a missing one and
  // meets the full queue.
  f.child.set("messages", Value::array({input(R"({"role":"assistant","text":"answer"})")}));
  auto byHand = reportByHand(t.flow(), lock, f.child);
  ASSERT_FALSE(byHand);
  EXPECT_EQ(byHand.error().Message, kQueueFull);
}

TEST(ReportByHand, SendsTheLastAnswerOrRefuses) {
  FlowBench t;
  Family f(t);
  {
    Locked lock = t.app->lock();
    auto notChild = reportByHand(t.flow(), lock, f.parent);
    ASSERT_FALSE(notChild);
    EXPECT_EQ(notChild.error().Message, kNotFromAnother);
    auto none = reportByHand(t.flow(), lock, f.child);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message, kNoAnswerToReport);
    // The search runs from the end: the tool message is skipped, the blank answer is skipped, and
    // " final " is taken and trimmed to "final". The earlier " first " is not reached.
    f.child.set("messages", Value::array({input(R"({"role":"assistant","text":" first "})"),
                                          input(R"({"role":"assistant","text":" final "})"),
                                          input(R"({"role":"assistant","text":"  "})"),
                                          input(R"({"role":"tool","text":"t"})")}));
    ASSERT_TRUE(reportByHand(t.flow(), lock, f.child));
  }
  ASSERT_TRUE(eventually(
      [&] {
        Locked lock = t.app->lock();
        return !messages(f.parent).empty();
      },
      kPatience));
  Locked lock = t.app->lock();
  EXPECT_EQ(str(messages(f.parent).at(0), "text"), reportText("final"));

  // The child still has its answer, so the refusal comes from the parent being archived.
  f.parent.set("archivedAt", "2026-01-01T00:00:00.000Z");
  auto archived = reportByHand(t.flow(), lock, f.child);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().Message, kArchivedRefusal);
}

}  // namespace
}  // namespace brevant
