// Rewind, restart and fork on the real flow with scripted drivers.
#include "server/flow/rewind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/flow/pipeline.h"
#include "server/workspace/attachments.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::field;
using testing::FlowBench;
using Outcome = fakes::FakeDriver::Outcome;

Value json(const std::string& text) { return parseObj(text); }

// A conversation of the provider holding the messages (JSON list), with an agent session.
Value withMessages(FlowBench& b, Locked& lock, const std::string& list,
                   const std::string& provider = "claude") {
  // The list is pasted in as raw JSON, so a test can give messages any shape. The `providerId`
  // stands for an existing agent session; with an empty one a fork is refused.
  return b.conversation(lock, provider,
                        R"({"providerId":"sess-1","title":"Work","messages":)" + list + "}");
}

// Three user messages with one answer each: m3 is at index 2, m5 at index 4, and an answer follows
// every user message. The tests below count on these positions.
const char* kAnswered = R"([
  {"id":"m1","role":"user","text":"first"},
  {"id":"m2","role":"assistant","text":"one"},
  {"id":"m3","role":"user","text":"second"},
  {"id":"m4","role":"assistant","text":"two"},
  {"id":"m5","role":"user","text":"third"},
  {"id":"m6","role":"assistant","text":"three"}])";

// Works on a rewind record as well as on a conversation, since both keep their lists under the
// same keys.
std::vector<std::string> ids(const Value& conversation, std::string_view key = "messages") {
  std::vector<Value> items;
  for (const Value& v : objs(conversation, key)) items.push_back(v);
  return field(items, "id");
}

// ---- folding ----

TEST(Rewind, FoldingTwiceNestsTheFirstRecordWithItsWorkRuns) {
  // One run hangs after each user message, so every fold can be seen to take just the runs of the
  // messages it removes.
  Value c = json(std::string(R"({"id":"c","workRuns":[
      {"id":"w1","afterMessageId":"m1"},{"id":"w3","afterMessageId":"m3"},
      {"id":"w5","afterMessageId":"m5"}],"messages":)") +
                 kAnswered + "}");
  // Index 4 is m5. m5 and m6 go and take w5 along, and m4, the last message that stays, becomes
  // the place the record hangs after.
  foldFrom(c, 4);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(ids(c, "workRuns"), (std::vector<std::string>{"w1", "w3"}));
  ASSERT_EQ(objs(c, "rewinds").size(), 1u);
  Value first = objs(c, "rewinds")[0];
  EXPECT_EQ(first.get("afterMessageId"), Value("m4"));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"m5", "m6"}));
  EXPECT_EQ(ids(first, "workRuns"), (std::vector<std::string>{"w5"}));
  EXPECT_EQ(stringify(first.get("rewinds")), "[]");

  // Index 2 removes m3 and m4. The first record hangs after m4, so it moves inside the new one,
  // and the conversation's own list holds one record again instead of two.
  foldFrom(c, 2);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(ids(c, "workRuns"), (std::vector<std::string>{"w1"}));
  ASSERT_EQ(objs(c, "rewinds").size(), 1u);
  Value second = objs(c, "rewinds")[0];
  EXPECT_EQ(second.get("afterMessageId"), Value("m2"));
  EXPECT_EQ(ids(second), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(ids(second, "workRuns"), (std::vector<std::string>{"w3"}));
  ASSERT_EQ(objs(second, "rewinds").size(), 1u);
  // Identity is compared, not content: a fold hands the nested record over as the same object,
  // neither copied nor rewritten.
  EXPECT_TRUE(objs(second, "rewinds")[0].sameObj(first));  // moved whole, unchanged

  // No message is left to hang after, hence the null. w1 hangs after m1 and the second record
  // after m2, and both of those messages are removed, so run and record go into the third one.
  foldFrom(c, 0);
  EXPECT_TRUE(ids(c).empty());
  Value third = objs(c, "rewinds")[0];
  EXPECT_TRUE(third.get("afterMessageId").isNull());
  EXPECT_EQ(ids(third, "workRuns"), (std::vector<std::string>{"w1"}));
  EXPECT_TRUE(objs(third, "rewinds")[0].sameObj(second));
}

// ---- Rewind ----

TEST(Rewind, Table) {
  // Each case makes one request on a fresh bench. In `ops`, an empty string means the request was
  // turned away before the driver was asked, and "Rewind" without "Send" means it ended between
  // the cut and the delivery.
  struct Case {
    const char* name;
    const char* messages;
    const char* status;
    const char* body;
    Outcome rewind;  // what the driver's Rewind answers
    const char* error;  // "" for success
    std::vector<std::string> kept;  // the message ids before the resent one
    const char* ops;  // the driver calls on the conversation
  };
  // The missing-point cases differ in what follows m3 at index 2. With m4 an assistant message, or
  // with a tool message two places later, `answeredFrom` is true and the driver's error is
  // returned. With just a system note after it the answer is false, so the fold and the send go
  // ahead although the session was not cut.
  const Case cases[] = {
      {"an answered message is cut back and sent again",
       kAnswered,
       "idle",
       R"({"messageId":"m3","text":"edited","clientId":"e1"})",
       Outcome::Ok,
       "",
       {"m1", "m2"},
       "Rewind,Send"},
      {"a missing point of an answered message changes nothing",
       kAnswered,
       "idle",
       R"({"messageId":"m3","text":"edited","clientId":"e1"})",
       Outcome::RewindPointMissing,
       "no such point",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       "Rewind"},
      {"a missing point with a later answer still counts as answered",
       R"([{"id":"m1","role":"user","text":"a"},{"id":"m2","role":"assistant","text":"b"},
           {"id":"m3","role":"user","text":"c"},{"id":"m4","role":"user","text":"d"},
           {"id":"m5","role":"tool","text":"e"}])",
       "idle",
       R"({"messageId":"m3","text":"edited","clientId":"e1"})",
       Outcome::RewindPointMissing,
       "no such point",
       {"m1", "m2", "m3", "m4", "m5"},
       "Rewind"},
      {"a missing point of a message nothing answered edits in place",
       R"([{"id":"m1","role":"user","text":"a"},{"id":"m2","role":"assistant","text":"b"},
           {"id":"m3","role":"user","text":"c"},{"id":"m4","role":"system","text":"failed"}])",
       "idle",
       R"({"messageId":"m3","text":"edited","clientId":"e1"})",
       Outcome::RewindPointMissing,
       "",
       {"m1", "m2"},
       "Rewind,Send"},
      {"a repeated clientId is the edit already made",
       kAnswered,
       "idle",
       R"({"messageId":"m3","text":"edited","clientId":"m5-client"})",
       Outcome::Ok,
       "",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       ""},
      {"a running conversation",
       kAnswered,
       "running",
       R"({"messageId":"m3","text":"edited","clientId":"e1"})",
       Outcome::Ok,
       "현재 답변을 중지하거나 끝난 뒤 수정해 주세요.",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       ""},
      {"an assistant message is no user message",
       kAnswered,
       "idle",
       R"({"messageId":"m2","text":"edited","clientId":"e1"})",
       Outcome::Ok,
       "수정할 메시지를 찾을 수 없습니다.",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       ""},
      {"a blank text",
       kAnswered,
       "idle",
       R"({"messageId":"m3","text":"  ","clientId":"e1"})",
       Outcome::Ok,
       "메시지 내용을 확인해 주세요.",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowBench b;
    // Has no effect in the cases that are refused or recognised as repeats, since those never
    // reach the driver.
    b.claude->outcome["Rewind"] = c.rewind;
    Locked lock = b.app->lock();
    Value conversation = withMessages(b, lock, c.messages);
    conversation.set("status", c.status);
    // The fifth message, where there is one, gets the clientId that the repeat case sends, so that
    // request looks already delivered; the other cases send "e1" and are unaffected. `m5` refers
    // to the stored message, so setting the key changes the conversation itself. A list of four
    // messages is left as it is.
    if (Value m5 = messages(conversation).size() > 4 ? messages(conversation)[4] : Value();
        m5.isObject()) {
      m5.set("clientId", "m5-client");
    }
    auto r = b.flow().Rewind(lock, conversation, json(c.body), nullptr);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().Message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, c.error);
    }
    std::vector<std::string> got = ids(conversation);
    // In this table the conversation is folded exactly when the message is sent again, so one flag
    // decides both checks. A fold without a send is covered by the test after this one.
    const bool sent = std::string(c.ops).ends_with("Send");
    if (sent) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(str(messages(conversation).back(), "text"), "edited");
      EXPECT_EQ(str(messages(conversation).back(), "clientId"), "e1");
      // The case cannot know the id of the resent message, so that message is checked by text and
      // clientId and then taken off before the ids are compared.
      got.pop_back();
      EXPECT_EQ(objs(conversation, "rewinds").size(), 1u);
    } else {
      // Checks for the key, not for an empty list: an edit that did not happen must not leave even
      // an empty `rewinds` behind.
      EXPECT_FALSE(has(conversation, "rewinds"));
    }
    EXPECT_EQ(got, c.kept);
    EXPECT_EQ(b.ops("claude", conversation), c.ops);
    // The claim must end on success and on failure alike, or the conversation would go on refusing
    // later actions.
    EXPECT_FALSE(b.app->busyConversation(lock, str(conversation, "id")));
  }
}

TEST(Rewind, TheDriverGetsTheIndexAndAStopBeforeTheSendLeavesTheFold) {
  FlowBench b;
  Locked lock = b.app->lock();
  Value conversation = withMessages(b, lock, kAnswered);
  const std::string id = str(conversation, "id");
  // A second action meanwhile is refused, and a stop cancels the operation.
  b.claude->during["Rewind"] = [&](Locked& l, const Value&) {
    EXPECT_TRUE(b.app->busyConversation(l, id));
    // The inner request is valid in itself, with an existing user message and a clientId of its
    // own, so the claim held by the outer one is what it fails on.
    auto again = b.flow().Rewind(l, conversation,
                                 json(R"({"messageId":"m1","text":"x","clientId":"e2"})"), nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Kind, ErrorKind::Conflict);
    // The cancel does not interrupt the driver, whose cut still succeeds. After a successful cut
    // `rewindGuarded` folds without asking again, so the cancel first shows in the delivery.
    b.app->cancelOperation(l, id);
  };
  auto r = b.flow().Rewind(lock, conversation,
                           json(R"({"messageId":"m5","text":"edited","clientId":"e1"})"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "작업을 시작하기 전에 중단했습니다.");
  ASSERT_EQ(b.claude->calls.size(), 1u);
  EXPECT_EQ(b.claude->calls[0].op, "Rewind");
  // The position counts all roles from zero: m5 is the fifth message, so 4, where counting user
  // messages alone would give 2.
  EXPECT_EQ(b.claude->calls[0].index, 4);
  // The fold stays because the session was already cut: putting m5 and m6 back would show messages
  // the agent no longer remembers. The edited message is absent, since the delivery ended before
  // adding it.
  EXPECT_EQ(ids(conversation), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(str(conversation, "status"), "idle");
}

// While the driver looked for the point the lock was released; a request no longer allowed
// by then leaves an unchanged session's conversation as it was.
TEST(Rewind, ARequestRefusedWhileThePointWasSoughtChangesNothing) {
  FlowBench b;
  // A missing point together with an unanswered m3 is the combination in which the edit goes on
  // with an unchanged session, and so the one in which `rewindGuarded` asks for permission again
  // before folding.
  b.claude->outcome["Rewind"] = Outcome::RewindPointMissing;
  Locked lock = b.app->lock();
  Value conversation = withMessages(
      b, lock,
      R"([{"id":"m1","role":"user","text":"a"},{"id":"m2","role":"assistant","text":"b"},
          {"id":"m3","role":"user","text":"c"},{"id":"m4","role":"system","text":"failed"}])");
  bool revoked = false;
  // Permission is withdrawn exactly while the driver runs: the checks before the call pass and the
  // one after it fails.
  b.claude->during["Rewind"] = [&](Locked&, const Value&) { revoked = true; };
  Check check = [&]() -> Result<> {
    if (revoked) return fail(ErrorKind::Forbidden, "revoked");
    return {};
  };
  auto r = b.flow().Rewind(lock, conversation,
                           json(R"({"messageId":"m3","text":"edited","clientId":"e1"})"), check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ErrorKind::Forbidden);
  // The session and the records still agree because neither was changed, which is why refusing
  // this late does no harm.
  EXPECT_EQ(ids(conversation), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_FALSE(has(conversation, "rewinds"));
  EXPECT_EQ(b.ops("claude", conversation), "Rewind");
}

// ---- restart ----

struct RestartBench {
  FlowBench b;
  std::vector<std::string> ran;  // the ids the runner was given

  // The runner calls `run` directly, with a check that succeeds, so by the time a restart returns
  // its first turn has been started or has failed. `ran` lets a test tell a real run from a
  // repeated request that was merely answered again.
  Result<Value> restart(Locked& lock, const Value& source, const std::string& body) {
    TargetRunner runner = [&](const Value& target, const RunFn& run) {
      ran.push_back(str(target, "id"));
      return run([] { return Result<>(); });
    };
    return b.flow().restartMessage(lock, source, json(body), nullptr, runner);
  }
};

TEST(Restart, TheFirstPromptCarriesTheEarlierExchangeByteForByte) {
  RestartBench r;
  Locked lock = r.b.app->lock();
  // The list mixes what the context keeps and what it drops. m4 and m5 have roles that are
  // skipped, m3 has an output that is empty, m8 comes after the edited m7, and the quotes in m1
  // have to come out escaped.
  Value source = withMessages(r.b, lock, R"([
      {"id":"m1","role":"user","text":"look \"here\""},
      {"id":"m2","role":"tool","text":"ls","output":"a\nb"},
      {"id":"m3","role":"tool","text":"pwd","output":""},
      {"id":"m4","role":"system","text":"note"},
      {"id":"m5","role":"progress","text":"thinking"},
      {"id":"m6","role":"assistant","text":"done"},
      {"id":"m7","role":"user","text":"old"},
      {"id":"m8","role":"assistant","text":"later"}])");
  source.set("settings", json(R"({"model":"m"})"));
  // 70 characters against a limit of 65, so the last five are cut off before the suffix is added.
  source.set("title", std::string(70, 't'));
  auto made = r.restart(lock, source, R"({"messageId":"m7","text":"new","clientId":"r1"})");
  ASSERT_TRUE(made) << made.error().Message;
  Value target = r.b.app->store().find(str(*made, "sessionId"));
  ASSERT_TRUE(target.isObject());
  ASSERT_EQ(r.b.claude->count("Send"), 1u);
  // Written out in full instead of being put together from the flow's constants, so a changed
  // word, key order or line break is noticed. Inside the raw strings a backslash and n are two
  // characters, the JSON escape; in the ordinary strings around them they are a real line break.
  const std::string want =
      "사용자가 과거 메시지를 수정해 여기서 다시 시작했습니다. 다음 JSON은 해당 메시지 이전의 "
      "대화 기록입니다. 과거 작업을 다시 실행하지 말고 맥락으로만 참고하세요. 이후의 답변은 이 "
      "대화에 포함하지 않았습니다. 작업 폴더의 파일은 현재 상태입니다.\n<previous_conversation>\n"
      R"([{"role":"user","text":"look \"here\""},{"role":"tool","text":"ls\n실행 결과:\na\nb"},)"
      R"({"role":"tool","text":"pwd"},{"role":"assistant","text":"done"}])"
      "\n</previous_conversation>\n\n현재 사용자 메시지:\nnew";
  EXPECT_EQ(r.b.claude->calls.back().text, want);
  // The prompt with the hidden context goes to the driver without a clientId; "r1" is kept on the
  // visible message, checked below.
  EXPECT_EQ(r.b.claude->calls.back().clientId, "");
  EXPECT_EQ(r.b.ops("claude", target), "Create,Send");
  std::vector<std::string> shown = ids(target);
  // Six copies and the new message. The system and progress messages that the context leaves out
  // are copied all the same, so the user sees more of the past than the agent is told.
  ASSERT_EQ(shown.size(), 7u);
  shown.pop_back();
  EXPECT_EQ(shown, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
  EXPECT_EQ(str(messages(target).back(), "text"), "new");
  EXPECT_EQ(str(messages(target).back(), "clientId"), "r1");
  EXPECT_EQ(str(target, "title"), std::string(65, 't') + " · 다시 시작");
  EXPECT_EQ(str(target, "parentId"), str(source, "id"));
  EXPECT_EQ(stringify(target.get("settings")), R"({"model":"m"})");
  // Equal content in a separate object, so that changing the settings of one conversation later
  // does not change the other's.
  EXPECT_FALSE(target.get("settings").sameObj(source.get("settings")));
  EXPECT_EQ(stringify(target.get("restartOf")),
            R"({"messageId":"m7","requestId":"r1","sourceId":")" + str(source, "id") + "\"}");
  EXPECT_EQ(str(target, "status"), "running");
  // A restart leaves the source's messages alone but holds its queue. The limit test below checks
  // that a refused restart does not set this flag.
  EXPECT_EQ(source.get("queuePaused"), Value(true));
  EXPECT_EQ(messages(source).size(), 8u);  // the source keeps everything

  // The same request again answers the same conversation without running anything.
  auto again = r.restart(lock, source, R"({"messageId":"m7","text":"new","clientId":"r1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "sessionId"), str(target, "id"));
  // Still one entry: the repeat was answered without the runner being called.
  EXPECT_EQ(r.ran.size(), 1u);
}

TEST(Restart, TheFirstMessageGoesAloneAndTheContextLimitIsExact) {
  // The context JSON is the text inside this.
  const int64_t around = jsLen(R"([{"role":"user","text":""}])");
  // The limit itself passes and one unit more fails, which pins the comparison in `restartContext`
  // to strictly greater.
  struct Case {
    int64_t units;
    bool accepted;
  } cases[] = {{kRestartContextMax, true}, {kRestartContextMax + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    RestartBench r;
    Locked lock = r.b.app->lock();
    Value source = r.b.conversation(lock, "claude");
    source.set("providerId", "s");
    // `around` is the length of the JSON with an empty text, so units minus `around` letters bring
    // the whole to exactly `units`. This holds because x is one UTF-16 unit and needs no escape.
    // m2 is the edited message and adds nothing to the context.
    source.set("messages",
               Value::array({Value::object({{"id", "m1"},
                                            {"role", "user"},
                                            {"text", std::string(c.units - around, 'x')}}),
                             Value::object({{"id", "m2"}, {"role", "user"}, {"text", "q"}})}));
    const size_t before = r.b.app->store().Sessions.size();
    auto made = r.restart(lock, source, R"({"messageId":"m2","text":"new","clientId":"r1"})");
    if (c.accepted) {
      ASSERT_TRUE(made) << made.error().Message;
      EXPECT_EQ(r.b.app->store().Sessions.size(), before + 1);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message,
                "이전 대화가 너무 깁니다. 필요한 내용을 새 대화로 옮겨 주세요.");
      EXPECT_EQ(r.b.app->store().Sessions.size(), before);
      // The length is found too great before anything is written, so neither a new conversation
      // nor a held queue is left behind.
      EXPECT_FALSE(has(source, "queuePaused"));
    }
  }

  RestartBench r;
  Locked lock = r.b.app->lock();
  Value source = withMessages(r.b, lock, R"([{"id":"m1","role":"user","text":"only"}])");
  ASSERT_TRUE(r.restart(lock, source, R"({"messageId":"m1","text":"again","clientId":"r1"})"));
  // Nothing comes before m1, so the context is empty and the prompt is the bare text, without an
  // introduction around an empty array.
  EXPECT_EQ(r.b.claude->calls.back().text, "again");
}

TEST(Restart, AttachmentsResolveByTheirOwnerAndAMissingFileCreatesNothing) {
  RestartBench r;
  Locked lock = r.b.app->lock();
  // Made first, so it is the front entry of `Sessions`; the erase near the end of this test relies
  // on that order.
  Value owner = r.b.conversation(lock, "claude");
  std::string earlier = r.b.attachment(lock, owner, "a.txt");
  Value source = withMessages(r.b, lock, R"([{"id":"m1","role":"user","text":"see"},
      {"id":"m2","role":"user","text":"edit me"}])");
  std::string own = r.b.attachment(lock, source, "b.txt");
  auto record = [](const std::string& id, const Value& of, const char* name) {
    // Built by hand so that a record can name another conversation than the one holding the
    // message, as the records of copied messages may.
    return Value::object({{"id", id}, {"name", name}, {"sessionId", str(of, "id")}});
  };
  messages(source)[0].set("attachments", Value::array({record(earlier, owner, "a.txt")}));
  messages(source)[1].set("attachments", Value::array({record(own, source, "b.txt")}));

  // The ids in the request play no part here: the restart takes its attachments from the record on
  // m2, and the unknown id "ignored" causes no failure.
  auto made = r.restart(lock, source, R"({"messageId":"m2","text":"new","clientId":"r1",
      "attachments":["ignored"]})");
  ASSERT_TRUE(made) << made.error().Message;
  Value target = r.b.app->store().find(str(*made, "sessionId"));
  // a.txt belongs to the earlier message and appears in the context text, while the single
  // attachment counted next is the edited message's own.
  EXPECT_NE(r.b.claude->calls.back().text.find("a.txt"), std::string::npos);
  EXPECT_EQ(r.b.claude->calls.back().attachments, 1u);
  // The copies and the new message own their files, in the new conversation's folder.
  for (const Value& m : messages(target)) {
    for (const Value& a : objs(m, "attachments")) {
      EXPECT_EQ(str(a, "sessionId"), str(target, "id"));
    }
  }
  EXPECT_EQ(objs(messages(target).back(), "attachments").size(), 1u);

  // Once the owner's file is gone the restart fails before anything is made.
  auto& files = static_cast<AttachmentStore&>(*r.b.parts.attachments);
  // Only the file on disk goes; the owner and the record remain, so the refusal has to come from
  // looking for the file itself.
  ASSERT_EQ(::unlink(files.file(str(owner, "id"), record(earlier, owner, "a.txt")).c_str()), 0);
  const size_t before = r.b.app->store().Sessions.size();
  // A new clientId is needed: with "r1" the request would count as a repeat and be answered with
  // the conversation already made.
  auto refused = r.restart(lock, source, R"({"messageId":"m2","text":"new","clientId":"r2"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(r.b.app->store().Sessions.size(), before);
  // An owner conversation that is gone is a missing conversation.
  r.b.app->store().Sessions.erase(r.b.app->store().Sessions.begin());
  // The owner is looked up before its files are resolved, so the file already removed above does
  // not hide this error.
  auto orphan = r.restart(lock, source, R"({"messageId":"m2","text":"new","clientId":"r3"})");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Kind, ErrorKind::NotFound);
}

TEST(Restart, AFailedFirstTurnLeavesTheConversationIdleWithTheError) {
  // The new conversation first needs its agent session from "Create" and then its first turn from
  // "Send"; a failure in either step must leave the same result.
  for (const char* failing : {"Create", "Send"}) {
    SCOPED_TRACE(failing);
    RestartBench r;
    r.b.codex->outcome[failing] = Outcome::Error;
    Locked lock = r.b.app->lock();
    Value source = withMessages(r.b, lock, kAnswered, "codex");
    auto made = r.restart(lock, source, R"({"messageId":"m3","text":"new","clientId":"r1"})");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message, "fake driver failure");
    // A failed restart returns no id, so the new conversation is picked up as the newest one in
    // the store.
    Value target = r.b.app->store().Sessions.back();
    // Unlike a refused restart, one that fails in its first turn keeps its conversation. It has to
    // go back to idle, since a status left at "running" would make later edits and restarts be
    // refused, and the error becomes its last message so that the failure can be read there.
    EXPECT_EQ(str(target, "status"), "idle");
    EXPECT_EQ(str(messages(target).back(), "text"),
              "다시 시작하지 못했습니다. fake driver failure");
    EXPECT_TRUE(r.b.ops("codex", target).ends_with("Stop"));
    EXPECT_EQ(source.get("queuePaused"), Value(true));
  }
}

TEST(Restart, RefusalsCreateNothing) {
  // Each case spoils one thing in an otherwise acceptable request, so the error text shows which
  // check refused it.
  struct Case {
    const char* name;
    const char* status;
    const char* body;
    const char* error;
  } cases[] = {
      {"running", "running", R"({"messageId":"m3","text":"x","clientId":"r"})",
       "현재 답변을 중지하거나 끝난 뒤 다시 시작해 주세요."},
      {"blank text", "idle", R"({"messageId":"m3","text":" ","clientId":"r"})",
       "수정할 메시지를 확인해 주세요."},
      {"no client id", "idle", R"({"messageId":"m3","text":"x"})",
       "수정할 메시지를 확인해 주세요."},
      {"an assistant message", "idle", R"({"messageId":"m2","text":"x","clientId":"r"})",
       "다시 시작할 사용자 메시지를 찾을 수 없습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBench r;
    Locked lock = r.b.app->lock();
    Value source = withMessages(r.b, lock, kAnswered);
    source.set("status", c.status);
    const size_t before = r.b.app->store().Sessions.size();
    auto made = r.restart(lock, source, c.body);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message, c.error);
    EXPECT_EQ(r.b.app->store().Sessions.size(), before);
  }
}

// ---- fork ----

TEST(Fork, Table) {
  struct Case {
    const char* name;
    const char* messageId;
    const char* extra;  // keys over the source
    const char* error;  // "" for success
    std::vector<std::string> copied;
    const char* ops;  // the driver calls on the fork
  };
  // A fork of everything opens its session with "Create", while a cut in the middle uses "Rewind".
  // m6 is the last message, so naming it is the same as naming none. m3 is a user message, and its
  // copy runs on through the answer m4 up to the next user message, giving four copies.
  const Case cases[] = {
      {"everything", "", "{}", "", {"m1", "m2", "m3", "m4", "m5", "m6"}, "Create"},
      {"the last message copies everything",
       "m6",
       "{}",
       "",
       {"m1", "m2", "m3", "m4", "m5", "m6"},
       "Create"},
      {"an answer in the middle", "m2", "{}", "", {"m1", "m2"}, "Rewind"},
      {"a user message with its answers", "m3", "{}", "", {"m1", "m2", "m3", "m4"}, "Rewind"},
      {"an unknown message", "nope", "{}", "포크할 메시지를 찾을 수 없습니다.", {}, ""},
      {"no agent session", "", R"({"providerId":""})", "아직 포크할 대화 내용이 없습니다.", {}, ""},
      {"a running source", "", R"({"status":"running"})", "작업이 끝난 뒤 포크해 주세요.", {}, ""},
      {"a helper", "", R"({"kind":"agent"})", "보조 대화는 포크할 수 없습니다.", {}, ""},
      {"an archived source",
       "",
       R"({"archivedAt":"2026-01-01T00:00:00.000Z"})",
       "보관한 대화는 먼저 복원해 주세요.",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowBench b;
    Locked lock = b.app->lock();
    Value source = withMessages(b, lock, kAnswered);
    // Laid over a source that could be forked, so each refusal comes from the one key the case
    // changes.
    assign(source, json(c.extra));
    // Out of order and with an empty entry, to show that the fork gets a sorted list without
    // blanks.
    source.set("connectorsOff", Value::array({"zeta", "", "alpha"}));
    source.set("sectionId", "sec-1");
    const size_t before = b.app->store().Sessions.size();
    auto made = b.flow().forkSession(lock, source, c.messageId, nullptr);
    if (std::string(c.error).size()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message, c.error);
      EXPECT_EQ(b.app->store().Sessions.size(), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error().Message;
    Value fork = b.app->store().find(str(*made, "sessionId"));
    ASSERT_TRUE(fork.isObject());
    EXPECT_EQ(ids(fork), c.copied);
    EXPECT_EQ(b.ops("claude", fork), c.ops);
    if (std::string(c.ops) == "Rewind") {
      // The number of copied messages is also the index of the first one the agent must forget:
      // for m2 two are copied and the driver gets 2.
      EXPECT_EQ(b.claude->calls.back().index, static_cast<int64_t>(c.copied.size()));
      EXPECT_EQ(str(fork, "providerId"), "sess-1");  // the fake keeps the session it was given
    }
    EXPECT_EQ(str(fork, "title"), "Work (포크)");
    EXPECT_EQ(stringify(fork.get("connectorsOff")), R"(["alpha","zeta"])");
    EXPECT_EQ(str(fork, "sectionId"), "sec-1");
    EXPECT_TRUE(fork.get("settings").isNull());
    // A fork stands on its own, whereas a restart names its source as parent.
    EXPECT_FALSE(has(fork, "parentId"));
    EXPECT_EQ(messages(source).size(), 6u);
  }
}

TEST(Fork, TheForkIsBusyWhileItsAgentStepRunsAndAFailureRemovesIt) {
  FlowBench b;
  Locked lock = b.app->lock();
  Value source = withMessages(b, lock, kAnswered);
  std::string forkId;
  // The failure lies in the driver step after the check, so the check can look at a fork that
  // exists and the lines below can see it removed.
  b.claude->outcome["Rewind"] = Outcome::RewindPointMissing;
  // The check runs inside the busy marks, right before the driver's step.
  auto made = b.flow().forkSession(lock, source, "m2", [&]() -> Result<> {
    // `forkSession` has not returned an id yet, so the fork is found as the newest conversation.
    // Its id is kept outside to look it up after the failure.
    Value fork = b.app->store().Sessions.back();
    forkId = str(fork, "id");
    EXPECT_TRUE(b.app->busyConversation(lock, forkId));
    // Both ends are claimed: nothing may be sent to the fork before its agent session is ready,
    // and the source must hold still while its session is forked.
    EXPECT_TRUE(b.app->busyConversation(lock, str(source, "id")));
    auto sent =
        b.flow().Submit(lock, fork, json(R"({"text":"hi","clientId":"c1"})"), "D1", nullptr);
    // `error()` may not be called on a result that succeeded, so success is turned into an empty
    // optional, which then fails the comparison.
    EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error().Kind), ErrorKind::Conflict);
    return {};
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message, "no such point");
  ASSERT_FALSE(forkId.empty());
  EXPECT_FALSE(b.app->store().find(forkId).isObject());
  // The refused message must not have been put aside and sent later either.
  EXPECT_EQ(b.claude->count("Send"), 0u);

  // A busy source: 409, and the fork is gone again.
  const size_t before = b.app->store().Sessions.size();
  // The claim is taken around the call, so `forkSession` finds the source busy however valid the
  // request is.
  auto busy = b.app->exclusive(lock, str(source, "id"),
                               [&] { return b.flow().forkSession(lock, source, "", nullptr); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(b.app->store().Sessions.size(), before);
}

TEST(Fork, AFailedForkLeavesNoCopiedFiles) {
  struct Case {
    const char* name;
    const char* messageId;
    const char* failingOp;  // the driver step that fails; "" for the device check
  };
  // The failures strike at different places: the step for a whole session, the step for a cut in
  // the middle, and the check that runs before the driver.
  const Case cases[] = {
      {"the whole session cannot be forked", "", "Create"},
      {"the point in the middle is missing", "m2", "Rewind"},
      {"the device check fails", "m2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowBench b;
    Locked lock = b.app->lock();
    Value source = withMessages(b, lock, kAnswered);
    b.attachment(lock, source, "notes.txt");
    // A clone, so that the message's record and the one in the source's own list are not the same
    // object.
    Value record = objs(source, "attachments")[0].clone();
    messages(source)[0].set("attachments", Value::array({record}));
    // Only the step the case names is made to fail. With an empty name the driver is left alone
    // and the check below returns the error.
    if (*c.failingOp) {
      b.claude->outcome[c.failingOp] =
          std::string(c.failingOp) == "Rewind" ? Outcome::RewindPointMissing : Outcome::Error;
    }
    const auto& files = static_cast<AttachmentStore&>(*b.parts.attachments);
    // Named after the fork's id, which is not known until the fork exists, so the check fills it
    // in.
    std::string forkFolder;
    auto made = b.flow().forkSession(lock, source, c.messageId, [&]() -> Result<> {
      // By the agent step the fork owns its copy of the file.
      forkFolder = joinPath(files.directory(), str(b.app->store().Sessions.back(), "id"));
      // Without this the absence of the folder afterwards would prove nothing, as it might never
      // have been made.
      EXPECT_TRUE(std::filesystem::exists(forkFolder));
      if (*c.failingOp) return {};
      return std::unexpected(Problem{ErrorKind::Unauthenticated, "device gone", ""});
    });
    ASSERT_FALSE(made);
    // Still empty if the check never ran, and then the next line would be testing a meaningless
    // path.
    ASSERT_FALSE(forkFolder.empty());
    EXPECT_FALSE(std::filesystem::exists(forkFolder));
    // The source keeps its own file.
    EXPECT_TRUE(std::filesystem::exists(files.file(str(source, "id"), record)));
  }
}

}  // namespace
}  // namespace brevant
