// Approval, question and plan cards, their answers and the tools server: first on a bare run
// whose writes a recording channel keeps, then the whole driver against the fake agent program,
// which logs every answer it receives.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/agents/claude.h"
#include "server/agents/claude_test_support.h"
#include "server/flow/texts.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {
using namespace std::chrono_literals;
using testing::ClaudeHarness;

// Checks the parse without stopping the test, so a mistyped fixture shows up as its own text and
// not as a puzzling driver result. The value is returned even when the check fails.
Value line(std::string_view text) {
  Value v = parseObj(text);
  EXPECT_TRUE(v.isObject()) << text;
  return v;
}

// Both arguments are spliced into the JSON text unescaped: request must be a complete JSON value,
// and id must need no escaping.
Value prompt(const std::string& id, const std::string& request) {
  return line(R"({"type":"control_request","request_id":")" + id + R"(","request":)" + request +
              "}");
}

// Serves both directions: it is the line expected from the driver after an approval, and also the
// line fed to the driver as the agent's answer to a control request of its own.
Value answerLine(const std::string& id, const Value& payload) {
  return Value::object(
      {{"type", "control_response"},
       {"response",
        Value::object({{"subtype", "success"}, {"request_id", id}, {"response", payload}})}});
}

// The input goes back to the agent under updatedInput. For a question card it is the original
// input with an added "answers" object.
Value allowPayload(const Value& input) {
  return Value::object({{"behavior", "allow"}, {"updatedInput", input}});
}

Value denyPayload() {
  return Value::object({{"behavior", "deny"}, {"message", std::string(kToolDenied)}});
}

// The driver with a bare run (no process), its answers waited for 10 s.
struct Bare : testing::ClaudeBareRun {
  // The record is the conversation's starting JSON. Starting as "running" lets a test see the
  // status move to "approval" with a card and back once no card is left.
  explicit Bare(const std::string& record = R"({"status":"running"})", ClaudeToolHooks tools = {})
      : ClaudeBareRun(record, options(std::move(tools))) {}

  static ClaudeOptions options(ClaudeToolHooks tools) {
    ClaudeOptions o;
    o.controlWait = 10s;
    o.tools = std::move(tools);
    return o;
  }
};

// These fixtures hold the inner request alone; prompt() adds the envelope and the id. The
// description is Korean, so title checks also cover text outside ASCII.
const char* kBash =
    R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"description":"목록"})";
// The string between the two objects is not a question, so Q2 becomes question "1" and not "2". Q2
// also has no options, which must not keep it off the card.
const char* kQuestions =
    R"({"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q1","options":[]},"loose text",{"question":"Q2"}]}})";
const char* kPlan =
    R"({"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"1. do it"}})";

TEST(ClaudeApprovals, PromptsBecomeCards) {
  struct Case {
    const char* name;
    std::string request;
    Value card;
  };
  // The title is taken from the description, then from the request's title, then built from the
  // tool name. An empty description counts as missing: with description "" and title "Edit a.txt"
  // the card is titled "Edit a.txt".
  const std::vector<Case> cases = {
      {"a description titles the card and the input is its detail", kBash,
       parseObj(
           R"({"id":"r1","kind":"tool","method":"claude","title":"목록","detail":{"command":"ls"}})")},
      {"a title stands in for a missing description",
       R"({"subtype":"can_use_tool","tool_name":"Edit","title":"Edit a.txt","description":"","input":{}})",
       parseObj(R"({"id":"r1","kind":"tool","method":"claude","title":"Edit a.txt","detail":{}})")},
      {"the tool name titles a card without either; no input gives a null detail",
       R"({"subtype":"can_use_tool","tool_name":"WebFetch"})",
       parseObj(
           R"({"id":"r1","kind":"tool","method":"claude","title":"WebFetch 작업 확인","detail":null})")},
      {"questions are numbered among the question objects only", kQuestions,
       parseObj(R"({"id":"r1","kind":"tool","method":"claude","title":"Claude가 질문했습니다",
                    "detail":"답변을 입력해 주세요.",
                    "questions":[{"question":"Q1","options":[],"id":"0"},{"question":"Q2","id":"1"}]})")},
      {"leaving plan mode gives the plan card", kPlan,
       parseObj(
           R"({"id":"r1","kind":"plan","method":"claude","title":"ExitPlanMode 작업 확인","detail":{"plan":"1. do it"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b;
    ASSERT_TRUE(b.feed(prompt("r1", c.request)));
    // The whole array is compared, so an additional or missing field on the card fails the case
    // too.
    EXPECT_EQ(b.get("approvals"), Value::array({c.card})) << stringify(b.get("approvals"));
    EXPECT_EQ(b.get("status"), Value("approval"));
    // The card and the new status arrive in a single published change, so a client does not see
    // one without the other.
    EXPECT_EQ(b.changes(), 1u);
    // Nothing goes to the agent until the user has answered the card.
    EXPECT_TRUE(b.written().empty());
    Locked lock = b.app->lock();
    // The open prompt is kept in the run under its request id, next to the card in the
    // conversation. Answering or withdrawing it has to remove both, which later tests check.
    EXPECT_TRUE(b.run->permissions.contains("r1"));
  }
}

// The second feed still succeeds: a duplicate id is accepted and ignored, not reported as a bad
// line. The change count stays at 1, from the first prompt.
TEST(ClaudeApprovals, ARepeatedPromptMakesNoSecondCardAndPublishesNothing) {
  Bare b;
  ASSERT_TRUE(b.feed(prompt("r1", kBash)));
  ASSERT_TRUE(b.feed(prompt("r1", kBash)));
  EXPECT_EQ(b.get("approvals").size(), 1u);
  EXPECT_EQ(b.changes(), 1u);
}

TEST(ClaudeApprovals, OtherRequestsAreRefusedAndChangeNothing) {
  // One request has a subtype that the driver does not serve and the other has no subtype at all;
  // both must end in the same refusal.
  for (const char* request : {R"({"subtype":"hook_callback","callback_id":"h"})", R"({})"}) {
    SCOPED_TRACE(request);
    Bare b;
    // Built by hand because prompt() would put the id in quotes. Here the id is the number 7, and
    // the reply must return it as a number.
    ASSERT_TRUE(b.feed(line(std::string(R"({"type":"control_request","request_id":7,"request":)") +
                            request + "}")));
    EXPECT_EQ(b.get("status"), Value("running"));
    EXPECT_EQ(b.get("approvals"), Value::array());
    EXPECT_EQ(b.changes(), 0u);
    Locked lock = b.app->lock();
    ASSERT_EQ(b.channel->lines().size(), 1u);
    // Compared as text rather than as a parsed value, so the serialized form counts as well: no
    // spaces, and keys in alphabetical order at both levels.
    EXPECT_EQ(
        b.channel->lines().front(),
        R"({"response":{"error":"Unsupported control request","request_id":7,"subtype":"error"},"type":"control_response"})");
  }
}

// Besides its card, a plan prompt fills the conversation's plan and adds an assistant message
// whose id is "plan:" plus the request id, here "plan:p1". The plan starts out "ready", the status
// from which a withdrawal can cancel it.
TEST(ClaudeApprovals, ThePlanIsCapturedBeforeItsCard) {
  Bare b;
  ASSERT_TRUE(b.feed(prompt("p1", kPlan)));
  Value plan = b.get("plan");
  EXPECT_EQ(str(plan, "id"), "p1");
  EXPECT_EQ(str(plan, "text"), "1. do it");
  EXPECT_EQ(str(plan, "status"), "ready");
  EXPECT_FALSE(str(plan, "at").empty());
  Locked lock = b.app->lock();
  Value message = messageByID(b.conversation, "plan:p1");
  EXPECT_EQ(str(message, "role"), "assistant");
  EXPECT_EQ(str(message, "text"), "1. do it");
}

// A refused plan must leave nothing half done: feed returns the error, and there is no card, plan,
// message, open permission or change of status.
TEST(ClaudeApprovals, APlanThatCannotBeTakenMakesNoCardAndFailsTheLine) {
  std::string longest(200000, 'x');
  struct Case {
    const char* name;
    Value input;
    bool taken;
  };
  // The limit is 200000 UTF-16 units. Adding one x to the longest text gives 200001 and is
  // refused. The last case has 199999 x plus an emoji that takes two units, again 200001, although
  // it is just 200000 characters; counting code points would wrongly let it through.
  const std::vector<Case> cases = {
      {"no input", nullptr, false},
      {"no plan text", Value::object({{"plan", 5}}), false},
      {"a blank plan", Value::object({{"plan", " \n\t"}}), false},
      {"one unit too long", Value::object({{"plan", longest + "x"}}), false},
      {"exactly the limit", Value::object({{"plan", longest}}), true},
      {"a non-BMP character counts two units", Value::object({{"plan", longest.substr(1) + "😀"}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b;
    // Built as values and not spliced text, because the plans contain newlines, tabs and very long
    // strings that would need escaping.
    Value request = Value::object({{"subtype", "can_use_tool"}, {"tool_name", "ExitPlanMode"}});
    // For the "no input" case the key is left out altogether instead of being sent as null.
    if (!c.input.isNull()) request.set("input", c.input);
    auto got = b.feed(
        Value::object({{"type", "control_request"}, {"request_id", "p1"}, {"request", request}}));
    EXPECT_EQ(got.has_value(), c.taken);
    // The accepted plan is done here; the checks below describe a refusal.
    if (c.taken) continue;
    EXPECT_EQ(got.error().Message, kPlanMissing);
    EXPECT_EQ(b.get("approvals"), Value::array());
    EXPECT_TRUE(b.get("plan").isNull());
    EXPECT_EQ(b.get("status"), Value("running"));
    Locked lock = b.app->lock();
    EXPECT_TRUE(b.run->permissions.empty());
    EXPECT_TRUE(messages(b.conversation).empty());
  }
}

TEST(ClaudeApprovals, AnswersWriteTheExactPayload) {
  Value questionsInput = parseObj(kQuestions).get("input");
  Value answered = questionsInput.clone();
  // Answers are keyed by the question's text, not by its id on the card. Several choices are
  // joined with ", ", and free text keeps its outer spaces.
  answered.set("answers", Value::object({{"Q1", "C++, Python"}, {"Q2", " free text "}}));
  struct Case {
    const char* name;
    std::string request;
    bool allow;
    Value answers;
    Value payload;
  };
  // In the answers case, id "0" with ["C++","Python"] becomes "Q1": "C++, Python", and the entry
  // "9" matches no question and is dropped. The loose string among the questions goes back
  // unchanged. An input that is not an object, such as "ls", goes back as {}.
  const std::vector<Case> cases = {
      {"allowing a tool sends its input back", kBash, true, nullptr,
       allowPayload(Value::object({{"command", "ls"}}))},
      {"a tool without an object input is allowed with an empty object",
       R"({"subtype":"can_use_tool","tool_name":"Bash","input":"ls"})", true, nullptr,
       allowPayload(Value::object())},
      {"denying sends the refusal and not the input", kBash, false, nullptr, denyPayload()},
      {"answers map each question's text to its joined answers", kQuestions, true,
       parseObj(R"({"0":{"answers":["C++","Python"]},"1":{"answers":[" free text "]},"9":"x"})"),
       allowPayload(answered)},
      {"denying a question needs no answers", kQuestions, false, nullptr, denyPayload()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b;
    ASSERT_TRUE(b.feed(prompt("r1", c.request)));
    ASSERT_TRUE(b.approve("r1", c.allow, c.answers));
    // Comparing the complete list also proves that one answer writes exactly one line.
    EXPECT_EQ(b.written(), std::vector<Value>{answerLine("r1", c.payload)});
    EXPECT_EQ(b.get("approvals"), Value::array());
    EXPECT_EQ(b.get("status"), Value("running"));
    // One change came from the prompt and one from the answer, so removing the card and restoring
    // the status must be published together.
    EXPECT_EQ(b.changes(), 2u);
    Locked lock = b.app->lock();
    EXPECT_TRUE(b.run->permissions.empty());
  }
}

// One unanswered question refuses the whole card. The cases leave Q2 missing, empty, blank, not a
// string or in the wrong shape, or give no object keyed by question id at all.
TEST(ClaudeApprovals, UnansweredQuestionsAreRefusedAndNothingChanges) {
  const std::vector<const char*> answers = {
      "null",
      R"({"0":{"answers":["a"]}})",
      R"({"0":{"answers":["a"]},"1":{"answers":[]}})",
      R"({"0":{"answers":["a"]},"1":{"answers":["  "]}})",
      R"({"0":{"answers":["a"]},"1":{"answers":[3]}})",
      R"({"0":{"answers":["a"]},"1":["b"]})",
      R"(["x","y"])",
  };
  for (const char* given : answers) {
    SCOPED_TRACE(given);
    Bare b;
    ASSERT_TRUE(b.feed(prompt("r1", kQuestions)));
    auto got = b.approve("r1", true, *parse(given));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(got.error().Message, kQuestionNeedsAnswer);
    EXPECT_TRUE(b.written().empty());
    // The refusal does not use the card up. Card and status stay, so the user can answer again, as
    // the driver test does with "fake-3".
    EXPECT_EQ(b.get("approvals").size(), 1u);
    EXPECT_EQ(b.get("status"), Value("approval"));
  }
}

// The status follows the number of open cards, not the last answer: with r2 answered and r1 still
// open it stays "approval", and it returns to "running" once r1 is answered too. The later card is
// answered first, so cards must be found by id and not by position.
TEST(ClaudeApprovals, AnsweringOneOfTwoCardsKeepsTheApprovalStatus) {
  Bare b;
  ASSERT_TRUE(b.feed(prompt("r1", kBash)));
  ASSERT_TRUE(b.feed(prompt("r2", kBash)));
  ASSERT_TRUE(b.approve("r2", false));
  EXPECT_EQ(b.get("status"), Value("approval"));
  EXPECT_EQ(str(b.get("approvals").at(0), "id"), "r1");
  ASSERT_TRUE(b.approve("r1", true));
  EXPECT_EQ(b.get("status"), Value("running"));
}

// Each case breaks one condition that an answer depends on after a valid prompt was fed. All must
// give the same error and write nothing, because the agent no longer waits for that answer or the
// run is not the one that asked.
TEST(ClaudeApprovals, CardsThatAreGoneOrExpiredCannotBeAnswered) {
  struct Case {
    const char* name;
    std::function<void(Bare&)> after;  // what happens after the prompt "r1"
    std::string id;
  };
  const std::vector<Case> cases = {
      {"an unknown id", [](Bare&) {}, "r9"},
      {"a card answered already",
       [](Bare& b) {
         ASSERT_TRUE(b.approve("r1", true));
         // Takes out the line written by the first, valid answer. Without this, the final check
         // for an empty channel would fail on that line and say nothing about the second answer.
         b.written();
       },
       "r1"},
      {"the turn ended",
       [](Bare& b) { ASSERT_TRUE(b.feed(line(R"({"type":"result","is_error":false})"))); }, "r1"},
      {"the run is stopping",
       [](Bare& b) {
         Locked lock = b.app->lock();
         b.run->stopping = true;
       },
       "r1"},
      {"the run has ended",
       [](Bare& b) {
         Locked lock = b.app->lock();
         b.run->ended = true;
       },
       "r1"},
      {"the run was replaced",
       [](Bare& b) {
         Locked lock = b.app->lock();
         // Puts a new run under the same conversation id. The conversation still lists the card,
         // but the prompt belongs to the old run, so finding some run by id is not enough to
         // accept the answer.
         ClaudeTestAccess::runs(*b.claude)[b.run->conversationId] =
             std::make_shared<ClaudeRun>(b.app->timers());
       },
       "r1"},
      {"the conversation has no run",
       [](Bare& b) {
         Locked lock = b.app->lock();
         ClaudeTestAccess::runs(*b.claude).clear();
       },
       "r1"},
      {"the card is no longer listed",
       [](Bare& b) {
         Locked lock = b.app->lock();
         // Here the run still holds the open permission and just the card is gone, so the
         // permission alone must not be enough for an answer.
         b.conversation.set("approvals", Value::array());
       },
       "r1"},
      {"the prompt was withdrawn",
       [](Bare& b) {
         ASSERT_TRUE(b.feed(line(R"({"type":"control_cancel_request","request_id":"r1"})")));
       },
       "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b;
    ASSERT_TRUE(b.feed(prompt("r1", kBash)));
    c.after(b);
    auto got = b.approve(c.id, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(got.error().Message, kCardGone);
    EXPECT_TRUE(b.written().empty());
  }
}

// Approve refuses the plan card for both allow and deny, and before anything changes: the card
// stays listed and the plan stays "ready".
TEST(ClaudeApprovals, ThePlanCardIsNotAnsweredThroughApprove) {
  Bare b;
  ASSERT_TRUE(b.feed(prompt("p1", kPlan)));
  // The second pass also shows that the first refusal left the card in place; otherwise the error
  // would be the one for a card that is gone.
  for (bool allow : {true, false}) {
    auto got = b.approve("p1", allow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, kPlanCardNotApproved);
  }
  EXPECT_TRUE(b.written().empty());
  EXPECT_EQ(b.get("approvals").size(), 1u);
  EXPECT_EQ(str(b.get("plan"), "status"), "ready");
}

TEST(ClaudeApprovals, AWithdrawnPromptDropsItsCardAndCancelsAReadyPlan) {
  struct Case {
    const char* name;
    std::string planStatus;  // set before the withdrawal; empty: as captured
    std::string want;
  };
  // A withdrawal turns a plan to "cancelled" from "ready" alone. A plan already at "starting" has
  // moved past its card, so losing the card must not set it back.
  for (const Case& c :
       std::vector<Case>{{"a ready plan is cancelled", "", "cancelled"},
                         {"a plan that moved on keeps its status", "starting", "starting"}}) {
    SCOPED_TRACE(c.name);
    Bare b;
    ASSERT_TRUE(b.feed(prompt("p1", kPlan)));
    // A second open card shows that withdrawing p1 removes its own card and leaves the status at
    // "approval" while r2 waits.
    ASSERT_TRUE(b.feed(prompt("r2", kBash)));
    if (!c.planStatus.empty()) {
      Locked lock = b.app->lock();
      b.conversation.get("plan").set("status", c.planStatus);
    }
    // Counted after both prompts and the status setup, so the check below measures the withdrawal
    // alone: card and plan must change in one publication.
    size_t before = b.changes();
    ASSERT_TRUE(b.feed(line(R"({"type":"control_cancel_request","request_id":"p1"})")));
    EXPECT_EQ(str(b.get("plan"), "status"), c.want);
    EXPECT_EQ(b.get("approvals").size(), 1u);
    EXPECT_EQ(b.get("status"), Value("approval"));
    EXPECT_EQ(b.changes(), before + 1);
    // Withdrawing the last card has the same effect on the status as answering it: the
    // conversation goes back to "running".
    ASSERT_TRUE(b.feed(line(R"({"type":"control_cancel_request","request_id":"r2"})")));
    EXPECT_EQ(b.get("approvals"), Value::array());
    EXPECT_EQ(b.get("status"), Value("running"));
    Locked lock = b.app->lock();
    EXPECT_TRUE(b.run->permissions.empty());
  }
}

// A withdrawal that arrives after its card is gone must not make an idle conversation look
// as if a turn were running.
TEST(ClaudeApprovals, AWithdrawalWithoutACardLeavesTheStatusAlone) {
  Bare b(R"({"status":"idle"})");
  ASSERT_TRUE(b.feed(line(R"({"type":"control_cancel_request","request_id":"gone"})")));
  EXPECT_EQ(b.get("status"), Value("idle"));
}

// ---- the tools server ----

Value mcp(const std::string& requestId, const std::string& message) {
  // Two ids are in play: requestId belongs to the control request, while the JSON-RPC id is inside
  // message. The message is spliced in as raw JSON, so "null" yields a null message.
  return line(R"({"type":"control_request","request_id":")" + requestId +
              R"(","request":{"subtype":"mcp_message","server_name":"brevant","message":)" +
              message + "}}");
}

// The JSON-RPC reply inside the one control response written for the request.
Value replyIn(const std::vector<Value>& written, const std::string& requestId) {
  EXPECT_EQ(written.size(), 1u);
  // The check above does not stop the function, and a gtest ASSERT cannot be used where a value is
  // returned. This return keeps written[0] from reading past an empty list.
  if (written.size() != 1) return nullptr;
  Value response = written[0].get("response");
  EXPECT_EQ(str(written[0], "type"), "control_response");
  EXPECT_EQ(str(response, "subtype"), "success");
  EXPECT_EQ(str(response, "request_id"), requestId);
  return response.get("response").get("mcp_response");
}

// The list puts the conversation's title into the description, which proves that the hook was
// handed the right conversation. Listed names are bare ("echo"), while the call hook receives the
// prefixed name ("mcp__brevant__echo").
ClaudeToolHooks sampleTools() {
  ClaudeToolHooks hooks;
  hooks.list = [](Locked&, const Value& conversation) {
    return Array{Value::object({{"name", "echo"},
                                {"description", str(conversation, "title")},
                                {"inputSchema", Value::object({{"type", "object"}})}})};
  };
  hooks.call = [](Locked&, const Value&, const std::string& name,
                  const Value& arguments) -> Result<std::string> {
    // A missing "text" gives an empty string, which is how a test sees that arguments of the wrong
    // shape arrived as an empty object.
    if (name == "mcp__brevant__echo") return str(arguments, "text");
    return fail("Unknown tool: " + name);
  };
  return hooks;
}

TEST(ClaudeToolServer, RepliesToEachMethod) {
  struct Case {
    const char* name;
    std::string message;
    std::string reply;
  };
  // The JSON-RPC id comes back unchanged whatever its type, even {"k":[1]}; a missing or null id
  // becomes 0. An unknown method is an error inside mcp_response, while the control response
  // around it still says "success", as replyIn checks.
  const std::vector<Case> cases = {
      {"initialize echoes the protocol version",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"brevant","version":"1"}}})"},
      {"initialize without a version answers null",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":null,"capabilities":{"tools":{}},"serverInfo":{"name":"brevant","version":"1"}}})"},
      {"tools/list gives the conversation's tools",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"T","inputSchema":{"type":"object"}}]}})"},
      {"a notification is answered with id 0 and an empty result",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"a null id counts as none",
       R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"an unknown method is a JSON-RPC error inside a success",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32601,"message":"Method not found"}})"},
      {"no method at all", R"({"jsonrpc":"2.0","id":5})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {"no message at all", "null",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b(R"({"status":"running","title":"T"})", sampleTools());
    ASSERT_TRUE(b.feed(mcp("m1", c.message)));
    // Read without waiting: these methods are answered before feed returns, unlike tools/call,
    // whose tests use awaitWritten.
    EXPECT_EQ(replyIn(b.written(), "m1"), parseObj(c.reply));
    // Tools server traffic is between driver and agent, so it must not publish a change to the
    // conversation.
    EXPECT_EQ(b.changes(), 0u);
  }
}

TEST(ClaudeToolServer, ToolCallsAnswerWithTheirTextOrAnError) {
  struct Case {
    const char* name;
    ClaudeToolHooks hooks;
    std::string params;
    Value result;
  };
  auto text = [](const std::string& t, bool error) {
    Value r = Value::object(
        {{"content", Value::array({Value::object({{"type", "text"}, {"text", t}})})}});
    // The isError key is added for failures and left out otherwise; a success carrying isError
    // false would not compare equal.
    if (error) r.set("isError", true);
    return r;
  };
  // A failing tool is reported as a normal result with isError, not as a JSON-RPC error. With
  // hooks the name in the text is the full one the hook got; without hooks the driver writes the
  // text itself and drops the prefix, so "mcp__brevant__read_parent" is named "read_parent".
  const std::vector<Case> cases = {
      {"a tool's text", sampleTools(), R"({"name":"mcp__brevant__echo","arguments":{"text":"hi"}})",
       text("hi", false)},
      {"arguments that are no object reach the tool as an empty object", sampleTools(),
       R"({"name":"mcp__brevant__echo","arguments":[1]})", text("", false)},
      {"a failing tool is an isError result", sampleTools(), R"({"name":"mcp__brevant__nope"})",
       text("Unknown tool: mcp__brevant__nope", true)},
      {"without tools every call is unknown, named without the prefix",
       {},
       R"({"name":"mcp__brevant__read_parent"})",
       text("Unknown tool: read_parent", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b(R"({"status":"running"})", c.hooks);
    ASSERT_TRUE(b.feed(
        mcp("c1", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + c.params + "}")));
    // A tool call may finish after feed has returned, so the reply has to be waited for.
    Value reply = replyIn(b.awaitWritten(), "c1");
    EXPECT_EQ(reply, Value::object({{"jsonrpc", "2.0"}, {"id", 7}, {"result", c.result}}));
  }
}

// Without a list hook the method still succeeds with an empty array; it must not turn into "Method
// not found".
TEST(ClaudeToolServer, WithoutToolsTheListIsEmpty) {
  Bare b;
  ASSERT_TRUE(b.feed(mcp("m1", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")));
  EXPECT_EQ(replyIn(b.written(), "m1"),
            parseObj(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
}

// A tool that asks the agent something through the run's own control channel needs the
// reader to keep reading: the agent's answer arrives as a later line. The reader here is
// the test itself, feeding lines one after the other.
TEST(ClaudeToolServer, AToolWaitingOnTheAgentDoesNotHoldUpTheReader) {
  ClaudeToolHooks hooks;
  // The hooks are needed to construct the run, but the tool needs the driver and the run. So the
  // tool captures these variables by reference and they are filled in afterwards. They are
  // declared before the run, so they are destroyed after it.
  Claude* driver = nullptr;
  std::shared_ptr<ClaudeRun> target;
  hooks.call = [&](Locked& lock, const Value&, const std::string&,
                   const Value&) -> Result<std::string> {
    // Blocks this tool until the agent's answer is fed further down. If feed ran the tool itself,
    // the test could not reach that line and the request would time out.
    auto answer = ClaudeTestAccess::control(*driver, lock, target,
                                            Value::object({{"subtype", "mcp_status"}}));
    if (!answer) return std::unexpected(answer.error());
    return stringify(*answer);
  };
  Bare b(R"({"status":"running"})", hooks);
  // Both must be set before the tools/call line is fed, since that line starts the tool that reads
  // them.
  driver = b.claude;
  target = b.run;
  ASSERT_TRUE(b.feed(
      mcp("c1", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})")));
  // The tool's own control request to the agent.
  std::vector<Value> asked = b.awaitWritten();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(str(asked[0].get("request"), "subtype"), "mcp_status");
  // The agent answers it; the tool then answers the tools server message.
  ASSERT_TRUE(b.feed(answerLine(str(asked[0], "request_id"), Value::object({{"ok", true}}))));
  Value reply = replyIn(b.awaitWritten(), "c1");
  EXPECT_EQ(str(reply.get("result").get("content").at(0), "text"), R"({"ok":true})");
  EXPECT_TRUE(reply.get("result").get("isError").isNull());
}

// ---- the whole driver against the fake agent ----

Value received(const std::string& id, const Value& payload) {
  // The fake agent logs the inner response without its "type" envelope, so this is the middle part
  // of what answerLine() builds.
  return Value::object({{"subtype", "success"}, {"request_id", id}, {"response", payload}});
}

TEST(ClaudeApprovalsDriver, TheAgentReceivesTheExactAllowAndDenyPayloads) {
  ClaudeHarness d("approvals");
  ASSERT_TRUE(d.send("go"));
  Value bash = d.awaitCard("fake-1");
  ASSERT_TRUE(bash.isObject());
  EXPECT_EQ(
      bash,
      parseObj(
          R"({"id":"fake-1","kind":"tool","method":"claude","title":"파일 목록 보기","detail":{"command":"ls"}})"));
  EXPECT_EQ(d.get("status"), Value("approval"));
  ASSERT_TRUE(d.approve("fake-1", true));

  ASSERT_TRUE(d.awaitCard("fake-2").isObject());
  ASSERT_TRUE(d.approve("fake-2", false));

  Value question = d.awaitCard("fake-3");
  ASSERT_TRUE(question.isObject());
  EXPECT_EQ(str(question, "title"), kQuestionTitle);
  // A blank answer is refused and must not reach the agent. The next line answers the same card
  // properly, and the log at the end holds a single entry for "fake-3".
  EXPECT_FALSE(d.approve("fake-3", true, parseObj(R"({"0":{"answers":[" "]}})")));
  ASSERT_TRUE(d.approve("fake-3", true, parseObj(R"({"0":{"answers":["C++","Python"]}})")));

  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));
  EXPECT_EQ(d.get("approvals"), Value::array());
  Value answeredInput = parseObj(
      R"({"questions":[{"question":"Which language?","header":"Language","multiSelect":true,"options":[{"label":"C++"},{"label":"Python"}]}],
          "answers":{"Which language?":"C++, Python"}})");
  // The order matters as well: the agent logs answers as they arrive, and each card was answered
  // before the next one was awaited.
  EXPECT_EQ(d.answers(), (std::vector<Value>{
                             received("fake-1", allowPayload(parseObj(R"({"command":"ls"})"))),
                             received("fake-2", denyPayload()),
                             received("fake-3", allowPayload(answeredInput)),
                         }));
}

// The plan card stays open while a second card comes and is answered. By the time the conversation
// is idle, the plan is "cancelled" and its card is gone, but its text survives in the plan and in
// the message.
TEST(ClaudeApprovalsDriver, ThePlanCardWaitsUntilTheAgentWithdrawsIt) {
  ClaudeHarness d("plan");
  ASSERT_TRUE(d.send("plan it"));
  Value plan = d.awaitCard("fake-1");
  ASSERT_TRUE(plan.isObject());
  EXPECT_EQ(str(plan, "kind"), "plan");
  ASSERT_TRUE(d.awaitCard("fake-2").isObject());
  EXPECT_EQ(str(d.get("plan"), "status"), "ready");
  EXPECT_EQ(str(d.get("plan"), "text"), "1. Read the code\n2. Change it");

  auto refused = d.approve("fake-1", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, kPlanCardNotApproved);
  // Answering the other card lets the turn go on to its end; the plan card cannot be answered
  // here, as the refusal above shows.
  ASSERT_TRUE(d.approve("fake-2", true));

  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(str(d.get("plan"), "status"), "cancelled");
  EXPECT_EQ(d.get("approvals"), Value::array());
  // The plan prompt itself was never answered.
  EXPECT_EQ(
      d.answers(),
      (std::vector<Value>{received("fake-2", allowPayload(parseObj(R"({"command":"pwd"})")))}));
  Locked lock = d.app->lock();
  EXPECT_EQ(str(messageByID(d.conversation, "plan:fake-1"), "text"),
            "1. Read the code\n2. Change it");
}

// The tools server over real pipes, with a tool that itself asks the agent through the
// run's control channel (which only works when the reader keeps reading during the call).
TEST(ClaudeApprovalsDriver, TheToolsServerAnswersEveryMessage) {
  // Filled in once the harness exists and before the first send, because the tool that reads them
  // can run only during a turn.
  Claude* driver = nullptr;
  Value* conversation = nullptr;
  ClaudeToolHooks tools;
  tools.list = [](Locked&, const Value&) {
    return Array{Value::object({{"name", "status_check"},
                                {"description", "Reports the tools servers"},
                                {"inputSchema", Value::object({{"type", "object"}})}})};
  };
  tools.call = [&](Locked& lock, const Value&, const std::string& name,
                   const Value&) -> Result<std::string> {
    // Checked before the agent is asked anything, so the unknown name "nope" fails at once and
    // costs no control request.
    if (name != "mcp__brevant__status_check") return fail("Unknown tool: " + name);
    auto& runs = ClaudeTestAccess::runs(*driver);
    // The run is looked up by conversation id at the time of the call, because the test holds no
    // run of its own to capture.
    auto run = runs.find(str(*conversation, "id"));
    if (run == runs.end()) return fail("no run");
    auto answer = ClaudeTestAccess::control(*driver, lock, run->second,
                                            Value::object({{"subtype", "mcp_status"}}));
    if (!answer) return std::unexpected(answer.error());
    return stringify(*answer);
  };
  ClaudeOptions options = ClaudeHarness::fastOptions();
  options.tools = std::move(tools);
  ClaudeHarness d("tools-server", std::move(options));
  driver = d.claude;
  conversation = &d.conversation;
  ASSERT_TRUE(d.send("use the tools"));
  ASSERT_TRUE(d.waitIdle());
  EXPECT_EQ(d.get("workOutcome"), Value("completed"));

  auto mcpReply = [](const std::string& reply) {
    return Value::object({{"mcp_response", parseObj(reply)}});
  };
  // One entry for each message, in the order answered. The tool's JSON answer is carried as a
  // string inside "text", hence the escaped quotes in "fake-4". The last two differ in level:
  // "fake-6" is a JSON-RPC error within a successful control response, while "fake-7" is refused
  // as a control request.
  std::vector<Value> want = {
      received(
          "fake-1",
          mcpReply(
              R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"brevant","version":"1"}}})")),
      received("fake-2", mcpReply(R"({"jsonrpc":"2.0","id":0,"result":{}})")),
      received(
          "fake-3",
          mcpReply(
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"status_check","description":"Reports the tools servers","inputSchema":{"type":"object"}}]}})")),
      received(
          "fake-4",
          mcpReply(
              R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":"{\"mcpServers\":[{\"name\":\"brevant\",\"status\":\"connected\"}]}"}]}})")),
      received(
          "fake-5",
          mcpReply(
              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Unknown tool: nope"}],"isError":true}})")),
      received(
          "fake-6",
          mcpReply(
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})")),
      Value::object({{"subtype", "error"},
                     {"request_id", "fake-7"},
                     {"error", std::string(kUnsupportedControl)}}),
  };
  std::vector<Value> got = d.answers();
  // Stops the test on a different count, since the loop indexes both lists. Comparing entry by
  // entry then prints just the reply that differs.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << stringify(got[i]);
}

}  // namespace
}  // namespace brevant
