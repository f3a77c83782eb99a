// The file actions of a conversation's folder through the front door: which requests the
// row takes, a whole trash, restore and rename through it, and the mutation check that
// refuses a change while a conversation works in an overlapping folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/api/route_harness.h"
#include "server/core/texts.h"
#include "server/workspace/texts.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;
namespace fs = std::filesystem;

using brevant::testing::readText;

// Routes with the server's own file actions on a trash in the data folder and one
// conversation working in workspace/project.
struct Actions : Routes {
  Actions() {
    auto made = newWorkspaceActions(dir.file("data"));
    EXPECT_TRUE(made.has_value());
    WorkspaceViews views;
    // EXPECT_TRUE records a failure but does not stop the constructor, so a failed result must not
    // be dereferenced here.
    if (made) views.actions = *made;
    useViews(std::move(views));
    token = admin();
    project = workspace + "/project";
    fs::create_directories(project + "/src");
    testing::writeText(project + "/src/a.txt", "alpha");
    testing::writeText(project + "/b.txt", "beta");
    // Held until the constructor returns, since Create needs it; the requests a test makes
    // afterwards find it free.
    Locked lock = app->lock();
    id =
        str(app->store().Create(lock, Value::object({{"cwd", project}, {"status", "idle"}})), "id");
  }
  // The rest is appended without escaping and may carry a query, so tests use paths that need no
  // percent-encoding.
  std::string files(const std::string& rest) const {
    return "/api/sessions/" + id + "/files/" + rest;
  }
  Answer get(const std::string& rest) { return call("GET", files(rest), {.token = token}); }
  Answer post(const std::string& rest, const Value& input) {
    return call("POST", files(rest), {.token = token, .body = stringify(input)});
  }
  // Asks inspect for the item's present version, which the trash and rename requests send along
  // with the path.
  std::string version(const std::string& path) {
    return str(get("inspect?path=" + path).json, "version");
  }
  // Makes two requests, inspect and then trash, and returns only the second answer. In the refusal
  // tests that answer is thus the one for the change itself.
  Answer trash(const std::string& path) {
    return post("trash", Value::object({{"path", path}, {"version", version(path)}}));
  }
  // Adds a conversation with the given status in the folder.
  void another(const std::string& folder, const std::string& status) {
    Locked lock = app->lock();
    app->store().Create(lock, Value::object({{"cwd", folder}, {"status", status}}));
  }

  std::string token;
  std::string project;
  std::string id;
};

TEST(FileActionRoutes, OnlyTheRowsOwnRequestsAreTaken) {
  Actions t;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string_view error;
  };
  // An unknown conversation gives 404. An action asked for with the wrong method gives 400, and so
  // does a trash request whose body "{}" names no path, because that stands for the work folder
  // itself.
  const Case cases[] = {
      {"GET", "/api/sessions/0abc/files/trash", 404, "대화를 찾을 수 없습니다."},
      {"POST", t.files("inspect"), 400, kUnsupportedFileRequest},
      {"GET", t.files("rename"), 400, kUnsupportedFileRequest},
      {"GET", t.files("restore"), 400, kUnsupportedFileRequest},
      {"DELETE", t.files("trash"), 400, kUnsupportedFileRequest},
      {"POST", t.files("trash"), 400, kActionOnWorkFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a =
        t.call(c.method, c.target, {.token = t.token, .body = c.method == "GET" ? "" : "{}"});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(str(a.json, "error"), c.error);
  }
  // The same target without a token is refused before any question of method or path, and b.txt is
  // still there after all the refusals.
  EXPECT_EQ(t.call("GET", t.files("trash")).status, 401);
  EXPECT_EQ(readText(t.project + "/b.txt"), "beta");
}

TEST(FileActionRoutes, TrashListRestoreAndRename) {
  Actions t;
  Answer item = t.get("inspect?path=src/a.txt");
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(str(item.json, "path"), "src/a.txt");
  EXPECT_EQ(str(item.json, "kind"), "file");

  Answer trashed = t.trash("src/a.txt");
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_FALSE(fs::exists(t.project + "/src/a.txt"));
  Answer listed = t.get("trash");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_TRUE(listed.json.isArray());
  ASSERT_EQ(listed.json.asArray().size(), 1u);
  // The id in the trash answer is the one the list shows, and it is all that restore needs to put
  // the file back at its old path.
  EXPECT_EQ(str(listed.json.asArray()[0], "id"), str(trashed.json, "id"));

  Answer restored = t.post("restore", Value::object({{"id", trashed.json.get("id")}}));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(str(restored.json, "path"), "src/a.txt");
  EXPECT_EQ(readText(t.project + "/src/a.txt"), "alpha");
  EXPECT_TRUE(t.get("trash").json.asArray().empty());

  // This request is built now but sent last. The refused rename in between concerns another file,
  // so the version of b.txt taken here is still right when it is used.
  Value onto =
      Value::object({{"path", "b.txt"}, {"version", t.version("b.txt")}, {"name", "a.txt"}});
  // b.txt onto an existing name is refused: nothing is overwritten.
  Value taken = onto.clone();
  // Retargets the copy at src/a.txt, to be renamed to b.txt within src, where a different b.txt is
  // put first. The b.txt of the project folder plays no part in this refusal.
  taken.set("path", "src/a.txt");
  taken.set("version", t.version("src/a.txt"));
  testing::writeText(t.project + "/src/b.txt", "other");
  taken.set("name", "b.txt");
  Answer refused = t.post("rename", taken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json, "error"), kActionNameTaken);
  EXPECT_EQ(readText(t.project + "/src/b.txt"), "other");

  // Succeeds although src/a.txt exists, because the new name applies within the item's own folder,
  // and the project folder has no a.txt.
  Answer renamed = t.post("rename", onto);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(str(renamed.json, "path"), "a.txt");
  EXPECT_EQ(str(renamed.json, "previous"), "b.txt");
  EXPECT_EQ(readText(t.project + "/a.txt"), "beta");
}

TEST(FileActionRoutes, AWorkingConversationInAnOverlappingFolderBlocksChanges) {
  struct Case {
    const char* name;
    const char* folder;  // under the workspace root; null for no other conversation
    std::string status;
    bool selfBusy;
    bool refused;
  };
  // Overlap counts in both directions. The folder "" is the workspace root, which contains the
  // project, and "/project/src" lies inside it; "/other" is a sibling and does not block. An idle
  // conversation does not block even in the very same folder.
  const Case cases[] = {
      {"running in the parent", "", "running", false, true},
      {"running in a sub-folder", "/project/src", "running", false, true},
      {"idle in the same folder", "/project", "idle", false, false},
      {"running beside it", "/other", "running", false, false},
      {"the asking one busy", nullptr, "idle", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so that a running conversation or a trashed b.txt from one
    // case cannot affect the next.
    Actions t;
    fs::create_directories(t.workspace + "/other");
    if (c.folder) t.another(t.workspace + c.folder, c.status);
    // Marks the asking conversation in the application's busy set while its stored status stays
    // "idle", so the refusal has to come from that set and not from the status.
    if (c.selfBusy) AppTestAccess::busy(*t.app).insert(t.id);
    Answer a = t.trash("b.txt");
    if (c.refused) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(str(a.json, "error"), kSameFolderBusy);
      // A refusal must come before the file is touched, so its content is checked as well as the
      // answer.
      EXPECT_EQ(readText(t.project + "/b.txt"), "beta");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
}

TEST(FileActionRoutes, AnArchivedConversationChangesNothing) {
  Actions t;
  {
    // The inner block releases the lock before the requests below, which the server handles with
    // the lock held.
    Locked lock = t.app->lock();
    // Only archivedAt is set; the conversation stays idle, so the refusal comes from the archive
    // and not from the busy check.
    t.app->store().Session(t.id)->set("archivedAt", "2026-01-01T00:00:00.000Z");
  }
  Answer a = t.trash("b.txt");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(str(a.json, "error"), kArchivedRefusal);
  EXPECT_EQ(readText(t.project + "/b.txt"), "beta");
}

}  // namespace
}  // namespace brevant
