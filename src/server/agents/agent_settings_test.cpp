/*
 * Checks the pure functions that turn conversation settings and preferences into agent arguments.
 * The first test runs settings texts through codexPolicy and compares all three fields; the second
 * builds a default and a changed preference view and passes both to each argument function.
 */
#include "server/agents/agent_settings.h"

#include <gtest/gtest.h>

#include "server/core/preferences.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::json;

TEST(CodexPolicy, Table) {
  struct Case {
    const char* settings;
    const char* approval;
    const char* sandbox;
    const char* policy;
  };
  // The expected text lists members in alphabetical order because that is how stringify writes an
  // object.
  const char* workspace =
      R"({"excludeSlashTmp":false,"excludeTmpdirEnvVar":false,"networkAccess":false,)"
      R"("type":"workspaceWrite","writableRoots":[]})";
  // Only "full" and "readOnly" leave the workspace policy here; an empty permission, a missing one
  // and null settings all fall back to it.
  const Case cases[] = {
      {R"({"permission": "full"})", "never", "danger-full-access",
       R"({"type":"dangerFullAccess"})"},
      {R"({"permission": "readOnly"})", "on-request", "read-only",
       R"({"networkAccess":false,"type":"readOnly"})"},
      {R"({"permission": "workspace"})", "on-request", "workspace-write", workspace},
      {R"({"permission": ""})", "on-request", "workspace-write", workspace},
      {"{}", "on-request", "workspace-write", workspace},
      {"null", "on-request", "workspace-write", workspace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    CodexPolicy p = codexPolicy(json(c.settings));
    EXPECT_EQ(p.approvalPolicy, c.approval);
    EXPECT_EQ(p.sandboxMode, c.sandbox);
    EXPECT_EQ(stringify(p.sandboxPolicy), c.policy);
  }
}

TEST(AgentArguments, FollowThePreferences) {
  // An empty record gives the defaults: both chrome switches on and both hooks switches off.
  Value on = preferences(Value::object());
  Value data = Value::object();
  // Each of the four preferences gets the opposite of its default, so every function is seen on
  // both sides.
  setPreferences(data, json(R"({"claudeChrome": false, "codexChrome": false,
                                "claudeHooks": true, "codexHooks": true})"));
  Value changed = preferences(data);

  using Args = std::vector<std::string>;
  EXPECT_EQ(claudeChromeArgs(on), Args{"--chrome"});
  EXPECT_EQ(claudeChromeArgs(changed), Args{});
  EXPECT_EQ(claudeConversationSettings(on),
            (Args{"--setting-sources", "user", "--settings", R"({"disableAllHooks":true})"}));
  EXPECT_EQ(claudeConversationSettings(changed), (Args{"--setting-sources", "user"}));
  // A new list each call.
  Args first = claudeConversationSettings(on);
  // The caller's list now has five entries; the next call must still return four.
  first.push_back("--extra");
  EXPECT_EQ(claudeConversationSettings(on).size(), 4u);

  EXPECT_EQ(stringify(codexHooksConfig(on)), R"({"features.hooks":false})");
  EXPECT_EQ(stringify(codexHooksConfig(changed)), "{}");
  EXPECT_EQ(stringify(codexChromeConfig(on)), "{}");
  Value off = codexChromeConfig(changed);
  EXPECT_EQ(off.size(), 1u);
  EXPECT_EQ(off[kCodexComputerUseKey], Value(false));
}

}  // namespace
}  // namespace brevant
