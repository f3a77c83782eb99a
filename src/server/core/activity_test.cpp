/*
 * Checks what counts as busy, how the background time is computed and when the activity file is
 * rewritten. The tests put hand-made records straight into the store, or set busy keys, operations
 * and sign-in flags, and then ask ActivityFile directly. The file tests read the result back from
 * a temporary data folder, one of them with a manual clock so that the exact text can be compared.
 */
#include "server/core/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using testing::TempDir;

// Passing nullptr as the status gives a record whose status is null, which the table below uses
// for a missing one. The queue may be any value, so that a malformed one can be tried.
Value conversation(Value status, Value queue = Value::array(), Array tasks = {}) {
  return Value::object({{"id", "c"},
                        {"status", status},
                        {"queue", queue},
                        {"backgroundTasks", Value(std::move(tasks))}});
}

Value task(const char* state, const char* startedAt) {
  return Value::object({{"state", state}, {"startedAt", startedAt}});
}

class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() {
    Config cfg = testing::appConfig(dir);
    app = testing::makeApp(cfg);
    note = std::make_unique<ActivityFile>(*app);
  }
  std::string file() const { return dir.file("data/activity.json"); }

  // Members are destroyed in reverse order: the note, which holds a reference to the application,
  // goes first, then the application, and the folder last.
  TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<ActivityFile> note;
};

// Each row sets at most one source of work, so a true result can only come from that source. A
// null status counts as busy because it is not idle, while a queue that is not an array counts as
// empty.
TEST_F(ActivityTest, Working) {
  struct Case {
    const char* name;
    Value conv;  // null: no conversation
    bool busyKey, pendingOp;
    bool want;
  } cases[] = {
      {"nothing at all", nullptr, false, false, false},
      {"idle with an empty queue", conversation("idle"), false, false, false},
      {"idle with one queued message", conversation("idle", Value::array({"hi"})), false, false,
       true},
      {"a queue that is no list", conversation("idle", "x"), false, false, false},
      {"running", conversation("running"), false, false, true},
      {"status missing", conversation(nullptr), false, false, true},
      {"a busy key", nullptr, true, false, true},
      {"a pending operation", nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    Locked lock = app->lock();
    // One application serves all the rows, so what the previous row left is cleared first.
    app->store().Sessions.clear();
    AppTestAccess::busy(*app).clear();
    AppTestAccess::pending(*app).clear();
    if (!c.conv.isNull()) app->store().Sessions.push_back(c.conv);
    if (c.busyKey) AppTestAccess::busy(*app).insert("k");
    if (c.pendingOp) AppTestAccess::pending(*app)["c"] = std::make_shared<Operation>();
    EXPECT_EQ(note->working(lock), c.want) << c.name;
  }
}

using fakes::FakeClaudeSignIn;
using fakes::FakeCodexSignIn;

TEST_F(ActivityTest, ASignInUnderWayCountsAsWork) {
  // Each driver is given its agent's sign-in, as the server's main does.
  FakeClaudeSignIn claudeSignIn;
  FakeCodexSignIn codexSignIn;
  fakes::CallLog calls;
  auto claude = std::make_unique<fakes::FakeDriver>(calls, "claude");
  auto codex = std::make_unique<fakes::FakeDriver>(calls, "codex");
  claude->claudeSignIn = &claudeSignIn;
  codex->codexSignIn = &codexSignIn;
  app->drivers().add(Provider::Claude, std::move(claude));
  app->drivers().add(Provider::Codex, std::move(codex));
  Locked lock = app->lock();
  // With both drivers registered and neither flag set the answer is false, so each true below
  // comes from the flag just raised.
  EXPECT_FALSE(note->working(lock));
  claudeSignIn.active = true;
  EXPECT_TRUE(note->working(lock)) << "a Claude sign-in under way";
  claudeSignIn.active = false;
  codexSignIn.waiting = true;
  EXPECT_TRUE(note->working(lock)) << "a Codex code waiting";
  codexSignIn.waiting = false;
  EXPECT_FALSE(note->working(lock));
  app->drivers().clear();  // before the sign-ins they ask go
}

TEST(BackgroundUntil, LatestRunningTaskPlusOneHour) {
  // 2026-01-01T10:00:00Z is 1767261600.
  Array convs{
      conversation(
          "idle", Value::array(),
          {task("running", "2026-01-01T10:00:00.999Z"), task("finished", "2026-01-01T12:00:00Z"),
           task("running", "not a time"), Value("not an object")}),
      conversation("idle", Value::array(), {task("running", "2026-01-01T09:00:00+00:00")}),
  };
  // The 10:00:00.999 start is cut to 1767261600 and gives 1767265200. The 09:00 task gives
  // 1767261600, which is lower and does not replace it. The finished 12:00 task would have won
  // with 1767272400 but is skipped for its state, and the unreadable time and the non-object add
  // nothing.
  EXPECT_EQ(backgroundUntil(convs), 1767261600 + 3600);
  EXPECT_EQ(backgroundUntil(Array{
                conversation("idle", Value::array(), {task("finished", "2026-01-01T10:00:00Z")})}),
            0);
}

TEST_F(ActivityTest, WrittenOnceWhileNothingChanges) {
  ManualClock clock(fromMillis(1767261600000));
  ScopedClock installed(clock);
  Locked lock = app->lock();
  Value conv = conversation("idle");
  // The stored record and conv share one object, so the status set on conv further down is seen
  // through the store.
  app->store().Sessions.push_back(conv);

  note->noteActivity(lock);
  EXPECT_EQ(testing::readText(file()),
            R"({"at":"2026-01-01T10:00:00.000Z","backgroundUntil":0,"working":false})");
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read and
  // write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged state: removing the file by hand does not bring it back.
  std::filesystem::remove(file());
  note->noteActivity(lock);
  note->noteActivity(lock);
  EXPECT_FALSE(testing::exists(file()));

  clock.advance(std::chrono::seconds(5));
  // The status turns working to true, and that causes the rewrite; the later time alone would not,
  // since "at" is not compared.
  conv.set("status", "running");
  note->noteActivity(lock);
  EXPECT_EQ(testing::readText(file()),
            R"({"at":"2026-01-01T10:00:05.000Z","backgroundUntil":0,"working":true})");
  EXPECT_FALSE(testing::exists(file() + ".next"));
}

TEST_F(ActivityTest, FailedWriteIsRetriedAndStaleNextIsNoObstacle) {
  Locked lock = app->lock();
  // A directory in the file's place makes the rename fail.
  std::filesystem::create_directories(file() + "/x");
  note->noteActivity(lock);
  // The failed write must not be remembered as done.
  EXPECT_FALSE(note->written(lock));
  std::filesystem::remove_all(file());

  // A copy left behind by a crash.
  testing::writeText(file() + ".next", "half");
  // Nothing in the store has changed since the failed call, so this one writes only because known_
  // is still false. It also has to get past the leftover copy, which noteActivity removes before
  // writing.
  note->noteActivity(lock);
  EXPECT_TRUE(note->written(lock));
  EXPECT_NE(testing::readText(file()).find(R"("working":false)"), std::string::npos);
  EXPECT_FALSE(testing::exists(file() + ".next"));
}

}  // namespace
}  // namespace brevant
