#include "server/records/work_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::holds;
using testing::json;
using testing::readText;
using testing::TempDir;

// A run of conversation `c` that started `startSec` and ended `endSec` seconds after 03:00
// UTC of the day (noon-time in every zone the tests run in, so one local day).
Value run(const std::string& id, const std::string& utcDay, int startSec, int endSec) {
  auto at = [&](int s) {
    auto t = parseISO(utcDay + "T03:00:00.000Z");
    return isoTime(*t + std::chrono::seconds(s));
  };
  return Value::object({{"id", id}, {"startedAt", at(startSec)}, {"endedAt", at(endSec)}});
}

Value conversation(const std::string& id, std::initializer_list<Value> runs) {
  Value list = Value::array();
  for (const Value& r : runs) list.push(r);
  return Value::object({{"id", id},
                        {"title", "작업 " + id},
                        {"provider", "claude"},
                        {"cwd", "/w/app"},
                        {"messages", Value::array()},
                        {"workRuns", list}});
}

std::string dayOf(const std::string& utcDay) { return localDay(utcDay + "T03:00:00.000Z"); }

// Answers the summarizer's calls as the test says, counting them; a call can be held at a
// gate until the test releases it.
struct Agent {
  std::mutex mu;
  std::vector<std::string> prompts;
  std::vector<Result<std::string>> answers;  // one per call; the last repeats
  std::shared_ptr<Signal> entered;
  std::shared_ptr<Signal> release;
  std::atomic<bool> sawStop{false};

  Summarizer summarizer() {
    return [this](const std::string& prompt, std::stop_token stop) -> Result<std::string> {
      std::shared_ptr<Signal> gateIn, gateOut;
      Result<std::string> answer = fail("no answer");
      {
        std::lock_guard held(mu);
        size_t n = prompts.size();
        prompts.push_back(prompt);
        if (!answers.empty()) answer = answers[std::min(n, answers.size() - 1)];
        gateIn = entered;
        gateOut = release;
      }
      if (gateIn) gateIn->fire();
      if (gateOut) {
        auto stopped = std::make_shared<Signal>();
        std::stop_callback onStop(stop, [gateOut, stopped] {
          stopped->fire();
          gateOut->fire();
        });
        gateOut->wait();
        if (stopped->fired()) {
          sawStop = true;
          return fail("stopped");
        }
      }
      return answer;
    };
  }
  size_t calls() {
    std::lock_guard held(mu);
    return prompts.size();
  }
  void hold() {
    std::lock_guard held(mu);
    entered = std::make_shared<Signal>();
    release = std::make_shared<Signal>();
  }
  void letGo() {
    std::shared_ptr<Signal> out;
    {
      std::lock_guard held(mu);
      out = std::move(release);
      entered.reset();
    }
    if (out) out->fire();
  }
};

struct Fixture {
  TempDir dir;
  testing::LogLines lines;
  std::unique_ptr<App> app;
  testing::AppParts parts;
  WorkLog* log = nullptr;

  explicit Fixture(WorkLogOptions options = {}) { open(std::move(options)); }
  // Ends the work log (joining its worker) and the application.
  void close() {
    parts.end();
    app.reset();
  }

  void open(WorkLogOptions options) {
    Config cfg = testing::appConfig(dir);
    cfg.Log = std::make_shared<Logger>(lines.sink());
    app = testing::makeApp(cfg);
    ASSERT_TRUE(app);
    parts.observe(*app);
    auto made = newWorkLog(*app, cfg.DataDir, std::move(options));
    ASSERT_TRUE(made) << made.error().Message;
    parts.workLog = std::move(*made);
    log = parts.workLog.get();
  }
  std::string folder() const { return dir.file("data") + "/작업기록"; }
  std::string records() const { return folder() + "/records.jsonl"; }
  Array list() {
    Locked lock = app->lock();
    return log->List(lock);
  }
  // Copied under the lock: the summary worker changes entries under it meanwhile.
  Value entry(const std::string& id) {
    Locked lock = app->lock();
    for (const Value& e : log->List(lock)) {
      if (str(e, "id") == id) return e.clone();
    }
    return Value();
  }
  bool observe(const Array& conversations) {
    Locked lock = app->lock();
    return log->Observe(lock, conversations);
  }
  // Waits until the files of every save so far are written.
  void flush() {
    Locked lock = app->lock();
    log->Close(lock);
  }
  size_t logLines(std::string_view start) {
    size_t n = 0;
    for (const std::string& l : lines.lines()) {
      if (l.find(start) != std::string::npos) ++n;
    }
    return n;
  }
};

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// ---- loading ----

TEST(WorkLogLoad, AFirstStartHasAnEmptyLog) {
  Fixture f;
  EXPECT_TRUE(f.list().empty());
  EXPECT_EQ(modeOf(f.folder()), 0700);
}

// Duplicate ids load as the later line; lines that are no JSON object are skipped; a line
// over 64 MiB is skipped without being held, and the lines around it survive, also the next
// rewrite of the file.
TEST(WorkLogLoad, KeepsTheGoodLinesAndTheLaterOfTwo) {
  TempDir dir;
  std::string folder = dir.file("data") + "/작업기록";
  ASSERT_TRUE(makeDirs(folder));
  {
    std::ofstream out(folder + "/records.jsonl", std::ios::binary);
    out << R"({"id":"a:2026-03-01","day":"2026-03-01","endedAt":"2026-03-01T03:00:00.000Z","v":1})"
        << "\n";
    out << "not json\nnull\n[1,2]\n\n";
    out << R"({"id":"huge","pad":")" << std::string(65u << 20, 'x') << "\"}\n";
    out << R"({"id":"a:2026-03-01","day":"2026-03-01","endedAt":"2026-03-01T03:00:00.000Z","v":2})"
        << "\n";
    out << R"({"id":"b:2026-03-02","day":"2026-03-02","endedAt":"2026-03-02T03:00:00.000Z"})";
  }
  Config cfg = testing::appConfig(dir);
  auto app = testing::makeApp(cfg);
  ASSERT_TRUE(app);
  testing::AppParts parts;
  parts.observe(*app);
  auto made = newWorkLog(*app, cfg.DataDir, {});
  ASSERT_TRUE(made);
  parts.workLog = std::move(*made);
  Locked lock = app->lock();
  Array list = parts.workLog->List(lock);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "id"), "b:2026-03-02");
  EXPECT_EQ(num(list[1], "v"), 2);

  ASSERT_TRUE(parts.workLog->TeamShare(lock, "b:2026-03-02", true));
  parts.workLog->Close(lock);
  std::string text = readText(folder + "/records.jsonl");
  EXPECT_EQ(text, stringify(list[0]) + "\n" + stringify(list[1]) + "\n");
}

// ---- Observe and the files ----

TEST(WorkLogObserve, LogsEndedRunsOncePerConversationAndDay) {
  Fixture f;
  Value a = conversation("a", {run("r1", "2026-03-05", 0, 20), run("r2", "2026-03-05", 100, 120)});
  Value sub = conversation("sub", {run("s1", "2026-03-05", 0, 20)});
  sub.set("kind", "agent");
  Value open = conversation("b", {Value::object({{"id", "b1"}, {"startedAt", "x"}})});
  Array all = {a, sub, open};

  EXPECT_TRUE(f.observe(all));
  EXPECT_TRUE(has(a.get("workRuns").at(0), "loggedAt"));
  EXPECT_FALSE(has(sub.get("workRuns").at(0), "loggedAt"));
  EXPECT_FALSE(f.observe(all)) << "nothing newly ended";

  std::string day = dayOf("2026-03-05");
  Array list = f.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(holds(list[0], json(R"({"id":"a:)" + day + R"(","runs":2,"shared":false,
      "summary":"","summaryEdited":false,"summaryFor":null,"lastRunId":"r2",
      "summaryError":"<absent>","teamOff":"<absent>"})")));

  // A third run the same day, then one ending on the next day, pushed onto the same list.
  a.get("workRuns").push(run("r3", "2026-03-05", 200, 220));
  EXPECT_TRUE(f.observe(all));
  a.get("workRuns").push(run("r4", "2026-03-06", 0, 20));
  EXPECT_TRUE(f.observe(all));
  list = f.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "id"), "a:" + dayOf("2026-03-06"));
  EXPECT_EQ(num(list[1], "runs"), 3);
  EXPECT_EQ(num(list[1], "minutes"), 1);

  // The runs list cut back and grown to its old length again (a rewind): the new last run
  // is still noticed.
  a.get("workRuns").editArray().pop_back();
  a.get("workRuns").push(run("r5", "2026-03-06", 100, 160));
  EXPECT_TRUE(f.observe(all));
  EXPECT_EQ(str(f.entry("a:" + dayOf("2026-03-06")), "lastRunId"), "r5");

  f.flush();
  std::string text;
  for (const Value& e : f.list()) text += stringify(e) + "\n";
  EXPECT_EQ(readText(f.records()), text);
  EXPECT_EQ(modeOf(f.records()), 0600);
  EXPECT_EQ(modeOf(f.folder() + "/" + day + ".md"), 0600);
  EXPECT_TRUE(readText(f.folder() + "/" + day + ".md").starts_with("# " + day + " 작업 기록\n"));
}

// The day report lists equal end times by id descending, the log by id ascending.
TEST(WorkLogObserve, EqualEndTimesListByIdBothWays) {
  Fixture f;
  Value b = conversation("b", {run("rb", "2026-03-05", 0, 60)});
  Value a = conversation("a", {run("ra", "2026-03-05", 0, 60)});
  ASSERT_TRUE(f.observe({b, a}));
  Array list = f.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "sessionId"), "a");
  f.flush();
  std::string report = readText(f.folder() + "/" + dayOf("2026-03-05") + ".md");
  EXPECT_LT(report.find("작업 b"), report.find("작업 a")) << report;
}

// After a restart under another zone, written entries keep their days and new runs take
// the new zone's.
TEST(WorkLogObserve, ARestartUnderAnotherZoneKeepsWrittenDays) {
  testing::EnvGuard env;
  env.set("TZ", "Asia/Seoul");
  auto f = std::make_unique<Fixture>();
  // 15:10 UTC: ten past midnight of the next day in Seoul, 11:10 the same day in New York.
  Value c = conversation("c", {Value::object({{"id", "r1"},
                                              {"startedAt", "2026-03-05T15:00:00.000Z"},
                                              {"endedAt", "2026-03-05T15:10:00.000Z"}})});
  ASSERT_TRUE(f->observe({c}));
  f->flush();
  ASSERT_EQ(str(f->list().at(0), "id"), "c:2026-03-06");

  env.set("TZ", "America/New_York");
  f->close();
  f->open({});
  EXPECT_EQ(str(f->list().at(0), "id"), "c:2026-03-06");
  c.get("workRuns")
      .push(Value::object({{"id", "r2"},
                           {"startedAt", "2026-03-05T15:20:00.000Z"},
                           {"endedAt", "2026-03-05T15:30:00.000Z"}}));
  ASSERT_TRUE(f->observe({c}));
  Array list = f->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(f->entry("c:2026-03-05"), "lastRunId"), "r2");
  EXPECT_EQ(num(f->entry("c:2026-03-06"), "runs"), 1);
  f->close();
  ::tzset();
}

// A failed write is logged once while the failures last, and again after a success.
TEST(WorkLogFiles, AWriteFailureIsLoggedOncePerStreak) {
  Fixture f;
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  std::string blocker = f.records() + ".next";
  ASSERT_TRUE(makeDirs(blocker + "/inside"));
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.log->TeamShare(lock, id, false));
    f.log->Close(lock);
  }
  EXPECT_EQ(f.logLines("Work log: "), 1u);
  EXPECT_FALSE(testing::exists(f.records()));

  std::filesystem::remove_all(blocker);
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.log->TeamShare(lock, id, true));
    f.log->Close(lock);
  }
  EXPECT_TRUE(testing::exists(f.records()));
  ASSERT_TRUE(makeDirs(blocker + "/inside"));
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.log->TeamShare(lock, id, false));
    f.log->Close(lock);
  }
  EXPECT_EQ(f.logLines("Work log: "), 2u);
}

// Reports are named after their day only when it has the form of a day.
TEST(WorkLogFiles, NoReportForADayOfAnotherForm) {
  TempDir dir;
  std::string folder = dir.file("data") + "/작업기록";
  ASSERT_TRUE(makeDirs(folder));
  testing::writeText(folder + "/records.jsonl",
                     R"({"id":"x","day":"../../escape","endedAt":"2026-03-05T03:00:00.000Z"})"
                     "\n");
  Config cfg = testing::appConfig(dir);
  auto app = testing::makeApp(cfg);
  ASSERT_TRUE(app);
  testing::AppParts parts;
  parts.observe(*app);
  auto made = newWorkLog(*app, cfg.DataDir, {});
  ASSERT_TRUE(made);
  parts.workLog = std::move(*made);
  Locked lock = app->lock();
  ASSERT_TRUE(parts.workLog->TeamShare(lock, "x", false));
  parts.workLog->Close(lock);
  EXPECT_NE(readText(folder + "/records.jsonl").find(R"("teamOff":true)"), std::string::npos);
  EXPECT_FALSE(testing::exists(dir.file("escape.md")));
  EXPECT_EQ(testing::listNames(folder), (std::vector<std::string>{"records.jsonl"}));
}

// ---- the page's actions ----

TEST(WorkLogActions, AnswerAsThePageExpects) {
  Fixture f;
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  Locked lock = f.app->lock();
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    std::optional<ErrorKind> kind;  // none: success
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edit of an unknown id", "nope", R"({"summary":"요약"})", ErrorKind::NotFound,
       "작업 기록을 찾을 수 없습니다."},
      {"blank summary", id, R"({"summary":"  "})", ErrorKind::Invalid,
       "입력 내용을 확인해 주세요."},
      {"summary no text", id, R"({"summary":5})", ErrorKind::Invalid, "입력 내용을 확인해 주세요."},
      {"summary too long", id, R"({"summary":")" + std::string(1001, 'x') + R"("})",
       ErrorKind::Invalid, "입력 내용을 확인해 주세요."},
      {"team share of an unknown id", "nope", R"({"action":"team-share","on":true})",
       ErrorKind::NotFound, "작업 기록을 찾을 수 없습니다."},
      {"rewrite of an unknown id", "nope", R"({"action":"rewrite"})", ErrorKind::NotFound,
       "대화를 찾을 수 없습니다."},
      {"rewrite of a conversation gone", id, R"({"action":"rewrite"})", ErrorKind::NotFound,
       "대화를 찾을 수 없습니다."},
      {"team share off", id, R"({"action":"team-share","on":false})", std::nullopt, ""},
      {"team share on", id, R"({"action":"team-share","on":true})", std::nullopt, ""},
      {"team share on again", id, R"({"action":"team-share","on":true})", std::nullopt, ""},
  };
  for (const Case& k : cases) {
    auto got = workLogAction(*f.app, f.parts.workLog.get(), lock, k.id, json(k.body));
    if (!k.kind) {
      EXPECT_TRUE(got) << k.name;
      continue;
    }
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Kind, *k.kind) << k.name;
    EXPECT_EQ(got.error().Message, k.error) << k.name;
  }
  EXPECT_FALSE(f.log->List(lock).at(0).contains("teamOff"));

  Value screen = workLogForScreen(f.parts.workLog.get(), f.parts.teamRecords.get(), lock);
  EXPECT_TRUE(holds(screen, json(R"({"folder":")" + f.folder() + R"(","teams":[]})")));
  ASSERT_EQ(screen.get("entries").size(), 1u);
  // Shallow copies: the screen's object is not the log's.
  EXPECT_FALSE(screen.get("entries").at(0).sameObj(f.log->List(lock).at(0)));
}

// Team records that add a field to the entries of one folder, as the real ones add the team
// fields.
struct FolderTeams : TeamRecords {
  std::string cwd;
  Result<Value> Log(Locked&, const std::string&) override { return Value::object(); }
  Result<> SetProjectTeam(Locked&, const std::string&, const std::string&) override { return {}; }
  void AddTeams(Locked&, const Value& screen) override {
    for (const Value& entry : screen.get("entries").asArray()) {
      if (str(entry, "cwd") == cwd) entry.set("teamChoose", true);
    }
    screen.set("teams", Value::array({Value::object({{"id", "t1"}, {"name", "팀"}})}));
  }
};

// The reply's text is the screen's value written out, whether the entries come from the text
// of the last save, were changed since, or were given team fields.
TEST(WorkLogActions, TheScreenTextIsTheScreenWrittenOut) {
  Fixture f;
  Value a = conversation("a", {run("r1", "2026-03-05", 0, 20)});
  Value b = conversation("b", {run("r2", "2026-03-05", 30, 60), run("r3", "2026-03-06", 0, 5)});
  b.set("cwd", "/w/\"other\"");
  ASSERT_TRUE(f.observe({a, b}));
  {
    // The last save's text of an entry, and none once the entry changes.
    Locked lock = f.app->lock();
    Value entry = f.log->List(lock).at(2);
    EXPECT_EQ(f.log->EncodedEntry(lock, entry), stringify(entry));
    entry.set("summaryEdited", true);
    EXPECT_EQ(f.log->EncodedEntry(lock, entry), "");
  }
  auto teams = std::make_unique<FolderTeams>();
  FolderTeams* team = teams.get();
  struct Case {
    const char* name;
    std::function<void(Locked&)> change;
  };
  const std::vector<Case> cases = {
      {"as saved", [](Locked&) {}},
      {"an entry changed since the save",
       [&](Locked& lock) { f.log->List(lock).at(1).set("summary", "바뀐 요약 \u0001"); }},
      {"team records that leave every entry",
       [&](Locked&) { f.parts.teamRecords = std::move(teams); }},
      {"team fields on the entries of one folder", [&](Locked&) { team->cwd = "/w/\"other\""; }},
  };
  for (const Case& c : cases) {
    Locked lock = f.app->lock();
    c.change(lock);
    std::string text = workLogScreenJSON(f.parts.workLog.get(), f.parts.teamRecords.get(), lock);
    EXPECT_EQ(text,
              stringify(workLogForScreen(f.parts.workLog.get(), f.parts.teamRecords.get(), lock)))
        << c.name;
    EXPECT_EQ(parse(text)->get("entries").size(), 3u) << c.name;
  }
  Locked lock = f.app->lock();
  EXPECT_FALSE(f.log->List(lock).at(0).contains("teamChoose"));
}

// An edit is masked before it is cut, stops a pending summary and marks the entry.
TEST(WorkLogActions, AnEditIsMaskedThenCutAndStopsTheSummary) {
  Agent agent;
  agent.answers = {std::string("에이전트 요약")};
  Fixture f({agent.summarizer(), 200ms});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  std::string text;
  for (int i = 0; i < 992; ++i) text += "가";
  text += "token=ab";  // 1000 units; masked, 1002
  {
    Locked lock = f.app->lock();
    auto edited = f.log->Edit(lock, id, text);
    ASSERT_TRUE(edited);
    EXPECT_EQ(jsLen(str(*edited, "summary")), 1000);
    EXPECT_EQ(str(*edited, "summary").find("ab"), std::string::npos);
    EXPECT_TRUE(holds(*edited, json(R"({"summaryEdited":true,"summaryError":null})")));
  }
  EXPECT_TRUE(testing::timersPassed(f.app->timers(), 200ms));
  // A fired timer is handed to the worker; a marker entry's summary shows the worker passed.
  Value m = conversation("m", {run("m1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({m}));
  ASSERT_TRUE(
      eventually([&] { return !str(f.entry("m:" + dayOf("2026-03-05")), "summary").empty(); }));
  EXPECT_EQ(agent.calls(), 1u);
  // A new run keeps the user's summary and arms nothing.
  c.get("workRuns").push(run("r2", "2026-03-05", 100, 120));
  ASSERT_TRUE(f.observe({c}));
  EXPECT_TRUE(testing::timersPassed(f.app->timers(), 200ms));
  Value e = f.entry(id);
  EXPECT_EQ(num(e, "runs"), 2);
  EXPECT_TRUE(boolean(e, "summaryEdited"));
  EXPECT_EQ(jsLen(str(e, "summary")), 1000);
}

// ---- summaries ----

// Two runs in quick succession cost one summary, written after the second; the answer is
// cleaned and masked, and the prompt holds no secret of the conversation.
TEST(WorkLogSummaries, ABurstOfRunsCostsOneSummary) {
  Agent agent;
  agent.answers = {std::string("  결제 화면을\n고쳤습니다. 키 ghp_0123456789abcdefghijABCD  ")};
  Fixture f({agent.summarizer(), 2s});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  c.get("messages")
      .push(Value::object(
          {{"id", "u1"}, {"role", "user"}, {"text", "DB_PASSWORD=hunter2 로 접속해서 고쳐 줘"}}));
  c.get("workRuns").at(0).set("userMessageId", "u1");
  c.get("workRuns").at(0).set("messageIndex", 0);
  ASSERT_TRUE(f.observe({c}));
  c.get("workRuns").push(run("r2", "2026-03-05", 60, 80));
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  ASSERT_TRUE(eventually([&] { return !str(f.entry(id), "summary").empty(); }));
  EXPECT_TRUE(testing::timersPassed(f.app->timers(), 2000ms));
  EXPECT_EQ(agent.calls(), 1u);
  Value e = f.entry(id);
  EXPECT_EQ(str(e, "summary"), "결제 화면을 고쳤습니다. 키 [가림]");
  EXPECT_TRUE(holds(e, json(R"({"summaryFor":"r2","summaryError":null,"summaryAt":"<any>"})")));
  std::lock_guard held(agent.mu);
  EXPECT_EQ(agent.prompts[0].find("hunter2"), std::string::npos);
  EXPECT_NE(agent.prompts[0].find("DB_PASSWORD=[가림]"), std::string::npos);
}

// A failed or blank answer is recorded in summaryError and keeps the earlier summary; a
// rewrite asks again at once, also for the same last run.
TEST(WorkLogSummaries, FailuresKeepTheEarlierSummary) {
  Agent agent;
  std::string longError(300, 'e');
  agent.answers = {std::string("첫 요약"), fail(longError), std::string(" \n "),
                   std::string("둘째 요약")};
  Fixture f({agent.summarizer(), 10ms});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  {
    Locked lock = f.app->lock();
    f.app->store().Sessions.push_back(c);
  }
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  ASSERT_TRUE(eventually([&] { return str(f.entry(id), "summary") == "첫 요약"; }));

  auto rewrite = [&] {
    Locked lock = f.app->lock();
    ASSERT_TRUE(
        workLogAction(*f.app, f.parts.workLog.get(), lock, id, json(R"({"action":"rewrite"})")));
  };
  rewrite();
  ASSERT_TRUE(eventually([&] { return has(f.entry(id), "summaryError"); }));
  Value e = f.entry(id);
  EXPECT_EQ(str(e, "summaryError"), std::string(200, 'e'));
  EXPECT_EQ(str(e, "summary"), "첫 요약");
  EXPECT_TRUE(e.get("summaryFor").isNull());

  rewrite();
  ASSERT_TRUE(eventually([&] { return str(f.entry(id), "summaryError") == "빈 요약"; }));
  rewrite();
  ASSERT_TRUE(eventually([&] { return str(f.entry(id), "summary") == "둘째 요약"; }));
  EXPECT_TRUE(f.entry(id).get("summaryError").isNull());
}

// While the agent runs, the lock is free and the timer thread goes on; an edit made
// meanwhile wins over the answer.
TEST(WorkLogSummaries, AnEditDuringTheRunDropsTheAnswer) {
  Agent agent;
  agent.answers = {std::string("에이전트 요약")};
  agent.hold();
  auto entered = agent.entered;
  Fixture f({agent.summarizer(), 10ms});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  ASSERT_TRUE(entered->waitFor(10s));

  EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*f.app)));
  EXPECT_TRUE(testing::timersPassed(f.app->timers(), 0ms));
  Value other = conversation("o", {run("o1", "2026-03-05", 0, 20)});
  EXPECT_TRUE(f.observe({other}));
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.log->Edit(lock, id, "사용자 요약"));
  }
  agent.letGo();
  // The worker writes one summary at a time in firing order: once the other entry's is
  // stored, the held one is settled.
  ASSERT_TRUE(
      eventually([&] { return !str(f.entry("o:" + dayOf("2026-03-05")), "summary").empty(); }));
  Value e = f.entry(id);
  EXPECT_EQ(str(e, "summary"), "사용자 요약");
  EXPECT_TRUE(boolean(e, "summaryEdited"));
}

// A rebuild during the run drops the answer; the rebuild's own timer writes the summary.
TEST(WorkLogSummaries, ARebuildDuringTheRunDropsTheAnswer) {
  Agent agent;
  agent.answers = {std::string("낡은 요약"), std::string("새 요약")};
  agent.hold();
  auto entered = agent.entered;
  Fixture f({agent.summarizer(), 10ms});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({c}));
  std::string id = "c:" + dayOf("2026-03-05");
  ASSERT_TRUE(entered->waitFor(10s));
  c.get("workRuns").push(run("r2", "2026-03-05", 100, 120));
  ASSERT_TRUE(f.observe({c}));
  agent.letGo();
  ASSERT_TRUE(eventually([&] { return !str(f.entry(id), "summary").empty(); }));
  Value e = f.entry(id);
  EXPECT_EQ(str(e, "summary"), "새 요약");
  EXPECT_EQ(str(e, "summaryFor"), "r2");
  EXPECT_EQ(agent.calls(), 2u);
}

// Close ends a run under way: the agent is told to stop and nothing is stored.
TEST(WorkLogSummaries, CloseEndsARunUnderWay) {
  Agent agent;
  agent.answers = {std::string("요약")};
  agent.hold();
  auto entered = agent.entered;
  Fixture f({agent.summarizer(), 10ms});
  Value c = conversation("c", {run("r1", "2026-03-05", 0, 20)});
  ASSERT_TRUE(f.observe({c}));
  ASSERT_TRUE(entered->waitFor(10s));
  f.flush();
  std::string records = f.records();
  f.close();  // joins the worker
  EXPECT_TRUE(agent.sawStop);
  Value stored = json(readText(records));
  EXPECT_EQ(str(stored, "summary"), "");
  EXPECT_FALSE(stored.contains("summaryError"));
}

}  // namespace
}  // namespace brevant
