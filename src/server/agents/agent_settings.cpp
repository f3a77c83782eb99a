/*
 * Translates stored settings and preferences into what each agent program takes: argument lists
 * for Claude, policy and configuration objects for Codex. Each function depends only on the value
 * passed in and keeps no state.
 */
#include "server/agents/agent_settings.h"

#include "server/agents/claude_questions.h"

namespace brevant {

CodexPolicy codexPolicy(const Value& settings) {
  std::string permission = str(settings, "permission");
  if (permission == "full") {
    return {"never", "danger-full-access", Value::object({{"type", "dangerFullAccess"}})};
  }
  if (permission == "readOnly") {
    return {"on-request", "read-only",
            Value::object({{"type", "readOnly"}, {"networkAccess", false}})};
  }
  // Every permission text other than the two above ends here, so an unknown one never gives full
  // access.
  return {"on-request", "workspace-write",
          Value::object({{"type", "workspaceWrite"},
                         {"networkAccess", false},
                         {"writableRoots", Value::array()},
                         {"excludeTmpdirEnvVar", false},
                         {"excludeSlashTmp", false}})};
}

std::vector<std::string> claudeChromeArgs(const Value& prefs) {
  if (boolean(prefs, "claudeChrome")) return {"--chrome"};
  return {};
}

std::vector<std::string> claudeConversationSettings(const Value& prefs) {
  std::vector<std::string> args = claudeSettings();
  // With hooks on, only the choice of the user's own settings stays.
  if (boolean(prefs, "claudeHooks")) args.resize(2);
  return args;
}

Value codexHooksConfig(const Value& prefs) {
  // An empty object overrides nothing, while false below switches the hooks off explicitly.
  if (boolean(prefs, "codexHooks")) return Value::object();
  return Value::object({{"features.hooks", false}});
}

Value codexChromeConfig(const Value& prefs) {
  if (boolean(prefs, "codexChrome")) return Value::object();
  Value config = Value::object();
  config.set(kCodexComputerUseKey, false);
  return config;
}

}  // namespace brevant
