// Codex threads: parameters and configuration, rewind on fixture threads, folder moves,
// the model catalog, skills, background terminals and the account refresh.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"
#include "server/core/accounts.h"
#include "server/flow/conversation_flow.h"
#include "support/fake_components.h"

namespace brevant::codextest {
namespace {

// Replies that complete the handshake; config/read answers the given configuration.
void handshake(Harness& h, const std::string& config = "{}") {
  // The lambda copies config because replyTo is called after this function has returned. The text
  // is pasted into the reply unparsed, so it must itself be a JSON value. Methods not named here
  // get an empty result, which is enough for the requests whose answer the test does not look at.
  h.replyTo = [config](const Value& request) -> Value {
    const std::string& method = str(request, "method");
    if (method == "account/read") return json(R"({"result":{"account":{"type":"chatgpt"}}})");
    if (method == "config/read") return json(R"({"result":{"config":)" + config + "}}");
    return json(R"({"result":{}})");
  };
}

TEST(CodexThreads, ParametersAndConfigurationFollowSettingsPreferencesAndConnectors) {
  // The want column is a partial pattern: keys it leaves out are not compared, as in the second
  // row, which says nothing about cwd. A key that must be missing from the parameters is written
  // with the value "<absent>".
  struct Case {
    const char* name;
    const char* conversation;
    const char* preferences;  // stored preferences (null: none)
    const char* servers;  // the user's own tool servers in config/read
    const char* want;  // thread parameters
  } cases[] = {
      {"no settings: the workspace policy, no model, no effort", "{}", nullptr, "{}",
       R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","model":"<absent>",
           "config":{"model_provider":"openai","features.default_mode_request_user_input":true,
                     "features.hooks":false,"model_reasoning_effort":"<absent>","user@example.com":"<absent>",
                     "mcp_servers.playwright.command":"npx"}})"},
      {"full permission with model and effort",
       R"({"settings":{"permission":"full","model":"gpt-5","effort":"high"}})", nullptr, "{}",
       R"({"approvalPolicy":"never","sandbox":"danger-full-access","model":"gpt-5",
           "config":{"model_reasoning_effort":"high"}})"},
      {"read only, connectors switched off",
       R"({"settings":{"permission":"readOnly","model":""},"connectorsOff":["github","",7,"linear"]})",
       nullptr, "{}",
       R"({"approvalPolicy":"on-request","sandbox":"read-only","model":"<absent>",
           "config":{"mcp_servers.github.enabled":false,"mcp_servers.linear.enabled":false}})"},
      {"preferences: Chrome off, hooks on", "{}", R"({"codexChrome":false,"codexHooks":true})",
       "{}", R"({"config":{"user@example.com":false,"features.hooks":"<absent>"}})"},
      {"a personal Chrome server turns the computer-use plugin off", "{}", nullptr,
       R"({"mine":{"command":"chrome-devtools-mcp","args":["--autoConnect"]}})",
       R"({"config":{"user@example.com":false}})"},
      {"a personal browser server keeps the browser server out", "{}", nullptr,
       R"({"Playwright":{"command":"node"}})",
       R"({"config":{"mcp_servers.playwright.command":"<absent>"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(
        [](CodexOptions& o) {
          // The last row runs through this stub: its server is named "Playwright", isBrowserServer
          // accepts that name, so personal is true and the empty object adds no
          // mcp_servers.playwright.command. With no such server the command "npx" is merged into
          // the thread's config, as the first row expects.
          o.hooks.browserConfig = [](Locked&, bool personal) {
            return personal ? Value::object()
                            : Value::object({{"mcp_servers.playwright.command", "npx"}});
          };
          o.hooks.isBrowserServer = [](const std::string& name, const Value&) {
            return name == "Playwright";
          };
          // The match is on the command of the definition and not on the server's name, which is
          // why the row can call its server "mine".
          o.hooks.isPersonalChromeServer = [](const Value& d) {
            return str(d, "command") == "chrome-devtools-mcp";
          };
        },
        "", "", true);
    // The replies must be in place before ready is called below, since the handshake made there
    // reads the user's tool servers from config/read.
    handshake(h, std::string(R"({"mcp_servers":)") + c.servers + "}");
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.codex->ready(lock));
    // The preferences are stored after the server is ready and still show up in the expected
    // parameters, so threadParams has to read them when it is called and not keep a copy from the
    // start.
    if (c.preferences) h.app->store().Data.set("preferences", json(c.preferences));
    Value conversation = h.conversation(lock, c.conversation);
    conversation.set("cwd", "/w");
    EXPECT_TRUE(holds(h.codex->threadParams(lock, conversation), json(c.want)));
  }
}

TEST(CodexThreads, TheConnectionKeyChangesWithConnectorsAndPreferences) {
  Harness h({}, "", "", true);
  Locked lock = h.app->lock();
  Value c = h.conversation(lock, R"({"connectorsOff":["b","a",""]})");
  // The key joins its parts with "|". The first part is the connectorsOff list with the empty
  // entry dropped and the stored order kept: ["b","a",""] gives ["b","a"], not a sorted list.
  EXPECT_EQ(h.codex->threadConnectionKey(lock, c),
            R"(["b","a"]|{}|false|{"features.hooks":false})");
  // Model and effort stay out of the key, so choosing another model does not force the thread to
  // be reloaded; they travel with each turn/start instead.
  std::string before = h.codex->threadConnectionKey(lock, c);
  c.set("settings", json(R"({"model":"other","effort":"low"})"));
  EXPECT_EQ(h.codex->threadConnectionKey(lock, c), before);
  // Only the second part moves, from {} to the entry that switches the plugin off. The key has to
  // be worked out from the stored preferences at each call for the change to be noticed.
  h.app->store().Data.set("preferences", json(R"({"codexChrome":false})"));
  EXPECT_EQ(h.codex->threadConnectionKey(lock, c),
            R"(["b","a"]|{"user@example.com":false}|false|{"features.hooks":false})");
}

// A changed connection key makes the next send reload the thread with the new
// configuration before its turn.
TEST(CodexThreads, ASwitchedOffConnectorReloadsTheThread) {
  // The lock is taken in inner blocks and given back before send and until, which are called
  // without it; until hands its own lock to the predicate.
  Harness h;
  Value c;
  {
    Locked lock = h.app->lock();
    c = h.conversation(lock);
    ASSERT_TRUE(h.codex->Create(lock, c, nullptr));
  }
  ASSERT_TRUE(h.send(c, "one"));
  // The first turn has to be over before the connector is switched off, so that the second send
  // begins a new turn and does not meet one still running.
  ASSERT_TRUE(h.until([&](Locked&) { return str(c, "status") == "idle"; }));
  {
    Locked lock = h.app->lock();
    // Nothing is told about this change. The next send has to find it by itself.
    c.set("connectorsOff", json(R"(["github"])"));
  }
  ASSERT_TRUE(h.send(c, "two"));
  ASSERT_TRUE(h.until([&](Locked&) { return str(c, "status") == "idle"; }));
  // The count covers the whole test, so it also shows that the first send, right after Create,
  // used the thread as it was and reloaded nothing.
  ASSERT_EQ(h.inbound("thread/unsubscribe").size(), 1u);
  auto resumes = h.inbound("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_TRUE(
      holds(resumes[0], json(R"({"params":{"config":{"mcp_servers.github.enabled":false}}})")));
  auto all = h.inbound();
  // Each index ends at the last request of its method. Two turns were started, so turn points at
  // the one for "two", the only one that must follow the reload. If a turn/start were missing,
  // turn would stay 0 and the last comparison would fail.
  size_t unsub = 0, resume = 0, turn = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& m = str(all[i], "method");
    if (m == "thread/unsubscribe") unsub = i;
    if (m == "thread/resume") resume = i;
    if (m == "turn/start") turn = i;
  }
  EXPECT_LT(unsub, resume);
  EXPECT_LT(resume, turn);
}

// The fixture thread holds three prompts: "first", then "again" twice.
const char* kFixture = R"({"threads":{"thr-fix":[
    {"id":"t1","items":[{"type":"userMessage","content":[{"type":"text","text":"first"}]}]},
    {"id":"t2","items":[{"type":"userMessage","content":[{"type":"text","text":"again"}]}]},
    {"id":"t3","items":[{"type":"userMessage","content":[{"type":"text","text":"again"}]}]}]}})";

// The stored side of the same conversation. The prompts at indexes 0, 2 and 4 belong to turns t1,
// t2 and t3; the prompt at index 6 has no turn in the thread.
const char* kFixtureMessages = R"({"providerId":"thr-fix","messages":[
    {"role":"user","text":"first"},{"role":"assistant","text":"a"},
    {"role":"user","text":"again"},{"role":"assistant","text":"b"},
    {"role":"user","text":"again"},{"role":"assistant","text":"c"},
    {"role":"user","text":"never said"}]})";

// A rewind has to find the turn of the chosen prompt and keep what lies before it. Equal texts are
// told apart by their position among the equals: index 4 is the second "again", so its turn is t3
// and the fork ends with t2; index 2 is the first, so its turn is t2 and the fork ends with t1.
// Index 0 belongs to t1, which has no turn before it, so a new thread is started instead.
TEST(CodexThreads, RewindForksAtTheTurnBeforeTheChosenMessage) {
  // The index counts all messages, not only prompts, which is why the row with a leading tool
  // message uses 1 for its first prompt. lastTurnId is the last turn that is kept, and null where
  // no history is left to fork.
  struct Case {
    const char* name;
    const char* conversation;
    int index;
    const char* method;  // the request that made the new thread; "" when the rewind fails
    const char* lastTurnId;
  } cases[] = {
      {"the second of two equal prompts keeps the history up to the first one's turn",
       kFixtureMessages, 4, "thread/fork", "t2"},
      {"the first of them", kFixtureMessages, 2, "thread/fork", "t1"},
      {"the first user message starts a fresh thread", kFixtureMessages, 0, "thread/start",
       nullptr},
      {"a message in the thread's first turn starts a fresh thread",
       R"({"providerId":"thr-fix","messages":[{"role":"tool","text":"x"},{"role":"user","text":"first"}]})",
       1, "thread/start", nullptr},
      {"a prompt the thread does not hold", kFixtureMessages, 6, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({}, kFixture);
    Locked lock = h.app->lock();
    Value conversation = h.conversation(lock, c.conversation);
    auto r = h.codex->Rewind(lock, conversation, c.index);
    std::string method = c.method;
    if (method.empty()) {
      // A failed rewind must leave the conversation on its old thread, so that it can go on as
      // before.
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), kRewindPointMissing);
      EXPECT_EQ(str(conversation, "providerId"), "thr-fix");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message;
    auto made = h.inbound(method);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(str(conversation, "providerId"), "thr-fix");
    // The new thread counts as loaded as soon as the rewind returns, with no resume needed before
    // the next turn.
    EXPECT_TRUE(h.codex->threadLoaded(lock, str(conversation, "providerId")));
    EXPECT_TRUE(
        holds(conversation.get("runtime"), json(R"({"model":"gpt-fake","effort":"medium"})")));
    // The two requests differ in what they carry: a fork names its source thread and the turn to
    // stop at, while a fresh thread has nothing to inherit and must be given its tools and
    // developer instructions.
    if (c.lastTurnId) {
      EXPECT_TRUE(
          holds(made[0], json(std::string(R"({"params":{"threadId":"thr-fix","excludeTurns":true,
          "lastTurnId":")") + c.lastTurnId +
                              R"(","approvalPolicy":"on-request"}})")));
    } else {
      EXPECT_TRUE(holds(
          made[0],
          json(R"({"params":{"dynamicTools":[],"developerInstructions":"Answer in Korean."}})")));
    }
  }
}

TEST(CodexThreads, AForkedConversationTakesANewThreadWithoutToolsOrInstructions) {
  Harness h;
  Locked lock = h.app->lock();
  Value parent = h.conversation(lock, R"({"providerId":"thr-p"})");
  Value child = h.conversation(lock);
  // A parent passed to Create turns the start into a fork of the parent's thread. No lastTurnId is
  // sent because the whole history is taken, unlike in a rewind.
  ASSERT_TRUE(h.codex->Create(lock, child, parent));
  auto forks = h.inbound("thread/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_TRUE(holds(forks[0], json(R"({"params":{"threadId":"thr-p","excludeTurns":true,
      "dynamicTools":"<absent>","developerInstructions":"<absent>","lastTurnId":"<absent>"}})")));
  EXPECT_TRUE(str(child, "providerId").starts_with("thread-"));
}

TEST(CodexThreads, NewThreadsGetTheSystemTools) {
  Harness h([](CodexOptions& o) {
    // The hook returns a tool without a type; the request must add "type":"function" to it and
    // pass the other fields on unchanged.
    o.hooks.tools = [](Locked&, const Value&) {
      return Array{
          json(R"({"name":"propose_plan","description":"Plan","inputSchema":{"type":"object"}})")};
    };
  });
  Locked lock = h.app->lock();
  Value c = h.conversation(lock);
  ASSERT_TRUE(h.codex->Create(lock, c, nullptr));
  auto starts = h.inbound("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(
      holds(starts[0], json(R"({"params":{"dynamicTools":[{"type":"function","name":"propose_plan",
      "description":"Plan","inputSchema":{"type":"object"}}]}})")));
}

TEST(CodexThreads, MovingAFolderUnloadsALoadedThreadOnly) {
  Harness h;
  Locked lock = h.app->lock();
  Value c = h.conversation(lock);
  ASSERT_TRUE(h.codex->Create(lock, c, nullptr));
  // This conversation names a thread that was never loaded here. It is moved first, while the
  // expected number of unsubscribe requests is still zero.
  Value other = h.conversation(lock, R"({"providerId":"never-loaded"})");
  ASSERT_TRUE(h.codex->MoveFolder(lock, other, "/elsewhere"));
  EXPECT_EQ(h.inbound("thread/unsubscribe").size(), 0u);
  ASSERT_TRUE(h.codex->MoveFolder(lock, c, "/elsewhere"));
  // Unloading does not cut the conversation off from its thread: providerId is still set after the
  // move, and the check below compares it with the id that was unsubscribed.
  EXPECT_FALSE(h.codex->threadLoaded(lock, str(c, "providerId")));
  auto unsub = h.inbound("thread/unsubscribe");
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(str(unsub[0].get("params"), "threadId"), str(c, "providerId"));
}

TEST(CodexThreads, TheCatalogListsVisibleModelsOfAllPages) {
  // In the first row the default comes from the model flagged isDefault, gpt-b, whose missing
  // effort turns into "". In the second the configuration wins over that flag. The third has three
  // pages with an empty one in the middle, which must not end the paging: x and y are both listed,
  // a missing hidden counts as visible, and without any default the result is null.
  struct Case {
    const char* state;
    const char* want;
  } cases[] = {
      {"{}", R"({"defaultModel":"gpt-b","defaultEffort":"","models":[
          {"value":"gpt-a","label":"A","description":"first","efforts":["low","high"],"defaultEffort":"high",
           "isDefault":false,"inputModalities":["text"]},
          {"value":"gpt-b","label":"B","description":null,"efforts":[],"defaultEffort":null,"isDefault":true,
           "inputModalities":null}]})"},
      {R"({"config":{"model":"cfg","model_reasoning_effort":"low"}})",
       R"({"defaultModel":"cfg","defaultEffort":"low"})"},
      {R"({"models":[[{"model":"x"}],[],[{"model":"y","hidden":false}]]})",
       R"({"defaultModel":null,"models":[{"value":"x"},{"value":"y"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Harness h({}, c.state);
    Locked lock = h.app->lock();
    auto catalog = h.codex->Catalog(lock);
    ASSERT_TRUE(catalog) << catalog.error().Message;
    EXPECT_TRUE(holds(*catalog, json(c.want)));
    // Requests for later pages must carry the limit too, not only the first.
    for (const Value& page : h.inbound("model/list"))
      EXPECT_EQ(num(page.get("params"), "limit"), 100);
  }
}

// The effort of a turn: the settings' own, else the catalog default of the chosen model,
// else the configured default; null when none is truthy.
TEST(CodexThreads, TheTurnsModelAndEffort) {
  // The configured effort "minimal" goes with the configured model. gpt-a brings its own default
  // from the catalog, "high". gpt-b has none and "unknown" is not listed, so both send null and
  // not "minimal". Only the rows that choose no model use "cfg", and there an effort in the
  // settings still comes first.
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {R"({"model":"gpt-a"})", R"({"model":"gpt-a","effort":"high"})"},
      {R"({"model":"gpt-b"})", R"({"model":"gpt-b","effort":null})"},
      {R"({"model":"unknown"})", R"({"model":"unknown","effort":null})"},
      {R"({"effort":"low"})", R"({"model":"cfg","effort":"low"})"},
      {"{}", R"({"model":"cfg","effort":"minimal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Harness h({}, R"({"config":{"model":"cfg","model_reasoning_effort":"minimal"}})");
    Value conversation;
    {
      Locked lock = h.app->lock();
      // The catalog is fetched before the turn is built, since the "high" expected for gpt-a can
      // come only from there.
      ASSERT_TRUE(h.codex->Catalog(lock));
      conversation = h.conversation(lock, std::string(R"({"settings":)") + c.settings + "}");
      ASSERT_TRUE(h.codex->Create(lock, conversation, nullptr));
    }
    ASSERT_TRUE(h.send(conversation, "hi"));
    // The request is looked up without waiting, so send must not return before turn/start has
    // reached the server.
    auto turns = h.inbound("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_TRUE(holds(turns[0].get("params"), json(c.want)));
  }
}

TEST(CodexThreads, SkillsComeFromTheServerShapedForThePage) {
  Harness h({}, R"({"skills":{"data":[{"skills":[{"name":"review","path":"/s/review"}]}]}})");
  Value c;
  {
    Locked lock = h.app->lock();
    // The last argument asks for a forced reload and must arrive as forceReload.
    auto skills = h.codex->Skills(lock, "/w", true);
    ASSERT_TRUE(skills);
    EXPECT_TRUE(holds(
        *skills, json(R"({"skills":[{"name":"review","invocation":"$review"}],"warnings":[]})")));
    auto asked = h.inbound("skills/list");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(holds(asked[0].get("params"), json(R"({"cwds":["/w"],"forceReload":true})")));
    c = h.conversation(lock);
    ASSERT_TRUE(h.codex->Create(lock, c, nullptr));
  }
  ASSERT_TRUE(h.send(c, "/review please"));
  auto turns = h.inbound("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  // The command typed as "/review" is rewritten to "$review" in the text, and a second input item
  // names the skill with the path the server listed for it.
  EXPECT_TRUE(
      holds(turns[0].get("params").get("input"), json(R"([{"type":"text","text":"$review please"},
      {"type":"skill","name":"review","path":"/s/review"}])")));
  // Index 0 is the forced request checked above. The list asked for afterwards, on the way to the
  // turn, must not force another reload.
  EXPECT_FALSE(h.inbound("skills/list")[1].get("params").get("forceReload").asBool());
}

TEST(CodexThreads, BackgroundTerminalsAreListedAndStoppedByTheirListedId) {
  // Process ids come both as numbers and as strings. The item id "cmd1" matches a stored message,
  // while "nomsg" matches none. The terminal p-8 is marked as one that cannot be stopped.
  Harness h({}, R"({"terminals":{"thr-bg":[
      {"itemId":"cmd1","processId":4242,"command":"npm run dev\nsecond line"},
      {"itemId":"nomsg","processId":"p-7","command":"sleep 100"},
      {"itemId":"nomsg","processId":"p-8","command":"stuck"}]},"stuckTerminals":["p-8"]})");
  Value c, other;
  {
    Locked lock = h.app->lock();
    c = h.conversation(lock, R"({"providerId":"thr-bg","messages":[
        {"id":"cmd1","role":"tool","output":"listening on 3000","startedAt":"2026-01-01T00:00:00.000Z"}]})");
    other = h.conversation(lock, R"({"providerId":"thr-other"})");
    // Without a running server the answer is an empty list and not an error, and asking for it
    // must not fail the caller.
    auto before = h.codex->BackgroundTasks(lock, c);  // no server yet
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 0u);
  }
  // Both threads are loaded through a send, outside the lock, so that later refusals are about who
  // owns a terminal and not about a thread that is not there.
  ASSERT_TRUE(h.send(c, "load the thread"));
  ASSERT_TRUE(h.send(other, "load the other"));
  Locked lock = h.app->lock();
  auto tasks = h.codex->BackgroundTasks(lock, c);
  ASSERT_TRUE(tasks);
  std::string id = str(c, "id");
  // A task's id is the conversation id, a colon and the process id, such as id:4242. The title is
  // the first line of the command. Output and start time come from the message whose id equals
  // itemId; where there is none they are "" and null.
  EXPECT_TRUE(holds(*tasks, json(R"([
      {"id":")" + id + R"(:4242","itemId":"cmd1","sessionId":")" +
                                 id + R"(","processId":4242,
       "title":"npm run dev","command":"npm run dev\nsecond line","state":"running","canStop":true,
       "output":"listening on 3000","startedAt":"2026-01-01T00:00:00.000Z"},
      {"id":")" + id + R"(:p-7","output":"","startedAt":null,"processId":"p-7"},
      {"id":")" + id + R"(:p-8"}])")));

  // The callback is the caller's last word before the terminal is stopped. When it fails, its
  // error comes back as it is and no terminate request goes out.
  auto refused =
      h.codex->StopBackgroundTask(lock, c, "4242", [] { return fail("no longer yours"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "no longer yours");
  EXPECT_EQ(h.inbound("thread/backgroundTerminals/terminate").size(), 0u);

  auto ok = [] { return Result<>(); };
  auto stopped = h.codex->StopBackgroundTask(lock, c, "4242", ok);
  ASSERT_TRUE(stopped) << stopped.error().Message;
  EXPECT_TRUE(holds(*stopped, json(R"({"terminated":true})")));
  auto terminate = h.inbound("thread/backgroundTerminals/terminate");
  ASSERT_EQ(terminate.size(), 1u);
  // The caller gave the text "4242", but the server must get the number it had listed. The id is
  // therefore looked up in the list and sent back in its listed type.
  EXPECT_TRUE(holds(terminate[0].get("params"), json(R"({"threadId":"thr-bg","processId":4242})")));

  // Once stopped, the process is no longer listed, so a second stop fails as not owned and does
  // not succeed silently.
  auto again = h.codex->StopBackgroundTask(lock, c, "4242", ok);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, kCodexTaskNotOwned);
  // The terminal p-7 is still running, but under the thread of the first conversation. Ownership
  // is judged by the given conversation's own thread.
  auto foreign = h.codex->StopBackgroundTask(lock, other, "p-7", ok);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message, kCodexTaskNotOwned);
  // This one is owned but stays alive after the attempt, which has to be told apart from a
  // terminal that is not owned.
  auto stuck = h.codex->StopBackgroundTask(lock, c, "p-8", ok);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message, kCodexTaskNotStopped);
}

// The refresh reports its outcome through the stored account view and not to its caller, so a
// failure too must leave a view behind, with connected set to false and the reason in error.
TEST(CodexAccountRefresh, StoresTheViewOfTheRunningServerOrTheReason) {
  {
    Harness h;
    Locked lock = h.app->lock();
    refreshCodexAccount(*h.app, lock);
    EXPECT_TRUE(holds(h.app->accounts().get("codex"), json(R"({"connected":true,"plan":"plus"})")));
  }
  {
    Harness h({}, R"({"failInitialize":true})");
    Locked lock = h.app->lock();
    refreshCodexAccount(*h.app, lock);
    EXPECT_TRUE(holds(h.app->accounts().get("codex"),
                      json(R"({"connected":false,"error":"initialize refused"})")));
  }
  {
    Harness h({}, "", "", false, "missing");
    Locked lock = h.app->lock();
    refreshCodexAccount(*h.app, lock);
    Value view = h.app->accounts().get("codex");
    EXPECT_TRUE(holds(view, json(R"({"connected":false,"installed":false})")));
    // Only the beginning is compared. It says in Korean that Codex is not installed on this PC;
    // the text after it is left open.
    EXPECT_TRUE(str(view, "error").starts_with("Codex가 이 PC에 설치되어 있지 않습니다. codex "))
        << str(view, "error");
  }
}

// A fork in the middle reads the source's thread with the lock released; meanwhile the fork
// is in the store naming the source's thread, so a send into it is refused until the fork
// has its own thread, which is forked after the turn before the first prompt it leaves out.
TEST(CodexThreads, ASendIntoAForkWhileTheThreadIsReadIsRefused) {
  Harness h({}, kFixture, "thread/read:700");
  fakes::ProgramQuestions questions;
  fakes::NoAttachments files;
  fakes::TestWorkCopies copies;
  ConversationFlow flow(*h.app, files, copies, questions);
  Value source;
  {
    Locked lock = h.app->lock();
    source = h.conversation(lock, R"({"providerId":"thr-fix","title":"T","messages":[
        {"id":"m1","role":"user","text":"first"},{"id":"m2","role":"assistant","text":"a"},
        {"id":"m3","role":"user","text":"again"},{"id":"m4","role":"assistant","text":"b"},
        {"id":"m5","role":"user","text":"again"},{"id":"m6","role":"assistant","text":"c"}]})");
  }
  Result<> sent;
  // The send needs a thread of its own because forkSession keeps this one busy until the fork is
  // done. The source is the only session at first, so a second one in the store is the fork, and
  // back() returns it. Looking and submitting happen under one hold of the lock, so the fork
  // cannot get its own thread in between.
  std::thread other([&] {
    EXPECT_TRUE(testing::eventually(
        [&] {
          Locked lock = h.app->lock();
          if (h.app->store().Sessions.size() < 2) return false;
          Value fork = h.app->store().Sessions.back();
          sent = flow.Submit(lock, fork, json(R"({"text":"hi","clientId":"c1"})"), "", nullptr);
          return true;
        },
        10000ms));
  });
  // The block gives the lock back before the join below. Joining with it held would block for good
  // if the other thread were still waiting for it.
  Result<Value> made;
  {
    Locked lock = h.app->lock();
    // The cut is after m4, so m1 to m4 are kept. The first prompt left out is m5, the second
    // "again", whose turn is t3; the fork therefore ends with t2 and holds four messages.
    made = flow.forkSession(lock, source, "m4", nullptr);
  }
  // The join comes before the first ASSERT, since returning from the test with a joinable
  // std::thread would terminate the process. It also makes reading sent valid, as the other thread
  // has finished writing it.
  other.join();
  ASSERT_TRUE(made) << made.error().Message;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Kind, ErrorKind::Conflict);
  EXPECT_TRUE(h.inbound("turn/start").empty());  // nothing reached the source's thread
  auto forks = h.inbound("thread/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(str(forks[0].get("params"), "lastTurnId"), "t2");
  Locked lock = h.app->lock();
  Value fork = h.app->store().find(str(*made, "sessionId"));
  EXPECT_NE(str(fork, "providerId"), "thr-fix");
  EXPECT_EQ(messages(fork).size(), 4u);
  // The source must still be on its own thread; only the fork was moved to a new one.
  EXPECT_EQ(str(source, "providerId"), "thr-fix");
}

}  // namespace
}  // namespace brevant::codextest
