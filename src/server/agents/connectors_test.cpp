/*
 * Checks how connector choices are stored, turned into deny rules and listed for both agents. The
 * one-off Claude listing runs against a scripted fake agent with shortened times, so those tests
 * depend on real elapsed time and leave room for slow machines. The settings tests use a harness
 * with a running Claude agent and read back the requests it received. The Codex test feeds a
 * prepared configuration and compares the resulting names.
 */
#include "server/agents/connectors.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/agents/claude_test_support.h"
#include "server/agents/codex_test_support.h"
#include "server/agents/control_test_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

// Every row starts from a fresh conversation, so the rows do not depend on one another.
TEST(SetConnectorOff, KeepsOneSortedEntryPerName) {
  struct Case {
    const char* name;
    std::string before;  // the stored value ("" for none)
    std::string connector;
    bool off;
    std::string after;  // "" for no key
  };
  // Byte order puts capitals first: adding "a" to "b" and "Z" gives "Z", "a", "b". The last two
  // rows show that malformed stored values are cleaned or replaced on the next write.
  const Case cases[] = {
      {"off twice leaves one entry", R"(["github"])", "github", true, R"(["github"])"},
      {"off adds in byte order", R"(["b","Z"])", "a", true, R"(["Z","a","b"])"},
      {"on for the only entry removes the key", R"(["github"])", "github", false, ""},
      {"on for a name not there keeps the others", R"(["a"])", "b", false, R"(["a"])"},
      {"only non-empty texts are kept", R"(["",7,"x",null])", "y", true, R"(["x","y"])"},
      {"a value that is no list counts as none", R"("x")", "y", true, R"(["y"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value conversation = Value::object();
    if (!c.before.empty()) {
      // Wrapped in an object because parseObj is used for the parsing; this way a row can also
      // hold a bare text such as "x".
      conversation.set("connectorsOff", parseObj("{\"v\":" + c.before + "}").get("v"));
    }
    setConnectorOff(conversation, c.connector, c.off);
    Value after = conversation.get("connectorsOff");
    EXPECT_EQ(after.isNull() ? "" : stringify(after), c.after);
  }
}

// Letters, digits, underscore and hyphen stay, while a space, dot or slash becomes an underscore:
// "a.b/c" gives mcp__a_b_c. The empty name gives no rule.
TEST(ClaudeDenyRules, NamesBecomeToolPatterns) {
  Value conversation = parseObj(R"({"connectorsOff":["my server","ok_name-2","a.b/c",""]})");
  EXPECT_EQ(stringify(claudeDenyRules(conversation)),
            R"(["mcp__my_server","mcp__ok_name-2","mcp__a_b_c"])");
}

// ---- the one-off listing against the fake agent ----

using testing::ControlFake;

// The settle time spans about fifteen polls, so several answers can arrive before a list may be
// returned. keep stays at its default because askClaudeConnectors does not use it.
ConnectorTimes shortTimes() {
  ConnectorTimes t;
  t.poll = 20ms;
  t.settle = 300ms;
  t.giveUp = 1500ms;
  return t;
}

struct Listing {
  Result<Value> servers;
  std::chrono::steady_clock::duration took;
};

// The measured time includes starting the fake, while the listing's own clock starts later. took
// can therefore be longer than the configured times, which is why the tests check lower bounds
// against it.
Listing list(ControlFake& fake, const ConnectorTimes& times = shortTimes()) {
  fake.open();
  auto start = std::chrono::steady_clock::now();
  Result<Value> servers = askClaudeConnectors(fake.app->cfg().ClaudePath, fake.dir.path(),
                                              R"({"mcpServers":{}})", times);
  return {std::move(servers), std::chrono::steady_clock::now() - start};
}

// Only github survives the filter: the other entries are the system's own server, one with an
// empty name and one without a name. As github never leaves pending, the answer has to come from
// the give-up.
TEST(AskClaudeConnectors, APendingServerIsKeptUntilTheGiveUp) {
  ControlFake fake(
      R"({"mcp_status":{"response":{"mcpServers":[{"name":"github","status":"pending"},)"
      R"({"name":"brevant","status":"connected"},{"name":""},{"status":"x"}]}}})");
  // The give-up has to pass after the fake's first answer; a fake that starts slower than
  // the give-up (a loaded machine) proves nothing, so the run is repeated with a longer one.
  ConnectorTimes times = shortTimes();
  Listing got;
  // The limits tried are 1.5, 6 and 24 seconds. The break skips the multiplication, so the check
  // of took below compares with the limit of the attempt that succeeded.
  for (int attempt = 0; attempt < 3; ++attempt, times.giveUp *= 4) {
    got = list(fake, times);
    if (got.servers) break;
  }
  ASSERT_TRUE(got.servers) << got.servers.error().Message;
  EXPECT_EQ(stringify(*got.servers), R"([{"name":"github","status":"pending"}])");
  EXPECT_GE(got.took, times.giveUp);
}

TEST(AskClaudeConnectors, ASettledListIsAnsweredAfterTheSettleTime) {
  // Settled from the first answer on, which comes long before the settle time. The give-up
  // is far off: the list settles, however slowly the fake starts.
  ConnectorTimes times = shortTimes();
  times.giveUp = 60s;
  // The first status answer has one server and the second has two, which tells apart a list taken
  // early from one taken later.
  ControlFake fake(
      R"({"mcp_status":{"sequence":[{"mcpServers":[{"name":"github","status":"connected"}]},)"
      R"({"mcpServers":[{"name":"github","status":"connected"},)"
      R"({"name":"docs","status":"failed"}]}]}})");
  Listing got = list(fake, times);
  ASSERT_TRUE(got.servers) << got.servers.error().Message;
  EXPECT_GE(got.took, times.settle);
  // Shows that the list was returned because it had settled and not because the 60 seconds ran
  // out.
  EXPECT_LT(got.took, times.giveUp);
  // A settled list that arrived after the settle time (normally the second: the first
  // comes well before it).
  const std::string answered = stringify(*got.servers);
  // Both lists are accepted: if the fake starts slowly, its first answer may already come after
  // the settle time and is then returned at once.
  EXPECT_TRUE(answered ==
                  R"([{"name":"github","status":"connected"},{"name":"docs","status":"failed"}])" ||
              answered == R"([{"name":"github","status":"connected"}])")
      << answered;
}

// No status answer ever arrives, so there is no last list to fall back on and the give-up becomes
// the failure.
TEST(AskClaudeConnectors, SilenceFails) {
  ControlFake fake(R"({"mcp_status":{"do":"hang"}})");
  Listing got = list(fake);
  ASSERT_FALSE(got.servers);
  EXPECT_EQ(got.servers.error().Kind, ErrorKind::Invalid);
  EXPECT_EQ(got.servers.error().Message, kConnectorsFailed);
}

// Depending on timing, the exit shows up as a failed write or as the end of the run. Both lead to
// the same message, so the test holds either way.
TEST(AskClaudeConnectors, AnEarlyEndFails) {
  ControlFake fake(R"({"initialize":{"do":"exit"}})");
  Listing got = list(fake);
  ASSERT_FALSE(got.servers);
  EXPECT_EQ(got.servers.error().Message, kConnectorsFailed);
}

// ---- the settings over a running Claude agent ----

using testing::ClaudeHarness;

// The settings need both drivers, so a Codex driver is made too, although these tests only use a
// Claude conversation.
struct RunningClaude : ClaudeHarness {
  RunningClaude() : ClaudeHarness("controls") {
    codex = newCodex(*app);
    settings = newConnectorSettings(*app, *claude, *codex);
  }
  ~RunningClaude() { codex.reset(); }
  // The deny lists of the apply_flag_settings requests the agent read, in order.
  std::vector<std::string> denyLists() {
    std::vector<std::string> out;
    for (const Value& line : inputs()) {
      Value request = obj(line, "request");
      // Other control requests, such as initialize, are skipped, so the result has one entry per
      // applied choice.
      if (str(request, "subtype") != "apply_flag_settings") continue;
      out.push_back(stringify(obj(obj(request, "settings"), "permissions").get("deny")));
    }
    return out;
  }

  std::unique_ptr<Codex> codex;
  std::unique_ptr<ConnectorSettings> settings;
};

TEST(ConnectorSettings, SwitchingReachesTheRunningAgent) {
  RunningClaude t;
  ASSERT_TRUE(t.send("hello"));
  // The agent must be up before the switches, as the test expects each of them to reach it as a
  // request.
  ASSERT_TRUE(t.waitIdle());
  {
    // The block releases the application lock before the agent's inputs are read.
    Locked lock = t.app->lock();
    ASSERT_TRUE(t.settings->SetConnector(lock, t.conversation, "my docs", false));
    ASSERT_TRUE(t.settings->SetConnector(lock, t.conversation, "github", false));
    ASSERT_TRUE(t.settings->SetConnector(lock, t.conversation, "github", true));
    ASSERT_TRUE(t.settings->SetConnector(lock, t.conversation, "my docs", true));
  }
  // Each switch sends the complete list, not the difference. github stands before my docs although
  // it was switched off later, because the list is sorted, and the last request sends an empty
  // list to lift the remaining rule.
  EXPECT_EQ(t.denyLists(),
            (std::vector<std::string>{R"(["mcp__my_docs"])", R"(["mcp__github","mcp__my_docs"])",
                                      R"(["mcp__my_docs"])", "[]"}));
  EXPECT_TRUE(t.get("connectorsOff").isNull());
}

TEST(ConnectorSettings, TheRunningAgentListsItsServers) {
  RunningClaude t;
  ASSERT_TRUE(t.send("hello"));
  ASSERT_TRUE(t.waitIdle());
  Locked lock = t.app->lock();
  // Stored directly, without SetConnector, so the agent is not told. The server is still reported
  // as connected, and only "on" shows the choice.
  setConnectorOff(t.conversation, "github", true);
  auto listed = t.settings->Connectors(lock, t.conversation);
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_EQ(stringify(*listed),
            R"({"connectors":[{"name":"github","on":false,"status":"connected"}]})");
}

// ---- the Codex agent's listing ----

TEST(CodexConnectors, ServersThatAreOnAndTheSystemsBrowserServer) {
  // Covers the three forms of a server entry: switched on, switched off and without the enabled
  // key. docs must be missing from both expected lists.
  const std::string state =
      R"({"config":{"mcp_servers":{"zeta":{"enabled":true},"docs":{"enabled":false},)"
      R"("github":{"command":"gh-mcp"}}}})";
  struct Case {
    const char* name;
    bool systemBrowser;
    const char* want;
  };
  const Case cases[] = {
      {"with the system's browser server", true,
       R"([{"name":"github"},{"name":"playwright"},{"name":"zeta"}])"},
      {"without it", false, R"([{"name":"github"},{"name":"zeta"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codextest::Harness h(
        [&](CodexOptions& o) {
          // The hook's content does not matter to the listing, only whether it is empty; the name
          // playwright comes from the driver.
          o.hooks.browserConfig = [&c](Locked&, bool) {
            return c.systemBrowser ? Value::object({{"mcp_servers.playwright.command", "npx"}})
                                   : Value::object();
          };
        },
        state);
    Locked lock = h.app->lock();
    auto listed = h.codex->Connectors(lock);
    ASSERT_TRUE(listed) << listed.error().Message;
    EXPECT_EQ(stringify(*listed), c.want);
    // The last request is compared, so an earlier configuration read would not disturb the check.
    auto reads = h.inbound("config/read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(stringify(reads.back().get("params")), R"({"includeLayers":false})");
  }
}

}  // namespace
}  // namespace brevant
