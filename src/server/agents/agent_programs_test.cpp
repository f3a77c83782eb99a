/*
 * Walks DefaultBinaries down its order of choice in one temporary folder, then tests newestCodex
 * alone. Settings and versions come from maps behind the two callbacks, so no real program is run,
 * and the callbacks record what was asked. HOME, PATH and the working folder are changed for the
 * process and put back at the end.
 */
#include "server/agents/agent_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void writeExecutable(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0700);
}

TEST(DefaultBinaries, SettingThenPathThenInstallPlace) {
  TempDir tmp;
  testing::EnvGuard env;
  // The standalone Codex place lies under the home folder, so a real install on the PC cannot
  // affect the result.
  env.set("HOME", tmp.path());
  fs::create_directory(tmp.file("bin"));
  writeExecutable(tmp.file("bin/codex"));
  writeExecutable(tmp.file("bin/claude"));
  // The working folder holds bin/ too, for the relative PATH entry below.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // Restores the working folder even when the test returns early. It is declared after tmp and so
  // destroyed first, which leaves the temporary folder before tmp goes.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{cwd};

  // The transparent comparison lets find take the string_view name without building a string.
  std::map<std::string, std::string, std::less<>> settings;
  std::vector<std::string> asked;
  auto setting = [&](std::string_view name) {
    asked.emplace_back(name);
    auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
  };
  std::map<std::string, std::string, std::less<>> versions;
  std::vector<std::string> probed;
  VersionOf versionOf = [&](const std::string& program) {
    probed.push_back(program);
    auto it = versions.find(program);
    return it == versions.end() ? std::string() : it->second;
  };
  const std::string data = tmp.file("data");

  env.set("PATH", tmp.file("bin"));
  Binaries b = DefaultBinaries(setting, data, versionOf);
  EXPECT_EQ(b.Codex, tmp.file("bin/codex"));
  EXPECT_EQ(b.Claude, tmp.file("bin/claude"));
  EXPECT_TRUE(b.CodexOwn);
  EXPECT_TRUE(b.ClaudeOwn);
  // Codex is settled first, and each setting is read once.
  EXPECT_EQ(asked, (std::vector<std::string>{"CODEX_PATH", "CLAUDE_PATH"}));
  // A Codex on the PATH ends the search, so no installed copy is asked for its version.
  EXPECT_TRUE(probed.empty());

  // The PATH still holds both programs, so this shows that a setting wins. The paths need not
  // exist, as they are taken over unchanged.
  settings = {{"CODEX_PATH", "/opt/codex"}, {"CLAUDE_PATH", "/opt/claude"}};
  b = DefaultBinaries(setting, data, versionOf);
  EXPECT_EQ(b.Codex, "/opt/codex");
  EXPECT_EQ(b.Claude, "/opt/claude");
  EXPECT_TRUE(b.CodexOwn);
  EXPECT_TRUE(b.ClaudeOwn);

  // A relative PATH entry (here the working folder, which holds both) is never searched:
  // the upkeep's own copies are chosen even before they exist.
  settings.clear();
  env.set("PATH", "bin:/nonexistent");
  // The version map is still empty, so neither Codex place answers and newestCodex falls back to
  // the first, the managed copy.
  b = DefaultBinaries(setting, data, versionOf);
  EXPECT_EQ(b.Codex, data + "/tools/codex/current/vendor/x86_64-unknown-linux-musl/bin/codex");
  EXPECT_EQ(b.Claude, data + "/tools/claude/current/claude");
  EXPECT_FALSE(b.CodexOwn);
  EXPECT_FALSE(b.ClaudeOwn);

  // A newer standalone Codex in the home folder wins over the upkeep's copy.
  const std::string standalone = tmp.file(".codex/packages/standalone/current/bin/codex");
  // Compared as text 0.9.0 would come out newer; by numbers 10 beats 9.
  versions = {{managedCodex(data), "0.9.0"}, {standalone, "0.10.0"}};
  b = DefaultBinaries(setting, data, versionOf);
  EXPECT_EQ(b.Codex, standalone);
  EXPECT_FALSE(b.CodexOwn);
}

TEST(NewestCodex, KeepsTheEarlierPlaceOnATieAndTheFirstWhenNoneAnswers) {
  std::map<std::string, std::string, std::less<>> versions;
  VersionOf versionOf = [&](const std::string& p) {
    auto it = versions.find(p);
    return it == versions.end() ? std::string() : it->second;
  };
  const std::vector<std::string> places = {"/a", "/b", "/c"};
  EXPECT_EQ(newestCodex(places, versionOf), "/a");
  // /a reports no version and is passed over, although it comes first; /b then keeps its place
  // against the equal /c.
  versions = {{"/b", "1.0.0"}, {"/c", "1.0.0"}};
  EXPECT_EQ(newestCodex(places, versionOf), "/b");
  // Shows that the search goes on past an older version: /b loses to /a, and /c still replaces it.
  versions = {{"/a", "1.0.0"}, {"/b", "0.9.0"}, {"/c", "1.0.1"}};
  EXPECT_EQ(newestCodex(places, versionOf), "/c");
}

}  // namespace
}  // namespace brevant
