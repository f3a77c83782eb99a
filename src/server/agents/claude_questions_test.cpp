/*
 * Checks the one-shot questions end to end: the arguments, the environment, the order of sign-in
 * check and run, the errors and the lock. A fixture joins a real application to a recording
 * driver, which answers the sign-in check, and to a fake program, which logs its start and its
 * input. What the program received is read from that log, so a test can also show that it never
 * ran.
 */
#include "server/agents/claude_questions.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/agents/texts.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using fakes::CallLog;
using fakes::FakeDriver;
using testing::EnvGuard;
using testing::fakeClaude;
using testing::logEvents;
using testing::TempDir;

TEST(OneShotClaudeArgs, AreTheSettingsThenAToolFreePlainTextQuestion) {
  std::vector<std::string> want = claudeSettings();
  want.insert(want.end(), {"--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}", "--tools",
                           "", "--model", "haiku", "--no-session-persistence", "--system-prompt",
                           "Be \"short\".\n", "--print", "--output-format", "text"});
  EXPECT_EQ(oneShotClaudeArgs("haiku", "Be \"short\".\n"), want);
}

// An application whose Claude program is the fake, with a recording driver for the sign-in
// check; the questions go through the application's Claude questions.
struct AskFixture {
  // The driver is handed over to the application, which owns it from then on; the plain pointer is
  // kept so that a test can set its outcome and count its calls.
  AskFixture() {
    env.set("FAKE_CLAUDE_LOG", log);
    app = testing::makeApp(testing::appConfig(dir));
    auto made = std::make_unique<FakeDriver>(calls, "claude");
    driver = made.get();
    app->drivers().add(Provider::Claude, std::move(made));
    app->programPaths().claude = fakeClaude();
  }
  Result<std::string> ask(Duration limit = 60s) {
    return ClaudeQuestionRuns(*app).ask(dir.path(), "sonnet", "Judge.", "the prompt", limit, {});
  }
  // The order of the members counts: `log` is made from `dir`, and `app` is destroyed before the
  // call log, the environment and the folder declared ahead of it.
  TempDir dir;
  std::string log = dir.file("claude.log");
  EnvGuard env;
  CallLog calls;
  std::unique_ptr<App> app;
  FakeDriver* driver = nullptr;
};

TEST(AskClaude, RunsInTheFolderWithoutVendorKeysAndAnswersThePrintedTextAsItCame) {
  AskFixture f;
  f.env.set("ANTHROPIC_API_KEY", "sk-secret");
  f.env.set("ANTHROPIC_BASE_URL", "https://elsewhere.example");
  f.env.set("FAKE_CLAUDE_PRINT", R"({"answer": "  the answer\n"})");
  auto answer = f.ask();
  ASSERT_TRUE(answer) << answer.error().Message;
  // The spaces in front and the line feed at the end survive. White space decides only whether
  // there is an answer, it is not trimmed from one.
  EXPECT_EQ(*answer, "  the answer\n");
  ASSERT_EQ(f.driver->count("checkSignIn"), 1u);
  // The sign-in is checked for the same folder the program then runs in.
  EXPECT_EQ(f.driver->calls[0].text, f.dir.path());
  auto start = logEvents(f.log, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(str(start[0], "cwd"), f.dir.path());
  EXPECT_FALSE(start[0].get("env").contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(start[0].get("env").contains("ANTHROPIC_BASE_URL"));
  std::vector<std::string> args;
  for (const Value& a : start[0].get("args").asArray()) args.push_back(a.asString());
  EXPECT_EQ(args, oneShotClaudeArgs("sonnet", "Judge."));
  EXPECT_EQ(str(logEvents(f.log, "stdin")[0], "text"), "the prompt");
}

TEST(AskClaude, FailedRunsGiveTheirErrors) {
  struct Case {
    const char* rule;
    std::string_view error;
  };
  // Text printed before a failing exit is dropped, not passed on as an answer. The third rule
  // prints 16 characters 327680 times, 5242880 in all, which is more than a run may print.
  const Case cases[] = {
      {R"({"answer": "half an answer", "exit": 1})", kClaudeNoAnswer},
      {R"({"answer": " \n\t "})", kClaudeNoAnswer},
      {R"({"answer": "0123456789abcdef", "repeat": 327680})", kClaudeNoAnswer},
      {R"({"hang": true})", kClaudeLate},
  };
  for (const Case& c : cases) {
    AskFixture f;
    f.env.set("FAKE_CLAUDE_PRINT", c.rule);
    // Only the hanging run gets a short limit. The others have 60 seconds, so a slow machine can't
    // turn their error into a late one.
    auto answer =
        f.ask(std::string_view(c.rule).find("hang") != std::string_view::npos ? 500ms : 60s);
    ASSERT_FALSE(answer) << c.rule;
    EXPECT_EQ(answer.error().Message, c.error) << c.rule;
  }
}

TEST(AskClaude, ASignInErrorIsAnsweredUnchangedAndNothingRuns) {
  AskFixture f;
  f.driver->outcome["checkSignIn"] = FakeDriver::Outcome::Error;
  f.driver->error = Problem{ErrorKind::Invalid, "Claude에 다시 로그인해 주세요.", "SIGN_IN"};
  auto answer = f.ask();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message, "Claude에 다시 로그인해 주세요.");
  EXPECT_EQ(answer.error().Code, "SIGN_IN");
  // The check comes before the run, so its failure leaves no start in the log.
  EXPECT_TRUE(logEvents(f.log, "start").empty());
}

TEST(AskClaude, TheLockIsFreeWhileTheProgramRuns) {
  AskFixture f;
  const std::string gate = f.dir.file("gate");
  f.env.set("FAKE_CLAUDE_GATE", gate);
  std::optional<Result<std::string>> answer;
  // The call blocks until the program ends, so it needs a thread of its own while the test probes
  // the lock.
  std::thread asker([&] { answer.emplace(f.ask()); });
  // The logged input shows that the sign-in check is over and the run under way. Probing earlier
  // could meet the lock while it is rightly held for that check.
  ASSERT_TRUE(testing::eventually([&] { return !logEvents(f.log, "stdin").empty(); }, 30s));
  // The fake holds the run until the gate appears: meanwhile another caller gets the lock.
  EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*f.app)));
  { std::ofstream(gate) << "go"; }
  // The thread writes `answer` without a lock, so it may be read only after the join.
  asker.join();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().Message : "no answer");
  EXPECT_EQ(**answer, "fake answer");
}

}  // namespace
}  // namespace brevant
