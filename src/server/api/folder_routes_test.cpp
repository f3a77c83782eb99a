// The folder rows as the create dialog uses them on a PC where nothing is set up yet: a
// typed absolute folder, a workspace root that does not exist and is made on request, and
// refusals worded for the user rather than the system's own error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "server/api/route_harness.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// A server whose workspace root does not exist yet.
struct NoRoot : Routes {
  // The base class is constructed first, so the workspace path is already set here. Taking the
  // folder away leaves that string in place for the tests to compare with.
  NoRoot() {
    ::rmdir(workspace.c_str());
    token = admin();
  }
  Answer get(const std::string& target) { return call("GET", target, {.token = token}); }
  Answer post(const std::string& json) {
    return call("POST", "/api/folders", {.token = token, .body = json});
  }
  std::string token;
};

// The whole 404 body, compared as one value, so a field too many fails as well. The path is the
// one the page can offer to make; root tells the workspace root from another folder the user
// typed.
Value missing(std::string_view message, const std::string& path, bool root) {
  return Value::object({{"error", message}, {"missing", true}, {"path", path}, {"root", root}});
}

// Looks for the wording of a failed system call: the usual ENOENT text anywhere in the message, or
// "open " at its very start, where find gives 0.
bool hasSystemWords(const Answer& a) {
  const std::string text = str(a.json, "error");
  return text.find("No such file") != std::string::npos || text.find("open ") == 0;
}

TEST(FolderRoutes, AMissingFolderIsAnsweredWithWhatThePageNeedsToOfferMakingIt) {
  NoRoot rt;
  // Neither level exists. The request below adds "/." to this path, yet the answer must name it
  // without that ending.
  const std::string typed = rt.dir.file("typed/deeper");
  struct Case {
    const char* name;
    std::string target;
    int status;
    Value json;
  } cases[] = {
      {"the default root", "/api/folders", 404, missing(kWorkspaceRootMissing, rt.workspace, true)},
      {"the root typed with a trailing slash", "/api/folders?path=" + rt.workspace + "/", 404,
       missing(kWorkspaceRootMissing, rt.workspace, true)},
      {"another typed folder", "/api/folders?path=" + typed + "/.", 404,
       missing(kFolderMissing, typed, false)},
      {"the suggested folders of the root", "/api/workspaces", 404,
       missing(kWorkspaceRootMissing, rt.workspace, true)},
      {"a relative folder", "/api/folders?path=coding", 400,
       Value::object({{"error", kChooseFolder}})},
  };
  for (const Case& c : cases) {
    Answer a = rt.get(c.target);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.json, c.json) << c.name << ": " << a.body;
  }
  EXPECT_FALSE(fileExists(rt.workspace)) << "reading makes nothing";
}

TEST(FolderRoutes, ATypedAbsoluteFolderOutsideTheRootIsListed) {
  NoRoot rt;
  const std::string project = rt.dir.file("elsewhere");
  ASSERT_TRUE(makeDirs(project + "/src"));
  // A file beside src: the expected list holds src alone, so files must be left out of the
  // listing.
  testing::writeText(project + "/README", "a file");
  Answer a = rt.get("/api/folders?path=" + project);
  ASSERT_EQ(a.status, 200) << a.body;
  // The expected paths are built from the resolved one, since the temporary folder may itself be
  // reached through a link.
  const std::string real = *brevant::realpath(project);
  EXPECT_EQ(
      a.json,
      Value::object({{"path", real},
                     {"parent", dirName(real)},
                     {"folders",
                      Value::array({Value::object({{"name", "src"}, {"path", real + "/src"}})})}}));
}

TEST(FolderRoutes, MakingTheRootAnswersItsListingAndTakesNoPathFromTheClient) {
  NoRoot rt;
  // Sent along in the request and checked below not to exist: the server makes the root it knows,
  // not the folder named here.
  const std::string elsewhere = rt.dir.file("chosen-by-the-client");
  Answer made = rt.post(R"({"create":"root","path":")" + elsewhere + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json, rt.get("/api/folders").json) << "the listing GET gives";
  EXPECT_EQ(str(made.json, "path"), *brevant::realpath(rt.workspace));
  EXPECT_TRUE(made.json.get("folders").isArray());
  EXPECT_TRUE(isDir(rt.workspace));
  EXPECT_FALSE(fileExists(elsewhere));
  struct stat st;
  ASSERT_EQ(::stat(rt.workspace.c_str(), &st), 0);
  // The mask drops the file type bits. Under a usual umask of 022 a folder made with mode 0777
  // would show 0755 here, so the private mode has to be asked for.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "private to its owner, as every folder the server makes";

  Answer again = rt.post(R"({"create":"root"})");
  EXPECT_EQ(again.status, 200) << "an existing root is listed as it is: " << again.body;
  // The root exists now but has no folders in it, so the suggestions are an empty array and no
  // longer a 404.
  EXPECT_EQ(rt.get("/api/workspaces").json, Value::array());
}

TEST(FolderRoutes, MakingTheRootIsRefusedInTheUsersWords) {
  NoRoot rt;
  struct Case {
    const char* name;
    Ask ask;
    int status;
    std::string_view message;
  } cases[] = {
      {"no create", {.token = rt.token, .body = "{}"}, 400, kCheckInput},
      {"another thing to create",
       {.token = rt.token, .body = R"({"create":"folder"})"},
       400,
       kCheckInput},
      {"no device", {.body = R"({"create":"root"})"}, 401, kNotPaired},
      {"another page's origin",
       {.token = rt.token, .body = R"({"create":"root"})", .origin = "http://evil.example"},
       403,
       kOriginRefused},
  };
  for (const Case& c : cases) {
    // Not rt.post, which would add the token to the case that must go without one.
    Answer a = rt.call("POST", "/api/folders", c.ask);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(str(a.json, "error"), c.message) << c.name;
  }
  // This has to come before the next step, which puts a file at this very path.
  EXPECT_FALSE(fileExists(rt.workspace));

  // A file where the root should be: the system's reason stays in the log.
  testing::writeText(rt.workspace, "a file");
  Answer a = rt.post(R"({"create":"root"})");
  EXPECT_EQ(a.status, 400) << a.body;
  // Comparing the whole object shows that the reply carries neither the system's reason nor the
  // "missing" offer.
  EXPECT_EQ(a.json, Value::object({{"error", kWorkspaceRootNotMade}}));
}

TEST(FolderRoutes, FoldersThatCannotBeReadAreRefusedInTheUsersWords) {
  NoRoot rt;
  testing::writeText(rt.dir.file("file"), "a file");
  // The mode 0 set next takes the owner's rights away as well; they are given back at the end so
  // that the folder can be opened again.
  ASSERT_TRUE(makeDirs(rt.dir.file("locked")));
  ::chmod(rt.dir.file("locked").c_str(), 0);
  struct Case {
    const char* name;
    std::string target;
    std::string_view message;
    bool needsUser;  // the owner's rights do not stop the superuser
  } cases[] = {
      {"a file", "/api/folders?path=" + rt.dir.file("file"), kNotAFolder, false},
      {"a folder without read rights", "/api/folders?path=" + rt.dir.file("locked"),
       kFolderUnreadable, true},
  };
  for (const Case& c : cases) {
    if (c.needsUser && ::geteuid() == 0) continue;
    Answer a = rt.get(c.target);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(str(a.json, "error"), c.message) << c.name;
    EXPECT_FALSE(hasSystemWords(a)) << c.name;
  }
  ::chmod(rt.dir.file("locked").c_str(), 0700);
}

}  // namespace
}  // namespace brevant
