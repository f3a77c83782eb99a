/*
 * Finds the browser tools server and the desktop helper on this machine and turns the findings
 * into agent configuration and instruction text. Both agents' configurations start from
 * browserServer, which starts from npx; when no npx is found, the null definition travels up and
 * ends as no playwright entry. claudeMCPConfig searches the user's Claude files itself through
 * claudeHasBrowser, while codexBrowserConfig takes that decision as a flag from its caller. The
 * one changeable shared state is the function value desktopHelperInstalled, through which
 * computerInstruction asks about the helper.
 */
#include "server/agents/browser_tools.h"
#include "server/agents/agent_programs.h"

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/host.h"
#include "server/core/app.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

// This is 16,777,216 bytes, the limit given to readFile for each user configuration file.
constexpr size_t kConfigLimit = 16 << 20;

// getenv gives a null pointer for an unset name, and a std::string must not be built from that;
// unset and empty therefore both come out as "".
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The object a JSON file holds; null when it is missing, unreadable or no object.
Value readJSONFile(const std::string& path) {
  auto text = readFile(path, kConfigLimit);
  if (!text) return nullptr;
  return parseObj(*text);
}

// A value that is no object, such as the null of a missing member, counts as no servers; the loop
// needs an object.
bool anyBrowser(const Value& servers) {
  if (!servers.isObject()) return false;
  for (const auto& [name, def] : servers.asObject()) {
    if (isBrowserServer(name, def)) return true;
  }
  return false;
}

// Replaces every marker in one pass. For "run %[1]s end" and the path "/h/x", the marker is found
// at 4, "run " and the path are appended, the search goes on at 9, and the rest gives "run /h/x
// end". Inserted text is not searched again, so a path that holds the marker cannot cause a loop.
std::string withPath(std::string_view text, std::string_view path) {
  std::string out;
  constexpr std::string_view mark = "%[1]s";
  for (size_t at = 0;;) {
    size_t next = text.find(mark, at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at));
    out.append(path);
    at = next + mark.size();
  }
}

constexpr std::string_view kDesktopHelperParagraph =
    "For a requested task in a desktop app window on this PC (not a website), use the "
    "agent-desktop CLI only through the visible helper %[1]s: pass it exactly the arguments "
    "agent-desktop takes (snapshot, click, set-value, launch, wait --window, ...) and read the "
    "same JSON. Do not use any built-in Computer Use or screen-control tools for desktop apps. "
    "Before the first use, read `agent-desktop skills get desktop` and `agent-desktop skills "
    "get platform` (run through %[1]s). Tell the person beforehand that the AI will use the "
    "mouse briefly; while it does, the helper shows a purple glow, a top banner and a "
    "purple-glow pointer. Be quick: send several known next steps in one `%[1]s batch '<JSON "
    "array of {command, args}>' --stop-on-error` call (the same format as the agent-desktop "
    "batch; each step still shows the pointer), then re-observe once, and wait for screen "
    "changes with `wait --element`/`wait --window` rather than fixed sleeps. Run `%[1]s end` "
    "when the desktop task is finished. If a call returns USER_STOPPED, the person pressed "
    "Esc: stop at once, tell them, and run `%[1]s resume` only after they say to continue. "
    "Websites stay with the browser tools (the Chrome connection).";

constexpr std::string_view kComputerUseParagraph =
    "For a requested Windows desktop task, use the installed official Computer Use tools from "
    "this Brevant conversation. Follow their tool documentation and approval flow. Before the "
    "first native click, capture and inspect a screenshot of the selected target window, "
    "because accessibility text alone may not initialize the input geometry. Re-observe after "
    "actions, confirm that the editable surface has focus before typing, and verify the actual "
    "result. If the user stops Computer Use, approval is denied, or a browser URL/policy check "
    "blocks access, stop without switching tools to bypass the block. A browser-host "
    "connection failure does not prove that native desktop control is unavailable. Report the "
    "failed capability accurately; do not tell the user to move their task into the official "
    "app chat.";

bool realDesktopHelperInstalled() {
  // The path is empty when the home folder is unknown, and a folder with the helper's name does
  // not count as the helper.
  std::string path = desktopHelperPath();
  return !path.empty() && fileExists(path) && !isDir(path);
}

}  // namespace

bool (*desktopHelperInstalled)() = realDesktopHelperInstalled;

std::pair<std::string, std::string> npx(const std::string& dataDir) {
  // The PATH is asked first, so an npx there wins even when the private copy exists. The empty
  // folder returned with it tells browserServer to add no env.
  std::string found = lookPath(exeName("npx"), envText("PATH"));
  if (!found.empty()) return {found, ""};
  std::string folder = joinPath(toolsFolder(dataDir), "node/current/bin");
  std::string priv = joinPath(folder, exeName("npx"));
  if (!dataDir.empty() && fileExists(priv)) return {priv, folder};
  return {"", ""};
}

std::pair<std::string, std::string> npx(App& app) { return npx(app.cfg().DataDir); }

Value browserServer(const std::string& dataDir) {
  auto [program, folder] = npx(dataDir);
  if (program.empty()) return nullptr;
  Value args = Value::array();
  for (auto a : browserServerArgs) args.push(a);
  Value def = Value::object({{"command", program}, {"args", args}});
  // Only the private npx brings a folder. Putting it first on PATH lets the npx script find the
  // node program of the same installation, and the old PATH stays behind it for everything else.
  if (!folder.empty()) {
    def.set("env", Value::object({{"PATH", folder + ":" + envText("PATH")}}));
  }
  return def;
}

Value browserServer(App& app) { return browserServer(app.cfg().DataDir); }

// The name must match as a whole, but the package may be mentioned anywhere in the definition's
// JSON text. A server "web" with the argument "@playwright/mcp" counts; one named "my-playwright"
// that runs something else does not.
bool isBrowserServer(std::string_view name, const Value& definition) {
  return asciiLower(name) == "playwright" || contains(stringify(definition), "@playwright/mcp");
}

// Command and arguments are lowered before the search, so the flags below must be spelled in lower
// case: "--autoConnect" is met as "--autoconnect". Searching for a part of the text also finds a
// flag joined to its value by "=".
bool isPersonalChromeServer(const Value& definition) {
  std::string command = asciiLower(str(definition, "command"));
  std::string args = asciiLower(stringify(definition.get("args")));
  bool playwright = contains(command, "playwright") || contains(args, "@playwright/mcp");
  bool devtools = contains(command, "chrome-devtools-mcp") || contains(args, "chrome-devtools-mcp");
  // Playwright is decided first and returns, so a definition that mentions both packages is judged
  // by the Playwright flags alone.
  if (playwright) return contains(args, "--extension") || contains(args, "--cdp-endpoint");
  if (devtools) {
    return contains(args, "--autoconnect") || contains(args, "--browserurl") ||
           contains(args, "--wsendpoint");
  }
  return false;
}

// Stops at the first browser server found, going from the top-level servers to the matching
// projects and then to the folder's own file. That last file is read even when no configuration
// folder is known.
bool claudeHasBrowser(const std::string& folder) {
  std::string configDir = envText("CLAUDE_CONFIG_DIR");
  if (configDir.empty()) configDir = platform::userHome();
  if (!configDir.empty()) {
    Value settings = readJSONFile(joinPath(configDir, ".claude.json"));
    if (anyBrowser(settings.get("mcpServers"))) return true;
    Value projects = settings.get("projects");
    if (projects.isObject()) {
      // Paths are compared cleaned and ignoring letter case, as the user's settings may
      // spell the folder differently from the conversation.
      std::string want = asciiLower(cleanPath(folder));
      for (const auto& [path, project] : projects.asObject()) {
        // A matching project without a browser server does not end the loop, because differently
        // spelled keys can clean to the same path.
        if (asciiLower(cleanPath(path)) == want && anyBrowser(project.get("mcpServers"))) {
          return true;
        }
      }
    }
  }
  return anyBrowser(readJSONFile(joinPath(folder, ".mcp.json")).get("mcpServers"));
}

std::string claudeMCPConfig(const std::string& dataDir, const std::string& folder,
                            bool withOwnTools) {
  Value servers = Value::object();
  if (withOwnTools) {
    servers.set("brevant", Value::object({{"type", "sdk"}, {"name", "brevant"}}));
  }
  // A browser server of the user's suppresses this one under whatever name it runs, so the agent
  // does not get two. The own tools entry above does not depend on it, and with neither the text
  // is {"mcpServers":{}}.
  if (!claudeHasBrowser(folder)) {
    Value def = browserServer(dataDir);
    if (def.isObject()) {
      // browserServer builds a new definition on each call, so the added type stays out of the
      // Codex configuration.
      def.set("type", "stdio");
      servers.set("playwright", def);
    }
  }
  return stringify(Value::object({{"mcpServers", servers}}));
}

std::string claudeMCPConfig(App& app, const std::string& folder, bool withOwnTools) {
  return claudeMCPConfig(app.cfg().DataDir, folder, withOwnTools);
}

Value codexBrowserConfig(const std::string& dataDir, bool personalBrowser) {
  Value out = Value::object();
  if (personalBrowser) return out;
  Value def = browserServer(dataDir);
  if (!def.isObject()) return out;
  // Each top-level member becomes one dotted key, as in "mcp_servers.playwright.command"; args and
  // env stay whole as values. The env key appears only when the private npx is used.
  for (const auto& [member, value] : def.asObject()) {
    out.set("mcp_servers.playwright." + member.str(), value);
  }
  return out;
}

std::string desktopHelperPath() {
  std::string home = platform::userHome();
  if (home.empty()) return "";
  return joinPath(joinPath(joinPath(home, "tools"), "ai-desktop"), exeName("ai-desktop"));
}

std::string desktopHelperParagraph(std::string_view helperPath) {
  return withPath(kDesktopHelperParagraph, helperPath);
}

std::string_view computerUseParagraph() { return kComputerUseParagraph; }

std::string computerInstruction(const Value& conversation, const Value& prefs,
                                bool personalChrome) {
  // An installed helper wins for both agents, whatever the preference or the user's Chrome server
  // says.
  if (desktopHelperInstalled()) return desktopHelperParagraph(desktopHelperPath());
  // Comparing with true makes an absent preference count as off.
  if (providerOf(conversation) == Provider::Codex && prefs.get("codexChrome") == Value(true) &&
      !personalChrome) {
    return std::string(kComputerUseParagraph);
  }
  return "";
}

// Every condition must hold, so a request that differs in one of them is left to be treated as
// something else. The schema conditions make sure that no input is asked for, since a plain yes or
// no could not supply it.
bool isComputerToolApproval(std::string_view method, const Value& params) {
  if (method != "mcpServer/elicitation/request") return false;
  if (str(params, "serverName") != "cua_repl" || str(params, "mode") != "form") return false;
  Value meta = params.get("_meta");
  if (!meta.isObject() || str(meta, "codex_approval_kind") != "mcp_tool_call") return false;
  Value schema = params.get("requestedSchema");
  if (!schema.isObject() || str(schema, "type") != "object") return false;
  Value props = schema.get("properties");
  // An empty properties object is required; a schema without the member is refused.
  if (!props.isObject() || props.size() != 0) return false;
  Value required = schema.get("required");
  // Only a non-empty list refuses here, so a missing required member or one of another type
  // passes.
  return !required.isArray() || required.size() == 0;
}

}  // namespace brevant
