// The background-task rows of a Claude conversation: the output tails of the tool items the
// page names, read from the agent's output folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/agents/claude_tasks.h"
#include "server/api/route_harness.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;
using testing::TempDir;

struct TaskRoutes {
  TaskRoutes() {
    // TMPDIR is set before the output folder is asked for, so a folder derived from it lies inside
    // the test's own temporary directory.
    env.set("TMPDIR", tmp.path());
    folder = claudeOutputFolder();
    EXPECT_TRUE(makeDirs(folder));
    token = rt.admin();
  }
  // A conversation with one tool message per id, each naming its own output file.
  std::string conversation(const std::vector<std::string>& ids) {
    Value messages = Value::array();
    for (const std::string& id : ids) {
      // The id follows the folder directly, with no separator added here. The same path goes into
      // the message text, which is how a tool item leads to its file.
      testing::writeText(folder + id + ".output", "out " + id);
      messages.push(
          Value::object({{"id", id},
                         {"role", "tool"},
                         {"output", "Output is being written to: " + folder + id + ".output"}}));
    }
    Locked lock = rt.app->lock();
    return str(rt.app->store().Create(lock, Value::object({{"messages", messages}})), "id");
  }
  Answer tasks(const std::string& id, const std::string& query) {
    return rt.call("GET", "/api/sessions/" + id + "/background-tasks" + query, {.token = token});
  }

  // Members go away in reverse order, so the routes end while the variable is still set and the
  // temporary folder still exists.
  TempDir tmp;
  testing::EnvGuard env;
  Routes rt;
  std::string folder;
  std::string token;
};

TEST(BackgroundTaskRoutes, AtMostTheFirstTwentyItemsAreRead) {
  TaskRoutes t;
  std::vector<std::string> ids;
  std::string items;
  for (int i = 0; i < 25; ++i) {
    // Counting from 100 keeps the ids equally long, item100 to item124, five more than are
    // expected to be read.
    ids.push_back("item" + std::to_string(100 + i));
    items += (i ? "," : "") + ids.back();
  }
  std::string id = t.conversation(ids);
  Answer a = t.tasks(id, "?items=" + items);
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> read;
  for (const Value& task : a.json.get("tasks").asArray()) {
    read.push_back(str(task, "itemId"));
    EXPECT_EQ(str(task, "output"), "out " + str(task, "itemId"));
  }
  // item100 to item119 come back in the order the query names them. The other five are left out
  // without an error.
  EXPECT_EQ(read, std::vector<std::string>(ids.begin(), ids.begin() + 20));
  EXPECT_FALSE(str(a.json, "checkedAt").empty());
}

TEST(BackgroundTaskRoutes, NoItemsReadNoFile) {
  TaskRoutes t;
  std::string id = t.conversation({"a1"});
  // The conversation does have an item with a readable file, so the empty list comes from naming
  // no item in the query.
  Answer a = t.tasks(id, "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stringify(a.json.get("tasks")), "[]");
  EXPECT_TRUE(parseISO(str(a.json, "checkedAt")).has_value());
}

TEST(BackgroundTaskRoutes, StoppingATaskOfAnArchivedConversationIsRefused) {
  TaskRoutes t;
  std::string id;
  {
    Locked lock = t.rt.app->lock();
    id =
        str(t.rt.app->store().Create(lock, Value::object({{"archivedAt", "2026-01-01T00:00:00Z"}})),
            "id");
  }
  Answer a = t.rt.call("POST", "/api/sessions/" + id + "/background-tasks",
                       {.token = t.token, .body = R"({"action":"stop","processId":"t1"})"});
  EXPECT_EQ(a.status, 400);
  // No task t1 was ever set up, yet the answer speaks of the archive and not of an unknown task.
  EXPECT_EQ(str(a.json, "error"), kArchivedRefusal);
}

}  // namespace
}  // namespace brevant
