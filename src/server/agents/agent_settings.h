// The agent arguments and configuration that follow from a conversation's settings and the
// user's preferences: the Codex approval policy and sandbox of a permission, and the Claude
// arguments and Codex configuration that the preference view (core/preferences.h) switches.
//
// Pure computation on values; nothing here waits or needs the application lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace brevant {

// ---- Codex approval and sandbox ----

struct CodexPolicy {
  std::string approvalPolicy;
  std::string sandboxMode;
  Value sandboxPolicy;  // a new object each call
};
CodexPolicy codexPolicy(const Value& settings);

// ---- Agent arguments from the preference view (see preferences.h) ----

// The Codex configuration key that turns off the Codex program's built-in computer-use
// plug-in. Every place that writes this key uses this constant.
inline constexpr std::string_view kCodexComputerUseKey = "user@example.com";

// ["--chrome"] when `claudeChrome` is on, else empty.
std::vector<std::string> claudeChromeArgs(const Value& prefs);
// The Claude agent's settings arguments: the user's own settings only, and its hooks off
// unless `claudeHooks` is on. A new list each call.
std::vector<std::string> claudeConversationSettings(const Value& prefs);
// {} when `codexHooks` is on, else {"features.hooks": false}.
Value codexHooksConfig(const Value& prefs);
// {} when `codexChrome` is on, else {kCodexComputerUseKey: false}.
Value codexChromeConfig(const Value& prefs);

}  // namespace brevant
