/*
 * Runs tree and preview requests against real files in a temporary folder and compares the values
 * the page would get. Each test writes its files through the fixture, sends a request and reduces
 * the result to names, kinds or paths, so that order and content are checked together. Limits are
 * tested on both sides of the boundary, and refusals by message and error kind.
 */
#include "server/workspace/files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "server/workspace/paths.h"
#include "server/workspace/texts.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;
namespace fs = std::filesystem;

// The test framework makes a new fixture object for each test, so no test sees the files of
// another.
class FolderTree : public ::testing::Test {
 protected:
  std::string work() const { return dir.path(); }
  std::string at(const std::string& relative) const { return dir.file(relative); }
  // Creates the parent folders first, so "zeta/x" is enough to get a folder zeta.
  void file(const std::string& relative, const std::string& text = "x") {
    fs::create_directories(fs::path(at(relative)).parent_path());
    writeText(at(relative), text);
  }
  Value tree(const std::string& path, const std::string& query = "", bool hidden = false) {
    auto got = files.Tree(work(), path, query, hidden);
    // The message is evaluated only when the expectation fails, which is the only time an error is
    // there to read.
    EXPECT_TRUE(got.has_value()) << path << ": " << got.error().Message;
    // An empty list in place of the failed result lets the helpers below go on, as they read
    // "entries" without a check.
    return got ? *got : Value::object({{"entries", Value::array()}});
  }
  // name:kind of every entry, in order.
  static std::vector<std::string> shown(const Value& result) {
    std::vector<std::string> out;
    for (const Value& e : result.get("entries").asArray()) {
      out.push_back(str(e, "name") + ":" + str(e, "kind"));
    }
    return out;
  }
  static std::vector<std::string> paths(const Value& result) {
    std::vector<std::string> out;
    for (const Value& e : result.get("entries").asArray()) out.push_back(str(e, "path"));
    return out;
  }

  TempDir dir;
  // Made without a folder for baselines, which neither Tree nor Preview uses.
  WorkspaceFiles files;
};

TEST_F(FolderTree, ListingPutsFoldersFirstInRootCollationOrder) {
  // The names are chosen to tell collation from byte order: by bytes "B.txt" and "Z.txt" would
  // come before "a.txt", and "é.txt" after all the others.
  for (const char* f :
       {"b.txt", "B.txt", "a.txt", "Z.txt", "é.txt", "e.txt", "f.txt", "zeta/x", "Alpha/x", ".env",
        ".hidden/x", ".git/HEAD", "node_modules/m.js", "build/out"}) {
    file(f);
  }
  // The link points to a folder but is expected between "B.txt" and "e.txt", because only real
  // folders go first.
  fs::create_directory_symlink(at("zeta"), at("c-link"));
  Value listed = tree("");
  EXPECT_EQ(shown(listed),
            (std::vector<std::string>{"Alpha:directory", "zeta:directory", "a.txt:file",
                                      "b.txt:file", "B.txt:file", "c-link:link", "e.txt:file",
                                      "é.txt:file", "f.txt:file", "Z.txt:file"}));
  EXPECT_FALSE(listed.get("truncated").asBool());
  EXPECT_FALSE(listed.contains("search"));

  // Hidden entries and generated folders appear with the flag; the git folder never does.
  Value all = tree("", "", true);
  std::vector<std::string> names = shown(all);
  // The ten entries from before plus .env, .hidden, node_modules and build; the git folder would
  // be a fifteenth.
  EXPECT_EQ(names.size(), 14u);
  for (const char* expected :
       {".hidden:directory", "node_modules:directory", "build:directory", ".env:file"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), ".git:directory"), names.end());
}

TEST_F(FolderTree, ListingPathsFollowTheFolderGiven) {
  file("src/app/main.cpp");
  file("src/app/aux/x");
  // The folder is given with a backslash, yet the paths come back with "/", because they are built
  // from the normalized folder and not from the caller's text.
  EXPECT_EQ(paths(tree("src\\app")), (std::vector<std::string>{"src/app/aux", "src/app/main.cpp"}));
  EXPECT_EQ(paths(tree("src")), (std::vector<std::string>{"src/app"}));
}

TEST_F(FolderTree, ListingStopsAt500ShownEntries) {
  for (int i = 0; i < 500; ++i) file("many/f" + std::to_string(i));
  // A hidden name next to 500 visible ones must not count, or the exact case would be reported as
  // truncated.
  file("many/.skipped");
  Value exact = tree("many");
  EXPECT_EQ(exact.get("entries").size(), 500u);
  EXPECT_FALSE(exact.get("truncated").asBool());
  file("many/one-more");
  Value over = tree("many");
  EXPECT_EQ(over.get("entries").size(), 500u);
  EXPECT_TRUE(over.get("truncated").asBool());
}

TEST_F(FolderTree, ListingRefusals) {
  file("real/x");
  file("plain.txt");
  // The target lies inside the work folder, so the refusal is due to the link itself and not to
  // where it leads.
  fs::create_directory_symlink(at("real"), at("linked"));
  struct Case {
    std::string path, message;  // message: the refusal, or a part of the system's error
  } cases[] = {
      {"linked", std::string(kPathLinked)},      {"..", std::string(kPathUnsupported)},
      {"/etc", std::string(kPathOutsideFolder)}, {"none", "No such file or directory"},
      {"plain.txt", "Not a directory"},
  };
  for (const Case& c : cases) {
    auto got = files.Tree(work(), c.path, "", false);
    ASSERT_FALSE(got.has_value()) << c.path;
    // Only a part is looked for, since a system error may carry more text than its description.
    EXPECT_NE(got.error().Message.find(c.message), std::string::npos)
        << c.path << ": " << got.error().Message;
    EXPECT_EQ(got.error().Kind, ErrorKind::Invalid) << c.path;
  }
}

TEST_F(FolderTree, SearchMatchesLowerCasedPathsOfFilesOnly) {
  for (const char* f : {"docs/README.md", "ReadMe.txt", "readmes/x.txt", "src/main.cpp", "ÄRGER.md",
                        "node_modules/readme.md", ".config/readme"}) {
    file(f);
  }
  // The expected paths stand in the order of the walk, as search does not sort them. "docs\" finds
  // nothing because a query, unlike a folder path, is matched as typed. "src" gives the file below
  // that folder but no entry for the folder, and node_modules stays out even with the hidden flag.
  struct Case {
    std::string query;
    bool hidden;
    std::vector<std::string> found;
  } cases[] = {
      {"readme", false, {"ReadMe.txt", "readmes/x.txt", "docs/README.md"}},
      {"README", true, {"ReadMe.txt", "readmes/x.txt", "docs/README.md", ".config/readme"}},
      {"ärger", false, {"ÄRGER.md"}},
      {"docs/", false, {"docs/README.md"}},
      {"docs\\", false, {}},
      {"src", false, {"src/main.cpp"}},
  };
  for (const Case& c : cases) {
    // No such folder exists, so success shows that the path plays no part in a search.
    Value found = tree("ignored/path", c.query, c.hidden);
    EXPECT_EQ(paths(found), c.found) << c.query;
    EXPECT_TRUE(found.get("search").asBool());
    EXPECT_FALSE(found.get("truncated").asBool());
    for (const Value& e : found.get("entries").asArray()) {
      EXPECT_EQ(str(e, "kind"), "file");
      // The name must be the tail of the path: for "docs/README.md" the cut is at 14 - 9 = 5.
      EXPECT_EQ(str(e, "path").substr(str(e, "path").size() - str(e, "name").size()),
                str(e, "name"));
    }
  }
}

TEST_F(FolderTree, SearchKeepsTheFirst200Matches) {
  // Starting at 1000 gives every name four digits, so text order equals number order: h1000 to
  // h1200, of which h1200 is left out.
  for (int i = 0; i < 201; ++i) file("hits/h" + std::to_string(1000 + i));
  Value found = tree("", "hits/", false);
  ASSERT_EQ(found.get("entries").size(), 200u);
  EXPECT_EQ(str(found.get("entries").at(199), "name"), "h1199");
  EXPECT_TRUE(found.get("truncated").asBool());
}

// A walk that stops at its limit may have missed matches, so the page is told so even
// with few of them.
TEST_F(FolderTree, SearchPastTheWalkLimitIsTruncated) {
  file("zz-match");
  fs::create_directories(at("many"));
  // Together with zz-match this is one file more than the limit. The match lies at the top and is
  // expected to be reached before the walk stops.
  for (size_t i = 0; i < kWalkLimit; ++i) writeText(at("many/f" + std::to_string(i)), "");
  Value found = tree("", "zz", false);
  EXPECT_EQ(paths(found), std::vector<std::string>{"zz-match"});
  EXPECT_TRUE(found.get("truncated").asBool());
}

TEST_F(FolderTree, PreviewKeepsTheCallersPath) {
  file("docs/a.txt", "hello");
  auto got = files.Preview(work(), "docs\\a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // The caller's spelling comes back, backslash included, although the file was found by its
  // normalized path.
  EXPECT_EQ(str(*got, "path"), "docs\\a.txt");
  EXPECT_EQ(str(*got, "kind"), "text");
  EXPECT_EQ(str(*got, "text"), "hello");
  EXPECT_EQ(num(*got, "size"), 5);
  EXPECT_TRUE(got->contains("hash"));
  // Only its presence is checked, as the value depends on when the test wrote the file.
  EXPECT_TRUE(got->contains("modified"));
}

TEST_F(FolderTree, PreviewRefusals) {
  file("docs/a.txt");
  fs::create_symlink(at("docs/a.txt"), at("alias.txt"));
  // The empty path is stopped before any file is read. The alias leads to a regular file in the
  // same work folder and is still refused.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"", std::string(kChooseFile)},
      {"docs", std::string(kRegularFilesOnly)},
      {"alias.txt", std::string(kPathLinked)},
      {"../x", std::string(kPathUnsupported)},
      {"/etc/passwd", std::string(kPathOutsideFolder)},
      {"docs/none.txt", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = files.Preview(work(), c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_NE(got.error().Message.find(c.message), std::string::npos)
        << c.path << ": " << got.error().Message;
    EXPECT_EQ(got.error().Kind, ErrorKind::Invalid) << c.path;
  }
}

}  // namespace
}  // namespace brevant
