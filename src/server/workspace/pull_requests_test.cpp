/*
 * Tests the reading of addresses from tool output first, then whole passes of the watch on an
 * application object. A fake gh takes its behaviour for each address from a scenario file and logs
 * its calls, so the tests can check which addresses were asked about and in what order. Time comes
 * from a manual clock, which makes the recheck interval exact without waiting.
 */
#include "server/workspace/pull_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/proc.h"
#include "platform/host.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kPR7 = "https://github.com/acme/shop/pull/7";
const std::string kPR12 = "https://github.com/acme/shop/pull/12";
// This address is the start of kPR12, so a comparison by prefix or substring would take the two
// for the same pull request.
const std::string kPR1 = "https://github.com/acme/shop/pull/1";

// The command is wrapped in JSON text as the message's text, which is where the scan looks for it;
// the output is a field of its own.
Value tool(const std::string& id, const std::string& command, const std::string& output,
           const std::string& status = "completed") {
  return Value::object({{"id", id},
                        {"role", "tool"},
                        {"label", "Bash"},
                        {"text", "{\n  \"command\": \"" + command + "\"\n}"},
                        {"output", output},
                        {"status", status}});
}

TEST(CreatedPullRequests, AddressesOfFinishedCreateCommands) {
  struct Case {
    const char* name;
    Value message;
    std::vector<std::string> want;
  } cases[] = {
      {"an address at the end of the output",
       tool("t", "gh pr create --fill", "Creating pull request\n" + kPR7 + "\n"),
       {kPR7}},
      {"the same address twice", tool("t", "gh pr create", kPR7 + "\n" + kPR7), {kPR7}},
      {"an address that is the start of one kept before",
       tool("t", "gh pr create", kPR12 + " " + kPR1),
       {kPR12, kPR1}},
      {"another command", tool("t", "gh pr list", kPR7), {}},
      {"a call still running", tool("t", "gh pr create", kPR7, "running"), {}},
      {"a failed call counts", tool("t", "gh pr create", kPR7, "failed"), {kPR7}},
      {"another host", tool("t", "gh pr create", "https://github.example.com/a/b/pull/3"), {}},
      {"not a tool",
       Value::object({{"role", "assistant"}, {"text", "gh pr create"}, {"output", kPR7}}),
       {}},
  };
  // The table covers both what is taken from an output and the calls whose output is ignored
  // altogether.
  for (const Case& c : cases) EXPECT_EQ(createdPullRequests(c.message), c.want) << c.name;
}

// ---- the watch on an application object ----

struct Watch {
  // Only the default gh is replaced by the fake, so a test can pass a path of its own. The options
  // point at this object's clock, and the environment is set before a pass can start the fake.
  explicit Watch(PullRequestOptions o = {}) {
    app = testing::makeApp(testing::appConfig(dir));
    o.clock = &clock;
    if (o.gh == "gh") o.gh = testing::testTools() + "/fakes/fake-gh";
    env.set("FAKE_GH_SCENARIO", dir.file("scenario.json"));
    env.set("FAKE_GH_LOG", dir.file("gh.log"));
    watch = std::make_unique<PullRequestWatch>(*app, o);
  }
  // Maps an address to what the fake does when asked about it: "answer" gives an object, "print"
  // raw text, "exit" a failing code, and "hang" never ends.
  void scenario(const Value& s) { testing::writeText(dir.file("scenario.json"), stringify(s)); }
  // The addresses gh was asked about, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    auto text = readFile(dir.file("gh.log"));
    // No log means that gh has not run yet, which is an empty list and not an error.
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      // Each line is one JSON entry. On a last line without a newline, end is npos and the length
      // becomes huge, which substr cuts to what is left.
      Value entry = parseObj(std::string_view(*text).substr(start, end - start));
      Value args = entry.get("args");
      // The arguments are "pr", "view" and then the address, hence index 2.
      if (args.isArray() && args.asArray().size() > 2) out.push_back(args.asArray()[2].asString());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  // The returned Value shares its data with the stored conversation, so later changes made through
  // it are seen by the scan.
  Value conversation(const Array& messages) {
    Locked lock = app->lock();
    Value list = Value::array();
    for (const Value& m : messages) list.push(m);
    return app->store().Create(lock, Value::object({{"messages", list}}));
  }
  // Takes the lock because a pass reads the message list under it.
  void add(const Value& conversation, const Value& message) {
    Locked lock = app->lock();
    conversation.get("messages").push(message);
  }
  bool note() {
    Locked lock = app->lock();
    return watch->notePullRequests(lock);
  }
  // A conversation without records may have no such list yet, which gives an empty result.
  std::vector<std::string> urls(const Value& conversation) {
    Locked lock = app->lock();
    std::vector<std::string> out;
    Value list = conversation.get("pullRequests");
    if (list.isArray()) {
      for (const Value& r : list.asArray()) out.push_back(str(r, "url"));
    }
    return out;
  }
  Value record(const Value& conversation, size_t i) {
    Locked lock = app->lock();
    // Cloned under the lock, so the caller can compare the record after the lock is released and a
    // later pass cannot alter it.
    return conversation.get("pullRequests").asArray()[i].clone();
  }

  // Members are destroyed in reverse order: the watch goes first, then the application it refers
  // to, and only then the clock, the environment and the folder. Moving the watch above them would
  // leave it with dangling references.
  TempDir dir;
  testing::EnvGuard env;
  // Stands still until a test advances it, so the times in the records can be compared exactly.
  ManualClock clock{fromMillis(1'800'000'000'000)};
  std::unique_ptr<App> app;
  std::unique_ptr<PullRequestWatch> watch;
};

TEST(PullRequestWatch, RecordsEachAddressOnceInTheOrderFound) {
  Watch w;
  Value c = w.conversation({tool("t1", "gh pr create", "made " + kPR12)});
  EXPECT_TRUE(w.note());
  // Compares the whole record: before the first answer there is neither a title nor a checkedAt,
  // and the number is kept as text.
  EXPECT_EQ(w.record(c, 0), Value::object({{"url", kPR12},
                                           {"repo", "acme/shop"},
                                           {"number", "12"},
                                           {"state", ""},
                                           {"foundAt", isoTime(w.clock.now())}}));
  // Printed again by a later call, and a shorter address after it.
  w.add(c, tool("t2", "gh pr create", kPR12 + "\n" + kPR1));
  EXPECT_TRUE(w.note());
  // Nothing was added since the scan before, so it must report no change.
  EXPECT_FALSE(w.note());
  EXPECT_EQ(w.urls(c), (std::vector<std::string>{kPR12, kPR1}));
}

TEST(PullRequestWatch, ARunningToolStopsTheScanUntilItHasFinished) {
  Watch w;
  Value running = tool("t1", "gh pr create", "", "running");
  // The second call has finished but stands behind the running one, so it has to wait; otherwise
  // the scan would pass the first call and miss its output.
  Value c = w.conversation({running, tool("t2", "gh pr create", kPR1)});
  EXPECT_FALSE(w.note());
  {
    Locked lock = w.app->lock();
    // Changes the stored message itself, since the Value made above shares its data with the
    // conversation.
    running.set("status", "completed");
    running.set("output", kPR7);
  }
  EXPECT_TRUE(w.note());
  EXPECT_EQ(w.urls(c), (std::vector<std::string>{kPR7, kPR1}));
}

// A rewind shortens the message list; what comes after it at lower places is still scanned.
TEST(PullRequestWatch, AShortenedMessageListIsScannedAgain) {
  Watch w;
  Value c = w.conversation({Value::object({{"id", "u1"}, {"role", "user"}, {"text", "go"}}),
                            tool("t1", "gh pr create", kPR7),
                            Value::object({{"id", "a1"}, {"role", "assistant"}, {"text", "ok"}})});
  EXPECT_TRUE(w.note());
  {
    Locked lock = w.app->lock();
    // Cuts the list to one message. The two added next bring it back to three, the count already
    // scanned, so only the id of the third message, "a9" in place of "a1", gives the change away.
    c.get("messages").editArray().resize(1);
  }
  w.add(c, tool("t9", "gh pr create", kPR7 + " " + kPR12));
  w.add(c, Value::object({{"id", "a9"}, {"role", "assistant"}, {"text", "again"}}));
  EXPECT_TRUE(w.note());
  // The new scan meets kPR7 again and skips it as known; kPR12 alone is new.
  EXPECT_EQ(w.urls(c), (std::vector<std::string>{kPR7, kPR12}));
}

TEST(PullRequestWatch, OpenRecordsAreAskedAgainAfterThreeMinutesOthersNever) {
  Watch w;
  w.scenario(Value::object(
      {{kPR7, Value::object({{"answer", Value::object({{"state", "OPEN"}, {"title", "Cart"}})}})},
       {kPR12,
        Value::object({{"answer", Value::object({{"state", "MERGED"}, {"title", "Pay"}})}})}}));
  Value c = w.conversation({tool("t1", "gh pr create", kPR7 + " " + kPR12)});
  w.watch->Check();
  // Both records are new and have no state, so the first pass asks about both.
  EXPECT_EQ(w.asked(), (std::vector<std::string>{kPR7, kPR12}));
  Value open = w.record(c, 0);
  EXPECT_EQ(str(open, "state"), "OPEN");
  EXPECT_EQ(str(open, "title"), "Cart");
  EXPECT_EQ(str(open, "checkedAt"), isoTime(w.clock.now()));
  EXPECT_EQ(str(w.record(c, 1), "state"), "MERGED");

  // At 179 s no record is due; the further second reaches exactly 180 s, and then only the open
  // one is asked again.
  w.clock.advance(179s);
  w.watch->Check();
  EXPECT_EQ(w.asked().size(), 2u);
  w.clock.advance(1s);
  w.watch->Check();
  EXPECT_EQ(w.asked(), (std::vector<std::string>{kPR7, kPR12, kPR7}));
  w.clock.advance(1h);
  w.watch->Check();
  // After an hour the merged pull request is still left alone, and the open one is asked once for
  // this pass, however many intervals went by.
  EXPECT_EQ(w.asked(), (std::vector<std::string>{kPR7, kPR12, kPR7, kPR7}));
  Locked lock = w.app->lock();
  EXPECT_FALSE(w.watch->running(lock));
}

// gh's own command line, and the answers that leave a record as it was, to be asked again
// on the next pass.
TEST(PullRequestWatch, UnusableAnswersLeaveTheRecordToBeAskedAgain) {
  const std::string garbage = "https://github.com/a/b/pull/1";
  const std::string noState = "https://github.com/a/b/pull/2";
  const std::string failing = "https://github.com/a/b/pull/3";
  // Left out of the scenario on purpose, to cover an address the fake knows nothing about.
  const std::string unknown = "https://github.com/a/b/pull/4";
  const std::string empty = "https://github.com/a/b/pull/5";
  Watch w;
  w.scenario(Value::object(
      {{garbage, Value::object({{"print", "{not json"}})},
       {noState, Value::object({{"answer", Value::object({{"title", "No state"}})}})},
       {failing, Value::object({{"exit", 1}})},
       {empty, Value::object({{"answer", Value::object({{"state", ""}, {"title", "t"}})}})}}));
  std::string all = garbage + " " + noState + " " + failing + " " + unknown + " " + empty;
  Value c = w.conversation({tool("t1", "gh pr create", all)});
  w.watch->Check();
  w.watch->Check();
  // Two passes over five addresses make ten calls. The clock was not moved between them, so what
  // makes the records due again is the missing checkedAt.
  EXPECT_EQ(w.asked().size(), 10u);
  for (size_t i = 0; i < 5; ++i) {
    Value r = w.record(c, i);
    EXPECT_EQ(str(r, "state"), "") << i;
    EXPECT_TRUE(r.get("checkedAt").isNull()) << i;
    EXPECT_TRUE(r.get("title").isNull()) << i;
  }
  auto log = readFile(w.dir.file("gh.log"));
  ASSERT_TRUE(log);
  Value first = parseObj(log->substr(0, log->find('\n')));
  // Compares the full argument list, so a change in the order or in the requested fields fails
  // here.
  EXPECT_EQ(first.get("args"), Value::array({"pr", "view", garbage, "--json", "state,title"}));
}

TEST(PullRequestWatch, WithoutGhEveryRecordStaysUnanswered) {
  PullRequestOptions o;
  // A path other than the default keeps the harness from putting the fake in its place, so the
  // program really cannot be started.
  o.gh = "/nonexistent/gh";
  Watch w(o);
  Value c = w.conversation({tool("t1", "gh pr create", kPR7)});
  w.watch->Check();
  // The second pass shows that a run that could not start does not leave the watch marked as
  // running or the record changed.
  w.watch->Check();
  Value r = w.record(c, 0);
  EXPECT_EQ(str(r, "state"), "");
  EXPECT_TRUE(r.get("checkedAt").isNull());
}

TEST(PullRequestWatch, TwentyAddressesAPassTheRestOnTheNext) {
  Watch w;
  Value scenario = Value::object();
  std::string output;
  std::vector<std::string> all;
  // Numbers 101 to 125, all reported as closed: the first 20 are finished after one pass, so the
  // second has only the other 5 to ask about.
  for (int i = 1; i <= 25; ++i) {
    all.push_back("https://github.com/acme/shop/pull/" + std::to_string(100 + i));
    scenario.set(all.back(),
                 Value::object({{"answer", Value::object({{"state", "CLOSED"}, {"title", "x"}})}}));
    output += all.back() + "\n";
  }
  w.scenario(scenario);
  w.conversation({tool("t1", "gh pr create", output)});
  w.watch->Check();
  EXPECT_EQ(w.asked(), std::vector<std::string>(all.begin(), all.begin() + 20));
  w.watch->Check();
  // The log runs over both passes, so it must now hold all 25 in order, with none asked twice.
  EXPECT_EQ(w.asked(), all);
}

// The pass goes on to the next address once the hanging gh is cut. The limit holds for the
// answering gh as well, so a pass whose gh could not start and answer inside it is made
// again with a longer limit.
TEST(PullRequestWatch, AHangingGhIsCutAtTheLimit) {
  EXPECT_TRUE(testing::withGrowingLimit(300ms, 20s, [](std::chrono::milliseconds limit) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    PullRequestOptions o;
    o.limit = limit;
    Watch w(o);
    w.scenario(Value::object(
        {{kPR7, Value::object({{"hang", true}})},
         {kPR1, Value::object({{"answer", Value::object({{"state", "OPEN"}, {"title", "t"}})}})}}));
    Value c = w.conversation({tool("t1", "gh pr create", kPR7 + " " + kPR1)});
    w.watch->Check();
    // A run that was cut gives no answer, so the record keeps its empty state.
    EXPECT_EQ(str(w.record(c, 0), "state"), "");
    // False makes the helper try again with a longer limit; a slow machine may not get the second
    // gh started and answered within a short one.
    return w.asked() == std::vector<std::string>{kPR7, kPR1} &&
           str(w.record(c, 1), "state") == "OPEN";
  })) << "no pass asked gh about both addresses and took the second answer";
}

// The server stops while a pass waits for a gh that never answers: the pass kills it and
// returns without asking about the rest; a pass started meanwhile returned at once.
TEST(PullRequestWatch, AStopEndsAPassUnderWay) {
  PullRequestOptions o;
  // Far longer than the 30 s waits below, so only the stop can end the pass in time.
  o.limit = 10min;
  Watch w(o);
  w.scenario(Value::object(
      {{kPR7, Value::object({{"hang", true}})}, {kPR1, Value::object({{"hang", true}})}}));
  Value c = w.conversation({tool("t1", "gh pr create", kPR7 + " " + kPR1)});
  auto pass = std::async(std::launch::async, [&] { w.watch->Check(); });
  // The log entry proves that the fake is running, so the stop meets a gh under way and not a pass
  // that has yet to start.
  ASSERT_TRUE(testing::eventually([&] { return !w.asked().empty(); }, 30s));
  {
    // The lock can be taken here although the pass is still waiting, because the gh run happens
    // with it released.
    Locked lock = w.app->lock();
    EXPECT_TRUE(w.watch->running(lock));
  }
  w.watch->Check();  // a second pass returns at once
  auto log = readFile(w.dir.file("gh.log"));
  ASSERT_TRUE(log);
  // The fake logs its process id, which lets the test check that the process itself is gone and
  // not just that the pass returned.
  int64_t pid =
      static_cast<int64_t>(parseObj(log->substr(0, log->find('\n'))).get("pid").asNumber());

  w.watch->Close();
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
  // The second address was due as well, but the stop is checked before each run, so it was never
  // asked about.
  EXPECT_EQ(w.asked(), (std::vector<std::string>{kPR7}));
  EXPECT_FALSE(processAlive(pid));
  Locked lock = w.app->lock();
  EXPECT_FALSE(w.watch->running(lock));
  // A stopped run counts as no answer, so nothing was written to the record.
  EXPECT_EQ(str(c.get("pullRequests").asArray()[0], "state"), "");
}

}  // namespace
}  // namespace brevant
