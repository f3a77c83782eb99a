#include "server/core/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/statefeed.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exists;
using testing::LogLines;
using testing::pendingCopies;
using testing::readText;
using testing::ScriptedDisk;
using testing::setAge;
using testing::TempDir;
using testing::timersPassed;
using testing::writeText;

// A store on its own timer queue and lock, torn down in the safe order.
struct Harness {
  TempDir dir;
  TimerQueue timers;
  std::mutex mu;
  ScriptedDisk disk;
  LogLines log;
  size_t encodeBudget = 1 << 20;
  std::unique_ptr<Store> store;

  ~Harness() {
    timers.stop();
    store.reset();
  }

  Result<> open(LoadRepairs repairs = {}, std::chrono::milliseconds saveDelay = 1000ms,
                std::chrono::milliseconds retry = 100ms) {
    StoreOptions o;
    o.timers = &timers;
    o.saveDelay = saveDelay;
    o.renameRetry = retry;
    o.log = log.sink();
    o.disk = &disk;
    o.repairs = std::move(repairs);
    o.lock = [this] { return lock(); };
    o.encodeBudget = encodeBudget;
    auto s = Store::NewStore(dir.path(), std::move(o));
    if (!s) return std::unexpected(s.error());
    store = std::move(*s);
    return {};
  }
  Locked lock() { return testing::LockedForTests::lock(mu); }
  std::string stateText() { return readText(dir.file("state.json")); }
  Value state() { return parseObj(stateText()); }
};

std::string doc(const std::string& id) {
  return R"({"version":1,"sessions":[{"id":")" + id + R"("}],"devices":[]})";
}

// A document with a save sequence, as this server writes them.
std::string doc(const std::string& id, int seq) {
  return R"({"version":1,"saveSequence":)" + std::to_string(seq) + R"(,"sessions":[{"id":")" + id +
         R"("}],"devices":[]})";
}

TEST(StoreLoad, FirstStartWritesTheEmptyDocument) {
  Harness h;
  ASSERT_TRUE(h.open());
  EXPECT_EQ(h.stateText(), R"({"devices":[],"saveSequence":1,"sessions":[],"version":1})");
  EXPECT_TRUE(pendingCopies(h.dir.path()).empty());
}

// The candidate files at start: which document is loaded, and what is left on disk.
TEST(StoreLoad, CandidateFiles) {
  struct File {
    std::string name, text;
    int age;  // seconds after a fixed base
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::optional<std::string> loaded;  // the session id loaded; none: the start is refused
    std::vector<std::string> remaining;  // candidate files left beside state.json
  };
  const std::string broken = "{\"version\":1,\"sessions\":[";
  const std::vector<Case> cases = {
      // Documents without a save sequence (written before it existed): by time.
      {"newer next wins", {{"state.json", doc("a"), 0}, {"state.json.next", doc("b"), 1}}, "b", {}},
      {"older next stays",
       {{"state.json", doc("a"), 1}, {"state.json.next", doc("b"), 0}},
       "a",
       {"state.json.next"}},
      {"equal time is not newer, and the copy goes",
       {{"state.json", doc("a"), 0}, {"state.json.pending-1", doc("b"), 0}},
       "a",
       {}},
      {"newer pending wins",
       {{"state.json", doc("a"), 0}, {"state.json.pending-1", doc("b"), 1}},
       "b",
       {}},
      {"newest copy wins, a losing pending goes, next stays",
       {{"state.json", doc("a"), 0},
        {"state.json.next", doc("b"), 1},
        {"state.json.pending-1", doc("c"), 2},
        {"state.json.pending-2", doc("d"), 1}},
       "c",
       {"state.json.next"}},
      {"pending without state.json", {{"state.json.pending-1", doc("b"), 0}}, "b", {}},
      {"invalid newer copies are skipped and removed",
       {{"state.json", doc("a"), 0},
        {"state.json.pending-1", broken, 1},
        {"state.json.pending-2", "", 2},
        {"state.json.pending-3", "[]", 3}},
       "a",
       {}},
      {"an invalid next stays",
       {{"state.json", doc("a"), 0}, {"state.json.next", broken, 1}},
       "a",
       {"state.json.next"}},
      // With save sequences the higher one wins, whatever the clock said.
      {"an older sequence touched into the future loses and goes",
       {{"state.json", doc("a", 5), 0}, {"state.json.pending-1", doc("b", 4), 3600}},
       "a",
       {}},
      {"a higher sequence wins though written earlier",
       {{"state.json", doc("a", 5), 10}, {"state.json.pending-1", doc("b", 6), 0}},
       "b",
       {}},
      {"a next with a higher sequence wins",
       {{"state.json", doc("a", 5), 10}, {"state.json.next", doc("b", 6), 0}},
       "b",
       {}},
      {"a next with a lower sequence stays",
       {{"state.json", doc("a", 5), 0}, {"state.json.next", doc("b", 4), 10}},
       "a",
       {"state.json.next"}},
      {"leftovers of killed saves: the highest sequence wins, the rest go",
       {{"state.json", doc("a", 5), 0},
        {"state.json.pending-1", broken, 9},
        {"state.json.pending-2", doc("b", 3), 8},
        {"state.json.pending-3", doc("c", 7), 1},
        {"state.json.pending-4", doc("d", 6), 7}},
       "c",
       {}},
      {"the same sequence falls back to time",
       {{"state.json", doc("a", 5), 0}, {"state.json.pending-1", doc("b", 5), 1}},
       "b",
       {}},
      {"a copy without a sequence is compared by time",
       {{"state.json", doc("a", 5), 1}, {"state.json.pending-1", doc("b"), 0}},
       "a",
       {}},
      {"broken state.json refuses",
       {{"state.json", broken, 0}, {"state.json.pending-1", doc("b"), 1}},
       std::nullopt,
       {"state.json.pending-1"}},
      {"zero-byte state.json refuses", {{"state.json", "", 0}}, std::nullopt, {}},
      {"devices null refuses",
       {{"state.json", R"({"version":1,"sessions":[],"devices":null})", 0}},
       std::nullopt,
       {}},
      {"sessions missing refuses",
       {{"state.json", R"({"version":1,"devices":[]})", 0}},
       std::nullopt,
       {}},
      {"version 2 refuses",
       {{"state.json", R"({"version":2,"sessions":[],"devices":[]})", 0}},
       std::nullopt,
       {}},
      {"a list document refuses", {{"state.json", "[]", 0}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& f : c.files) {
      writeText(h.dir.file(f.name), f.text);
      setAge(h.dir.file(f.name), f.age);
    }
    std::string before = readText(h.dir.file("state.json"));
    auto opened = h.open();
    if (!c.loaded) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message, kStateUnreadable);
      EXPECT_EQ(readText(h.dir.file("state.json")), before) << "state.json must stay untouched";
    } else {
      ASSERT_TRUE(opened) << opened.error().Message;
      ASSERT_EQ(h.store->Sessions.size(), 1u);
      EXPECT_EQ(str(h.store->Sessions[0], "id"), *c.loaded);
      Value onDisk = h.state();
      EXPECT_EQ(str(onDisk.get("sessions").at(0), "id"), *c.loaded);
    }
    std::vector<std::string> left;
    for (const auto& n : testing::listNames(h.dir.path())) {
      if (n != "state.json") left.push_back(n);
    }
    EXPECT_EQ(left, c.remaining);
  }
}

TEST(StoreLoad, TheSaveSequenceContinuesAndIsNoSetting) {
  Harness h;
  writeText(h.dir.file("state.json"), doc("a", 41));
  ASSERT_TRUE(h.open({}, 50ms));
  EXPECT_FALSE(h.store->Data.contains("saveSequence")) << "not among the settings";
  EXPECT_EQ(h.state().get("saveSequence"), Value(42));
  {
    Locked lock = h.lock();
    ASSERT_TRUE(h.store->Flush(lock));
    EXPECT_EQ(h.state().get("saveSequence"), Value(43));
    h.store->Message(lock, h.store->Sessions[0], Value::object({{"text", "x"}}));
  }
  ASSERT_TRUE(eventually([&] { return h.state().get("saveSequence") == Value(44); }))
      << "the delayed save takes the next number";
  EXPECT_EQ(h.state().get("sessions").at(0).get("messages").size(), 1u);

  // After a restart the count goes on from the file; a document without one starts at 1.
  Harness next;
  ASSERT_TRUE(std::filesystem::copy_file(h.dir.file("state.json"), next.dir.file("state.json")));
  ASSERT_TRUE(next.open());
  EXPECT_EQ(next.state().get("saveSequence"), Value(44)) << "nothing to repair: not rewritten";
  {
    Locked lock = next.lock();
    ASSERT_TRUE(next.store->Flush(lock));
  }
  EXPECT_EQ(next.state().get("saveSequence"), Value(45));
  Harness older;
  writeText(older.dir.file("state.json"), doc("a"));
  ASSERT_TRUE(older.open());
  EXPECT_EQ(older.state().get("saveSequence"), Value(1));
}

// After the first successful rename the folder is looked at once more: copies left at
// start go, and so do copies older than the document just saved; a copy that may be a
// save still being written or waiting for its rename stays.
TEST(StoreSave, TheFirstSaveSweepsSupersededCopies) {
  Harness h;
  writeText(h.dir.file("state.json"), doc("a", 41));
  writeText(h.dir.file("state.json.pending-left"), "{\"version\":1,\"sess");
  h.disk.keepNextRemovals(1);  // the removal at start fails
  h.disk.refuse(1000000);  // and the first save waits for its rename
  ASSERT_TRUE(h.open({}, 1000ms, 20ms));
  EXPECT_EQ(pendingCopies(h.dir.path()).size(), 2u) << "the copy left at start, the new save";

  writeText(h.dir.file("state.json.pending-older"), doc("b", 40));
  writeText(h.dir.file("state.json.pending-writing"), "{\"version\":1,\"sess");
  writeText(h.dir.file("state.json.pending-newer"), doc("c", 43));
  writeText(h.dir.file("state.json.pending-unnumbered"), doc("d"));
  h.disk.refuse(0);
  ASSERT_TRUE(eventually([&] { return h.store->stateFile().pending().empty(); }));
  EXPECT_EQ(h.state().get("saveSequence"), Value(42));
  EXPECT_EQ(pendingCopies(h.dir.path()),
            (std::vector<std::string>{"state.json.pending-newer", "state.json.pending-unnumbered",
                                      "state.json.pending-writing"}));
}

TEST(StoreLoad, RepairsAndUnknownKeys) {
  Harness h;
  writeText(h.dir.file("state.json"), R"({
    "version": 1, "future": {"kept": true}, "relay": {"url": "wss://r"},
    "sessions": [
      {"id": "q", "status": "running", "turnId": "t1", "approvals": [{"id": "x"}],
       "queue": [{"id": "1", "status": "dispatching"}, {"id": "2", "status": "queued"}, 7]},
      {"id": "empty-queue", "status": "approval", "queue": [], "queuePaused": false},
      {"id": "plan-target", "plan": {"status": "starting", "targetId": "c2"}},
      {"id": "plan-none", "plan": {"status": "starting", "targetId": ""}},
      {"id": "plan-ready", "plan": {"status": "ready"}},
      "not an object"
    ],
    "devices": [
      {"id": "old", "expires": 1000},
      {"id": "live", "expires": 99999999999999},
      3
    ]})");
  std::vector<std::string> order;
  LoadRepairs repairs;
  repairs.archiveTrashed = [&](const Value& c) { order.push_back("archive:" + str(c, "id")); };
  repairs.recoverWorkProgress = [&](const Value& c) {
    // Runs before the status is reset.
    order.push_back("recover:" + str(c, "id") + ":" + str(c, "status"));
  };
  repairs.tidyDevices = [&](Array devices) {
    order.push_back("tidy:" + std::to_string(devices.size()));
    return devices;
  };
  ASSERT_TRUE(h.open(repairs));

  EXPECT_EQ(order, (std::vector<std::string>{
                       "tidy:2", "archive:q", "recover:q:running", "archive:empty-queue",
                       "recover:empty-queue:approval", "archive:plan-target",
                       "recover:plan-target:", "archive:plan-none",
                       "recover:plan-none:", "archive:plan-ready", "recover:plan-ready:"}));

  Store& s = *h.store;
  ASSERT_EQ(s.Sessions.size(), 5u);
  Value q = s.Sessions[0];
  EXPECT_EQ(str(q, "status"), "idle");
  EXPECT_TRUE(q.get("turnId").isNull());
  EXPECT_TRUE(q.contains("turnId"));
  EXPECT_EQ(q.get("approvals").size(), 0u);
  EXPECT_EQ(q.get("queuePaused"), Value(true));
  Value first = q.get("queue").at(0);
  EXPECT_EQ(str(first, "status"), "failed");
  EXPECT_EQ(str(first, "error"), "앱이 전송 중 종료되었습니다. 대화에 도착했는지 확인해 주세요.");
  EXPECT_EQ(str(q.get("queue").at(1), "status"), "queued");
  EXPECT_EQ(q.get("queue").size(), 3u) << "the queue list itself is not rewritten";

  EXPECT_EQ(s.Sessions[1].get("queuePaused"), Value(false)) << "an empty queue changes nothing";
  EXPECT_EQ(str(s.Sessions[1], "status"), "idle");

  const std::string planError =
      "앱이 실행 준비 중 종료되었습니다. 실행 대화의 내용을 확인해 주세요.";
  EXPECT_EQ(str(s.Sessions[2].get("plan"), "status"), "failed");
  EXPECT_EQ(str(s.Sessions[2].get("plan"), "error"), planError);
  EXPECT_EQ(str(s.Sessions[3].get("plan"), "status"), "ready");
  EXPECT_EQ(str(s.Sessions[3].get("plan"), "error"), planError);
  EXPECT_FALSE(s.Sessions[4].get("plan").contains("error"));

  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(str(s.Devices[0], "id"), "live");

  // Unknown keys stay and are written back; the disk already shows the repairs.
  Value onDisk = h.state();
  EXPECT_EQ(onDisk.get("future"), Value::object({{"kept", true}}));
  EXPECT_EQ(str(onDisk.get("relay"), "url"), "wss://r");
  EXPECT_EQ(str(onDisk.get("sessions").at(0), "status"), "idle");
  EXPECT_EQ(onDisk.get("devices").size(), 1u);
}

TEST(StoreEncode, CompactSortedAndEscaped) {
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  h.store->Data.set("zeta", "<a&b>");
  h.store->Devices.push_back(Value::object({{"id", "d"}, {"expires", 1767225600000.0}}));
  EXPECT_EQ(h.store->encode(),
            R"({"devices":[{"expires":1767225600000,"id":"d"}],"saveSequence":1,"sessions":[],)"
            R"("version":1,"zeta":"\u003ca\u0026b\u003e"})");
}

TEST(StoreEncode, EqualsTheWriterOnTheWholeDocument) {
  // The conversations are encoded apart (on worker threads) and joined; the text must be
  // exactly the whole document's.
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  for (std::string key : {"aaa", "relay", "sessionz", "zeta"}) {
    h.store->Data.set(key, Value::object({{"k", key + "<&>"}}));
  }
  for (int i = 0; i < 57; ++i) {
    Value c = Value::object({{"id", std::to_string(i)}, {"n", i * 0.5}, {"t", "x\n\"\u2028한"}});
    for (int m = 0; m < i % 5; ++m) h.store->Message(lock, c, Value::object({{"text", "<b>"}}));
    h.store->Sessions.push_back(c);
  }
  h.store->Devices.push_back(Value::object({{"id", "d"}}));
  Object whole = h.store->Data.asObject();
  whole.insert_or_assign("sessions", Value(h.store->Sessions));
  whole.insert_or_assign("devices", Value(h.store->Devices));
  whole.insert_or_assign("saveSequence", Value(1));  // the lock was held since the first save
  EXPECT_EQ(h.store->encode(), stringifyState(Value(whole)));
}

// A start writes the loaded document back only when loading changed it, or when it came
// from another file than state.json or in another writer's form.
TEST(StoreLoad, TheLoadedDocumentIsWrittenBackOnlyWhenLoadingChangedIt) {
  const std::string clean =
      R"({"devices":[{"expires":99999999999999,"id":"d"}],"saveSequence":7,"sessions":[)"
      R"({"approvals":[],"id":"a","messages":[{"id":"m","text":"\u003cb\u003e"}],"status":"idle","turnId":null}],"version":1})";
  struct Case {
    std::string name;
    std::string file;  // the text of state.json
    bool pending;  // the text is a pending copy instead, with no state.json
    bool hookChanges;  // the work-progress repair changes the record
    bool written;
  };
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = clean;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"as this server wrote it", clean, false, false, false},
      {"a repair hook changed a record", clean, false, true, true},
      {"a pending copy", clean, true, false, true},
      {"a working conversation", with(R"("status":"idle")", R"("status":"running")"), false, false,
       true},
      {"no turn id key", with(R"(,"turnId":null)", ""), false, false, true},
      {"an expired device", with("99999999999999", "1000"), false, false, true},
      {"an item that is no object", with(R"("sessions":[)", R"("sessions":[3,)"), false, false,
       true},
      {"another writer's form", with(R"("version":1)", R"("version": 1)"), false, false, true},
      {"no save sequence", with(R"("saveSequence":7,)", ""), false, false, true},
      {"two conversations as this server wrote them",
       with(R"(],"version")",
            R"(,{"approvals":[],"id":"b","status":"idle","turnId":null}],"version")"),
       false, false, false},
      {"no conversations as this server wrote it",
       R"({"devices":[],"saveSequence":7,"sessions":[],"version":1})", false, false, false},
      {"a repeated key", with(R"("version":1)", R"("version":1,"version":1)"), false, false, true},
      {"a repeated key in a conversation", with(R"("id":"a")", R"("id":"a","id":"a")"), false,
       false, true},
      {"trailing blanks", clean + "\n", false, false, true},
      {"blanks between conversations",
       with(R"(],"version")",
            R"(, {"approvals":[],"id":"b","status":"idle","turnId":null}],"version")"),
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string name = c.pending ? "state.json.pending-x" : "state.json";
    writeText(h.dir.file(name), c.file);
    LoadRepairs repairs;
    if (c.hookChanges) {
      repairs.recoverWorkProgress = [](const Value& conv) {
        conv.get("messages").at(0).set("text", "changed");
      };
    }
    ASSERT_TRUE(h.open(repairs));
    EXPECT_EQ(h.disk.writes(), c.written ? 1u : 0u);
    EXPECT_EQ(h.store->savedAtStart(), c.written);
    if (!c.written) {
      EXPECT_EQ(h.stateText(), c.file) << "the file is left as it was";
    }
    Locked lock = h.lock();
    EXPECT_EQ(h.stateText(), h.store->encode()) << "the file holds the loaded state";
  }
}

// Adds three conversations titled before + their number + after, each with one message of
// the text, and saves them with Flush.
void addThreeAndFlush(Harness& h, std::string_view before, std::string_view after,
                      const std::string& text) {
  Locked lock = h.lock();
  for (int i = 0; i < 3; ++i) {
    std::string title(before);
    title += std::to_string(i);
    title += after;
    Value c = h.store->Add(lock, Value::object({{"title", title}, {"turnId", nullptr}}));
    h.store->Message(lock, c, Value::object({{"text", text}}));
  }
  ASSERT_TRUE(h.store->Flush(lock));
}

// The conversations' cached texts are kept as views into the state file, not in memory:
// the texts of a load, and the texts each Flush wrote. Every save still writes the whole
// document exactly.
TEST(StoreSave, CachedTextsAreViewsIntoTheSavedFile) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1ms));
  addThreeAndFlush(h, "t<", ">", "a & b " + std::string(9000, 'x'));
  {
    Locked lock = h.lock();
    EXPECT_EQ(h.store->heldTextBytes(), 0u) << "the texts Flush wrote";
  }
  h.store->Close();
  h.store.reset();
  ASSERT_TRUE(h.open({}, 1ms));
  ASSERT_FALSE(h.store->savedAtStart());
  Value changed;
  {
    Locked lock = h.lock();
    EXPECT_EQ(h.store->heldTextBytes(), 0u) << "the texts the load checked";
    changed = h.store->Sessions.at(1);
    h.store->Message(lock, changed, Value::object({{"text", "more <"}}));
  }
  // The delayed save writes the changed conversation; its text stays in memory until a
  // save that holds the lock throughout (Flush) points it at the file.
  ASSERT_TRUE(eventually([&] {
    Locked lock = h.lock();
    return !h.store->dirty() && h.stateText() == h.store->encode();
  }));
  Locked lock = h.lock();
  h.store->Message(lock, h.store->Sessions.at(0), Value::object({{"text", "again"}}));
  ASSERT_TRUE(h.store->Flush(lock));
  EXPECT_EQ(h.stateText(), h.store->encode());
  EXPECT_EQ(h.store->heldTextBytes(), 0u);
}

// A program that writes into state.json in place while the server runs changes bytes the
// cached texts view: the next save encodes those conversations again from the records, so it
// writes the state as the server holds it, not the other program's bytes.
TEST(StoreSave, AStateFileWrittenInPlaceIsNotCopiedIntoTheNextSave) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1ms));
  addThreeAndFlush(h, "t", "", std::string(9000, 'x'));
  h.store->Close();
  h.store.reset();
  // Loaded again, the unchanged conversations' texts are views into the file.
  ASSERT_TRUE(h.open({}, 1ms));
  ASSERT_FALSE(h.store->savedAtStart());
  const std::string path = h.dir.file("state.json");
  const size_t at = h.stateText().rfind(std::string(100, 'x'));
  ASSERT_NE(at, std::string::npos);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "yyyy", 4, static_cast<off_t>(at)), 4);
  // The write's time may fall in the file system clock's tick of the save: set it outright.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::futimens(fd, later), 0);
  ::close(fd);

  Locked lock = h.lock();
  Value changed = h.store->Sessions.at(0);
  h.store->Message(lock, changed, Value::object({{"text", "again"}}));
  ASSERT_TRUE(h.store->Flush(lock));
  EXPECT_EQ(h.stateText().find("yyyy"), std::string::npos);
  EXPECT_EQ(h.stateText(), h.store->encode());
}

// Random conversations and changes, with a delta computer advancing between some of them
// as the publication does: every save writes exactly the whole document's text, and only
// the conversations that changed since their last save are encoded again.
TEST(StoreSave, SavesFromCachedTextsEqualAWholeEncode) {
  std::mt19937 rng(99);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Harness h;
  ASSERT_TRUE(h.open({}, 1h));  // no delayed save: the saves are the test's own
  StateFeed feed(1);
  h.store->recordStamp = [&feed](const Value& c) { return feed.stamp(c); };
  Locked lock = h.lock();
  for (int i = 0; i < 30; ++i) {
    h.store->Add(lock, Value::object({{"title", "c<" + std::to_string(i) + ">&"}}));
  }
  Value shared = Value::object({{"text", "shared by two conversations"}});
  for (int step = 0; step < 300; ++step) {
    Value c = h.store->Sessions[pick(h.store->Sessions.size())];
    std::set<std::uintptr_t> touched = {mapID(c)};
    switch (pick(9)) {
      case 0:
      case 1:
        h.store->Message(lock, c, Value::object({{"text", "line <" + std::to_string(step) + ">"}}));
        break;
      case 2: {
        Value m = lastObj(messages(c));
        if (m.isObject()) m.set("text", str(m, "text") + " more & more");
        break;
      }
      case 3:
        c.set("title", "renamed " + std::to_string(step));
        break;
      case 4:
        obj(c, "settings").isObject() ? obj(c, "settings").set("model", step)
                                      : c.set("settings", Value::object({{"model", step}}));
        break;
      case 5:
        if (c.get("messages").size() > 0) {
          c.get("messages").editArray().erase(c.get("messages").editArray().begin());
        }
        break;
      case 6: {
        c.get("messages").push(shared);  // one object in two records: marks cannot tell
        shared.set("text", "shared " + std::to_string(step));
        break;
      }
      case 7:
        if (pick(3) == 0) {
          h.store->Sessions.erase(h.store->Sessions.begin() +
                                  static_cast<std::ptrdiff_t>(pick(h.store->Sessions.size())));
        } else {
          Value copy = c.clone();  // a new record with the same id
          copy.set("title", "replaced");
          std::ranges::replace_if(
              h.store->Sessions, [&](const Value& v) { return v.sameObj(c); }, copy);
        }
        break;
      case 8:
        h.store->Data.set("zeta", step);
        break;
    }
    if (pick(3) != 0) feed.Advance(h.store->Sessions);
    if (pick(2) == 0) continue;

    uint64_t before = h.store->encodedBytes();
    std::string want = h.store->encode();
    DocumentPieces pieces = h.store->takePieces(lock);
    std::string got;
    for (std::string_view p : pieces.views()) got += p;
    ASSERT_EQ(got, want) << "step " << step;
    // A second save with nothing changed since encodes only what the marks cannot vouch
    // for: never more than the first.
    uint64_t first = h.store->encodedBytes() - before;
    before = h.store->encodedBytes();
    feed.Advance(h.store->Sessions);
    (void)h.store->takePieces(lock);
    feed.Advance(h.store->Sessions);
    before = h.store->encodedBytes();
    DocumentPieces again = h.store->takePieces(lock);
    got.clear();
    for (std::string_view p : again.views()) got += p;
    ASSERT_EQ(got, want);
    EXPECT_LE(h.store->encodedBytes() - before, first);
    size_t inFull = 0;
    for (const Value& conv : h.store->Sessions) {
      if (!feed.stamp(conv)) inFull += stringifyState(conv).size();
    }
    EXPECT_EQ(h.store->encodedBytes() - before, inFull)
        << "only conversations the marks cannot vouch for are encoded again";
  }
}

// The first save after a load, by Flush or by the delayed save: the save encodes ahead the
// conversations changed since the load that the feed vouches for, one per hold here (a
// budget of one byte), and its own take encodes only those changed since the feed compared
// them. Changes land after the feed's first comparison and between the holds
// (made in the hook, at the end of a hold, as another thread would after it), and the feed
// compares again between holds; the document written is byte for byte the whole encode.
TEST(StoreSave, TheFirstSaveAfterALoadEncodesAheadOneHoldAtATime) {
  std::string loaded;
  {
    Harness first;
    ASSERT_TRUE(first.open({}, 1h));
    Locked lock = first.lock();
    for (int i = 0; i < 12; ++i) {
      Value c = first.store->Add(
          lock, Value::object({{"title", "c<" + std::to_string(i) + ">"}, {"turnId", nullptr}}));
      for (int m = 0; m < 3; ++m) {
        first.store->Message(lock, c, Value::object({{"text", "a & b " + std::to_string(m)}}));
      }
    }
    ASSERT_TRUE(first.store->Flush(lock));
    loaded = first.stateText();
  }
  // As this server wrote it, the loaded document's texts are kept; written by hand (another
  // layout), it is written back at the start and the texts written are kept instead. Either
  // way only the changed conversations are encoded again.
  for (int variant = 0; variant < 4; ++variant) {
    const bool delayed = variant % 2 == 1;
    const bool byHand = variant >= 2;
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(byHand ? "written by hand, " : "") +
                   (delayed ? "delayed save" : "Flush") + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
      Harness h;
      h.encodeBudget = 1;
      writeText(h.dir.file("state.json"), byHand ? "{ " + loaded.substr(1) : loaded);
      ASSERT_TRUE(h.open({}, delayed ? 1ms : 1h));
      ASSERT_EQ(h.store->savedAtStart(), byHand);
      const Value loadedSequence = h.state().get("saveSequence");
      StateFeed feed(1);
      h.store->recordStamp = [&feed](const Value& c) { return feed.stamp(c); };

      // A change the save's take must encode: a new message, a renamed record, a record
      // replaced by a copy of itself, or one removed.
      std::set<std::uintptr_t> changed;
      auto change = [&](int step) {
        Array& list = h.store->Sessions;
        size_t at = pick(list.size());
        Value c = list[at];
        switch (pick(4)) {
          case 0:
            c.get("messages").push(Value::object({{"text", "<" + std::to_string(step)}}));
            changed.insert(mapID(c));
            break;
          case 1:
            c.set("title", "renamed & " + std::to_string(step));
            changed.insert(mapID(c));
            break;
          case 2:
            list[at] = c.clone();
            changed.insert(mapID(list[at]));
            break;
          case 3:
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        }
      };
      std::vector<size_t> holds;
      std::vector<std::string> wants;  // the whole encode at the end of each hold
      int step = 0;
      size_t base = h.disk.writes();
      {
        Locked lock = h.lock();
        for (size_t k = pick(3); k > 0; --k) change(step++);  // absorbed by the comparison
        // The first publication compares every record, taking over from the load's marks.
        std::vector<Value> unchanged = h.store->releaseLoaded(lock);
        feed.Advance(h.store->Sessions);
        h.store->stampLoaded(lock, unchanged);
        EXPECT_EQ(feed.comparedInFull(), 0u);
        for (size_t k = 1 + pick(3); k > 0; --k) change(step++);
        h.store->encodedInHold = [&](size_t records, auto) {
          holds.push_back(records);
          wants.push_back(h.store->encode());
          if (pick(2) == 0) change(step++);  // after this hold, before the next
          if (pick(3) == 0) feed.Advance(h.store->Sessions);  // a publication meanwhile
        };
        if (delayed) {
          h.store->flushSoon(lock);
        } else {
          ASSERT_TRUE(h.store->Flush(lock));
        }
      }
      ASSERT_TRUE(eventually([&] { return h.state().get("saveSequence") != loadedSequence; }));
      EXPECT_EQ(h.disk.writes(), base + 1);
      Locked lock = h.lock();
      size_t encoded = 0;
      for (size_t n : holds) encoded += n;
      // A conversation changed again after a hold encoded it is encoded once more.
      EXPECT_LE(encoded, static_cast<size_t>(step)) << "only what changed was encoded";
      EXPECT_LT(encoded, h.store->Sessions.size());
      EXPECT_EQ(h.stateText(), wants.back()) << "the document of the save's own take";
      for (size_t k = 0; k + 1 < holds.size(); ++k) EXPECT_EQ(holds[k], 1u) << "hold " << k;
      EXPECT_LE(holds.back(), changed.size()) << "the take encodes only what changed";
    }
  }
}

// A save cut short by a crash leaves the newest whole document loadable: the copy of the
// second save waits for its rename when the process ends, and a half-written third copy
// lies beside it.
TEST(StoreSave, ACrashBetweenTwoSavesLeavesTheNewestWholeDocument) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1h));  // no delayed save: the saves are the test's own
  StateFeed feed(1);
  h.store->recordStamp = [&feed](const Value& c) { return feed.stamp(c); };
  std::string newest;
  {
    Locked lock = h.lock();
    for (int i = 0; i < 5; ++i) h.store->Add(lock, Value::object({{"title", std::to_string(i)}}));
    feed.Advance(h.store->Sessions);
    ASSERT_TRUE(h.store->Flush(lock));
    h.store->Message(lock, h.store->Sessions[2], Value::object({{"text", "after the first"}}));
    feed.Advance(h.store->Sessions);
    h.disk.refuse(1000);
    ASSERT_TRUE(h.store->Flush(lock));  // the rename is refused: the copy waits
    newest = h.store->encode();
  }
  std::vector<std::string> copies = pendingCopies(h.dir.path());
  ASSERT_EQ(copies.size(), 1u);
  h.timers.stop();
  h.store.reset();  // the process ends here
  writeText(h.dir.file("state.json.pending-half"), newest.substr(0, newest.size() / 2));

  Harness next;
  for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) {
    std::filesystem::copy(entry.path(), next.dir.file(entry.path().filename().string()));
  }
  ASSERT_TRUE(next.open());
  Value loaded = next.state();
  ASSERT_EQ(loaded.get("sessions").size(), 5u);
  EXPECT_EQ(str(loaded.get("sessions").at(2).get("messages").at(0), "text"), "after the first");
}

TEST(StoreMessage, MergesByIdOrAppends) {
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  Value c = h.store->Create(lock, Value::object({{"title", "t"}}));
  h.store->Message(lock, c, Value::object({{"id", "m1"}, {"role", "assistant"}, {"text", "a"}}));
  Value first = messageByID(c, "m1");
  std::string at = str(first, "at");
  ASSERT_FALSE(at.empty());

  // Merge: the same object, `at` kept, keys not given kept.
  Value merged = h.store->Message(lock, c, Value::object({{"id", "m1"}, {"text", "ab"}}));
  EXPECT_TRUE(merged.sameObj(first));
  EXPECT_EQ(str(first, "text"), "ab");
  EXPECT_EQ(str(first, "role"), "assistant");
  EXPECT_EQ(str(first, "at"), at);

  // Without an id: a fresh UUID; with an unknown id: appended with it; a given `at` wins.
  Value fresh = h.store->Message(lock, c, Value::object({{"role", "user"}}));
  EXPECT_EQ(str(fresh, "id").size(), 36u);
  h.store->Message(lock, c, Value::object({{"id", "m9"}, {"at", "2020-01-01T00:00:00.000Z"}}));
  auto list = messages(c);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(str(list[2], "id"), "m9");
  EXPECT_EQ(str(list[2], "at"), "2020-01-01T00:00:00.000Z");

  // A record without a message list gets one.
  Value bare = Value::object({{"id", "bare"}});
  h.store->Message(lock, bare, Value::object({{"text", "x"}}));
  EXPECT_EQ(bare.get("messages").size(), 1u);
  EXPECT_FALSE(str(bare, "updatedAt").empty());
}

TEST(StoreCreate, DefaultsInputAndArchivedParent) {
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  Value parent = h.store->Create(lock, Value::object({{"archivedAt", "2026-01-01T00:00:00.000Z"},
                                                      {"archiveBatch", "b1"},
                                                      {"deletedAt", ""}}));
  EXPECT_EQ(str(parent, "title"), "새 대화");
  EXPECT_EQ(str(parent, "kind"), "conversation");
  EXPECT_EQ(str(parent, "status"), "idle");
  EXPECT_EQ(str(parent, "createdAt"), str(parent, "updatedAt"));

  Value child =
      h.store->Create(lock, Value::object({{"parentId", str(parent, "id")}, {"kind", "agent"}}));
  EXPECT_EQ(str(child, "archivedAt"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(str(child, "archiveBatch"), "b1");
  EXPECT_FALSE(child.contains("deletedAt")) << "only truthy marks are copied";
  EXPECT_EQ(str(child, "kind"), "agent");

  Value orphan = h.store->Create(lock, Value::object({{"parentId", "nobody"}}));
  EXPECT_FALSE(orphan.contains("archivedAt"));

  // Saved at once.
  EXPECT_EQ(h.state().get("sessions").size(), 3u);
  EXPECT_TRUE(h.store->Session(str(child, "id")).has_value());
  auto missing = h.store->Session("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().Message, "대화를 찾을 수 없습니다.");
  EXPECT_TRUE(h.store->find("nobody").isNull());
  Value snap = h.store->Snapshot();
  EXPECT_TRUE(snap.get("sessions").at(1).sameObj(child)) << "the records themselves";
}

// Lookups by id after every way the list changes: through the store (load, add) and
// directly, as the flow removes records and tests replace the list. After each step every
// id is looked up; the answer must be the record a walk from the front finds, and an id the
// index knows costs no walk once the index has caught up with a change.
TEST(StoreFind, AnswersEveryChangeOfTheListFromTheIndex) {
  Harness h;
  // Loaded: two records share an id (the first wins) and a record without an id is kept.
  writeText(h.dir.file("state.json"),
            R"({"version":1,"sessions":[{"id":"a"},{"id":"b"},{"id":"a","second":true},)"
            R"({"title":"no id"},{"id":"c"}],"devices":[]})");
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  Store& store = *h.store;

  // The record a walk from the front finds.
  auto walked = [&](std::string_view id) -> Value {
    for (const Value& c : store.Sessions) {
      if (c.get("id").isString() && c.get("id").asString() == id) return c;
    }
    return {};
  };
  auto removeId = [&](std::string_view id) {
    std::erase_if(store.Sessions, [&](const Value& c) { return str(c, "id") == id; });
  };
  std::vector<std::string> ids = {"a", "b", "c", "gone", ""};

  struct Step {
    std::string name;
    std::function<void()> change;
    bool walksOnce;  // the first lookup after it finds the index stale
  };
  const std::vector<Step> steps = {
      {"loaded", [] {}, false},
      {"added",
       [&] {
         ids.push_back(str(store.Add(lock, Value::object()), "id"));
         ids.push_back(str(store.Add(lock, Value::object({{"id", "given"}})), "id"));
       },
       false},
      {"removed from the front", [&] { removeId("a"); }, true},
      {"added again after its removal",
       [&] {
         store.Add(lock, Value::object({{"id", "a"}, {"again", true}}));
       },
       false},
      {"added with an id the list holds",
       [&] {
         store.Add(lock, Value::object({{"id", "b"}, {"copy", true}}));
       },
       false},
      {"replaced in place by a record without an id, then added again",
       [&] {
         auto at = std::ranges::find_if(store.Sessions,
                                        [](const Value& c) { return str(c, "id") == "given"; });
         *at = Value::object({{"title", "stand-in"}});
         store.Add(lock, Value::object({{"id", "given"}, {"again", true}}));
       },
       false},
      {"removed from the middle", [&] { removeId("c"); }, true},
      {"appended directly",
       [&] {
         store.Sessions.push_back(Value::object({{"id", "direct"}}));
         ids.push_back("direct");
       },
       true},
      {"id changed in place",
       [&] {
         walked("b").set("id", "renamed");
         ids.push_back("renamed");
       },
       true},
      {"list replaced",
       [&] {
         store.Sessions = {Value::object({{"id", "given"}}), Value::object({{"id", "z"}})};
         ids.push_back("z");
       },
       true},
  };
  for (const Step& step : steps) {
    step.change();
    const uint64_t before = store.lookupWalks();
    for (int round = 0; round < 2; ++round) {
      for (const std::string& id : ids) {
        Value want = walked(id);
        Value got = store.find(id);
        EXPECT_TRUE(want.isNull() ? got.isNull() : got.sameObj(want))
            << step.name << ": " << id << " gives " << stringify(got);
        EXPECT_EQ(store.Session(id).has_value(), !want.isNull()) << step.name << ": " << id;
      }
    }
    // Each missing id walks once per lookup (two lookups a round, two rounds); a stale
    // index costs one walk more, and then knows every record again.
    uint64_t missing = 0;
    for (const std::string& id : ids) missing += walked(id).isNull() ? 4 : 0;
    EXPECT_EQ(store.lookupWalks() - before, missing + (step.walksOnce ? 1 : 0)) << step.name;
  }
}

TEST(StoreCreate, AddAppendsWithoutSaving) {
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  size_t writes = h.disk.writes();
  Value added = h.store->Add(lock, Value::object({{"title", "t"}}));
  EXPECT_EQ(h.disk.writes(), writes) << "the caller saves";
  EXPECT_FALSE(h.store->dirty());
  EXPECT_TRUE(h.store->find(str(added, "id")).sameObj(added));
  EXPECT_EQ(str(added, "kind"), "conversation");
  EXPECT_EQ(h.state().get("sessions").size(), 0u);
}

TEST(StoreSave, TwentyMessagesGiveOneWrite) {
  Harness h;
  ASSERT_TRUE(h.open({}, 150ms));
  size_t base = h.disk.writes();
  Value c;
  auto start = std::chrono::steady_clock::now();
  {
    Locked lock = h.lock();
    c = h.store->Create(lock, Value::object());
    base = h.disk.writes();
    for (int i = 0; i < 20; ++i) {
      h.store->Message(lock, c, Value::object({{"text", std::to_string(i)}}));
    }
  }
  ASSERT_TRUE(eventually([&] { return h.disk.writes() == base + 1; }));
  EXPECT_GE(h.disk.writeLog().back() - start, 150ms) << "not before the delay";
  // Any other save armed by the messages was due by now.
  ASSERT_TRUE(timersPassed(h.timers, 150ms));
  EXPECT_EQ(h.disk.writes(), base + 1);
  EXPECT_EQ(h.state().get("sessions").at(0).get("messages").size(), 20u);
}

TEST(StoreSave, FlushCancelsTheDelayedSave) {
  Harness h;
  ASSERT_TRUE(h.open({}, 100ms));
  Locked lock = h.lock();
  Value c = h.store->Create(lock, Value::object());
  h.store->Message(lock, c, Value::object({{"text", "x"}}));
  EXPECT_TRUE(h.store->dirty());
  size_t base = h.disk.writes();
  ASSERT_TRUE(h.store->Flush(lock));
  EXPECT_FALSE(h.store->dirty());
  lock.unlock();
  // The delayed save the message armed was due by now.
  ASSERT_TRUE(timersPassed(h.timers, 100ms));
  EXPECT_EQ(h.disk.writes(), base + 1);
}

// A thread that saves the store after setting the conversation's title. The destructor
// opens the gate its write may be held at and joins it.
class Saver {
 public:
  Saver(Harness& h, Value conversation, std::string title,
        std::shared_ptr<ScriptedDisk::WriteGate> gate)
      : gate_(std::move(gate)), thread_([this, &h, conversation, title = std::move(title)] {
          Locked lock = h.lock();
          conversation.set("title", title);
          EXPECT_TRUE(h.store->Flush(lock));
          EXPECT_TRUE(lock.held()) << "the lock is held again when the save returns";
          lock.unlock();
          returned_.fire();
        }) {}
  ~Saver() { finish(); }
  // Lets a held write go on and waits for the save to return.
  void finish() {
    if (gate_) gate_->release.fire();
    if (thread_.joinable()) thread_.join();
  }
  const Signal& returned() const { return returned_; }

 private:
  std::shared_ptr<ScriptedDisk::WriteGate> gate_;
  Signal returned_;
  std::thread thread_;
};

// Opens every gate when the test ends, so that no saver waits for another one's write.
struct OpenAtEnd {
  std::vector<std::shared_ptr<ScriptedDisk::WriteGate>> gates;
  ~OpenAtEnd() {
    for (const auto& gate : gates) {
      if (gate) gate->release.fire();
    }
  }
};

TEST(StoreSave, TheLockIsFreeWhileTheCopyIsWritten) {
  Harness h;
  ASSERT_TRUE(h.open());
  Value c;
  {
    Locked lock = h.lock();
    c = h.store->Create(lock, Value::object());
  }
  auto gate = h.disk.holdNextWrite();
  Saver saver(h, c, "saved", gate);
  ASSERT_TRUE(gate->reached.waitFor(30s));
  {
    Locked other = testing::LockedForTests::tryLock(h.mu);
    ASSERT_TRUE(other.owns_lock()) << "the save holds the lock while it writes";
    c.set("title", "changed during the write");
  }
  saver.finish();
  EXPECT_EQ(str(h.state().get("sessions").at(0), "title"), "saved")
      << "the document was encoded before the lock was let go";
}

TEST(StoreSave, OfTwoOverlappingSavesTheLaterEncodedStays) {
  // The first save is held in its write while a second one encodes; the second one either
  // returns before the first is let go, or is held itself until the first has renamed.
  for (bool laterFinishesFirst : {true, false}) {
    SCOPED_TRACE(laterFinishesFirst ? "the later save renames first" : "in encoding order");
    Harness h;
    ASSERT_TRUE(h.open());
    Value c;
    {
      Locked lock = h.lock();
      c = h.store->Create(lock, Value::object());
    }
    auto firstGate = h.disk.holdNextWrite();
    Saver first(h, c, "earlier", firstGate);
    ASSERT_TRUE(firstGate->reached.waitFor(30s));
    auto secondGate = laterFinishesFirst ? nullptr : h.disk.holdNextWrite();
    Saver second(h, c, "later", secondGate);
    OpenAtEnd open{{firstGate, secondGate}};
    if (laterFinishesFirst) {
      ASSERT_TRUE(second.returned().waitFor(30s));
      first.finish();
    } else {
      ASSERT_TRUE(secondGate->reached.waitFor(30s));
      first.finish();
      second.finish();
    }
    EXPECT_EQ(str(h.state().get("sessions").at(0), "title"), "later");
    EXPECT_TRUE(pendingCopies(h.dir.path()).empty()) << "the dropped copy is removed";
  }
}

// The load builds the document from its parts (each top-level value and each conversation
// parsed on its own, after the strict scanner checked the whole): it must accept exactly the
// documents a parse of the whole text accepts, and build the same value from them.
TEST(StateFileRead, BuildsWhatAParseOfTheWholeTextBuilds) {
  const std::string nested = std::string(997, '[') + std::string(997, ']');
  const std::string tooDeep = std::string(998, '[') + std::string(998, ']');
  const std::string cases[] = {
      R"({"devices":[],"saveSequence":3,"sessions":[{"id":"a"},{"id":"b","m":[1,2.5,"<"]}],"version":1})",
      R"({"devices":[],"sessions":[],"version":1})",
      // repeated keys: the last one counts, at the top and inside a conversation
      R"({"version":1,"sessions":[{"id":"a"}],"devices":[],"sessions":[{"id":"b","id":"c"}]})",
      R"({"version":2,"sessions":[],"devices":[],"version":1})",
      R"({"version":1,"sessions":[],"devices":[],"version":2})",
      R"({"version":1,"sessions":[],"devices":[],"devices":{}})",
      // items that are no conversation, blanks anywhere, an escaped key, version 1.0
      " \n{ \"\\u0076ersion\" : 1.0 , \"sessions\" : [ 3 , {\"id\" : \"a\"} ,null] ,\n"
      "\"devices\":[ ]}\t\r\n ",
      // what the parse repairs: a bad UTF-8 byte, a lone surrogate, a number beyond a double
      "{\"version\":1,\"devices\":[],\"sessions\":[{\"t\":\"a\xff\",\"u\":\"\\ud800\",\"n\":1e400}]"
      "}",
      "{\"version\":1,\"devices\":[],\"sessions\":[],\"k\xc3\":1}",
      // nesting: a conversation deep enough to pass alone but not inside the document
      R"({"version":1,"devices":[],"sessions":[{"d":)" + nested + "}]}",
      R"({"version":1,"devices":[],"sessions":[{"d":)" + tooDeep + "}]}",
      // refused
      R"({"version":1,"sessions":[],"devices":[]} x)",
      R"({"version":1,"sessions":[],"devices":[]}{})",
      "\xef\xbb\xbf{\"version\":1,\"sessions\":[],\"devices\":[]}",
      std::string(R"({"version":1,"sessions":[")") + '\0' + R"("],"devices":[]})",
      R"({"version":1,"sessions":[{"id":"a"},],"devices":[]})",
      R"({"version":1,"sessions":[{"id":"a"}],"devices":[])",
      R"({"version":"1","sessions":[],"devices":[]})",
      R"({"version":1,"sessions":"[","devices":[]})",
      R"({"version":1,"sessions":[],"devices":[]})"
      "\x01",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    // What a parse of the whole text gives: an object, version 1, two lists.
    auto whole = parse(text);
    bool valid = whole && whole->isObject() && whole->get("version").isNumber() &&
                 whole->get("version").asNumber() == 1 && whole->get("sessions").isArray() &&
                 whole->get("devices").isArray();
    Value doc;
    ASSERT_EQ(validStateDocument(text, &doc), valid);

    TempDir dir;
    TimerQueue timers;
    writeText(dir.file("state.json"), text);
    StateFile::Options options;
    options.timers = &timers;
    StateFile file(dir.file("state.json"), options);
    auto read = file.read();
    timers.stop();
    ASSERT_EQ(read.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(read.error().Message, kStateUnreadable);
      continue;
    }
    EXPECT_EQ(doc, *whole);
    ASSERT_TRUE(*read);
    const StateCandidate& found = **read;
    EXPECT_EQ(found.doc, *whole);
    // The conversations' texts are the list's raw items, in the file's own bytes.
    ASSERT_EQ(found.sessionTexts.size(), whole->get("sessions").size());
    for (size_t i = 0; i < found.sessionTexts.size(); ++i) {
      EXPECT_EQ(parse(found.sessionTexts[i]).value(), whole->get("sessions").at(i));
      EXPECT_GE(found.sessionTexts[i].data(), found.text().data());
      EXPECT_LE(found.sessionTexts[i].data() + found.sessionTexts[i].size(),
                found.text().data() + found.text().size());
    }
  }
}

TEST(StateFileSave, RefusedRenameIsRetriedAndFlushSucceeds) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1000ms, 40ms));
  h.disk.refuse(3, EACCES);
  Locked lock = h.lock();
  h.store->Data.set("mark", "new");
  size_t renames = h.disk.renames();
  auto flushed = h.store->Flush(lock);
  lock.unlock();
  EXPECT_TRUE(flushed) << "a refusal for a moment is no failure";
  ASSERT_TRUE(eventually([&] { return h.store->stateFile().pending().empty(); }));
  EXPECT_EQ(str(h.state(), "mark"), "new");
  auto log = h.disk.renameLog();
  ASSERT_EQ(log.size(), renames + 4);
  for (size_t i = renames + 1; i < log.size(); ++i) {
    EXPECT_GE(log[i] - log[i - 1], 40ms) << "retried every retry interval, not sooner";
  }
  auto lines = h.log.lines();
  ASSERT_EQ(lines.size(), 1u) << "logged once";
  EXPECT_TRUE(lines[0].starts_with("State save: rename ")) << lines[0];
  EXPECT_TRUE(pendingCopies(h.dir.path()).empty());

  // A later refusal is logged again (the streak ended with the successful rename).
  h.disk.refuse(1, EPERM);
  lock.lock();
  EXPECT_TRUE(h.store->Flush(lock));
  lock.unlock();
  ASSERT_TRUE(eventually([&] { return h.store->stateFile().pending().empty(); }));
  EXPECT_EQ(h.log.lines().size(), 2u);
}

TEST(StateFileSave, OtherRenameErrorsAreReturnedAndStillRetried) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1000ms, 20ms));
  h.disk.refuse(2, EXDEV);
  Locked lock = h.lock();
  h.store->Data.set("mark", "x");
  auto flushed = h.store->Flush(lock);
  lock.unlock();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Message.starts_with("rename ")) << flushed.error().Message;
  ASSERT_TRUE(eventually([&] { return h.store->stateFile().pending().empty(); }));
  EXPECT_EQ(str(h.state(), "mark"), "x");
  EXPECT_EQ(h.log.lines().size(), 1u);
}

TEST(StateFileSave, NewSaveReplacesTheWaitingCopyAndCloseLeavesIt) {
  Harness h;
  ASSERT_TRUE(h.open({}, 1000ms, 20ms));
  h.disk.refuse(1000000);
  {
    Locked lock = h.lock();
    h.store->Data.set("mark", "first");
    EXPECT_TRUE(h.store->Flush(lock));
    h.store->Data.set("mark", "second");
    EXPECT_TRUE(h.store->Flush(lock));
    h.store->Close();
  }
  auto copies = pendingCopies(h.dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(str(parseObj(readText(h.dir.file(copies[0]))), "mark"), "second");
  size_t renames = h.disk.renames();
  // Several retries would have been due by now.
  ASSERT_TRUE(timersPassed(h.timers, 100ms));
  EXPECT_EQ(h.disk.renames(), renames) << "close stops the retry";

  // The next start loads the waiting copy, which is newer than state.json.
  Harness next;
  ASSERT_TRUE(std::filesystem::copy_file(h.dir.file("state.json"), next.dir.file("state.json")));
  ASSERT_TRUE(std::filesystem::copy_file(h.dir.file(copies[0]), next.dir.file(copies[0])));
  setAge(next.dir.file("state.json"), 0);
  setAge(next.dir.file(copies[0]), 5);
  ASSERT_TRUE(next.open());
  EXPECT_EQ(str(next.store->Data, "mark"), "second");
  EXPECT_TRUE(pendingCopies(next.dir.path()).empty());
}

TEST(StateFileSave, FailedCopyIsLoggedOncePerStreak) {
  Harness h;
  ASSERT_TRUE(h.open());
  Locked lock = h.lock();
  h.disk.failNextWrites(2);
  auto first = h.store->Flush(lock);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message.find("No space left"), std::string::npos);
  EXPECT_FALSE(h.store->Flush(lock));
  EXPECT_EQ(h.log.lines().size(), 1u);
  EXPECT_TRUE(h.store->Flush(lock));
  h.disk.failNextWrites(1);
  EXPECT_FALSE(h.store->Flush(lock));
  auto lines = h.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("State save: write ")) << lines[1];
  EXPECT_TRUE(pendingCopies(h.dir.path()).empty());
}

TEST(StateFileSave, DelayedSaveNeverOvertakesANewerFlush) {
  // The delayed save writes its copy without the lock; a Flush that encoded a newer
  // document meanwhile must win, whatever order the two reach the rename in.
  TempDir dir;
  TimerQueue timers;
  StateFile::Options o;
  o.timers = &timers;
  StateFile f(dir.file("state.json"), o);
  ASSERT_TRUE(f.save(doc("new"), 2));
  ASSERT_TRUE(f.save(doc("old"), 1));
  EXPECT_EQ(readText(dir.file("state.json")), doc("new"));
  EXPECT_TRUE(pendingCopies(dir.path()).empty());
  timers.stop();
}

// A save reports each piece once it is in the file, so that the store lets the piece's
// pages go before the rest is written; the copy is private, and a path already taken is
// refused as an exclusive create refuses it.
TEST(StateFileSave, EachPieceIsReportedOnceWritten) {
  TempDir dir;
  const std::string path = dir.file("copy");
  const std::vector<std::string_view> pieces{R"({"a":)", "[1,2]", "", "}"};
  std::vector<size_t> sizes;  // the file's size as each piece is reported, by index
  auto written = [&](size_t piece) {
    EXPECT_EQ(piece, sizes.size());
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    sizes.push_back(static_cast<size_t>(st.st_size));
  };
  ASSERT_TRUE(StateDisk::real().createSynced(path, pieces, written));
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 10, 10, 11}));
  EXPECT_EQ(readText(path), R"({"a":[1,2]})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sizes.clear();
  auto again = StateDisk::real().createSynced(path, pieces, written);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, createExclusive(path, pieces).error().Message);
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(readText(path), R"({"a":[1,2]})") << "the file there is left alone";
}

TEST(StateFileSave, CopiesArePrivate) {
  Harness h;
  ASSERT_TRUE(h.open());
  struct stat st;
  ASSERT_EQ(::stat(h.dir.file("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace brevant
