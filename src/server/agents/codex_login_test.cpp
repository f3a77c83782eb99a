/*
 * Runs the sign-in against a fake agent server and checks two things: the view the page gets and
 * the requests the server received. LoginHarness routes the driver's account notifications into
 * the sign-in under the application lock. A test can let the fake complete the sign-in through a
 * trigger file, or hand a notification straight to event. Since the helpers take the lock
 * themselves, tests that hold it do so in a block of their own and release it before calling them.
 */
#include "server/agents/codex_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "server/agents/codex_test_support.h"
#include "server/agents/texts.h"

namespace brevant::codextest {
namespace {

const std::vector<std::string> kHosts = {"auth.openai.com"};
constexpr const char* kSignedOut = R"({"account": null})";

// The host matches in either case but comes back as written. A port is refused even when it is
// 443, the https default, and so are user information, a backslash and a line break. Values that
// are not text give an empty string instead of failing.
TEST(CodexDevicePage, OnlyAnHttpsAddressOnAnOfficialHostIsShown) {
  struct Case {
    Value address;
    std::string want;
  } cases[] = {
      {Value("https://auth.openai.com/codex/device"), "https://auth.openai.com/codex/device"},
      {Value("https://AUTH.openai.com/codex/device?x=1"),
       "https://AUTH.openai.com/codex/device?x=1"},
      {Value("http://auth.openai.com/codex/device"), ""},
      {Value("https://auth.openai.com:443/codex/device"), ""},
      {Value("https://me@auth.openai.com/codex/device"), ""},
      {Value("https://auth.openai.com.evil.test/codex/device"), ""},
      {Value("https://auth.openai.com\\@evil.test/"), ""},
      {Value("javascript:alert(1)"), ""},
      {Value("https://auth.openai.com/\ncodex"), ""},
      {Value(5.0), ""},
      {Value(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codexDevicePage(c.address, kHosts), c.want) << stringify(c.address);
  }
}

// The fake agent server (signed out unless the state says otherwise) with the sign-in
// wired to the driver's account notifications.
struct LoginHarness : Harness {
  // The callback captures the harness and looks up login only when it runs. That matters because
  // it is handed to the base class before login exists.
  explicit LoginHarness(const std::string& state = kSignedOut)
      : Harness(
            [this](CodexOptions& o) {
              // The agent server starts only once the sign-in is built.
              o.onAccountEvent = [this](const std::string& method, const Value& params) {
                Locked lock = app->lock();
                login->event(lock, method, params);
              };
            },
            state),
        trigger(dir.file("trigger")) {
    // Set before the first request starts the agent server, so that the child process inherits it.
    setenv("FAKE_CODEX_LOGIN_TRIGGER", trigger.c_str(), 1);
    login = newCodexLogin(*app, *codex);
  }
  ~LoginHarness() {
    // As the application ends them: the driver's account tasks reach the sign-in, which
    // withdraws from the driver as it goes.
    codex->Join();
    // The sign-in's destructor calls the driver to withdraw, so it has to go before the driver
    // does.
    login.reset();
    dropCodex();
    unsetenv("FAKE_CODEX_LOGIN_TRIGGER");
  }

  Value view() {
    Locked lock = app->lock();
    return login->View(lock);
  }
  Result<Value> start() {
    Locked lock = app->lock();
    return login->Start(lock);
  }
  // Delivers a notification directly, which allows ids and errors the fake server would not send
  // by itself.
  void event(const std::string& method, const Value& params) {
    Locked lock = app->lock();
    login->event(lock, method, params);
  }

  // Path of the file whose writing makes the fake server report the sign-in as completed.
  std::string trigger;
  std::unique_ptr<CodexLogin> login;
};

TEST(CodexLogin, ACodeIsShownAndTheAgentsCompletionSignsIn) {
  LoginHarness h;
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().Message;
  EXPECT_TRUE(holds(*started, json(R"({"status": "waiting", "userCode": "<any>",
      "verificationUrl": "https://auth.openai.com/codex/device", "loginId": "<absent>",
      "expires": "<absent>", "startedSignedOut": "<absent>"})")));
  EXPECT_TRUE(holds(h.inbound("account/login/start").at(0),
                    json(R"({"params": {"type": "chatgptDeviceCode"}})")));
  {
    Locked lock = h.app->lock();
    EXPECT_TRUE(h.login->Waiting(lock));
    // Plants a catalog entry, so that its absence at the end proves the completion dropped it.
    h.app->catalogs()["codex"] = std::make_shared<App::CatalogEntry>();
  }
  testing::writeText(h.trigger, "{}");
  ASSERT_TRUE(
      h.until([&](Locked& lock) { return str(h.login->View(lock), "status") == "success"; }));
  // Waited for separately because event sets the success state first and stores the account only
  // after reading it again.
  ASSERT_TRUE(h.until(
      [&](Locked&) { return h.app->accounts().get("codex").get("connected") == Value(true); }));
  Locked lock = h.app->lock();
  EXPECT_FALSE(h.login->Waiting(lock));
  EXPECT_FALSE(h.app->catalogs().contains("codex")) << "the catalog belongs to the old sign-in";
}

TEST(CodexLogin, AStartWhileACodeWaitsWithdrawsThatCodeFirst) {
  LoginHarness h;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.start());
  auto cancels = h.inbound("account/login/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  std::vector<Value> all = h.inbound();
  // Positions in the full request log. The expected order is start, cancel, start, so the second
  // start is the one to compare with the cancel.
  size_t cancelAt = 0, secondStartAt = 0, starts = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (str(all[i], "method") == "account/login/cancel") cancelAt = i;
    if (str(all[i], "method") == "account/login/start" && ++starts == 2) secondStartAt = i;
  }
  EXPECT_LT(cancelAt, secondStartAt) << "cancelled before the new code was asked for";
  EXPECT_TRUE(str(cancels[0].get("params"), "loginId").starts_with("login-"));
}

TEST(CodexLogin, CompletionsApplyOnlyToThisSignIn) {
  LoginHarness h;
  ASSERT_TRUE(h.start());
  Value waiting = h.view();
  // Baseline for the account reads. An unchanged count after the foreign completions shows that
  // event returned before its refresh, not merely that the view looks the same.
  size_t reads = h.inbound("account/read").size();
  // Another login's completion, of another value or another type: nothing changes, not
  // even the account view.
  for (const char* other :
       {R"({"loginId": "login-other", "success": true})", R"({"loginId": 7, "success": true})"}) {
    h.event("account/login/completed", json(other));
    EXPECT_TRUE(holds(h.view(), waiting)) << other;
  }
  EXPECT_EQ(h.inbound("account/read").size(), reads);

  // These params carry no loginId, so they apply whatever the state is, and the rows run in turn
  // on one harness, the later ones no longer waiting. An empty error is replaced by the general
  // text, while an error object is passed on as it came.
  struct Case {
    const char* params;
    const char* view;
  } cases[] = {
      {R"({"success": false, "error": ""})",
       R"({"status": "idle", "error": "로그인하지 못했습니다. 다시 시도해 주세요."})"},
      {R"({"success": false, "error": {"code": "denied"}})",
       R"({"status": "idle", "error": {"code": "denied"}})"},
      {R"({"success": true})", R"({"status": "success", "error": "<absent>"})"},
  };
  for (const Case& c : cases) {
    h.event("account/login/completed", json(c.params));
    EXPECT_TRUE(holds(h.view(), json(c.view))) << c.params;
  }
  EXPECT_GT(h.inbound("account/read").size(), reads) << "the account is read again";
}

TEST(CodexLogin, ACodeExpiresFifteenMinutesAfterItsStart) {
  ManualClock clock(fromMillis(1'800'000'000'000));
  // Installed before the harness, so the start time comes from the manual clock, and destroyed
  // after it.
  ScopedClock use(clock);
  LoginHarness h;
  ASSERT_TRUE(h.start());
  // Advances 900000 ms, exactly to the stored expiry. The comparison is strict, so the code is
  // still waiting here and lapses with the next millisecond.
  clock.advance(std::chrono::milliseconds(kCodexCodeLife));
  EXPECT_EQ(str(h.view(), "status"), "waiting");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(holds(h.view(), json(R"({"status": "idle",
      "error": "코드 유효 시간이 지났습니다. 다시 시작해 주세요.", "userCode": "<absent>"})")));
  EXPECT_TRUE(h.inbound("account/login/cancel").empty()) << "an expired code is not withdrawn";
}

TEST(CodexLogin, ACancelWhileIdleSendsNothingAndClearsTheError) {
  LoginHarness h;
  // A failed completion without an id is accepted while idle, which gives the test an error to
  // clear without starting a sign-in.
  h.event("account/login/completed", json(R"({"success": false})"));
  EXPECT_EQ(str(h.view(), "error"), kCodexSignInFailed);
  Value cancelled;
  {
    Locked lock = h.app->lock();
    cancelled = h.login->Cancel(lock);
  }
  // The exact text shows that nothing but the status is left after the cancel.
  EXPECT_EQ(stringify(cancelled), R"({"status":"idle"})");
  EXPECT_TRUE(h.inbound("account/login/cancel").empty());
}

TEST(CodexLogin, ADevicePageOffTheOfficialHostsIsWithdrawn) {
  for (const char* page : {"https://auth.openai.com.evil.test/device", "http://auth.openai.com/",
                           "https://user@auth.openai.com/device"}) {
    SCOPED_TRACE(page);
    // The fake hands out loginUrl as its device page. A new harness for each address keeps the
    // cancel count at one per row.
    LoginHarness h(stringify(Value::object({{"account", Value()}, {"loginUrl", page}})));
    auto started = h.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(started.error().Message, kCodexSignInFailed);
    // The reason goes to the caller of Start only; the stored state stays idle and carries no
    // error.
    EXPECT_EQ(stringify(h.view()), R"({"status":"idle"})");
    auto cancels = h.inbound("account/login/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(str(cancels[0].get("params"), "loginId").starts_with("login-"));
  }
}

TEST(CodexLogin, OnlyASignInBegunSignedOutIsWithdrawnWhenTheAccountConnects) {
  for (bool connectedAtStart : {false, true}) {
    SCOPED_TRACE(connectedAtStart);
    LoginHarness h;
    {
      Locked lock = h.app->lock();
      // Must come before the start, because Start records at that moment whether the account was
      // signed out.
      h.app->accounts().set("codex", Value::object({{"connected", connectedAtStart}}));
    }
    ASSERT_TRUE(h.start());
    {
      Locked lock = h.app->lock();
      h.app->accounts().set("codex", Value::object({{"connected", true}}));
      EXPECT_TRUE(h.codex->signingIn(lock));
      // Told through the driver, as the account refresh tells it.
      h.codex->accountRead(lock);
      // The flag doubles as the expectation: begun signed out, the sign-in is withdrawn with one
      // cancel; begun connected, it keeps waiting and sends none.
      EXPECT_EQ(h.login->Waiting(lock), connectedAtStart);
      EXPECT_EQ(h.codex->signingIn(lock), connectedAtStart);
    }
    EXPECT_EQ(h.inbound("account/login/cancel").size(), connectedAtStart ? 0u : 1u);
  }
}

}  // namespace
}  // namespace brevant::codextest
