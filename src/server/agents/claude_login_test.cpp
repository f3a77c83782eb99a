/*
 * Runs the sign-in against a fake Claude program and checks what the page, the other device and
 * the rest of the server get to see. The two address functions are tested directly on text;
 * everything else goes through a fixture that builds an application, then a sign-in on top of it.
 * The fake is steered by environment variables, which are set before an attempt starts, and it
 * writes what happened to a log that the tests read back. Attempts move on in background tasks
 * that need the application lock, so the tests poll with short locked calls instead of holding the
 * lock while they wait.
 */
#include "server/agents/claude_login.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/agents/claude.h"
#include "server/agents/claude_account.h"
#include "server/agents/texts.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::vector<std::string> kHosts = {"claude.ai", "claude.com"};

// These are the shortest lengths that are accepted, 43 and 32 characters, so the cases with 42 and
// 31 characters fall short by exactly one.
const std::string kChallenge(43, 'C');
const std::string kState(32, 'S');

// The defaults give an address that qualifies. A case that changes one argument therefore tests
// one rule, and a refusal can't come from another part of the address.
std::string address(const std::string& start = "https://claude.ai/oauth/authorize",
                    const std::string& challenge = kChallenge, const std::string& state = kState,
                    const std::string& type = "code") {
  return start + "?code=true&client_id=c&response_type=" + type +
         "&redirect_uri=https%3A%2F%2Fconsole.example%2Fcb&code_challenge=" + challenge +
         "&code_challenge_method=S256&state=" + state;
}

// What the fake prints for its sign-in: the address inside a terminal link, in bold.
const std::string kGood = address();

TEST(OfficialClaudeLoginURL, TakesTheFirstOfficialAddress) {
  // The visible text is interrupted by an underline sequence after 40 characters, so it reads as
  // one address only once the control sequences are taken out.
  const std::string link = "\x1b]8;;" + kGood + "\x1b\\\x1b[1m" + kGood.substr(0, 40) + "\x1b[4m" +
                           kGood.substr(40) + "\x1b[0m\x1b]8;;\x1b\\\n";
  // The refused addresses are near misses. Port 443 is refused although it is the default for
  // https, and "/x/../oauth/authorize" although it resolves to an official path. The back-slash
  // can be read in two ways, as a path separator after claude.ai or as part of user information
  // before the host evil.test; neither reading may pass.
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"a plain address", "Open " + kGood + "\n", kGood},
      {"the other host and path", address("https://claude.com/cai/oauth/authorize") + "\n",
       address("https://claude.com/cai/oauth/authorize")},
      {"colour codes and a terminal link around it", link, kGood},
      {"another host", address("https://claude.ai.evil.test/oauth/authorize") + "\n", ""},
      {"a host that only ends like one", address("https://evilclaude.ai/oauth/authorize"), ""},
      {"a port", address("https://claude.ai:443/oauth/authorize") + "\n", ""},
      {"user information", address("https://me@claude.ai/oauth/authorize") + "\n", ""},
      {"plain http", address("http://claude.ai/oauth/authorize") + "\n", ""},
      {"another path", address("https://claude.ai/oauth/authorize/x") + "\n", ""},
      {"a path with dot segments", address("https://claude.ai/x/../oauth/authorize") + "\n", ""},
      {"a short state",
       address("https://claude.ai/oauth/authorize", kChallenge, std::string(31, 'S')) + "\n", ""},
      {"a short challenge",
       address("https://claude.ai/oauth/authorize", std::string(42, 'C')) + "\n", ""},
      {"another response type",
       address("https://claude.ai/oauth/authorize", kChallenge, kState, "token") + "\n", ""},
      {"a back-slash", address("https://claude.ai\\@evil.test/oauth/authorize") + "\n", ""},
      {"a later good address after bad ones",
       address("https://claude.ai:8443/oauth/authorize") + "\n" + kGood + "\n", kGood},
      {"the first of two good ones",
       kGood + "\n" +
           address("https://claude.ai/oauth/authorize", kChallenge, std::string(32, 'T')) + "\n",
       kGood},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(officialClaudeLoginURL(c.output, kHosts), c.want) << c.name;
  }
}

TEST(ClaudeLoginAddress, IsFoundOnlyOnceItsLineEnds) {
  std::string printed = "Use the url below:\n" + kGood;
  EXPECT_EQ(claudeLoginAddress(printed, kHosts), "");
  EXPECT_EQ(claudeLoginAddress(printed + "\n", kHosts), kGood);
  // Only the address's own line has to be complete. The prompt that follows has no line feed while
  // the command waits for input, and it must not hold the address back.
  EXPECT_EQ(claudeLoginAddress(printed + "\nPaste code here > ", kHosts), kGood);
}

// Whether a process has ended: it is gone, or it only waits to be reaped by whoever adopted
// it after its parent ended.
bool ended(pid_t pid) {
  // The state letter follows the process name, which stands in brackets and may contain brackets
  // itself, so the last ")" is the one that counts. In "42 (a) b) Z 1" the comparison starts there
  // and finds ") Z", a process waiting to be reaped. Text without a bracket, as when nothing could
  // be read, counts as ended.
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The application with two admin devices and the sign-in running the fake Claude program,
// which starts signed out and reads its state from a file its sign-in writes.
class ClaudeLoginTest : public ::testing::Test {
 public:
  void build(ClaudeLoginOptions opts = {}) {
    buildApp();
    buildLogin(std::move(opts));
  }
  void buildApp() {
    // The sign-in refers to the application and its destructor still takes the lock, so it has to
    // go first. This matters in the tests that build again for each case.
    login.reset();
    app.reset();
    env.set("FAKE_CLAUDE_LOGIN_URL", kGood);
    env.set("FAKE_CLAUDE_LOG", dir.file("fake.log"));
    env.set("FAKE_CLAUDE_AUTH", "signed-out");
    env.set("FAKE_CLAUDE_AUTH_FILE", dir.file("auth"));
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = testing::fakeClaude();
    app = testing::makeApp(cfg);
    {
      Locked lock = app->lock();
      // The order matters: the case that revokes the owner erases the first device of the store.
      // Both expire an hour from now, long after a test has ended.
      for (const char* id : {"owner", "other"}) {
        app->store().Devices.push_back(
            Value::object({{"id", id},
                           {"admin", true},
                           {"expires", static_cast<double>(nowMillis() + 3600 * 1000)}}));
      }
    }
  }
  void buildLogin(ClaudeLoginOptions opts) {
    // With the default ticks a revoked device would be noticed only after up to 2 seconds; here it
    // takes about 20 ms.
    opts.deviceTick = 20ms;
    opts.outputWait = 200ms;
    // The default of ten minutes means "not set" here and becomes 60 seconds, so a stuck attempt
    // ends sooner. A limit chosen by a test, such as 5 seconds, is kept.
    if (opts.timeout == std::chrono::minutes(10)) opts.timeout = 60s;
    opts.reconnect = [this](Locked&) { ++reconnects; };
    opts.clearSkills = [this](Locked&) { ++skillClears; };
    login = newClaudeLogin(*app, std::move(opts));
  }
  // The counters are declared after `login` and would be destroyed before it, while its callbacks
  // still refer to them. Ending the sign-in here, without the lock, rules that out.
  void TearDown() override { login.reset(); }

  // The lock is held for this one call, which leaves the attempt's tasks free to run between two
  // polls.
  Value view(const std::string& owner = "owner") {
    Locked lock = app->lock();
    return login->View(lock, owner);
  }
  Result<Value> start(const std::string& owner = "owner") {
    Locked lock = app->lock();
    return login->Start(lock, owner);
  }
  Result<Value> submit(const Value& code, const std::string& id = "",
                       const std::string& owner = "owner") {
    Locked lock = app->lock();
    // An empty id stands for the attempt in that owner's own view. It is read under the same lock
    // as the submit, so the attempt can't be replaced in between.
    return login->Submit(lock, owner, id.empty() ? str(login->View(lock, owner), "id") : id, code);
  }
  // Waits until the owner's view reaches the status.
  bool reaches(const std::string& status) {
    return eventually([&] { return str(view(), "status") == status; });
  }
  // The file is read afresh on each call, so a poll sees lines the fake has added since the last
  // one.
  std::vector<Value> logged(const std::string& event) {
    std::vector<Value> out;
    for (const Value& e : testing::readLog(dir.file("fake.log"))) {
      if (str(e, "event") == event) out.push_back(e);
    }
    return out;
  }
  // The pid of the fake's grandchild, once it has logged it.
  pid_t grandchild() {
    EXPECT_TRUE(eventually([&] { return !logged("grandchild").empty(); }));
    auto entries = logged("grandchild");
    return entries.empty() ? 0 : static_cast<pid_t>(entries.front().get("pid").asNumber());
  }
  // A success gives the empty string, so comparing with an expected message also fails when the
  // call should have been refused but was not.
  std::string problem(const Result<Value>& r) { return r ? "" : r.error().Message; }

  testing::TempDir dir;
  testing::EnvGuard env;
  std::unique_ptr<App> app;
  std::unique_ptr<ClaudeLogin> login;
  // Both counters run over the fixture's whole life; building again does not reset them.
  std::atomic<int> reconnects{0};
  std::atomic<int> skillClears{0};
};

TEST_F(ClaudeLoginTest, TheOwnerSignsInWithThePastedCode) {
  build();
  auto started = start();
  ASSERT_TRUE(started) << problem(started);
  std::string id = str(*started, "id");
  ASSERT_TRUE(reaches("waiting"));
  EXPECT_TRUE(testing::holds(view(), Value::object({{"id", id},
                                                    {"status", "waiting"},
                                                    {"url", kGood},
                                                    {"expiresAt", "<any>"},
                                                    {"error", "<absent>"}})));
  // The same device again: the same attempt and no second command.
  auto again = start();
  ASSERT_TRUE(again) << problem(again);
  EXPECT_EQ(str(*again, "id"), id);
  // Another admin device sees it busy and cannot start one.
  EXPECT_TRUE(
      testing::holds(view("other"), Value::object({{"status", "busy"}, {"id", "<absent>"}})));
  EXPECT_EQ(problem(start("other")), kSignInElsewhere);
  {
    Locked lock = app->lock();
    EXPECT_TRUE(login->Active(lock));
  }

  // The spaces on both sides and the no-break space at the end are trimmed, so the command
  // receives "CODE-1" and one line feed.
  auto submitted = submit(Value("  CODE-1 \u00a0"), id);
  ASSERT_TRUE(submitted) << problem(submitted);
  EXPECT_EQ(str(*submitted, "status"), "verifying");
  ASSERT_TRUE(reaches("success")) << stringify(view());
  EXPECT_TRUE(testing::holds(view(), Value::object({{"status", "success"}, {"url", "<absent>"}})));
  EXPECT_TRUE(testing::holds(view("other"), Value::object({{"status", "idle"}})));
  std::vector<Value> codes = logged("login_code");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(str(codes[0], "line"), "CODE-1\n") << "written trimmed, with one line feed";
  // The program is also started for the account check, so only starts with a "login" argument
  // count. The quotes in the search text make it match a whole argument, not part of a longer one.
  size_t signIns = 0;
  for (const Value& e : logged("start")) {
    if (stringify(e.get("args")).find("\"login\"") != std::string::npos) ++signIns;
  }
  EXPECT_EQ(signIns, 1u);
  // Taken only after the last call of a helper, since the helpers take the lock themselves.
  Locked lock = app->lock();
  EXPECT_FALSE(login->Active(lock));
  EXPECT_TRUE(testing::holds(app->accounts().get("claude"),
                             Value::object({{"connected", true}, {"plan", "max"}})));
  EXPECT_EQ(reconnects.load(), 1);
  EXPECT_EQ(skillClears.load(), 1);
}

TEST_F(ClaudeLoginTest, OnlyAUsableCodeOfTheOwnersAttemptIsTaken) {
  build();
  // The fake waits for the gate before it prints anything: the attempt stays "starting".
  env.set("FAKE_CLAUDE_GATE", dir.file("gate"));
  ASSERT_TRUE(start());
  // Once the start is logged the command is running but held at the gate, so the refusal below
  // comes from the missing address and not from a missing attempt.
  ASSERT_TRUE(eventually([&] { return !logged("start").empty(); }));
  EXPECT_EQ(problem(submit(Value("CODE"))), kCheckSignInCode) << "no address shown yet";
  testing::writeText(dir.file("gate"), "");
  ASSERT_TRUE(reaches("waiting"));
  std::string id = str(view(), "id");

  Value tooLong(std::string(4097, 'x'));
  // A tab or line break refuses the code even at its end, where a space would merely be trimmed.
  // Text that is blank after trimming and values that are not text are refused as well.
  for (const Value& code : {Value("AB\tCD"), Value("ABCD\n"), Value("AB\rCD"), Value(""),
                            Value("   "), Value(5.0), Value(), tooLong}) {
    EXPECT_EQ(problem(submit(code, id)), kCheckSignInCode) << stringify(code);
  }
  // A wrong id and a wrong device get the same answer, which does not reveal to another device
  // that the attempt exists.
  EXPECT_EQ(problem(submit(Value("CODE"), "another-id")), kSignInRequestExpired);
  EXPECT_EQ(problem(submit(Value("CODE"), id, "other")), kSignInRequestExpired);
  {
    Locked lock = app->lock();
    EXPECT_EQ(login->Cancel(lock, "other", id).error().Message, kSignInRequestExpired);
    auto cancelled = login->Cancel(lock, "owner", id);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(testing::holds(
        *cancelled,
        Value::object({{"status", "cancelled"}, {"error", "<absent>"}, {"url", "<absent>"}})));
  }
  EXPECT_EQ(problem(submit(Value("CODE"), id)), kSignInRequestExpired);
  // Not one of the refused codes, before or after the cancel, was written to the command.
  EXPECT_TRUE(logged("login_code").empty());
}

TEST_F(ClaudeLoginTest, AnEndWithoutAConfirmedSubscriptionIsAnError) {
  for (const char* mode : {"fail", "no-account"}) {
    SCOPED_TRACE(mode);
    env.set("FAKE_CLAUDE_LOGIN", mode);
    build();
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches("waiting"));
    ASSERT_TRUE(submit(Value("CODE")));
    ASSERT_TRUE(reaches("error"));
    EXPECT_EQ(str(view(), "error"), kClaudeSignInFailed);
    // The lock ends with this round of the loop, so it is free again when the next build destroys
    // the sign-in.
    Locked lock = app->lock();
    EXPECT_FALSE(truthy(app->accounts().get("claude").get("connected")));
    EXPECT_EQ(reconnects.load(), 0);
  }
}

TEST_F(ClaudeLoginTest, TheFirstOfficialAddressIsShownPastHostileOnes) {
  env.set("FAKE_CLAUDE_LOGIN", "hostile");
  build();
  ASSERT_TRUE(start());
  ASSERT_TRUE(reaches("waiting"));
  EXPECT_EQ(str(view(), "url"), kGood);
}

// Every way an attempt ends takes the command's whole process group with it: a grandchild
// that ignores SIGTERM and holds the output included.
TEST_F(ClaudeLoginTest, EndingTheAttemptEndsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    const char* mode;
    // The attempt's time limit: the shortest still leaves the fake time to start its
    // grandchild on a loaded machine.
    std::chrono::milliseconds timeout;
    bool address;  // the address is shown before the attempt is ended
    // What ends the attempt. It does nothing for the time limit, where waiting is enough.
    std::function<void(ClaudeLoginTest&)> end;
    const char* status;
    std::string_view error;
  } cases[] = {
      {"the owner revoked", "hang", 60s, true,
       [](ClaudeLoginTest& t) {
         Locked lock = t.app->lock();
         // Erasing the device tells the sign-in nothing; its device watch finds the owner gone at
         // a later tick and cancels.
         t.app->store().Devices.erase(t.app->store().Devices.begin());
       },
       "cancelled", ""},
      {"the time limit", "hang", 5s, false, [](ClaudeLoginTest&) {}, "error", kClaudeSignInExpired},
      {"the server stopping", "hang", 60s, true,
       [](ClaudeLoginTest& t) {
         Locked lock = t.app->lock();
         t.login->Close(lock);
       },
       "cancelled", ""},
      {"the command failing", "fail", 60s, true,
       [](ClaudeLoginTest& t) { ASSERT_TRUE(t.submit(Value("CODE"))); }, "error",
       kClaudeSignInFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("FAKE_CLAUDE_LOGIN", c.mode);
    env.set("FAKE_CLAUDE_LOGIN_GRANDCHILD", "group");
    ::unlink(dir.file("fake.log").c_str());
    ClaudeLoginOptions opts;
    opts.timeout = c.timeout;
    build(std::move(opts));
    ASSERT_TRUE(start());
    // The log was removed at the start of this round, so its first entry is this round's
    // grandchild. With the old log it would be the one of the case before, which has already
    // ended, and the check below would prove nothing.
    pid_t held = grandchild();
    // The 5 second attempt may already have expired when the test looks, so its "waiting" status
    // is not relied on.
    if (c.address) {
      ASSERT_TRUE(reaches("waiting"));
    }
    c.end(*this);
    ASSERT_TRUE(reaches(c.status)) << stringify(view());
    EXPECT_EQ(str(view(), "error"), c.error);
    // The status can change before the processes are gone, hence the second wait. A grandchild
    // that survives is killed so that a failing test leaves nothing running.
    bool heldEnded = eventually([&] { return ended(held); });
    if (!heldEnded) ::kill(held, SIGKILL);
    EXPECT_TRUE(heldEnded) << "the grandchild outlived the attempt";
  }
}

TEST_F(ClaudeLoginTest, AHelperOutsideTheGroupDoesNotHoldTheAttempt) {
  env.set("FAKE_CLAUDE_LOGIN_GRANDCHILD", "escaped");
  build();
  ASSERT_TRUE(start());
  pid_t escaped = grandchild();
  ASSERT_TRUE(reaches("waiting"));
  ASSERT_TRUE(submit(Value("CODE")));
  // The helper keeps the output open, so success depends on the reading being given up after the
  // 200 ms of `outputWait`. The outcome is stored first, so the helper is killed even when the
  // check fails.
  bool succeeded = reaches("success");
  ::kill(escaped, SIGKILL);
  EXPECT_TRUE(succeeded) << stringify(view());
}

TEST_F(ClaudeLoginTest, ClaudeMessagesWaitWhileASignInIsUnderWay) {
  env.set("FAKE_CLAUDE_LOGIN", "hang");
  buildApp();
  fakes::NoAttachments files;
  auto claude = newClaude(*app, files);
  // The sign-in registers with the driver, as the server's main makes them.
  ClaudeLoginOptions opts;
  opts.driver = claude.get();
  buildLogin(std::move(opts));
  {
    Locked lock = app->lock();
    Value conversation =
        app->store().Create(lock, Value::object({{"provider", "claude"}, {"cwd", dir.path()}}));
    ASSERT_TRUE(login->Start(lock, "owner"));
    auto allow = [] { return Result<>(); };
    auto sent = claude->Send(lock, conversation, "hi", allow, {}, nullptr, "");
    // The message is refused outright, not queued for later.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message, kClaudeSigningIn);
    EXPECT_TRUE(claude->signingIn(lock));
    // The stop reaches the attempt through the driver.
    claude->Close(lock);
    EXPECT_FALSE(claude->signingIn(lock));
    EXPECT_EQ(str(login->View(lock, "owner"), "status"), "cancelled");
    sent = claude->Send(lock, conversation, "hi", allow, {}, nullptr, "");
    ASSERT_FALSE(sent);
    // Still refused, but for another reason: the hold is gone and the account, which never
    // finished signing in, is what stops the message now.
    EXPECT_EQ(sent.error().Code, kClaudeLoginRequired) << "past the sign-in, to the account check";
  }
  login.reset();  // it withdraws from the driver, which outlives it
  claude.reset();  // without the lock
}

TEST_F(ClaudeLoginTest, AClaudeConversationAtWorkHoldsTheStartBack) {
  build();
  {
    Locked lock = app->lock();
    // The record alone is enough: no program runs for this conversation, only its status says it
    // is at work.
    app->store().Create(lock, Value::object({{"provider", "claude"}, {"status", "running"}}));
  }
  EXPECT_EQ(problem(start()), kClaudeStillWorking);
  // A refused start leaves no attempt behind, so the owner's page stays idle.
  EXPECT_TRUE(testing::holds(view(), Value::object({{"status", "idle"}})));
}

}  // namespace
}  // namespace brevant
