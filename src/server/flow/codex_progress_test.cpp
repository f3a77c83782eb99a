/*
 * Table-driven test of codexProgress against a real app and store. Each case seeds a conversation
 * with messages, plays its notifications in order, checks the answer to each one, and at the end
 * compares the stored messages and the work phase. The small helpers build long plans and the
 * escaped JSON text that a plan message is expected to hold.
 */
#include "server/flow/codex_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::holds;
using testing::json;

// One notification: `params` is JSON source, and `taken` is the answer expected from
// codexProgress. Notifications with bad content still expect true when the method is one it
// handles.
struct Step {
  std::string method;
  std::string params;
  bool taken;
};

// `want` is a pattern, not a full copy: fields it leaves out are not compared, which is why later
// cases name only id and text. The value "<absent>" demands that the field does not exist.
struct Case {
  std::string name;
  std::string initial;  // the conversation's messages before the steps
  std::vector<Step> steps;
  std::string want;  // the messages afterwards
  const char* workPhase;  // nullptr: not set
};

// Builds the plan as a notification carries it; plan(2) gives steps s0 and s1, both completed.
std::string plan(int steps) {
  std::string out = "[";
  for (int i = 0; i < steps; ++i) {
    if (i) out += ",";
    out += R"({"step":"s)" + std::to_string(i) + R"(","status":"completed"})";
  }
  return out + "]";
}

std::string todos(int steps) {
  std::string out = "[";
  for (int i = 0; i < steps; ++i) {
    if (i) out += ",";
    out += R"({"content":"s)" + std::to_string(i) + R"(","status":"completed"})";
  }
  return out + "]";
}

// Stringified twice on purpose. The inner call gives the message text in the same form the code
// writes; the outer one turns that text into a quoted, escaped JSON string that can be pasted into
// `want`.
std::string planText(const std::string& todoList) {
  return stringify(Value(stringify(json(R"({"todos":)" + todoList + "}"))));
}

TEST(CodexProgress, NotificationsBecomeProgressAndToolMessages) {
  // Five more than the limit of 12,000. With the seeded "head" the output reaches 12,009 units,
  // and dropping the first 9 removes "head" and five x, leaving 12,000 x.
  std::string big(12005, 'x');
  // Steps within a case build on each other. In the summary case "Look" has no index and "ing" has
  // index 0, so both land in part 0 as "Looking"; "Then" opens part 1, and the four bad indexes
  // after it must leave both parts untouched.
  std::vector<Case> cases = {
      {"a second plan update replaces the turn's list; a new turn gets its own",
       "[]",
       {{"turn/plan/updated", R"({"turnId":"t1","plan":[{"step":"a","status":"pending"}]})", true},
        {"turn/plan/updated",
         R"({"turnId":"t1","plan":[{"step":"a","status":"inProgress"},{"step":"b","status":"weird"},7]})",
         true},
        {"turn/plan/updated", R"({"turnId":"t2","plan":[{"step":"c","status":"completed"}]})",
         true},
        {"turn/plan/updated", R"({"turnId":"t2","plan":"no list"})", true}},
       "[{\"id\":\"plan:t1\",\"role\":\"tool\",\"label\":\"update_plan\",\"status\":\"completed\","
       "\"text\":" +
           planText(
               R"([{"content":"a","status":"in_progress"},{"content":"b","status":"pending"},{"content":"","status":"pending"}])") +
           "},{\"id\":\"plan:t2\",\"text\":" +
           planText(R"([{"content":"c","status":"completed"}])") + "}]",
       nullptr},
      {"a plan of 60 steps keeps its first 50",
       "[]",
       {{"turn/plan/updated", R"({"turnId":"t","plan":)" + plan(60) + "}", true}},
       "[{\"id\":\"plan:t\",\"text\":" + planText(todos(50)) + "}]",
       nullptr},
      {"summary parts by index are joined by a blank line; bad indexes are taken and ignored",
       "[]",
       {{"item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"Look"})", true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":0,"delta":"ing"})",
         true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":1,"delta":"Then"})",
         true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":129,"delta":"x"})",
         true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":-1,"delta":"x"})",
         true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":1.5,"delta":"x"})",
         true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":"1","delta":"x"})",
         true}},
       R"([{"id":"r","role":"progress","label":"진행 요약","text":"Looking\n\nThen",
            "summaryParts":["Looking","Then"],"streaming":true}])",
       "thinking"},
      {"a skipped index leaves a hole that the text leaves out",
       "[]",
       {{"item/reasoning/summaryTextDelta", R"({"itemId":"r","summaryIndex":2,"delta":"late"})",
         true}},
       R"([{"id":"r","text":"late","summaryParts":[null,null,"late"]}])",
       "thinking"},
      {"command output keeps its last 12,000 units; a delta without a tool message is dropped",
       R"([{"id":"c","role":"tool","output":"head"}])",
       {{"item/commandExecution/outputDelta", R"({"itemId":"c","delta":")" + big + R"("})", true},
        {"item/commandExecution/outputDelta", R"({"itemId":"nobody","delta":"x"})", true}},
       R"([{"id":"c","output":")" + std::string(12000, 'x') + R"("}])",
       nullptr},
      {"a reasoning item's completion without summary settles the text its deltas built",
       "[]",
       {{"item/started", R"({"item":{"type":"reasoning","id":"r","summary":[]}})", true},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"Thinking hard"})", true},
        {"item/completed", R"({"item":{"type":"reasoning","id":"r","summary":[]}})", true}},
       R"([{"id":"r","role":"progress","text":"Thinking hard","streaming":false,
            "summaryParts":["Thinking hard"]}])",
       "thinking"},
      {"a reasoning item with a summary writes it at once",
       "[]",
       {{"item/started", R"({"item":{"type":"reasoning","id":"r","summary":["one",5,"two"]}})",
         true}},
       R"([{"id":"r","role":"progress","label":"진행 요약","text":"one\n\ntwo","streaming":true,
            "summaryParts":"<absent>"}])",
       "thinking"},
      {"other items and methods are not taken",
       "[]",
       {{"item/started", R"({"item":{"type":"agentMessage","id":"a"}})", false},
        {"item/completed", R"({"item":"nothing"})", false},
        {"turn/started", R"({"turn":{"id":"t"}})", false}},
       "[]",
       nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declaration order matters: the lock is released first, then the app goes, and the directory
    // it was configured with goes last. A new set per case keeps messages from leaking into the
    // next one.
    testing::TempDir dir;
    auto app = testing::makeApp(testing::appConfig(dir));
    ASSERT_TRUE(app);
    Locked lock = app->lock();
    Value conversation = app->store().Create(
        lock, Value::object({{"provider", "codex"}, {"messages", json(c.initial)}}));
    for (const Step& s : c.steps) {
      // Cut to 80 units, because the command output case carries more than 12,000 in one delta.
      SCOPED_TRACE(s.method + " " + jsSlice(s.params, 0, 80));
      EXPECT_EQ(codexProgress(*app, lock, conversation, s.method, json(s.params)), s.taken);
    }
    // Reads through the handle that Create returned, without a new lookup, so the writes must have
    // reached that same record.
    EXPECT_TRUE(holds(conversation.get("messages"), json(c.want)));
    if (c.workPhase) {
      EXPECT_EQ(str(conversation, "workPhase"), c.workPhase);
    } else {
      // With no phase expected the field must be missing altogether, which shows that plan
      // updates, command output and untaken notifications never set it.
      EXPECT_FALSE(conversation.contains("workPhase"));
    }
  }
}

}  // namespace
}  // namespace brevant
