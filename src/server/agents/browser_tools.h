// The outside tools the agents get besides the server's own tools server: the browser
// tools server (the published Playwright MCP server run through `npx`), which the server
// adds to a Claude run's MCP configuration and to the Codex threads' configuration unless
// the user configured a browser server of their own; and desktop control, which the agents
// are told to do only through the desktop helper when it is installed in the user's home
// folder (or, for Codex, through the Codex program's own computer-use tools, whose approval
// requests are recognised here).
//
// Nothing here fails: every check reads the disk and the environment afresh, and whatever
// cannot be read counts as absent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace brevant {

class App;

// The five arguments of the browser tools server.
inline constexpr std::string_view browserServerArgs[] = {"-y", "@playwright/mcp@0.0.83",
                                                         "--browser", "msedge", "--isolated"};

// Where `npx` is: (program, folder to put first on PATH). On the PATH: (its path, "");
// else the private Node.js under the data folder's `tools/node/current/bin`: (its npx, that
// folder); else ("", "").
std::pair<std::string, std::string> npx(const std::string& dataDir);
std::pair<std::string, std::string> npx(App& app);

// The browser tools server definition {"command", "args"[, "env": {"PATH"}]}, or null when
// there is no npx.
Value browserServer(const std::string& dataDir);
Value browserServer(App& app);

// Whether a tool server definition is a browser server: named "playwright" in any letter
// case, or mentioning "@playwright/mcp".
bool isBrowserServer(std::string_view name, const Value& definition);
// Whether a definition runs a browser server attached to the user's own Chrome.
bool isPersonalChromeServer(const Value& definition);

// Whether the user's own Claude configuration has a browser server for the folder: the
// top-level and the folder's project servers of `.claude.json` (in $CLAUDE_CONFIG_DIR, else
// the home folder) and the folder's `.mcp.json`.
bool claudeHasBrowser(const std::string& folder);

// The Claude run's `--mcp-config` text {"mcpServers": {...}}: the own tools server
// "brevant" when withOwnTools, and "playwright" (the browser server as "stdio") unless the
// user has one for the folder or there is no npx.
std::string claudeMCPConfig(const std::string& dataDir, const std::string& folder,
                            bool withOwnTools);
std::string claudeMCPConfig(App& app, const std::string& folder, bool withOwnTools);

// The Codex configuration overrides that add the browser server ("mcp_servers.playwright."
// + member), or an empty object when the user has a personal browser server or there is no
// npx.
Value codexBrowserConfig(const std::string& dataDir, bool personalBrowser);

// The desktop helper's path in the home folder; empty when the home folder is unknown.
std::string desktopHelperPath();
// Whether the desktop helper's file exists. A replaceable function value so that tests can
// answer it.
extern bool (*desktopHelperInstalled)();

// The desktop-control paragraph of a conversation's standing instruction: the helper's
// paragraph when the helper is installed; for a Codex conversation with the codexChrome
// preference true and no personal Chrome server, the computer-use paragraph; else "".
std::string computerInstruction(const Value& conversation, const Value& prefs, bool personalChrome);
// The two paragraphs themselves (the helper's with its path put in).
std::string desktopHelperParagraph(std::string_view helperPath);
std::string_view computerUseParagraph();

// Whether a Codex request asks only for a yes or no on one computer-use tool call.
bool isComputerToolApproval(std::string_view method, const Value& params);

}  // namespace brevant
