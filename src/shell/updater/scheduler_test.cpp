/*
 * Drives the scheduler with a clock moved by hand and a host that follows a script, so ten minutes
 * pass at no cost. Each step moves the clock by 15 s, counts the host's tick up and calls tick(),
 * so the recorded checks and applies are tick numbers and 600 s are 40 ticks. The watched files
 * are real ones in a temporary folder. All of it runs on one thread, which is why some tests touch
 * the state without its lock.
 */
#include "shell/updater/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;

// Both clocks move together, and only differences between readings matter, so the starting points
// are arbitrary.
class FakeClock : public SchedulerClock {
 public:
  std::chrono::system_clock::time_point wallNow() override { return wall; }
  std::chrono::steady_clock::time_point monotonicNow() override { return mono; }
  bool sleep(std::chrono::milliseconds d) override {
    // With the default of 0 the first sleep already answers false, as on quitting.
    if (sleepsLeft-- <= 0) return false;
    advance(d);
    return true;
  }
  void advance(std::chrono::milliseconds d) {
    wall += d;
    mono += d;
  }
  std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  int sleepsLeft = 0;
};

class FakeHost : public UpdateHost {
 public:
  UpdateState& state() override { return state_; }
  std::optional<std::string> updateAddressHost() override { return host; }
  CheckOutcome checkAndDownload(const std::optional<std::string>& pending) override {
    checks.push_back(tick);
    pendingSeen = pending;
    // Once the script is used up each check finds nothing new, so a test queues only the outcomes
    // it is about.
    if (outcomes.empty()) return NothingNew{};
    CheckOutcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }
  bool mainWindowInUse() override { return inUse; }
  bool serverBusy() override {
    // Counted to show whether the scheduler got as far as asking, not just what it was told.
    ++busyAsked;
    return busy;
  }
  // Leaves the state as it is, so what was ready stays ready and a later tick may apply it again.
  void applyUpdate() override { applies.push_back(tick); }
  void pushStatus() override { ++pushes; }
  void writeLog(std::string_view m) override { log.emplace_back(m); }

  UpdateState state_;
  std::optional<std::string> host;
  std::deque<CheckOutcome> outcomes;
  std::optional<std::string> pendingSeen;
  // The window starts in use, so nothing is applied through idleness unless a test asks for it.
  bool inUse = true, busy = false;
  int tick = 0, pushes = 0, busyAsked = 0;
  std::vector<int> checks, applies;
  std::vector<std::string> log;
};

Downloaded downloaded(const std::string& version) {
  Downloaded d;
  d.update.version = version;
  return d;
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeFile(program(), "server"));
    ASSERT_TRUE(writeFile(page(), "page"));
  }
  std::string program() { return dir_.file("brevant-server"); }
  std::string page() { return dir_.file("index.html"); }
  // Runs the scheduler's start, then n ticks of 15 s.
  void ticks(UpdateScheduler& s, int n) { ticks(s, host_, n); }
  // Time moves before the pass, so tick n sees the start plus n times 15 s. The scheduler must
  // have been started already.
  void ticks(UpdateScheduler& s, FakeHost& host, int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(15s);
      ++host.tick;
      s.tick();
    }
  }
  // start() takes the first file times here, so a test that wants known ones has to touch the
  // files before.
  UpdateScheduler make() {
    UpdateScheduler s(host_, clock_, program(), page(), "0.2.36");
    s.start();
    return s;
  }
  // Explicit times make a change visible even when two writes fall close together.
  void touch(const std::string& path, int seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  brevant::testing::TempDir dir_;
  FakeClock clock_;
  FakeHost host_;
};

TEST_F(Scheduler, FirstCheckAtTickTwoThenByTheAddressHost) {
  struct Case {
    std::optional<std::string> host;
    std::vector<int> checks;
  };
  const Case cases[] = {
      {std::nullopt, {2, 42, 82}},
      {"localhost", {2, 42, 82}},
      {"updates.example", {2, 42, 82}},
      {"127.0.0.1",
       {2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62, 66, 70, 74, 78, 82, 86, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("no address"));
    // The clock runs on from case to case, which is harmless because due times count from each
    // start().
    FakeHost host;
    host.host = c.host;
    UpdateScheduler s(host, clock_, program(), page(), "0.2.36");
    s.start();
    ticks(s, host, 90);
    EXPECT_EQ(host.checks, c.checks);
    EXPECT_EQ(host.pushes, 0);
    EXPECT_EQ(host.log, std::vector<std::string>{"running 0.2.36"});
  }
}

TEST_F(Scheduler, DownloadedReleaseIsKeptAndPushed) {
  host_.outcomes.push_back(downloaded("0.3.0"));
  UpdateScheduler s = make();
  ticks(s, 2);
  EXPECT_EQ(host_.pushes, 1);
  {
    std::lock_guard lk(host_.state_.mu);
    ASSERT_TRUE(host_.state_.pending);
    EXPECT_EQ(host_.state_.pending->version, "0.3.0");
    // The stored result belongs to the check by hand; a scheduled one leaves it alone.
    EXPECT_FALSE(host_.state_.checked);
  }
  ticks(s, 40);  // the next check hands the pending version on
  EXPECT_EQ(host_.pendingSeen, "0.3.0");
}

TEST_F(Scheduler, APassDuringACheckByHandOrAnInstallationFetchesNothing) {
  host_.host = "127.0.0.1";  // a pass every fourth tick
  UpdateScheduler s = make();
  for (bool UpdateState::*flag : {&UpdateState::checking, &UpdateState::installing}) {
    {
      // The lock ends with the block, since tick() takes the same mutex.
      std::lock_guard lk(host_.state_.mu);
      host_.state_.*flag = true;
    }
    // Each group of four ticks holds one due pass: tick 2, 6 and 10. The two skipped ones are not
    // made up for later, so one check remains at the end.
    ticks(s, 4);
    EXPECT_TRUE(host_.checks.empty());
    std::lock_guard lk(host_.state_.mu);
    host_.state_.*flag = false;
  }
  ticks(s, 4);
  EXPECT_EQ(host_.checks.size(), 1u);
}

TEST_F(Scheduler, ProgramAndPageChangesOnDiskAreNoticed) {
  touch(program(), 1000);
  touch(page(), 1000);
  UpdateScheduler s = make();
  ticks(s, 1);
  EXPECT_EQ(host_.pushes, 0);

  touch(program(), 2000);
  ticks(s, 1);
  EXPECT_TRUE(host_.state_.programChanged);
  EXPECT_FALSE(host_.state_.pageChanged);
  EXPECT_EQ(host_.pushes, 1);

  // Gone and back each count; unreadable twice in a row does not.
  host_.state_.programChanged = false;
  std::filesystem::remove(program());
  // The first tick sees the file gone and pushes; the second finds it still gone and does not.
  ticks(s, 2);
  EXPECT_TRUE(host_.state_.programChanged);
  EXPECT_EQ(host_.pushes, 2);
  ASSERT_TRUE(writeFile(program(), "new"));
  host_.state_.programChanged = false;
  ticks(s, 1);
  EXPECT_TRUE(host_.state_.programChanged);
  EXPECT_EQ(host_.pushes, 3);

  touch(page(), 3000);
  ticks(s, 1);
  EXPECT_TRUE(host_.state_.pageChanged);
  EXPECT_EQ(host_.pushes, 4);
  EXPECT_TRUE(host_.applies.empty());  // the window is in use
}

TEST_F(Scheduler, AppliesOnceTheWindowWasLeftAloneAndTheServerIsFree) {
  host_.state_.pageChanged = true;
  host_.inUse = false;
  UpdateScheduler s = make();
  // Idle from tick 1 on; 600 s later is tick 41.
  ticks(s, 40);
  EXPECT_TRUE(host_.applies.empty());
  // After 40 ticks the window has been idle for 585 s, so the server has not been asked yet.
  EXPECT_EQ(host_.busyAsked, 0);
  host_.busy = true;
  // Ticks 41 to 43 are past the idle time, and each asks the server again.
  ticks(s, 3);
  EXPECT_TRUE(host_.applies.empty());
  EXPECT_EQ(host_.busyAsked, 3);
  host_.busy = false;
  ticks(s, 1);
  EXPECT_EQ(host_.applies, std::vector<int>{44});

  // One tick in use starts the idle clock anew.
  host_.applies.clear();
  host_.inUse = true;
  ticks(s, 1);
  host_.inUse = false;
  // Tick 45 was in use, so the idle clock starts at tick 46 and is full 40 ticks later, at 86.
  ticks(s, 40);
  EXPECT_TRUE(host_.applies.empty());
  ticks(s, 1);
  EXPECT_EQ(host_.applies, std::vector<int>{86});
}

// The window stays in use throughout, so the wanted restart alone stands in for the idle time.
TEST_F(Scheduler, WantedRestartWaitsOnlyForTheServer) {
  host_.state_.restartWanted = true;
  UpdateScheduler s = make();
  ticks(s, 1);
  EXPECT_EQ(host_.busyAsked, 0);  // nothing ready
  host_.state_.programChanged = true;
  host_.busy = true;
  ticks(s, 3);
  EXPECT_TRUE(host_.applies.empty());
  host_.busy = false;
  ticks(s, 1);
  EXPECT_EQ(host_.applies, std::vector<int>{5});
}

// An update is ready and a restart wanted, yet the first sleep answers false, so run() ends after
// start() without a single tick.
TEST_F(Scheduler, QuittingEndsTheThreadAtItsNextWakeUp) {
  host_.state_.pageChanged = true;
  host_.state_.restartWanted = true;
  clock_.sleepsLeft = 0;
  UpdateScheduler s(host_, clock_, program(), page(), "0.2.36");
  s.run();
  EXPECT_EQ(host_.log, std::vector<std::string>{"running 0.2.36"});
  EXPECT_TRUE(host_.checks.empty());
  EXPECT_TRUE(host_.applies.empty());
}

TEST(UserCheck, OneAtATimeAndItsOutcome) {
  UpdateState state;
  state.checked = "failed";
  EXPECT_TRUE(beginUserCheck(state));
  EXPECT_TRUE(state.checking);
  EXPECT_FALSE(state.checked);
  // The second call is turned away because the first has not been finished.
  EXPECT_FALSE(beginUserCheck(state));

  struct Case {
    const char* what;
    bool pending;
    CheckOutcome outcome;
    std::optional<std::string> checked;
    std::optional<std::string> pendingAfter;
  };
  // Only a download replaces the pending 0.3.0; a failed check keeps it and reports "failed"
  // beside it.
  Case cases[] = {
      {"nothing new", false, NothingNew{}, "latest", std::nullopt},
      {"nothing new, one pending", true, NothingNew{}, std::nullopt, "0.3.0"},
      {"failed", true, CheckFailed{}, "failed", "0.3.0"},
      {"downloaded", true, downloaded("0.4.0"), std::nullopt, "0.4.0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateState s;
    if (c.pending) s.pending = downloaded("0.3.0").update;
    ASSERT_TRUE(beginUserCheck(s));
    finishUserCheck(s, std::move(c.outcome));
    EXPECT_FALSE(s.checking);
    EXPECT_EQ(s.checked, c.checked);
    EXPECT_EQ(s.pending ? std::optional<std::string>(s.pending->version) : std::nullopt,
              c.pendingAfter);
  }
}

}  // namespace
}  // namespace brevant::shell
