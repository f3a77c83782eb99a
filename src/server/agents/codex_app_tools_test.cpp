// The system's own tools through the Codex driver and the fake agent server: the tools a new
// thread declares, each tool called by the agent, refusals as failed calls, and a tool call
// that waits without holding up the agent server's other conversations.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"
#include "server/flow/children.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/subtask_tools.h"
#include "support/fake_components.h"

namespace brevant::codextest {
namespace {

bool idle(const Value& c) { return str(c, "status") == "idle"; }

// Reads the whole list and keeps the latest assistant text, so earlier answers in the same
// conversation don't count. Returns an empty string when the agent has said nothing yet.
std::string lastAnswer(const Value& c) {
  std::string found;
  for (const Value& m : messages(c)) {
    if (str(m, "role") == "assistant") found = str(m, "text");
  }
  return found;
}

TEST(CodexAppTools, TheAgentCallsEveryToolAndReadsRefusalsAsFailedCalls) {
  std::unique_ptr<PCMessages> pcs = newUnpairedPCs();
  fakes::ProgramQuestions questions;
  fakes::NoAttachments files;
  fakes::TestWorkCopies copies;
  std::unique_ptr<ConversationFlow> flow;
  // The hooks below capture app and flow by reference, because the harness needs its hooks before
  // either exists. Both must be filled in before the first thread is created or tool is called.
  App* app = nullptr;
  Harness h([&](CodexOptions& o) {
    o.hooks.instruction = nullptr;  // the standing instruction as the server makes it
    o.hooks.tools = [&](Locked& lock, const Value& conversation) {
      return subtaskTools(conversation, modelChoices(*app, lock, "codex"), *pcs);
    };
    o.hooks.callTool = [&](Locked& lock, const Value& conversation, const std::string& name,
                           const Value& arguments) {
      return callSubtaskTool(AppTools{*app, *flow, *pcs}, lock, conversation, name, arguments);
    };
  });
  app = h.app.get();
  flow = std::make_unique<ConversationFlow>(*h.app, files, copies, questions);
  // The flow ends before the application it serves, also when an assertion ends the test.
  struct EndFlow {
    // The flow is declared before the harness, so left alone it would be destroyed after it. This
    // guard is declared last and its destructor therefore runs first.
    std::unique_ptr<ConversationFlow>& flow;
    ~EndFlow() { flow.reset(); }
  } endFlow{flow};
  Value parent, child;
  {
    Locked lock = h.app->lock();
    parent = h.conversation(lock, R"({"title":"Parent","settings":{"permission":"workspace"},
        "messages":[{"id":"p1","role":"assistant","text":"Found the cause"}]})");
    child = h.conversation(lock, R"({"title":"Child"})");
    // The parent link must be set before Create, since the instructions sent with thread/start are
    // expected to name the parent.
    child.set("parentId", parent.get("id"));
    ASSERT_TRUE(h.codex->Create(lock, child, nullptr));
  }
  std::vector<Value> starts = h.inbound("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> names;
  for (const Value& t : starts[0].get("params").get("dynamicTools").asArray()) {
    EXPECT_EQ(str(t, "type"), "function");
    EXPECT_TRUE(t.get("inputSchema").isObject());
    names.push_back(str(t, "name"));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"suggest_subtask", "propose_plan", "send_to_my_computer",
                                      "report_to_parent", "read_parent"}));
  EXPECT_NE(str(starts[0].get("params"), "developerInstructions")
                .find("This conversation was started from another conversation (\"Parent\")"),
            std::string::npos);

  std::string digest;
  {
    // The expected text for read_parent is computed from the same parent record the tool reads,
    // under the lock.
    Locked lock = h.app->lock();
    digest = parentDigest(parent);
  }
  struct Case {
    std::string message;
    std::string answer;
  };
  // The fake agent server turns "[[tool:name arguments]]" into a tool call and answers with "tool
  // ok: " or "tool failed: " and the text it got back. The prefixed propose_plan must work like
  // the plain name. The array [1] is no object, so the driver passes empty arguments and the tool
  // asks for a title. Read_Parent shows that names are matched by case.
  const std::vector<Case> cases = {
      {R"([[tool:suggest_subtask {"title":"Side","prompt":"Do it","permission":"full"}]])",
       "tool ok: The offer is shown to the user as a card"},
      {R"([[tool:mcp__brevant__propose_plan {"plan":"1. Fix"}]])",
       "tool ok: The plan is shown to the user"},
      {"[[tool:read_parent]]", "tool ok: " + digest},
      {R"([[tool:report_to_parent {"summary":"Fixed"}]])", "tool ok: Sent to \"Parent\"."},
      {R"([[tool:send_to_my_computer {"message":"Build it there"}]])",
       "tool failed: " + std::string(kNoOtherComputer)},
      {"[[tool:suggest_subtask [1]]]", "tool failed: " + std::string(kTitleRequired)},
      {"[[tool:" + std::string(201, 'n') + "]]", "tool failed: " + std::string(kToolInputTooLarge)},
      {"[[tool:Read_Parent]]", "tool failed: Unknown tool: Read_Parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    // All cases run in the same child conversation, one turn after another, so the offer and the
    // plan are still there to check after the loop.
    ASSERT_TRUE(h.send(child, c.message));
    ASSERT_TRUE(h.until([&](Locked&) { return idle(child); }));
    Locked lock = h.app->lock();
    // Only the start is compared, so a tool may add more text after the expected sentence.
    EXPECT_TRUE(lastAnswer(child).starts_with(c.answer)) << lastAnswer(child);
  }
  Locked lock = h.app->lock();
  // "full" is lowered to what a workspace conversation may do.
  EXPECT_TRUE(holds(child.get("subtaskOffers"),
                    json(R"([{"title":"Side","prompt":"Do it","permission":"edit"}])")));
  // Exactly one plan, from the call made under the prefixed name.
  EXPECT_EQ(child.get("planProposals").size(), 1u);
  EXPECT_TRUE(child.contains("reportedAt"));
}

// While one conversation's tool waits with the lock released, the agent server's lines for
// the other conversations are still read and handled.
TEST(CodexAppTools, AToolThatWaitsHoldsUpNoOtherConversation) {
  // The tool fires waiting once it has begun and then stays blocked until the test fires gate.
  Signal gate;
  Signal waiting;
  App* app = nullptr;
  Harness h([&](CodexOptions& o) {
    o.hooks.callTool = [&](Locked& lock, const Value&, const std::string& name,
                           const Value&) -> Result<std::string> {
      waiting.fire();
      // The application lock is released only while the tool waits, and the tool needs it back to
      // finish.
      app->unlocked(lock, [&] { gate.wait(); });
      return name + " ended";
    };
  });
  app = h.app.get();
  Value a, b;
  {
    Locked lock = h.app->lock();
    a = h.conversation(lock);
    b = h.conversation(lock);
    ASSERT_TRUE(h.codex->Create(lock, a, nullptr));
    ASSERT_TRUE(h.codex->Create(lock, b, nullptr));
  }
  ASSERT_TRUE(h.send(a, "[[tool:suggest_subtask]]"));
  // Without this wait, b could be served before a's tool had started, and the test would prove
  // nothing.
  ASSERT_TRUE(waiting.waitFor(10s));
  ASSERT_TRUE(h.send(b, "hello"));
  EXPECT_TRUE(h.until([&](Locked&) { return idle(b); }));
  {
    Locked lock = h.app->lock();
    EXPECT_EQ(lastAnswer(b), "echo: hello");
    // The gate is still closed, so a must be mid-turn although b has already finished.
    EXPECT_FALSE(idle(a));
  }
  gate.fire();
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  EXPECT_EQ(lastAnswer(a), "tool ok: suggest_subtask ended");
}

}  // namespace
}  // namespace brevant::codextest
