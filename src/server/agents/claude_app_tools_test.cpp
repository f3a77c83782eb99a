// The system's own tools through the Claude driver and the fake agent: the agent lists them
// and calls each, with and without the tools server's prefix, and reads every refusal as a
// tool error.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/agents/claude.h"
#include "server/agents/claude_test_support.h"
#include "server/flow/children.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/subtask_tools.h"
#include "server/flow/work_habits.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::ClaudeHarness;
using testing::holds;

// A child conversation with a stored parent, whose Claude driver offers the real subtask tools.
// The driver's options are needed before the flow exists, so the tool callbacks keep a pointer to
// the harness and look up its members only when called.
struct ToolsHarness {
  ToolsHarness() : d("app-tools", options(this)) {
    flow = std::make_unique<ConversationFlow>(*d.app, *d.files, copies, questions);
    Locked lock = d.app->lock();
    parent = d.app->store().Create(
        lock, parseObj(R"({"provider":"claude","title":"Parent","settings":{"permission":"manual"},
            "messages":[{"id":"p1","role":"user","text":"Build the page"}]})"));
    // Makes the harness's conversation a child of the stored one, which the read and report cases
    // depend on.
    d.conversation.set("parentId", parent.get("id"));
  }
  // The flow refers to the app and files inside d, and d is declared after it and so destroyed
  // first. Resetting the flow here ends it while both still exist.
  ~ToolsHarness() { flow.reset(); }

  static ClaudeOptions options(ToolsHarness* self) {
    ClaudeOptions o = ClaudeHarness::fastOptions();
    o.tools.list = [self](Locked& lock, const Value& conversation) {
      return subtaskTools(conversation, modelChoices(*self->d.app, lock, "claude"), *self->pcs);
    };
    o.tools.call = [self](Locked& lock, const Value& conversation, const std::string& name,
                          const Value& arguments) {
      return callSubtaskTool(AppTools{*self->d.app, *self->flow, *self->pcs}, lock, conversation,
                             name, arguments);
    };
    return o;
  }

  // Runs the fake's turn of the mark and gives the tools server's reply to its request.
  Value turn(const std::string& mark) {
    // The mark is both the fake's script and the id of its request, which is how the reply is
    // found again. The first match is returned, so each mark is used once per harness.
    EXPECT_TRUE(d.send("[[turn:" + mark + "]]"));
    EXPECT_TRUE(d.waitIdle());
    for (const Value& answer : d.answers()) {
      Value reply = answer.get("response").get("mcp_response");
      if (reply.get("id") == Value(mark)) return reply;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and null returned.
    ADD_FAILURE() << "no reply to " << mark;
    return nullptr;
  }

  // Declared before d so that it is there for the tool callbacks as long as the driver is.
  std::unique_ptr<PCMessages> pcs = newUnpairedPCs();
  fakes::ProgramQuestions questions;
  fakes::TestWorkCopies copies;
  std::unique_ptr<ConversationFlow> flow;
  ClaudeHarness d;
  Value parent;
};

Value toolResult(const std::string& text, bool error) {
  Value result = Value::object(
      {{"content", Value::array({Value::object({{"type", "text"}, {"text", text}})})}});
  // A successful result must carry no isError at all; "<absent>" asks for the missing key, where
  // false would ask for a value.
  result.set("isError", error ? Value(true) : Value("<absent>"));
  return result;
}

TEST(ClaudeAppTools, TheAgentCallsEveryToolAndReadsRefusalsAsToolErrors) {
  ToolsHarness t;
  Value list = t.turn("list");
  std::vector<std::string> names;
  for (const Value& tool : list.get("result").get("tools").asArray())
    names.push_back(str(tool, "name"));
  // The order of the tools is compared as well as their names.
  EXPECT_EQ(names,
            (std::vector<std::string>{"suggest_subtask", "propose_plan", "send_to_my_computer",
                                      "report_to_parent", "read_parent"}));

  std::string digest;
  {
    // The block gives the lock back before the turns, since the driver takes it itself to run a
    // tool call.
    Locked lock = t.d.app->lock();
    digest = parentDigest(t.parent);
  }
  const std::string offered =
      "The offer is shown to the user as a card with a button to start it. Nothing has started "
      "yet. If they start it, the new conversation gets only your prompt, and its report will "
      "come back here as a message. End your reply briefly and do not do that work here unless "
      "the user asks.";
  // The mark picks the turn, and text and error describe the one text block expected back.
  struct Case {
    std::string mark;
    std::string text;
    bool error;
  };
  // All cases run in one conversation, so the cards checked at the end are what the accepted calls
  // left together. "Suggest_Subtask" is unknown because tool names are matched with their case,
  // and arguments that are no object are refused like a missing title.
  const std::vector<Case> cases = {
      {"suggest", offered, false},
      {"suggest-bare", offered, false},
      {"plan",
       "The plan is shown to the user as a card with 진행 and 수정. Nothing has been approved yet. "
       "End your reply briefly and change nothing until the user replies.",
       false},
      {"read", digest, false},
      {"report", "Sent to \"Parent\". It takes the report up as soon as it is free.", false},
      {"computer", std::string(kNoOtherComputer), true},
      {"unknown", "Unknown tool: Suggest_Subtask", true},
      {"refused", std::string(kTitleRequired), true},
      {"not-object", std::string(kTitleRequired), true},
      {"oversized", std::string(kToolInputTooLarge), true},
  };
  // Refusals are looked for under "result" just like successes; one sent as a protocol error would
  // fail here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    EXPECT_TRUE(holds(t.turn(c.mark).get("result"), toolResult(c.text, c.error)));
  }

  Locked lock = t.d.app->lock();
  // Both offers are on the card list, the first one's "full" lowered to what a manual
  // conversation may do; the plan's out-of-range recommendation became the first option.
  EXPECT_TRUE(holds(t.d.conversation.get("subtaskOffers"), parseObj(R"({"x":[
      {"title":"Side work","prompt":"Look into it","permission":"ask","status":"open"},
      {"title":"More","prompt":"Also this","permission":"<absent>","status":"open"}]})")
                                                               .get("x")));
  // The expected list is wrapped in an object under "x" for parseObj and taken out again.
  EXPECT_TRUE(holds(t.d.conversation.get("planProposals"), parseObj(R"({"x":[
      {"plan":"1. Fix it","decisions":[{"question":"How?","options":["here","apart"],
                                        "recommended":0}]}]})")
                                                               .get("x")));
  EXPECT_TRUE(t.d.conversation.contains("reportedAt"));
}

TEST(ClaudeAppTools, TheStandingInstructionCarriesTheWorkHabitsAndTheParent) {
  ToolsHarness t;
  // The instruction is passed when the program starts, so any turn would do; this one only lists
  // the tools.
  t.turn("list");
  std::string prompt;
  for (const Value& start : t.d.logged("start")) {
    const Value args = start.get("args");
    // Comparing i + 1 with the size keeps the value after the flag in range and also copes with an
    // empty argument list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args.at(i) == Value("--append-system-prompt")) prompt = args.at(i + 1).asString();
    }
  }
  ASSERT_FALSE(prompt.empty());
  // Has to match the preferences the harness's conversation runs with, as the paragraphs are built
  // from them.
  Value prefs =
      Value::object({{"planFirst", "always"}, {"workHabits", true}, {"plainWords", true}});
  // Each paragraph is searched for separately, so their order and the text between them stay open.
  for (const std::string& paragraph : workHabitInstructions(prefs)) {
    EXPECT_NE(prompt.find(paragraph), std::string::npos) << paragraph.substr(0, 40);
  }
  EXPECT_NE(prompt.find("This conversation was started from another conversation (\"Parent\") "
                        "to carry out one task."),
            std::string::npos);
}

}  // namespace
}  // namespace brevant
