/*
 * Checks the settings functions against tables of variables and small folder trees. Environments
 * come from in-memory maps instead of the process, so the cases neither read nor change real
 * variables. The application root tests need real files and links, which they build inside a
 * temporary folder, with layRoot making a layout that isAppRoot accepts. Expected defaults are
 * written out as literals, so changing one in the header shows up as a failure.
 */
#include "shell/server/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using testing::TempDir;

// The map moves into the returned function, which therefore does not depend on the caller's map. A
// missing name gives nullopt, while a name mapped to an empty text gives that text; the fallback
// cases need both.
Environment env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShellSettings, Port) {
  // The rejected texts fail at different points: "8080 " is five characters long and stops at the
  // space, 65536 has valid digits but exceeds the range, and 000000080 is too long. With ORVO_PORT
  // at 9000 the first still gives 4317, because a bad BREVANT_PORT does not pass the turn on.
  struct Case {
    std::map<std::string, std::string> vars;
    uint16_t port;
  } cases[] = {
      {{}, 4317},
      {{{"BREVANT_PORT", "+8080"}}, 8080},
      {{{"BREVANT_PORT", "8080 "}, {"ORVO_PORT", "9000"}}, 4317},
      {{{"BREVANT_PORT", "65536"}}, 4317},
      {{{"BREVANT_PORT", "65535"}}, 65535},
      {{{"BREVANT_PORT", "-1"}}, 4317},
      {{{"BREVANT_PORT", "+"}}, 4317},
      {{{"BREVANT_PORT", ""}, {"ORVO_PORT", "9000"}}, 4317},
      {{{"ORVO_PORT", "9000"}}, 9000},
      {{{"BREVANT_PORT", "000000080"}}, 4317},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portSetting(env(c.vars)), c.port)
        << (c.vars.empty() ? "none" : c.vars.begin()->first + "=" + c.vars.begin()->second);
  }
}

// The data folder and copyInstance follow BREVANT_DATA_DIR whenever it is set, even empty;
// the launch's copy flag (the application id, running beside other shells) counts any
// non-empty value of either variable, so the two differ in one case.
TEST(ShellSettings, DataFolderCopyInstanceAndCopyLaunch) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string folder;
    bool copyInstance;
    bool copyLaunch;
  } cases[] = {
      {{}, "/home/u/.brevant-code", false, false},
      {{{"BREVANT_DATA_DIR", ""}}, "/home/u/.brevant-code", false, false},
      {{{"BREVANT_DATA_DIR", ""}, {"ORVO_DATA_DIR", ""}}, "/home/u/.brevant-code", false, false},
      {{{"BREVANT_DATA_DIR", ""}, {"ORVO_DATA_DIR", "/d/orvo"}},
       "/home/u/.brevant-code",
       false,
       true},
      {{{"ORVO_DATA_DIR", "/d/orvo"}}, "/d/orvo", true, true},
      {{{"ORVO_DATA_DIR", ""}}, "/home/u/.brevant-code", false, false},
      {{{"BREVANT_DATA_DIR", "/d/b"}, {"ORVO_DATA_DIR", "/d/orvo"}}, "/d/b", true, true},
      {{{"BREVANT_DATA_DIR", "/d/b"}, {"ORVO_DATA_DIR", ""}}, "/d/b", true, true},
      {{{"BREVANT_DATA_DIR", "rel/data"}}, "/work/here/rel/data", true, true},
      {{{"BREVANT_DATA_DIR", "../up"}}, "/work/up", true, true},
      {{{"BREVANT_DATA_DIR", "\xff\xfe"}}, "/work/here/\xff\xfe", true, true},
  };
  for (const Case& c : cases) {
    std::string vars;
    for (const auto& [name, value] : c.vars) vars += name + "=" + value + " ";
    SCOPED_TRACE(vars);
    auto [folder, copy] = dataFolderSetting(env(c.vars), "/home/u", "/work/here");
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(copy, c.copyInstance);
    EXPECT_EQ(copyLaunch(env(c.vars)), c.copyLaunch);
    Settings s = settingsFrom(env(c.vars), "/home/u", "/work/here", "");
    EXPECT_EQ(s.dataDir, c.folder);
    EXPECT_EQ(s.copyInstance, c.copyInstance);
    EXPECT_EQ(s.copyLaunch, c.copyLaunch);
  }
  // Without a home folder the default is the bare folder name, resolved against the working
  // folder.
  EXPECT_EQ(dataFolderSetting(env({}), "", "/work/here").first, "/work/here/.brevant-code");
  EXPECT_EQ(applicationId(false), "dev.brevant.app");
  EXPECT_EQ(applicationId(true), "dev.brevant.app.copy");
}

// A folder laid out as an application root: bin/brevant-server and dist/index.html.
void layRoot(const std::string& root) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(makeDirs(joinPath(root, "bin")));
  ASSERT_TRUE(makeDirs(joinPath(root, "dist")));
  ASSERT_TRUE(writeFile(joinPath(root, "bin/brevant-server"), "x"));
  ASSERT_TRUE(writeFile(joinPath(root, "dist/index.html"), "x"));
}

TEST(ShellSettings, AppRootTakesFilesAndLinksButNoFolders) {
  TempDir dir;
  const std::string good = dir.file("good"), folderServer = dir.file("folder-server"),
                    folderPage = dir.file("folder-page"), linked = dir.file("linked"),
                    dangling = dir.file("dangling");
  layRoot(good);
  // Here the page is a proper file, so only the folder in the server's place can cause the
  // refusal; the next tree turns this round.
  ASSERT_TRUE(makeDirs(joinPath(folderServer, "bin/brevant-server")));
  ASSERT_TRUE(makeDirs(joinPath(folderServer, "dist")));
  ASSERT_TRUE(writeFile(joinPath(folderServer, "dist/index.html"), "x"));
  ASSERT_TRUE(makeDirs(joinPath(folderPage, "bin")));
  ASSERT_TRUE(makeDirs(joinPath(folderPage, "dist/index.html")));
  ASSERT_TRUE(writeFile(joinPath(folderPage, "bin/brevant-server"), "x"));
  ASSERT_TRUE(makeDirs(joinPath(linked, "bin")));
  ASSERT_TRUE(makeDirs(joinPath(linked, "dist")));
  ASSERT_EQ(::symlink(joinPath(good, "bin/brevant-server").c_str(),
                      joinPath(linked, "bin/brevant-server").c_str()),
            0);
  ASSERT_EQ(::symlink(joinPath(good, "dist/index.html").c_str(),
                      joinPath(linked, "dist/index.html").c_str()),
            0);
  ASSERT_TRUE(makeDirs(joinPath(dangling, "bin")));
  ASSERT_TRUE(makeDirs(joinPath(dangling, "dist")));
  ASSERT_TRUE(writeFile(joinPath(dangling, "dist/index.html"), "x"));
  // stat follows the link and finds no target, so this tree fails although the link itself exists.
  // In the linked tree the same call reaches the files of the good one.
  ASSERT_EQ(::symlink("/nowhere", joinPath(dangling, "bin/brevant-server").c_str()), 0);

  struct Case {
    std::string folder;
    bool root;
  } cases[] = {{good, true},   {folderServer, false}, {folderPage, false},
               {linked, true}, {dangling, false},     {dir.file("none"), false}};
  for (const Case& c : cases) EXPECT_EQ(isAppRoot(c.folder), c.root) << c.folder;
}

TEST(ShellSettings, AppRootFromDesktopFileElseTheProgramsFolders) {
  TempDir dir;
  const std::string data = dir.file("data"), installed = dir.file("installed"),
                    source = dir.file("source");
  layRoot(installed);
  layRoot(source);
  ASSERT_TRUE(makeDirs(data));
  // Two folders below the root, neither holding the files.
  const std::string program = joinPath(installed, "lib/deep/brevant-code");
  ASSERT_TRUE(makeDirs(dirName(program)));

  // sourceFolder wins only as a text naming a folder that qualifies. A number, a list instead of
  // an object, a leading byte order mark and the data folder, which lacks both files, each send
  // the search up the program's path: lib/deep, then lib, then installed.
  struct Case {
    std::optional<std::string> desktop;
    std::string root;
  } cases[] = {
      {std::nullopt, installed},
      {"{\"sourceFolder\":\"" + source + "\"}", source},
      {"{\"sourceFolder\":5}", installed},
      {"\xEF\xBB\xBF{\"sourceFolder\":\"" + source + "\"}", installed},
      {"{\"sourceFolder\":\"" + dir.file("data") + "\"}", installed},
      {"[1]", installed},
  };
  for (const Case& c : cases) {
    (void)removeFile(joinPath(data, "desktop.json"));
    // Removing the file first keeps a case without text from reading what an earlier one left.
    if (c.desktop) {
      ASSERT_TRUE(writeFile(joinPath(data, "desktop.json"), *c.desktop));
    }
    EXPECT_EQ(appRootSetting(data, program), c.root) << c.desktop.value_or("no file");
  }
  // desktop.json still holds [1] from the last case, so the program's path decides alone. The walk
  // looks at the folders above the program, not at their other children, and so does not find
  // installed.
  EXPECT_EQ(appRootSetting(data, dir.file("elsewhere/brevant-code")), ".");
  EXPECT_EQ(appRootSetting(data, ""), ".");

  Settings s =
      settingsFrom(env({{"BREVANT_DATA_DIR", data}, {"BREVANT_PORT", "4400"}}), "/h", "/", program);
  EXPECT_EQ(s.appRoot, installed);
  EXPECT_EQ(s.serverUrl, "http://127.0.0.1:4400");
}

}  // namespace
}  // namespace brevant::shell
