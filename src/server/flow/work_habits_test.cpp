/*
 * Checks the instruction paragraphs, the tool definition, the tidying of decisions and the storing
 * of a proposal. The first three work on plain values built from JSON text; the last needs an
 * application on a temporary folder, its lock and a stored conversation. Expected JSON is compared
 * through `holds`, which looks at the keys written there and leaves others alone: "<any>" stands
 * for a value that varies and "<absent>" for a key that must be missing. Table cases name
 * themselves with SCOPED_TRACE so that a failure shows which row it came from.
 */
#include "server/flow/work_habits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "server/core/preferences.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::holds;
using testing::json;

TEST(WorkHabitInstructions, FollowThePreferenceView) {
  struct Case {
    std::string stored;  // the stored preferences
    std::vector<std::string> openings;  // the first words of each paragraph, in order
  };
  // The rows also pin the defaults: "{}" turns on all three habits with the "always" form, and an
  // unknown `planFirst` such as "sometimes" falls back to that form as well.
  const std::vector<Case> cases = {
      {R"({"planFirst":"off","workHabits":false,"plainWords":false})", {}},
      {"{}", {"Before changing any file", "Before saying something works", "Explain things"}},
      {R"({"planFirst":"sometimes","workHabits":false,"plainWords":false})",
       {"Before changing any file"}},
      {R"({"planFirst":"big","plainWords":false})",
       {"For a new feature", "Before saying something works"}},
      {R"({"planFirst":"off","workHabits":false})", {"Explain things"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Goes through `preferences` instead of passing the stored JSON directly, since the defaults
    // and the fallback are applied there.
    Value prefs = preferences(Value::object({{"preferences", json(c.stored)}}));
    std::vector<std::string> got = workHabitInstructions(prefs);
    // Stops the test on a different count, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.openings.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.openings[i]));
  }
  // Both plan-first forms share the common pieces, joined without a separator.
  Value always = preferences(Value::object());
  Value big = preferences(Value::object({{"preferences", json(R"({"planFirst":"big"})")}}));
  // Index 0 relies on the plan-first paragraph coming before the others.
  std::string a = workHabitInstructions(always)[0];
  std::string b = workHabitInstructions(big)[0];
  const std::string joint =
      "stop there until the user replies. Size the plan to the work. A small fix:";
  // Fails if the opening loses its trailing space, which would give "replies.Size the plan".
  EXPECT_NE(a.find(joint), std::string::npos);
  EXPECT_NE(b.find("Questions and small fixes go ahead directly. Size the plan"),
            std::string::npos);
  EXPECT_TRUE(
      a.ends_with("In 계획 모드 (plan mode) present the plan the plan-mode way, with the "
                  "same contents."));
  // From the shared tail onwards the two forms must be identical, so an edit cannot reach one of
  // them alone.
  EXPECT_EQ(a.substr(a.find("Size the plan")), b.substr(b.find("Size the plan")));
}

TEST(PlanTool, DefinesPlanAndDecisions) {
  Value tool = planTool();
  EXPECT_EQ(str(tool, "name"), "propose_plan");
  EXPECT_TRUE(str(tool, "description").starts_with("Show the user your plan"));
  // Descriptions are free to change, while the types, the required keys and the ban on extra
  // properties are fixed.
  EXPECT_TRUE(holds(tool.get("inputSchema"), json(R"({
      "type":"object","required":["plan"],"additionalProperties":false,
      "properties":{
        "plan":{"type":"string","description":"<any>"},
        "decisions":{"type":"array","description":"<any>","items":{
          "type":"object","additionalProperties":false,
          "required":["question","options","recommended"],
          "properties":{
            "question":{"type":"string","description":"<any>"},
            "options":{"type":"array","items":{"type":"string"},"description":"<any>"},
            "recommended":{"type":"integer","description":"<any>"},
            "why":{"type":"string","description":"<any>"}}}}}})")));
}

TEST(PlanDecisions, KeepWellFormedOnesAndClampTheRecommendation) {
  struct Case {
    std::string name;
    std::string given;
    std::string want;
  };
  // Eight entries of which six are usable: the empty string and the 7 are skipped, and the cap of
  // four then keeps a, b, c and d.
  const std::string sixOptions = R"(["a"," b ","","c",7,"d","e","f"])";
  const std::string two = R"("options":["x","y"])";
  std::string seven = "[";
  // Builds q0 to q6, one more than the limit, with a comma before every element but the first.
  for (int i = 0; i < 7; ++i) {
    seven +=
        std::string(i ? "," : "") + R"({"question":"q)" + std::to_string(i) + R"(",)" + two + "}";
  }
  seven += "]";
  // The index cases sit around the edges of the range: with three options 2.9 gives 2, while 3 is
  // already outside and gives 0. The huge values in both directions would not fit an integer, so
  // they must be caught before the conversion.
  const std::vector<Case> cases = {
      {"not a list", R"({"question":"q"})", "[]"},
      {"one usable option is dropped",
       R"([{"question":"q","options":["a","  ",5]},"text",{"options":["a","b"]}])", "[]"},
      {"the first four usable options are kept, trimmed",
       R"([{"question":" Which? ","options":)" + sixOptions + R"(,"why":"  "}])",
       R"([{"question":"Which?","options":["a","b","c","d"],"recommended":0,
            "why":"<absent>"}])"},
      {"the integer part inside the range",
       R"([{"question":"q","options":["a","b","c"],"recommended":2.9,"why":" fits "}])",
       R"([{"recommended":2,"why":"fits"}])"},
      {"the number of options is out of range",
       R"([{"question":"q","options":["a","b","c"],"recommended":3}])", R"([{"recommended":0}])"},
      {"a text is no index", R"([{"question":"q",)" + two + R"(,"recommended":"1"}])",
       R"([{"recommended":0}])"},
      {"a negative index", R"([{"question":"q",)" + two + R"(,"recommended":-1}])",
       R"([{"recommended":0}])"},
      {"a number far beyond any integer",
       R"([{"question":"q",)" + two + R"(,"recommended":1e300}])", R"([{"recommended":0}])"},
      {"a number far below any integer",
       R"([{"question":"q",)" + two + R"(,"recommended":-1e300}])", R"([{"recommended":0}])"},
      {"seven decisions keep the first six", seven,
       R"([{"question":"q0"},{"question":"q1"},{"question":"q2"},{"question":"q3"},
           {"question":"q4"},{"question":"q5"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(holds(Value(planDecisions(json(c.given))), json(c.want)));
  }
  // Long texts are cut in UTF-16 units.
  std::string longOption(130, 'o');
  // Each text is over its limit: 210 and 201 units against 200, and 130 against 120. The letters
  // are ASCII, so one character is one unit.
  Array cut =
      planDecisions(json(R"([{"question":")" + std::string(210, 'q') + R"(","options":[")" +
                         longOption + R"(","b"],"why":")" + std::string(201, 'w') + R"("}])"));
  // Needed before `cut[0]` is read below.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(jsLen(str(cut[0], "question")), 200);
  EXPECT_EQ(jsLen(cut[0].get("options").at(0).asString()), 120);
  EXPECT_EQ(jsLen(str(cut[0], "why")), 200);
}

TEST(ProposePlan, AppendsTheCardOrRefuses) {
  // Declared before the application so that it is destroyed after it; the lock, declared later
  // still, is released first.
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  Locked lock = app->lock();
  // Two messages, so that the expected `afterMessageId` "m2" shows that the last one is taken and
  // not the first.
  Value conversation = app->store().Create(
      lock, Value::object({{"provider", "claude"},
                           {"messages", json(R"([{"id":"m1","role":"user","text":"hi"},
                                                {"id":"m2","role":"assistant","text":"ok"}])")}}));

  // A missing plan, a blank one and one of the wrong type all meet the same refusal.
  for (const char* bad : {R"({})", R"({"plan":"   "})", R"({"plan":5})"}) {
    SCOPED_TRACE(bad);
    auto r = proposePlan(*app, lock, conversation, json(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, kPlanRequired);
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
  }
  // The list is created on the first accepted plan, so after refusals alone the key must not
  // exist.
  EXPECT_FALSE(conversation.contains("planProposals"));
  // One unit over the limit.
  auto tooLong =
      proposePlan(*app, lock, conversation, Value::object({{"plan", std::string(20001, 'p')}}));
  EXPECT_FALSE(tooLong);

  // Exactly 20,000 units (a character outside the basic plane counts two) are accepted.
  std::string exact = "\xF0\x9F\x98\x80" + std::string(19998, 'p');
  // The four-byte character counts as two units, so 2 + 19998 is exactly 20000, although the text
  // is 20002 bytes long. Counting bytes would refuse it.
  auto ok = proposePlan(*app, lock, conversation, Value::object({{"plan", exact}}));
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(*ok,
            "The plan is shown to the user as a card with 진행 and 수정. Nothing has been approved "
            "yet. End your reply briefly and change nothing until the user replies.");
  // Also covers the trimming of the plan and a decision carried through to the stored record.
  auto second = proposePlan(*app, lock, conversation, json(R"({"plan":"  Do it  ","decisions":[
      {"question":"How?","options":["here","apart"],"recommended":1}]})"));
  ASSERT_TRUE(second);
  // The proposals stand in the order they were made, and the first, given without decisions, has
  // no such key. Both follow "m2", since proposing adds no message.
  EXPECT_TRUE(holds(conversation.get("planProposals"), json(R"([
      {"id":"<any>","at":"<any>","afterMessageId":"m2","decisions":"<absent>"},
      {"id":"<any>","at":"<any>","plan":"Do it","afterMessageId":"m2",
       "decisions":[{"question":"How?","options":["here","apart"],"recommended":1}]}])")));
  // The long plan is compared on its own, to show that it was stored whole.
  EXPECT_EQ(str(conversation.get("planProposals").at(0), "plan"), exact);
}

}  // namespace
}  // namespace brevant
