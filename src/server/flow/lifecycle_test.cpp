/*
 * Exercises archiving, restoring and deleting of conversation families, mostly on a real App over
 * a temporary folder and a scripted disk. The fixture puts in a recording Claude driver and a
 * recording attachments store, so the clean-up of a removed conversation shows as "kill:<id>" and
 * "uploads:<id>" in one shared log. A test loads a JSON list as the store, runs the operation with
 * the application lock held, then reads the records, the saved state file and the log. Refusal
 * tests compare the text of the whole store before and after, which would reveal a partial change.
 */
#include "server/flow/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/core/conversation.h"
#include "server/workspace/attachments.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/driver_abilities.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

// A Claude driver that keeps a process per conversation: records which runs it was told
// to forget.
class RunningClaude : public fakes::FakeDriver, public ConversationProcesses {
 public:
  // The log is kept by reference and has to outlive the driver.
  explicit RunningClaude(fakes::CallLog& log) : FakeDriver(log, "claude"), log_(log) {}
  Capabilities capabilities() const override {
    Capabilities can = FakeDriver::capabilities();
    // Has to agree with the accessor below; the test after this class compares the two.
    can.processPerConversation = true;
    return can;
  }
  ConversationProcesses* conversationProcesses() override { return this; }
  // Records the call in place of ending a process. The prefix sorts before "uploads:", which gives
  // the sorted expectations below their order.
  void Forget(Locked&, const std::string& id) override { log_.add("kill:" + id); }
  bool liveRun(Locked&, const std::string&) const override { return false; }
  void stopProcess(Locked&, const std::string&) override {}

 private:
  fakes::CallLog& log_;
};

// Guards the fake itself: the delete tests rely on the capability flag and the process accessor
// telling the same story, so a mismatch shows up here and not as a puzzling failure later.
TEST(RunningClaude, ItsCapabilitiesAndAccessorsAgree) {
  fakes::CallLog log;
  RunningClaude driver(log);
  EXPECT_EQ(testing::abilityMismatches(driver, testing::AbilityMatch::Named),
            std::vector<std::string>{});
}

// The attachments store as far as a removed conversation reaches it.
class UploadFolders : public Attachments {
 public:
  explicit UploadFolders(fakes::CallLog& log) : log_(log) {}
  // A removal does not come here, so the answer is an error and not an invented upload.
  Result<Value> Upload(Locked&, const Value&, net::Request&, const Check&,
                       const std::string&) override {
    return std::unexpected(notAvailable());
  }
  Result<Array> Resolve(Locked&, const Value&, const Value&) override { return Array{}; }
  std::string Prompt(const std::string& text, const Array&) override { return text; }
  Value SaveImage(Locked&, const Value&, const std::string&, const std::string&) override {
    return nullptr;
  }
  // Records the id and touches no disk, so a test sees exactly which folders the clean-up asked
  // for, including ids it should have held back.
  void RemoveFolder(const std::string& id) override { log_.add("uploads:" + id); }

 private:
  fakes::CallLog& log_;
};

class Families : public ::testing::Test {
 protected:
  // Builds the app first, since the driver and the parts hang on it, and takes the lock last. The
  // test bodies then run with the lock held, as the operations expect on entry.
  void SetUp() override {
    AppOptions opts;
    opts.disk = &disk;
    app = testing::makeApp(testing::appConfig(dir), opts);
    ASSERT_TRUE(app);
    // Clean-up asks the Claude driver for its processes, so the recording driver takes that place.
    app->drivers().add(Provider::Claude, std::make_unique<RunningClaude>(log));
    parts.observe(*app);
    parts.attachments = std::make_unique<UploadFolders>(log);
    lock = app->lock();
  }
  void TearDown() override {
    // A failed assertion in SetUp returns before the lock is taken and TearDown still runs, so
    // ownership is tested before unlocking.
    if (lock.owns_lock()) lock.unlock();
  }

  // Replaces the store's conversations with the JSON list; `patch` merges keys into the
  // records by id ({"C": {"status": "running"}}).
  void load(const char* list, const char* patch = "{}") {
    Value parsed = *parse(list);
    ASSERT_TRUE(parsed.isArray()) << list;
    Value patches = parseObj(patch);
    for (const Value& c : parsed.asArray()) assign(c, obj(patches, str(c, "id")));
    // Goes into the store directly, without a save. What the state file says about these records
    // afterwards therefore comes from the operation under test.
    app->store().Sessions = parsed.asArray();
  }
  Value conv(std::string_view id) { return app->store().find(id); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Value& c : app->store().Sessions) out.push_back(str(c, "id"));
    return out;
  }
  // Text of the whole store, so a comparison also notices changes to records outside the family.
  std::string snapshot() { return stringify(app->store().Snapshot()); }
  std::string onDisk() { return testing::readText(dir.file("data/state.json")); }
  // The calls made, sorted (removal clean-up runs in no fixed order).
  std::vector<std::string> cleanUps() {
    auto calls = log.calls();
    std::sort(calls.begin(), calls.end());
    return calls;
  }

  BusyTest busyIds() {
    // Looks at `busy` when called, not when built, so a case can set the ids first and pass the
    // test on afterwards.
    return [this](const std::string& id) { return busy.contains(id); };
  }

  // Members are destroyed in reverse order: the lock goes before the parts and the app, and these
  // go before the log and the disk they point to. Keep that order when adding members.
  testing::TempDir dir;
  testing::ScriptedDisk disk;
  fakes::CallLog log;
  std::unique_ptr<App> app;
  testing::AppParts parts;
  Locked lock;
  std::set<std::string> busy;
};

// P > C > G, an agent conversation A under P, and an unrelated U.
constexpr const char* kFamily = R"([
  {"id":"P","status":"idle"},
  {"id":"U","status":"idle"},
  {"id":"C","status":"idle","parentId":"P"},
  {"id":"A","status":"idle","parentId":"P","kind":"agent","providerId":"h1"},
  {"id":"G","status":"idle","parentId":"C"}
])";

TEST(Descendants, FollowLinksInStoreOrder) {
  struct Case {
    std::string name;
    const char* list;
    std::string id;
    std::vector<std::string> want;
  };
  // The first list has G ahead of its parent C, so one pass from P would meet G before knowing
  // that C belongs to the family; the answer still follows the list, G then C. In the loop P is
  // itself a child of G and must not come back as its own descendant.
  const std::vector<Case> cases = {
      {"grandchild listed before its parent keeps store order",
       R"([{"id":"G","parentId":"C"},{"id":"P"},{"id":"C","parentId":"P"},{"id":"X"}])",
       "P",
       {"G", "C"}},
      {"a loop of links ends and leaves out the start",
       R"([{"id":"P","parentId":"G"},{"id":"C","parentId":"P"},{"id":"G","parentId":"C"}])",
       "P",
       {"C", "G"}},
      {"a record pointing at itself",
       R"([{"id":"P","parentId":"P"},{"id":"C","parentId":"P"}])",
       "P",
       {"C"}},
      {"empty id has none", R"([{"id":"C","parentId":""},{"id":"","parentId":"x"}])", "", {}},
      {"a child without an id is taken but leads nowhere",
       R"([{"id":"P"},{"parentId":"P"},{"id":"Y","parentId":""}])",
       "P",
       {""}},
      {"no children", R"([{"id":"P"},{"id":"Q","parentId":"R"}])", "P", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value list = *parse(c.list);
    std::vector<std::string> got;
    for (const Value& d : descendants(list.asArray(), c.id)) got.push_back(str(d, "id"));
    EXPECT_EQ(got, c.want);
  }
}

// Compares identity and not content: callers change the store through the returned values, so
// copies would lose their changes. C, D, D2 and E make four, although D and D2 share a parent.
TEST(Descendants, EachRecordOnceAndTheRecordsThemselves) {
  Value list = *parse(R"([{"id":"P"},{"id":"C","parentId":"P"},{"id":"D","parentId":"C"},
                          {"id":"D2","parentId":"C"},{"id":"E","parentId":"D"}])");
  Array got = descendants(list.asArray(), "P");
  ASSERT_EQ(got.size(), 4u);
  // Index 0 is C and index 3 is E, the second and the last record of the list.
  EXPECT_TRUE(got[0].sameObj(list.at(1)));
  EXPECT_TRUE(got[3].sameObj(list.at(4)));
}

// Every refusal of archive and restore changes nothing.
TEST_F(Families, VisibilityRefusals) {
  struct Case {
    std::string name;
    const char* patch;
    std::string target;
    std::string action;
    // Ids the busy test reports as working although their stored status may be idle; either sign
    // alone is enough for a refusal.
    std::set<std::string> busy;
    std::string_view want;
  };
  // The expected texts also pin down the order of the checks. In the last case U works by status
  // and by the busy test but is outside P's family, so the refusal comes from P's own
  // `archivedAt`.
  const std::vector<Case> cases = {
      {"archive with a running child",
       R"({"C":{"status":"running"}})",
       "P",
       "archive",
       {},
       kFamilyWorking},
      {"trash with a grandchild waiting for approval",
       R"({"G":{"status":"approval"}})",
       "P",
       "trash",
       {},
       kFamilyWorking},
      {"archive with a busy grandchild", "{}", "P", "archive", {"G"}, kFamilyWorking},
      {"archive of a busy conversation", "{}", "C", "archive", {"C"}, kFamilyWorking},
      {"restore with a working child",
       R"({"A":{"status":"connecting"}})",
       "P",
       "restore",
       {},
       kFamilyWorking},
      {"archive of an archived conversation",
       R"({"C":{"archivedAt":"T","archiveBatch":"b"}})",
       "C",
       "archive",
       {},
       kArchivedRefusal},
      {"archive of a trashed conversation",
       R"({"C":{"deletedAt":"T"}})",
       "C",
       "trash",
       {},
       kArchivedRefusal},
      {"unknown action", "{}", "P", "hide", {}, kUnknownConversationAction},
      {"unknown action while a child works: the family check comes first",
       R"({"G":{"status":"running"}})",
       "P",
       "hide",
       {},
       kFamilyWorking},
      {"unrelated work does not matter, the archive check does",
       R"({"U":{"status":"running"},"P":{"archivedAt":"T"}})",
       "P",
       "archive",
       {"U"},
       kArchivedRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(kFamily, c.patch);
    busy = c.busy;
    // Taken after the case's patch is merged in, so the patch itself does not count as a change.
    const std::string before = snapshot();
    auto r = changeVisibility(*app, lock, conv(c.target), c.action, busyIds());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, c.want);
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Families, ArchiveMarksTheFamilyInOneBatchAndRestoreBringsItAllBack) {
  // A fixed time lets `archivedAt` be compared as exact text, milliseconds included.
  ManualClock at(*parseISO("2026-03-01T09:00:00.123Z"));
  ScopedClock use(at);
  for (const std::string action : {"archive", "trash"}) {
    // The root, a grandchild and an agent conversation: the shared batch decides what comes back,
    // not the place in the family from which the restore is asked for.
    for (const std::string restoreFrom : {"P", "G", "A"}) {
      SCOPED_TRACE(action + ", restored from " + restoreFrom);
      load(kFamily);
      ASSERT_TRUE(changeVisibility(*app, lock, conv("P"), action, busyIds()));
      // Read from P and then expected on the other three members, which shows that one batch
      // covers the whole action.
      const Value batch = conv("P").get("archiveBatch");
      ASSERT_TRUE(batch.isString());
      EXPECT_EQ(batch.asString().size(), 36u);
      for (const char* id : {"P", "C", "A", "G"}) {
        EXPECT_EQ(str(conv(id), "archivedAt"), "2026-03-01T09:00:00.123Z") << id;
        EXPECT_EQ(conv(id).get("archiveBatch"), batch) << id;
      }
      EXPECT_FALSE(conv("U").contains("archivedAt"));
      // The batch id is new for this archive action, so finding its text in the state file proves
      // that this very change was written. After the restore the same text has to be gone.
      EXPECT_NE(onDisk().find(batch.asString()), std::string::npos) << "saved at once";

      ASSERT_TRUE(changeVisibility(*app, lock, conv(restoreFrom), "restore", busyIds()));
      for (const char* id : {"P", "C", "A", "G"}) {
        EXPECT_FALSE(conv(id).contains("archivedAt")) << id;
        EXPECT_FALSE(conv(id).contains("archiveBatch")) << id;
      }
      EXPECT_EQ(onDisk().find(batch.asString()), std::string::npos) << "saved at once";
    }
  }
}

// Archiving C first gives C and G the early batch. Archiving P later marks just P and A, the
// members not yet archived, so two batches live side by side in one family and come back
// separately.
TEST_F(Families, AChildArchivedEarlierKeepsItsOwnBatch) {
  load(kFamily);
  ASSERT_TRUE(changeVisibility(*app, lock, conv("C"), "archive", busyIds()));
  const Value early = conv("C").get("archiveBatch");
  const std::string earlyAt = str(conv("C"), "archivedAt");
  EXPECT_EQ(conv("G").get("archiveBatch"), early);

  ASSERT_TRUE(changeVisibility(*app, lock, conv("P"), "archive", busyIds()));
  const Value late = conv("P").get("archiveBatch");
  // Were the two ids equal, restoring P would also bring back C, which was put away on its own
  // before.
  EXPECT_NE(late, early);
  EXPECT_EQ(conv("A").get("archiveBatch"), late);
  EXPECT_EQ(conv("C").get("archiveBatch"), early);
  EXPECT_EQ(str(conv("C"), "archivedAt"), earlyAt);
  EXPECT_EQ(conv("G").get("archiveBatch"), early);

  ASSERT_TRUE(changeVisibility(*app, lock, conv("P"), "restore", busyIds()));
  EXPECT_FALSE(conv("P").contains("archivedAt"));
  EXPECT_FALSE(conv("A").contains("archivedAt"));
  EXPECT_TRUE(truthy(conv("C").get("archivedAt")));
  EXPECT_TRUE(truthy(conv("G").get("archivedAt")));

  // G carries the early batch, so asking for the grandchild brings its parent C back as well.
  ASSERT_TRUE(changeVisibility(*app, lock, conv("G"), "restore", busyIds()));
  EXPECT_FALSE(conv("C").contains("archivedAt"));
  EXPECT_FALSE(conv("G").contains("archivedAt"));
}

TEST_F(Families, RestoreMatchesTheBatchByTypeAndValue) {
  struct Case {
    std::string name;
    const char* list;
    std::string target;
    std::vector<std::string> stillArchived;  // by id, after the restore
  };
  // Matching has to respect the type: "1" and 1 print the same digits but are different batches.
  // It also respects the kind of mark: R has the text "t" under `archiveBatch`, while P and Q have
  // it under `trashBatch`. Two null batches are equal as values, yet Q stays archived, because a
  // missing batch groups nothing.
  const std::vector<Case> cases = {
      {"an active conversation: success and no change",
       R"([{"id":"P","status":"idle"},{"id":"X","status":"idle","archivedAt":"T","archiveBatch":"b"}])",
       "P",
       {"X"}},
      {"the same text matches, a number of the same digits does not",
       R"([{"id":"P","status":"idle","archivedAt":"T","archiveBatch":"1"},
           {"id":"Q","status":"idle","archivedAt":"T","archiveBatch":"1"},
           {"id":"R","status":"idle","archivedAt":"T","archiveBatch":1}])",
       "P",
       {"R"}},
      {"a number token matches numbers only",
       R"([{"id":"P","status":"idle","archivedAt":"T","archiveBatch":7},
           {"id":"Q","status":"idle","archivedAt":"T","archiveBatch":"7"}])",
       "P",
       {"Q"}},
      {"an older trash mark restores by its trash batch",
       R"([{"id":"P","status":"idle","deletedAt":"T","trashBatch":"t"},
           {"id":"Q","status":"idle","deletedAt":"T","trashBatch":"t"},
           {"id":"R","status":"idle","archivedAt":"T","archiveBatch":"t"}])",
       "P",
       {"R"}},
      {"an archived conversation without a batch comes back alone",
       R"([{"id":"P","status":"idle","archivedAt":"T","archiveBatch":null},
           {"id":"Q","status":"idle","archivedAt":"T","archiveBatch":null}])",
       "P",
       {"Q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.list);
    ASSERT_TRUE(changeVisibility(*app, lock, conv(c.target), "restore", busyIds()));
    std::vector<std::string> archived;
    for (const Value& s : app->store().Sessions) {
      if (requireActive(s)) {
        // Both keys are looked at because a case may start from either mark, and a leftover batch
        // on an active record would be a stale link to an action already undone.
        for (const char* key : {"archiveBatch", "trashBatch"}) {
          EXPECT_FALSE(s.contains(key)) << str(s, "id") << " kept " << key;
        }
      } else {
        archived.push_back(str(s, "id"));
      }
    }
    EXPECT_EQ(archived, c.stillArchived);
  }
}

// P has no mark and so no batch to look for; U's mark, which belongs to another batch, has to
// survive.
TEST_F(Families, RestoringAnActiveConversationChangesNothing) {
  load(kFamily, R"({"U":{"archivedAt":"T","archiveBatch":"b"}})");
  const std::string before = snapshot();
  EXPECT_TRUE(changeVisibility(*app, lock, conv("P"), "restore", busyIds()));
  EXPECT_EQ(snapshot(), before);
}

// The change stays in memory when the save fails, and the save's error is the answer.
TEST_F(Families, ASaveErrorIsReturnedAfterTheChange) {
  load(kFamily);
  // Fails a single write, which the save of the archive uses up; that is why the failure is armed
  // again before the delete.
  disk.failNextWrites(1);
  auto archived = changeVisibility(*app, lock, conv("C"), "archive", busyIds());
  ASSERT_FALSE(archived);
  EXPECT_NE(archived.error().Message.find("No space left"), std::string::npos);
  // G was marked as part of C's family and stays marked, so a caller that gets the error must not
  // assume that nothing happened.
  EXPECT_TRUE(truthy(conv("G").get("archivedAt")));

  disk.failNextWrites(1);
  // C is still archived at this point, which does not stop a delete. C and G are gone from the
  // list afterwards although the save failed.
  ASSERT_FALSE(deleteFamily(*app, *parts.attachments, lock, conv("C"), busyIds()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"P", "U", "A"}));
}

TEST_F(Families, DeleteFamilyRemovesEveryMemberAndCleansUp) {
  load(kFamily);
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("P"), busyIds()));
  EXPECT_EQ(ids(), std::vector<std::string>{"U"});
  EXPECT_FALSE(conv("U").contains("droppedHelpers")) << "removed with its parent: no mark";
  // Four members with two calls each. Sorting puts the kills in front, so the test does not depend
  // on the order in which members are cleaned up.
  EXPECT_EQ(cleanUps(),
            (std::vector<std::string>{"kill:A", "kill:C", "kill:G", "kill:P", "uploads:A",
                                      "uploads:C", "uploads:G", "uploads:P"}));
  EXPECT_EQ(onDisk().find(R"("id":"C")"), std::string::npos) << "saved at once";
}

// Deleting a family through the attachments store itself: when the call returns, every
// member's upload folder is out of the way and the others' folders are whole; the files then
// go on the store's own task, which never waits for the application lock (held here
// throughout).
TEST_F(Families, DeleteFamilyLeavesTheUploadFilesToATaskWithoutTheLock) {
  auto store = newAttachments(*app);
  // Read before the store is moved into the parts, since the moved-from pointer is null
  // afterwards.
  const std::string uploads = store->directory();
  parts.attachments = std::move(store);
  load(kFamily);
  for (const char* id : {"P", "U", "C", "A", "G"}) {
    // Twenty folders for each conversation, so that removing the files takes some work and U has
    // enough content to show a loss.
    for (int i = 0; i < 20; ++i) {
      const std::string file = uploads + "/" + id + "/f" + std::to_string(i) + "/a.txt";
      ASSERT_TRUE(writeNew(file, "bytes").has_value()) << file;
    }
  }
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("P"), busyIds()));
  // Checked without waiting: the folders must be gone under their ids as soon as the call returns,
  // even if their files still exist elsewhere.
  for (const char* id : {"P", "C", "A", "G"}) {
    EXPECT_FALSE(testing::exists(uploads + "/" + id)) << id;
  }
  // Waits until U's folder is the one name left in the uploads directory. The test holds the lock
  // meanwhile, so a removal task that needed it could not finish and the wait would run out.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::listNames(uploads) == std::vector<std::string>{"U"}; },
      std::chrono::seconds(30)));
  EXPECT_EQ(testing::listNames(uploads + "/U").size(), 20u);
}

TEST_F(Families, DeleteFamilyRefusedWhileAMemberWorks) {
  struct Case {
    std::string name;
    const char* patch;
    std::set<std::string> busy;
  };
  // Covers both signs of work, a status other than idle and the busy test, on P itself and on
  // members at different depths.
  const std::vector<Case> cases = {
      {"running grandchild", R"({"G":{"status":"running"}})", {}},
      {"stopping agent conversation", R"({"A":{"status":"stopping"}})", {}},
      {"busy child", "{}", {"C"}},
      {"busy conversation itself", "{}", {"P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(kFamily, c.patch);
    busy = c.busy;
    // Cleared for each case, so that the empty log checked below speaks for this refusal alone.
    log.clear();
    const std::string before = snapshot();
    auto r = deleteFamily(*app, *parts.attachments, lock, conv("P"), busyIds());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, kFamilyWorking);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log.calls().empty());
  }
  // Work outside the family does not hold it up.
  load(kFamily, R"({"U":{"status":"running"}})");
  // U now works by status and by the busy test, and P's family is still deleted.
  busy = {"U"};
  EXPECT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("P"), busyIds()));
}

TEST_F(Families, DeletingAnAgentConversationMarksItsParent) {
  load(R"([
    {"id":"P","status":"idle"},
    {"id":"Q","status":"idle","droppedHelpers":["old"]},
    {"id":"A1","status":"idle","parentId":"P","kind":"agent","providerId":"h1"},
    {"id":"A2","status":"idle","parentId":"P","kind":"agent","providerId":"h2"},
    {"id":"B","status":"idle","parentId":"Q","kind":"agent","providerId":"h3"},
    {"id":"N","status":"idle","parentId":"P","kind":"agent"},
    {"id":"K","status":"idle","parentId":"P","providerId":"h4"}
  ])");
  // Deletes through both operations, since each has to leave the mark. N has no `providerId` and K
  // is no agent conversation, so neither adds an entry to P.
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("A1"), busyIds()));
  ASSERT_TRUE(deleteKeepingChildren(*app, *parts.attachments, lock, conv("A2"), busyIds()));
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("B"), busyIds()));
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("N"), busyIds()));
  ASSERT_TRUE(deleteFamily(*app, *parts.attachments, lock, conv("K"), busyIds()));
  // Ids are appended in the order of the deletions, and an entry that was there before, such as
  // "old", stays in front.
  EXPECT_EQ(stringify(conv("P").get("droppedHelpers")), R"(["h1","h2"])");
  EXPECT_EQ(stringify(conv("Q").get("droppedHelpers")), R"(["old","h3"])");
  EXPECT_EQ(ids(), (std::vector<std::string>{"P", "Q"}));
}

TEST(RememberDroppedHelper, MarksEveryRemainingParentRecord) {
  // Two records share the id P, and the second holds text where a list belongs. Both must end up
  // with a list of the one new id, the text being replaced.
  Value remaining = *parse(R"([{"id":"P"},{"id":"P","droppedHelpers":"junk"},{"id":"X"}])");
  rememberDroppedHelper(remaining.asArray(),
                        parseObj(R"({"kind":"agent","providerId":"h","parentId":"P"})"));
  // An empty `parentId` names no parent, so this call leaves the list as the first one made it.
  rememberDroppedHelper(remaining.asArray(),
                        parseObj(R"({"kind":"agent","providerId":"h","parentId":""})"));
  EXPECT_EQ(stringify(remaining), R"([{"droppedHelpers":["h"],"id":"P"},)"
                                  R"({"droppedHelpers":["h"],"id":"P"},{"id":"X"}])");
}

// X sits under P with ordinary children (C1 with G1 below it, C2 at work) and an agent
// conversation A1 that has a conversation of its own below it.
constexpr const char* kKeepFamily = R"([
  {"id":"P","status":"idle"},
  {"id":"C1","status":"idle","parentId":"X"},
  {"id":"X","status":"idle","parentId":"P","sectionId":"sx"},
  {"id":"A1","status":"idle","parentId":"X","kind":"agent","providerId":"h1"},
  {"id":"G1","status":"idle","parentId":"C1"},
  {"id":"A1x","status":"idle","parentId":"A1"},
  {"id":"C2","status":"running","parentId":"X","sectionId":"own"},
  {"id":"U","status":"idle"}
])";

TEST_F(Families, KeepChildrenUnderAParentHandsThemUp) {
  load(kKeepFamily);
  // X goes together with A1 and A1x. C1 and C2 move up to P, while G1 keeps C1 as its parent
  // because just the direct children are moved. C2 is running, which does not matter, as it is not
  // removed.
  ASSERT_TRUE(deleteKeepingChildren(*app, *parts.attachments, lock, conv("X"), busyIds()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"P", "C1", "G1", "C2", "U"}));
  EXPECT_EQ(str(conv("C1"), "parentId"), "P");
  // Under a new parent X's section "sx" is not handed on; C2 keeps the "own" it already had.
  EXPECT_FALSE(conv("C1").contains("sectionId"));
  EXPECT_EQ(str(conv("C2"), "parentId"), "P");
  EXPECT_EQ(str(conv("C2"), "sectionId"), "own");
  EXPECT_EQ(str(conv("G1"), "parentId"), "C1");
  EXPECT_FALSE(conv("P").contains("droppedHelpers")) << "A1 went with its parent";
  EXPECT_EQ(cleanUps(), (std::vector<std::string>{"kill:A1", "kill:A1x", "kill:X", "uploads:A1",
                                                  "uploads:A1x", "uploads:X"}));
  EXPECT_EQ(onDisk().find(R"("id":"A1x")"), std::string::npos) << "saved at once";
}

TEST_F(Families, KeepChildrenAtTopLevelUsesTheSection) {
  struct Case {
    std::string name;
    const char* patch;
    std::string c1Section;  // "" for none
    std::string c2Section;
  };
  // A null `parentId` makes X top-level, so its children become top-level too. Section "sx" then
  // replaces C2's "own"; with an empty section C1 stays without one and C2 keeps its own.
  const std::vector<Case> cases = {
      {"in a section: every child moves into it", R"({"X":{"parentId":null}})", "sx", "sx"},
      {"no section: children keep their own", R"({"X":{"parentId":null,"sectionId":""}})", "",
       "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(kKeepFamily, c.patch);
    ASSERT_TRUE(deleteKeepingChildren(*app, *parts.attachments, lock, conv("X"), busyIds()));
    for (const char* id : {"C1", "C2"}) EXPECT_FALSE(conv(id).contains("parentId")) << id;
    EXPECT_EQ(str(conv("C1"), "sectionId"), c.c1Section);
    EXPECT_EQ(str(conv("C2"), "sectionId"), c.c2Section);
    EXPECT_EQ(str(conv("G1"), "parentId"), "C1");
  }
}

TEST_F(Families, KeepChildrenRefusedWhileARemovedConversationWorks) {
  struct Case {
    std::string name;
    const char* patch;
    std::set<std::string> busy;
  };
  // A1x counts because it hangs below the agent conversation and would be removed with it. C2 is
  // running in these cases as well, but the tests above show that it does not cause the refusal.
  const std::vector<Case> cases = {
      {"running agent conversation", R"({"A1":{"status":"running"}})", {}},
      {"busy conversation below the agent one", "{}", {"A1x"}},
      {"the conversation itself works", R"({"X":{"status":"approval"}})", {}},
      {"the conversation itself is busy", "{}", {"X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(kKeepFamily, c.patch);
    busy = c.busy;
    log.clear();
    const std::string before = snapshot();
    auto r = deleteKeepingChildren(*app, *parts.attachments, lock, conv("X"), busyIds());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, kRemovedWorking);
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log.calls().empty());
  }
}

TEST_F(Families, ForgetEndsTheRunAndRemovesTheUploads) {
  forget(*app, *parts.attachments, lock, "c-1");
  // Compared unsorted: the process is ended before its upload folder is removed.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"kill:c-1", "uploads:c-1"}));

  // Ids that would name a folder outside the conversation's own are never removed.
  log.clear();
  // The recording store would log whatever id it is given, so a missing "uploads:" entry shows
  // that `forget` itself held the id back.
  for (const char* id : {"..", ".", "a/../..", "a\\b"}) forget(*app, *parts.attachments, lock, id);
  forget(*app, *parts.attachments, lock, "");
  for (const auto& call : log.calls()) EXPECT_FALSE(call.starts_with("uploads:")) << call;

  // A driver without processes of its own (Codex) leaves only the folder to remove.
  log.clear();
  // Takes the place of the recording driver and offers no process accessor of its own, so no
  // "kill:" entry may appear.
  app->drivers().add(Provider::Claude, std::make_unique<fakes::FakeDriver>(log, "codex"));
  forget(*app, *parts.attachments, lock, "c-2");
  EXPECT_EQ(log.calls(), std::vector<std::string>{"uploads:c-2"});
}

}  // namespace
}  // namespace brevant
