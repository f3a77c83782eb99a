/*
 * These tests check how Claude commands turn into skill records and when the catalog fetches a
 * list instead of reusing one. The first two call `claudeScope` and `claudeSkillList` directly on
 * fixed input. The others go through `Lists`, which joins a real catalog to the fake agent, and
 * count the agent's runs to tell a fetch from a cached answer.
 */
#include "server/agents/skill_catalog.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/agents/claude_control.h"
#include "server/agents/control_test_support.h"

namespace brevant {
namespace {

TEST(ClaudeScope, TheMarkAtTheEndIsTheScope) {
  struct Case {
    std::string description, rest, scope;
  };
  // Only the four known marks count, and only as the last text. Blanks around a mark go with it,
  // so "Deploy \t(managed)  " leaves "Deploy", while "(team)" and a mark in mid-sentence stay in
  // the description.
  const Case cases[] = {
      {"Review the changes (project)", "Review the changes", "project"},
      {"Deploy \t(managed)  ", "Deploy", "managed"},
      {"(user)", "", "user"},
      {"Local things (local) more", "Local things (local) more", ""},
      {"Other (team)", "Other (team)", ""},
      {"No mark", "No mark", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto [rest, scope] = claudeScope(c.description);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(scope, c.scope);
  }
}

TEST(ClaudeSkillList, CommandsBecomeSkillRecords) {
  const char* commands =
      R"j({"c":[{"name":"deploy","description":"Ship it (managed)","argumentHint":"<env>",)j"
      R"j("aliases":["d"]},{"name":"compact","description":"Squeeze (user)","builtin":true,)j"
      R"j("aliases":null},{"name":7},"text"]})j";
  // The odd entries carry the rules: `builtin` makes the source "system" although the "(user)"
  // mark is still cut off, null aliases become an empty array, a numeric name stays in `name` and
  // `label` but leaves the invocation at "/", and the bare text is dropped.
  Value list = claudeSkillList(parseObj(commands).get("c"));
  EXPECT_EQ(stringify(list),
            R"({"skills":[{"aliases":["d"],"argumentHint":"<env>","description":"Ship it",)"
            R"("invocation":"/deploy","label":"deploy","name":"deploy","source":"managed"},)"
            R"({"aliases":[],"argumentHint":"","description":"Squeeze","invocation":"/compact",)"
            R"("label":"compact","name":"compact","source":"system"},{"aliases":[],)"
            R"("argumentHint":"","description":"","invocation":"/","label":7,"name":7,)"
            R"("source":""}],"warnings":[]})");
}

// ---- against the fake agent ----

using testing::ControlFake;

// The reader lambda keeps a reference to the fake, so the fake must outlive this object; the tests
// declare it first.
struct Lists {
  explicit Lists(ControlFake& f)
      : fake(f),
        catalog(newSkillCatalog(*f.app, *f.codex, [&f](Locked& lock, const std::string& folder) {
          return claudeCatalog(*f.app, lock, folder);
        })) {}
  Result<Value> read(const std::string& folder, bool refresh = false) {
    Locked lock = fake.app->lock();
    return catalog->Read(lock, Value::object({{"provider", "claude"}, {"cwd", folder}}), refresh);
  }
  ControlFake& fake;
  std::unique_ptr<SkillCatalog> catalog;
};

TEST(SkillCatalog, TogetherOneFetchThenTheCache) {
  ControlFake fake;
  Lists lists(fake);
  const std::string folder = fake.dir.path();
  Result<Value> first, second;
  std::thread a([&] { first = lists.read(folder); });
  ASSERT_TRUE(fake.awaitRuns(1));  // held at the gate
  // Whether this read joins the fetch under way or comes late and finds the cached list, it must
  // not start a second run.
  std::thread b([&] { second = lists.read(folder); });
  fake.openGate();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_EQ(stringify(*first), stringify(*second));
  EXPECT_EQ(str(first->get("skills").at(1), "source"), "project");

  ASSERT_TRUE(lists.read(folder));
  EXPECT_EQ(fake.runs(), 1u);
  // A refresh, another folder and a cleared cache each fetch anew.
  ASSERT_TRUE(lists.read(folder, true));
  ASSERT_TRUE(lists.read(fake.dir.file("data")));
  {
    // The block ends this lock before the next read takes its own.
    Locked lock = fake.app->lock();
    lists.catalog->Clear(lock);
  }
  ASSERT_TRUE(lists.read(folder));
  // One run served the first three reads; the refresh, the other folder and the cleared cache add
  // one each.
  EXPECT_EQ(fake.runs(), 4u);
}

TEST(SkillCatalog, AFailureIsFetchedAgain) {
  ControlFake fake(R"({"initialize":{"do":"error","error":"no"}})");
  fake.open();
  Lists lists(fake);
  EXPECT_FALSE(lists.read(fake.dir.path()));
  EXPECT_FALSE(lists.read(fake.dir.path()));
  // Two runs for two reads show that the error was not kept as an answer.
  EXPECT_EQ(fake.runs(), 2u);
}

}  // namespace
}  // namespace brevant
