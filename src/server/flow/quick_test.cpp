/*
 * Tests quick answers and translation from the program run up to the stored record. The
 * QuickAnswer tests start fake agent programs, steer them through environment variables and read
 * back what they logged. The language check and the retry are tested without programs, on plain
 * texts and scripted answers. The TranslateMessage tests pass their own callback in place of a
 * run, which also lets them look at the lock or change the record while a translation is being
 * made.
 */
#include "server/flow/quick.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "server/core/app.h"
#include "server/core/one_shot.h"
#include "server/flow/texts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::logEvents;
using testing::testTools;

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.asArray()) out.push_back(v.asString());
  return out;
}

// An application whose agent programs are the fakes, signed in as a test says.
struct QuickFixture {
  // The sign-ins go straight into the accounts, so each test chooses which program quickAnswer
  // will pick. The log paths are already set here, as member initializers run before the
  // constructor body.
  QuickFixture(bool claude, bool codex) {
    app = testing::makeApp(testing::appConfig(dir));
    app->programPaths().claude = testTools() + "/fakes/fake-claude";
    app->programPaths().codex = testTools() + "/fakes/fake-codex";
    app->accounts() = Value::object({{"claude", Value::object({{"connected", claude}})},
                                     {"codex", Value::object({{"connected", codex}})}});
    env.set("FAKE_CLAUDE_LOG", claudeLog);
    env.set("FAKE_CODEX_LOG", codexLog);
  }
  Result<std::string> ask(const std::string& prompt = "the prompt", Duration limit = 60s) {
    return quickAnswer(*app, questions, "Be brief.", prompt, limit);
  }
  std::string quickFolder() const { return app->cfg().DataDir + "/quick"; }

  // The directory comes first because the log paths below are made from it in declaration order.
  // It is also destroyed last, after the application that keeps its data in it.
  testing::TempDir dir;
  EnvGuard env;
  std::string claudeLog = dir.file("claude.log");
  std::string codexLog = dir.file("codex.log");
  fakes::ProgramQuestions questions;
  std::unique_ptr<App> app;
};

// Runs all four combinations of sign-ins. With both signed in, only Claude may start; with
// neither, no program may start at all.
TEST(QuickAnswer, UsesClaudeWhenSignedInElseCodexElseNothing) {
  struct Case {
    bool claude, codex;
    const char* program;  // "" for none
  };
  const Case cases[] = {
      {true, true, "claude"}, {true, false, "claude"}, {false, true, "codex"}, {false, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.claude ? " claude" : "") + (c.codex ? " codex" : ""));
    QuickFixture f(c.claude, c.codex);
    // Both keys are put into the parent environment so that the checks on the logged environment
    // below prove they are taken out for the child.
    f.env.set("OPENAI_API_KEY", "sk-openai");
    f.env.set("ANTHROPIC_API_KEY", "sk-anthropic");
    // The answers carry white space around them, and the expected texts do not, so each program's
    // path is shown to trim.
    f.env.set("FAKE_CLAUDE_PRINT", R"({"answer": "\n  claude says  \n"})");
    f.env.set("FAKE_CODEX_EXEC", R"({"answer": " codex says\n"})");
    auto answer = f.ask();
    auto claudeRuns = logEvents(f.claudeLog, "start");
    auto codexRuns = logEvents(f.codexLog, "start");
    if (std::string_view(c.program).empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Message, kNoQuickAI);
      EXPECT_TRUE(claudeRuns.empty());
      EXPECT_TRUE(codexRuns.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().Message;
    const bool claude = std::string_view(c.program) == "claude";
    EXPECT_EQ(*answer, claude ? "claude says" : "codex says");
    ASSERT_EQ(claudeRuns.size(), claude ? 1u : 0u);
    ASSERT_EQ(codexRuns.size(), claude ? 0u : 1u);
    const Value& start = claude ? claudeRuns[0] : codexRuns[0];
    EXPECT_EQ(str(start, "cwd"), f.quickFolder());
    EXPECT_FALSE(start.get("env").contains("OPENAI_API_KEY"));
    EXPECT_FALSE(start.get("env").contains("ANTHROPIC_API_KEY"));
    struct stat st {};
    ASSERT_EQ(::stat(f.quickFolder().c_str(), &st), 0);
    // The folder does not exist before the run, so these are the rights it was created with: open
    // to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string input = str(logEvents(claude ? f.claudeLog : f.codexLog, "stdin")[0], "text");
    if (claude) {
      EXPECT_EQ(texts(start.get("args")), f.questions.args("haiku", "Be brief."));
      EXPECT_EQ(input, "the prompt");
      continue;
    }
    std::vector<std::string> args = texts(start.get("args"));
    // The answer path is the argument after "-o", at index 11 of 13. It holds a random part, so it
    // is kept aside and replaced by a fixed word before the whole list is compared.
    ASSERT_EQ(args.size(), 13u);
    const std::string file = args[11];
    args[11] = "<file>";
    EXPECT_EQ(args, (std::vector<std::string>{
                        "exec", "--ephemeral", "--skip-git-repo-check", "--ignore-user-config",
                        "--sandbox", "read-only", "--color", "never", "-c",
                        "model_reasoning_effort=\"low\"", "-o", "<file>", "-"}));
    EXPECT_EQ(dirName(file), f.quickFolder());
    // "answer-" has 7 characters and ".txt" has 4, which leaves 8 for the random part of the 19.
    EXPECT_TRUE(baseName(file).starts_with("answer-") && baseName(file).ends_with(".txt") &&
                baseName(file).size() == 19)
        << file;
    EXPECT_FALSE(testing::exists(file));
    EXPECT_EQ(input, "Be brief.\n\nthe prompt");
  }
}

// An answer printed before a non-zero exit does not count, nor does one of white space alone or
// one over the output cap; the last is 16 characters 327680 times, or 5242880 bytes.
TEST(QuickAnswer, ClaudeFailuresGiveTheirErrors) {
  struct Case {
    const char* rule;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"answer": "half", "exit": 1})", kQuickNoAnswer},
      {R"({"answer": "  \n\t\n"})", kQuickNoAnswer},
      {R"({"answer": "0123456789abcdef", "repeat": 327680})", kQuickNoAnswer},  // 5 MiB
  };
  for (const Case& c : cases) {
    // Codex is signed in as well, yet a failed Claude run is final: the error comes back without a
    // second program being tried.
    QuickFixture f(true, true);
    f.env.set("FAKE_CLAUDE_PRINT", c.rule);
    auto answer = f.ask();
    ASSERT_FALSE(answer) << c.rule;
    EXPECT_EQ(answer.error().Message, c.error) << c.rule;
  }
}

// A limit that passes before the fake could start its grandchild shows nothing about the
// group, so such a run is made again with a longer limit.
TEST(QuickAnswer, TheLimitEndsTheWholeProcessGroup) {
  // The callback returns false to ask for another try with a longer limit and true when it is
  // done, whether its checks held or not.
  EXPECT_TRUE(testing::withGrowingLimit(500ms, 60s, [](std::chrono::milliseconds limit) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    QuickFixture f(true, false);
    f.env.set("FAKE_CLAUDE_PRINT", R"({"grandchild": true, "hang": true})");
    auto answer = f.ask("prompt", limit);
    EXPECT_FALSE(answer);
    if (answer) return true;
    EXPECT_EQ(answer.error().Message, kQuickLate);
    auto child = logEvents(f.claudeLog, "grandchild");
    // No grandchild was started in time, so this try cannot show whether one would have been
    // ended.
    if (child.empty()) return false;
    EXPECT_EQ(child.size(), 1u);
    const pid_t pid = static_cast<pid_t>(child[0].get("pid").asNumber());
    // Signal 0 only probes the process, and ESRCH means that it no longer exists. The check is
    // repeated because the process may take a moment to disappear after the run has returned.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
    return true;
  })) << "no run started its grandchild before the limit";
}

// Covers success, a failed exit after writing, a blank answer and a file over the cap. Each leaves
// quickAnswer at a different return, and the file has to be gone after all of them.
TEST(QuickAnswer, TheCodexAnswerFileIsGoneOnEveryWayOut) {
  struct Case {
    const char* rule;
    Duration limit;
    std::string_view error;  // empty: an answer
  };
  const Case cases[] = {
      {R"({"answer": "fine"})", 60s, ""},
      {R"({"answer": "written, then failed", "exit": 1})", 60s, kQuickNoAnswer},
      {R"({"answer": "   "})", 60s, kQuickNoAnswer},
      {R"({"answer": "0123456789abcdef", "repeat": 327680})", 60s, kQuickNoAnswer},
  };
  for (const Case& c : cases) {
    QuickFixture f(false, true);
    f.env.set("FAKE_CODEX_EXEC", c.rule);
    auto answer = f.ask("prompt", c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.rule;
    } else {
      ASSERT_FALSE(answer) << c.rule;
      EXPECT_EQ(answer.error().Message, c.error) << c.rule;
    }
    // Listing the whole folder needs no knowledge of the random file name and would also show any
    // other leftover.
    EXPECT_EQ(testing::listNames(f.quickFolder()), std::vector<std::string>{}) << c.rule;
  }
}

// A run the limit cuts after its answer file was written leaves no file either. A limit that
// passes before the fake wrote the file shows less, so such a run is made again with a
// longer limit.
TEST(QuickAnswer, TheCodexAnswerFileIsGoneWhenTheLimitCutsARunThatWroteIt) {
  EXPECT_TRUE(testing::withGrowingLimit(500ms, 60s, [](std::chrono::milliseconds limit) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    QuickFixture f(false, true);
    f.env.set("FAKE_CODEX_EXEC", R"({"answer": "written, then hung", "hang": true})");
    auto answer = f.ask("prompt", limit);
    EXPECT_FALSE(answer);
    if (answer) return true;
    EXPECT_EQ(answer.error().Message, kQuickLate);
    EXPECT_EQ(testing::listNames(f.quickFolder()), std::vector<std::string>{});
    // Only a run that logged its answer had a file to remove; without that event the empty folder
    // proves nothing and the run is repeated.
    return !logEvents(f.codexLog, "answered").empty();
  })) << "no run wrote its answer file before the limit";
}

// The fake puts a link at the answer path. Reading must fail rather than return the text behind
// the link, and the clean-up must remove the link while its target stays as it was.
TEST(QuickAnswer, ACodexAnswerFileThatIsALinkIsNotFollowed) {
  QuickFixture f(false, true);
  const std::string secret = f.dir.file("secret.txt");
  { std::ofstream(secret) << "the user's secret"; }
  // The rule is built as a value and then turned into JSON, so the path is quoted correctly
  // whatever characters it holds.
  f.env.set("FAKE_CODEX_EXEC", stringify(Value::object({{"link", secret}})));
  auto answer = f.ask();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message, kQuickNoAnswer);
  EXPECT_EQ(testing::readText(secret), "the user's secret");
  EXPECT_EQ(testing::listNames(f.quickFolder()), std::vector<std::string>{});
}

// The prompt is full of characters a shell would act on, plus line breaks and an empty line. It
// has no white space at either end, so trimming leaves the echoed answer equal to it.
TEST(QuickAnswer, TheTextArrivesByteForByte) {
  const std::string prompt = "$(touch pwned) `id` 'one' \"two\" \\n;|&\nline two\n\nline four";
  for (bool claude : {true, false}) {
    QuickFixture f(claude, !claude);
    // The fake replaces {input} with what it read, so the Claude case checks the way in and the
    // way back.
    f.env.set("FAKE_CLAUDE_PRINT", R"({"answer": "{input}"})");
    f.env.set("FAKE_CODEX_EXEC", R"({"answer": "ok"})");
    auto answer = f.ask(prompt);
    ASSERT_TRUE(answer) << answer.error().Message;
    const auto in = logEvents(claude ? f.claudeLog : f.codexLog, "stdin");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(str(in[0], "text"), claude ? prompt : "Be brief.\n\n" + prompt);
    if (claude) {
      EXPECT_EQ(*answer, prompt);
    }
    // The program runs in the quick folder, so a shell carrying out the touch command would have
    // left its file there.
    EXPECT_FALSE(testing::exists(f.quickFolder() + "/pwned"));
  }
}

// The fake waits for the gate file, which holds the run open for as long as the test needs to look
// at the lock.
TEST(QuickAnswer, TheLockIsFreeWhileARunIsHeld) {
  QuickFixture f(true, false);
  const std::string gate = f.dir.file("gate");
  f.env.set("FAKE_CLAUDE_GATE", gate);
  std::optional<Result<std::string>> answer;
  std::thread asker([&] { answer.emplace(f.ask()); });
  // Once the question has been read, quickAnswer is past its own short use of the lock and inside
  // the run.
  ASSERT_TRUE(testing::eventually([&] { return !logEvents(f.claudeLog, "stdin").empty(); }, 30s));
  EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*f.app)));
  { std::ofstream(gate) << "go"; }
  asker.join();
  // Checks first that the thread stored a result and then that the result is an answer.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "fake answer");
}

// A cancelled run reports kQuickNoAnswer, not kQuickLate, which also shows that the limit of 0s
// passed here did not count as run out.
TEST(QuickAnswer, ACancelEndsTheRun) {
  QuickFixture f(true, false);
  f.env.set("FAKE_CLAUDE_PRINT", R"({"hang": true})");
  std::stop_source stop;
  // The cancel comes once the fake has read its question, so it ends a run that is under way.
  bool running = false;
  std::thread canceller([&] {
    running = testing::eventually([&] { return !logEvents(f.claudeLog, "stdin").empty(); }, 60s);
    stop.request_stop();
  });
  auto answer = quickAnswer(*f.app, f.questions, "system", "prompt", 0s, stop.get_token());
  // Joining comes before the flag is read: it is a plain bool written by the other thread.
  canceller.join();
  EXPECT_TRUE(running) << "the fake never read its question";
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message, kQuickNoAnswer);
}

std::string letters(int n, char c = 'a') { return std::string(static_cast<size_t>(n), c); }

// Goes through both conditions and the parts left out of the count. The first rows stand on either
// side of the 60 letters, and the next ones add letters to reach the share of syllables.
TEST(MostlyNotKorean, CountsProseLettersOnly) {
  const std::string hangul20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "한";
    return s;
  }();
  struct Case {
    std::string text;
    bool want;
  };
  // The rows with code, an address or paths hold over 100 letters in all but leave only about ten
  // in the prose. In the path row the C before the colon is no part of a match, so 11 letters
  // count.
  const Case cases[] = {
      {letters(59), false},
      {letters(60), true},
      {letters(30) + " " + letters(30, 'Z'), true},
      // 20 syllables of 80 counted letters are exactly a quarter: not under it.
      {letters(60) + hangul20, false},
      {letters(61) + hangul20, true},
      {"```\n" + letters(100) + "\n```\n" + letters(10), false},
      {"`" + letters(100) + "` " + letters(10), false},
      {"see https://example.com/" + letters(100) + " " + letters(10), false},
      {"src/" + letters(100) + ".cpp C:\\work\\" + letters(50) + " " + letters(10), false},
      {"```\n" + letters(200) + "\n```\n이 코드를 실행하면 됩니다.", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mostlyNotKorean(c.text), c.want) << c.text;
}

// The scripted answers are handed out in order, and each case states how many asks it may take. An
// error ends the loop at once, on the first ask as well as on the second.
TEST(IntoKorean, RetriesOnceWithTheFirmerPromptForAForeignSource) {
  const std::string english =
      "This is an English reply with plenty of letters in it, well over "
      "sixty of them.";
  const std::string stillEnglish =
      "Still English, with well more than sixty ASCII letters in this "
      "answer text.";
  struct Case {
    std::string source;
    std::vector<Result<std::string>> answers;
    Result<std::string> want;
    size_t asks;
  };
  const Problem late{ErrorKind::Invalid, std::string(kQuickLate), ""};
  const Case cases[] = {
      {english, {std::string("번역했습니다.")}, std::string("번역했습니다."), 1},
      {english,
       {stillEnglish, std::string("이번에는 한국어입니다.")},
       std::string("이번에는 한국어입니다."),
       2},
      {english,
       {stillEnglish, stillEnglish},
       std::unexpected(Problem{ErrorKind::Invalid, std::string(kNotIntoKorean), ""}),
       2},
      // A Korean (or short) source takes any answer.
      {"이미 한국어인 답입니다.", {stillEnglish}, stillEnglish, 1},
      {english, {std::unexpected(late)}, std::unexpected(late), 1},
      {english, {stillEnglish, std::unexpected(late)}, std::unexpected(late), 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> systems;
    auto got = intoKorean(c.source, [&](const std::string& system) {
      systems.push_back(system);
      // at() throws when intoKorean asks more often than the case has answers, so an extra ask
      // cannot go unnoticed.
      return c.answers.at(systems.size() - 1);
    });
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.source;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message, c.want.error().Message);
    }
    ASSERT_EQ(systems.size(), c.asks);
    // The first system prompt must end without the firmer sentence; the second must be the first
    // with that sentence added.
    EXPECT_TRUE(systems[0].ends_with("Output only the translation."));
    if (c.asks == 2) {
      EXPECT_TRUE(systems[1].starts_with(systems[0] + " Write it in Korean (한국어)"));
    }
  }
}

// A conversation with one user and two assistant messages.
struct TranslateFixture {
  // The messages are set through the same record that the store created. The tests rely on this
  // sharing: translateMessage finds the message again through the store, and the tests read the
  // result through `conversation`.
  TranslateFixture() {
    app = testing::makeApp(testing::appConfig(dir));
    Locked lock = app->lock();
    conversation = app->store().Create(lock, Value::object({{"provider", "claude"}}));
    conversation.set(
        "messages",
        Value::array({Value::object({{"id", "u1"}, {"role", "user"}, {"text", "hi"}}),
                      Value::object({{"id", "a1"}, {"role", "assistant"}, {"text", source}}),
                      Value::object({{"id", "a2"}, {"role", "assistant"}, {"text", "  "}})}));
  }
  // Holds the lock on entry, as translateMessage demands. It is released while the callback runs,
  // so a callback may take it.
  Result<std::string> translate(const std::string& id, const QuickAsk& ask) {
    Locked lock = app->lock();
    return translateMessage(*app, lock, conversation, id, ask);
  }
  Value message(const std::string& id) {
    Locked lock = app->lock();
    // The clone is made under the lock and can be read after it is released, without later changes
    // showing in it.
    return messageByID(conversation, id).clone();
  }

  testing::TempDir dir;
  std::unique_ptr<App> app;
  Value conversation;
  // Has 54 ASCII letters, below the 60 that make a text foreign, so in these tests intoKorean
  // accepts any first answer.
  std::string source = "Done. I changed the parser and ran the tests; everything passes now.";
};

// An unknown id and a user message give the same error; a blank assistant text has its own. All
// are refused before the callback could run.
TEST(TranslateMessage, RefusesWhatIsNoAnswerWithText) {
  struct Case {
    std::string id;
    std::string_view error;
  };
  const Case cases[] = {
      {"missing", kNoAnswerToTranslate}, {"u1", kNoAnswerToTranslate}, {"a2", kNothingToTranslate}};
  TranslateFixture f;
  for (const Case& c : cases) {
    auto got = f.translate(c.id, [](const std::string&, const std::string&, Duration) {
      ADD_FAILURE() << "nothing runs";
      return Result<std::string>("x");
    });
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(got.error().Message, c.error);
  }
}

// The second call is served from the stored text, so the counter stays at 1.
TEST(TranslateMessage, StoresTheTranslationAndReusesItWithoutARun) {
  TranslateFixture f;
  int runs = 0;
  QuickAsk ask = [&](const std::string&, const std::string& prompt, Duration limit) {
    ++runs;
    EXPECT_EQ(prompt, f.source);
    EXPECT_EQ(limit, Duration(180s));
    // The lock is released during the run.
    EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*f.app)));
    return Result<std::string>("완료했습니다. 파서를 고치고 테스트를 돌렸습니다.");
  };
  auto first = f.translate("a1", ask);
  ASSERT_TRUE(first);
  EXPECT_EQ(str(f.message("a1"), "korean"), *first);
  auto second = f.translate("a1", ask);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(runs, 1);
}

TEST(TranslateMessage, AStoredTranslationThatIsNotKoreanIsMadeAgain) {
  TranslateFixture f;
  {
    Locked lock = f.app->lock();
    // The source is stored twice over because once is too short for the check: 54 letters pass as
    // acceptable, while 108 without a syllable are judged not Korean.
    messageByID(f.conversation, "a1").set("korean", f.source + " " + f.source);
  }
  auto got = f.translate("a1", [](const std::string&, const std::string&, Duration) {
    return Result<std::string>("새 번역");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(str(f.message("a1"), "korean"), "새 번역");
}

// The callback changes the text in the middle of the translation, as a reply still being written
// would. The comparison with the copied source then fails, and the caller gets a translation that
// the record does not keep.
TEST(TranslateMessage, ATextThatGrewMeanwhileIsAnsweredButNotStored) {
  TranslateFixture f;
  auto got = f.translate("a1", [&](const std::string&, const std::string&, Duration) {
    Locked lock = f.app->lock();
    messageByID(f.conversation, "a1").set("text", f.source + " And one more thing.");
    return Result<std::string>("번역");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "번역");
  EXPECT_FALSE(f.message("a1").contains("korean"));
}

// The error passes through intoKorean unchanged, and translateMessage returns before it touches
// the record.
TEST(TranslateMessage, AFailureStoresNothing) {
  TranslateFixture f;
  auto got = f.translate("a1", [](const std::string&, const std::string&, Duration) {
    return Result<std::string>(std::unexpected(errNoQuickAI()));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, kNoQuickAI);
  EXPECT_FALSE(f.message("a1").contains("korean"));
}

}  // namespace
}  // namespace brevant
