/*
 * Drives the suggestion watcher against a real application with a manual clock and a scripted
 * quick answer, then checks the plain text functions it relies on directly. In the watcher tests,
 * a pass under the application lock may start a background guess, which calls the script and later
 * takes the lock again to store its line. Tests therefore release the lock before waiting for
 * guesses to end, and only then read what was asked or stored. Where overlap matters, signals hold
 * the scripted calls open so that the order of their endings is fixed.
 */
#include "server/flow/suggest.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "server/core/app.h"
#include "server/flow/texts.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::json;

// The time cases below count back from this instant: a turn ended at 09:08:00 is exactly 120
// seconds old, and one ended at 09:07:59 is 121.
const TimePoint kNow = *parseISO("2026-03-01T09:10:00Z");

// An application with one idle conversation whose completed turn ended 10 seconds ago, and
// a suggestion watcher whose quick answers a test scripts.
struct SuggestBench {
  SuggestBench() {
    app = testing::makeApp(testing::appConfig(dir));
    Locked lock = app->lock();
    app->accounts() = json(R"({"claude": {"connected": true}, "codex": {"connected": false}})");
    conversation = app->store().Create(lock, Value::object({{"provider", "claude"}}));
    assign(conversation, json(R"({
      "status": "idle",
      "workRuns": [{"id": "r1", "outcome": "completed", "endedAt": "2026-03-01T09:09:50Z"}],
      "messages": [
        {"id": "u0", "role": "user", "text": "반말로 써 줘", "at": "2026-03-01T09:00:00.000Z"},
        {"id": "u1", "role": "user", "text": "  로그인 화면을 고쳐 줘  ", "at": "2026-03-01T09:09:00.000Z"},
        {"id": "a1", "role": "assistant", "text": "고쳤습니다. 배포할까요?", "at": "2026-03-01T09:09:50.000Z"}
      ]})"));
    // The callback captures this bench by address and runs on a background task, so the bench must
    // stay in place and outlive every guess.
    watcher = std::make_unique<Suggestions>(
        *app,
        [this](const std::string& system, const std::string& prompt, Duration limit,
               std::stop_token cancel) -> Result<std::string> {
          // The index is taken under the same mutex as the pushes, so overlapping calls get
          // different numbers and call n finds its own entry in the vectors and its own signal.
          // The mutex is let go before the wait; otherwise `asked()` would block while a call is
          // held.
          size_t call = 0;
          {
            std::lock_guard held(mu);
            call = prompts.size();
            systems.push_back(system);
            prompts.push_back(prompt);
            limits.push_back(limit);
          }
          if (hold) {
            // Held until the test releases this call, or the watcher's close cancels it.
            while (!releases.at(call).waitFor(10ms)) {
              if (cancel.stop_requested()) return fail(std::string(kQuickNoAnswer));
            }
          }
          return answer;
        });
  }
  // The watcher must go first: its destructor waits for running guesses, and they use the mutex,
  // vectors and signals declared after it, which default destruction would end before it.
  ~SuggestBench() { watcher.reset(); }

  void watch() {
    Locked lock = app->lock();
    watcher->watch(lock);
  }
  // Waits for the guesses under way to end.
  bool settled() {
    // Must be called without the application lock, since a guess needs that lock to store its
    // line. After 30 seconds it gives false instead of hanging.
    return testing::eventually([&] { return watcher->running() == 0; }, 30s);
  }
  size_t asked() {
    std::lock_guard held(mu);
    return prompts.size();
  }
  // Gives "null" when nothing is stored. Keys come out sorted, so the expected strings put `after`
  // before `text` whatever order they were set in.
  std::string suggestion() {
    Locked lock = app->lock();
    return stringify(conversation.get("suggestion"));
  }
  // The conversation's agent answers once more.
  void newAnswer(const std::string& id) {
    // The work run is left as it was and the clock stands still, so the completed turn stays
    // inside its window and the new id alone makes another guess possible.
    Locked lock = app->lock();
    arr(conversation, "messages")
        .push(json(R"({"role": "assistant", "text": "또 고쳤습니다.", "id": ")" + id + "\"}"));
  }

  // The clock precedes the application so that it is still there while the application is being
  // destroyed.
  ManualClock clk{kNow};
  ScopedClock scoped{clk};
  testing::TempDir dir;
  std::unique_ptr<App> app;
  // Shares its object with the store, so a change made through it is what the next pass sees.
  // Change it with the lock held.
  Value conversation;
  std::unique_ptr<Suggestions> watcher;
  std::mutex mu;
  // Guarded by `mu`; the same index in `systems`, `prompts` and `limits` belongs to one call.
  // Tests index them directly only after the guesses have settled.
  std::vector<std::string> systems, prompts;
  std::vector<Duration> limits;
  Result<std::string> answer = std::string("응 배포해 줘");
  bool hold = false;  // set before the first watch
  std::array<Signal, 4> releases;
};

TEST(Suggestions, StoresTheGuessedLineAfterACompletedTurn) {
  SuggestBench b;
  b.watch();
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(b.suggestion(), R"({"after":"a1","text":"응 배포해 줘"})");
  ASSERT_EQ(b.asked(), 1u);
  EXPECT_EQ(b.systems[0], kSuggestSystemPrompt);
  EXPECT_EQ(b.limits[0], Duration(60s));
  // The earlier message is listed without the last request, which has its own section. That
  // request keeps its surrounding spaces here, unlike the trimmed earlier texts.
  EXPECT_EQ(b.prompts[0],
            "사용자가 전에 쓴 메시지(말투만 참고하고 내용은 쓰지 말 것):\n- 반말로 써 줘\n\n"
            "사용자의 마지막 요청:\n  로그인 화면을 고쳐 줘  \n\nAI의 답:\n고쳤습니다. 배포할까요?"
            "\n\n사용자가 이어서 입력창에 칠 메시지 한 줄:");
  // The answer has its suggestion: later changes start nothing.
  b.watch();
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(b.asked(), 1u);
}

TEST(Suggestions, StartsOnlyForAnIdleConversationWhoseCompletedTurnJustEnded) {
  struct Case {
    const char* name;
    const char* extra;  // keys set on the conversation
    bool starts;
  };
  // Each `extra` replaces whole top-level keys of the bench's conversation. The task cases sit on
  // the boundary of the request sent at 09:09:00.000: a running task started at that very instant
  // blocks the guess, and one started a millisecond earlier does not.
  const Case cases[] = {
      {"120 s", R"({"workRuns": [{"outcome": "completed", "endedAt": "2026-03-01T09:08:00Z"}]})",
       true},
      {"121 s", R"({"workRuns": [{"outcome": "completed", "endedAt": "2026-03-01T09:07:59Z"}]})",
       false},
      {"interrupted",
       R"({"workRuns": [{"outcome": "interrupted", "endedAt": "2026-03-01T09:09:59Z"}]})", false},
      {"no end", R"({"workRuns": [{"outcome": "completed"}]})", false},
      {"running", R"({"status": "running"})", false},
      {"agent", R"({"kind": "agent"})", false},
      {"archived", R"({"archivedAt": "2026-03-01T09:09:55Z"})", false},
      {"deleted", R"({"deletedAt": 1})", false},
      {"suggested", R"({"suggestion": {"text": "응", "after": "a1"}})", false},
      {"older suggestion", R"({"suggestion": {"text": "응", "after": "a0"}})", true},
      {"task since the request",
       R"({"backgroundTasks": [{"state": "running", "startedAt": "2026-03-01T09:09:00.000Z"}]})",
       false},
      {"task before the request",
       R"({"backgroundTasks": [{"state": "running", "startedAt": "2026-03-01T09:08:59.999Z"}]})",
       true},
      {"finished task",
       R"({"backgroundTasks": [{"state": "completed", "startedAt": "2026-03-01T09:09:30Z"}]})",
       true},
  };
  for (const Case& c : cases) {
    SuggestBench b;
    {
      Locked lock = b.app->lock();
      assign(b.conversation, json(c.extra));
    }
    b.watch();
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.asked(), c.starts ? 1u : 0u) << c.name;
  }
}

TEST(Suggestions, NothingStartsWithThePreferenceOffOrWithoutASignIn) {
  for (const char* setup : {"preference", "sign-in"}) {
    SuggestBench b;
    {
      Locked lock = b.app->lock();
      // A suggestion for an older answer does not itself prevent a guess, so the setup under test
      // is what stops it. It also shows that a skipped pass leaves the stored line in place.
      b.conversation.set("suggestion", json(R"({"text": "옛 제안", "after": "a0"})"));
      if (std::string_view(setup) == "preference") {
        b.app->store().Data.set("preferences", json(R"({"suggestions": false})"));
      } else {
        b.app->accounts() = json(R"({"claude": {"connected": false}})");
      }
    }
    b.watch();
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.asked(), 0u) << setup;
    EXPECT_EQ(b.suggestion(), R"({"after":"a0","text":"옛 제안"})") << setup;
  }
}

TEST(Suggestions, AFailingAnswerIsGuessedAtMostThreeTimes) {
  SuggestBench b;
  b.answer = std::unexpected(Problem{ErrorKind::Invalid, std::string(kQuickNoAnswer), ""});
  // Settling after each pass keeps the mark of a guess under way from hiding the limit: of ten
  // passes, the first three ask and the other seven start nothing.
  for (int i = 0; i < 10; ++i) {
    b.watch();
    ASSERT_TRUE(b.settled());
  }
  EXPECT_EQ(b.asked(), size_t(Suggestions::kMaxGuesses));
  EXPECT_EQ(b.suggestion(), "null");
  // A new answer gets guesses of its own.
  b.newAnswer("a2");
  b.watch();
  ASSERT_TRUE(b.settled());
  // The count belongs to the answer, not the conversation: three calls for a1 and one for a2 make
  // four.
  EXPECT_EQ(b.asked(), size_t(Suggestions::kMaxGuesses) + 1);
}

TEST(Suggestions, AGuessRunsOncePerAnswerAtATime) {
  SuggestBench b;
  b.hold = true;
  b.watch();
  // Waits until the call has really reached the script, so the next two passes run while the guess
  // is under way.
  ASSERT_TRUE(testing::eventually([&] { return b.asked() == 1; }, 30s));
  b.watch();
  b.watch();
  {
    // `suggesting` returns a reference into the watcher, so the lock is held for as long as the
    // map is read.
    Locked lock = b.app->lock();
    EXPECT_EQ(b.watcher->suggesting(lock).at(b.app->store().Sessions[0].get("id").asString()),
              "a1");
  }
  b.releases[0].fire();
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(b.asked(), 1u);
}

TEST(Suggestions, AnOlderGuessEndingLeavesTheNewerGuessMarked) {
  SuggestBench b;
  const std::string id = str(b.conversation, "id");
  b.hold = true;
  b.watch();
  // Waiting here before the next answer arrives ties signal 0 to the guess for a1 and signal 1 to
  // the one for a2.
  ASSERT_TRUE(testing::eventually([&] { return b.asked() == 1; }, 30s));
  // A new answer arrives while the first guess runs: its own guess starts.
  b.newAnswer("a2");
  b.watch();
  ASSERT_TRUE(testing::eventually([&] { return b.asked() == 2; }, 30s));
  // The older guess ends first: the newer one is still under way and keeps its mark, so
  // a change meanwhile starts no second guess for the newer answer.
  b.releases[0].fire();
  ASSERT_TRUE(testing::eventually([&] { return b.watcher->running() == 1; }, 30s));
  {
    Locked lock = b.app->lock();
    EXPECT_EQ(b.watcher->suggesting(lock).at(id), "a2");
  }
  b.watch();
  b.releases[1].fire();
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(b.asked(), 2u);
  // Declared after the bench, so the lock is released before the bench's destructor waits for the
  // watcher's tasks.
  Locked lock = b.app->lock();
  EXPECT_FALSE(b.watcher->suggesting(lock).contains(id));
  // The guess of the older answer stored nothing; the newer one did.
  EXPECT_EQ(str(obj(b.conversation, "suggestion"), "after"), "a2");
}

TEST(Suggestions, ThrowsAwayLinesThatAskAgainOrBorrowTheTitle) {
  struct Case {
    const char* answer;
    bool stored;
  };
  const Case cases[] = {
      {"로그인 화면을 고쳐 줘", false},  // the request again
      {"반말로 써 줘!", false},  // an earlier request
      {"다음 메시지로 배포를 요청합니다", false},
      {"응 배포해 줘", true},
  };
  for (const Case& c : cases) {
    SuggestBench b;
    b.answer = std::string(c.answer);
    b.watch();
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.suggestion() != "null", c.stored) << c.answer;
  }
  SuggestBench titled;
  {
    Locked lock = titled.app->lock();
    // Index 2 is a1, the answer being guessed from. Without the title, "배포해 줘" is a line the cases
    // above accept, so the title is what gets this one refused.
    arr(titled.conversation, "messages").at(2).set("text", "대표님, 고쳤습니다. 배포할까요?");
  }
  titled.answer = std::string("대표님 배포해 줘");
  titled.watch();
  ASSERT_TRUE(titled.settled());
  EXPECT_EQ(titled.suggestion(), "null");
}

TEST(Suggestions, CloseEndsAGuessUnderWayAndStoresNothing) {
  SuggestBench b;
  b.hold = true;
  b.watch();
  ASSERT_TRUE(testing::eventually([&] { return b.asked() == 1; }, 30s));
  {
    Locked lock = b.app->lock();
    // Signal 0 is never fired, so the held call can end only through the cancel that closing
    // requests.
    b.watcher->Close(lock);
  }
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(b.suggestion(), "null");
  // The answer has used one of its three guesses and has no suggestion, so it is the closing that
  // keeps this pass from starting another.
  b.watch();
  EXPECT_EQ(b.watcher->running(), 0u);
}

// The nearest user message decides the request even when its text is unusable: u2 holds a number,
// so the request is empty and does not fall back to "first". Newer assistant messages without an
// id or with an empty text are passed over, leaving a2.
TEST(LastExchange, IsTheNewestAnswerWithTextAndTheRequestBeforeIt) {
  Exchange e = lastExchange(json(R"({"messages": [
      {"id": "u1", "role": "user", "text": "first"},
      {"id": "a1", "role": "assistant", "text": "one"},
      {"id": "u2", "role": "user", "text": 5},
      {"id": "a2", "role": "assistant", "text": "two"},
      {"id": "t1", "role": "tool", "text": "ran"},
      {"role": "assistant", "text": "no id"},
      {"id": "a3", "role": "assistant", "text": ""}]})"));
  EXPECT_EQ(e.answerId, "a2");
  EXPECT_EQ(e.answer, "two");
  EXPECT_EQ(e.request, "");
  EXPECT_EQ(
      lastExchange(json(R"({"messages": [{"id": "u", "role": "user", "text": "x"}]})")).answerId,
      "");
}

TEST(RecentRequests, AreTheNewestNonBlankUserTextsTrimmedAndCut) {
  // 150 + 60 + 1 gives 211 characters, so a cut to the last 200 drops 11 of the leading letters
  // and leaves 139. The final Hangul syllable takes several bytes, which shows that characters are
  // counted.
  const std::string longText = std::string(150, 'a') + std::string(60, 'b') + "가";
  Value c = json(R"({"messages": [
      {"role": "user", "text": "one"},
      {"role": "user", "text": "   "},
      {"role": "assistant", "text": "answer"},
      {"role": "user", "text": "  two  "}]})");
  arr(c, "messages").push(Value::object({{"role", "user"}, {"text", longText}}));
  auto got = recentRequests(c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "two");
  EXPECT_EQ(got[1], "…" + std::string(139, 'a') + std::string(60, 'b') + "가");
  // Asking for more than there are gives what exists: four user messages less the blank one.
  EXPECT_EQ(recentRequests(c, 5).size(), 3u);
}

// Both texts are one character over their limits, 1500 for the request and 3000 for the answer, so
// exactly the leading Hangul syllable gives way to "…". With no earlier messages the list still
// prints one empty bullet.
TEST(SuggestPrompt, CutsTheRequestAndTheAnswerFromTheirEnd) {
  const std::string request = "가" + std::string(1500, 'r');
  const std::string answer = "나" + std::string(3000, 'a');
  EXPECT_EQ(suggestPrompt(request, answer, {}),
            "사용자가 전에 쓴 메시지(말투만 참고하고 내용은 쓰지 말 것):\n- \n\n"
            "사용자의 마지막 요청:\n…" +
                std::string(1500, 'r') + "\n\nAI의 답:\n…" + std::string(3000, 'a') +
                "\n\n사용자가 이어서 입력창에 칠 메시지 한 줄:");
}

TEST(SuggestionLine, TakesTheLastLineWithoutMarksAndQuotes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // List marks and nested quotes are peeled repeatedly, but a number goes only when it is at least
  // 1 and text follows it: "0. 그대로" and "1." stay whole. A line that ends in a colon, stands in
  // angle brackets or talks about the message or answer gives an empty string.
  const Case cases[] = {
      {"응 진행해 줘", "응 진행해 줘"},
      {"생각해 보면\n\n  테스트도 돌려 줘  \n\n", "테스트도 돌려 줘"},
      {"- * • > · 로그인했어", "로그인했어"},
      {"2. 테스트도 돌려 줘", "테스트도 돌려 줘"},
      {"3) 「배포해 줘」", "배포해 줘"},
      {"0. 그대로", "0. 그대로"},
      {"1.", "1."},
      {"\"‘“`'이거 왜 이런 거야?'`”’\"", "이거 왜 이런 거야?"},
      {"『좋아』", "좋아"},
      {"다음 중 하나:", ""},
      {"<사용자의 답>", ""},
      {"다음 메시지로 배포 요청", ""},
      {"이건 자연스러운 답", ""},
      {"\"\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(suggestionLine(c.text), c.want) << c.text;
  // 80 characters but more than 80 bytes: the line is kept, so the limit counts characters. One
  // more character and the whole line is refused, not shortened.
  const std::string eighty = std::string(79, 'a') + "가";
  EXPECT_EQ(suggestionLine(eighty), eighty);
  EXPECT_EQ(suggestionLine(eighty + "b"), "");
}

TEST(AsksAgain, FindsAClauseThatRepeatsMostOfAUserText) {
  struct Case {
    const char* line;
    std::vector<std::string> texts;
    bool want;
  };
  // One matching text is enough, wherever it stands in the list, and a short opening clause such
  // as "응," does not dilute the match. "TESTS please" matches despite its letter case and the
  // extra words in the longer text, so the overlap is measured against the clause.
  const Case cases[] = {
      {"로그인 화면 고쳐 줘", {"로그인 화면을 고쳐 줘"}, true},
      {"응, 로그인 화면 고쳐 줘", {"배포해", "로그인 화면을 고쳐 줘"}, true},
      {"응 배포해 줘", {"로그인 화면을 고쳐 줘"}, false},
      // Three characters make two pairs: never compared.
      {"고쳐줘", {"고쳐줘"}, false},
      {"고쳐 줘요", {"고쳐 줘요"}, true},
      {"TESTS please", {"run the tests please"}, true},
      {"좋아. 테스트 돌려", {"배포"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(asksAgain(c.line, c.texts), c.want) << c.line;
}

// A title in only one of the two texts is not borrowing: the user may choose it unprompted, and
// the answer may use it without the line repeating it.
TEST(BorrowsTitle, NeedsTheTitleInTheLineAndTheAnswer) {
  EXPECT_TRUE(borrowsTitle("대표님 진행해 줘", "대표님, 끝났습니다."));
  EXPECT_FALSE(borrowsTitle("대표님 진행해 줘", "끝났습니다."));
  EXPECT_FALSE(borrowsTitle("진행해 줘", "사장님, 끝났습니다."));
  EXPECT_TRUE(borrowsTitle("사용자님 확인", "사용자님께 알립니다"));
}

}  // namespace
}  // namespace brevant
