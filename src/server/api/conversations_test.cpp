/*
 * Sends requests to the conversation routes and checks the answers, the stored records and the
 * calls that reach the two fake drivers and the scripted flow. Drivers and flow write to one call
 * log, so a test can compare what was called, with which arguments and in which order. Requests go
 * out through `post` or `call`, while `stored` plants records directly; a record handle shares its
 * object with the store, so a change made by a request is read back through the handle. A test
 * that touches the app's state between requests takes the lock in an inner scope and lets it go
 * before the next request. The tests of `markSeen`, `mutationCheck` and `catalog` call those
 * functions directly with the lock held.
 */
#include "server/api/conversations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/api/route_harness.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/workspace/texts.h"
#include "server/workspace/work_copies.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;
using fakes::CallLog;
using fakes::FakeDriver;
using Outcome = FakeDriver::Outcome;

// The refusals are spelled out as literals, so a change of the server's wording fails these tests
// instead of passing along with it. Archived and trashed conversations share the first text.
constexpr std::string_view kArchived = "보관한 대화는 먼저 복원해 주세요.";
constexpr std::string_view kHelper = "보조 대화는 원래 대화에서 이어서 지시할 수 있습니다.";
constexpr std::string_view kChoose = "AI를 선택해 주세요.";

// A flow that records what the conversation actions hand it and answers as scripted.
class ScriptedFlow : public Flow, public FlowActions {
 public:
  explicit ScriptedFlow(CallLog& log) : log_(log) {}
  // The seen test reads these entries as the number of published changes.
  void schedule(Locked&) override { log_.add("schedule"); }
  void Close(Locked&) override {}

  // The entry is written before the check runs, so a refused message is logged too. The input is
  // logged as JSON between the conversation's id and the device's id, which is why a test searches
  // inside the entry for the part it cares about.
  Result<> Submit(Locked&, const Value& c, const Value& input, const std::string& deviceId,
                  const Check& check) override {
    log_.add("Submit " + str(c, "id") + " " + stringify(input) + " " + deviceId);
    // An empty check is skipped and the message counts as accepted; a check that refuses becomes
    // the answer of the request.
    if (check) {
      if (auto r = check(); !r) return r;
    }
    return {};
  }
  void Pause(Locked&, const Value&) override { log_.add("Pause"); }
  Result<> UpdateQueue(Locked&, const Value&, const Value& body) override {
    log_.add("UpdateQueue " + str(body, "action"));
    return {};
  }
  Result<> SendQueuedNow(Locked&, const Value&, const std::string& id, const std::string&,
                         const Check&) override {
    log_.add("SendQueuedNow " + id);
    return {};
  }
  // The route decides by the problem's code, not its message: this code turns the edit into a
  // restart, and any other would be passed on as the error. The text "point gone" therefore never
  // reaches the page.
  Result<> Rewind(Locked&, const Value&, const Value&, const Authorize&) override {
    log_.add("Rewind");
    if (rewindMissing)
      return std::unexpected(Problem{ErrorKind::Invalid, "point gone", "REWIND_POINT_MISSING"});
    return {};
  }
  // Keeps the order log, scripted failure, source's authorization, new target, runner. A scripted
  // failure or a refused authorization returns before the target exists, so neither leaves an
  // extra conversation behind.
  Result<Value> restartMessage(Locked& lock, const Value& source, const Value&,
                               const Authorize& authorize, const TargetRunner& runner) override {
    log_.add("restartMessage");
    if (!restartError.empty()) return fail(restartError);
    if (auto r = authorize(); !r) return std::unexpected(r.error());
    // The target: a fresh record the runner guards.
    Value target = app->store().Create(lock, Value::object({{"title", "restarted"}}));
    // The id is kept before the runner starts, because the lambda below looks up the busy mark by
    // it and the tests compare it with the answered `sessionId`.
    restartTarget = str(target, "id");
    auto ran = runner(target, [&](const Authorize& both) -> Result<Value> {
      // The busy marks have to be read inside the run: both guards drop their keys when they
      // return, so a test looking after the request would find the set empty. True needs both keys
      // at once, the target's guard nested in the source's.
      targetBusyDuringRun = AppTestAccess::busy(*app).contains(restartTarget) &&
                            AppTestAccess::busy(*app).contains(str(source, "id"));
      if (auto r = both(); !r) return std::unexpected(r.error());
      return Value::object({{"sessionId", restartTarget}});
    });
    return ran;
  }
  // Exactly "/clear" counts as the command; any other text, such as "/clear now", goes on to
  // `Submit`.
  bool clearCommand(const Value& body) override { return str(body, "text") == "/clear"; }
  // Makes a new record instead of emptying the old one, so the `sessionId` in the answer belongs
  // to a different conversation than the one the request named.
  Result<Value> clearConversation(Locked& lock, const Value&, const Check&) override {
    log_.add("clearConversation");
    return app->store().Create(lock, Value::object({{"title", "fresh"}}));
  }
  // Logs the choices after the route has filtered them, which shows what it dropped. The returned
  // child is not put in the store, so a conversation count does not change.
  Result<Value> createChild(Locked&, const Value& parent, const std::string& provider,
                            const std::string& title, const Value& chosen) override {
    log_.add("createChild " + str(parent, "id") + " " + provider + " " + title + " " +
             stringify(chosen));
    return Value::object({{"id", "child"}, {"title", title}});
  }
  // Calls the busy test with the made-up id "held" to see that the route handed over a usable one.
  // With that id marked busy, an archive would be logged as "changeVisibility archive busy";
  // otherwise the suffix is absent.
  Result<> changeVisibility(Locked&, const Value&, const std::string& action,
                            const BusyTest& busy) override {
    log_.add("changeVisibility " + action + (busy && busy("held") ? " busy" : ""));
    return {};
  }
  // Calls the check without testing for an empty one, unlike `Submit`, so a worktree request in
  // these tests has to arrive with a check set.
  Result<> moveToWorkCopy(Locked&, const Value& c, const Check& check) override {
    log_.add("moveToWorkCopy " + str(c, "id"));
    return check();
  }
  // The fixed answer lets a test compare the whole response body and so see that the route passes
  // the flow's value through unchanged.
  Result<Value> workCopyAction(Locked&, const Value& c, const std::string& action,
                               const std::string& deviceId, const Check& check) override {
    log_.add("workCopyAction " + str(c, "id") + " " + action + " " + deviceId);
    if (auto r = check(); !r) return std::unexpected(r.error());
    return Value::object({{"removed", true}});
  }

  // Set by the fixture after construction and not owned. It must be set before a restart or a
  // clear, since both create records through it.
  App* app = nullptr;
  bool rewindMissing = false;
  // Non-empty makes the next restarts fail with this text; it stays in force until a test changes
  // it.
  std::string restartError;
  std::string restartTarget;
  bool targetBusyDuringRun = false;

 private:
  CallLog& log_;
};

// Wires a Claude and a Codex driver and the scripted flow into the route harness. Each test builds
// its own instance, so logs, records and scripted outcomes do not carry over between tests.
struct Conversations : Routes {
  Conversations() {
    auto c = std::make_unique<FakeDriver>(log, "claude");
    auto x = std::make_unique<FakeDriver>(log, "codex");
    // The plain pointers are taken before the owners are moved into the registry; after the move
    // they are the way to script outcomes and count calls.
    claude = c.get();
    codex = x.get();
    app->drivers().add(Provider::Claude, std::move(c));
    app->drivers().add(Provider::Codex, std::move(x));
    auto f = std::make_unique<ScriptedFlow>(log);
    flow = f.get();
    flow->app = app.get();
    // `placed` takes over ownership here, while `flow` keeps pointing at the same object, so a
    // test can still set its flags between requests.
    placed.flow = std::move(f);
    useFlow(*flow);
    token = admin();
  }

  Answer post(const std::string& target, const std::string& json) {
    return call("POST", target, {.token = token, .body = json});
  }
  // A stored conversation with the given extra keys.
  Value stored(Value extra = Value::object()) {
    // Takes the lock itself, so the tests plant their records before they lock. Later keys win:
    // `{"provider", "codex"}` in `extra` replaces the default "claude". Going past the creation
    // route also allows states it would not produce, such as a record that starts out archived.
    Locked lock = app->lock();
    Value input = Value::object({{"provider", "claude"}, {"cwd", workspace}});
    assign(input, extra);
    return app->store().Create(lock, input);
  }
  // With action "stop" the result is "/api/sessions/<id>/stop"; without an action it is the bare
  // path, which a GET answers with the record.
  std::string path(const Value& c, std::string_view action = "") {
    std::string p = "/api/sessions/" + str(c, "id");
    if (!action.empty()) p += "/" + std::string(action);
    return p;
  }
  // Counts the records in the store whatever their state, and takes the lock to do so, so it is
  // called between requests.
  size_t conversations() {
    Locked lock = app->lock();
    return app->store().Sessions.size();
  }

  // Members are built before the constructor's body runs, so the log already exists when drivers
  // and flow receive it by reference.
  CallLog log;
  FakeDriver* claude = nullptr;
  FakeDriver* codex = nullptr;
  ScriptedFlow* flow = nullptr;
  std::string token;
};

// ---- creation ----

TEST(CreateConversation, MakesARecordWithSettingsAndRegistersItWithItsDriver) {
  Conversations t;
  Answer a = t.post("/api/sessions", R"({"provider":"codex","cwd":")" + t.workspace + R"("})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(str(a.json, "provider"), "codex");
  EXPECT_EQ(str(a.json, "title"), "새 대화");
  EXPECT_EQ(str(a.json, "status"), "idle");
  EXPECT_EQ(str(a.json, "providerId"), "fake-" + str(a.json, "id"));  // written by Create
  EXPECT_EQ(str(obj(a.json, "settings"), "permission"), "full");  // the first Codex permission
  EXPECT_EQ(t.codex->count("Create"), 1u);
  // Counting on both drivers shows that the provider in the request picks the driver, not merely
  // that some driver was asked.
  EXPECT_EQ(t.claude->count("Create"), 0u);
  EXPECT_EQ(t.conversations(), 1u);
}

TEST(CreateConversation, ChecksItsInputBeforeCreatingAnything) {
  Conversations t;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string title;  // expected title on success, else the error message
  };
  // The fragment starts with a comma so that it can follow another key: the first title case
  // becomes `{"provider":"claude","title":0,"cwd":"..."}`.
  std::string cwd = R"(,"cwd":")" + t.workspace + "\"";
  // The cases separate "absent" from "wrong". Titles 0 and false are not truthy, so the default
  // title is used, while an empty object is truthy and fails the text check; 101 units are one
  // more than the limit of 100. In the same way parentId "" means no parent, but 7 is truthy
  // without being text, so no parent is found and the answer is 404.
  const std::vector<Case> cases = {
      {"no provider", "{}", 400, std::string(kChoose)},
      {"an unknown provider", R"({"provider":"gemini"})", 400, std::string(kChoose)},
      {"a provider that is no text", R"({"provider":["claude"]})", 400, std::string(kChoose)},
      {"title 0 reads as none", R"({"provider":"claude","title":0)" + cwd + "}", 201, "새 대화"},
      {"title false reads as none", R"({"provider":"claude","title":false)" + cwd + "}", 201,
       "새 대화"},
      {"an object title fails the text check", R"({"provider":"claude","title":{})" + cwd + "}",
       400, "입력 내용을 확인해 주세요."},
      {"a title of 101 units",
       R"({"provider":"claude","title":")" + std::string(101, 'x') + "\"" + cwd + "}", 400,
       "입력 내용을 확인해 주세요."},
      {"an empty parentId makes a top-level conversation",
       R"({"provider":"claude","parentId":"","title":"mine")" + cwd + "}", 201, "mine"},
      {"a relative folder", R"({"provider":"claude","cwd":"coding"})", 400,
       "PC의 작업 폴더를 선택해 주세요."},
      {"a parent that does not exist", R"({"provider":"claude","parentId":"nope"})", 404,
       "대화를 찾을 수 없습니다."},
      {"a parentId that is no text", R"({"provider":"claude","parentId":7})", 404,
       "대화를 찾을 수 없습니다."},
  };
  for (const Case& c : cases) {
    // The cases share one store and successes pile up, so the count is taken anew each round: a
    // success must add exactly one record and a refusal none.
    size_t before = t.conversations();
    Answer a = t.post("/api/sessions", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 201) {
      EXPECT_EQ(str(a.json, "title"), c.title) << c.name;
      EXPECT_EQ(t.conversations(), before + 1) << c.name;
    } else {
      EXPECT_EQ(str(a.json, "error"), c.title) << c.name;
      EXPECT_EQ(t.conversations(), before) << c.name;
    }
  }
}

TEST(CreateConversation, AFailedDriverCreateLeavesNoConversation) {
  Conversations t;
  t.claude->outcome["Create"] = Outcome::Error;
  Answer a = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  EXPECT_EQ(a.status, 400);
  // The driver's text holds no Hangul syllable, so the route puts its own lead in front and keeps
  // the status; a failure already in Korean would pass without the lead.
  EXPECT_EQ(str(a.json, "error"), std::string(kConversationNotMade) + "fake driver failure");
  EXPECT_EQ(t.conversations(), 0u);
  // Not on disk either: the removal was saved.
  std::string saved = readFile(t.dir.file("data/state.json")).value_or("");
  EXPECT_EQ(saved.find("\"cwd\""), std::string::npos) << saved;
}

// No git work copies exist: a separate conversation is refused with 501 before anything is
// made, and the driver is never asked.
TEST(CreateConversation, ASeparateWorkCopyIsNotAvailable) {
  Conversations t;
  std::string body = R"({"provider":"claude","separate":true,"cwd":")" + t.workspace + R"("})";
  Answer a = t.post("/api/sessions", body);
  EXPECT_EQ(a.status, 501);
  // This text is Korean, so it comes through as it is, without the lead for failed creations.
  EXPECT_EQ(str(a.json, "error"), "이 기능은 아직 사용할 수 없습니다.");
  EXPECT_EQ(t.conversations(), 0u);
  EXPECT_EQ(t.log.count("claude.Create"), 0u);
}

TEST(CreateConversation, AChildIsHandedToTheFlowWithItsTitleAndChoices) {
  Conversations t;
  Value parent = t.stored(Value::object({{"title", "Parent"}}));
  Value untitled = t.stored(Value::object({{"title", ""}}));
  // Planting the parents may have logged entries of its own; from here on the log belongs to the
  // two requests.
  t.log.clear();
  // The effort is the number 3 and is dropped, because just string choices are copied to the
  // child; model and permission are strings and stay.
  EXPECT_EQ(t.post("/api/sessions", R"({"provider":"codex","parentId":")" + str(parent, "id") +
                                        R"(","model":"m","effort":3,"permission":"full"})")
                .status,
            201);
  EXPECT_EQ(t.post("/api/sessions",
                   R"({"provider":"claude","parentId":")" + str(untitled, "id") + R"("})")
                .status,
            201);
  EXPECT_EQ(
      t.log.count("createChild " + str(parent, "id") +
                  R"( codex Parent · 하위 작업 {"byPerson":true,"model":"m","permission":"full"})"),
      1u);
  // An empty parent title still gets the suffix. The two spaces after "claude" are the log's
  // separator and the space the suffix begins with.
  EXPECT_EQ(t.log.count("createChild " + str(untitled, "id") +
                        R"( claude  · 하위 작업 {"byPerson":true})"),
            1u);
}

// ---- the actions ----

TEST(ConversationAction, GatesEveryActionInOrder) {
  Conversations t;
  Value plain = t.stored();
  Value archived = t.stored(Value::object({{"archivedAt", "2026-01-01T00:00:00.000Z"}}));
  Value trashed = t.stored(Value::object({{"deletedAt", "2026-01-01T00:00:00.000Z"}}));
  Value helper = t.stored(Value::object({{"kind", "agent"}}));
  // Fails both the archive gate and the helper gate, so its answer tells which of the two runs
  // first.
  Value archivedHelper =
      t.stored(Value::object({{"kind", "agent"}, {"archivedAt", "2026-01-01T00:00:00.000Z"}}));
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;  // empty: a success
  };
  // The expected errors follow the order of the gates: record, method, JSON body, active state,
  // helper rule, unknown action. A POST to the bare path is therefore 404 for a plain conversation
  // but 400 for a helper, which is stopped one gate earlier. The records are shared between cases;
  // the scripted flow merely logs a restore, so the archived record is still archived when the
  // stop case uses it.
  const std::vector<Case> cases = {
      {"an unknown conversation", "POST", "/api/sessions/0abc/rename", "{}", 404,
       "대화를 찾을 수 없습니다."},
      {"GET of the bare path", "GET", t.path(plain), "", 200, ""},
      {"GET of an action", "GET", t.path(plain, "seen"), "", 405, "지원하지 않는 요청입니다."},
      {"DELETE of the bare path", "DELETE", t.path(plain), "", 405, "지원하지 않는 요청입니다."},
      {"POST of the bare path", "POST", t.path(plain), "{}", 404, "요청을 찾을 수 없습니다."},
      {"POST of the bare path, agent", "POST", t.path(helper), "{}", 400, std::string(kHelper)},
      {"seen without JSON", "POST", t.path(plain, "seen"), "", 415, "JSON 요청이 필요합니다."},
      {"archived: messages", "POST", t.path(archived, "messages"), R"({"text":"hi"})", 400,
       std::string(kArchived)},
      {"trashed: queue", "POST", t.path(trashed, "queue"), "{}", 400, std::string(kArchived)},
      {"archived: settings", "POST", t.path(archived, "settings"), "{}", 400,
       std::string(kArchived)},
      {"archived: subtask", "POST", t.path(archived, "subtask"), "{}", 400, std::string(kArchived)},
      {"archived: rewind", "POST", t.path(archived, "rewind"), "{}", 400, std::string(kArchived)},
      {"archived agent: report is the archive refusal", "POST", t.path(archivedHelper, "report"),
       "{}", 400, std::string(kArchived)},
      {"archived: rename passes", "POST", t.path(archived, "rename"), R"({"title":"x"})", 200, ""},
      {"archived: restore passes", "POST", t.path(archived, "restore"), "{}", 200, ""},
      {"archived: stop passes", "POST", t.path(archived, "stop"), "{}", 200, ""},
      {"agent: rename", "POST", t.path(helper, "rename"), R"({"title":"x"})", 200, ""},
      {"agent: archive", "POST", t.path(helper, "archive"), "{}", 200, ""},
      {"agent: messages", "POST", t.path(helper, "messages"), R"({"text":"hi"})", 400,
       std::string(kHelper)},
      {"agent: stop", "POST", t.path(helper, "stop"), "{}", 400, std::string(kHelper)},
      {"agent: approval", "POST", t.path(helper, "approval"), R"({"id":"a"})", 400,
       std::string(kHelper)},
      {"agent: fork", "POST", t.path(helper, "fork"), "{}", 400, std::string(kHelper)},
      {"terminal", "POST", t.path(plain, "terminal"), "{}", 400,
       "화면이 업데이트되었습니다. 새로고침 후 채팅으로 보내 주세요."},
      {"rename without a title", "POST", t.path(plain, "rename"), "{}", 400,
       "입력 내용을 확인해 주세요."},
      {"an action no flow part answers yet", "POST", t.path(plain, "handoff"), "{}", 501,
       "이 기능은 아직 사용할 수 없습니다."},
      {"subtask preview for an unknown agent", "POST", t.path(plain, "subtask"),
       R"({"action":"preview","provider":"x"})", 400, std::string(kChoose)},
  };
  for (const Case& c : cases) {
    // Uses `call` instead of `post` because the method is part of the case.
    Answer a = t.call(c.method, c.target, {.token = t.token, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(str(a.json, "error"), c.error) << c.name;
    }
  }
  // The bare GET answers the record itself.
  Answer record = t.call("GET", t.path(plain), {.token = t.token});
  EXPECT_EQ(str(record.json, "id"), str(plain, "id"));
}

TEST(ConversationAction, RenameArchiveAndMessagesReachTheirOwners) {
  Conversations t;
  Value c = t.stored();
  EXPECT_EQ(t.post(t.path(c, "rename"), R"({"title":"새 이름"})").status, 200);
  // Read through the handle from before the request: the rename changed the stored object itself.
  EXPECT_EQ(str(c, "title"), "새 이름");
  // The flow logs the archive without marking the record, so the messages and queue requests below
  // still pass the check for an active conversation.
  EXPECT_EQ(t.post(t.path(c, "archive"), "{}").status, 200);
  EXPECT_EQ(t.post(t.path(c, "messages"), R"({"text":"hello"})").status, 200);
  // The action "now" with an id is sent at once through `SendQueuedNow`; another action, such as
  // "pause" below, goes to `UpdateQueue` with the whole body.
  EXPECT_EQ(t.post(t.path(c, "queue"), R"({"action":"now","id":"q1"})").status, 200);
  EXPECT_EQ(t.post(t.path(c, "queue"), R"({"action":"pause"})").status, 200);
  auto calls = t.log.calls();
  EXPECT_EQ(t.log.count("changeVisibility archive"), 1u);
  EXPECT_EQ(t.log.count("SendQueuedNow q1"), 1u);
  EXPECT_EQ(t.log.count("UpdateQueue pause"), 1u);
  EXPECT_NE(std::ranges::find_if(calls,
                                 [](const std::string& s) {
                                   return s.starts_with("Submit ") &&
                                          s.find(R"("text":"hello")") != std::string::npos;
                                 }),
            calls.end());
  // The clear command goes to the clear, which answers the conversation that continues.
  Answer cleared = t.post(t.path(c, "messages"), R"({"text":"/clear"})");
  EXPECT_EQ(cleared.json.get("cleared"), Value(true));
  EXPECT_FALSE(str(cleared.json, "sessionId").empty());
}

TEST(ConversationAction, StopPausesCancelsThenStopsTheDriver) {
  Conversations t;
  Value c = t.stored();
  // Held here as well as in the pending table, so the cancelled flag can still be read after the
  // app has let go of the operation.
  auto op = std::make_shared<Operation>();
  {
    Locked lock = t.app->lock();
    // Planted under the conversation's id, the key by which the stop action looks for an operation
    // to cancel.
    AppTestAccess::pending(*t.app)[str(c, "id")] = op;
  }
  t.log.clear();
  EXPECT_EQ(t.post(t.path(c, "stop"), "{}").status, 200);
  EXPECT_TRUE(op->cancelled);
  auto calls = t.log.calls();
  auto pause = std::ranges::find(calls, "Pause");
  auto stop = std::ranges::find(calls, "claude.Stop");
  // Both entries must be found before their positions are compared; an end iterator would make the
  // comparison below meaningless.
  ASSERT_NE(pause, calls.end());
  ASSERT_NE(stop, calls.end());
  // Both iterators point into the same copy of the log, so the smaller one is the earlier call.
  // Pausing has to come first.
  EXPECT_LT(pause, stop);
  // The driver's error is the answer.
  t.claude->outcome["Stop"] = Outcome::Error;
  EXPECT_EQ(t.post(t.path(c, "stop"), "{}").status, 400);
}

TEST(ConversationAction, ApprovalsGoToTheDriverOrBecomeAnAnswerMessage) {
  Conversations t;
  Value claude = t.stored();
  Value codex = t.stored(Value::object({{"provider", "codex"}}));
  // A Claude card, even one named like a question, goes to the driver.
  EXPECT_EQ(t.post(t.path(claude, "approval"), R"({"id":"question:1","allow":"yes"})").status, 200);
  // Stops the test here if no call was recorded, since the lines below read the last one.
  ASSERT_EQ(t.claude->count("Approve"), 1u);
  EXPECT_EQ(t.claude->calls.back().text, "question:1");
  EXPECT_FALSE(t.claude->calls.back().allow);  // only the boolean true allows
  // The request had no `answers`, and the driver gets a null value for it, not an empty object.
  EXPECT_TRUE(t.claude->calls.back().answers.isNull());

  EXPECT_EQ(
      t.post(t.path(claude, "approval"), R"({"id":"c2","allow":true,"answers":{"a":1}})").status,
      200);
  EXPECT_TRUE(t.claude->calls.back().allow);
  EXPECT_EQ(stringify(t.claude->calls.back().answers), R"({"a":1})");

  // A Codex question needs allow true.
  Answer refused = t.post(t.path(codex, "approval"), R"({"id":"question:7","allow":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json, "error"), "질문에 답변해 주세요.");
  EXPECT_EQ(t.codex->count("Approve"), 0u);
  // An approval id that fails the text check.
  EXPECT_EQ(t.post(t.path(codex, "approval"), R"({"id":"","allow":true})").status, 400);
}

TEST(ConversationAction, SettingsAreValidatedRememberedAndExclusive) {
  Conversations t;
  Value c = t.stored();
  // "default" is stored as an empty model name, and the effort is kept as given.
  Answer a = t.post(t.path(c, "settings"), R"({"model":"default","effort":"high"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Missing keys take the defaults, not the conversation's current values.
  EXPECT_EQ(stringify(c.get("settings")), R"({"effort":"high","model":"","permission":"manual"})");
  {
    Locked lock = t.app->lock();
    // Besides the conversation's own settings, the choice is remembered in the store's shared
    // data.
    EXPECT_TRUE(t.app->store().Data.get("modelPreferences").isObject());
    // Marks the conversation as if another request were being worked on.
    AppTestAccess::busy(*t.app).insert(str(c, "id"));
  }
  // An empty body is no mistake here, so the 409 comes from the busy mark alone; the mark is
  // tested before the settings are looked at.
  Answer busy = t.post(t.path(c, "settings"), "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(str(busy.json, "error"), "앞선 요청을 처리 중입니다.");
  {
    Locked lock = t.app->lock();
    // Without this the next request would meet the mark again and answer 409 instead of refusing
    // the unknown effort.
    AppTestAccess::busy(*t.app).clear();
  }
  EXPECT_EQ(t.post(t.path(c, "settings"), R"({"effort":"extreme"})").status, 400);
}

TEST(ConversationAction, AMissingRewindPointFallsBackToARestart) {
  Conversations t;
  Value c = t.stored();
  // A rewind that succeeds stays in the conversation, so the answered id is the one that was sent.
  Answer plain = t.post(t.path(c, "rewind"), R"({"messageId":"m"})");
  EXPECT_EQ(str(plain.json, "sessionId"), str(c, "id"));

  // Stays set for the rest of the test, so both requests below take the path through a restart.
  t.flow->rewindMissing = true;
  Answer fallback = t.post(t.path(c, "rewind"), R"({"messageId":"m"})");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.json.get("fallback"), Value(true));
  EXPECT_EQ(str(fallback.json, "sessionId"), t.flow->restartTarget);
  // The new conversation's first turn runs under its own busy mark, as a restart's does.
  EXPECT_TRUE(t.flow->targetBusyDuringRun);

  t.flow->restartError = "boom";
  Answer notEdited = t.post(t.path(c, "rewind"), R"({"messageId":"m"})");
  // A fallback that fails is still answered with 200: the page is told through `notEdited`, whose
  // text is the lead, the restart's error and a closing bracket, here ending in "(boom)".
  EXPECT_EQ(notEdited.status, 200);
  EXPECT_EQ(str(notEdited.json, "notEdited"),
            "이 메시지는 AI의 기억에서 그 지점을 찾지 못해 고칠 수 없었습니다. 고친 내용을 "
            "입력창에 넣어 두었으니 새 메시지로 보내 주세요. (boom)");
}

TEST(ConversationAction, ARestartGuardsSourceAndTarget) {
  Conversations t;
  Value c = t.stored();
  Answer a = t.post(t.path(c, "restart"), R"({"messageId":"m"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(str(a.json, "sessionId"), t.flow->restartTarget);
  EXPECT_TRUE(t.flow->targetBusyDuringRun);
  Locked lock = t.app->lock();
  // With the request finished, neither the source nor the target may leave a mark behind; a
  // leftover would have later requests to that conversation refused as busy.
  EXPECT_TRUE(AppTestAccess::busy(*t.app).empty());
  EXPECT_TRUE(AppTestAccess::pending(*t.app).empty());
}

TEST(MarkSeen, PublishesOnlyWhenTheTimeGrows) {
  Conversations t;
  Value c = t.stored();
  // The time stands still until the test moves it, so the first two calls see the same instant and
  // the second has nothing newer to store. One millisecond more is enough to publish again.
  ManualClock clock(parseISO("2026-12-14T10:00:00.000Z").value());
  ScopedClock use(clock);
  Locked lock = t.app->lock();
  t.log.clear();
  markSeen(*t.app, lock, c);
  markSeen(*t.app, lock, c);
  EXPECT_EQ(t.log.count("schedule"), 1u);
  EXPECT_EQ(str(c, "seenAt"), "2026-12-14T10:00:00.000Z");
  clock.advance(std::chrono::milliseconds(1));
  markSeen(*t.app, lock, c);
  EXPECT_EQ(t.log.count("schedule"), 2u);
}

// ---- the same-folder check of file changes ----

TEST(MutationCheck, RefusesWhileAWorkingConversationSharesTheFolder) {
  Conversations t;
  std::string inner = t.workspace + "/app";
  ::mkdir(inner.c_str(), 0700);
  // The three folders are nested: the test directory holds the workspace, which holds "app". Both
  // other conversations therefore overlap with `mine` from above.
  Value mine = t.stored(Value::object({{"cwd", inner}}));
  Value around = t.stored(Value::object({{"cwd", t.workspace}}));
  Value elsewhere = t.stored(Value::object({{"cwd", t.dir.path()}}));
  Locked lock = t.app->lock();
  // One check is used throughout: it looks at the records and busy marks at each call, so the
  // changes made below take effect without building a new one.
  Check check = mutationCheck(*t.app, lock, mine, nullptr);
  EXPECT_TRUE(check().has_value());  // everyone idle

  around.set("status", "running");
  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message,
            "같은 폴더에서 진행 중인 작업이 끝난 뒤 파일을 변경해 주세요.");

  // Each cause is undone before the next is set, so a refusal can be traced to a single one.
  around.set("status", "idle");
  AppTestAccess::busy(*t.app).insert(
      str(mine, "id"));  // this conversation's own busy key counts too
  EXPECT_FALSE(check().has_value());
  AppTestAccess::busy(*t.app).clear();

  elsewhere.set("status", "running");  // a parent folder of the workspace, so it overlaps
  EXPECT_FALSE(check().has_value());
  elsewhere.set("status", "idle");

  // Nobody is running or busy at this point, which leaves the archived state as the reason.
  mine.set("archivedAt", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(check().error().Message, std::string(kArchived));
}

// ---- catalogs ----

TEST(Catalog, FetchedOnceWithPermissionsAndNotKeptWhenItFails) {
  Conversations t;
  Locked lock = t.app->lock();
  auto first = catalog(*t.app, lock, "claude");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get("permissions").size(), 4u);
  EXPECT_TRUE(first->get("models").isArray());
  ASSERT_TRUE(catalog(*t.app, lock, "claude").has_value());
  // Still one fetch after two requests: the second was answered from the kept catalog.
  EXPECT_EQ(t.claude->count("Catalog"), 1u);

  t.codex->outcome["Catalog"] = Outcome::Error;
  EXPECT_FALSE(catalog(*t.app, lock, "codex").has_value());
  t.codex->outcome.clear();
  EXPECT_TRUE(catalog(*t.app, lock, "codex").has_value());
  // The failed fetch and the retry make two. Had the failure been kept, the retry would have
  // failed as well and the count would be one.
  EXPECT_EQ(t.codex->count("Catalog"), 2u);

  // Dropping the catalog forces the next request to fetch, which raises Claude's count from one to
  // two.
  dropCatalog(*t.app, lock, "claude");
  ASSERT_TRUE(catalog(*t.app, lock, "claude").has_value());
  EXPECT_EQ(t.claude->count("Catalog"), 2u);
}

TEST(Catalog, ASecondRequestWaitsForTheFetchInFlight) {
  Conversations t;
  t.claude->app = t.app.get();
  // Keeps the fetch going long enough for the other thread to ask meanwhile.
  t.claude->delay = std::chrono::milliseconds(50);
  Result<Value> a, b;
  std::thread other([&] {
    // Either thread may get the lock first, so the assertions treat both results alike and look at
    // the number of fetches, not at who made it.
    Locked lock = t.app->lock();
    b = catalog(*t.app, lock, "claude");
  });
  {
    Locked lock = t.app->lock();
    a = catalog(*t.app, lock, "claude");
  }
  // `b` is written by the other thread and may be read only after this join.
  other.join();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(t.claude->count("Catalog"), 1u);
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

TEST(ConversationActions, TheWorktreeActionMovesOrActsOnTheCopy) {
  Conversations t;
  Value c = t.stored();
  const std::string id = str(c, "id");
  Answer moved = t.post(t.path(c, "worktree"), R"({"action":"move"})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // A move has no value of its own to report and answers the plain ok, unlike the discard below.
  EXPECT_EQ(moved.body, R"({"ok":true})");
  EXPECT_EQ(t.log.count("moveToWorkCopy " + id), 1u);
  Answer discarded = t.post(t.path(c, "worktree"), R"({"action":"discard"})");
  EXPECT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(discarded.body, R"({"removed":true})");
  // The last part is the device id that belongs to the token, which shows that the caller's
  // identity reaches the flow.
  EXPECT_EQ(t.log.count("workCopyAction " + id + " discard " + t.idOf(t.token)), 1u);
}

// A repository with one commit in the workspace, and real work copies in the route table.
struct SeparateConversations : Conversations {
  SeparateConversations() {
    workCopies.real = newWorkCopies();
    testing::git(workspace, {"init", "-q", "repo"});
    testing::writeText(repo + "/a.txt", "a\n");
    testing::git(repo, {"add", "-A"});
    testing::git(repo, {"commit", "-q", "-m", "first"});
  }
  // Git lists the path of each work copy, so a copy left behind shows up by its folder name.
  std::string copies() { return testing::git(repo, {"worktree", "list", "--porcelain"}); }
  std::string repo = workspace + "/repo";
};

TEST(CreateConversation, ASeparateConversationWorksInItsOwnCopy) {
  SeparateConversations t;
  Answer a =
      t.post("/api/sessions", R"({"provider":"claude","separate":true,"cwd":")" + t.repo + R"("})");
  ASSERT_EQ(a.status, 201) << a.body;
  Value record = a.json.get("worktree");
  EXPECT_EQ(str(record, "state"), "active");
  EXPECT_EQ(str(record, "origin"), t.repo);
  EXPECT_EQ(record.get("port").asNumber(), 41000);
  // The conversation runs in the copy, not in the folder that was asked for; that one is kept as
  // `origin`.
  EXPECT_EQ(str(a.json, "cwd"), str(record, "path"));
  EXPECT_EQ(readFile(str(record, "path") + "/a.txt").value_or(""), "a\n");
  Answer second =
      t.post("/api/sessions", R"({"provider":"codex","separate":true,"cwd":")" + t.repo + R"("})");
  ASSERT_EQ(second.status, 201) << second.body;
  // The first conversation holds 41000, so the second gets a port ten higher, even though it
  // belongs to another provider.
  EXPECT_EQ(second.json.get("worktree").get("port").asNumber(), 41010);
}

TEST(CreateConversation, ASeparateConversationThatCannotBeMadeLeavesNoCopy) {
  SeparateConversations t;
  // Lies beside the repository and not inside it, so Git finds no repository there.
  std::string plain = t.workspace + "/plain";
  ASSERT_TRUE(makeDirs(plain));
  Answer a =
      t.post("/api/sessions", R"({"provider":"claude","separate":true,"cwd":")" + plain + R"("})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(str(a.json, "error"), kCopyNotGit);

  // Here the copy can be made and the driver fails afterwards, so the copy has to be taken back.
  t.claude->outcome["Create"] = Outcome::Error;
  a = t.post("/api/sessions", R"({"provider":"claude","separate":true,"cwd":")" + t.repo + R"("})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(t.conversations(), 0u);
  EXPECT_EQ(t.copies().find(".brevant-copies"), std::string::npos) << t.copies();
  // Removing a work copy leaves its branch in place in Git, so the branch is checked separately
  // from the folder.
  EXPECT_EQ(testing::git(t.repo, {"branch", "--list", "brevant/*"}), "");
}

}  // namespace
}  // namespace brevant
