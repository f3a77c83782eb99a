/*
 * Checks the periodic loop at three levels: the parsing of an owner request, the job schedule fed
 * with chosen instants, and whole ticks run against an app in a temporary folder. The schedule's
 * time comes from fixed instants or a manual clock that the tests advance, so hours and days pass
 * at once; the loop's own waiting still follows the steady clock. Pool and dedicated jobs run on
 * other threads, so a test joins the task group or polls before it relies on their counts.
 */
#include "server/core/maintenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "server/core/app.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kPort = 4399;
constexpr std::string_view kFirstToken = "first-setup-token";

class MaintenanceTest : public ::testing::Test {
 protected:
  // The scoped clock is built from the manual one, so manual must stay declared before it.
  MaintenanceTest() : manual(fromMillis(1'800'000'000'000)), scoped(manual) {
    Config cfg;
    cfg.Port = kPort;
    cfg.DataDir = dir.path();
    cfg.Root = dir.path();
    // Both program paths name files in the temporary folder that no test creates, so an installed
    // agent program is not picked up from here.
    cfg.ClaudePath = dir.file("no-claude");
    cfg.CodexPath = dir.file("no-codex");
    app = testing::makeApp(cfg);
    Locked lock = app->lock();
    app->setAuth(Auth::NewAuth(app->store(), kPort, kFirstToken));
  }
  // Members are destroyed in reverse order, which would end app before tasks. The account refresh
  // holds the app by reference, so the tasks are joined first and the app is dropped after them.
  ~MaintenanceTest() override {
    tasks.join();
    app.reset();
  }

  // Whatever options are given, the job schedule reads the manual clock; fast and slow stay as the
  // caller set them.
  std::unique_ptr<Maintenance> loop(MaintenanceOptions opts = {}) {
    opts.clock = &manual;
    return std::make_unique<Maintenance>(*app, tasks, launchFile(), opts);
  }
  std::string requestFile() const { return dir.file(std::string(kOwnerRequestFile)); }
  std::string launchFile() const { return dir.file("launch.json"); }
  std::string activityFile() const { return dir.file(std::string(kActivityFile)); }
  // `working` as the activity file says it; null while there is no file.
  Value working() const {
    if (!testing::exists(activityFile())) return Value();
    return parseObj(testing::readText(activityFile())).get("working");
  }
  // Takes the lock itself, and a success uses the token up, so a second call with the same token
  // answers false.
  bool redeems(std::string_view token) {
    Locked lock = app->lock();
    return app->auth()->Redeem(lock, token, "", "127.0.0.1", nullptr).has_value();
  }

  ManualClock manual;
  ScopedClock scoped;
  TempDir dir;
  TaskGroup tasks;
  std::unique_ptr<App> app;
};

// The limit counts bytes, not characters: 33 syllables and one letter are 99 + 1 = 100 bytes and
// pass, while a second letter makes 101 and is refused.
TEST(OwnerNonce, OnlyATextOfAtMost100BytesIsAnswered) {
  // 33 Hangul syllables are 99 bytes.
  std::string hangul;
  for (int i = 0; i < 33; ++i) hangul += "가";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> nonce;
  } cases[] = {
      {"a nonce", R"({"nonce":"abc-123"})", "abc-123"},
      {"the empty text", R"({"nonce":""})", ""},
      {"exactly 100 bytes", R"({"nonce":")" + std::string(100, 'n') + "\"}", std::string(100, 'n')},
      {"100 bytes of Hangul and a letter", R"({"nonce":")" + hangul + "x\"}", hangul + "x"},
      {"101 bytes", R"({"nonce":")" + std::string(101, 'n') + "\"}", std::nullopt},
      {"101 bytes of Hangul and letters", R"({"nonce":")" + hangul + "xy\"}", std::nullopt},
      {"a number", R"({"nonce":5})", std::nullopt},
      {"null", R"({"nonce":null})", std::nullopt},
      {"a list", R"({"nonce":["a"]})", std::nullopt},
      {"no nonce", R"({"other":"a"})", std::nullopt},
      {"not an object", R"("abc")", std::nullopt},
      {"not JSON", "nonce=abc", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerNonce(c.content), c.nonce) << c.name;
}

TEST_F(MaintenanceTest, AnOwnerRequestIsDeletedAndOnlyAValidOneAnswered) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool answered;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"a number", R"({"nonce":5})", false},
      {"too long", R"({"nonce":")" + std::string(101, 'n') + "\"}", false},
      {"not JSON", "{nonce", false},
      {"valid", R"({"nonce":"n-1"})", true},
  };
  auto m = loop();
  // The old launch file is removed before each case, so one found afterwards was written by this
  // case and not by an earlier one.
  for (const auto& c : cases) {
    (void)removeFile(launchFile());
    if (c.content) testing::writeText(requestFile(), *c.content);
    m->ownerRequest();
    EXPECT_FALSE(testing::exists(requestFile())) << c.name << ": the request is deleted";
    EXPECT_EQ(testing::exists(launchFile()), c.answered) << c.name;
  }
  EXPECT_FALSE(redeems(kFirstToken)) << "the valid request replaced the first token";
}

TEST_F(MaintenanceTest, TheAnswerCarriesTheNonceAndAnAddressThatPairsOnce) {
  auto m = loop();
  testing::writeText(requestFile(), R"({"nonce":"shell-7f3a"})");
  m->ownerRequest();

  Value launch = parseObj(testing::readText(launchFile()));
  ASSERT_TRUE(launch.isObject());
  EXPECT_EQ(launch.get("nonce").asString(), "shell-7f3a");
  // The loop runs inside the test process, so the process id in the answer is the test's own.
  EXPECT_EQ(launch.get("pid").asNumber(), static_cast<double>(::getpid()));
  std::string url = launch.get("url").asString();
  const std::string prefix = strprintf("http://127.0.0.1:%d/#setup=", kPort);
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  std::string token = url.substr(prefix.size());
  // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters without
  // padding.
  EXPECT_EQ(token.size(), 43u) << "32 random bytes, unpadded base64url";
  EXPECT_FALSE(testing::exists(requestFile()));

  // A second request replaces the token at once: the first answer no longer pairs.
  testing::writeText(requestFile(), R"({"nonce":"shell-8b1c"})");
  m->ownerRequest();
  Value second = parseObj(testing::readText(launchFile()));
  EXPECT_EQ(second.get("nonce").asString(), "shell-8b1c");
  // The port is unchanged, so the prefix has the same length in both addresses.
  std::string next = second.get("url").asString().substr(prefix.size());
  EXPECT_NE(next, token);
  // The replaced token is tried first: its failure must leave the new one usable, and the new one
  // then works a single time.
  EXPECT_FALSE(redeems(token));
  EXPECT_TRUE(redeems(next));
  EXPECT_FALSE(redeems(next)) << "once";
}

// The mark moves to the moment of the take. After the start at 30 s, 59.999 s is 1 ms short and 60
// s is due; the late take at 100 s moves the mark there, so 110 s is only 10 s on and 130 s is
// exactly 30 s on.
TEST(MaintenanceSchedule, TheClaudeAccountIsRefreshedEvery30SecondsOfWholeElapsedTime) {
  const TimePoint t0 = fromMillis(1'800'000'000'000);
  MaintenanceSchedule schedule(t0);
  struct Tick {
    std::chrono::milliseconds at;
    bool due;
  } ticks[] = {
      {10s, false},  {20s, false},      {30s, true}, {40s, false},
      {50s, false},  {59'999ms, false}, {60s, true}, {100s, true},  // a late tick still counts
      {110s, false}, {130s, true},
  };
  for (const auto& t : ticks) {
    EXPECT_EQ(schedule.take(t0 + t.at).claudeAccount, t.due) << t.at.count() << " ms";
  }
}

TEST(MaintenanceSchedule, TheUpkeepIsDueAMinuteAfterTheStartThenEverySixHours) {
  const TimePoint t0 = fromMillis(1'800'000'000'000);
  MaintenanceSchedule off(t0);
  // With the flag off the upkeep is not looked at, however late it is, and its due time does not
  // move.
  EXPECT_FALSE(off.take(t0 + 70s, false).upkeep);
  EXPECT_FALSE(off.take(t0 + 7h, false).upkeep);

  // The upkeep must be strictly past its due time, unlike the other jobs, which are due at the
  // exact instant. So 60 s is refused and 70 s starts it, setting the next to 6 h 70 s; that
  // instant is refused too, and 6 h 80 s starts it and sets 12 h 80 s.
  MaintenanceSchedule schedule(t0);
  struct Tick {
    std::chrono::milliseconds at;
    bool due;
  } ticks[] = {
      {50s, false},      {60s, false},        {70s, true},      {80s, false},
      {6h + 60s, false}, {6h + 70s, false},   {6h + 80s, true},  // 6 hours after the start
      {12h + 90s, true}, {12h + 100s, false},
  };
  for (const auto& t : ticks) {
    EXPECT_EQ(schedule.take(t0 + t.at, true).upkeep, t.due) << t.at.count() << " ms";
  }
}

// With no earlier start the first look is due whatever the time, here 10 s. The mark then follows
// the takes: 40 s is 30 s on, 95 s is late but counts, 105 s is 10 s after that and 125 s is 30 s
// after it.
TEST(MaintenanceSchedule, ThePullRequestCheckIsDueOnTheFirstTickThenEvery30Seconds) {
  const TimePoint t0 = fromMillis(1'800'000'000'000);
  MaintenanceSchedule schedule(t0);
  struct Tick {
    std::chrono::milliseconds at;
    bool due;
  } ticks[] = {
      {10s, true},  {20s, false}, {39'999ms, false}, {40s, true},
      {50s, false}, {95s, true},  {105s, false},     {125s, true},
  };
  for (const auto& t : ticks) {
    EXPECT_EQ(schedule.take(t0 + t.at).pullRequests, t.due) << t.at.count() << " ms";
  }
}

// Counts the passes started.
TEST_F(MaintenanceTest, TheSlowTickStartsThePullRequestCheckWhenDue) {
  std::atomic<int> passes{0};
  PeriodicJobs jobs;
  jobs.pullRequests = [&passes] { ++passes; };
  Maintenance m(*app, tasks, launchFile(), MaintenanceOptions{.clock = &manual}, jobs);
  manual.advance(10s);
  m.slowTick();
  manual.advance(10s);
  m.slowTick();
  // The passes run on the pool, so the count is final only after the join. The first tick started
  // one, and the second came just 10 s later.
  tasks.join();
  EXPECT_EQ(passes, 1);
  TaskGroup later;
  // A new object has a schedule of its own with no pull-request start noted, so its first tick is
  // due at once and the one 30 s later again: 1 + 2 = 3.
  Maintenance m2(*app, later, launchFile(), MaintenanceOptions{.clock = &manual}, jobs);
  m2.slowTick();
  manual.advance(30s);
  m2.slowTick();
  later.join();
  EXPECT_EQ(passes, 3);
}

// Every registered job runs on the ticks its schedule makes it due, and only then; the
// idle restart is looked at on every tick.
TEST_F(MaintenanceTest, TheSlowTickRunsEachRegisteredJobWhenItIsDue) {
  using Totals = std::array<int, 5>;  // pull requests, account, teams, outbox, restart
  // Atomic because the jobs count on task threads while the test thread reads.
  std::array<std::atomic<int>, 5> runs{};
  PeriodicJobs jobs;
  jobs.pullRequests = [&runs] { ++runs[0]; };
  jobs.accountCheck = [&runs] { ++runs[1]; };
  jobs.teamSync = [&runs] { ++runs[2]; };
  jobs.pcOutbox = [&runs] { ++runs[3]; };
  jobs.restartWhenIdle = [&runs](Locked&) { ++runs[4]; };
  auto totals = [&runs] {
    Totals seen;
    for (size_t i = 0; i < seen.size(); ++i) seen[i] = runs[i];
    return seen;
  };
  Maintenance m(*app, tasks, launchFile(), MaintenanceOptions{.clock = &manual}, jobs);
  struct Tick {
    std::chrono::seconds after;  // since the start
    Totals want;  // the totals once the tick's jobs have run
  } ticks[] = {
      {0s, {1, 0, 0, 1, 1}},  // the pull requests and the outbox go on the first look
      {5s, {1, 0, 1, 1, 2}},  // the team sync 5 s after the start
      {20s, {1, 1, 1, 2, 3}},  // the account check 20 s after the start, the outbox again
      {30s, {2, 1, 1, 2, 4}},  // the pull requests 30 s after their first pass
  };
  std::chrono::seconds at{0};
  for (const auto& t : ticks) {
    // The tick times count from the start, but advance takes a step, so the clock moves by the
    // difference: 5 s, then 15 s, then 10 s.
    manual.advance(t.after - at);
    at = t.after;
    m.slowTick();
    // A job runs on a task of its own: an extra run makes the totals pass what is wanted.
    EXPECT_TRUE(testing::eventually([&] { return totals() == t.want; }, 30s))
        << "at " << t.after.count() << " s";
  }
  tasks.join();
  // The polling above stops as soon as the totals match; once the join has let the last jobs end,
  // an extra run that came late would show here.
  EXPECT_EQ(totals(), ticks[std::size(ticks) - 1].want);
}

// The due instant itself counts, so 20 s starts the check and sets the next to 1 h 20 s. The late
// start at 2 h 45 s moves the following one to 3 h 45 s, which is why 3 h 40 s is still too early.
TEST(MaintenanceSchedule, TheAccountCheckIsDueOnTheFirstTickPast20SecondsThenHourly) {
  const TimePoint t0 = fromMillis(1'800'000'000'000);
  MaintenanceSchedule schedule(t0);
  struct Tick {
    std::chrono::milliseconds at;
    bool due;
  } ticks[] = {
      {10s, false},      {19'999ms, false}, {20s, true},
      {30s, false},      {1h + 10s, false}, {1h + 20s, true},  // an hour after the start
      {2h + 45s, true},  // a late tick starts it; the next is an hour after this start
      {3h + 40s, false}, {3h + 45s, true},
  };
  for (const auto& t : ticks) {
    EXPECT_EQ(schedule.take(t0 + t.at).accountCheck, t.due) << t.at.count() << " ms";
  }
}

// The sync keeps its next due time and the outbox its last start. At 200 s both are late and
// start: the sync is next due at 260 s, while the outbox is refused at 219 s and goes at 220 s.
TEST(MaintenanceSchedule, TheTeamSyncAndThePCOutboxFollowTheirOwnPace) {
  const TimePoint t0 = fromMillis(1'800'000'000'000);
  MaintenanceSchedule schedule(t0);
  struct Tick {
    std::chrono::milliseconds at;
    bool teamSync, pcOutbox;
  } ticks[] = {
      {0s, false, true},  // the outbox goes on the first look
      {4'999ms, false, false}, {5s, true, false},   {19'999ms, false, false}, {20s, false, true},
      {64'999ms, false, true}, {65s, true, false},  // 60 s after the sync's start
      {200s, true, true},  // late ticks start both; the next are counted from here
      {219s, false, false},    {220s, false, true}, {260s, true, true},
  };
  for (const auto& t : ticks) {
    // A take marks the due jobs as started, so both answers must come from one call; a second at
    // the same instant would find neither due.
    auto due = schedule.take(t0 + t.at);
    EXPECT_EQ(due.teamSync, t.teamSync) << t.at.count() << " ms";
    EXPECT_EQ(due.pcOutbox, t.pcOutbox) << t.at.count() << " ms";
  }
}

TEST_F(MaintenanceTest, TheSlowTickStartsTheUpkeepWhenDueAndLooksForAnIdleRestart) {
  Config cfg = app->cfg();
  // The slow tick reads this setting from its app's configuration, so the test needs an app made
  // with it on.
  cfg.KeepProgramsCurrent = true;
  auto upkeepApp = testing::makeApp(cfg);
  fakes::FakeUpkeep upkeep;
  PeriodicJobs upkeepJobs;
  upkeepJobs.startUpkeep = [&upkeep](Locked& lock) { upkeep.StartCheck(lock); };
  upkeepJobs.restartWhenIdle = [&upkeep](Locked& lock) { upkeep.restartCodexWhenIdle(lock); };
  TaskGroup jobs;
  Maintenance m(*upkeepApp, jobs, launchFile(), MaintenanceOptions{.clock = &manual}, upkeepJobs);
  // The two callbacks run inside the slow tick under this app's lock, so the counters are read
  // under it too.
  auto counts = [&] {
    Locked lock = upkeepApp->lock();
    return std::pair{upkeep.started, upkeep.restartLooks};
  };
  // At 50 s the upkeep is not yet due, but the restart look happens at each slow tick. At 70 s the
  // first pass starts and the next due time becomes 6 h 70 s.
  manual.advance(50s);
  m.slowTick();
  EXPECT_EQ(counts(), (std::pair{0, 1}));
  manual.advance(20s);
  m.slowTick();
  EXPECT_EQ(counts(), (std::pair{1, 2}));
  // Still running at the next due time: refused, and due again 6 hours later.
  manual.advance(6h + 10s);
  m.slowTick();
  EXPECT_EQ(counts(), (std::pair{1, 3}));
  {
    Locked lock = upkeepApp->lock();
    upkeep.runningNow = false;
  }
  // The refused start at 6 h 80 s still moved the due time to 12 h 80 s. So at 7 h 80 s nothing
  // starts although the pass has ended, and the step after that reaches 12 h 90 s and starts the
  // second one.
  manual.advance(1h);
  m.slowTick();
  EXPECT_EQ(counts(), (std::pair{1, 4}));
  manual.advance(5h + 10s);
  m.slowTick();
  EXPECT_EQ(counts(), (std::pair{2, 5}));
  // The account refreshes that these ticks started hold upkeepApp by reference, so they must end
  // before it goes out of scope.
  jobs.join();
}

TEST_F(MaintenanceTest, TheSlowTickStartsTheRefreshWhenDueAndNotesActivity) {
  auto m = loop();
  fakes::CallLog log;
  auto* claude = new fakes::FakeDriver(log, "claude");
  // The app owns the driver from here on; the plain pointer is kept to read the call counts and is
  // valid while the app keeps the driver.
  app->drivers().add(Provider::Claude, std::unique_ptr<Driver>(claude));
  auto refreshes = [&] {
    Locked lock = app->lock();
    return claude->count("refreshAccount");
  };

  manual.advance(20s);
  m->slowTick();
  tasks.join();
  EXPECT_EQ(refreshes(), 0u) << "not due before 30 s";
  EXPECT_EQ(working(), Value(false));

  {
    Locked lock = app->lock();
    // A busy entry is what turns the noted activity from false to true at the next slow tick.
    AppTestAccess::busy(*app).insert("c1");
  }

  TaskGroup later;
  // The new schedule begins now, at 20 s, so the 30 s advance below makes the refresh due exactly
  // once.
  auto m2 = std::make_unique<Maintenance>(*app, later, launchFile(),
                                          MaintenanceOptions{.clock = &manual});
  manual.advance(30s);
  m2->slowTick();
  later.join();
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(working(), Value(true));
  Locked lock = app->lock();
  AppTestAccess::busy(*app).clear();
}

TEST_F(MaintenanceTest, TheLoopTicksUntilStopped) {
  testing::writeText(requestFile(), R"({"nonce":"n"})");
  // The loop waits on the steady clock, so these are real milliseconds. The fast deadline is set
  // first and starts no later than the slow one, so the request is answered before the first slow
  // tick.
  auto m = loop({.fast = 1ms, .slow = 1ms});
  Signal stop;
  std::thread runner([&] { m->run(stop); });
  // The slow tick notes the activity after the fast tick of the same turn.
  EXPECT_TRUE(testing::eventually([&] { return !working().isNull(); }, 30s));
  // The signal ends the wait and the join ends the thread, so the files are then read with no loop
  // still writing them.
  stop.fire();
  runner.join();
  EXPECT_FALSE(testing::exists(requestFile()));
  EXPECT_EQ(parseObj(testing::readText(launchFile())).get("nonce").asString(), "n");
}

TEST_F(MaintenanceTest, TheSweepClosesTheFeedsOfExpiredAndRemovedDevicesWith1008) {
  Feed* feed = feedOf(*app);
  ASSERT_NE(feed, nullptr);
  std::shared_ptr<FeedClient> stays, expired, removed;
  std::string expiredId;
  {
    Locked lock = app->lock();
    NewDevice old = app->auth()->AddComputer(lock, "old");
    expiredId = old.device.get("id").asString();
    expired = feed->openFeed(lock, expiredId);
  }
  // 30 days later the first device expires; the other two are fresh.
  manual.advance(std::chrono::milliseconds(kDeviceLifetimeMs - 1000));
  {
    Locked lock = app->lock();
    stays = feed->openFeed(lock, app->auth()->AddComputer(lock, "new").device.get("id").asString());
    std::string goneId = app->auth()->AddComputer(lock, "gone").device.get("id").asString();
    // The feed is opened while the record exists and the record is then removed, so at the sweep
    // no record has this id.
    removed = feed->openFeed(lock, goneId);
    app->auth()->removeDevice(lock, goneId);
  }
  manual.advance(2s);

  auto m = loop();
  // The tick prunes before it sweeps, so the expired device is already without a record when its
  // feed is looked at.
  m->slowTick();
  for (const auto& client : {expired, removed}) {
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(client->code(), kClosePolicy);
    EXPECT_EQ(client->reason(), "");
  }
  EXPECT_FALSE(stays->closed());
  Locked lock = app->lock();
  for (const auto& device : app->store().Devices) {
    EXPECT_NE(device.get("id").asString(), expiredId) << "the expired record is pruned";
  }
  // Three devices were added; one was removed by hand and one pruned, which leaves the new one.
  EXPECT_EQ(app->store().Devices.size(), 1u);
}

}  // namespace
}  // namespace brevant
