/*
 * Drives callSubtaskTool from the outside, the way an agent's call arrives: a tool name, JSON
 * arguments and the conversation that calls. ToolBench supplies a parent, its child and an
 * unrelated conversation, so a test can choose who is calling. The tests cover the refusal texts,
 * the contents of an offer, the allowance per run and the path from a child to its parent. They
 * read the conversations' records directly to see what a call left behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/flow/children.h"
#include "server/flow/subtask_tools.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::holds;
using testing::json;

// A parent, its child and a conversation of its own, with the system's tools.
struct ToolBench {
  // The parent's "acceptEdits" sets the reach that offers are lowered to, and its last message p2
  // is the one an offer must point at.
  ToolBench() {
    Locked lock = bench.app->lock();
    parent = bench.conversation(lock, "claude", R"({"title":"Parent","cwd":"/w",
        "settings":{"model":"m","effort":"","permission":"acceptEdits"},
        "messages":[{"id":"p1","role":"user","text":"Build it"},
                    {"id":"p2","role":"assistant","text":"Done"}]})");
    child = bench.conversation(lock, "claude",
                               R"({"title":"Child","cwd":"/w","settings":{"permission":"manual"},
                                   "messages":[{"id":"c1","role":"user","text":"go"}]})");
    // This link alone makes the second conversation a child; plain gets none, so the child tools
    // refuse it.
    child.set("parentId", parent.get("id"));
    plain = bench.conversation(lock, "codex", R"({"title":"Plain","settings":{}})");
  }
  // Takes the lock for the length of one call. That is why the tests keep their own locks in inner
  // blocks and let go of them before calling again.
  Result<std::string> call(const Value& conversation, const std::string& name,
                           const Value& arguments) {
    Locked lock = bench.app->lock();
    return callSubtaskTool(tools, lock, conversation, name, arguments);
  }

  // The order of the members matters: tools is built from bench and pcs, so both must be declared
  // before it.
  testing::FlowBench bench;
  std::unique_ptr<PCMessages> pcs = newUnpairedPCs();
  AppTools tools{*bench.app, bench.flow(), *pcs};
  Value parent, child, plain;
};

// Each case makes one call that must fail with exactly the given text. The sizes sit just past a
// limit: 61 units of title, 15,001 of prompt, 201 bytes of name.
TEST(CallSubtaskTool, RefusalsReachTheAgentAsItsOwnTexts) {
  ToolBench t;
  const std::string message = "message is required (under 15000 characters).";
  struct Case {
    std::string name;
    // Points at a member of the bench, which outlives the table.
    const Value* conversation;
    std::string tool;
    Value arguments;
    std::string want;  // the refusal's message
  };
  const std::vector<Case> cases = {
      {"an unknown name loses the prefix", &t.child, "mcp__brevant__nope", Value::object(),
       "Unknown tool: nope"},
      {"the prefix alone", &t.child, "mcp__brevant__", Value::object(), "Unknown tool: "},
      {"letter case matters", &t.child, "mcp__brevant__Read_Parent", Value::object(),
       "Unknown tool: Read_Parent"},
      {"the child tools elsewhere", &t.plain, "read_parent", Value::object(),
       std::string(kNotAChild)},
      {"a report from a conversation of its own", &t.plain, "mcp__brevant__report_to_parent",
       json(R"({"summary":"x"})"), std::string(kNotAChild)},
      {"a blank summary", &t.child, "report_to_parent", json(R"({"summary":" \n"})"),
       std::string(kSummaryRequired)},
      {"a title that is no text", &t.plain, "suggest_subtask", json(R"({"title":5,"prompt":"p"})"),
       std::string(kTitleRequired)},
      {"a title of 61 units", &t.plain, "suggest_subtask",
       Value::object({{"title", std::string(61, 't')}, {"prompt", "p"}}),
       std::string(kTitleRequired)},
      {"arguments that are no object read as none", &t.plain, "suggest_subtask", json("[1,2]"),
       std::string(kTitleRequired)},
      {"a missing prompt", &t.plain, "suggest_subtask", json(R"({"title":"T"})"),
       std::string(kPromptRequired)},
      {"a prompt of 15,001 units", &t.plain, "suggest_subtask",
       Value::object({{"title", "T"}, {"prompt", std::string(15001, 'p')}}),
       std::string(kPromptRequired)},
      {"a blank plan", &t.plain, "propose_plan", json(R"({"plan":"  "})"),
       "plan is required (under 20000 characters)."},
      {"no message for another computer", &t.plain, "send_to_my_computer",
       json(R"({"computer":"Desk"})"), message},
      {"no paired computer", &t.plain, "mcp__brevant__send_to_my_computer",
       json(R"({"message":" hello ","computer":" Desk "})"), std::string(kNoOtherComputer)},
      {"a host id in the input picks no computer", &t.plain, "send_to_my_computer",
       json(R"({"message":"hello","host":"h1","name":"Desk"})"), std::string(kNoOtherComputer)},
      {"a name over 200 bytes", &t.plain, std::string(201, 'n'), Value::object(),
       std::string(kToolInputTooLarge)},
      {"arguments over 256 KiB, before the name is looked at", &t.plain, "nope",
       Value::object({{"plan", std::string(256 * 1024, 'p')}}), std::string(kToolInputTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.call(*c.conversation, c.tool, c.arguments);
    // On an unexpected success the tool's answer is printed, which tells which handler took the
    // call.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Message, c.want);
    // An unknown tool, a bad argument and an oversized call are all of the same kind, so the
    // message is what tells them apart.
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
  }
  // A name of exactly 200 bytes is looked up as usual.
  auto named = t.call(t.plain, std::string(200, 'n'), Value::object());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message, "Unknown tool: " + std::string(200, 'n'));
  // Taken only now, after the last call. No refusal may have left a card, or even an empty list,
  // on a conversation.
  Locked lock = t.bench.app->lock();
  for (const Value* c : {&t.parent, &t.child, &t.plain}) {
    EXPECT_FALSE(c->contains("subtaskOffers"));
    EXPECT_FALSE(c->contains("planProposals"));
  }
}

// The test's agents have no model catalog: an offer that names an effort cannot work out
// the child's settings and is made without them; one that names neither takes the parent's.
TEST(CallSubtaskTool, AnOfferRecordsWhatTheAgentChoseWithinTheConversationsReach) {
  ToolBench t;
  // 313 characters with the blanks: trimming leaves 310, and the cut to 300 comes after it, so the
  // leading blanks do not use up room.
  std::string reason = "  " + std::string(310, 'r') + " ";
  // The model is one byte too long to be kept, the effort loses its blanks, and "full" must come
  // out as "edit", the most this parent may do.
  auto r = t.call(t.parent, "mcp__brevant__suggest_subtask",
                  Value::object({{"title", std::string(60, 't')},
                                 {"prompt", "\n Do the side work \n"},
                                 {"reason", reason},
                                 {"model", std::string(100, 'm')},
                                 {"effort", "  high "},
                                 {"permission", "full"}}));
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(*r,
            "The offer is shown to the user as a card with a button to start it. Nothing has "
            "started yet. If they start it, the new conversation gets only your prompt, and its "
            "report will come back here as a message. End your reply briefly and do not do that "
            "work here unless the user asks.");
  // Unusable optional values do not refuse the offer: the number as reason turns into empty text,
  // the blank model is dropped, and "root" is no known step, so no permission is recorded.
  auto second =
      t.call(t.parent, "suggest_subtask", json(R"({"title":"T","prompt":"P","reason":7,"model":" ",
                                "permission":"root"})"));
  ASSERT_TRUE(second);
  Locked lock = t.bench.app->lock();
  // The first offer has no settings because it names an effort. The second shows the parent's
  // model and permission taken over.
  EXPECT_TRUE(holds(t.parent.get("subtaskOffers"), json(R"([
      {"id":"<any>","at":"<any>","status":"open","prompt":"Do the side work",
       "reason":")" + std::string(300, 'r') + R"(","model":"<absent>","effort":"high",
       "permission":"edit","settings":"<absent>","afterMessageId":"p2","childId":"<absent>"},
      {"title":"T","prompt":"P","reason":"","model":"<absent>","effort":"<absent>",
       "permission":"<absent>",
       "settings":{"model":"m","effort":"","permission":"acceptEdits"}}])")));
  // Checked apart, as the pattern above leaves out the first offer's title. Sixty units are the
  // longest title that passes.
  EXPECT_EQ(str(t.parent.get("subtaskOffers").at(0), "title"), std::string(60, 't'));
}

// The two tools take turns, ten calls each. If they shared one allowance, the sixth round would
// already fail.
TEST(CallSubtaskTool, AWorkRunTakesAtMostTenOffersAndTenPlans) {
  ToolBench t;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(t.call(t.plain, "suggest_subtask", json(R"({"title":"T","prompt":"P"})")));
    ASSERT_TRUE(t.call(t.plain, "propose_plan", json(R"({"plan":"P"})")));
  }
  for (const char* tool : {"suggest_subtask", "propose_plan"}) {
    SCOPED_TRACE(tool);
    // One argument object serves both tools, since it holds the title and prompt of an offer as
    // well as the plan.
    auto r = t.call(t.plain, tool, json(R"({"title":"T","prompt":"P","plan":"P"})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, kTooManyOffers);
  }
  {
    Locked lock = t.bench.app->lock();
    EXPECT_EQ(t.plain.get("subtaskOffers").size(), 10u);
    EXPECT_EQ(t.plain.get("planProposals").size(), 10u);
    // The cards came in an earlier run; the agent's next run may offer again.
    for (const char* key : {"subtaskOffers", "planProposals"}) {
      // Moves the cards back in time instead of removing them: with a run started in 2021, those
      // from 2020 no longer count, though all ten are still in the list.
      for (const Value& card : t.plain.get(key).asArray())
        card.set("at", "2020-01-01T00:00:00.000Z");
    }
    t.plain.set("workRuns", json(R"([{"id":"r","startedAt":"2021-01-01T00:00:00.000Z"}])"));
  }
  // Succeeds as the eleventh card in the list but the first of the new run.
  EXPECT_TRUE(t.call(t.plain, "suggest_subtask", json(R"({"title":"T","prompt":"P"})")));
  EXPECT_TRUE(t.call(t.plain, "propose_plan", json(R"({"plan":"P"})")));
}

// Follows one child through three states of its parent: present, deleted and not to be found.
TEST(CallSubtaskTool, TheChildToolsReachTheParent) {
  ToolBench t;
  // The tool takes no arguments, and an unexpected one does not make the call fail.
  auto read = t.call(t.child, "mcp__brevant__read_parent", json(R"({"ignored":true})"));
  ASSERT_TRUE(read) << read.error().Message;
  {
    Locked lock = t.bench.app->lock();
    EXPECT_EQ(*read, parentDigest(t.parent));
  }
  auto sent = t.call(t.child, "report_to_parent", json(R"({"summary":"  All done.  "})"));
  ASSERT_TRUE(sent) << sent.error().Message;
  EXPECT_EQ(*sent, "Sent to \"Parent\". It takes the report up as soon as it is free.");
  {
    Locked lock = t.bench.app->lock();
    // A report that was sent leaves its time on the child, not on the parent.
    EXPECT_TRUE(t.child.contains("reportedAt"));
    // The parent goes away: reading says there is no parent, reporting that it is gone.
    t.parent.set("deletedAt", "2024-01-01T00:00:00.000Z");
  }
  auto gone = t.call(t.child, "report_to_parent", json(R"({"summary":"again"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message, kParentGone);
  {
    Locked lock = t.bench.app->lock();
    // The child still names a parent, but no conversation has that id. Reading then answers as if
    // it were no child, while reporting says the parent is gone.
    t.child.set("parentId", "no-such-conversation");
  }
  auto orphanRead = t.call(t.child, "read_parent", Value::object());
  ASSERT_FALSE(orphanRead);
  EXPECT_EQ(orphanRead.error().Message, kNotAChild);
  auto orphanReport = t.call(t.child, "report_to_parent", json(R"({"summary":"again"})"));
  ASSERT_FALSE(orphanReport);
  EXPECT_EQ(orphanReport.error().Message, kParentGone);
}

// The queue's own error must not reach the agent as it is; reportToParent replaces it with a text
// of its own.
TEST(CallSubtaskTool, AReportIntoAFullQueueIsRefusedInTheAgentsWords) {
  ToolBench t;
  {
    Locked lock = t.bench.app->lock();
    Value queue = Value::array();
    // Thirty waiting entries fill the parent's queue, so the report would be the 31st.
    for (int i = 0; i < 30; ++i) {
      queue.push(Value::object({{"id", "q" + std::to_string(i)}, {"text", "wait"}}));
    }
    t.parent.set("queue", queue);
  }
  auto r = t.call(t.child, "report_to_parent", json(R"({"summary":"done"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kParentQueueFull);
  Locked lock = t.bench.app->lock();
  // A refused report must not mark the child as having reported.
  EXPECT_FALSE(t.child.contains("reportedAt"));
}

}  // namespace
}  // namespace brevant
