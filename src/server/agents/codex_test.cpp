// The whole Codex driver against the fake agent server over real pipes: one shared server
// for several conversations, its loss and restart, approvals, tool calls that wait on the
// server themselves, late replies and malformed lines.
#include <thread>

#include <gtest/gtest.h>

#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"

namespace brevant::codextest {
namespace {

// The tests talk to the driver through a Harness: they create conversation records, send texts
// whose [[...]] markers pick what the fake agent does, wait for a state with until, and then check
// the records and the fake's own log of the lines it read. A Value is a handle to a shared record,
// so a test's copy of a conversation shows what the driver writes later. The helpers created, send
// and until take the application lock themselves, which is why tests hold a Locked in short blocks
// and let it go before the next wait. The call tests swap the process for a recording channel
// whose replies or write failures they choose.
bool idle(const Value& c) { return str(c, "status") == "idle"; }

// A later match overwrites an earlier one, so the newest message of the role is returned, and an
// empty Value when there is none.
Value lastMessage(const Value& c, const std::string& role) {
  Value found;
  for (const Value& m : messages(c)) {
    if (str(m, "role") == role) found = m;
  }
  return found;
}

// Call this without holding the lock. Create goes through ready, so the first conversation of a
// test also starts the server.
Value created(Harness& h, const std::string& extra = "{}") {
  Locked lock = h.app->lock();
  Value c = h.conversation(lock, extra);
  auto r = h.codex->Create(lock, c, nullptr);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and need a void
  // function.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message);
  return c;
}

TEST(CodexDriver, TwoConversationsShareOneServerAndStreamIntoTheirOwnRecords) {
  Harness h;
  // Two operations that find no server start one, and both get the start's view.
  Value views[2];
  std::thread t1([&] {
    Locked lock = h.app->lock();
    // A failed start becomes the text "failed", which cannot match the object expected below, so
    // an error in the thread shows up in the main thread's checks.
    views[0] = h.codex->ready(lock).value_or(Value("failed"));
  });
  std::thread t2([&] {
    Locked lock = h.app->lock();
    views[1] = h.codex->ready(lock).value_or(Value("failed"));
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(
      holds(views[0], json(R"({"connected":true,"plan":"plus","email":"me@example.com"})")));
  EXPECT_EQ(stringify(views[0]), stringify(views[1]));

  Value a = created(h);
  Value b = created(h);
  ASSERT_TRUE(h.send(a, "hello A [[usage]]", "client-a"));
  ASSERT_TRUE(h.send(b, "hello B"));
  // send sets the status to running under the lock before it calls the driver, so idle here means
  // that the turn has ended and is not left over from creation.
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a) && idle(b); }));

  // The count comes from the start events in the fake's log: two ready calls, two creations and
  // two sends still add up to one process.
  EXPECT_EQ(h.starts(), 1);
  Locked lock = h.app->lock();
  EXPECT_NE(str(a, "providerId"), str(b, "providerId"));
  EXPECT_TRUE(holds(a, json(R"({"status":"idle","workOutcome":"completed","turnId":null,
      "workPhase":"responding","runtime":{"model":"gpt-fake","effort":null},
      "context":{"used":1234,"limit":200000,"basis":"최근 모델 요청","at":"<any>"}})")));
  EXPECT_TRUE(holds(lastMessage(a, "assistant"),
                    json(R"({"text":"echo: hello A [[usage]]","streaming":false})")));
  EXPECT_TRUE(
      holds(lastMessage(b, "assistant"), json(R"({"text":"echo: hello B","streaming":false})")));
  // The text of A alone carried the usage marker, so a context on B would mean that the numbers
  // reached the wrong record.
  EXPECT_FALSE(b.contains("context"));

  auto starts = h.inbound("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(
      holds(starts[0], json(R"({"params":{"input":[{"type":"text","text":"hello A [[usage]]"}],
      "clientUserMessageId":"client-a","approvalPolicy":"on-request","model":"gpt-fake","effort":null,
      "sandboxPolicy":{"type":"workspaceWrite"}}})")));
  // B was sent with an empty client id, and the field is then left out instead of being sent as an
  // empty text.
  EXPECT_FALSE(starts[1].get("params").contains("clientUserMessageId"));
  // The handshake came first, once.
  auto all = h.inbound();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(str(all[0], "method"), "initialize");
  EXPECT_EQ(str(all[1], "method"), "initialized");
  // A message without an id is a notification: the server owes it no reply.
  EXPECT_FALSE(all[1].contains("id"));
}

TEST(CodexDriver, PicturesGoAsLocalImagesAfterTheText) {
  Harness h;
  Value a = created(h);
  {
    // The driver is called directly because the harness's send passes no files. The status is set
    // to running first, as send does it.
    Locked lock = h.app->lock();
    a.set("status", "running");
    // The second file has no image flag. It stands between the two pictures, so the expected input
    // also shows that skipping it keeps their order.
    Array files{json(R"({"id":"1","name":"a.png","image":true,"path":"/up/a.png"})"),
                json(R"({"id":"2","name":"notes.txt","path":"/up/notes.txt"})"),
                json(R"({"id":"3","name":"b.jpg","image":true,"path":"/up/b.jpg"})")};
    ASSERT_TRUE(h.codex->Send(
        lock, a, "look", [] { return Result<>(); }, files, nullptr, ""));
  }
  // No wait is needed: Send returns after the reply to turn/start, so the fake has read and logged
  // the request by then.
  auto turns = h.inbound("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(holds(turns[0].get("params").get("input"), json(R"([{"type":"text","text":"look"},
      {"type":"localImage","path":"/up/a.png"},{"type":"localImage","path":"/up/b.jpg"}])")));
}

// A is held in the middle of a turn when B's message ends the server they share. Both must fail,
// while a conversation of another provider stays as it was.
TEST(CodexDriver, LossMidTurnLeavesBusyConversationsIdleAndTheNextSendStartsAgain) {
  Harness h;
  Value a = created(h);
  Value b = created(h);
  Value claude;
  {
    Locked lock = h.app->lock();
    claude = h.conversation(lock, R"({"provider":"claude","status":"running"})");
  }
  ASSERT_TRUE(h.send(a, "wait [[hold]]"));
  // The turn id shows that A's turn is really under way, so the crash hits a running turn and not
  // a request still waiting to start one.
  ASSERT_TRUE(h.until([&](Locked&) { return truthy(a.get("turnId")); }));
  ASSERT_TRUE(h.send(b, "crash [[exit]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a) && idle(b); }));
  // Taken after the loss and compared with the id of the second handshake further down. Ids that
  // began again at 1 would fail that check.
  int64_t firstServerNext = CodexTestAccess::nextRequestId(*h.codex);
  {
    Locked lock = h.app->lock();
    EXPECT_EQ(CodexTestAccess::connections(*h.codex, lock), 0u)
        << "the ended server's connection is dropped";
    for (const Value& c : {a, b}) {
      EXPECT_TRUE(holds(
          c, json(R"({"workOutcome":"failed","queuePaused":true,"approvals":[],"turnId":null})")));
      EXPECT_TRUE(holds(
          lastMessage(c, "system"),
          json(R"({"text":"코덱스 연결이 종료되었습니다. 다시 메시지를 보내면 연결합니다."})")));
    }
    // This record has no server behind it in this test. Its status may change only if the driver's
    // clean-up does not look at the provider.
    EXPECT_EQ(str(claude, "status"), "running");
    // A bare write does not start a server, it fails at once. Starting again is left to operations
    // such as the send below.
    auto w = h.codex->write(lock, Value::object({{"method", "x"}}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message, kCodexNoConnection);
  }

  ASSERT_TRUE(h.send(a, "again"));
  // The outcome is still "failed" from the lost turn, so waiting for "completed" as well proves
  // that the new turn ran to its end.
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a) && str(a, "workOutcome") == "completed"; }));
  EXPECT_EQ(h.starts(), 2);
  {
    Locked lock = h.app->lock();
    EXPECT_EQ(CodexTestAccess::connections(*h.codex, lock), 1u);
  }
  // The new server resumed the thread it did not know, and ids kept counting.
  auto resumes = h.inbound("thread/resume");
  // B was not used again after the loss, so A's thread is the one that is resumed.
  ASSERT_EQ(resumes.size(), 1u);
  Locked lock = h.app->lock();
  EXPECT_TRUE(
      holds(resumes[0], json(R"({"params":{"threadId":")" + str(a, "providerId") +
                             R"(","excludeTurns":true,"developerInstructions":"Answer in Korean.",
      "approvalPolicy":"on-request","sandbox":"workspace-write"}})")));
  auto inits = h.inbound("initialize");
  // Both processes write to the same log file, so it holds the handshake of the first server and
  // of the second.
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_GE(num(inits[1], "id"), firstServerNext);
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"), "echo: again");
}

TEST(CodexDriver, ApprovalCardsAreAnsweredOnceWithTheExactPayload) {
  Harness h;
  Value a = created(h);
  Value other = created(h);
  ASSERT_TRUE(h.send(a, "[[approval]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return str(a, "status") == "approval"; }));
  std::string cardId;
  {
    Locked lock = h.app->lock();
    // The card's id is the driver's handle for the answer. It is read under the lock and kept as a
    // text, since the card leaves the record once it is answered.
    Value card = a.get("approvals").at(0);
    EXPECT_TRUE(holds(card, json(R"({"title":"코덱스가 확인을 요청합니다","detail":"rm -rf build",
        "method":"item/commandExecution/requestApproval","questions":[],"requestId":"<any>"})")));
    cardId = str(card, "id");
    // A card can be answered through its own conversation only. The refused try must not use it
    // up, because the right conversation answers it next.
    auto foreign = h.codex->Approve(lock, other, cardId, true, nullptr);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message, kCodexCardExpired);
    ASSERT_TRUE(h.codex->Approve(lock, a, cardId, true, nullptr));
    EXPECT_EQ(str(a, "status"), "running");
    EXPECT_EQ(a.get("approvals").size(), 0u);
    // The second answer says the opposite of the first. Had it gone out, the agent would have
    // received two decisions for one request.
    auto twice = h.codex->Approve(lock, a, cardId, false, nullptr);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().Message, kCodexCardExpired);
  }
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  // The fake puts the answer it read into its message, so this compares what went over the pipe:
  // the agent's own request id, 1001, and the decision.
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"),
            R"(decision: {"id": 1001, "result": {"decision": "accept"}})");
}

// Unlike a command approval, an input request has no decision field. Declining it with answers at
// hand sends those answers in the usual form.
TEST(CodexDriver, AnInputRequestDeclinedStillSendsTheAnswers) {
  Harness h;
  Value a = created(h);
  ASSERT_TRUE(h.send(a, "[[input]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return str(a, "status") == "approval"; }));
  {
    Locked lock = h.app->lock();
    std::string id = str(a.get("approvals").at(0), "id");
    ASSERT_TRUE(h.codex->Approve(lock, a, id, false, json(R"({"q":{"answers":["A"]}})")));
  }
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"),
            R"(input: {"id": 1001, "result": {"answers": {"q": {"answers": ["A"]}}}})");
}

// The system tool the agent calls itself waits for a Codex request (the model catalog);
// the reader keeps reading, so the catalog's replies reach it.
TEST(CodexDriver, AToolCallThatWaitsOnTheServerDoesNotStopTheReader) {
  // The hook is handed over while the harness is being built, before there is a driver to capture.
  // It captures this pointer by reference instead, and the pointer is filled before the first
  // message is sent.
  Codex* driver = nullptr;
  Harness h([&](CodexOptions& o) {
    // Shorter than the 10 seconds of until: if the reader were blocked, the catalog call would
    // time out within the wait and the text check below would show the failure.
    o.callTimeout = 5s;
    o.hooks.callTool = [&](Locked& lock, const Value&, const std::string& name,
                           const Value& args) -> Result<std::string> {
      // This sends model/list and waits for its reply while the tool call that led here is still
      // unanswered, so both are open on the same connection.
      auto catalog = driver->Catalog(lock);
      if (!catalog) return std::unexpected(catalog.error());
      std::string out = name + " " + str(args, "from") + ":";
      for (const Value& m : objs(*catalog, "models")) out += " " + str(m, "value");
      return out;
    };
  });
  driver = h.codex;
  Value a = created(h);
  ASSERT_TRUE(h.send(a, "[[tool:suggest_subtask]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  // The text is put together by the hook: the tool's name, the "from" argument the fake passed
  // ("fake"), and the two models of the catalog.
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"), "tool ok: suggest_subtask fake: gpt-a gpt-b");
}

TEST(CodexDriver, AToolOfNoOwnerOrUnknownNameFailsToTheAgent) {
  Harness h;
  Value a = created(h);
  ASSERT_TRUE(h.send(a, "[[tool:nothing]]"));
  // The failed tool does not fail the turn: the agent gets the error as the tool's result and ends
  // normally.
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"), "tool failed: Unknown tool: nothing");
}

// A reply after its caller's deadline is noted in the log and never answered: an error
// answer would carry one of our own ids into the agent's request space.
TEST(CodexDriver, ALateReplyIsLoggedAndDropped) {
  // The fake holds back its answer to model/list for 700 ms. With a limit of 200 ms the call is
  // over about half a second before the reply arrives.
  Harness h({}, "", "model/list:700");
  {
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.codex->ready(lock));
    // Shortened only after ready, so that the start and the handshake keep the harness's 10
    // seconds on a slow machine.
    CodexTestAccess::setCallTimeout(*h.codex, lock, 200ms);
    auto late = h.codex->Catalog(lock);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message, kCodexTimeout);
  }
  ASSERT_TRUE(h.until([&](Locked&) { return h.logged("came after its call ended"); }));
  {
    Locked lock = h.app->lock();
    CodexTestAccess::setCallTimeout(*h.codex, lock, 10s);
    ASSERT_TRUE(h.codex->Account(lock));  // read after the late reply was dropped
  }
  // The account request went down the same pipe after the late reply was dropped. An error written
  // for that reply would have been read before it and would be in the log by now.
  for (const Value& m : h.inbound()) {
    EXPECT_FALSE(m.contains("error")) << stringify(m);
  }
}

TEST(CodexDriver, MalformedAndAmbiguousLinesAreHandledWithoutDisturbingTheTurn) {
  Harness h;
  Value a = created(h);
  // Besides a broken line, the fake sends messages that reuse the id of the turn/start request,
  // once as a text and once as a number with a method. Neither may be taken for the reply to that
  // request.
  ASSERT_TRUE(h.send(a, "[[badjson]] [[stringid]] [[idmethod]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  EXPECT_TRUE(h.logged("Codex event: "));
  EXPECT_TRUE(h.logged("no JSON object"));
  auto turnStart = h.inbound("turn/start");
  ASSERT_EQ(turnStart.size(), 1u);
  // The fake borrows this id for its own messages, so the answers to look for can be told by it.
  double startId = num(turnStart[0], "id");
  // The answers go out through the writer, so the fake may read them a little later.
  bool stringAnswered = false, requestAnswered = false;
  testing::eventually(
      [&] {
        for (const Value& m : h.inbound()) {
          // The driver's own requests carry a method. What is left after this test are its error
          // answers to the agent.
          if (m.contains("method") || !m.contains("error")) continue;
          Value e = m.get("error");
          // Text and number count as different ids: for a start id of 7 this looks for "7", and
          // the check below for 7. The cast matters because to_string of a double would give
          // "7.000000".
          if (m.get("id") == Value(std::to_string(static_cast<int64_t>(startId)))) {
            stringAnswered = holds(
                e, json(R"({"code":-32601,"message":"Session is not owned by Brevant Code"})"));
          }
          if (m.get("id") == Value(startId)) {
            requestAnswered = holds(
                e,
                json(
                    R"({"code":-32601,"message":"This interactive request is not supported in Brevant Code yet"})"));
          }
        }
        return stringAnswered && requestAnswered;
      },
      10s);
  EXPECT_TRUE(stringAnswered);
  EXPECT_TRUE(requestAnswered);
  Locked lock = h.app->lock();
  // The turn went on to its normal end, so neither message settled or broke the waiting call.
  EXPECT_EQ(str(a, "workOutcome"), "completed");
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"),
            "echo: [[badjson]] [[stringid]] [[idmethod]]");
}

TEST(CodexDriver, StopInterruptsTheRunningTurnAndSteerJoinsIt) {
  Harness h;
  Value a = created(h);
  {
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.codex->Stop(lock, a));  // no turn: nothing is sent
  }
  ASSERT_TRUE(h.send(a, "[[hold]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return truthy(a.get("turnId")); }));
  {
    Locked lock = h.app->lock();
    // Steer adds the text to the turn that is running. The request names that turn in
    // expectedTurnId, and the client id "c2" goes with it.
    ASSERT_TRUE(h.codex->Steer(
        lock, a, "more please", [] { return Result<>(); }, {}, nullptr, "c2"));
  }
  // Waiting for the steered answer before stopping makes sure that the text reached the turn while
  // it was still running.
  ASSERT_TRUE(h.until(
      [&](Locked&) { return str(lastMessage(a, "assistant"), "text") == "steered: more please"; }));
  {
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.codex->Stop(lock, a));
  }
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  EXPECT_EQ(str(a, "workOutcome"), "interrupted");
  // A stop asked for by the user does not pause the queue, whereas the loss of the server does.
  EXPECT_FALSE(truthy(a.get("queuePaused")));
  // Stop was called twice in this test. One interrupt proves that the first call, made without a
  // turn, sent nothing.
  EXPECT_EQ(h.inbound("turn/interrupt").size(), 1u);
  auto steer = h.inbound("turn/steer");
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_TRUE(holds(steer[0], json(R"({"params":{"clientUserMessageId":"c2",
      "input":[{"type":"text","text":"more please"}],"expectedTurnId":"<any>"}})")));
}

TEST(CodexDriver, AStopDuringTurnStartInterruptsTheNewTurn) {
  Harness h;
  Value a = created(h);
  {
    Locked lock = h.app->lock();
    a.set("status", "running");
    // Counts the calls of the check: the first passes so that turn/start goes out, and the second
    // refuses once the turn exists.
    int checks = 0;
    // The second check runs after turn/start: the stop landed while it waited.
    auto r = h.codex->Send(
        lock, a, "[[hold]]",
        [&]() -> Result<> {
          if (++checks < 2) return {};
          return fail("작업을 시작하기 전에 중단했습니다.");
        },
        {}, nullptr, "");
    // Send reports the refusal of the check although the turn was started. The new turn is
    // interrupted, so it does not run on without anyone waiting for it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "작업을 시작하기 전에 중단했습니다.");
    EXPECT_EQ(checks, 2);
  }
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  EXPECT_EQ(str(a, "workOutcome"), "interrupted");
  EXPECT_EQ(h.inbound("turn/interrupt").size(), 1u);
}

// The turn/start reply comes only after the turn's completion was handled: the finished turn
// stays finished.
TEST(CodexDriver, ATurnStartReplyAfterTheTurnEndedLeavesTheConversationIdle) {
  Harness h;
  Value a = created(h);
  // One lock covers Send and the checks after it. The completion must therefore have been handled
  // while Send waited, and the reply that followed must not have set the conversation back to
  // running.
  Locked lock = h.app->lock();
  a.set("status", "running");
  ASSERT_TRUE(h.codex->Send(
      lock, a, "quick [[latestart]]", [] { return Result<>(); }, {}, nullptr, ""));
  EXPECT_TRUE(holds(a, json(R"({"status":"idle","workOutcome":"completed","turnId":null})")))
      << stringify(a);
  EXPECT_EQ(str(lastMessage(a, "assistant"), "text"), "echo: quick [[latestart]]");
}

TEST(CodexDriver, RestartFailsWaitingCallsAndTheNextReadyStartsTheProgramAgain) {
  // The 3000 ms delay of model/list keeps the catalog call waiting long enough for the restart to
  // hit it.
  Harness h([](CodexOptions&) {}, "", "model/list:3000");
  Value a = created(h);
  Problem got;
  std::thread waiting([&] {
    Locked lock = h.app->lock();
    auto r = h.codex->Catalog(lock);
    if (!r) got = r.error();
  });
  // The request has to be in the fake's log first, otherwise the restart could come before the
  // thread has made its call.
  ASSERT_TRUE(testing::eventually([&] { return h.inbound("model/list").size() == 1; }));
  {
    Locked lock = h.app->lock();
    h.codex->restart(lock);
    EXPECT_FALSE(h.codex->serverRunning(lock));
    h.codex->restart(lock);  // nothing left to drop
  }
  // The thread writes got without sharing a lock with the check below, so it is read only after
  // the join.
  waiting.join();
  EXPECT_EQ(got.Message, kCodexRestarting);
  Locked lock = h.app->lock();
  EXPECT_EQ(str(a, "status"), "idle");
  // Loaded threads belong to one server process. Were the id kept, the next message would go to a
  // new server that does not know the thread.
  EXPECT_FALSE(h.codex->threadLoaded(lock, str(a, "providerId")));
  ASSERT_TRUE(h.codex->ready(lock));
  EXPECT_EQ(h.starts(), 2);
}

TEST(CodexDriver, AFailedHandshakeIsRetriedByTheNextReady) {
  Harness h({}, R"({"failInitialize":true})");
  Locked lock = h.app->lock();
  // A refused handshake leaves no half-started server behind: each pass gets the server's own
  // error and starts a process, so two passes give two starts.
  for (int i = 0; i < 2; ++i) {
    auto r = h.codex->ready(lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "initialize refused");
  }
  EXPECT_EQ(h.starts(), 2);
}

// A line the agent server never got fails its call at once with the write's error (not
// the call's time-out), the error is logged, and later lines find the input closed.
TEST(CodexDriver, AFailedWriteFailsItsCallAtOnce) {
  Harness h({}, "", "", true);
  // Set once the harness has connected, so the first write to fail is that of the call below.
  h.channel->failWrites = Problem{ErrorKind::Invalid, "write to child: Broken pipe", ""};
  {
    Locked lock = h.app->lock();
    auto r = h.codex->call(lock, "x/y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "write to child: Broken pipe");
    // The first failure closes the input for good, so this call is refused with the closed-input
    // error and not with the broken pipe again.
    auto later = h.codex->call(lock, "x/z");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Message, kInputClosed);
  }
  // The log line may come after the call has already failed, so it is waited for, with the lock
  // released.
  EXPECT_TRUE(
      testing::eventually([&] { return h.logged("Codex write: write to child: Broken pipe"); }));
}

TEST(CodexDriver, AMissingProgramFailsTheStart) {
  // The name points into the empty test folder, where no such file exists.
  Harness h({}, "", "", false, "no-such-codex");
  Locked lock = h.app->lock();
  EXPECT_FALSE(h.codex->ready(lock));
  // The second try must fail like the first. A start left marked as under way would leave it
  // waiting.
  EXPECT_FALSE(h.codex->ready(lock));
  EXPECT_FALSE(h.codex->serverRunning(lock));
}

TEST(CodexDriver, ASubAgentGetsItsOwnConversationWithTheMessagesOfItsThread) {
  Harness h;
  Value a = created(h);
  ASSERT_TRUE(h.send(a, "[[subagent]]"));
  Value agent;
  // The sub-agent's conversation is made by the driver, so it has to be searched for in the store.
  // The wait asks for both of its messages, since the record can be there before they are.
  ASSERT_TRUE(h.until([&](Locked&) {
    for (const Value& c : h.app->store().Sessions) {
      if (str(c, "kind") == "agent" && messages(c).size() == 2) agent = c;
    }
    return idle(a) && agent.isObject();
  }));
  Locked lock = h.app->lock();
  Value spawn;
  // The tool message in the parent that stands for the spawning call. The links are checked from
  // both ends against it.
  for (const Value& m : messages(a)) {
    if (str(m, "label") == "collabAgentToolCall") spawn = m;
  }
  ASSERT_TRUE(spawn.isObject());
  EXPECT_TRUE(holds(
      spawn, json(R"({"role":"tool","agents":["<any>"],"status":"completed","endedAt":"<any>"})")));
  EXPECT_TRUE(holds(agent, json(R"({"provider":"codex","title":"researcher","status":"idle",
      "agentModel":"gpt-child","messages":[{"role":"assistant","text":"child says one","id":"child-1"},
      {"role":"assistant","text":"child says two","id":"child-2"}]})")));
  EXPECT_EQ(str(agent, "parentId"), str(a, "id"));
  EXPECT_EQ(agent.get("spawnedBy"), spawn.get("id"));
  // The thread id listed in the tool message's agents is the provider id of the child's
  // conversation, and this is how the two are matched.
  EXPECT_EQ(agent.get("providerId"), spawn.get("agents").at(0));
}

TEST(CodexDriver, AThreadTheServerLostIsStartedAfreshOnlyBeforeAnyAnswer) {
  // The fake answers as if it had never heard of these two threads, as after its stored history
  // was deleted.
  Harness h({}, R"({"lostThreads":["gone-1","gone-2"]})");
  Value fresh, answered;
  {
    Locked lock = h.app->lock();
    // This one holds nothing but a user message, so a new thread loses no answer.
    fresh =
        h.conversation(lock, R"({"providerId":"gone-1","messages":[{"role":"user","text":"hi"}]})");
    answered = h.conversation(
        lock,
        R"({"providerId":"gone-2","messages":[{"role":"user","text":"hi"},{"role":"assistant","text":"yo"}]})");
  }
  ASSERT_TRUE(h.send(fresh, "hello"));
  // Here the agent has already answered. A fresh thread would go on without that history, so the
  // error reaches the caller and the record keeps its thread id.
  auto r = h.send(answered, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "No rollout found for thread id gone-2");
  ASSERT_TRUE(h.until([&](Locked&) { return idle(fresh); }));
  Locked lock = h.app->lock();
  EXPECT_NE(str(fresh, "providerId"), "gone-1");
  EXPECT_TRUE(h.codex->threadLoaded(lock, str(fresh, "providerId")));
  EXPECT_EQ(str(answered, "providerId"), "gone-2");
}

TEST(CodexDriver, ASignInOtherThanASubscriptionRefusesSendAndSteer) {
  Harness h({}, R"({"subscription":false})");
  Value a;
  {
    Locked lock = h.app->lock();
    // The thread id is given by hand, so the test gets as far as the sign-in check without
    // creating a thread.
    a = h.conversation(lock, R"({"providerId":"t"})");
  }
  auto sent = h.send(a, "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message, kCodexSubscriptionChanged);
  Locked lock = h.app->lock();
  auto steered = h.codex->Steer(
      lock, a, "hi", [] { return Result<>(); }, {}, nullptr, "");
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error().Message, kCodexSteerSignIn);
  // Reading the account is not refused: it succeeds with a view that says not connected and why,
  // while Send and Steer fail with their own texts.
  auto view = h.codex->Account(lock);
  ASSERT_TRUE(view);
  EXPECT_TRUE(holds(
      *view,
      json(
          R"({"connected":false,"error":"PC의 Codex에 ChatGPT 구독 계정으로 로그인해 주세요."})")));
}

TEST(CodexDriver, CloseEndsTheServerLikeAnyOtherExit) {
  Harness h;
  Value a = created(h);
  ASSERT_TRUE(h.send(a, "[[hold]]"));
  ASSERT_TRUE(h.until([&](Locked&) { return truthy(a.get("turnId")); }));
  {
    Locked lock = h.app->lock();
    h.codex->Close(lock);
    // Close only asks the server to end. The process counts as running until its exit is handled,
    // which needs the lock held here.
    EXPECT_TRUE(h.codex->serverRunning(lock));
  }
  ASSERT_TRUE(h.until([&](Locked&) { return idle(a); }));
  Locked lock = h.app->lock();
  // The turn that was running fails exactly as it does after a crash, because both go through the
  // handling of the exit.
  EXPECT_EQ(str(a, "workOutcome"), "failed");
  EXPECT_EQ(CodexTestAccess::processId(*h.codex, lock), 0);
}

// Replies as the reader hands them over: an error without a text message fails with the
// empty text, a result that is no object succeeds with none.
TEST(CodexCall, RepliesAndTheirErrors) {
  // Each reply is paired with what call must give. An error counts only when it is an object:
  // "flat" is passed over and the result beside it is returned.
  struct Case {
    const char* reply;
    const char* want;  // the result, or "error:" and the error text
  } cases[] = {
      {R"({"result":{"a":1}})", R"({"a":1})"},
      {R"({"result":5})", "null"},
      {R"({})", "null"},
      {R"({"error":{"message":"refused"}})", "error:refused"},
      {R"({"error":{"code":-1}})", "error:"},
      {R"({"error":"flat","result":{"a":1}})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new harness for each case starts a new driver, so its first request has the id 1, as the
    // last check expects.
    Harness h({}, "", "", true);
    // The harness adds the request's id to this reply before it hands it over, so the cases leave
    // it out.
    h.replyTo = [&](const Value&) { return json(c.reply); };
    Locked lock = h.app->lock();
    auto got = h.codex->call(lock, "x/y");
    std::string want = c.want;
    if (want.starts_with("error:")) {
      ASSERT_FALSE(got);
      // Removes the prefix "error:". The case without a message leaves an empty text here, so the
      // error must be empty too.
      EXPECT_EQ(got.error().Message, want.substr(6));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(stringify(*got), want);
    }
    // Empty params are sent even though the caller gave none.
    EXPECT_TRUE(holds(h.written().back(), json(R"({"method":"x/y","params":{},"id":1})")));
  }
}

}  // namespace
}  // namespace brevant::codextest

namespace brevant::codextest {
namespace {

// A start counts as under way only until it ended; a started server is no start under way,
// so the tests that wait for Codex to be free do not wait for ever.
TEST(CodexDriver, AStartIsUnderWayOnlyUntilItEnds) {
  Harness h;
  Value a = created(h);
  Locked lock = h.app->lock();
  // created has already been through ready, so the start is over by now and the process is up.
  EXPECT_TRUE(h.codex->serverRunning(lock));
  EXPECT_FALSE(h.codex->starting(lock));
  EXPECT_FALSE(str(a, "providerId").empty());
}

}  // namespace
}  // namespace brevant::codextest
