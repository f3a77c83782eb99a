// The conversation rows through the front door with the real flow and attachments behind
// them and a scripted driver: what a paired page does from creating a conversation to
// reading back an image it attached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/core/texts.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/texts.h"
#include "server/workspace/attachments.h"
#include "support/app_test_access.h"
#include "support/fake_components.h"
#include "support/flow_support.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// The smallest PNG head the sniffing accepts, followed by a little data.
std::string png() { return std::string("\x89PNG\r\n\x1a\n", 8) + "picture-bytes"; }

// Routes with the real attachments and conversation flow placed in them. Only the agent is
// scripted, and every request made here carries the admin device's token.
struct Workbench : Routes {
  Workbench() {
    auto c = std::make_unique<fakes::FakeDriver>(log, "claude");
    app->drivers().add(Provider::Claude, std::move(c));
    // The attachments come first because the flow is built on a reference to them.
    placed.attachments = newAttachments(*app);
    auto flow = newFlow(*app, *placed.attachments, workCopies, questions);
    useFlow(*flow);
    // Moving the pointer does not move the flow itself, so the reference handed to useFlow just
    // before stays good.
    placed.flow = std::move(flow);
    token = admin();
  }
  Answer post(const std::string& target, const std::string& json) {
    return call("POST", target, {.token = token, .body = json});
  }
  // An upload: the raw bytes as the body, the name in the query.
  Answer upload(const std::string& id, const std::string& name, const std::string& bytes) {
    net::Request r;
    // The name goes into the target as it is, so callers pass it percent-encoded: it%27s.png
    // stands for it's.png.
    EXPECT_TRUE(r.setTarget("/api/sessions/" + id + "/attachments?name=" + name));
    r.method = "POST";
    r.host = std::string(kHost);
    r.header.Add("Host", r.host);
    r.header.Add("Origin", std::string(kOrigin));
    r.header.Add("Cookie", std::string(kDeviceCookie) + "=" + token);
    // The declared type is the same for every upload, so a more exact type in the answer cannot
    // have come from this header.
    r.header.Add("Content-Type", "application/octet-stream");
    r.remoteAddr = "127.0.0.1:50000";
    r.body = std::make_shared<net::StringBody>(bytes);
    Recorder w;
    door->ServeHTTP(w, r);
    return Answer{w.status, parseObj(w.body), w.headers, w.body};
  }

  fakes::CallLog log;
  std::string token;
};

TEST(ConversationRoutes, APairedPageCreatesRenamesArchivesRestoresAndAttaches) {
  Workbench t;
  Answer made = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(made.json, "id");
  const std::string path = "/api/sessions/" + id;

  EXPECT_EQ(t.post(path + "/rename", R"({"title":"계획 세우기"})").status, 200);
  EXPECT_EQ(t.post(path + "/archive", "{}").status, 200);
  Answer archived = t.call("GET", path, {.token = t.token});
  EXPECT_EQ(str(archived.json, "title"), "계획 세우기");
  // Archiving shows as a filled archivedAt on the record. The title set before it is still there,
  // Korean text included.
  EXPECT_FALSE(str(archived.json, "archivedAt").empty());
  Answer refused = t.post(path + "/messages", R"({"text":"hi"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json, "error"), "보관한 대화는 먼저 복원해 주세요.");
  EXPECT_EQ(t.post(path + "/restore", "{}").status, 200);
  // Restoring removes the field altogether and does not leave it empty.
  EXPECT_FALSE(t.call("GET", path, {.token = t.token}).json.contains("archivedAt"));

  Answer stored = t.upload(id, "it%27s.png", png());
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(stored.json.get("image"), Value(true));
  EXPECT_EQ(str(stored.json, "mime"), "image/png");
  // The page gets an id to ask for the file with, and no path on the server's disk.
  EXPECT_FALSE(stored.json.contains("path"));

  Answer back = t.call("GET", path + "/attachments/" + str(stored.json, "id"), {.token = t.token});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, png());
  EXPECT_EQ(back.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(back.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(back.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  // An image is shown inline. The apostrophe separates the parts of the filename* value, so the
  // one in the name has to come back as %27.
  EXPECT_EQ(back.headers.Get("Content-Disposition"), "inline; filename*=UTF-8''it%27s.png");
}

// A creation that fails in an agent's or the system's own words reaches the page behind a
// lead in the user's language, with its status; the server's own refusals pass unchanged.
TEST(ConversationRoutes, AFailedCreationIsToldInTheUsersLanguage) {
  struct Case {
    const char* op;
    Problem error;
    int status;
    std::string message;
  } cases[] = {
      {"Create",
       {ErrorKind::Internal, "write to child: Broken pipe", ""},
       500,
       std::string(kConversationNotMade) + "write to child: Broken pipe"},
      {"Catalog",
       {ErrorKind::Invalid, "initialize refused", ""},
       400,
       std::string(kConversationNotMade) + "initialize refused"},
      {"Catalog",
       {ErrorKind::Invalid, std::string(kStatusUnreadable), ""},
       400,
       std::string(kStatusUnreadable)},
  };
  for (const Case& c : cases) {
    // Each case gets its own bench, so the empty store checked at the end speaks for this creation
    // alone.
    Workbench t;
    auto* driver = static_cast<fakes::FakeDriver*>(t.app->drivers().get(Provider::Claude));
    // The named driver operation fails with the problem below. The cases cover a failure in Create
    // and one in Catalog, and the status follows the kind of error: Internal gives 500, Invalid
    // gives 400.
    driver->outcome[c.op] = fakes::FakeDriver::Outcome::Error;
    driver->error = c.error;
    Answer a = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
    EXPECT_EQ(a.status, c.status) << c.message;
    EXPECT_EQ(a.json, Value::object({{"error", c.message}}));
    Locked lock = t.app->lock();
    EXPECT_EQ(t.app->store().Sessions.size(), 0u) << "nothing is left behind";
  }
}

TEST(ConversationRoutes, AttachmentRefusals) {
  Workbench t;
  Answer made = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  const std::string id = str(made.json, "id");
  Value helper;
  {
    Locked lock = t.app->lock();
    // This conversation exists and hangs under the first one, so its refusal comes from its kind
    // and is a 400, unlike the 404 of an unknown id.
    helper = t.app->store().Create(lock, Value::object({{"kind", "agent"}, {"parentId", id}}));
  }
  struct Case {
    std::string name;
    std::string conversation;
    std::string fileName;
    int status;
    std::string error;
  };
  // The names are judged after decoding: ..%2F..%2Fescape.txt is ../../escape.txt, and
  // %2Fetc%2Fpasswd is /etc/passwd. An empty name has a message of its own.
  const Case cases[] = {
      {"a name climbing out of its folder", id, "..%2F..%2Fescape.txt", 400,
       "지원하지 않는 파일 이름입니다."},
      {"an absolute name", id, "%2Fetc%2Fpasswd", 400, "지원하지 않는 파일 이름입니다."},
      {"no name", id, "", 400, "파일 이름을 확인해 주세요."},
      {"an agent conversation", str(helper, "id"), "a.txt", 400, "원래 대화에 첨부해 주세요."},
      {"an unknown conversation", "0abc", "a.txt", 404, "대화를 찾을 수 없습니다."},
  };
  for (const Case& c : cases) {
    Answer a = t.upload(c.conversation, c.fileName, "data");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(str(a.json, "error"), c.error) << c.name;
  }

  // A plain file downloads as an attachment; an unknown id and a GET without an id fail.
  Answer text = t.upload(id, "notes.txt", "plain words");
  ASSERT_EQ(text.status, 201);
  Answer back = t.call("GET", "/api/sessions/" + id + "/attachments/" + str(text.json, "id"),
                       {.token = t.token});
  EXPECT_EQ(back.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''notes.txt");
  EXPECT_EQ(back.headers.Get("Content-Type"), "application/octet-stream");
  // The id 0123 was never handed out. The conversation is found, so the answer is a 400 about the
  // file and not a 404.
  Answer missing = t.call("GET", "/api/sessions/" + id + "/attachments/0123", {.token = t.token});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(str(missing.json, "error"), "첨부 파일을 찾을 수 없습니다. 다시 첨부해 주세요.");
  Answer bare = t.call("GET", "/api/sessions/" + id + "/attachments", {.token = t.token});
  EXPECT_EQ(str(bare.json, "error"), "지원하지 않는 첨부 요청입니다.");
}

TEST(ConversationRoutes, DeletingAConversationRemovesItsUploads) {
  Workbench t;
  Answer made = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace + R"("})");
  const std::string id = str(made.json, "id");
  ASSERT_EQ(t.upload(id, "a.txt", "x").status, 201);
  std::string folder = t.dir.file("data/uploads/" + id);
  struct stat st;
  // The folder has to exist first, or its absence after the deletion would prove nothing.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(t.post("/api/sessions/" + id + "/delete", "{}").status, 200);
  // Checked right after the answer, without waiting: the folder is gone from its usual name by the
  // time the page hears of the deletion.
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(t.call("GET", "/api/sessions/" + id, {.token = t.token}).status, 404);
}

// The rows of the page: send, queue two while the agent works, stop; the queue follows in
// order once the turn has ended.
TEST(Queue, ThroughTheConversationRows) {
  Routes r;
  fakes::CallLog log;
  auto c = std::make_unique<fakes::FakeDriver>(log, "claude");
  // The driver's ownership moves to the application on the next line. This pointer keeps it within
  // reach for setting hooks and reading its calls.
  fakes::FakeDriver* claude = c.get();
  r.app->drivers().add(Provider::Claude, std::move(c));
  // The flow is built directly, not through newFlow, so that it can be given the test timings of
  // fastFlow().
  auto flow = std::make_unique<ConversationFlow>(*r.app, *r.placed.attachments, r.workCopies,
                                                 r.questions, testing::fastFlow());
  r.useFlow(*flow);
  r.placed.flow = std::move(flow);
  // The flow's tasks end while the rest of the application still exists.
  struct FlowFirst {
    testing::AppParts& placed;
    ~FlowFirst() { placed.take(placed.flow).reset(); }
  } flowFirst{r.placed};
  // Stopping sets the conversation idle, as the end of a turn would. Send has no such hook yet, so
  // the first message leaves the conversation at work and the next ones meet a busy agent.
  claude->during["Stop"] = [](Locked&, const Value& conversation) {
    conversation.set("status", "idle");
  };
  std::string token = r.admin();
  auto post = [&](const std::string& target, const std::string& body) {
    return r.call("POST", target, {.token = token, .body = body});
  };
  Answer made = post("/api/sessions", R"({"provider":"claude","cwd":")" + r.workspace + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/api/sessions/" + str(made.json, "id");

  Answer sent = post(path + "/messages", R"({"text":"first","clientId":"c1"})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json.get("ok"), Value(true));
  // Without a mode a message to a working agent is refused. It is not queued on the quiet, as the
  // missing c2 at the end shows.
  Answer busy = post(path + "/messages", R"({"text":"x","clientId":"c2"})");
  EXPECT_EQ(str(busy.json, "error"), "작업 중에는 지금 보내기 또는 대기열을 사용해 주세요.");
  EXPECT_EQ(post(path + "/messages", R"({"text":"second","clientId":"c3","mode":"queue"})").status,
            200);
  EXPECT_EQ(post(path + "/messages", R"({"text":"third","clientId":"c4","mode":"queue"})").status,
            200);
  // An id that is not in the queue gets the same answer as an entry that can no longer be sent
  // now.
  Answer missing = post(path + "/queue", R"({"action":"now","id":"nope"})");
  EXPECT_EQ(str(missing.json, "error"), "이미 처리 중이거나 확인이 필요한 메시지입니다.");

  // Stop pauses the queue; the user resumes it and the two entries go one after the other.
  EXPECT_EQ(post(path + "/stop", "{}").status, 200);
  Value conversation;
  {
    Locked lock = r.app->lock();
    // The value refers to the stored record and is no snapshot: the last check reads through it
    // again and sees the messages added after this point.
    conversation = r.app->store().find(str(made.json, "id"));
    EXPECT_EQ(conversation.get("queuePaused"), Value(true));
    // From here on each turn ends as soon as it is sent, which lets the queue move on to its next
    // entry. The hook is set under the lock and before the resume, or the second message would
    // leave the conversation at work and hold back the third.
    claude->during["Send"] = [](Locked&, const Value& c2) { c2.set("status", "idle"); };
  }
  EXPECT_EQ(post(path + "/queue", R"({"action":"resume"})").status, 200);
  // Three sends are the first message and the two queued ones. The queue goes on after the resume
  // has been answered, so the test waits for the count.
  ASSERT_TRUE(testing::eventually([&] { return log.count("claude.Send") == 3; }));
  {
    Locked lock = r.app->lock();
    r.placed.flow->Close(lock);
  }
  std::vector<std::string> texts;
  for (const auto& call : claude->calls) {
    if (call.op == "Send") texts.push_back(call.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  Locked lock = r.app->lock();
  // The messages stand in the order they were sent, and the refused c2 left none behind.
  EXPECT_EQ(testing::field(messages(conversation), "clientId"),
            (std::vector<std::string>{"c1", "c3", "c4"}));
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

// A flow whose plan actions record what the plan route hands them: the start runs its target
// part in the conversation named by `target` (the conversation itself when empty).
struct PlanFlow : FlowActions {
  explicit PlanFlow(App& a) : app(a) {}
  // Notes first whether the conversation is already held, then asks for permission, then hands the
  // target's part to the runner. The runner belongs to the route and decides whether that part
  // runs at all, which is how a busy target can refuse it.
  Result<Value> startPlan(Locked& lock, const Value& conversation, const Value& body,
                          const Authorize& authorize, const TargetRunner& runner) override {
    // Read before anything else, so true means that the route took hold of the conversation before
    // calling the flow.
    heldSelf = app.busyConversation(lock, str(conversation, "id"));
    if (auto r = authorize(); !r) return std::unexpected(r.error());
    Value runsIt = target.empty() ? conversation : app.store().find(target);
    // The part refers to local variables of this call, so the runner has to run it before
    // returning.
    return runner(runsIt, [&](const Authorize& targetAuthorize) -> Result<Value> {
      heldTarget = app.busyConversation(lock, str(runsIt, "id"));
      // The target's part has a permission check of its own, separate from the one passed for the
      // whole start.
      if (auto r = targetAuthorize(); !r) return std::unexpected(r.error());
      return Value::object({{"sessionId", str(runsIt, "id")}, {"planId", body.get("planId")}});
    });
  }
  // Hands back the result of the permission check, so this action succeeds exactly when the check
  // does. It carries no value for the route to answer with.
  Result<> revisePlan(Locked& lock, const Value& conversation, const Value& id,
                      const Authorize& authorize) override {
    heldSelf = app.busyConversation(lock, str(conversation, "id"));
    planId = id;
    return authorize();
  }
  App& app;
  std::string target;
  // Neither flag is cleared between calls, so a test that makes several requests has to reset the
  // one it looks at.
  bool heldSelf = false;
  bool heldTarget = false;
  Value planId;
};

TEST(PlanRoutes, RunUnderTheConversationsGuardsAndTheTargetsOwn) {
  Routes t;
  std::string token = t.admin();
  PlanFlow flow(*t.app);
  t.useFlow(flow);
  std::string id, child;
  {
    Locked lock = t.app->lock();
    id = str(t.app->store().Create(lock, Value::object({{"provider", "claude"}})), "id");
    child = str(t.app->store().Create(lock, Value::object({{"parentId", id}})), "id");
  }
  auto post = [&](const std::string& action, const std::string& body) {
    return t.call("POST", "/api/sessions/" + id + "/plan/" + action,
                  {.token = token, .body = body});
  };

  Answer revised = post("revise", R"({"planId":"p1"})");
  EXPECT_EQ(revised.status, 200) << revised.body;
  // The flow returned no value, so the route names the conversation in the answer by itself.
  EXPECT_EQ(revised.json, Value::object({{"sessionId", id}}));
  EXPECT_EQ(flow.planId, Value("p1"));
  EXPECT_TRUE(flow.heldSelf);

  Answer here = post("start", R"({"planId":"p1"})");
  EXPECT_EQ(here.status, 200) << here.body;
  EXPECT_EQ(str(here.json, "sessionId"), id);
  // Here the target is the conversation itself, which the route holds already. The runner must not
  // mistake that hold for another action, or the start would be refused with 409.
  EXPECT_TRUE(flow.heldTarget);

  flow.target = child;
  // Reset so that a true below comes from the start in the child and not from the one before.
  flow.heldTarget = false;
  Answer there = post("start", R"({"planId":"p1"})");
  EXPECT_EQ(there.status, 200) << there.body;
  EXPECT_EQ(str(there.json, "sessionId"), child);
  EXPECT_TRUE(flow.heldTarget);

  // A busy child refuses the target's part; a busy conversation refuses the whole start.
  {
    Locked lock = t.app->lock();
    // Puts the child among the busy conversations, as an action under way would. The parent stays
    // free, so only the target's part can be refused.
    AppTestAccess::busy(*t.app).insert(child);
  }
  EXPECT_EQ(post("start", R"({"planId":"p1"})").status, 409);
  {
    Locked lock = t.app->lock();
    // The child is freed, so the next two refusals can only come from the conversation itself.
    AppTestAccess::busy(*t.app).erase(child);
    AppTestAccess::busy(*t.app).insert(id);
  }
  EXPECT_EQ(post("start", R"({"planId":"p1"})").status, 409);
  EXPECT_EQ(post("revise", R"({"planId":"p1"})").status, 409);
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

// A conversation made through the row, with what a clear carries over set on its record and
// one exchange in it.
struct ClearBench : Workbench {
  // The conversation is made through the row so that the driver has made one session for it, which
  // counts as one Create. Tests that count driver operations have to include it.
  ClearBench() {
    Answer made = post("/api/sessions",
                       R"({"provider":"claude","cwd":")" + workspace + R"(","title":"Plans"})");
    EXPECT_EQ(made.status, 201) << made.body;
    id = str(made.json, "id");
    // Taken only after the request has been answered, since handling a request needs the
    // application's lock as well.
    Locked lock = app->lock();
    // The fields are merged into the record: those named here are set, while the title, folder and
    // provider from the creation stay.
    assign(app->store().find(id), parseObj(R"({
      "settings": {"model": "m1", "permission": "edit"}, "connectorsOff": ["alpha"],
      "sectionId": "s1", "messages": [{"id": "u1", "role": "user", "text": "hi"},
                                      {"id": "a1", "role": "assistant", "text": "hello"}]})"));
  }
  Answer send(const std::string& conversation, const std::string& json) {
    return post("/api/sessions/" + conversation + "/messages", json);
  }
  // Reads the conversation through its row, so tests see what a page would see. A deleted or
  // unknown conversation gives the error object here, since the status is dropped.
  Value record(const std::string& conversation) {
    return call("GET", "/api/sessions/" + conversation, {.token = token}).json;
  }
  fakes::FakeDriver& driver() {
    return *static_cast<fakes::FakeDriver*>(app->drivers().get(Provider::Claude));
  }
  // The driver operations made for the conversation, in order.
  std::vector<std::string> ops(const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& c : driver().calls) {
      if (c.conversationId == conversation) out.push_back(c.op);
    }
    return out;
  }
  size_t count() {
    Locked lock = app->lock();
    return app->store().Sessions.size();
  }

  std::string id;
};

TEST(ClearRoute, AClearAnswersTheFreshConversationAndArchivesTheOldFamily) {
  ClearBench t;
  Answer child = t.post("/api/sessions", R"({"provider":"claude","cwd":")" + t.workspace +
                                             R"(","parentId":")" + t.id + "\"}");
  ASSERT_EQ(child.status, 201) << child.body;

  // The line breaks and spaces around the command do not count, so this text is taken as /clear.
  Answer cleared = t.send(t.id, R"({"text":"\n  /clear \n","clientId":"c-1"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const std::string fresh = str(cleared.json, "sessionId");
  // The expected value is built from the answer's own id, so this checks that there are no other
  // fields. The next check shows that the id is a new one.
  EXPECT_EQ(cleared.json, Value::object({{"cleared", true}, {"sessionId", fresh}}));
  ASSERT_NE(fresh, t.id);

  Value made = t.record(fresh);
  EXPECT_EQ(str(made, "clearedFrom"), t.id);
  EXPECT_EQ(str(made, "title"), "Plans");
  EXPECT_EQ(str(made, "cwd"), t.workspace);
  EXPECT_EQ(str(made, "provider"), "claude");
  EXPECT_EQ(stringify(made.get("settings")), R"({"model":"m1","permission":"edit"})");
  EXPECT_EQ(stringify(made.get("connectorsOff")), R"(["alpha"])");
  EXPECT_EQ(str(made, "sectionId"), "s1");
  // Settings, connectors and section are carried over, but the exchange is not: the fresh
  // conversation starts without messages.
  EXPECT_TRUE(objs(made, "messages").empty());
  EXPECT_FALSE(made.contains("parentId"));

  Value old = t.record(t.id);
  EXPECT_EQ(objs(old, "messages").size(), 2u);
  EXPECT_FALSE(str(old, "archivedAt").empty());
  // The child is archived along with its parent, under the same batch, though the command named
  // only the parent.
  EXPECT_EQ(str(t.record(str(child.json, "id")), "archiveBatch"), str(old, "archiveBatch"));

  // The fresh conversation's first message goes to a session of its own, made by the clear;
  // nothing resumes or forks the old one.
  EXPECT_EQ(t.send(fresh, R"({"text":"again","clientId":"c-2"})").json,
            Value::object({{"ok", true}}));
  EXPECT_EQ(t.ops(fresh), (std::vector<std::string>{"Create", "Send"}));
  // The agent's side is fresh as well: the new conversation has a session id other than the old
  // one's.
  EXPECT_NE(str(t.record(fresh), "providerId"), str(old, "providerId"));

  // One restore brings the family back.
  EXPECT_EQ(t.post("/api/sessions/" + t.id + "/restore", "{}").status, 200);
  EXPECT_FALSE(t.record(t.id).contains("archivedAt"));
  EXPECT_FALSE(t.record(str(child.json, "id")).contains("archivedAt"));
}

// What the messages row answers to a clear command, or to a message that only looks like one,
// by the state of the conversation.
TEST(ClearRoute, AnswersByTheConversationAndTheInput) {
  struct Case {
    const char* name;
    const char* patch;  // merged into the conversation's record
    bool busy;  // another action holds the conversation
    const char* input;  // "ATTACHMENT" stands for the id of an uploaded file
    int status;
    std::string answer;  // "SELF" stands for the conversation's own id
  };
  // A running turn and another action in progress get the same refusal, with 400, where the plan
  // rows answer 409 to a busy conversation.
  const std::string refusal = R"({"error":")" + std::string(kClearBusy) + "\"}";
  // The commands /clear, /new and /reset all lead to a clear, but only in lower case, as the whole
  // text and without attachments. Otherwise the text goes to the agent as a message and the answer
  // is a plain ok. With nothing to clear, the conversation answers with its own id and stays in
  // use.
  const Case cases[] = {
      {"nothing to clear", R"({"messages": []})", false, R"({"text":"/new"})", 200,
       R"({"cleared":true,"sessionId":"SELF"})"},
      {"running", R"({"status": "running"})", false, R"({"text":"/reset"})", 400, refusal},
      {"busy with another action", "{}", true, R"({"text":"/clear"})", 400, refusal},
      {"archived", R"({"archivedAt": "2026-01-01T00:00:00.000Z"})", false, R"({"text":"/clear"})",
       400, R"({"error":")" + std::string(kArchivedRefusal) + "\"}"},
      {"a helper conversation", R"({"kind": "agent"})", false, R"({"text":"/clear"})", 400,
       R"({"error":")" + std::string(kHelperOnlyRename) + "\"}"},
      {"capital letters", "{}", false, R"({"text":"/Clear","clientId":"c-1"})", 200,
       R"({"ok":true})"},
      {"more text", "{}", false, R"({"text":"/clear the cache","clientId":"c-1"})", 200,
       R"({"ok":true})"},
      {"an attachment", "{}", false,
       R"({"text":"/clear","clientId":"c-1","attachments":["ATTACHMENT"]})", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    ClearBench t;
    // Uploaded in every case and before the patch, while the conversation is still an ordinary one
    // that accepts files.
    Answer uploaded = t.upload(t.id, "notes.txt", "words");
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    std::string input = c.input;
    // ATTACHMENT has 10 letters, the length replaced below, and SELF has 4 further down.
    if (size_t at = input.find("ATTACHMENT"); at != std::string::npos) {
      input.replace(at, 10, str(uploaded.json, "id"));
    }
    {
      Locked lock = t.app->lock();
      assign(t.app->store().find(t.id), parseObj(c.patch));
      if (c.busy) AppTestAccess::busy(*t.app).insert(t.id);
    }
    // Counted after the setup, so that any conversation added later comes from the input.
    const size_t before = t.count();
    Answer a = t.send(t.id, input);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    std::string expected = c.answer;
    if (size_t at = expected.find("SELF"); at != std::string::npos) {
      expected.replace(at, 4, t.id);
    }
    EXPECT_EQ(a.body, expected) << c.name;
    EXPECT_EQ(t.count(), before) << c.name << ": no fresh conversation";
    // The one Create is the bench's own. Messages passed on to the agent use the session it made.
    EXPECT_EQ(t.driver().count("Create"), 1u) << c.name << ": only the first conversation's";
    EXPECT_FALSE(t.record(t.id).contains("archiveBatch")) << c.name;
  }
}

// Copied messages own their files: a fork's and a restarted child's attachments still
// download once the conversation they came from is deleted and its folder is gone.
TEST(ConversationRoutes, CopiedAttachmentsOutliveTheirSource) {
  ClearBench t;
  // Every turn ends at once, so the conversation is idle again for the fork and restart.
  t.driver().during["Send"] = [](Locked&, const Value& c) { c.set("status", "idle"); };
  {
    Locked lock = t.app->lock();
    // The two seeded messages are removed, so the message with the attachment is the first and
    // only one, and the copies can be checked by their first message too.
    t.app->store().find(t.id).set("messages", Value::array());
  }
  Answer file = t.upload(t.id, "plan.png", png());
  ASSERT_EQ(file.status, 201) << file.body;
  const std::string attachment = str(file.json, "id");
  const std::string path = "/api/sessions/" + t.id;
  Answer sent =
      t.send(t.id, R"({"text":"look","clientId":"c-1","attachments":[")" + attachment + "\"]}");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::vector<Value> list = objs(t.record(t.id), "messages");
  ASSERT_EQ(list.size(), 1u);

  Answer fork = t.post(path + "/fork", "{}");
  ASSERT_EQ(fork.status, 200) << fork.body;
  // The restart names the message to begin again from and sends a new text. No attachments are
  // named, yet the copy is expected to have the file.
  Answer restart = t.post(path + "/restart", R"({"messageId":")" + str(list[0], "id") +
                                                 R"(","text":"look again","clientId":"r-1"})");
  ASSERT_EQ(restart.status, 200) << restart.body;
  const std::string copies[] = {str(fork.json, "sessionId"), str(restart.json, "sessionId")};

  // The restarted child is handed up rather than deleted with its parent.
  ASSERT_EQ(t.post(path + "/delete", R"({"keepChildren":true})").status, 200);
  ASSERT_EQ(t.call("GET", path, {.token = t.token}).status, 404);
  const std::string uploads = t.dir.file("data/uploads");
  // The folder is removed in the background after the answer. A name starting with .removed- still
  // counts as left over, so the wait ends only when the files themselves are gone and cannot serve
  // the copies.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const std::string& name : testing::listNames(uploads)) {
          if (name == t.id || name.starts_with(".removed-")) return false;
        }
        return true;
      },
      30s))
      << "the source's folder is removed";

  for (const std::string& copy : copies) {
    ASSERT_FALSE(copy.empty());
    std::vector<Value> copied = objs(t.record(copy), "messages");
    ASSERT_FALSE(copied.empty()) << copy;
    std::vector<Value> shown = objs(copied[0], "attachments");
    ASSERT_EQ(shown.size(), 1u) << copy;
    // A copied attachment keeps its id. The conversation in the path tells the copies apart, so
    // the same id is asked for under each of them.
    EXPECT_EQ(str(shown[0], "id"), attachment);
    Answer back =
        t.call("GET", "/api/sessions/" + copy + "/attachments/" + attachment, {.token = t.token});
    EXPECT_EQ(back.status, 200) << copy << ": " << back.body;
    EXPECT_EQ(back.body, png()) << copy;
  }
}

// A device revoked while the agent makes the fresh session: the clear answers as the device
// check does, and neither a fresh conversation nor an archived old one remains.
TEST(ClearRoute, ADeviceRevokedDuringTheAgentStepLeavesNothingBehind) {
  ClearBench t;
  const std::string phone = t.phone(t.token);
  const std::string phoneId = t.idOf(phone);
  // The hook runs in the middle of the request, after the phone has been let in. It is set after
  // the bench has made its conversation, so only the clear's Create triggers it.
  t.driver().during["Create"] = [&](Locked& lock, const Value&) {
    t.app->auth()->removeDevice(lock, phoneId);
  };
  const size_t before = t.count();
  Answer a = t.call("POST", "/api/sessions/" + t.id + "/messages",
                    {.token = phone, .body = R"({"text":"/clear"})"});
  EXPECT_EQ(a.status, 401) << a.body;
  // One Create is the bench's and one the clear's. The second shows that the request got as far as
  // the agent and was refused afterwards, not at the door.
  EXPECT_EQ(t.driver().count("Create"), 2u) << "the fresh session was asked for";
  EXPECT_EQ(t.count(), before);
  Locked lock = t.app->lock();
  for (const Value& c : t.app->store().Sessions) {
    // No record points back to a cleared conversation, and none is archived, so the old one can be
    // used as before.
    EXPECT_FALSE(c.contains("clearedFrom"));
    EXPECT_FALSE(c.contains("archivedAt"));
  }
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// A compare is started with 201 and chosen through the conversation's "compare" action, where
// an action that is no text counts as the empty one.
TEST(CompareRoutes, StartWith201AndChooseThroughTheConversationAction) {
  Workbench t;
  // A compare runs the same request with two agents, so a second scripted driver is added. It
  // writes to the same log as the first.
  auto x = std::make_unique<fakes::FakeDriver>(t.log, "codex");
  t.app->drivers().add(Provider::Codex, std::move(x));
  {
    Locked lock = t.app->lock();
    // Both accounts are marked as connected, so that neither side can be refused for a missing
    // sign-in.
    t.app->accounts() =
        parseObj(R"({"claude": {"connected": true}, "codex": {"connected": true}})");
  }
  Answer refused =
      t.post("/api/compare", R"({"text":"Plan it","mode":"Build","cwd":")" + t.workspace + "\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json, "error"), "비교 방식을 확인해 주세요.");

  // The same request without a mode is accepted, so the refusal above was about the mode alone.
  Answer made = t.post("/api/compare", R"({"text":"Plan it","cwd":")" + t.workspace + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  Value ids = made.json.get("ids");
  // One conversation for each agent, Claude's first. Its title is the text followed by a middle
  // dot and the agent's name, which tells the two apart.
  ASSERT_TRUE(ids.isArray() && ids.size() == 2) << made.body;
  const std::string claude = ids.at(0).asString();
  EXPECT_EQ(str(t.call("GET", "/api/sessions/" + claude, {.token = t.token}).json, "title"),
            "Plan it \u00b7 Claude");

  // The number 5 is no text and so counts as the empty action, which chooses this conversation.
  Answer chosen = t.post("/api/sessions/" + claude + "/compare", R"({"action": 5})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json, Value::object({{"ok", true}}));
  Answer kept = t.call("GET", "/api/sessions/" + claude, {.token = t.token});
  // Once chosen, the conversation loses the agent's name from its title and its compare field, and
  // is an ordinary conversation again.
  EXPECT_EQ(str(kept.json, "title"), "Plan it");
  EXPECT_FALSE(kept.json.contains("compare"));
}

}  // namespace
}  // namespace brevant
