/*
 * Runs the lookups against temporary folders and compares the configuration and instruction text
 * they produce. Layout points PATH and HOME into such a folder, so results depend on the files a
 * test writes and not on the machine. The tests then add or remove npx, Claude configuration files
 * or the helper step by step, and later expectations in a test build on the files left by earlier
 * steps. The two tests that classify definitions and requests need no files.
 */
#include "server/agents/browser_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/app_support.h"

namespace brevant {
namespace {
using testing::EnvGuard;

using testing::TempDir;
using testing::writeText;

// Sets environment variables for one test and puts the old values back afterwards.

void makeExecutable(const std::string& path) {
  // The file only has to be found and is not run, so one line is enough; the mode set below gives
  // the owner the execute permission.
  writeText(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0700);
}

// A folder layout: bin/ (a PATH entry), data/ (the data folder), home/ and work/.
struct Layout {
  // This comes before the path members because their initialisers call dir.file, and members are
  // initialised in the order of declaration.
  TempDir dir;
  EnvGuard env;
  std::string bin = dir.file("bin"), data = dir.file("data"), home = dir.file("home"),
              work = dir.file("work");
  Layout() {
    for (auto* p : {&bin, &data, &home, &work}) EXPECT_TRUE(makeDirs(*p));
    // PATH holds this one folder, so an npx installed on the machine cannot be found.
    env.set("PATH", bin);
    env.set("HOME", home);
    // An empty value is read like an unset one, which makes the home folder the place of
    // .claude.json.
    env.set("CLAUDE_CONFIG_DIR", "");
  }
  // Puts an npx where the private Node.js is looked for and returns its folder, the value expected
  // at the front of PATH.
  std::string privateNpx() {
    std::string folder = data + "/tools/node/current/bin";
    EXPECT_TRUE(makeDirs(folder));
    makeExecutable(folder + "/npx");
    return folder;
  }
};

// Goes through the three outcomes of npx in turn: none, the private copy alone, then both, where
// the one on PATH must win.
TEST(BrowserTools, NpxOnPathGivesNoEnvPrivateCopyPutsItsFolderFirst) {
  Layout l;
  // Neither: no browser server for either agent.
  EXPECT_TRUE(browserServer(l.data).isNull());
  EXPECT_EQ(claudeMCPConfig(l.data, l.work, false), R"({"mcpServers":{}})");
  EXPECT_EQ(codexBrowserConfig(l.data, false).size(), 0u);

  std::string folder = l.privateNpx();
  Value priv = browserServer(l.data);
  EXPECT_EQ(str(priv, "command"), folder + "/npx");
  EXPECT_EQ(str(priv.get("env"), "PATH"), folder + ":" + l.bin);
  EXPECT_EQ(stringify(priv.get("args")),
            R"(["-y","@playwright/mcp@0.0.83","--browser","msedge","--isolated"])");

  // The private copy is still there, so this shows the precedence and also that env disappears
  // with it.
  makeExecutable(l.bin + "/npx");
  Value onPath = browserServer(l.data);
  EXPECT_EQ(str(onPath, "command"), l.bin + "/npx");
  EXPECT_FALSE(onPath.contains("env"));

  // With npx on PATH the definition has just args and command, hence two dotted keys.
  Value codex = codexBrowserConfig(l.data, false);
  EXPECT_EQ(
      stringify(codex),
      R"({"mcp_servers.playwright.args":["-y","@playwright/mcp@0.0.83","--browser","msedge","--isolated"],"mcp_servers.playwright.command":")" +
          l.bin + R"(/npx"})");
  // The personal browser flag empties the result although npx is available.
  EXPECT_EQ(codexBrowserConfig(l.data, true).size(), 0u);

  EXPECT_EQ(
      claudeMCPConfig(l.data, l.work, true),
      R"({"mcpServers":{"brevant":{"name":"brevant","type":"sdk"},"playwright":{"args":["-y","@playwright/mcp@0.0.83","--browser","msedge","--isolated"],"command":")" +
          l.bin + R"(/npx","type":"stdio"}}})");
}

// Each case writes up to two configuration files and checks both the search and its effect: the
// server's own playwright entry is listed exactly when the user has none.
TEST(BrowserTools, UserBrowserServersAreFoundInEveryPlace) {
  struct Case {
    const char* name;
    std::string claudeJSON;  // .claude.json in the home folder ("" none)
    std::string mcpJSON;  // .mcp.json in the work folder ("" none)
    bool has;
  };
  Layout l;
  // Without an npx the entry would be absent in every case, and the check of listed could not tell
  // the cases apart.
  makeExecutable(l.bin + "/npx");
  // The whole work path in capitals, used as a project key to show that letter case is ignored.
  std::string upper = l.work;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"nothing", "", "", false},
      {"top level named Playwright", R"({"mcpServers":{"PlayWright":{"command":"x"}}})", "", true},
      {"any name running the package", "",
       R"({"mcpServers":{"web":{"command":"npx","args":["@playwright/mcp"]}}})", true},
      {"project in other case with a trailing slash",
       R"({"projects":{")" + upper + R"(/":{"mcpServers":{"playwright":{}}}}})", "", true},
      {"another project", R"({"projects":{"/elsewhere":{"mcpServers":{"playwright":{}}}}})", "",
       false},
      {"unparsable files", "{not json", "[1,2", false},
      {"other servers", R"({"mcpServers":{"files":{"command":"fs"}}})", "", false},
  };
  // Files of the previous case are removed first, since a leftover browser server would answer for
  // the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(l.home + "/.claude.json");
    (void)removeFile(l.work + "/.mcp.json");
    if (!c.claudeJSON.empty()) writeText(l.home + "/.claude.json", c.claudeJSON);
    if (!c.mcpJSON.empty()) writeText(l.work + "/.mcp.json", c.mcpJSON);
    EXPECT_EQ(claudeHasBrowser(l.work), c.has);
    // The closing quote and colon make this match the member name and not the package name
    // "@playwright/mcp" in the arguments.
    bool listed = claudeMCPConfig(l.data, l.work, true).find("playwright\":") != std::string::npos;
    EXPECT_EQ(listed, !c.has);
  }
  // CLAUDE_CONFIG_DIR, when set, names the folder of .claude.json.
  std::string other = l.dir.file("cfg");
  ASSERT_TRUE(makeDirs(other));
  writeText(other + "/.claude.json", R"({"mcpServers":{"playwright":{}}})");
  (void)removeFile(l.home + "/.claude.json");
  // The file in the home folder is gone by now, so a browser server can be found only through this
  // variable.
  l.env.set("CLAUDE_CONFIG_DIR", other);
  EXPECT_TRUE(claudeHasBrowser(l.work));
  // The user's server keeps playwright out and no own tools are asked for, so the list is empty
  // even with npx present.
  EXPECT_EQ(claudeMCPConfig(l.data, l.work, false), R"({"mcpServers":{}})");
}

TEST(BrowserTools, PersonalChromeServers) {
  struct Case {
    const char* json;
    bool personal;
  };
  // The package alone is not enough and neither is the flag alone: "--extension" under the command
  // "other" stays false. Mixed-case commands and flags must match, and a command that is a number
  // must simply give false.
  const Case cases[] = {
      {R"({"command":"npx","args":["@playwright/mcp@latest"]})", false},
      {R"({"command":"npx","args":["@playwright/mcp","--extension"]})", true},
      {R"({"command":"/opt/Playwright-mcp","args":["--CDP-endpoint","http://x"]})", true},
      {R"({"command":"npx","args":["chrome-devtools-mcp"]})", false},
      {R"({"command":"npx","args":["chrome-devtools-mcp","--autoConnect"]})", true},
      {R"({"command":"chrome-devtools-mcp","args":["--browserUrl=http://127.0.0.1:9222"]})", true},
      {R"({"command":"npx","args":["chrome-devtools-mcp","--wsEndpoint","ws://x"]})", true},
      {R"({"command":"other","args":["--extension"]})", false},
      {R"({"command":5})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPersonalChromeServer(parseObj(c.json)), c.personal) << c.json;
  }
}

TEST(BrowserTools, ComputerToolApprovals) {
  const char* good =
      R"({"serverName":"cua_repl","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"},)"
      R"("requestedSchema":{"type":"object","properties":{}}})";
  EXPECT_TRUE(isComputerToolApproval("mcpServer/elicitation/request", parseObj(good)));
  EXPECT_FALSE(isComputerToolApproval("item/tool/requestApproval", parseObj(good)));
  struct Case {
    const char* change;  // a member replaced in the good params
    const char* json;
    bool ok;
  };
  // Each case replaces one member of the accepted request. The first two show that an empty list
  // or a non-list in required still passes, while a missing properties member does not.
  const Case cases[] = {
      {"requestedSchema", R"({"type":"object","properties":{},"required":[]})", true},
      {"requestedSchema", R"({"type":"object","properties":{},"required":"x"})", true},
      {"requestedSchema", R"({"type":"object","properties":{},"required":["a"]})", false},
      {"requestedSchema", R"({"type":"object","properties":{"a":{}}})", false},
      {"requestedSchema", R"({"type":"object"})", false},
      {"serverName", R"("other")", false},
      {"mode", R"("url")", false},
      {"_meta", R"({"codex_approval_kind":"exec"})", false},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so one replacement does not carry over into the next.
    Value params = parseObj(good);
    params.set(c.change, *parse(c.json));
    EXPECT_EQ(isComputerToolApproval("mcpServer/elicitation/request", params), c.ok)
        << c.change << " " << c.json;
  }
}

TEST(BrowserTools, ComputerInstructionFollowsHelperProviderAndPreference) {
  Layout l;
  auto saved = desktopHelperInstalled;
  // The function value is global, so a destructor puts it back even when ASSERT_TRUE leaves the
  // test early; otherwise later tests would see the replacement.
  struct Restore {
    bool (*fn)();
    ~Restore() { desktopHelperInstalled = fn; }
  } restore{saved};
  Value codex = Value::object({{"provider", "codex"}});
  Value claude = Value::object({{"provider", "claude"}});
  Value chromeOn = Value::object({{"codexChrome", true}});
  Value chromeOff = Value::object({{"codexChrome", false}});

  // The real check: no helper file in the home folder yet.
  EXPECT_EQ(desktopHelperPath(), l.home + "/tools/ai-desktop/ai-desktop");
  // Claude gets no computer-use paragraph even with the preference on, as that text is for Codex
  // only.
  EXPECT_EQ(computerInstruction(claude, chromeOn, false), "");
  EXPECT_EQ(computerInstruction(codex, chromeOn, false), computerUseParagraph());
  EXPECT_EQ(computerInstruction(codex, chromeOn, true), "");
  EXPECT_EQ(computerInstruction(codex, chromeOff, false), "");

  ASSERT_TRUE(makeDirs(l.home + "/tools/ai-desktop"));
  // Only the file's existence is checked, so its content does not matter.
  writeText(desktopHelperPath(), "helper");
  std::string helper = computerInstruction(codex, chromeOn, false);
  EXPECT_EQ(helper, desktopHelperParagraph(desktopHelperPath()));
  // Another provider and the preference off change nothing once the helper is there.
  EXPECT_EQ(computerInstruction(claude, chromeOff, false), helper);
  EXPECT_TRUE(helper.starts_with(
      "For a requested task in a desktop app window on this PC (not a website), use the "
      "agent-desktop CLI only through the visible helper " +
      desktopHelperPath() + ": "));
  EXPECT_EQ(helper.find("%[1]s"), std::string::npos);
  EXPECT_NE(helper.find("Run `" + desktopHelperPath() + " end` when the desktop task is finished."),
            std::string::npos);

  // The helper file still exists, so the change back to the computer-use text comes from the
  // replaced function alone.
  desktopHelperInstalled = [] { return false; };
  EXPECT_EQ(computerInstruction(codex, chromeOn, false), computerUseParagraph());
}

}  // namespace
}  // namespace brevant
