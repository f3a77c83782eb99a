/*
 * Runs the move into a copy, the merge and the throw-away against a git repository that CopyBench
 * builds anew for each bench. CopyBench installs one CopyDriver per agent; a test sets that
 * driver's public fields to script the agent's answers, then reads its lists and counters to see
 * what the flow asked for and when. Tests on the bench take the application lock once, make
 * conversations with `idle`, and usually go through `move` before `act`, since both actions need
 * an active copy. They then compare four things: the answer, the conversation record, the files
 * and branches on disk, and the busy keys left behind.
 */
#include "server/flow/work_copy_flow.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "server/core/conversation.h"
#include "server/flow/texts.h"
#include "server/workspace/texts.h"
#include "server/workspace/work_copies.h"
#include "support/app_test_access.h"
#include "support/driver_abilities.h"
#include "support/flow_support.h"
#include "support/git_fixture.h"

namespace brevant {
namespace {

using testing::FlowBench;
using testing::git;
using testing::writeText;

bool exists(const std::string& path) {
  struct stat st;
  // `lstat` does not follow a link, so a link with a missing target still counts as existing.
  // Every failure reads as absent, including that for an empty path.
  return ::lstat(path.c_str(), &st) == 0;
}

// A driver with the abilities the work copies use: moving a session's folder, a run of its
// own per conversation, and a shared agent server with loaded threads and background tasks.
class CopyDriver : public fakes::FakeDriver,
                   public FolderMover,
                   public ConversationProcesses,
                   public SharedAgentServer,
                   public BackgroundWork {
 public:
  using FakeDriver::FakeDriver;

  // Starts from the base fake and overwrites the four abilities the copies depend on. `movable` is
  // read at each call, so a test can switch the move off after the driver is installed.
  Capabilities capabilities() const override {
    Capabilities can = FakeDriver::capabilities();
    const Capabilities agent = agentCapabilities();
    can.moveFolder = movable;
    can.processPerConversation = agent.processPerConversation;
    can.sharedServer = agent.sharedServer;
    can.backgroundTasks = agent.backgroundTasks;
    return can;
  }
  // Handed out even while `movable` is false, so a refusal to move has to come from the capability
  // and not from a null pointer here.
  FolderMover* folderMover() override { return this; }
  ConversationProcesses* conversationProcesses() override { return this; }
  SharedAgentServer* sharedAgentServer() override { return this; }
  BackgroundWork* backgroundWork() override { return this; }
  Result<> MoveFolder(Locked&, const Value& c, const std::string& folder) override {
    // Recorded before the hook and before the failure, so `moves` lists attempts, failed ones
    // included, as "id>folder".
    moves.push_back(str(c, "id") + ">" + folder);
    // Once: a move made by the hook itself runs without it.
    if (auto hook = std::exchange(onMove, nullptr)) hook();
    // Comes after the hook, so a hook can still decide whether this move fails.
    if (moveFails) return std::unexpected(Problem{ErrorKind::Invalid, "session not moved", {}});
    return {};
  }
  void Forget(Locked&, const std::string&) override {}
  // Looked up by conversation id, unlike `threadLoaded`, which is asked with the provider's thread
  // id.
  bool liveRun(Locked&, const std::string& id) const override { return live.contains(id); }
  void stopProcess(Locked&, const std::string& id) override {
    // Whether the copy was still there when the run was stopped.
    stopped.push_back(id + (exists(copyPath) ? ":copy present" : ":copy gone"));
    // From here on `liveRun` answers false for this id, which is what a caller waiting for the run
    // to close has to see.
    live.erase(id);
  }
  Result<Value> ready(Locked&) override { return std::unexpected(notAvailable()); }
  bool serverRunning(Locked&) const override { return running; }
  // The ids are those `idle` stores as `providerId`, so a conversation with id X is loaded when
  // the set holds "thread-X".
  bool threadLoaded(Locked&, const std::string& thread) const override {
    return loaded.contains(thread);
  }
  bool starting(Locked&) const override { return startUnderWay; }
  // The conversation asked about is ignored: each one gets the same list, or the same failure when
  // `tasksFail` is set.
  Result<Value> BackgroundTasks(Locked&, const Value&) override {
    if (tasksFail) return std::unexpected(Problem{ErrorKind::Invalid, "no answer", {}});
    return tasks;
  }
  // Counts only. `running` and `loaded` stay as the test set them, so a restart shows in the
  // number alone.
  void restart(Locked&) override { ++restarts; }

  bool movable = true;
  bool moveFails = false;
  // Runs inside the next `MoveFolder`, at the point where the flow has made the copy but not yet
  // stored it in the conversation.
  std::function<void()> onMove;
  std::vector<std::string> moves;
  std::set<std::string> live;
  std::vector<std::string> stopped;
  // The folder `stopProcess` looks for. While it is empty, a stop is recorded as ":copy gone", so
  // a test that checks the order must set it first.
  std::string copyPath;
  bool running = false;
  std::set<std::string> loaded;
  bool startUnderWay = false;
  bool tasksFail = false;
  // Empty by default: a loaded thread then has no background terminals.
  Value tasks = Value::array();
  int restarts = 0;
};

// The flow bench with copy-capable drivers and a repository with one commit.
struct CopyBench : FlowBench {
  // The sign-in goes before the application: the driver forgets it first.
  ~CopyBench() {
    // A test declares its own lock after the bench, so that lock is released before this one is
    // taken. This one ends with the destructor body, before the base and its application go.
    Locked lock = app->lock();
    // `codexSignIn` is a member of this struct and dies before the FlowBench base; without this
    // line the driver would be left with a pointer to a destroyed object.
    codexCopy->codexSignIn = nullptr;
  }
  CopyBench() {
    std::tie(claudeCopy, codexCopy) = installDrivers<CopyDriver>();
    // The Codex driver is given its sign-in, as the server's main does.
    codexCopy->codexSignIn = &codexSignIn;
    // Makes `repo` itself as well as `sub`, before git turns the existing folder into a
    // repository.
    EXPECT_TRUE(makeDirs(repo + "/sub"));
    git(dir.path(), {"init", "-q", "repo"});
    // Three lines, so that a test can change the middle one on both sides and get a real conflict.
    writeText(repo + "/a.txt", "a1\na2\na3\n");
    writeText(repo + "/sub/b.txt", "b\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
  }

  // Returns a handle to the stored record: a later `set` on it, even on the unnamed result, is
  // what the flow reads. An empty `folder` means the root of the repository.
  Value idle(Locked& lock, const std::string& provider = "claude", const std::string& folder = "") {
    Value c = conversation(lock, provider, R"({"status":"idle","queue":[],"messages":[]})");
    c.set("cwd", folder.empty() ? repo : folder);
    // Different for each conversation, so a test can mark exactly one thread as loaded.
    c.set("providerId", "thread-" + str(c, "id"));
    return c;
  }
  Result<> move(Locked& lock, const Value& c) {
    // The callback always succeeds, so a refusal seen in a test has another cause.
    return flow().moveToWorkCopy(lock, c, [] { return Result<>(); });
  }
  Result<Value> act(Locked& lock, const Value& c, const std::string& action) {
    return flow().workCopyAction(lock, c, action, "D1", [] { return Result<>(); });
  }
  std::string copyOf(const Value& c) { return str(c.get("worktree"), "path"); }

  // Built from the base's `dir`, which exists by then. Copies land beside the repository, in
  // `.brevant-copies` under the same `dir`.
  std::string repo = dir.file("repo");
  CopyDriver* claudeCopy = nullptr;
  CopyDriver* codexCopy = nullptr;
  fakes::FakeCodexSignIn codexSignIn;
};

// The copy driver claims only the abilities it hands out, under either agent's name,
// movable or not.
TEST(WorkCopyDriver, ItsCapabilitiesAndAccessorsAgree) {
  fakes::CallLog log;
  for (Provider p : kProviders) {
    for (bool movable : {true, false}) {
      // A new driver for each combination, so no setting carries over from one to the next.
      CopyDriver driver(log, std::string(providerName(p)));
      driver.movable = movable;
      EXPECT_EQ(testing::abilityMismatches(driver, testing::AbilityMatch::Named),
                std::vector<std::string>{})
          << providerName(p) << (movable ? " movable" : " not movable");
    }
  }
}

TEST(WorkCopyInstruction, NamesTheCopyTheOriginalAndThePortRange) {
  Value c = parseObj(
      R"({"worktree":{"state":"active","path":"/w/.brevant-copies/r-0a1b2c3d","root":"/w/r","port":41010}})");
  std::string text = workCopyInstruction(c);
  EXPECT_NE(text.find("at /w/.brevant-copies/r-0a1b2c3d, not in the original folder /w/r,"),
            std::string::npos)
      << text;
  // A range is ten ports wide and the text names its last one: 41010 + 9 = 41019.
  EXPECT_NE(text.find("use port 41010 (or up to 41019)"), std::string::npos) << text;
  // Path and port are still in the record; the state alone decides that the agent is told nothing.
  c.get("worktree").set("state", "removed");
  EXPECT_EQ(workCopyInstruction(c), "");
  EXPECT_EQ(workCopyInstruction(parseObj("{}")), "");
}

TEST(WorkCopyPorts, TheFirstFreeRangeAndAHeldPortCountsAsTaken) {
  CopyBench b;
  Locked lock = b.app->lock();
  // With no copy recorded, the first range starts at 41000.
  EXPECT_EQ(nextWorkCopyPort(*b.app, lock), 41000);
  b.idle(lock).set("worktree", parseObj(R"({"state":"active","port":41000})"));
  b.idle(lock).set("worktree", parseObj(R"({"state":"active","port":41020})"));
  // A removed copy keeps its port in the record but no longer occupies it.
  b.idle(lock).set("worktree", parseObj(R"({"state":"removed","port":41010})"));
  // 41000 is taken, 41010 belongs to a removed copy, so the gap is used before anything above
  // 41020.
  EXPECT_EQ(nextWorkCopyPort(*b.app, lock), 41010);
  {
    WorkCopyPort held(*b.app, lock);
    EXPECT_EQ(held.port(), 41010);
    // 41000 and 41020 are in active records and 41010 is held without any record, so the next free
    // range is 41030.
    EXPECT_EQ(nextWorkCopyPort(*b.app, lock), 41030);
  }
  // The end of the inner scope gave the held port back.
  EXPECT_EQ(nextWorkCopyPort(*b.app, lock), 41010);
}

TEST(MoveToWorkCopy, MovesAnIdleConversationIntoACopyOfItsFolder) {
  CopyBench b;
  Locked lock = b.app->lock();
  // Starts in a subfolder to show that the whole repository is copied while the conversation keeps
  // its place inside it.
  Value c = b.idle(lock, "claude", b.repo + "/sub");
  ASSERT_TRUE(b.move(lock, c));
  std::string copy = b.copyOf(c);
  EXPECT_EQ(str(c, "cwd"), copy + "/sub");
  // The origin is the folder the conversation worked in, not the root of the repository.
  EXPECT_EQ(str(c.get("worktree"), "origin"), b.repo + "/sub");
  EXPECT_EQ(c.get("worktree").get("port").asNumber(), 41000);
  EXPECT_EQ(b.claudeCopy->moves, std::vector<std::string>{str(c, "id") + ">" + copy + "/sub"});
  Value last = c.get("messages").asArray().back();
  EXPECT_EQ(str(last, "role"), "system");
  EXPECT_EQ(str(last, "text"), kMovedIntoCopy);
  // `a.txt` lies outside `sub`, so the copy is of the repository and not just of the
  // conversation's folder.
  EXPECT_TRUE(exists(copy + "/a.txt"));
}

TEST(MoveToWorkCopy, RefusalsMakeNoCopy) {
  CopyBench b;
  Locked lock = b.app->lock();
  // `make` is called in the loop, not while the table is built, so each case sets up its state
  // right before its move. All cases share one bench: what one changes, such as `movable` on the
  // Codex driver, holds for those after it.
  struct Case {
    std::string name;
    std::function<Value()> make;
    std::string message;
  } cases[] = {
      {"archived",
       [&] {
         Value c = b.idle(lock);
         c.set("archivedAt", "2026-01-01T00:00:00.000Z");
         return c;
       },
       "보관한 대화는 먼저 복원해 주세요."},
      {"an agent conversation",
       [&] {
         Value c = b.idle(lock);
         c.set("kind", "agent");
         return c;
       },
       std::string(kAgentNotMovable)},
      {"already in a copy",
       [&] {
         Value c = b.idle(lock);
         // The record has no path; the active state is enough for the refusal.
         c.set("worktree", parseObj(R"({"state":"active","port":41000})"));
         return c;
       },
       std::string(kAlreadyInCopy)},
      {"answering",
       [&] {
         Value c = b.idle(lock);
         c.set("status", "running");
         return c;
       },
       std::string(kMoveWhenIdle)},
      {"busy",
       [&] {
         Value c = b.idle(lock);
         AppTestAccess::busy(*b.app).insert(str(c, "id"));
         return c;
       },
       std::string(kMoveWhenIdle)},
      {"a driver that cannot move",
       [&] {
         b.codexCopy->movable = false;
         return b.idle(lock, "codex");
       },
       std::string(kProviderCannotMove)},
      {"a folder outside git", [&] { return b.idle(lock, "claude", b.dir.path()); },
       std::string(kCopyNotGit)},
  };
  for (const Case& c : cases) {
    Value conversation = c.make();
    auto moved = b.move(lock, conversation);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().Message, c.message) << c.name;
  }
  // The folder may be missing altogether. The existence test has to come first, because `is_empty`
  // throws on a path that does not exist.
  EXPECT_FALSE(exists(b.dir.file(".brevant-copies")) &&
               !std::filesystem::is_empty(b.dir.file(".brevant-copies")));
  // A copy brings a branch under `brevant/`, so a leftover would show here even with its folder
  // gone.
  EXPECT_EQ(git(b.repo, {"branch", "--list", "brevant/*"}), "");
}

TEST(MoveToWorkCopy, ADriverThatCannotCarryTheSessionLeavesNoCopy) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value c = b.idle(lock);
  b.claudeCopy->moveFails = true;
  auto moved = b.move(lock, c);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message, "session not moved");
  // Folder and record must be as before the move, or the conversation would point into a copy that
  // was taken away again.
  EXPECT_EQ(str(c, "cwd"), b.repo);
  EXPECT_TRUE(c.get("worktree").isNull());
  EXPECT_EQ(git(b.repo, {"branch", "--list", "brevant/*"}), "");
  // No existence test here: the copy was made before the driver was asked, so its parent folder
  // remains, empty.
  EXPECT_TRUE(std::filesystem::is_empty(b.dir.file(".brevant-copies")));
}

// A second move while the first one's copy is made but not yet stored takes another range.
TEST(MoveToWorkCopy, TwoMovesAtOnceGetTheirOwnPorts) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value first = b.idle(lock);
  Value second = b.idle(lock);
  Result<> inner;
  // The second move runs while the first conversation has no `worktree` record yet, so only the
  // held port keeps it off 41000.
  b.claudeCopy->onMove = [&] { inner = b.move(lock, second); };
  ASSERT_TRUE(b.move(lock, first));
  ASSERT_TRUE(inner) << inner.error().Message;
  EXPECT_EQ(first.get("worktree").get("port").asNumber(), 41000);
  // Also shows that the hook ran: `inner` starts out as a success and would pass its own check
  // untouched.
  EXPECT_EQ(second.get("worktree").get("port").asNumber(), 41010);
  EXPECT_NE(b.copyOf(first), b.copyOf(second));
}

TEST(WorkCopyAction, RefusesWithoutAnIdleConversationInACopyOrAKnownAction) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value plain = b.idle(lock);
  auto r = b.act(lock, plain, "merge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kNotInCopy);

  Value c = b.idle(lock);
  ASSERT_TRUE(b.move(lock, c));
  c.set("status", "running");
  r = b.act(lock, c, "merge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kCopyActionWhenIdle);
  // Back to idle, so the next refusal can only be about the unknown action.
  c.set("status", "idle");
  r = b.act(lock, c, "keep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kCheckCopyRequest);
  // The key an action holds while it runs; a second action on the same copy is turned away with a
  // conflict.
  AppTestAccess::busy(*b.app).insert("workcopy:" + str(c, "id"));
  r = b.act(lock, c, "merge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Conflict);
}

TEST(WorkCopyAction, MergeAnswersNothingThenTheFilesAndRecordsIt) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value c = b.idle(lock);
  ASSERT_TRUE(b.move(lock, c));
  // A fresh copy equals its original, which is answered as an error and not as an empty file list.
  // The merge below also needs this one to have released its busy keys.
  auto r = b.act(lock, c, "merge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kNothingToMerge);

  writeText(b.copyOf(c) + "/sub/b.txt", "changed\n");
  r = b.act(lock, c, "merge");
  ASSERT_TRUE(r) << r.error().Message;
  // Paths are relative to the root of the repository. The edit was never committed in the copy,
  // yet it is merged.
  EXPECT_EQ(stringify(*r), R"({"files":["sub/b.txt"]})");
  EXPECT_EQ(readFile(b.repo + "/sub/b.txt").value_or(""), "changed\n");
  EXPECT_TRUE(c.get("worktree").get("mergedAt").isString());
}

// A merge reads the copy and may rewrite its files: it waits until every conversation
// working in the copy (a handed-over one, a sub-conversation in a subfolder) is idle and free.
TEST(WorkCopyAction, MergeWaitsForEveryConversationWorkingInTheCopy) {
  struct Case {
    std::string name;
    std::function<void(CopyBench&, Locked&, const std::string&)> setup;
  } cases[] = {
      {"another conversation answering in the copy",
       [](CopyBench& b, Locked& lock, const std::string& copy) {
         b.idle(lock, "codex", copy).set("status", "running");
       }},
      {"a sub-conversation answering in a subfolder",
       [](CopyBench& b, Locked& lock, const std::string& copy) {
         b.idle(lock, "claude", copy + "/sub").set("status", "running");
       }},
      {"another conversation in the copy held busy",
       [](CopyBench& b, Locked& lock, const std::string& copy) {
         AppTestAccess::busy(*b.app).insert(str(b.idle(lock, "claude", copy), "id"));
       }},
  };
  for (const Case& k : cases) {
    CopyBench b;
    Locked lock = b.app->lock();
    Value c = b.idle(lock);
    ASSERT_TRUE(b.move(lock, c)) << k.name;
    writeText(b.copyOf(c) + "/sub/b.txt", "changed\n");
    k.setup(b, lock, b.copyOf(c));
    // Taken after the setup, so it includes the key the third case inserts. Equality later means
    // the refused merge left no key of its own and did not drop another's.
    const auto before = AppTestAccess::busy(*b.app);
    auto r = b.act(lock, c, "merge");
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Kind, ErrorKind::Conflict) << k.name;
    EXPECT_EQ(r.error().Message, kBusyMessage) << k.name;
    // The original still has its first content, so the refusal came before any file was written.
    EXPECT_EQ(readFile(b.repo + "/sub/b.txt").value_or(""), "b\n") << k.name;
    EXPECT_EQ(AppTestAccess::busy(*b.app), before) << k.name;
  }
}

TEST(WorkCopyAction, AConflictTellsTheAgentOnceThroughSubmit) {
  CopyBench b;
  Locked lock = b.app->lock();
  b.device(lock);
  Value c = b.idle(lock);
  ASSERT_TRUE(b.move(lock, c));
  // Line two was "a2" in the commit and becomes "copy" here and "original" in the repository, so
  // neither side can be taken without losing the other.
  writeText(b.copyOf(c) + "/a.txt", "a1\ncopy\na3\n");
  writeText(b.copyOf(c) + "/sub/b.txt", "copy\n");
  writeText(b.repo + "/a.txt", "a1\noriginal\na3\n");
  writeText(b.repo + "/sub/b.txt", "original\n");
  auto r = b.act(lock, c, "merge");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(stringify(*r), R"({"conflicts":["a.txt","sub/b.txt"]})");
  std::vector<std::string> sent;
  for (const auto& call : b.claude->calls) {
    if (call.op == "Send") sent.push_back(call.text);
  }
  // Two files conflict, but the agent gets one message naming both.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(": a.txt, sub/b.txt. "), std::string::npos) << sent[0];
  EXPECT_TRUE(sent[0].starts_with(kConflictsHead)) << sent[0];
}

TEST(WorkCopyAction, DiscardStopsTheRunsInTheCopyFirstThenArchivesTheFamily) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value c = b.idle(lock);
  ASSERT_TRUE(b.move(lock, c));
  std::string copy = b.copyOf(c);
  // Tied to the first conversation in two ways: it works in a subfolder of the copy, so its run
  // must stop, and it is its child, so it is archived along with it.
  Value child = b.idle(lock, "claude", copy + "/sub");
  child.set("parentId", str(c, "id"));
  b.claudeCopy->live = {str(c, "id"), str(child, "id")};
  b.claudeCopy->copyPath = copy;

  auto r = b.act(lock, c, "discard");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(stringify(*r), R"({"removed":true})");
  // Both stops happen while the folder still exists; removing it first would pull the working
  // folder from under a live run.
  EXPECT_EQ(b.claudeCopy->stopped, (std::vector<std::string>{str(c, "id") + ":copy present",
                                                             str(child, "id") + ":copy present"}));
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(git(b.repo, {"branch", "--list", "brevant/*"}), "");
  // The record stays, with a changed state and a time, instead of being deleted.
  EXPECT_EQ(str(c.get("worktree"), "state"), "removed");
  EXPECT_TRUE(c.get("worktree").get("removedAt").isString());
  EXPECT_TRUE(c.get("archivedAt").isString());
  EXPECT_TRUE(child.get("archivedAt").isString());
  // The action's own key and those of both conversations have been given back.
  EXPECT_TRUE(AppTestAccess::busy(*b.app).empty());
  // A thrown-away copy's port is free again.
  EXPECT_EQ(nextWorkCopyPort(*b.app, lock), 41000);
}

TEST(WorkCopyAction, DiscardWaitsForAConversationInTheCopyThatIsBusy) {
  CopyBench b;
  Locked lock = b.app->lock();
  Value c = b.idle(lock);
  ASSERT_TRUE(b.move(lock, c));
  Value other = b.idle(lock, "claude", b.copyOf(c));
  // Its status is idle; the busy key alone is enough to hold the throw-away back.
  AppTestAccess::busy(*b.app).insert(str(other, "id"));
  auto r = b.act(lock, c, "discard");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Conflict);
  EXPECT_TRUE(exists(b.copyOf(c)));
  EXPECT_EQ(str(c.get("worktree"), "state"), "active");
}

// A kept agent server would go on with a turn in the copy while the folder goes: that turn
// is stopped first.
TEST(WorkCopyAction, DiscardStopsACodexTurnInTheCopyWhenTheServerIsKept) {
  CopyBench b;
  Locked lock = b.app->lock();
  b.codexCopy->running = true;
  Value c = b.idle(lock, "codex");
  ASSERT_TRUE(b.move(lock, c));
  const std::string copy = b.copyOf(c);
  Value working = b.idle(lock, "codex", copy + "/sub");
  // Set only after the first conversation has moved, with its folder inside the copy, so this is
  // the turn that has to end before the folder goes.
  working.set("status", "running");
  b.idle(lock, "codex", b.dir.path()).set("status", "running");  // keeps the server
  std::vector<std::string> stopped;
  // Called from the driver's Stop, so it notes whether the copy was still there at that moment.
  b.codexCopy->during["Stop"] = [&](Locked&, const Value& s) {
    stopped.push_back(str(s, "id") + (exists(copy) ? ":copy present" : ":copy gone"));
  };
  auto r = b.act(lock, c, "discard");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(b.codexCopy->restarts, 0);
  // Just the turn inside the copy is stopped; the one that keeps the server alive, outside the
  // copy, goes on.
  EXPECT_EQ(stopped, std::vector<std::string>{str(working, "id") + ":copy present"});
  EXPECT_FALSE(exists(copy));
}

// Codex in the copy: the shared agent server is restarted only when nothing else needs it;
// when it was kept and the copy cannot go, the user reads why.
TEST(WorkCopyAction, DiscardRestartsTheCodexServerOnlyWhenNothingElseNeedsIt) {
  // `reason` is what `codexWorkElsewhere` answers and `restarts` what the throw-away does with it:
  // an empty reason goes with one restart, any other with none.
  struct Case {
    std::string name;
    std::function<void(CopyBench&, Locked&)> setup;
    int restarts;
    std::string reason;
  } cases[] = {
      {"nothing else", [](CopyBench&, Locked&) {}, 1, ""},
      {"another Codex conversation working",
       [](CopyBench& b, Locked& lock) {
         b.idle(lock, "codex", b.dir.path()).set("status", "running");
       },
       0, std::string(kCodexBusyElsewhere)},
      {"a sign-in waiting", [](CopyBench& b, Locked&) { b.codexSignIn.waiting = true; }, 0,
       std::string(kCodexBusyElsewhere)},
      {"a start under way", [](CopyBench& b, Locked&) { b.codexCopy->startUnderWay = true; }, 0,
       std::string(kCodexBusyElsewhere)},
      {"a loaded thread with a terminal",
       [](CopyBench& b, Locked& lock) {
         Value o = b.idle(lock, "codex", b.dir.path());
         b.codexCopy->loaded.insert(str(o, "providerId"));
         b.codexCopy->tasks = *parse(R"([{"id":"t1"}])");
       },
       0, std::string(kCodexTasksElsewhere)},
      {"a loaded thread whose terminals cannot be listed",
       [](CopyBench& b, Locked& lock) {
         Value o = b.idle(lock, "codex", b.dir.path());
         b.codexCopy->loaded.insert(str(o, "providerId"));
         // Terminals that cannot be listed count as present: the server is kept, with the same
         // reason as for a terminal that was found.
         b.codexCopy->tasksFail = true;
       },
       0, std::string(kCodexTasksElsewhere)},
      {"a loaded thread without terminals",
       [](CopyBench& b, Locked& lock) {
         Value o = b.idle(lock, "codex", b.dir.path());
         // `tasks` is still empty, so a loaded thread by itself does not keep the server.
         b.codexCopy->loaded.insert(str(o, "providerId"));
       },
       1, ""},
  };
  for (const Case& k : cases) {
    CopyBench b;
    Locked lock = b.app->lock();
    b.codexCopy->running = true;
    Value c = b.idle(lock, "codex");
    ASSERT_TRUE(b.move(lock, c)) << k.name;
    k.setup(b, lock);
    // The conversations in the copy do not count as work elsewhere, or the moved one could keep
    // the server for itself.
    std::set<std::string> ids = {str(c, "id")};
    EXPECT_EQ(codexWorkElsewhere(*b.app, lock, ids), k.reason) << k.name;

    // A copy that cannot be removed answers the reason Codex was kept, when there is one.
    // A record whose copy does not have the shape of a copy of its root: never removed.
    c.get("worktree").set("root", b.dir.file("other"));
    auto r = b.act(lock, c, "discard");
    // With nothing else needing the server it is restarted once, although the removal then fails.
    EXPECT_EQ(b.codexCopy->restarts, k.restarts) << k.name;
    ASSERT_FALSE(r) << k.name;
    // With "nothing else" the user reads the general kCopyNotRemoved; with "a sign-in waiting",
    // kCodexBusyElsewhere takes its place.
    EXPECT_EQ(r.error().Message, k.reason.empty() ? std::string(kCopyNotRemoved) : k.reason)
        << k.name;
    // A failed removal must leave the record active, since the folder is still there and the
    // conversation still works in it.
    EXPECT_EQ(str(c.get("worktree"), "state"), "active") << k.name;
  }
}

}  // namespace
}  // namespace brevant
