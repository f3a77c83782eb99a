/*
 * Checks how an answer of the Claude program turns into an account view or a refusal: first the
 * bare query, then the query through the App, then the refresh that stores and publishes the view.
 * The fake program runs as a real process and takes its orders from FAKE_CLAUDE_* environment
 * variables, so these have to be set or cleared before a query starts. What the fake logged shows
 * the arguments and folder it was given. The naming of transcript folders is checked separately,
 * without a process or an App.
 */
#include "server/agents/claude_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/value.h"
#include "server/agents/claude_questions.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using testing::TempDir;

using testing::fakeClaude;
using testing::readLog;

// Written out in full, so a reworded message fails the table until the new text is repeated here.
constexpr std::string_view kStatusUnknown =
    "Claude 로그인 상태를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요.";
// Expected when the run itself is accepted but its output is no JSON object, even with exit code
// 1.
constexpr std::string_view kStatusUnreadable =
    "Claude 로그인 상태를 읽지 못했습니다. 잠시 후 다시 시도해 주세요.";
constexpr std::string_view kLoginRequired =
    "Claude 로그인이 만료되거나 해제되었습니다. 앱의 ‘Claude 다시 연결’을 눌러 기존 구독 계정으로 "
    "로그인한 뒤, 이 대화에서 다시 보내 주세요.";

// One run of the fake and its outcome. With an error given, plan, email and configDir are not
// compared.
struct AuthCase {
  const char* name;
  // Variables left out are unset for the case, which is different from setting them to "": the
  // second case needs empty texts reported, not the fake's defaults.
  std::map<std::string, std::string> env;  // the fake's FAKE_CLAUDE_* variables
  // The expected view (plan, email, configuration folder) or refusal.
  const char* plan;
  const char* email;
  const char* configDir;
  // Empty means that a view is expected.
  std::string_view error;
  // Chooses the expected error code: CLAUDE_LOGIN_REQUIRED when true, an empty code when false.
  bool loginRequired = false;
  // Setting it also skips the log check, since the fake does not run then.
  const char* program = nullptr;  // another program than the fake
  // The limit of the run: the default, except for the case that must run into it.
  Duration limit = std::chrono::seconds(15);
};

TEST(ClaudeAccount, AuthStatusTable) {
  TempDir tmp;
  testing::EnvGuard env;
  env.set("HOME", tmp.path());
  // Has to outlive the table, which keeps only the pointer from c_str(). HOME points at the same
  // folder, so a sign-in without a reported folder must give this path.
  const std::string defaultConfig = tmp.file(".claude");
  const AuthCase cases[] = {
      {"signed in",
       {{"FAKE_CLAUDE_AUTH", "signed-in"}, {"FAKE_CLAUDE_CONFIG_DIR", "/cfg/claude"}},
       "max",
       "dev@example.test",
       "/cfg/claude",
       {}},
      {"signed in without plan or folder",
       {{"FAKE_CLAUDE_PLAN", ""}, {"FAKE_CLAUDE_EMAIL", ""}},
       "구독",
       "",
       defaultConfig.c_str(),
       {}},
      {"signed out, exit code 1",
       {{"FAKE_CLAUDE_AUTH", "signed-out"}},
       "",
       "",
       "",
       kLoginRequired,
       true},
      {"signed in with an API key",
       {{"FAKE_CLAUDE_AUTH", "api-key"}},
       "",
       "",
       "",
       kLoginRequired,
       true},
      {"loggedIn as text",
       {{"FAKE_CLAUDE_AUTH", "custom"},
        {"FAKE_CLAUDE_AUTH_OUTPUT", R"({"loggedIn": "true", "authMethod": "claude.ai"})"}},
       "",
       "",
       "",
       kLoginRequired,
       true},
      {"exit code 1 without output", {{"FAKE_CLAUDE_AUTH", "silent"}}, "", "", "", kStatusUnknown},
      {"another exit code with a signed-in answer",
       {{"FAKE_CLAUDE_AUTH", "custom"},
        {"FAKE_CLAUDE_AUTH_OUTPUT", R"({"loggedIn": true, "authMethod": "claude.ai"})"},
        {"FAKE_CLAUDE_AUTH_EXIT", "2"}},
       "",
       "",
       "",
       kStatusUnknown},
      {"no JSON", {{"FAKE_CLAUDE_AUTH", "garbage"}}, "", "", "", kStatusUnreadable},
      {"JSON that is no object, exit code 1",
       {{"FAKE_CLAUDE_AUTH", "custom"},
        {"FAKE_CLAUDE_AUTH_OUTPUT", "[]"},
        {"FAKE_CLAUDE_AUTH_EXIT", "1"}},
       "",
       "",
       "",
       kStatusUnreadable},
      {"hangs past the limit",
       {{"FAKE_CLAUDE_AUTH", "hang"}},
       "",
       "",
       "",
       kStatusUnknown,
       false,
       nullptr,
       std::chrono::milliseconds(300)},
      {"program missing", {}, "", "", "", kStatusUnknown, false, "/nonexistent/claude"},
  };
  // Every variable a case may set belongs here; one left out would carry its value into the cases
  // after it.
  const char* variables[] = {
      "FAKE_CLAUDE_AUTH",  "FAKE_CLAUDE_AUTH_OUTPUT", "FAKE_CLAUDE_AUTH_EXIT", "FAKE_CLAUDE_PLAN",
      "FAKE_CLAUDE_EMAIL", "FAKE_CLAUDE_CONFIG_DIR",  "FAKE_CLAUDE_GATE"};
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : variables) env.unset(v);
    for (const auto& [name, value] : c.env) env.set(name, value);
    // All cases share this path, so the old log is removed to keep an earlier run from being read
    // as this one's.
    std::string log = tmp.file("auth.log");
    ::unlink(log.c_str());
    env.set("FAKE_CLAUDE_LOG", log);

    int unlockedRuns = 0;
    auto unlocked = [&](const std::function<void()>& work) {
      ++unlockedRuns;
      work();
    };
    // The call returning is what the case waits for: the hanging fake never ends on its
    // own, so only the run's limit can bring the answer back.
    auto got = claudeAccount(c.program ? c.program : fakeClaude(), tmp.path(), unlocked, c.limit);
    // Holds for the missing program too, because starting it is already part of the unlocked work.
    EXPECT_EQ(unlockedRuns, 1) << "the program runs with the lock released";

    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_TRUE(got->Connected);
      EXPECT_EQ(got->Plan, c.plan);
      EXPECT_EQ(got->Email, c.email);
      EXPECT_EQ(got->ConfigDirectory, c.configDir);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message, c.error);
      EXPECT_EQ(got.error().Code, c.loginRequired ? kClaudeLoginRequired : "");
      // Plain failures and required sign-ins share this kind; only the code tells them apart.
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    }
    // A run cut short may end before the fake has written its log.
    if (!c.program && c.limit == AuthCase{}.limit) {
      // The settings arguments come first, then the sub-command, in the given folder.
      auto entries = readLog(log);
      ASSERT_FALSE(entries.empty());
      std::vector<std::string> args;
      for (const Value& a : entries.front()["args"].asArray()) args.push_back(a.asString());
      std::vector<std::string> want = claudeSettings();
      want.push_back("auth");
      want.push_back("status");
      EXPECT_EQ(args, want);
      EXPECT_EQ(str(entries.front(), "cwd"), tmp.path());
    }
  }
}

// The App's own account query runs its configured program with the application lock
// released: the fake answers only after another thread has taken and left the lock.
TEST(ClaudeAccount, AppReleasesItsLockWhileTheProgramRuns) {
  TempDir tmp;
  Config cfg;
  cfg.DataDir = tmp.file("data");
  cfg.ClaudePath = fakeClaude();
  auto app = newApp(cfg);
  ASSERT_TRUE(app.has_value()) << app.error().Message;
  App& a = **app;
  testing::EnvGuard env;
  // Cleared so that the fake gives its default answer, a sign-in with the plan "max".
  for (const char* v : {"FAKE_CLAUDE_AUTH", "FAKE_CLAUDE_PLAN", "FAKE_CLAUDE_CONFIG_DIR"}) {
    env.unset(v);
  }
  std::string gate = tmp.file("gate");
  env.set("FAKE_CLAUDE_GATE", gate);
  env.set("FAKE_CLAUDE_LOG", tmp.file("app.log"));

  // Taken before the thread starts, so the gate can open only once the query lets go of the lock.
  // A query that kept it would leave the fake waiting until the time limit and come back as a
  // failure.
  Locked lock = a.lock();
  std::thread other([&] {
    std::lock_guard held(AppTestAccess::mutex(a));
    std::ofstream(gate) << "open";
  });
  auto got = claudeAccount(a, lock, tmp.path());
  EXPECT_TRUE(lock.owns_lock());
  // The thread may still be waiting for the mutex if the query failed early, so joining with the
  // lock held could hang. The result is asserted only after the join, because leaving the test
  // with a joinable thread would end the process.
  lock.unlock();
  other.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_TRUE(got->Connected);
  EXPECT_EQ(got->Plan, "max");
}

TEST(ClaudeProjectFolder, OneDashPerCharacter) {
  struct Case {
    std::string_view config, work, want;
  };
  // A character gives one dash however many bytes it has: in "/w/😀x" the two slashes and the
  // four-byte emoji give three dashes, hence "-w--x". A byte that is not valid UTF-8 also gives
  // one, so "\xff_" ends in two dashes.
  const Case cases[] = {
      {"/cfg", "C:\\coding\\가", "/cfg/projects/C--coding--"},
      {"/home/me/.claude", "/home/me/coding/my app",
       "/home/me/.claude/projects/-home-me-coding-my-app"},
      {"/cfg/", "/w/😀x", "/cfg/projects/-w--x"},
      {"/cfg", "/w/\xff_", "/cfg/projects/-w---"},
  };
  for (const Case& c : cases) EXPECT_EQ(claudeProjectFolder(c.config, c.work), c.want) << c.work;
}

using Fixture = fakes::ProgramsApp;

// Holds the lock only for the refresh itself; without a skill catalog, a changed view clears no
// skill lists.
void refresh(Fixture& f) {
  Locked lock = f.app->lock();
  refreshClaudeAccount(*f.app, lock, nullptr);
}

TEST(ClaudeAccount, TheRefreshStoresTheViewAndPublishesOnlyAChange) {
  Fixture f(false, fakeClaude());
  refresh(f);
  // The configuration folder is part of the account but not of the stored view.
  EXPECT_EQ(f.claudeView(), R"({"connected":true,"email":"dev@example.test","plan":"max"})");
  EXPECT_EQ(f.calls.count("schedule"), 1u);
  // The program is asked again, but the equal JSON text ends the update before anything is set or
  // published.
  refresh(f);
  EXPECT_EQ(f.calls.count("schedule"), 1u) << "the same view publishes nothing";
}

TEST(ClaudeAccount, AMissingProgramIsNotInstalledAndNeverASignInProblem) {
  Fixture f;
  refresh(f);
  Value view = parseObj(f.claudeView());
  EXPECT_EQ(view.get("connected"), Value(false));
  EXPECT_EQ(view.get("installed"), Value(false));
  EXPECT_TRUE(str(view, "error").starts_with("Claude" + std::string(kProgramNotInstalled)))
      << str(view, "error");
  // Every use of the program through the App says the same, rather than that the sign-in
  // could not be checked.
  Locked lock = f.app->lock();
  // Fails before any program is started, with the same problem the refresh stored.
  auto account = claudeAccount(*f.app, lock, "");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().Message, str(view, "error"));
}

TEST(ClaudeAccount, NothingIsStoredWhileStopping) {
  Fixture f;
  AppTestAccess::stopping(*f.app) = true;
  Locked lock = f.app->lock();
  // This view differs from the stored one, so only the stopping check can keep it out.
  updateClaudeAccount(*f.app, lock, Value::object({{"connected", true}}), nullptr);
  EXPECT_EQ(stringify(f.app->accounts().get("claude")), R"({"connected":false})");
  EXPECT_EQ(f.calls.count("schedule"), 0u);
}

}  // namespace
}  // namespace brevant
