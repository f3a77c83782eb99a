/*
 * Checks the life of a compare, from the request that opens two conversations to the choice that
 * keeps one, merges one or drops both. CompareBench signs both agents in and records how many
 * conversations each published change shows. PairBench builds on it with two finished sides tied
 * by hand and scripted work-copy operations, so a test can pick the outcome of a merge or a
 * throw-away and read their order from `acts`. The bench helpers take the application lock
 * themselves, so tests call them without holding it. Tests of overlapping choices act while a
 * merge or a stop is under way.
 */
#include "server/flow/compare.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "server/core/texts.h"
#include "server/flow/pipeline.h"
#include "server/flow/texts.h"
#include "server/workspace/work_copies.h"
#include "support/app_test_access.h"
#include "support/flow_support.h"
#include "support/git_fixture.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::FlowBench;
using testing::holds;
using testing::json;

// The cut counts UTF-16 units, not bytes or characters. An empty first line is not skipped:
// "\n\nsecond line" gives an empty stem.
TEST(CompareTitleStem, IsTheTrimmedFirstLineCutTo60Units) {
  struct Case {
    std::string request;
    std::string stem;
  };
  const Case cases[] = {
      {"  Fix the login page  \nwith details", "Fix the login page"},
      {"one line", "one line"},
      {std::string(61, 'a') + "\nmore", std::string(60, 'a')},
      {std::string(60, 'b'), std::string(60, 'b')},
      {"\n\nsecond line", ""},
      // The 60th unit is the first half of a pair: the half becomes U+FFFD.
      {std::string(59, 'c') + "\U0001F600", std::string(59, 'c') + "\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(compareTitleStem(c.request), c.stem) << c.request;
}

// The whole text is compared, so a new wording must be entered here too. The two leading newlines
// matter because the request and the note are joined with nothing between them.
TEST(CompareNote, NamesTheOtherAgentAfterTheMarker) {
  EXPECT_EQ(compareNote("plan", "Codex"),
            "\n\n(비교: 같은 일을 Codex도 따로 계획하고 있습니다. 두 계획을 보고 하나를 고를 테니, "
            "지금은 파일을 고치지 말고 계획만 보여 주세요. 계획 카드를 쓸 수 있으면 카드로 보여 "
            "주세요.)");
  EXPECT_EQ(compareNote("build", "Claude"),
            "\n\n(비교: 같은 일을 Claude도 따로 작업 공간에서 하고 있습니다. 두 결과를 비교해 "
            "하나를 원래 폴더에 합칠 테니, 계획 카드 없이 바로 끝까지 구현하고, 빌드나 시험이 "
            "있으면 돌려서 결과를 짧게 알려 주세요.)");
}

// One ended run is enough, wherever it stands in the list: null followed by 5 counts as done. An
// empty object is truthy, while "", 0, false and a missing `endedAt` are not, and an entry that is
// no object is passed over.
TEST(CompareDone, NeedsIdleAndARunWhoseEndIsTruthy) {
  struct Case {
    const char* record;
    bool done;
  };
  const Case cases[] = {
      {R"({"status": "idle", "workRuns": [{"endedAt": "2026-01-01T00:00:00.000Z"}]})", true},
      {R"({"status": "idle", "workRuns": [{"endedAt": null}, {"endedAt": 5}]})", true},
      {R"({"status": "idle", "workRuns": [{"endedAt": {}}]})", true},
      {R"({"status": "idle", "workRuns": [{"endedAt": true}]})", true},
      {R"({"status": "running", "workRuns": [{"endedAt": "x"}]})", false},
      {R"({"status": "idle", "workRuns": []})", false},
      {R"({"status": "idle"})", false},
      {R"({"status": "idle", "workRuns": [{"endedAt": ""}, {"endedAt": 0}, {"endedAt": false},
          {}, "not a run"]})",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(compareDone(json(c.record)), c.done) << c.record;
}

TEST(ProviderLabels, NameBothAgents) {
  EXPECT_EQ(providerLabel("claude"), "Claude");
  EXPECT_EQ(providerLabel("codex"), "Codex");
  // An unknown name gives an empty label, not an error.
  EXPECT_EQ(providerLabel("other"), "");
}

// Whether a log line holds the text.
bool logged(testing::LogLines& lines, const std::string& text) {
  for (const std::string& line : lines.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A change watcher that keeps the number of stored conversations it saw at each change.
class CountingWatcher : public ChangeWatcher {
 public:
  explicit CountingWatcher(std::vector<size_t>& seen, App& app) : seen_(seen), app_(app) {}
  // Runs inside the publication with the lock held, so the number is the one that change shows.
  void watch(Locked&) override { seen_.push_back(app_.store().Sessions.size()); }

 private:
  std::vector<size_t>& seen_;
  App& app_;
};

// A bench on which a compare can start: without both accounts connected the request would be
// refused before anything is made.
struct CompareBench : FlowBench {
  CompareBench() {
    Locked lock = app->lock();
    app->accounts() = json(R"({"claude": {"connected": true}, "codex": {"connected": true}})");
    parts.changeWatchers.push_back(std::make_unique<CountingWatcher>(seen, *app));
  }
  // Takes the lock for the whole call, so a test takes its own lock only afterwards to look at the
  // store.
  Result<Value> start(const Value& body) {
    Locked lock = app->lock();
    return flow().startCompare(lock, body, "", nullptr);
  }
  // `extra` is spliced in just before the closing brace, so it has to begin with a comma, as in `,
  // "mode": "build"`. The \n in the raw string is a JSON escape and makes the text two lines long.
  Value startBody(const std::string& extra = "") {
    Value body = json(R"({"text": "Add a greeting\nin the header")" + extra + "}");
    body.set("cwd", dir.path());
    return body;
  }
  std::string error(const Result<Value>& r) { return r ? std::string("ok") : r.error().Message; }

  // The number of stored conversations at each published change, oldest first; the last entry is
  // what the pages were told last.
  std::vector<size_t> seen;
};

TEST(StartCompare, RefusesBadRequestsBeforeMakingAnything) {
  const std::string signIn(kCompareSignInLead);
  struct Case {
    const char* name;
    std::string body;
    std::string accounts;
    std::string error;
  };
  const std::string both = R"({"claude": {"connected": true}, "codex": {"connected": true}})";
  // With both agents signed out the refusal names Claude, because that side is checked first. A
  // `connected` of "yes" is not the boolean true and counts as signed out.
  const Case cases[] = {
      {"no text", R"({"mode": "plan"})", both, std::string(kCompareTextMissing)},
      {"blank text", R"({"text": " \n\t"})", both, std::string(kCompareTextMissing)},
      {"text no string", R"({"text": 5})", both, std::string(kCompareTextMissing)},
      {"20,001 units", R"({"text": ")" + std::string(20001, 'x') + R"("})", both,
       std::string(kCompareTextMissing)},
      {"mode with a capital", R"({"text": "x", "mode": "Build"})", both,
       std::string(kCompareModeInvalid)},
      {"unknown mode", R"({"text": "x", "mode": "both"})", both, std::string(kCompareModeInvalid)},
      {"both signed out", R"({"text": "x"})",
       R"({"claude": {"connected": false}, "codex": {"connected": false}})",
       signIn + "Claude" + std::string(kCompareSignInTail)},
      {"only Codex signed out", R"({"text": "x"})",
       R"({"claude": {"connected": true}, "codex": {"connected": "yes"}})",
       signIn + "Codex" + std::string(kCompareSignInTail)},
      {"no accounts", R"({"text": "x"})", "{}",
       signIn + "Claude" + std::string(kCompareSignInTail)},
  };
  for (const Case& c : cases) {
    CompareBench b;
    {
      // The block releases the lock before start() takes it again.
      Locked lock = b.app->lock();
      b.app->accounts() = json(c.accounts);
    }
    Value body = json(c.body);
    // The folder is a real one in each case, so it cannot be the reason for a refusal.
    body.set("cwd", b.dir.path());
    auto r = b.start(body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().Message, c.error) << c.name;
    Locked lock = b.app->lock();
    EXPECT_TRUE(b.app->store().Sessions.empty()) << c.name;
  }
}

TEST(StartCompare, WithoutModeOpensAPlanCompareAndSendsEachSideTheRequestWithItsNote) {
  CompareBench b;
  // The first line gives the stem.
  const std::string request = std::string(61, 'r') + "\n  details follow ";
  Value body = json("{}");
  body.set("text", request);
  body.set("cwd", b.dir.path());
  auto r = b.start(body);
  ASSERT_TRUE(r) << r.error().Message;
  Locked lock = b.app->lock();
  ASSERT_EQ(b.app->store().Sessions.size(), 2u);
  // The Claude conversation is made first, so it comes first both in the store and in the `ids` of
  // the answer.
  Value claude = b.app->store().Sessions[0];
  Value codex = b.app->store().Sessions[1];
  EXPECT_TRUE(
      holds(*r, Value::object({{"ids", Value::array({str(claude, "id"), str(codex, "id")})}})));
  const std::string stem(60, 'r');
  EXPECT_EQ(str(claude, "title"), stem + " \u00b7 Claude");
  EXPECT_EQ(str(codex, "title"), stem + " \u00b7 Codex");
  EXPECT_EQ(str(claude, "provider"), "claude");
  EXPECT_EQ(str(codex, "provider"), "codex");
  const std::string id = str(obj(claude, "compare"), "id");
  EXPECT_EQ(id.size(), 36u);
  // Each record's `with` holds the id of the other side while both share one compare id. The
  // "<absent>" entry demands that a fresh record has no `remove`, since that would mark the side
  // for deletion.
  EXPECT_TRUE(holds(claude.get("compare"), Value::object({{"id", id},
                                                          {"mode", "plan"},
                                                          {"with", str(codex, "id")},
                                                          {"state", "open"},
                                                          {"remove", "<absent>"}})));
  EXPECT_TRUE(
      holds(codex.get("compare"),
            Value::object(
                {{"id", id}, {"mode", "plan"}, {"with", str(claude, "id")}, {"state", "open"}})));
  ASSERT_EQ(b.claude->count("Send"), 1u);
  ASSERT_EQ(b.codex->count("Send"), 1u);
  // Each side's note names the other agent, so the labels are crossed: Claude reads about Codex
  // and Codex about Claude.
  EXPECT_EQ(b.claude->calls.back().text, request + compareNote("plan", "Codex"));
  EXPECT_EQ(b.codex->calls.back().text, request + compareNote("plan", "Claude"));
}

// Each side is sent the request followed by its note, so the request has to leave room for
// the longer of the two notes of its mode.
TEST(StartCompare, ARequestMustFitAMessageWithEitherNote) {
  // The notes of one mode differ only by the label, and "Claude" is one unit longer than "Codex".
  // The note that names Claude goes to the Codex side, so room worked out from the other note
  // alone would let through a request one unit too long for Codex.
  auto room = [](const char* mode) {
    return kMessageTextMax -
           std::max(jsLen(compareNote(mode, "Claude")), jsLen(compareNote(mode, "Codex")));
  };
  struct Case {
    const char* mode;
    int64_t extra;  // units over the room the notes leave
    bool opens;
  };
  const Case cases[] = {
      {"plan", 0, true},
      {"plan", 1, false},
      {"build", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " +" + std::to_string(c.extra));
    CompareBench b;
    Value body = b.startBody();
    body.set("mode", c.mode);
    // The letter x is one UTF-16 unit, so the string's size is its length in units and the request
    // lands exactly on the limit or one over it.
    body.set("text", std::string(static_cast<size_t>(room(c.mode) + c.extra), 'x'));
    auto r = b.start(body);
    Locked lock = b.app->lock();
    if (!c.opens) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind, ErrorKind::Invalid);
      EXPECT_EQ(r.error().Message, kCompareTextMissing);
      EXPECT_TRUE(b.app->store().Sessions.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(b.app->store().Sessions.size(), 2u);
    EXPECT_EQ(b.claude->count("Send"), 1u);
    EXPECT_EQ(b.codex->count("Send"), 1u);
  }
}

TEST(StartCompare, AFailingHandOverIsOnlyLogged) {
  CompareBench b;
  // Only the send fails. Both conversations exist by then, so the compare is answered as started
  // and neither side is undone.
  b.codex->outcome["Send"] = fakes::FakeDriver::Outcome::Error;
  auto r = b.start(b.startBody());
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(logged(b.lines, "Compare: sending to codex: fake driver failure"));
  Locked lock = b.app->lock();
  EXPECT_EQ(b.app->store().Sessions.size(), 2u);
}

TEST(StartCompare, AFailingSecondCreationUndoesTheFirstAndThePagesAreTold) {
  CompareBench b;
  // Codex is created second, so the Claude conversation already exists when this fails and has to
  // be taken back.
  b.codex->outcome["Create"] = fakes::FakeDriver::Outcome::Error;
  auto r = b.start(b.startBody());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "fake driver failure");
  Locked lock = b.app->lock();
  EXPECT_TRUE(b.app->store().Sessions.empty());
  ASSERT_FALSE(b.seen.empty());
  // The last change published shows no conversation.
  EXPECT_EQ(b.seen.back(), 0u);
  // Neither request is sent until both conversations exist, so an undone compare has set no agent
  // to work.
  EXPECT_EQ(b.claude->count("Send") + b.codex->count("Send"), 0u);
}

TEST(StartCompare, AFailingCodexSideOfABuildCompareLeavesNoCopyBehind) {
  CompareBench b;
  // The project is a subfolder because the copies are made in .brevant-copies beside it, which
  // this way lies inside the temporary folder where the test can look.
  const std::string repo = b.dir.file("project");
  ASSERT_TRUE(makeDirs(repo));
  testing::git(repo, {"init", "-q"});
  { std::ofstream(repo + "/README.md") << "# project\n"; }
  testing::git(repo, {"add", "-A"});
  testing::git(repo, {"commit", "-q", "-m", "start"});
  // Real work copies replace the bench's own, so the undo has to clean up actual git state.
  b.copies.real = newWorkCopies();
  b.codex->outcome["Create"] = fakes::FakeDriver::Outcome::Error;
  Value body = b.startBody(R"(, "mode": "build")");
  body.set("cwd", repo);
  auto r = b.start(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "fake driver failure");
  EXPECT_EQ(b.claude->count("Create"), 1u) << "the Claude side was made in its copy first";
  {
    Locked lock = b.app->lock();
    EXPECT_TRUE(b.app->store().Sessions.empty());
  }
  EXPECT_EQ(b.seen.back(), 0u);
  // A copy leaves three traces: its folder, its entry in git's worktree list and its branch.
  // Removing one does not remove the others, so each is checked by itself.
  EXPECT_TRUE(testing::listNames(b.dir.file(".brevant-copies")).empty());
  EXPECT_EQ(testing::git(repo, {"worktree", "list", "--porcelain"}).find(".brevant-copies"),
            std::string::npos);
  EXPECT_EQ(testing::git(repo, {"branch", "--list", "brevant/*"}), "");
}

// Two finished sides of a compare, with the work-copy operations scripted.
struct PairBench : CompareBench {
  // Ties the sides as an opened compare would be, but without running startCompare, so that tests
  // start from two idle sides with an ended run.
  explicit PairBench(const std::string& mode = "build") {
    Locked lock = app->lock();
    const char* done =
        R"({"status": "idle", "workRuns": [{"endedAt": "2026-01-01T00:00:00.000Z"}]})";
    // Both conversations must exist before either record is written, because each record holds the
    // other's id.
    a = conversation(lock, "claude", done);
    b = conversation(lock, "codex", done);
    a.set("title", "Greet \u00b7 Claude");
    b.set("title", "Greet \u00b7 Codex");
    a.set(
        "compare",
        Value::object({{"id", "cmp"}, {"mode", mode}, {"with", str(b, "id")}, {"state", "open"}}));
    b.set(
        "compare",
        Value::object({{"id", "cmp"}, {"mode", mode}, {"with", str(a, "id")}, {"state", "open"}}));
    // Stands in for merging and throwing away. It notes the call as "action:provider", for example
    // "merge:claude", and answers with what `answers` holds under that key, or with one merged
    // file, x.txt, when there is no entry.
    flow().compareCopies.act = [this](Locked& l, const Value& c, const std::string& action,
                                      const std::string&, const Check&) -> Result<Value> {
      acts.push_back(action + ":" + str(c, "provider"));
      // The wait happens with the lock released, as in a real merge, which is what lets another
      // thread start a choice in the meantime.
      if (hold && action == "merge") app->unlocked(l, [&] { hold(); });
      auto it = answers.find(action + ":" + str(c, "provider"));
      if (it == answers.end()) return Value::object({{"files", Value::array({"x.txt"})}});
      return it->second;
    };
  }
  // The lock is taken here and held on return from every step inside, so a test must not hold it
  // when calling.
  Result<Value> act(const Value& c, const std::string& action) {
    Locked lock = app->lock();
    return flow().compareAction(lock, c, action, "", nullptr);
  }
  // Looks the id up and asks for the very same object, so another conversation found under that id
  // would not pass.
  bool stored(const Value& c) {
    Locked lock = app->lock();
    return app->store().find(str(c, "id")).sameObj(c);
  }
  // A clone is returned because the record may change or be erased once the lock is released. A
  // side without a record gives null.
  Value compareOf(const Value& c) {
    Locked lock = app->lock();
    return c.get("compare").clone();
  }
  std::string title(const Value& c) {
    Locked lock = app->lock();
    return str(c, "title");
  }

  Value a, b;
  std::vector<std::string> acts;
  std::map<std::string, Result<Value>, std::less<>> answers;
  // Called during a merge only. Left empty, merges answer at once.
  std::function<void()> hold;
};

TEST(CompareAction, RefusesWhatDoesNotApply) {
  struct Case {
    const char* name;
    std::string mode;
    std::string change;  // JSON over the first side's compare record
    std::string status;  // the other side's status
    std::string action;
    std::string error;
  };
  // Each case spoils one thing and leaves the rest valid. In the last one the record and the
  // partner are in order, and only the action is wrong: "merge" is the name of a copy operation,
  // while the user's action is called "pick".
  const Case cases[] = {
      {"pick on a plan compare", "plan", "{}", "idle", "pick", std::string(kCompareChosen)},
      {"judge on a plan compare", "plan", "{}", "idle", "judge", std::string(kCompareChosen)},
      {"drop on a dropped side", "build", R"({"state": "dropped"})", "idle", "drop",
       std::string(kCompareChosen)},
      {"partner gone", "build", R"({"with": "nobody"})", "idle", "pick",
       std::string(kCompareOtherMissing)},
      {"partner still working", "build", "{}", "running", "pick", std::string(kCompareNotDone)},
      {"unknown action", "build", "{}", "idle", "merge", std::string(kCompareActionUnknown)},
  };
  for (const Case& c : cases) {
    PairBench p(c.mode);
    {
      Locked lock = p.app->lock();
      const Value change = json(c.change);
      // Lays the case's keys over the existing record, so "{}" leaves it as it was.
      for (const auto& [key, value] : change.asObject()) obj(p.a, "compare").set(key, value);
      p.b.set("status", c.status);
    }
    auto r = p.act(p.a, c.action);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Kind, ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().Message, c.error) << c.name;
    // A refusal has to come before any copy is touched, since a merge or a throw-away could not be
    // taken back.
    EXPECT_TRUE(p.acts.empty()) << c.name;
  }
  PairBench p;
  {
    Locked lock = p.app->lock();
    // A conversation that never was in a compare gets a different message from one whose compare
    // is already decided.
    p.a.erase("compare");
  }
  auto r = p.act(p.a, "pick");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kCompareNotCompared);
}

// The empty action keeps a side of a plan compare. In a build compare it merges nothing, so it
// must leave both sides open, yet it is answered as a success.
TEST(CompareAction, AnEmptyActionOnABuildCompareChangesNothing) {
  PairBench p;
  auto r = p.act(p.a, "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(holds(*r, json(R"({"ok": true})")));
  EXPECT_EQ(str(p.compareOf(p.a), "state"), "open");
  EXPECT_EQ(str(p.compareOf(p.b), "state"), "open");
  EXPECT_TRUE(p.stored(p.b));
}

TEST(CompareAction, PickMergesThisSideAndGivesUpTheOther) {
  struct Case {
    const char* name;
    std::optional<Result<Value>> merge;  // absent: {"files": ["x.txt"]}
    std::string reply;
  };
  // The second merge fails, but with the message that there is nothing to merge. That counts as a
  // pick with no files: the side is kept and the other given up all the same.
  const Case cases[] = {
      {"a clean merge", std::nullopt, R"({"files": ["x.txt"]})"},
      {"nothing to merge", Result<Value>(fail("합칠 변경이 없습니다.")), R"({"files": []})"},
  };
  for (const Case& c : cases) {
    PairBench p;
    if (c.merge) p.answers.emplace("merge:claude", *c.merge);
    auto r = p.act(p.a, "pick");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
    EXPECT_EQ(stringify(*r), stringify(json(c.reply))) << c.name;
    // The merge comes first, so the other copy is thrown away only once the chosen work is in the
    // folder.
    EXPECT_EQ(p.acts, (std::vector<std::string>{"merge:claude", "discard:codex"})) << c.name;
    EXPECT_EQ(p.title(p.a), "Greet") << c.name;
    EXPECT_TRUE(p.compareOf(p.a).isNull()) << c.name;
    EXPECT_TRUE(p.stored(p.a)) << c.name;
    // The given-up side is idle, so it is deleted within the pick and does not wait for a later
    // change.
    EXPECT_FALSE(p.stored(p.b)) << c.name;
  }
}

TEST(CompareAction, PickRefusedByTheMergeChangesNothing) {
  PairBench p;
  // This failure differs from the one for nothing to merge only in its message, yet it must stop
  // the pick before the discard, with both sides as they were.
  p.answers.emplace("merge:claude", Result<Value>(fail("합치지 못했습니다. boom")));
  auto r = p.act(p.a, "pick");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "합치지 못했습니다. boom");
  EXPECT_EQ(p.acts, std::vector<std::string>{"merge:claude"});
  EXPECT_EQ(str(p.compareOf(p.a), "state"), "open");
  EXPECT_TRUE(p.stored(p.b));
}

TEST(CompareAction, PickWithConflictsLeavesBothSidesOpen) {
  PairBench p;
  // Conflicts arrive as a successful result, so the pick has to look into the value before it
  // gives up the other side. The user can then settle them and pick again.
  p.answers.emplace("merge:codex", Result<Value>(json(R"({"conflicts": ["a.txt"]})")));
  auto r = p.act(p.b, "pick");
  ASSERT_TRUE(r);
  EXPECT_EQ(stringify(*r), R"({"conflicts":["a.txt"]})");
  EXPECT_EQ(p.acts, std::vector<std::string>{"merge:codex"});
  EXPECT_EQ(str(p.compareOf(p.a), "state"), "open");
  EXPECT_EQ(str(p.compareOf(p.b), "state"), "open");
  EXPECT_EQ(p.title(p.b), "Greet \u00b7 Codex");
  EXPECT_TRUE(p.stored(p.a));
}

TEST(CompareAction, PickWhoseDiscardFailsLeavesTheOtherSideDroppedButKept) {
  PairBench p;
  p.answers.emplace("discard:codex", Result<Value>(fail("removal failed")));
  auto r = p.act(p.a, "pick");
  ASSERT_TRUE(r);
  // The merge is already done, so the failed discard does not turn the pick into an error;
  // `leftOver` reports the copy that stayed.
  EXPECT_EQ(stringify(*r), R"({"files":["x.txt"],"leftOver":true})");
  EXPECT_TRUE(logged(p.lines, "Compare: throwing the other copy away: removal failed"));
  EXPECT_TRUE(p.stored(p.b));
  // Without `remove` the watcher leaves this conversation alone, so the copy that is still there
  // keeps the conversation it belongs to.
  EXPECT_TRUE(holds(p.compareOf(p.b), json(R"({"state": "dropped", "remove": "<absent>"})")));
  EXPECT_TRUE(p.compareOf(p.a).isNull());
  EXPECT_EQ(p.title(p.a), "Greet");
}

TEST(CompareAction, DropThrowsBothCopiesAwayAndKeepsBothConversations) {
  PairBench p;
  auto r = p.act(p.b, "drop");
  ASSERT_TRUE(r);
  EXPECT_EQ(stringify(*r), R"({"dropped":true})");
  // The side the action was called on goes first, here Codex, then its partner.
  EXPECT_EQ(p.acts, (std::vector<std::string>{"discard:codex", "discard:claude"}));
  for (const Value& side : {p.a, p.b}) {
    EXPECT_TRUE(p.stored(side));
    EXPECT_TRUE(holds(p.compareOf(side), json(R"({"state": "dropped", "remove": "<absent>"})")));
  }
  EXPECT_EQ(p.title(p.a), "Greet \u00b7 Claude");
}

TEST(CompareAction, DropWhoseSecondDiscardFailsKeepsTheFirstSideDropped) {
  PairBench p;
  p.answers.emplace("discard:claude", Result<Value>(fail("removal failed")));
  auto r = p.act(p.b, "drop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "removal failed");
  // The first copy is gone by the time the second discard fails, so its side stays dropped and is
  // not set back to open. The partner keeps its copy and stays open.
  EXPECT_EQ(str(p.compareOf(p.b), "state"), "dropped");
  EXPECT_EQ(str(p.compareOf(p.a), "state"), "open");
}

TEST(CompareAction, TwoPicksAtOnceMergeOnce) {
  PairBench p;
  std::promise<void> merging, release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first merge may signal and wait: a second set_value on the same promise would throw.
  std::atomic<bool> firstMerge{true};
  p.hold = [&] {
    if (!firstMerge.exchange(false)) return;
    merging.set_value();
    released.wait();
  };
  std::optional<Result<Value>> first;
  std::thread picking([&] { first.emplace(p.act(p.a, "pick")); });
  // From here the first pick is known to be inside its merge with the lock released, so the calls
  // below surely overlap it.
  ASSERT_EQ(merging.get_future().wait_for(30s), std::future_status::ready);
  // Both attempts come from the other side of the pair. They are refused because the busy key is
  // made from the compare id, not from the conversation.
  for (const std::string action : {"pick", "drop"}) {
    auto second = p.act(p.b, action);
    ASSERT_FALSE(second) << action;
    EXPECT_EQ(second.error().Kind, ErrorKind::Conflict) << action;
    EXPECT_EQ(second.error().Message, kBusyMessage) << action;
  }
  release.set_value();
  // The thread writes `first`, so it may be read only after the join.
  picking.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(p.acts, (std::vector<std::string>{"merge:claude", "discard:codex"}));
  EXPECT_FALSE(p.stored(p.b));
}

TEST(ChooseCompared, KeepsThisPlanSideAndStopsAndDeletesTheOtherOnceIdle) {
  PairBench p("plan");
  // Without this watcher the marked side would stay for good in this test, since nothing else
  // deletes it once it turns idle.
  p.parts.changeWatchers.push_back(
      std::make_unique<DroppedCompares>(*p.app, p.flow().attachments()));
  {
    Locked lock = p.app->lock();
    // A running side has a turn to stop. The fake stop does not make it idle, so the test can see
    // the state between marking and deletion.
    p.b.set("status", "running");
    // A sub-conversation of the given-up side goes with it.
    p.conversation(lock, "claude", R"({"status": "idle", "parentId": ")" + str(p.b, "id") + "\"}");
  }
  auto r = p.act(p.a, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(p.codex->count("Stop"), 1u);
  EXPECT_EQ(p.title(p.a), "Greet");
  EXPECT_TRUE(p.compareOf(p.a).isNull());
  // Still working: marked, not deleted.
  EXPECT_TRUE(p.stored(p.b));
  EXPECT_TRUE(holds(p.compareOf(p.b), json(R"({"state": "dropped", "remove": true})")));

  Locked lock = p.app->lock();
  p.b.set("status", "idle");
  // Setting the status deletes nothing by itself; the watcher acts when the change is published.
  p.app->changed(lock);
  EXPECT_FALSE(p.app->store().find(str(p.b, "id")).isObject());
  // Only the kept side is left: the given-up one and its sub-conversation are both gone.
  EXPECT_EQ(p.app->store().Sessions.size(), 1u);
}

TEST(ChooseCompared, WorksWithoutThePartnerAndLeavesARenamedTitle) {
  PairBench p("plan");
  {
    Locked lock = p.app->lock();
    // This title lacks the " · Claude" ending, so there is nothing to cut off and the user's name
    // stays.
    p.a.set("title", "My own name");
    // The `with` of the kept side now leads nowhere. A pick would be refused for that, but keeping
    // a plan needs nothing from the partner.
    std::erase_if(p.app->store().Sessions, [&](const Value& c) { return c.sameObj(p.b); });
  }
  auto r = p.act(p.a, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(p.title(p.a), "My own name");
  EXPECT_TRUE(p.compareOf(p.a).isNull());
  EXPECT_EQ(p.codex->count("Stop"), 0u);
}

// Keeping one side stops the other, which may release the lock: a keep of the other side
// meanwhile is refused, so the two keeps cannot give up both conversations.
TEST(ChooseCompared, AKeepOfTheOtherSideWhileTheFirstStopsItIsRefused) {
  PairBench p("plan");
  std::optional<Result<Value>> inner;
  {
    Locked lock = p.app->lock();
    // Both sides run, so a second keep that got through would stop Claude too, and the stop count
    // below would show it.
    p.a.set("status", "running");
    p.b.set("status", "running");
    // The hook runs inside the stop, at the point where a real one may have released the lock, and
    // tries to keep the very side being stopped.
    p.codex->during["Stop"] = [&](Locked& l, const Value&) {
      inner.emplace(p.flow().compareAction(l, p.b, "", "", nullptr));
    };
  }
  auto r = p.act(p.a, "");
  ASSERT_TRUE(r);
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(inner->error().Message, kBusyMessage);
  EXPECT_EQ(p.claude->count("Stop"), 0u);
  EXPECT_TRUE(p.stored(p.a));
  EXPECT_TRUE(p.compareOf(p.a).isNull());
  EXPECT_TRUE(holds(p.compareOf(p.b), json(R"({"state": "dropped", "remove": true})")));
}

// A side deleted while the other side stops is not kept, and the other is not given up.
TEST(ChooseCompared, ASideDeletedWhileTheOtherStopsGivesNothingUp) {
  PairBench p("plan");
  {
    Locked lock = p.app->lock();
    p.b.set("status", "running");
    // Removes the side being kept in the middle of the stop. Its state has to be looked up again
    // afterwards, or the user would lose both conversations.
    p.codex->during["Stop"] = [&](Locked&, const Value&) {
      std::erase_if(p.app->store().Sessions, [&](const Value& c) { return c.sameObj(p.a); });
    };
  }
  auto r = p.act(p.a, "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(p.stored(p.b));
  // The partner was stopped but keeps its open record, so it can still be chosen.
  EXPECT_TRUE(holds(p.compareOf(p.b), json(R"({"state": "open"})")));
}

TEST(DroppedCompares, DeletesAGivenUpSideOnlyWhenIdleAndFree) {
  PairBench p;
  p.parts.changeWatchers.push_back(
      std::make_unique<DroppedCompares>(*p.app, p.flow().attachments()));
  // The lock is held to the end of the test; the watcher runs under it at each published change.
  Locked lock = p.app->lock();
  const std::string id = str(p.b, "id");
  obj(p.b, "compare").set("remove", true);
  obj(p.a, "compare").set("remove", "true");  // no boolean: kept

  // The three obstacles, a busy key, a pending operation and a running status, are set one at a
  // time and each is removed before the next, so every check shows that this one alone holds the
  // deletion back.
  AppTestAccess::busy(*p.app).insert(id);
  p.app->changed(lock);
  EXPECT_TRUE(p.app->store().find(id).isObject()) << "busy";
  AppTestAccess::busy(*p.app).erase(id);

  AppTestAccess::pending(*p.app).emplace(id, std::make_shared<Operation>());
  p.app->changed(lock);
  EXPECT_TRUE(p.app->store().find(id).isObject()) << "pending";
  AppTestAccess::pending(*p.app).erase(id);

  p.b.set("status", "running");
  p.app->changed(lock);
  EXPECT_TRUE(p.app->store().find(id).isObject()) << "working";

  p.b.set("status", "idle");
  // The side was passed over three times and no obstacle is left, so it must be tried again at
  // this change.
  p.app->changed(lock);
  EXPECT_FALSE(p.app->store().find(id).isObject());
  EXPECT_TRUE(p.app->store().find(str(p.a, "id")).isObject());
}

}  // namespace
}  // namespace brevant
