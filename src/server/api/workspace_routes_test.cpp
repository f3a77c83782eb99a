// The workspace views of a conversation and the files of a picked folder, through the front
// door: what the rows check before they read, what they hand to the reads, that the reads
// run with the lock released and that the device is checked again before the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/route_harness.h"
#include "server/core/texts.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// What a read was handed.
struct ReadCall {
  std::string op;
  std::string folder;
  // For a change list this holds the base, since that read is handed no path.
  std::string path;
  // The search text of a tree read, or the base of a line diff; empty for the other reads.
  std::string query;
  bool hidden = false;
};

// Routes whose workspace reads record their arguments and answer a marker object; `during`
// runs inside a read, with whatever lock state the row left.
struct Views : Routes {
  // Places the recording reads and then creates a conversation whose folder is a real directory,
  // so the rows can resolve it. The lock is taken last and ends with the constructor, so a test
  // starts with it free.
  Views() {
    WorkspaceViews views;
    views.tree = [this](const std::string& folder, const std::string& path,
                        const std::string& query, bool hidden) -> Result<Value> {
      calls.push_back({"tree", folder, path, query, hidden});
      // Runs after the call is noted and before the failure is looked at. A test can thus change
      // the server's state in the middle of a read and still choose how that read ends.
      if (during) during();
      if (failure) return std::unexpected(*failure);
      return Value::object({{"entries", Value::array()}, {"truncated", false}});
    };
    views.preview = [this](const std::string& folder, const std::string& path) -> Result<Value> {
      calls.push_back({"preview", folder, path, "", false});
      if (during) during();
      // The failure is copied, not moved, so it applies to every later read until the test resets
      // it.
      if (failure) return std::unexpected(*failure);
      return Value::object({{"path", path}});
    };
    useViews(std::move(views));
    token = admin();
    project = workspace + "/project";
    ::mkdir(project.c_str(), 0700);
    Locked lock = app->lock();
    id = str(app->store().Create(lock, Value::object({{"cwd", project}})), "id");
  }
  Answer get(const std::string& target) { return call("GET", target, {.token = token}); }
  // The rest may bring its own query string, as in "tree?base=git".
  std::string view(const std::string& rest) { return "/api/sessions/" + id + "/workspace/" + rest; }
  // Whether another thread could take the application lock right now.
  bool lockFree() {
    // The probe needs its own thread: trying a std::mutex that the calling thread already holds is
    // undefined behaviour. It does not wait but takes the lock or gives up at once, and join()
    // makes its result visible before it is read.
    bool free = false;
    std::thread probe([&] {
      std::unique_lock<std::mutex> held(AppTestAccess::mutex(*app), std::try_to_lock);
      free = held.owns_lock();
    });
    probe.join();
    return free;
  }

  std::vector<ReadCall> calls;
  // Empty by default, and then skipped. It runs on the thread that performs the read, so it may
  // take the application lock only if the row has released it.
  std::function<void()> during;
  // When set, tree and preview answer with this problem in place of their marker object; the call
  // is noted all the same.
  std::optional<Problem> failure;
  std::string token;
  std::string project;
  std::string id;
};

TEST(WorkspaceRoutes, RowChecksComeBeforeAnyRead) {
  Views t;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  // An existing plain file, for the case where the picked path is there but is not a folder.
  const std::string file = t.workspace + "/plain.txt";
  testing::writeText(file, "x");
  // The base is compared exactly, so "head" and "HEAD" are both refused, and for the change list
  // that 400 comes ahead of the 501 for a read that was not supplied. A wrong method gives 405
  // under a conversation but 404 for the folder files. The missing folder leaves its error empty,
  // which means that just the status is checked.
  const Case cases[] = {
      {"GET", "/api/sessions/0abc/workspace/tree", 404, "대화를 찾을 수 없습니다."},
      {"GET", t.view("tree?base=head"), 400, "비교 기준을 다시 선택해 주세요."},
      {"GET", t.view("preview?base=HEAD&path=a.txt"), 400, "비교 기준을 다시 선택해 주세요."},
      {"GET", t.view("changes?base=head"), 400, "비교 기준을 다시 선택해 주세요."},
      {"GET", t.view("changes"), 501, "이 기능은 아직 사용할 수 없습니다."},
      {"GET", t.view("diff?base=snapshot&path=a.txt"), 501, "이 기능은 아직 사용할 수 없습니다."},
      {"POST", t.view("baseline"), 501, "이 기능은 아직 사용할 수 없습니다."},
      {"GET", t.view("baseline"), 405, "지원하지 않는 파일 요청입니다."},
      {"POST", t.view("tree"), 405, "지원하지 않는 파일 요청입니다."},
      {"DELETE", t.view("preview"), 405, "지원하지 않는 파일 요청입니다."},
      {"GET", "/api/folder-files?cwd=coding", 400, "PC의 작업 폴더를 선택해 주세요."},
      {"GET", "/api/folder-files?cwd=" + file, 400, "작업 폴더가 아닙니다."},
      {"GET", "/api/folder-files?cwd=" + t.workspace + "/missing", 400, ""},
      {"POST", "/api/folder-files?cwd=" + t.workspace, 404, "요청을 찾을 수 없습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a =
        t.call(c.method, c.target, {.token = t.token, .body = c.method == "GET" ? "" : "{}"});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(str(a.json, "error"), c.error);
    }
  }
  // One check after the loop covers all the cases, as the list is never cleared: a single read by
  // any of them would show here.
  EXPECT_TRUE(t.calls.empty());

  // Without a paired device nothing is read.
  EXPECT_EQ(t.call("GET", t.view("tree")).status, 401);
  EXPECT_EQ(t.call("GET", "/api/folder-files?cwd=" + t.workspace).status, 401);
  EXPECT_TRUE(t.calls.empty());
}

TEST(WorkspaceRoutes, TreeGetsTheFolderPathCutQueryAndHiddenOnlyForTrue) {
  Views t;
  // 150 characters outside the basic plane are 300 UTF-16 units: the first 200 are 100 of
  // them (a cut by bytes or by characters gives another count).
  std::string face = "\xF0\x9F\x98\x80";
  // Each character takes 4 bytes in UTF-8 and 2 UTF-16 units. The whole query is 600 bytes, and
  // 200 units keep 100 characters or 400 bytes; a cut at 200 bytes would keep 50 characters, and
  // one at 200 characters would keep all 150.
  std::string faces, hundred;
  for (int i = 0; i < 150; ++i) faces += face;
  for (int i = 0; i < 100; ++i) hundred += face;
  // The query parameter percent-encoded.
  std::string encoded;
  for (int i = 0; i < 150; ++i) encoded += "%F0%9F%98%80";

  // "%5C" is a backslash. It must reach the read decoded but not turned into a slash. The hidden
  // parameter is left out here, which has to count as false.
  Answer a = t.get(t.view("tree?path=src%5Cmain&base=git&query=" + encoded));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].folder, t.project);
  EXPECT_EQ(t.calls[0].path, "src\\main");
  EXPECT_EQ(t.calls[0].query, hundred);
  EXPECT_FALSE(t.calls[0].hidden);

  // Just the exact lower-case word "true" shows hidden entries; other spellings, "1" and an empty
  // value count as false and are not an error.
  struct Case {
    std::string hidden;
    bool shown;
  } cases[] = {{"true", true}, {"1", false}, {"TRUE", false}, {"", false}, {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    t.calls.clear();
    ASSERT_EQ(t.get(t.view("tree?base=snapshot&hidden=" + c.hidden)).status, 200);
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].hidden, c.shown);
  }
}

TEST(WorkspaceRoutes, PreviewGetsThePathAsGiven) {
  Views t;
  // The backslash is kept for previews too, both in what the read is handed and in the path it
  // answers with.
  Answer a = t.get(t.view("preview?path=docs%5CREADME.md"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].op, "preview");
  EXPECT_EQ(t.calls[0].folder, t.project);
  EXPECT_EQ(t.calls[0].path, "docs\\README.md");
  EXPECT_EQ(str(a.json, "path"), "docs\\README.md");
}

TEST(WorkspaceRoutes, FolderFilesListsTheResolvedFolderWithoutHiddenEntries) {
  Views t;
  // The request names a link to the project, but the read must be handed the project folder
  // itself, so the link is resolved before the read.
  std::string link = t.dir.file("to-project");
  ASSERT_EQ(::symlink(t.project.c_str(), link.c_str()), 0);
  // 250 plain letters are 250 UTF-16 units, so 200 of them remain. The request also asks for
  // hidden entries, which this row ignores, unlike the tree of a conversation.
  std::string query(250, 'q');
  Answer a = t.get("/api/folder-files?cwd=" + link + "&query=" + query + "&hidden=true");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].folder, t.project);
  EXPECT_EQ(t.calls[0].path, "");
  EXPECT_EQ(t.calls[0].query, std::string(200, 'q'));
  EXPECT_FALSE(t.calls[0].hidden);
}

// Each read runs with the lock released; a device removed meanwhile gets 401 instead of the
// result, while a read that failed answers with its own error.
TEST(WorkspaceRoutes, ReadsRunUnlockedAndTheDeviceIsCheckedBeforeTheAnswer) {
  const std::string targets[] = {"tree", "tree?query=a", "preview?path=a.txt", "folder-files"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // A fresh fixture for each target, because the loop body removes devices and leaves a failure
    // and a hook set.
    Views t;
    std::string url =
        target == "folder-files" ? "/api/folder-files?cwd=" + t.project : t.view(target);
    std::string phone = t.phone(t.token);
    std::string phoneId = t.idOf(phone);
    bool freeDuringRead = false;
    // The first round removes nothing: it proves that the lock is free inside the read and that
    // the phone is accepted.
    t.during = [&] { freeDuringRead = t.lockFree(); };
    EXPECT_EQ(t.call("GET", url, {.token = phone}).status, 200);
    EXPECT_TRUE(freeDuringRead);

    // The hook takes the lock itself, so a row that still held it would hang here. The read then
    // succeeds, but its result must be withheld, as the phone no longer exists when the answer is
    // due.
    t.during = [&] {
      Locked lock = t.app->lock();
      t.app->auth()->removeDevice(lock, phoneId);
    };
    Answer gone = t.call("GET", url, {.token = phone});
    EXPECT_EQ(gone.status, 401) << gone.body;

    // The first phone is gone by now, so a second one is paired; with the old token the request
    // would be turned away before any read.
    std::string other = t.phone(t.token);
    std::string otherId = t.idOf(other);
    t.failure = Problem{ErrorKind::Invalid, "일반 파일만 열 수 있습니다.", ""};
    t.during = [&] {
      Locked lock = t.app->lock();
      t.app->auth()->removeDevice(lock, otherId);
    };
    // This device was removed as well, yet the answer is 400 and not 401: the read's own error is
    // passed on ahead of the second device check.
    Answer failed = t.call("GET", url, {.token = other});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(str(failed.json, "error"), "일반 파일만 열 수 있습니다.");
  }
}

TEST(WorkspaceRoutes, ServerWithoutReadsAnswersNotAvailable) {
  // The plain harness, with no reads supplied. The preview target has no path and still gets 501,
  // so the missing read is reported before the path is looked at.
  Routes t;
  std::string token = t.admin();
  std::string id;
  {
    // The block ends the lock before the requests start, as the rows need to take it themselves.
    Locked lock = t.app->lock();
    id = str(t.app->store().Create(lock, Value::object({{"cwd", t.workspace}})), "id");
  }
  for (const std::string& target :
       {"/api/sessions/" + id + "/workspace/tree", "/api/sessions/" + id + "/workspace/preview",
        "/api/folder-files?cwd=" + t.workspace}) {
    EXPECT_EQ(t.call("GET", target, {.token = token}).status, 501) << target;
  }
}

// The server's views read the conversation's folder through WorkspaceFiles and pass its
// refusals on with their own text.
TEST(WorkspaceRoutes, ServerViewsReadThroughWorkspaceFiles) {
  Routes t;
  // Uses the server's own views over real files in place of recording functions, so the listing,
  // the text and the refusals below come from the disk.
  t.useViews(workspaceViews(std::make_shared<WorkspaceFiles>()));
  std::string token = t.admin();
  std::string project = t.workspace + "/project";
  ::mkdir(project.c_str(), 0700);
  ::mkdir((project + "/src").c_str(), 0700);
  testing::writeText(project + "/notes.txt", "hello\n");
  std::string id;
  {
    Locked lock = t.app->lock();
    id = str(t.app->store().Create(lock, Value::object({{"cwd", project}})), "id");
  }
  std::string views = "/api/sessions/" + id + "/workspace/";

  Answer tree = t.call("GET", views + "tree", {.token = token});
  ASSERT_EQ(tree.status, 200) << tree.body;
  // The directory comes first although "notes.txt" sorts before "src" by name, so the kind decides
  // ahead of the name. The comparison is on text, which also fixes the fields of each entry.
  EXPECT_EQ(stringify(tree.json.get("entries")),
            R"([{"kind":"directory","name":"src","path":"src"},)"
            R"({"kind":"file","name":"notes.txt","path":"notes.txt"}])");
  Answer preview = t.call("GET", views + "preview?path=notes.txt", {.token = token});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(str(preview.json, "text"), "hello\n");
  // "..%2Fx" is decoded to "../x", a path that climbs out of the project, and is refused with 400.
  Answer climbing = t.call("GET", views + "preview?path=..%2Fx", {.token = token});
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(str(climbing.json, "error"), "지원하지 않는 파일 경로입니다.");
  Answer folder = t.call("GET", "/api/folder-files?cwd=" + project, {.token = token});
  ASSERT_EQ(folder.status, 200) << folder.body;
  // Picking the same folder directly must give the same listing as the conversation's tree.
  EXPECT_EQ(stringify(folder.json.get("entries")), stringify(tree.json.get("entries")));
}

// Routes whose change list and baseline capture record what they were handed; `during`
// runs inside them with whatever lock state the row left.
struct ChangeViews : Views {
  // The base constructor has already made the conversation and the token; this one then hands in a
  // set of views that holds just the change list and the capture.
  ChangeViews() {
    WorkspaceViews views;
    views.changes = [this](const std::string& folder, const std::string& base) -> Result<Value> {
      calls.push_back({"changes", folder, base, "", false});
      if (during) during();
      return Value::object({{"base", base}});
    };
    views.capture = [this](const std::string& folder,
                           const std::function<Result<>()>& authorize) -> Result<Value> {
      calls.push_back({"capture", folder, "", "", false});
      // Probed before the hook runs, so the value describes the state the row left and not
      // anything the hook does.
      freeDuringCapture = lockFree();
      if (during) during();
      // Asked after the hook, so a device removed by the hook is already gone when the check is
      // made. A refusal becomes the result of the capture.
      authorized = authorize();
      if (!*authorized) return std::unexpected(authorized->error());
      return Value::object({{"count", 1}});
    };
    useViews(std::move(views));
  }
  bool freeDuringCapture = false;
  // Empty until a capture has asked, which keeps "never asked" apart from "asked and refused".
  std::optional<Result<>> authorized;
};

TEST(WorkspaceRoutes, ChangesGetTheBaseWithGitForAnEmptyOne) {
  // A missing base and an empty one both reach the read as "git"; a base that is given passes
  // through unchanged.
  const std::pair<std::string, std::string> cases[] = {{"changes", "git"},
                                                       {"changes?base=", "git"},
                                                       {"changes?base=git", "git"},
                                                       {"changes?base=snapshot", "snapshot"}};
  for (const auto& [target, base] : cases) {
    SCOPED_TRACE(target);
    ChangeViews t;
    bool free = false;
    t.during = [&] { free = t.lockFree(); };
    Answer a = t.get(t.view(target));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].folder, t.project);
    EXPECT_EQ(t.calls[0].path, base);
    EXPECT_TRUE(free);
  }
}

// A capture runs unlocked under the folder's busy key: a second one of the same folder
// meanwhile answers 409 without capturing. Its authorize checks the device under the lock.
TEST(WorkspaceRoutes, BaselineCaptureIsExclusivePerFolderAndAuthorizesTheDevice) {
  ChangeViews t;
  std::string phone = t.phone(t.token);
  std::string phoneId = t.idOf(phone);
  std::optional<Answer> second;
  t.during = [&] {
    t.during = nullptr;
    // Sent by the admin while the phone's capture is still running. It must be turned away
    // although the device differs, because the key belongs to the folder.
    second = t.call("POST", t.view("baseline"), {.token = t.token, .body = "{}"});
  };
  Answer first = t.call("POST", t.view("baseline"), {.token = phone, .body = "{}"});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json.get("count").asNumber(), 1);
  EXPECT_TRUE(t.freeDuringCapture);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(str(second->json, "error"), "앞선 요청을 처리 중입니다.");
  // One noted call means that the refused request never reached the capture.
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].folder, t.project);

  // The key is released: the next capture runs, and a device removed during it is refused
  // by its authorize.
  t.during = [&] {
    Locked lock = t.app->lock();
    t.app->auth()->removeDevice(lock, phoneId);
  };
  Answer gone = t.call("POST", t.view("baseline"), {.token = phone, .body = "{}"});
  EXPECT_EQ(gone.status, 401) << gone.body;
  ASSERT_TRUE(t.authorized);
  EXPECT_FALSE(*t.authorized);
  // The second capture was noted before its authorize refused, so it counts although its request
  // got 401.
  EXPECT_EQ(t.calls.size(), 2u);
}

// Routes whose line diff records the folder, path and base it was handed (the base in
// `query`) and answers `diffAnswer`.
struct DiffViews : Views {
  DiffViews() {
    WorkspaceViews views;
    views.diff = [this](const std::string& folder, const std::string& path,
                        const std::string& base) -> Result<Value> {
      // The answer is read from the member when the diff runs, so a test can replace it between
      // requests without supplying new views.
      calls.push_back({"diff", folder, path, base, false});
      if (during) during();
      return diffAnswer;
    };
    useViews(std::move(views));
  }
  Result<Value> diffAnswer = Value::object({{"rows", Value::array()}});
};

TEST(WorkspaceRoutes, DiffGetsThePathAndTheBaseWithGitForAnEmptyOne) {
  // The path is the same in all three rows; what varies is the base, which this fixture notes in
  // the query field.
  const std::pair<std::string, std::string> cases[] = {
      {"diff?path=src/a.txt", "git"},
      {"diff?path=src/a.txt&base=", "git"},
      {"diff?path=src/a.txt&base=snapshot", "snapshot"}};
  for (const auto& [target, base] : cases) {
    SCOPED_TRACE(target);
    DiffViews t;
    bool free = false;
    t.during = [&] { free = t.lockFree(); };
    Answer a = t.get(t.view(target));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].folder, t.project);
    EXPECT_EQ(t.calls[0].path, "src/a.txt");
    EXPECT_EQ(t.calls[0].query, base);
    EXPECT_TRUE(free);
  }
}

TEST(WorkspaceRoutes, DiffRefusesABadBaseAndPassesOnItsErrorAndTheDeviceCheck) {
  DiffViews t;
  // The base is checked before the read, so the list of calls stays empty.
  Answer head = t.get(t.view("diff?path=a.txt&base=head"));
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(str(head.json, "error"), "비교 기준을 다시 선택해 주세요.");
  EXPECT_TRUE(t.calls.empty());

  // The diff's own failure reaches the client with its text unchanged and the status 400.
  t.diffAnswer = fail("refused");
  Answer refused = t.get(t.view("diff?path=a.txt"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json, "error"), "refused");

  // A device removed while the diff ran gets no answer.
  t.diffAnswer = Value::object();
  // The answer is a success again at this point. Left as a failure, it could be answered with its
  // own error, and the 401 of the device check would not be tested.
  std::string phone = t.phone(t.token);
  std::string phoneId = t.idOf(phone);
  // Taking the lock inside the hook also depends on the row having released it before the diff
  // runs.
  t.during = [&] {
    Locked lock = t.app->lock();
    t.app->auth()->removeDevice(lock, phoneId);
  };
  EXPECT_EQ(t.call("GET", t.view("diff?path=a.txt"), {.token = phone}).status, 401);
}

}  // namespace
}  // namespace brevant
