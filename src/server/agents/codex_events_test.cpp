// The Codex event reader, line sequence in, conversation record and answers out. The driver
// runs on recording channels: what it writes to the agent is kept, nothing is started.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"

namespace brevant::codextest {
namespace {

// A desktop-control request as the Codex program's computer-use server sends it.
const std::string kComputerRequest =
    R"({"id":9,"method":"mcpServer/elicitation/request","params":{"threadId":"thr","serverName":"cua_repl",
        "mode":"form","message":"Click OK?","_meta":{"codex_approval_kind":"mcp_tool_call",
        "tool_params":{"x":1}},"requestedSchema":{"type":"object","properties":{}}}})";

CodexHooks testHooks() {
  CodexHooks h;
  h.isComputerToolApproval = [](const std::string& method, const Value& params) {
    return method == "mcpServer/elicitation/request" && str(params, "serverName") == "cua_repl";
  };
  // The reply repeats the tool, the conversation's title and the arguments, so one string shows
  // that all three arrived. With title "T" and {"a":1}, read_parent answers: read_parent for T
  // {"a":1}.
  h.callTool = [](Locked&, const Value& conversation, const std::string& name,
                  const Value& args) -> Result<std::string> {
    // This name is the failing tool. The error text is expected to reach the agent as an ordinary
    // result with success false, not as a JSON-RPC error.
    if (name == "broken") return fail("title is required (under 60 characters).");
    return name + " for " + str(conversation, "title") + " " + stringify(args);
  };
  return h;
}

// One row of the table below: a starting state, the lines fed in, and what must be true
// afterwards. A new row needs no code of its own as long as these members can express it.
struct Case {
  std::string name;
  std::string conversation;  // merged into a Codex conversation on thread "thr"
  std::vector<std::string> lines;  // what the agent printed, in order
  // Compared with holds, so members that are not named here go unchecked. Write "<any>" for a
  // value that changes from run to run, such as a time, and "<absent>" for a member that must not
  // be there.
  std::string want;  // what the conversation then holds
  // Rows that expect no answer leave this out; the wait for answers then ends at once and the
  // written list is compared with an empty one.
  std::string answers = "[]";  // what the driver wrote, in order
};

// Runs each row through a harness of its own: set up the conversation, feed the lines, check the
// record, then check what was written back. Several rows pin down near misses, such as an error
// object on the turn pausing the queue where a bare failed status does not.
TEST(CodexReader, NotificationsAndRequestsBecomeRecordChanges) {
  // Longer than the 12,000 units that the long output row expects to be kept, so 3,000 of them
  // must be cut.
  std::string out15k(15000, 'o');
  std::vector<Case> cases = {
      {"deltas create the message; the completion writes the whole text",
       "{}",
       {R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","itemId":"m","delta":"Hel"}})",
        R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","itemId":"m","delta":{"x":1}}})",
        R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","itemId":"m"}})"},
       R"({"workPhase":"responding","messages":[{"id":"m","role":"assistant","text":"Hel{\"x\":1}","at":"<any>"}]})"},
      {"an agent message is streamed, then settled with its questions",
       "{}",
       {R"({"method":"item/started","params":{"threadId":"thr","item":{"type":"agentMessage","id":"m","text":""}}})",
        R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","itemId":"m","delta":"partial"}})",
        R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"agentMessage","id":"m","text":"Full.",
            "questions":[{"title":"Q?","options":["a"]}]}}})"},
       R"({"messages":[{"id":"m","text":"Full.","streaming":false,
           "questions":[{"id":"0","question":"Q?","options":[{"label":"a"}],"isOther":true}]}]})"},
      {"turn start and an interrupted end",
       R"({"status":"idle","approvals":[{"id":"x"}]})",
       {R"({"method":"turn/started","params":{"threadId":"thr","turn":{"id":"t1"}}})",
        R"({"method":"turn/completed","params":{"threadId":"thr","turn":{"id":"t1","status":"interrupted"}}})"},
       R"({"status":"idle","turnId":null,"workOutcome":"interrupted","approvals":[],"queuePaused":"<absent>"})"},
      {"a failed turn without error text pauses the queue with a note",
       R"({"status":"running","turnId":"t1"})",
       {R"({"method":"turn/completed","params":{"threadId":"thr","turn":{"id":"t1","error":{"code":1}}}})"},
       R"({"status":"idle","workOutcome":"failed","queuePaused":true,
           "messages":[{"role":"system","text":"실행 중 오류가 발생했습니다."}]})"},
      {"a failed status alone does not pause the queue",
       R"({"status":"running"})",
       {R"({"method":"turn/completed","params":{"threadId":"thr","turn":{"status":"failed"}}})"},
       R"({"workOutcome":"failed","queuePaused":"<absent>","messages":[]})"},
      {"error notes leave the status alone",
       R"({"status":"running"})",
       {R"({"method":"error","params":{"threadId":"thr","error":{"message":"rate limited"}}})",
        R"({"method":"error","params":{"threadId":"thr"}})"},
       R"({"status":"running","messages":[{"role":"system","text":"rate limited"},
           {"role":"system","text":"코덱스 실행 오류"}]})"},
      {"token usage without a last reading keeps the meter",
       R"({"context":{"used":1}})",
       {R"({"method":"thread/tokenUsage/updated","params":{"threadId":"thr","tokenUsage":{"modelContextWindow":5}}})"},
       R"({"context":{"used":1,"limit":"<absent>"}})"},
      {"a command keeps its earlier output and the last 12,000 units",
       "{}",
       {R"({"method":"item/started","params":{"threadId":"thr","item":{"type":"commandExecution","id":"c",
            "command":"make","aggregatedOutput":"early"}}})",
        R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"commandExecution","id":"c"}}})"},
       R"({"workPhase":"tool","messages":[{"id":"c","role":"tool","label":"commandExecution","text":"make",
           "output":"early","status":"completed","startedAt":"<any>","endedAt":"<any>"}]})"},
      {"long command output",
       "{}",
       {R"({"method":"item/started","params":{"threadId":"thr","item":{"type":"commandExecution","id":"c",
            "aggregatedOutput":")" +
        out15k + R"(","status":"running"}}})"},
       R"({"messages":[{"id":"c","text":"","status":"running","endedAt":"<absent>","output":")" +
           std::string(12000, 'o') + R"("}]})"},
      {"a failed MCP call joins the text blocks of its result",
       "{}",
       {R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"mcpToolCall","id":"p",
            "server":"github","tool":"search","status":"failed","result":{"content":[
              {"type":"text","text":"one"},{"type":"image","data":"x"},{"type":"text","text":"two"}]}}}})"},
       R"({"messages":[{"id":"p","server":"github","output":"one\ntwo","status":"failed","text":"search"}]})"},
      {"an MCP error message wins; a successful call has no output",
       "{}",
       {R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"mcpToolCall","id":"p",
            "server":"s","error":{"message":"denied"},"result":{"isError":true}}}})",
        R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"mcpToolCall","id":"q",
            "server":"s","status":"completed","result":{"content":[{"type":"text","text":"fine"}]}}}})"},
       R"({"messages":[{"id":"p","output":"denied"},{"id":"q","output":"<absent>","text":"작업 중"}]})"},
      {"a web search shows its query; an unknown item type writes nothing",
       "{}",
       {R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"webSearch","id":"w","query":"news"}}})",
        R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"userMessage","id":"u"}}})"},
       R"({"messages":[{"id":"w","label":"webSearch","text":"news"}]})"},
      {"lines of other threads and unknown methods change nothing",
       R"({"status":"running"})",
       {R"({"method":"turn/completed","params":{"threadId":"other","turn":{}}})",
        R"({"method":"turn/completed","params":{"turn":{}}})",
        R"({"method":"thread/started","params":{"threadId":"thr"}})"},
       R"({"status":"running","workOutcome":"<absent>","messages":[]})"},
      {"the system's tools answer the agent",
       R"({"title":"T"})",
       {R"({"id":5,"method":"item/tool/call","params":{"threadId":"thr","tool":"read_parent","arguments":{"a":1}}})",
        R"({"id":"s6","method":"item/tool/call","params":{"threadId":"thr","tool":"broken","arguments":[1]}})"},
       R"({"messages":[]})",
       R"([{"id":5,"result":{"success":true,"contentItems":[{"type":"inputText","text":"read_parent for T {\"a\":1}"}]}},
           {"id":"s6","result":{"success":false,"contentItems":[{"type":"inputText",
             "text":"title is required (under 60 characters)."}]}}])"},
      {"requests of no owner and of other kinds are refused",
       "{}",
       {R"({"id":1,"method":"item/tool/call","params":{"threadId":"nobody","tool":"read_parent"}})",
        R"({"id":2,"method":"item/tool/call","params":{}})",
        R"({"id":3,"method":"mcpServer/elicitation/request","params":{"threadId":"thr","serverName":"other"}})",
        R"({"id":4,"method":"item/permissions/request","params":{"threadId":"thr"}})"},
       R"({"approvals":[],"status":"idle"})",
       R"([{"id":1,"error":{"code":-32601,"message":"Session is not owned by Brevant Code"}},
           {"id":2,"error":{"code":-32601,"message":"Session is not owned by Brevant Code"}},
           {"id":3,"error":{"code":-32601,"message":"This interactive request is not supported in Brevant Code yet"}},
           {"id":4,"error":{"code":-32601,"message":"This interactive request is not supported in Brevant Code yet"}}])"},
      {"approval cards: titles and details",
       R"({"status":"running"})",
       {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr","command":"rm x"}})",
        R"({"id":8,"method":"item/fileChange/requestApproval","params":{"threadId":"thr","reason":"Write?",
            "changes":[{"path":"a"}]}})",
        R"({"id":"u","method":"item/tool/requestUserInput","params":{"threadId":"thr","questions":[{"id":"q"}]}})",
        R"({"id":10,"method":"item/commandExecution/requestApproval","params":{"threadId":"thr","itemId":"i"}})",
        kComputerRequest},
       R"({"status":"approval","approvals":[
           {"id":"<any>","requestId":7,"method":"item/commandExecution/requestApproval",
            "title":"코덱스가 확인을 요청합니다","detail":"rm x","questions":[],"serverName":"<absent>"},
           {"requestId":8,"title":"Write?","detail":[{"path":"a"}]},
           {"requestId":"u","questions":[{"id":"q"}],"detail":{"threadId":"thr","questions":[{"id":"q"}]}},
           {"requestId":10,"detail":{"threadId":"thr","itemId":"i"}},
           {"requestId":9,"title":"PC 조종 도구 실행을 허용할까요?","serverName":"cua_repl",
            "detail":{"description":"Click OK?","input":{"x":1}}}]})"},
  };

  for (const Case& c : cases) {
    // All rows share the same assertions, so without the trace a failure would not say which row
    // it belongs to.
    SCOPED_TRACE(c.name);
    // Built anew for each row, since messages, open cards and recorded writes left by one row
    // would spoil the comparisons of the next.
    Harness h([](CodexOptions& o) { o.hooks = testHooks(); }, "", "", true);
    {
      // Held only for this block. The tool hook is handed the lock, so a tool's task has to get it
      // first; waiting for answers with the lock still held would keep that task from running.
      Locked lock = h.app->lock();
      Value conversation = h.conversation(lock, R"({"providerId":"thr"})");
      // Merges the row's members over the conversation on "thr". The value shares its contents
      // with the stored record, which is why changes made by the driver can be read from it after
      // the lines have gone in.
      assign(conversation, json(c.conversation));
      for (const std::string& line : c.lines) {
        // The reader gets each line twice, parsed and as raw text. Both must come from the same
        // line; the raw form keeps the sender's own spelling of members, which parsing does not.
        h.codex->receive(lock, json(line), line);
      }
      // Checked under the same lock as the lines, so this is the state right after the last line,
      // before any later task can change it. A failure here does not stop the check of the
      // answers.
      EXPECT_TRUE(holds(conversation, json(c.want)));
    }
    // A tool call is answered by a task of its own when the tool ends, so the answers of
    // several calls come in the order their tools end.
    Value want = json(c.answers);
    // Waits for at least the wanted number, not exactly that number, so a surplus answer already
    // written shows up in the comparison below instead of as a timeout.
    EXPECT_TRUE(testing::eventually([&] { return h.written().size() >= want.size(); }));
    std::vector<Value> got = h.written();
    // Orders by the printed id, which works for numbers and strings alike. For ids 5 and "s6" the
    // string comes first, because its opening quote sorts before a digit. Only the use of one
    // order on both sides matters, and ids must be unique within a row.
    auto byId = [](const Value& a, const Value& b) {
      return stringify(a.get("id")) < stringify(b.get("id"));
    };
    std::vector<Value> wanted = want.asArray();
    std::sort(got.begin(), got.end(), byId);
    std::sort(wanted.begin(), wanted.end(), byId);
    EXPECT_TRUE(holds(Value(Array(got)), Value(Array(wanted))));
  }
}

// Follows three cards over two conversations: one answered in time, one dropped by the end of its
// turn, and one in another conversation that must outlive that turn.
TEST(CodexReader, TheEndOfATurnDropsItsCardsSoLaterAnswersExpire) {
  Harness h([](CodexOptions& o) { o.hooks = testHooks(); }, "", "", true);
  Locked lock = h.app->lock();
  Value a = h.conversation(lock, R"({"providerId":"thr","status":"running"})");
  Value b = h.conversation(lock, R"({"providerId":"other","status":"running"})");
  // Two cards on one thread and one on the other, so that closing the first thread's turn can be
  // told apart from clearing all cards.
  std::vector<std::pair<std::string, int>> requests = {{"thr", 1}, {"thr", 2}, {"other", 3}};
  for (const auto& [thread, id] : requests) {
    std::string line =
        R"({"id":)" + std::to_string(id) +
        R"(,"method":"item/commandExecution/requestApproval","params":{"threadId":")" + thread +
        R"("}})";
    h.codex->receive(lock, json(line), line);
  }
  // An assertion that stops the test, because the next lines read the cards by position.
  ASSERT_EQ(CodexTestAccess::pendingApprovals(*h.codex, lock), 3u);
  // Answers are given by the card's own id, which differs from the request id the agent sent; the
  // driver has to map one to the other when it writes its answer.
  std::string first = str(a.get("approvals").at(0), "id");
  std::string second = str(a.get("approvals").at(1), "id");

  ASSERT_TRUE(h.codex->Approve(lock, a, first, false, nullptr));
  EXPECT_EQ(str(a, "status"), "approval");  // one card is still open
  // The answer carries the agent's request id 1. It can be read straight away because Approve has
  // written it by the time it returns.
  EXPECT_TRUE(holds(h.written().back(), json(R"({"id":1,"result":{"decision":"decline"}})")));

  // Ends the turn while the second card is still open. After the decline two cards were pending, 2
  // and 3; this removes 2, and the count below must be 1.
  std::string end = R"({"method":"turn/completed","params":{"threadId":"thr","turn":{"id":"t"}}})";
  h.codex->receive(lock, json(end), end);
  EXPECT_EQ(CodexTestAccess::pendingApprovals(*h.codex, lock),
            1u);  // the other conversation's stays
  // Counted after the turn has ended, so that only a write caused by the late answer could change
  // it.
  size_t writes = h.written().size();
  auto late = h.codex->Approve(lock, a, second, true, nullptr);
  // Must stop the test on failure, since reading error() from a result that holds a value is
  // undefined.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message, kCodexCardExpired);
  EXPECT_EQ(h.written().size(), writes);

  // The remaining card can still be answered. As it is the last one open in its conversation, the
  // status returns to running, unlike the first conversation, which stayed in approval with one
  // card left.
  std::string card = str(b.get("approvals").at(0), "id");
  ASSERT_TRUE(h.codex->Approve(lock, b, card, true, nullptr));
  EXPECT_EQ(str(b, "status"), "running");
}

// Computer-use requests are elicitations, so their answer has another shape than a command
// approval: an action of accept or decline in place of a decision. Accepting also sends an empty
// content object, and declining must leave content out.
TEST(CodexReader, ComputerToolAnswersAreAcceptOrDecline) {
  for (bool allow : {true, false}) {
    // Each pass reuses request id 9, so it starts with a fresh driver and no card from the pass
    // before.
    Harness h([](CodexOptions& o) { o.hooks = testHooks(); }, "", "", true);
    Locked lock = h.app->lock();
    Value a = h.conversation(lock, R"({"providerId":"thr","status":"running"})");
    h.codex->receive(lock, json(kComputerRequest), kComputerRequest);
    ASSERT_TRUE(h.codex->Approve(lock, a, str(a.get("approvals").at(0), "id"), allow, nullptr));
    EXPECT_TRUE(
        holds(h.written().back(),
              json(allow ? R"({"id":9,"result":{"action":"accept","content":{}}})"
                         : R"({"id":9,"result":{"action":"decline","content":"<absent>"}})")));
  }
}

// Covers a helper's whole life as a conversation of its own: created by an activity item, linked
// to the message that spawned it, set to idle on completion, then filled with the messages read
// from its thread.
TEST(CodexReader, SubAgentsMirrorIntoAgentConversations) {
  Harness h({}, "", "", true);
  // Set before any line is fed in, as the driver's thread/read is answered from here. The two
  // turns hold a message with text, a reasoning item and a message without text; the last check
  // expects the reasoning to be left out and the missing text to become empty.
  h.replyTo = [](const Value& request) -> Value {
    if (str(request, "method") != "thread/read") return nullptr;
    return json(
        R"({"result":{"thread":{"turns":[{"items":[{"type":"agentMessage","id":"k1","text":"one"},
        {"type":"reasoning","id":"r"}]},{"items":[{"type":"agentMessage","id":"k2"}]}]}}})");
  };
  Value parent;
  {
    Locked lock = h.app->lock();
    // Both messages name "kid", and the later one, s2, is expected as its spawner. "gone" is
    // listed as dropped, so activity on that thread must not create a conversation again.
    parent = h.conversation(lock, R"({"providerId":"thr","cwd":"/w","droppedHelpers":["gone"],
        "messages":[{"id":"s1","agents":["kid"]},{"id":"s2","agents":["x","kid"]}]})");
    // A helper conversation that already has a model, used below to show that a spawn item fills
    // in the link but does not replace the model.
    Value existing =
        h.conversation(lock, R"({"providerId":"old","agentModel":"kept","kind":"agent"})");
    // Feeds one finished activity item for a helper thread through the parent. It uses the
    // enclosing lock by reference, so it can be called only inside this block.
    auto activity = [&](const std::string& thread, const std::string& kind,
                        const std::string& path) {
      std::string line =
          R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"subAgentActivity",
          "agentThreadId":")" +
          thread + R"(","kind":")" + kind + R"(","agentPath":")" + path + R"(","model":"m2"}}})";
      h.codex->receive(lock, json(line), line);
    };
    activity("gone", "started", "a/b");
    // The title is the last part of the path, here "scout". The next call ends its path in a
    // slash, which leaves that part empty and brings in the fallback title.
    activity("kid", "started", "root/helpers/scout");
    activity("blank", "started", "root/");
    Value kid = h.codex->find(lock, Value("kid"));
    EXPECT_TRUE(
        holds(kid, json(R"({"kind":"agent","provider":"codex","title":"scout","status":"running",
        "cwd":"/w","agentModel":"m2","spawnedBy":"s2","messages":[]})")));
    EXPECT_EQ(str(kid, "parentId"), str(parent, "id"));
    EXPECT_EQ(str(h.codex->find(lock, Value("blank")), "title"), "보조 대화");
    EXPECT_TRUE(h.codex->find(lock, Value("gone")).isNull());

    // A spawn item links the conversations that exist; a truthy agentModel stays.
    std::string spawn =
        R"({"method":"item/completed","params":{"threadId":"thr","item":{"type":"collabAgentToolCall",
        "id":"sp","tool":"spawnAgent","receiverThreadIds":["old","kid","none"],"model":"m3"}}})";
    h.codex->receive(lock, json(spawn), spawn);
    // Only conversations that exist are linked. The id "none" has no conversation, yet it stays in
    // the message's agents list, which is kept as the agent sent it.
    EXPECT_TRUE(holds(existing, json(R"({"spawnedBy":"sp","agentModel":"kept"})")));
    EXPECT_TRUE(holds(messageByID(parent, "sp"), json(R"({"agents":["old","kid","none"]})")));
    // The status changes while the line is handled, but the helper's messages arrive later with
    // the reply to thread/read, so they are waited for after the lock is released.
    activity("kid", "completed", "root/helpers/scout");
    EXPECT_EQ(str(kid, "status"), "idle");
  }
  Value kid;
  // The condition is handed the lock on each try, so the test must not be holding it here.
  ASSERT_TRUE(h.until([&](Locked& lock) {
    kid = h.codex->find(lock, Value("kid"));
    return messages(kid).size() == 2;
  }));
  Locked lock = h.app->lock();
  EXPECT_TRUE(holds(kid.get("messages"), json(R"([{"id":"k1","role":"assistant","text":"one"},
      {"id":"k2","role":"assistant","text":""}])")));
  EXPECT_TRUE(
      holds(h.written().back(),
            json(R"({"method":"thread/read","params":{"threadId":"kid","includeTurns":true}})")));
}

// Checks that account notifications leave the reader for the sign-in handler, with or without a
// thread id, and that the handler may take the app lock although the reader was called with it
// held.
TEST(CodexReader, AccountNotificationsGoToTheSignInOnATaskOfTheirOwn) {
  // Guards seen, which the handler fills from another thread while the test polls it. The handler
  // takes the app lock first and this one second; keep that order.
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler is made before the harness has an app, so it captures this variable by reference
  // and reads the pointer only when called.
  App* app = nullptr;  // set before the first notification arrives
  Harness h(
      [&](CodexOptions& o) {
        o.onAccountEvent = [&](const std::string& method, const Value& params) {
          Locked lock = app->lock();  // the handler takes the lock itself
          std::lock_guard g(mu);
          seen.push_back(method + " " + stringify(params));
        };
      },
      "", "", true);
  app = h.app.get();
  {
    Locked lock = h.app->lock();
    // Gives thread "thr" an owner, so the first notification could be taken for that
    // conversation's; it must still go to the account handler.
    h.conversation(lock, R"({"providerId":"thr"})");
    for (std::string line :
         {R"({"method":"account/updated","params":{"threadId":"thr","authMode":"chatgpt"}})",
          R"({"method":"account/login/completed","params":{"success":true}})"}) {
      h.codex->receive(lock, json(line), line);
    }
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(mu);
    return seen.size() == 2;
  }));
  std::lock_guard g(mu);
  // Order is left to the next test, so the two entries are sorted to make the comparison stable;
  // "account/login" comes before "account/updated".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], R"(account/login/completed {"success":true})");
  EXPECT_EQ(seen[1], R"(account/updated {"authMode":"chatgpt","threadId":"thr"})");
}

// A sign-in's completion and the account update after it reach the sign-in in the order
// the agent server sent them.
TEST(CodexReader, AccountNotificationsKeepTheirOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  App* app = nullptr;  // set before the first notification arrives
  Harness h(
      [&](CodexOptions& o) {
        o.onAccountEvent = [&](const std::string& method, const Value& params) {
          Locked lock = app->lock();
          std::lock_guard g(mu);
          seen.push_back(method + " " + stringify(params.get("n")));
        };
      },
      "", "", true);
  app = h.app.get();
  std::vector<std::string> sent;
  {
    // Held over the whole loop, so no handler can finish until all 40 lines are in. The calls pile
    // up, which gives a driver that ran them independently every chance to mix them up.
    Locked lock = h.app->lock();
    for (int n = 0; n < 40; ++n) {
      // Alternates the two methods, so that order has to hold across both kinds and not just
      // within one. The running number makes every entry distinct.
      std::string method = n % 2 == 0 ? "account/login/completed" : "account/updated";
      std::string line =
          R"({"method":")" + method + R"(","params":{"n":)" + std::to_string(n) + "}}";
      h.codex->receive(lock, json(line), line);
      sent.push_back(method + " " + std::to_string(n));
    }
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(mu);
    return seen.size() == sent.size();
  }));
  std::lock_guard g(mu);
  // Compared unsorted, because the sequence itself is what is being tested.
  EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace brevant::codextest
