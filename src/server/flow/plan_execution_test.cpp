/*
 * Tests capturing, starting and revising plans against a scripted Claude driver. PlanBench
 * prepares a conversation with the captured plan "p1" and wires PlanExecution to Plans, which
 * notes pauses and parents and passes the other calls on to the fake driver. A test builds its
 * bench first, then takes the app's lock, acts, and reads the outcome from the conversation's
 * values and the driver's recorded calls. The bench's constructor holds the lock itself and lets
 * go of it when it ends.
 */
#include "server/flow/plan_execution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/flow/children.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::FlowBench;
using Outcome = fakes::FakeDriver::Outcome;

Value input(const std::string& json) { return parseObj(json); }

// The Claude driver as plan execution sees it: the bench's scripted driver, plus the pause
// and the parent each new conversation was created from.
class Plans : public PlanProvider {
 public:
  explicit Plans(fakes::FakeDriver& driver) : driver_(driver) {}
  Result<> Create(Locked& lock, const Value& conversation, const Value& parent) override {
    // Noted before forwarding, so the parent is on record even when the driver's Create fails.
    parents.push_back(str(parent, "id"));
    return driver_.Create(lock, conversation, parent);
  }
  // Notes the call before it can fail, so an empty paused list proves that the code under test
  // never got as far as pausing.
  Result<> PauseForPlan(Locked&, const Value& conversation) override {
    paused.push_back(str(conversation, "id"));
    if (pauseFails) return fail("the plan's process did not end");
    // Stands in for the agent's process having closed; the child test later expects the parent to
    // be idle because of this line.
    conversation.set("status", "idle");
    return {};
  }
  Result<> Send(Locked& lock, const Value& conversation, const std::string& text,
                const Authorize& authorize, const Array& attachments, const Value& skill,
                const std::string& clientId) override {
    return driver_.Send(lock, conversation, text, authorize, attachments, skill, clientId);
  }
  Result<> Stop(Locked& lock, const Value& conversation) override {
    return driver_.Stop(lock, conversation);
  }

  std::vector<std::string> parents;
  std::vector<std::string> paused;
  // Set by a test before a start to make the pause fail, which is the case where no target has
  // been chosen yet.
  bool pauseFails = false;

 private:
  fakes::FakeDriver& driver_;
};

// A Claude conversation whose agent asked to leave plan mode with a plan (card "p1").
struct PlanBench {
  PlanBench() : plans(*t.claude), execution(*t.app, *t.parts.attachments, plans) {
    Locked lock = t.app->lock();
    // The single waiting card has the same id as the plan captured below, which is what lets Start
    // accept a conversation in approval status.
    conversation = t.conversation(lock, "claude",
                                  R"({"title":"Build the parser","cwd":"/w","status":"approval",
            "settings":{"model":"m","effort":"high","permission":"plan"},
            "approvals":[{"id":"p1","kind":"plan"}]})");
    // Gives the conversation some history, so the child test can check that it is copied.
    t.app->store().Message(lock, conversation,
                           input(R"({"id":"m1","role":"user","text":"plan the parser"})"));
    EXPECT_TRUE(
        capturePlan(lock, *t.app, conversation, "p1", input(R"({"plan":"1. Read\n2. Write"})")));
  }

  // Runs the target's part at once with the authorize it is given, as the route does for
  // this conversation; a child's part gets an authorize of its own that always passes.
  Result<Value> start(Locked& lock, const std::string& body) {
    Authorize allow = [] { return Result<>(); };
    TargetRunner runner = [&](const Value&, const RunFn& run) { return run(allow); };
    return execution.Start(lock, conversation, input(body), allow, runner);
  }

  // Declaration order matters: plans holds a reference to the bench's driver and execution one to
  // plans, so each must be built after the one it uses.
  FlowBench t;
  Plans plans;
  PlanExecution execution;
  Value conversation;
};

// Spells out the lead, the blank line and the captured text, so a change in how execute joins them
// makes the tests fail.
std::string executionPrompt() { return std::string(kPlanExecutionLead) + "\n\n1. Read\n2. Write"; }

TEST(PlanExecution, StartHereHandsTheAgentTheExecutionPrompt) {
  PlanBench b;
  Locked lock = b.t.app->lock();
  auto got = b.start(lock, R"({"planId":"p1","target":"here","permission":"acceptEdits"})");
  ASSERT_TRUE(got) << got.error().Message;
  const std::string id = str(b.conversation, "id");
  EXPECT_EQ(str(*got, "sessionId"), id);
  // Exactly one pause, of this very conversation.
  EXPECT_EQ(b.plans.paused, std::vector<std::string>{id});
  Value plan = obj(b.conversation, "plan");
  EXPECT_EQ(str(plan, "status"), "started");
  EXPECT_EQ(str(plan, "destination"), "here");
  EXPECT_EQ(str(plan, "targetId"), id);
  EXPECT_FALSE(str(plan, "startedAt").empty());
  // Only the permission differs from the bench's settings; model and effort came through the
  // clone. The expected text lists the keys alphabetically, unlike the JSON they were set from.
  EXPECT_EQ(stringify(obj(b.conversation, "settings")),
            R"({"effort":"high","model":"m","permission":"acceptEdits"})");
  Value last = messages(b.conversation).back();
  EXPECT_EQ(str(last, "text"), executionPrompt());
  // The stored message carries the plan's id as its clientId, while the driver, checked below, is
  // given an empty one.
  EXPECT_EQ(str(last, "clientId"), "plan:p1");
  // No Create here, since the conversation already has its agent side.
  EXPECT_EQ(b.t.ops("claude", b.conversation), "Send");
  EXPECT_EQ(b.t.claude->calls.back().text, executionPrompt());
  EXPECT_EQ(b.t.claude->calls.back().clientId, "");

  // Started once: the same answer again, and nothing more is sent.
  auto again = b.start(lock, R"({"planId":"p1","target":"child","permission":"manual"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "sessionId"), id);
  EXPECT_EQ(b.t.claude->count("Send"), 1u);
}

TEST(PlanExecution, StartInAChildForksFromTheParentAndOwnsItsFiles) {
  PlanBench b;
  Locked lock = b.t.app->lock();
  // A parent message with an uploaded file.
  std::string fileId = b.t.attachment(lock, b.conversation, "notes.txt");
  // The record is cloned into the message below, so the message and the conversation's attachment
  // list hold separate objects.
  Value record = objs(b.conversation, "attachments").at(0);
  b.t.app->store().Message(lock, b.conversation,
                           Value::object({{"id", "m2"},
                                          {"role", "user"},
                                          {"text", "see the notes"},
                                          {"attachments", Value::array({record.clone()})}}));
  // Ten units over kPlanTitleMax, so the child's title must be cut to 70 letters before the suffix
  // is added.
  b.conversation.set("title", std::string(80, 't'));

  auto got = b.start(lock, R"({"planId":"p1","target":"child","permission":"manual"})");
  ASSERT_TRUE(got) << got.error().Message;
  // A child start answers the new conversation's id, so the child is looked up in the store with
  // it.
  Value child = b.t.app->store().find(str(*got, "sessionId"));
  ASSERT_TRUE(child.isObject());
  EXPECT_NE(str(child, "id"), str(b.conversation, "id"));
  EXPECT_EQ(str(child, "parentId"), str(b.conversation, "id"));
  EXPECT_EQ(str(child, "cwd"), "/w");
  EXPECT_EQ(str(child, "title"), std::string(70, 't') + std::string(kPlanChildTitleSuffix));
  // Model and effort come from the parent; the permission is the one in the request.
  EXPECT_EQ(stringify(obj(child, "settings")),
            R"({"effort":"high","model":"m","permission":"manual"})");
  EXPECT_EQ(b.plans.parents, std::vector<std::string>{str(b.conversation, "id")});
  // The parent stays in plan mode, idle, with the plan naming the child.
  EXPECT_EQ(str(obj(b.conversation, "settings"), "permission"), "plan");
  EXPECT_EQ(str(b.conversation, "status"), "idle");
  EXPECT_EQ(str(obj(b.conversation, "plan"), "status"), "started");
  EXPECT_EQ(str(obj(b.conversation, "plan"), "targetId"), str(child, "id"));

  // The parent's messages, then the execution prompt.
  std::vector<Value> list = messages(child);
  // The prompt goes to the child alone, so the child ends up exactly one message longer than the
  // parent.
  ASSERT_EQ(list.size(), messages(b.conversation).size() + 1);
  EXPECT_EQ(str(list[0], "text"), "plan the parser");
  EXPECT_EQ(str(list.back(), "text"), executionPrompt());

  // The copied message names the child's own record of the file, which lies in the child's
  // folder and outlives the parent's.
  Value copied = messageByID(child, "m2");
  Value named = arr(copied, "attachments").asArray().at(0);
  EXPECT_EQ(str(named, "id"), fileId);
  EXPECT_EQ(str(named, "sessionId"), str(child, "id"));
  Value owned = objs(child, "attachments").at(0);
  EXPECT_EQ(str(owned, "sessionId"), str(child, "id"));
  // The cast gives access to file(), which turns an attachment record into the path where its
  // bytes lie.
  auto& files = static_cast<AttachmentStore&>(*b.t.parts.attachments);
  // Removing the parent's folder before reading proves that the child has its own copy of the
  // bytes and not a path into the parent's folder.
  b.t.parts.attachments->RemoveFolder(str(b.conversation, "id"));
  auto bytes = readFile(files.file(str(child, "id"), owned));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "bytes");
  // Renaming the owner in the child's copy must not reach back into the parent's message.
  EXPECT_EQ(str(messageByID(b.conversation, "m2").get("attachments").asArray().at(0), "sessionId"),
            str(b.conversation, "id"));
}

TEST(PlanExecution, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* body;
    const char* extra;  // keys set on the conversation first
    std::string_view message;
  };
  // Each case gets past the checks that come before the one it names, so the expected message
  // shows which check refused. The running conversation fails because it is neither idle nor in
  // approval, although its only card is the plan's.
  const std::vector<Case> cases = {
      {"a plan id from an older card", R"({"planId":"old","target":"here","permission":"manual"})",
       "{}", kPlanRecheck},
      {"a permission the plan never starts with",
       R"({"planId":"p1","target":"here","permission":"bypassPermissions"})", "{}",
       kPlanChooseTarget},
      {"no target", R"({"planId":"p1","permission":"manual"})", "{}", kPlanChooseTarget},
      {"a second card waits", R"({"planId":"p1","target":"here","permission":"manual"})",
       R"({"approvals":[{"id":"p1","kind":"plan"},{"id":"x"}]})", kPlanFinishOthers},
      {"a running conversation", R"({"planId":"p1","target":"here","permission":"manual"})",
       R"({"status":"running"})", kPlanFinishOthers},
      {"a Codex conversation", R"({"planId":"p1","target":"here","permission":"manual"})",
       R"({"provider":"codex"})", kPlanRecheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case keeps the keys set by one from leaking into the next.
    PlanBench b;
    Locked lock = b.t.app->lock();
    // Applied after the bench has captured the plan, so the plan itself is still ready and only
    // the conversation around it differs.
    assign(b.conversation, input(c.extra));
    auto got = b.start(lock, c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.message);
    EXPECT_EQ(str(obj(b.conversation, "plan"), "status"), "ready");
    // Refusals happen before the agent is touched: nothing was paused.
    EXPECT_TRUE(b.plans.paused.empty());
  }
  // Kept out of the table because its plan is dismissed, while the loop expects a ready plan
  // afterwards.
  PlanBench dismissed;
  Locked lock = dismissed.t.app->lock();
  obj(dismissed.conversation, "plan").set("status", "dismissed");
  auto got = dismissed.start(lock, R"({"planId":"p1","target":"here","permission":"manual"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, kPlanTaken);
}

TEST(PlanExecution, AFailedStartIsShownWhereItHappened) {
  {
    SCOPED_TRACE("the agent does not pause: the plan is ready again");
    PlanBench b;
    Locked lock = b.t.app->lock();
    b.plans.pauseFails = true;
    auto got = b.start(lock, R"({"planId":"p1","target":"child","permission":"manual"})");
    ASSERT_FALSE(got);
    Value plan = obj(b.conversation, "plan");
    EXPECT_EQ(str(plan, "status"), "ready");
    EXPECT_EQ(str(plan, "error"), "the plan's process did not end");
    // The failed pause ends the start before a child is added, so the plan names no target.
    EXPECT_TRUE(str(plan, "targetId").empty());
  }
  {
    SCOPED_TRACE("the child's agent refuses the prompt: the plan failed, the child says why");
    PlanBench b;
    Locked lock = b.t.app->lock();
    // Makes the driver's Send fail, which happens after the child has been added and registered.
    b.t.claude->outcome["Send"] = Outcome::Error;
    auto got = b.start(lock, R"({"planId":"p1","target":"child","permission":"manual"})");
    ASSERT_FALSE(got);
    Value plan = obj(b.conversation, "plan");
    EXPECT_EQ(str(plan, "status"), "failed");
    // A failed start returns no session id, so the child is found through the targetId that was
    // saved before the run.
    Value child = b.t.app->store().find(str(plan, "targetId"));
    ASSERT_TRUE(child.isObject());
    // Create and Send come from execute; Stop comes from Start's failure handling.
    EXPECT_EQ(b.t.ops("claude", child), "Create,Send,Stop");
    EXPECT_EQ(str(messages(child).back(), "text"),
              std::string(kPlanStartFailed) + "fake driver failure");
  }
}

TEST(PlanExecution, ReviseReturnsToPlanMode) {
  PlanBench b;
  Locked lock = b.t.app->lock();
  Authorize allow = [] { return Result<>(); };
  auto wrong = b.execution.Revise(lock, b.conversation, Value("old"), allow);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message, kPlanReviseRecheck);
  // The bench's settings are already in plan mode, so they are replaced with "manual" to make the
  // return to "plan" visible.
  b.conversation.set("settings", input(R"({"model":"m","effort":"","permission":"manual"})"));
  ASSERT_TRUE(b.execution.Revise(lock, b.conversation, Value("p1"), allow));
  EXPECT_EQ(str(obj(b.conversation, "plan"), "status"), "dismissed");
  EXPECT_EQ(str(obj(b.conversation, "settings"), "permission"), "plan");
  EXPECT_EQ(str(obj(b.conversation, "settings"), "model"), "m");
  // One entry only: the refused call with the wrong id did not pause the agent.
  EXPECT_EQ(b.plans.paused, std::vector<std::string>{str(b.conversation, "id")});
  // The plan is dismissed by now, so even the right id is refused.
  auto twice = b.execution.Revise(lock, b.conversation, Value("p1"), allow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message, kPlanReviseRecheck);
}

TEST(CapturePlan, RefusesABlankOrOverlongPlanAndChangesNothing) {
  FlowBench t;
  Locked lock = t.app->lock();
  Value conversation = t.conversation(lock);
  // One text is only white space, the other is 200001 units long, the shortest length over the
  // limit.
  for (const std::string& text : {std::string(" \n"), std::string(kPlanLimit + 1, 'x')}) {
    auto got = capturePlan(lock, *t.app, conversation, "p", Value::object({{"plan", text}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, kPlanMissing);
  }
  // Neither the plan nor its assistant message was written, so the refusal came before both.
  EXPECT_TRUE(conversation.get("plan").isNull());
  EXPECT_TRUE(messages(conversation).empty());
}

}  // namespace
}  // namespace brevant
