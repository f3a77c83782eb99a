/*
 * Checks the tool definitions, the model list and the child instruction against expected values
 * without running a tool. The definition tests pass parsed conversation values straight to the
 * list builder, compare names in order, then match the schemas found by name. The catalog and
 * instruction tests build an app in a temporary directory and hold its lock while they put entries
 * into its catalogs or conversations into its store and read the result back.
 */
#include "server/flow/subtask_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/core/app.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::holds;
using testing::json;

// Keeps the list's order and any duplicates, so comparing the result with an expected vector
// checks both.
std::vector<std::string> names(const Array& tools) {
  std::vector<std::string> out;
  for (const Value& t : tools) out.push_back(str(t, "name"));
  return out;
}

// The schema of a tool of the list by name (null when it is not listed).
Value schemaOf(const Array& tools, std::string_view name) {
  for (const Value& t : tools) {
    if (str(t, "name") == name) return t.get("inputSchema");
  }
  return nullptr;
}

TEST(SubtaskTools, ListFollowsTheKindOfConversation) {
  auto pcs = newUnpairedPCs();
  struct Case {
    std::string name;
    std::string conversation;
    std::vector<std::string> tools;
  };
  const std::vector<std::string> three = {"suggest_subtask", "propose_plan", "send_to_my_computer"};
  std::vector<std::string> five = three;
  five.push_back("report_to_parent");
  five.push_back("read_parent");
  // A child needs a parent id that is not empty and a kind other than "agent": the second and
  // third cases each break one of these conditions and get the short list.
  const std::vector<Case> cases = {
      {"a conversation of its own", R"({"provider":"claude"})", three},
      {"an empty parent id", R"({"provider":"claude","parentId":""})", three},
      {"an agent's mirror with a parent", R"({"provider":"claude","parentId":"p","kind":"agent"})",
       three},
      {"a child", R"({"provider":"codex","parentId":"p"})", five},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array tools = subtaskTools(json(c.conversation), "", *pcs);
    EXPECT_EQ(names(tools), c.tools);
    for (const Value& t : tools) {
      EXPECT_FALSE(str(t, "description").empty()) << str(t, "name");
      EXPECT_EQ(t.get("inputSchema").get("type"), Value("object"));
      EXPECT_EQ(t.get("inputSchema").get("additionalProperties"), Value(false));
    }
  }

  // No provider is given here: the parent id is enough to get all five tools.
  Array child = subtaskTools(json(R"({"parentId":"p"})"), "", *pcs);
  // Matches a string property whatever its description says; the loop above has covered the tools'
  // own descriptions.
  const std::string text = R"({"type":"string","description":"<any>"})";
  EXPECT_TRUE(holds(
      schemaOf(child, "suggest_subtask"), json(R"({"required":["title","prompt"],
      "properties":{"title":)" + text + R"(,"prompt":)" +
                                               text + R"(,"reason":)" + text + R"(,"model":)" +
                                               text + R"(,"effort":)" + text + R"(,
        "permission":{"type":"string","enum":["ask","edit","full"],"description":"<any>"}}})")));
  // Pins the number of properties as well: title, prompt, reason, model, effort and permission,
  // with no seventh beside them.
  EXPECT_EQ(schemaOf(child, "suggest_subtask").get("properties").size(), 6u);
  EXPECT_TRUE(holds(schemaOf(child, "propose_plan"), json(R"({"required":["plan"]})")));
  EXPECT_TRUE(holds(schemaOf(child, "send_to_my_computer"),
                    json(R"({"required":["message"],"properties":{"computer":)" + text +
                         R"(,"message":)" + text + "}}")));
  EXPECT_TRUE(holds(schemaOf(child, "report_to_parent"),
                    json(R"({"required":["summary"],"properties":{"summary":)" + text + "}}")));
  // A tool without arguments has an empty object of properties and no required list.
  EXPECT_TRUE(
      holds(schemaOf(child, "read_parent"), json(R"({"properties":{},"required":"<absent>"})")));
}

TEST(SubtaskTools, TheModelDescriptionNamesTheChoices) {
  auto pcs = newUnpairedPCs();
  const std::string plain =
      "The model for the new conversation, chosen for the work: a smaller, faster one for "
      "simple, mechanical or look-up work; the strongest for hard debugging, design or large "
      "changes. Leave it out to use this conversation's.";
  // Reads the text out of the full tool list, so the test covers the way the choices take from the
  // argument into the schema.
  auto modelText = [&](std::string_view choices) {
    Array tools = subtaskTools(Value::object(), choices, *pcs);
    return str(schemaOf(tools, "suggest_subtask").get("properties").get("model"), "description");
  };
  EXPECT_EQ(modelText(""), plain);
  // The choices go in as one ready-made text; the definition adds the words before them and the
  // full stop after them.
  EXPECT_EQ(modelText("a (A), b (B)"), plain + " One of: a (A), b (B).");
}

TEST(SubtaskTools, ModelChoicesReadOnlyAFinishedCatalog) {
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  Locked lock = app->lock();
  EXPECT_EQ(modelChoices(*app, lock, "claude"), "");

  // A load still under way is not waited for.
  auto loading = std::make_shared<App::CatalogEntry>();
  // The result is filled in before the entry is done, so an empty answer shows that the done
  // signal decides and not the presence of models.
  loading->result = json(R"({"models":[{"value":"x","label":"X"}]})");
  app->catalogs()["claude"] = loading;
  EXPECT_EQ(modelChoices(*app, lock, "claude"), "");

  loading->result = json(R"({"models":[{"value":"opus","label":"Opus 4"},"skip",
      {"label":"No value"},{"value":"bare"}]})");
  // The map shares this entry, so firing it here is enough for the next read to see a finished
  // catalog.
  loading->done.fire();
  // The bare string "skip" is dropped, while an object lacking a value or a label stays with empty
  // text in that place. This is why two spaces stand before "(No value)": one ends the separator,
  // the other follows the empty value.
  EXPECT_EQ(modelChoices(*app, lock, "claude"), "opus (Opus 4),  (No value), bare ()");
  // The finished catalog of one provider does not answer for another that has no entry.
  EXPECT_EQ(modelChoices(*app, lock, "codex"), "");

  // An entry that finished with an error reads like one that is missing: no choices, and no error
  // for the caller.
  auto failed = std::make_shared<App::CatalogEntry>();
  failed->err = Problem{ErrorKind::Invalid, "no", ""};
  failed->done.fire();
  app->catalogs()["codex"] = failed;
  EXPECT_EQ(modelChoices(*app, lock, "codex"), "");
}

TEST(SubtaskTools, TheChildInstructionNamesItsParent) {
  testing::TempDir dir;
  auto app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  Locked lock = app->lock();
  // The quotes in the title check that it goes into the paragraph as it is, without escaping.
  Value parent = app->store().Create(lock, json(R"({"provider":"claude","title":"Big \"one\""})"));
  Value child = app->store().Create(
      lock, Value::object({{"provider", "codex"}, {"parentId", parent.get("id")}}));
  // The parent id points to no stored conversation. The paragraph is still given, with nothing
  // between the quotes.
  Value orphan = app->store().Create(lock, json(R"({"provider":"codex","parentId":"gone"})"));
  // Has a real parent, so its kind alone is what leaves it without an instruction.
  Value mirror = app->store().Create(
      lock,
      Value::object({{"provider", "claude"}, {"kind", "agent"}, {"parentId", parent.get("id")}}));
  const std::string tail =
      "\") to carry out one task. Use the read_parent tool if you need what was said there. When "
      "the task is done, call report_to_parent with the result.";
  const std::string head = "This conversation was started from another conversation (\"";
  EXPECT_EQ(subtaskInstruction(*app, lock, child), head + "Big \"one\"" + tail);
  EXPECT_EQ(subtaskInstruction(*app, lock, orphan), head + tail);
  EXPECT_EQ(subtaskInstruction(*app, lock, mirror), "");
  EXPECT_EQ(subtaskInstruction(*app, lock, parent), "");
}

}  // namespace
}  // namespace brevant
