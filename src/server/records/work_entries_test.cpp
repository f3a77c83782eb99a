#include "server/records/work_entries.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::json;

// The text repeated n times (Hangul syllables are one UTF-16 unit each and no secret).
std::string times(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// ---- maskSecrets ----

TEST(MaskSecrets, HidesSecretsAndKeepsOrdinaryText) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACDx\n"
      "-----END OPENSSH PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string text;
    std::string secret;  // must not survive
  };
  const std::vector<Case> masked = {
      {"anthropic key", "키 sk-ant-api03-Ab3dEf6hIj9kLm2nOp5q 를 썼다", "Ab3dEf6hIj9kLm2nOp5q"},
      {"openai project key", "sk-proj-AbCdEfGhIjKlMnOpQr12 확인", "AbCdEfGhIjKlMnOpQr12"},
      {"github token", "ghp_0123456789abcdefghijABCD", "0123456789abcdefghij"},
      {"github fine-grained token",
       "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX",
       "abcdefghijklmnopqrstuvwxyz"},
      {"aws key id", "AKIAIOSFODNN7EXAMPLE 사용", "IOSFODNN7EXAMPLE"},
      {"slack token", "xoxb-1234567890-abcdefghij", "1234567890-abcdefghij"},
      {"bearer token", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
       "abcdefghijklmnopqrstuvwxyz012345"},
      {"bearer jwt",
       "Authorization: Bearer "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"private key block", "키:\n" + pem + "\n끝", "QyNTUxOQAAACDx"},
      {"private key cut short", pem.substr(0, pem.find("-----END")), "QyNTUxOQAAACDx"},
      {"address with password", "https://u:pw@host/x", ":pw@"},
      {"database address", "postgres://admin:hunter2@db/x", "hunter2"},
      {"env api key", "ANTHROPIC_API_KEY=sk-ant-zz", "sk-ant-zz"},
      {"env password", "DB_PASSWORD=hunter2", "hunter2"},
      {"env secret key", "SECRET_KEY=s3cr3tvalue", "s3cr3tvalue"},
      {"env signing key in a sentence", "설정 JWT_SIGNING_KEY=abc123 추가", "abc123"},
      {"exported token", "export GITHUB_TOKEN=gho_short", "gho_short"},
      {"labelled password", "password: hunter2", "hunter2"},
      {"label at a word's end", "mytoken=abc", "abc"},
  };
  for (const Case& c : masked) {
    std::string out = maskSecrets(c.text);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("[가림]"), std::string::npos) << c.name << ": " << out;
  }

  const std::vector<std::string> kept = {
      "토큰 수를 줄였습니다",
      "Bearer 토큰 인증을 붙였습니다",
      "max_tokens 512",
      "MAX_TOKENS=512",
      "KEYBOARD_LAYOUT=us",
      "password reset 화면",
      "src/auth/token_store.go",
      "커밋 3f9a2c1 에서",
      "https://example.com:8080/docs",
      "kim@example.com 으로 보냈습니다",
  };
  for (const std::string& text : kept) EXPECT_EQ(maskSecrets(text), text);
}

TEST(MaskSecrets, KeepsTheLabelAndSeparator) {
  EXPECT_EQ(maskSecrets("password: hunter2 끝"), "password: [가림] 끝");
  EXPECT_EQ(maskSecrets("https://u:pw@host"), "https://u:[가림]@host");
  EXPECT_EQ(maskSecrets("export GITHUB_TOKEN=abc"), "export GITHUB_TOKEN=[가림]");
}

// A cut that falls inside a key must not leave the key's start behind: masking comes first.
TEST(CleanSummary, FoldsWhiteSpaceMasksThenCuts) {
  EXPECT_EQ(cleanSummary("  첫 줄\n\n둘째  줄\t끝 "), "첫 줄 둘째 줄 끝");
  EXPECT_EQ(cleanSummary(" \n\t "), "");
  std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  std::string answer = times("가", 590) + " " + key;
  std::string out = cleanSummary(answer);
  EXPECT_EQ(out.find("sk-ant"), std::string::npos) << out;
  EXPECT_EQ(out, times("가", 590) + " [가림]");
  EXPECT_EQ(jsLen(cleanSummary(times("나", 700))), 600);
}

// ---- days and clock times, in the zone the test runs under ----

struct DayCase {
  const char* name;
  const char* iso;
  const char* day;
  const char* clock;
};

// The cases of the zone in TZ; none for a zone without a table.
std::vector<DayCase> dayCases() {
  const char* tz = std::getenv("TZ");
  std::string zone = tz ? tz : "";
  if (zone == "Asia/Seoul") {
    return {
        {"last instant of a day", "2026-03-05T14:59:59.999Z", "2026-03-05", "오후 11:59"},
        {"midnight", "2026-03-05T15:00:00.000Z", "2026-03-06", "오전 12:00"},
        {"ten past midnight", "2026-03-05T15:10:00.000Z", "2026-03-06", "오전 12:10"},
        {"five past midnight", "2026-03-05T15:05:00Z", "2026-03-06", "오전 12:05"},
        {"half past noon", "2026-03-06T03:30:00Z", "2026-03-06", "오후 12:30"},
        {"afternoon", "2026-03-06T06:07:00.5Z", "2026-03-06", "오후 03:07"},
        {"with an offset", "2026-03-06T00:10:00+09:00", "2026-03-06", "오전 12:10"},
        {"unparsable", "yesterday", "", ""},
    };
  }
  if (zone == "America/New_York") {
    return {
        {"last instant before the spring night", "2026-03-08T04:59:59.999Z", "2026-03-07",
         "오후 11:59"},
        {"midnight of the spring night", "2026-03-08T05:00:00.000Z", "2026-03-08", "오전 12:00"},
        {"ten past midnight", "2026-03-08T05:10:00.000Z", "2026-03-08", "오전 12:10"},
        {"after the clocks went forward", "2026-03-08T07:30:00Z", "2026-03-08", "오전 03:30"},
        {"first 01:30 of the autumn night", "2026-11-01T05:30:00Z", "2026-11-01", "오전 01:30"},
        {"second 01:30 of the autumn night", "2026-11-01T06:30:00Z", "2026-11-01", "오전 01:30"},
        {"last instant before the autumn night", "2026-11-01T03:59:59.999Z", "2026-10-31",
         "오후 11:59"},
        {"five past midnight", "2026-07-01T04:05:00Z", "2026-07-01", "오전 12:05"},
        {"half past noon", "2026-07-01T16:30:00Z", "2026-07-01", "오후 12:30"},
        {"afternoon", "2026-07-01T19:07:00Z", "2026-07-01", "오후 03:07"},
    };
  }
  return {};
}

// Run by CTest once under TZ=Asia/Seoul and once under TZ=America/New_York.
TEST(WorkLogDays, LocalDayAndKoreanTimeFollowTheZone) {
  auto cases = dayCases();
  if (cases.empty()) GTEST_SKIP() << "runs under a zone with a table (TZ)";
  ::tzset();
  for (const DayCase& c : cases) {
    EXPECT_EQ(localDay(c.iso), c.day) << c.name;
    EXPECT_EQ(koreanTime(c.iso), c.clock) << c.name;
  }
}

// A run that started before local midnight and ended after it belongs to the later day.
TEST(WorkLogDays, ARunAcrossMidnightGoesToTheLaterDay) {
  auto cases = dayCases();
  if (cases.empty()) GTEST_SKIP() << "runs under a zone with a table (TZ)";
  ::tzset();
  // The second case of each table is a local midnight; the run spans it by ten minutes.
  auto midnight = parseISO(cases[1].iso);
  ASSERT_TRUE(midnight);
  std::string start = isoTime(*midnight - std::chrono::minutes(10));
  std::string end = isoTime(*midnight + std::chrono::minutes(10));
  Value c = json(R"({"id":"c1","cwd":"/w/app","workRuns":[{"id":"r1","startedAt":")" + start +
                 R"(","endedAt":")" + end + R"("}]})");
  EXPECT_FALSE(buildEntry(c, localDay(start)));
  auto facts = buildEntry(c, cases[1].day);
  ASSERT_TRUE(facts);
  EXPECT_EQ(str(facts->stored, "day"), cases[1].day);
  EXPECT_EQ(num(facts->stored, "minutes"), 20);
}

TEST(WorkLogDays, DayNamesHaveOneForm) {
  EXPECT_TRUE(dayName("2026-03-05"));
  for (const char* bad :
       {"", "2026-3-05", "../../x", "2026-03-05/..", "2026_03_05", "abcd-ef-gh"}) {
    EXPECT_FALSE(dayName(bad)) << bad;
  }
}

// ---- buildEntry ----

// The times below are UTC noon-time runs, on one local day in every zone the tests run in
// (UTC-5 to UTC+9).
TEST(BuildEntry, GathersTheFactsOfTheDaysRuns) {
  Value c = json(R"({
    "id": "c1", "title": "로그인 password: hunter2", "provider": "codex", "cwd": "/w/app",
    "worktree": {"origin": "C:\\Work\\Shop\\"},
    "messages": [
      {"id": "u1", "role": "user", "text": "첫 요청"},
      {"id": "a1", "role": "assistant", "text": "첫 답"},
      {"id": "t1", "role": "tool", "label": "Write", "status": "completed",
       "text": "{\"file_path\":\"/w/app/src/a.go\"}", "endedAt": "2026-03-05T03:00:10.000Z"},
      {"id": "u2", "role": "user", "text": "둘째 요청"},
      {"id": "t2", "role": "tool", "label": "Edit", "status": "failed",
       "text": "{\"file_path\":\"/w/app/src/failed.go\"}"},
      {"id": "t3", "role": "tool", "label": "Edit", "status": "completed",
       "text": "{\"file_path\":\"/etc/hosts\"}", "endedAt": "2026-03-05T03:10:10.000Z"},
      {"id": "a2", "role": "assistant", "text": "둘째 답"},
      {"id": "a3", "role": "assistant", "text": "다른 날의 답"}
    ],
    "workRuns": [
      {"id": "r1", "startedAt": "2026-03-05T03:00:00.000Z", "endedAt": "2026-03-05T03:00:20.000Z",
       "messageIndex": 0, "userMessageId": "u1"},
      {"id": "r2", "startedAt": "2026-03-05T03:10:00.000Z", "endedAt": "2026-03-05T03:10:20.000Z",
       "messageIndex": 3, "userMessageId": "u2", "outcome": "failed"},
      {"id": "r3", "startedAt": "2026-03-05T03:20:00.000Z", "endedAt": "2026-03-05T03:20:20.000Z",
       "messageIndex": 7, "userMessageId": "gone", "outcome": "interrupted"},
      {"id": "r4", "startedAt": "2026-03-06T03:00:00.000Z", "endedAt": "2026-03-06T03:00:20.000Z",
       "messageIndex": 7},
      {"id": "r5", "startedAt": "2026-03-05T03:30:00.000Z", "messageIndex": 8}
    ]})");
  std::string day = localDay("2026-03-05T03:00:20.000Z");
  auto facts = buildEntry(c, day);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(testing::holds(facts->stored, json(R"({
    "id": "c1:)" + day + R"(", "day": ")" + day + R"(", "sessionId": "c1",
    "title": "로그인 password: [가림]", "provider": "codex", "cwd": "C:\\Work\\Shop\\",
    "project": "Shop", "startedAt": "2026-03-05T03:00:00.000Z",
    "endedAt": "2026-03-05T03:20:20.000Z", "minutes": 1, "runs": 3,
    "outcomes": {"completed": 1, "failed": 1, "interrupted": 1}, "requests": 2,
    "files": ["/etc/hosts", "src/a.go"], "lastRunId": "r3",
    "spans": [["2026-03-05T03:00:00.000Z", "2026-03-05T03:00:20.000Z"],
              ["2026-03-05T03:10:00.000Z", "2026-03-05T03:10:20.000Z"],
              ["2026-03-05T03:20:00.000Z", "2026-03-05T03:20:20.000Z"]]})")));
  EXPECT_EQ(facts->requestTexts, (std::vector<std::string>{"첫 요청", "둘째 요청"}));
  // r3's slice runs from message 7 to r4's start (7): empty.
  EXPECT_EQ(facts->answerTexts, (std::vector<std::string>{"첫 답", "둘째 답"}));
  EXPECT_FALSE(buildEntry(c, "2026-01-01"));
}

TEST(BuildEntry, MinutesRoundHalvesAwayFromZero) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // start and end, in seconds after 03:00 UTC
    double minutes;
  };
  const std::vector<Case> cases = {
      {"three runs of 20 s", {{0, 20}, {100, 120}, {200, 220}}, 1},
      {"two runs of 15 s", {{0, 15}, {100, 115}}, 1},
      {"one run of 29 s", {{0, 29}}, 0},
      {"an end before the start", {{100, 40}, {200, 260}}, 1},
  };
  for (const Case& k : cases) {
    Value runs = Value::array();
    int n = 0;
    for (auto [a, b] : k.runs) {
      auto at = [](int s) { return isoMillis(1'772'679'600'000 + s * 1000LL); };
      runs.push(Value::object(
          {{"id", "r" + std::to_string(++n)}, {"startedAt", at(a)}, {"endedAt", at(b)}}));
    }
    Value c = Value::object({{"id", "c"}, {"workRuns", runs}});
    auto facts = buildEntry(c, localDay(isoMillis(1'772'679'600'000)));
    ASSERT_TRUE(facts) << k.name;
    EXPECT_EQ(num(facts->stored, "minutes"), k.minutes) << k.name;
  }
  EXPECT_EQ(minutesBetween("2026-03-05T03:00:00Z", "nope"), 0);
}

// ---- the day report ----

TEST(WorkLogMarkdown, WritesTheDayAsTheGoldenText) {
  // Noon UTC is afternoon or morning depending on the zone: the times are built locally.
  auto clockOf = [](const char* iso) { return koreanTime(iso); };
  Array thirteen;
  for (int i = 1; i <= 13; ++i) thirteen.push_back(Value("f" + std::to_string(i) + ".go"));
  Array twelve(thirteen.begin(), thirteen.begin() + 12);
  std::vector<Value> entries = {
      json(R"({"id":"b:2026-03-05","provider":"codex","project":"shop","title":"결제 <수정> & 정리",
        "startedAt":"2026-03-05T03:00:00.000Z","endedAt":"2026-03-05T04:00:00.000Z",
        "summary":"결제 화면을 고쳤습니다.","minutes":62,"requests":2,
        "outcomes":{"completed":2,"failed":1,"stalled":1}})"),
      json(R"({"id":"a:2026-03-05","provider":"claude","project":"app","title":"t",
        "startedAt":"2026-03-05T03:30:00.000Z","endedAt":"2026-03-05T04:00:00.000Z",
        "summary":"","outcomes":{"interrupted":1}})"),
      json(R"({"id":"c:2026-03-05","project":"p","title":"열두 파일","summary":7,
        "startedAt":"x","endedAt":"2026-03-05T05:00:00.000Z","minutes":0.5,"requests":1,
        "outcomes":{}})"),
  };
  entries[0].set("files", Value(thirteen));
  entries[2].set("files", Value(twelve));
  std::string want = "# 2026-03-05 작업 기록\n\n";
  want += "## " + clockOf("2026-03-05T03:00:00.000Z") + "–" + clockOf("2026-03-05T04:00:00.000Z") +
          " · shop · Codex — 결제 <수정> & 정리\n\n결제 화면을 고쳤습니다.\n\n"
          "- 작업 시간 약 62분 · 요청 2건 · 완료 2 · 오류 1 · stalled 1\n"
          "- 고친 파일 13개: f1.go, f2.go, f3.go, f4.go, f5.go, f6.go, f7.go, f8.go, f9.go, "
          "f10.go, f11.go, f12.go 외\n\n";
  want += "## " + clockOf("2026-03-05T03:30:00.000Z") + "–" + clockOf("2026-03-05T04:00:00.000Z") +
          " · app · Claude — t\n\n(요약 대기 중)\n\n- 작업 시간 약 0분 · 요청 0건 · 중단 1\n\n";
  want += "## –" + clockOf("2026-03-05T05:00:00.000Z") +
          " · p · Claude — 열두 파일\n\n(요약 대기 중)\n\n- 작업 시간 약 0.5분 · 요청 1건 · \n"
          "- 고친 파일 12개: f1.go, f2.go, f3.go, f4.go, f5.go, f6.go, f7.go, f8.go, f9.go, "
          "f10.go, f11.go, f12.go\n\n";
  EXPECT_EQ(workLogMarkdown("2026-03-05", entries), want);
}

// ---- the summary prompt ----

TEST(SummaryPrompt, LimitsTheTextsAndMasksThem) {
  WorkFacts facts;
  facts.stored = json(R"({"project":"shop","title":"배포 token=abc","files":[]})");
  facts.requestTexts = {times("가", 2000), times("나", 1500), times("다", 1500), times("라", 1500),
                        times("마", 100)};
  for (int i = 1; i <= 8; ++i) facts.answerTexts.push_back("answer " + std::to_string(i));
  facts.answerTexts[7] = "키는 sk-ant-api03-AbCdEfGhIjKlMnOpQrSt 입니다";
  std::string prompt = summaryPrompt(facts);

  EXPECT_TRUE(
      prompt.starts_with("다음은 한 사람이 AI와 함께 하루 동안 한 작업 대화의 기록입니다.\n"));
  EXPECT_NE(prompt.find("\n\n<프로젝트>shop</프로젝트>\n<대화 제목>배포 token=[가림]</대화 제목>\n"
                        "<고친 파일>없음</고친 파일>\n<요청>\n" +
                        times("가", 1500) + "\n" + times("나", 1500) + "\n" + times("다", 1500) +
                        "\n" + times("라", 1500) + "\n</요청>\n"),
            std::string::npos);
  EXPECT_EQ(prompt.find(times("마", 100)), std::string::npos);
  EXPECT_TRUE(
      prompt.ends_with("<AI 답>\nanswer 3\nanswer 4\nanswer 5\nanswer 6\nanswer 7\n"
                       "키는 [가림] 입니다\n</AI 답>"))
      << prompt;
}

}  // namespace
}  // namespace brevant
