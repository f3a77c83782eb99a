// Messages between PCs on a server with the conversation flow and fake agents: choosing the
// PC, the outbox, and receiving a message from another PC.
#include "server/remote/pc_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/auth.h"
#include "server/core/texts.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/texts.h"
#include "server/remote/texts.h"
#include "server/workspace/attachments.h"
#include "support/app_parts.h"
#include "support/app_support.h"
#include "support/fake_components.h"
#include "support/flow_support.h"
#include "support/python_child.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

// An App with fake drivers, a real ConversationFlow, and a messenger whose clock, identity, relay
// address and delivery come from the test. pcs and messenger stay null until a test calls start
// with its own known PCs.
class PCMessagesTest : public ::testing::Test {
 protected:
  // The drivers get their App pointer while c and x still own them, before the moves into the app.
  // The attachments come before the flow, which is built on a reference to them.
  PCMessagesTest() : manual(fromMillis(nowMillis())) {
    Config cfg = testing::appConfig(dir);
    cfg.WorkspaceRoot = dir.file("coding");
    EXPECT_TRUE(makeDirs(cfg.WorkspaceRoot));
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    AppOptions o;
    o.publishDelay = 1ms;
    app_ = testing::makeApp(cfg, o);
    auto c = std::make_unique<fakes::FakeDriver>(log, "claude");
    auto x = std::make_unique<fakes::FakeDriver>(log, "codex");
    c->app = x->app = app_.get();
    app_->drivers().add(Provider::Claude, std::move(c));
    app_->drivers().add(Provider::Codex, std::move(x));
    parts_.observe(*app_);
    parts_.attachments = newAttachments(*app_);
    parts_.flow = std::make_unique<ConversationFlow>(*app_, *parts_.attachments, copies, questions,
                                                     testing::fastFlow());
    app_->setAuth(Auth::NewAuth(app_->store(), 4317, ""));
  }
  // The messenger refers to pcs, and its deliver callback runs the flow, so it goes first; the
  // app, on which the others are built, goes last.
  ~PCMessagesTest() override {
    messenger.reset();
    pcs.reset();
    parts_.end();
    app_.reset();
  }
  App& app() { return *app_; }
  ConversationFlow& flow() { return static_cast<ConversationFlow&>(*parts_.flow); }
  Value makeConversation(Locked& lock, const std::string& extra = "{}") {
    Value input = parseObj(extra);
    input.set("provider", "claude");
    return app_->store().Create(lock, input);
  }

  // The messenger on known PCs written to my-computers.json first.
  void start(const std::map<std::string, PairedPC, std::less<>>& known,
             const std::string& relay = "") {
    ASSERT_TRUE(makeDirs(app().cfg().DataDir));
    ASSERT_TRUE(writeFile(joinPath(app().cfg().DataDir, kMyComputersFile), knownPCsText(known)));
    MyPCsOptions o;
    o.relayURL = [relay](Locked&) { return relay; };
    pcs = std::make_unique<MyPCs>(app(), std::move(o));
    PCMessagesOptions m;
    m.clock = &manual;
    m.relayURL = [relay](Locked&) { return relay; };
    m.identity = [this](Locked&) { return std::optional<hostlink::Identity>(identity()); };
    m.connectLimit = 5s;
    // Deliveries are counted before the gate, so a test can see that one has begun while it is
    // still held. The wait runs with the lock released; otherwise a second Receive could not enter
    // until the gate fired.
    m.deliver = [this](Locked& lock, const Value& c, const std::string& text,
                       const std::string& clientId, const Value& from) {
      ++deliveries;
      if (deliverGate) app().unlocked(lock, [&] { deliverGate->wait(); });
      return flow().deliverNow(lock, c, text, clientId, from);
    };
    messenger = std::make_unique<PCMessenger>(app(), *pcs, std::move(m));
  }
  // Made once and kept, so each start uses the same host id and public key. A test can also list
  // this identity as the other PC, which gives that entry a real host id and key.
  hostlink::Identity identity() {
    static const hostlink::Identity made = [] {
      testing::TempDir d;
      return *hostlink::LoadIdentity(d.file("id.json"));
    }();
    return made;
  }
  // A request through the tunnel carrying the token of a computer device (or none).
  net::Request tunnelled(const std::string& token, bool tunnel = true) {
    net::Request r;
    r.method = "POST";
    EXPECT_TRUE(r.setTarget("/api/pc-message"));
    r.host = "tunnel";
    if (!token.empty()) r.header.Add("Cookie", std::string(kDeviceCookie) + "=" + token);
    if (tunnel) r.ctx = fromTunnel(r.ctx);
    return r;
  }
  std::string computer() {
    Locked lock = app().lock();
    return app().auth()->AddComputer(lock, "other").token;
  }
  // A complete message from host-b, with blanks around the name and the text. The fields of extra
  // are set last and replace defaults: {"toSession":"x"} changes just the target.
  Value message(const std::string& id, const std::string& extra = "{}") {
    Value m = Value::object({{"id", id},
                             {"fromHost", "host-b"},
                             {"fromName", " B PC "},
                             {"fromSession", "s-b"},
                             {"fromTitle", "빌드"},
                             {"toSession", ""},
                             {"folder", ""},
                             {"provider", "codex"},
                             {"text", " please build "}});
    Value more = parseObj(extra);
    for (const auto& [k, v] : more.asObject()) m.set(k, v);
    return m;
  }
  Result<Value> receive(const net::Request& r, const Value& m) {
    Locked lock = app().lock();
    return messenger->Receive(lock, r, m);
  }

  testing::TempDir dir;
  fakes::CallLog log;
  fakes::ProgramQuestions questions;
  fakes::TestWorkCopies copies;
  std::unique_ptr<App> app_;
  testing::AppParts parts_;  // the flow and the attachments
  ManualClock manual;
  std::unique_ptr<MyPCs> pcs;
  std::unique_ptr<PCMessenger> messenger;
  // Atomic because a delivery on another thread raises it while the test polls it without the
  // lock.
  std::atomic<int> deliveries{0};
  std::shared_ptr<Signal> deliverGate;
};

// Names match without regard to case or outer blanks, so LAPTOP finds the stored " Laptop". With
// no name given, a single link to a known PC decides, here h2; without one, two known PCs are
// ambiguous, and the refusal lists their names as stored, blank included.
TEST_F(PCMessagesTest, PickingThePC) {
  start({{"h1", PairedPC{"Desk", "k", "t", ""}}, {"h2", PairedPC{" Laptop", "k", "t", ""}}});
  struct Case {
    const char* name;
    std::string links;
    std::string wanted;
    std::string host;  // empty: refused with the message below
    std::string refusal;
  } cases[] = {
      {"case and blanks fold", "{}", "LAPTOP", "h2", ""},
      {"unicode case folding", "{}", "desk", "h1", ""},
      {"one linked known PC", R"({"h2":{"session":"s","name":"Laptop"}})", "", "h2", ""},
      {"no name, two PCs", "{}", "", "", "Name the computer: one of Desk,  Laptop."},
      {"a link to a forgotten PC", R"({"h9":{"session":"s","name":"Old"}})", "old", "",
       "This computer has no connection to \"Old\"" + std::string(kNoConnectionYet)},
  };
  for (const Case& c : cases) {
    Locked lock = app().lock();
    Value conversation = makeConversation(lock);
    conversation.set("pcLinks", parseObj(c.links));
    auto picked = messenger->pickPC(lock, conversation, c.wanted);
    if (c.host.empty()) {
      ASSERT_FALSE(picked) << c.name;
      EXPECT_EQ(picked.error().Message, c.refusal) << c.name;
    } else {
      ASSERT_TRUE(picked) << c.name << ": " << picked.error().Message;
      EXPECT_EQ(picked->host, c.host) << c.name;
    }
  }
  // Full case folding turns ß into ss, so both sides become strasse; lowering letter by letter
  // would leave them different.
  EXPECT_TRUE(sameComputerName("STRASSE", "straße"));
}

TEST_F(PCMessagesTest, NoKnownPCAndAFullOutbox) {
  start({});
  {
    Locked lock = app().lock();
    Value conversation = makeConversation(lock);
    auto none = messenger->send(lock, conversation, "hi", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message, kNoOtherComputer);
  }
  // start assigns pcs before messenger, so the old messenger must be gone first, or it would refer
  // to a destroyed MyPCs.
  messenger.reset();
  pcs.reset();
  start({{"h1", PairedPC{"Desk", "k", "t", ""}}});
  Locked lock = app().lock();
  Value conversation = makeConversation(lock);
  Value box = Value::array();
  // Fills the stored outbox to exactly kOutboxLimit, so the next send is the first beyond it. An
  // id is enough for each entry, as the test only counts them.
  for (size_t i = 0; i < kOutboxLimit; ++i) box.push(Value::object({{"id", std::to_string(i)}}));
  app().store().Data.set("pcOutbox", box);
  auto full = messenger->send(lock, conversation, "hi", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message, kPCOutboxFull);
  EXPECT_EQ(app().store().Data.get("pcOutbox").size(), kOutboxLimit);
}

TEST_F(PCMessagesTest, AnUnreachablePCKeepsItsMessagesForAWeek) {
  // The fake relay is a child process that prints its port on its first line: from "port 8123",
  // substr(5) takes "8123".
  testing::PythonChild relay("fake-relay", {});
  std::string port = relay.line();
  ASSERT_TRUE(port.starts_with("port "));
  start({{identity().HostID(), PairedPC{"Desk", identity().PublicKey(), "t", ""}}},
        "http://127.0.0.1:" + port.substr(5));
  Value conversation;
  {
    Locked lock = app().lock();
    conversation = makeConversation(lock);
    auto sent = messenger->send(lock, conversation, "first", "Desk");
    ASSERT_TRUE(sent) << sent.error().Message;
    EXPECT_NE(sent->find("Sent to \"Desk\""), std::string::npos);
    ASSERT_TRUE(messenger->send(lock, conversation, "second", "Desk"));
  }
  // The block above has released the lock, so tasks that need it can finish before the outbox is
  // counted.
  messenger->joinTasks();
  auto outbox = [&] {
    Locked lock = app().lock();
    return app().store().Data.get("pcOutbox").size();
  };
  // Nobody answers for that host: both messages stay, in order.
  EXPECT_EQ(outbox(), 2u) << [&] {
    Locked lock = app().lock();
    return stringify(app().store().Data.get("pcOutbox")) + stringify(conversation.get("messages"));
  }();
  // The clock has stood still since the sends, so the extra minute takes the first message past
  // seven full days.
  manual.advance(std::chrono::hours(24 * 7) + 1min);
  // The new messenger finds both messages again, because the outbox lives in the store's data and
  // the app stays the same.
  messenger.reset();
  pcs.reset();
  start({{identity().HostID(), PairedPC{"Desk", identity().PublicKey(), "t", ""}}},
        "http://127.0.0.1:" + port.substr(5));
  messenger->SendOutbox();
  // The first is a week old now and goes with a note; the second is not tried in this run.
  EXPECT_EQ(outbox(), 1u);
  Locked lock = app().lock();
  Value last = lastObj(messages(conversation));
  EXPECT_EQ(str(last, "role"), "system");
  EXPECT_EQ(str(last, "text"), "「Desk」" + std::string(kPCOffForAWeek));
}

// A message id is handled once: a repeat gets the first conversation's id back without a second
// delivery. start gets no known PCs, so receiving does not depend on that list.
TEST_F(PCMessagesTest, ReceivingCreatesALinkedConversationOnce) {
  start({});
  std::string token = computer();
  // Only a computer device through the tunnel may deliver.
  struct Refused {
    net::Request r;
    ErrorKind kind;
  } refused[] = {{tunnelled(token, false), ErrorKind::Forbidden},
                 {tunnelled(""), ErrorKind::Forbidden}};
  for (Refused& c : refused) {
    auto r = receive(c.r, message("m0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, c.kind);
  }
  auto bad = receive(tunnelled(token), message("m0", R"({"text":"  "})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, kCheckInput);

  auto first = receive(tunnelled(token), message("m1"));
  ASSERT_TRUE(first) << first.error().Message;
  std::string session = str(*first, "session");
  EXPECT_EQ(str(*first, "title"), "B PC에서 온 일 · 빌드");
  // Answered only once saved: a server killed right after its answer has the message.
  auto saved = readFile(joinPath(app().cfg().DataDir, "state.json"), 64 << 20, true);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("pc:m1"), std::string::npos);
  EXPECT_NE(saved->find(session), std::string::npos);
  auto again = receive(tunnelled(token), message("m1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "session"), session);
  // One delivery in all: neither the three refused m0 messages nor the repeat of m1 got that far.
  EXPECT_EQ(deliveries.load(), 1);
  Locked lock = app().lock();
  Value target = app().store().find(session);
  EXPECT_EQ(str(target, "provider"), "codex");
  EXPECT_EQ(stringify(target.get("pcLinks")), R"({"host-b":{"name":"B PC","session":"s-b"}})");
}

// Sends the same message again around a delivery held at the gate. A count of 1 shows that the
// first Receive is already inside, so the second can enter only after it has begun. Whether the
// second comes before or after the gate opens, the answer must be the same.
TEST_F(PCMessagesTest, ARepeatDuringTheFirstDeliveryAnswersTheSameConversation) {
  start({});
  std::string token = computer();
  deliverGate = std::make_shared<Signal>();
  // Starts as a failure, so the check after the joins cannot pass on an answer that was never set.
  Result<Value> first = fail("not answered");
  std::thread t([&] { first = receive(tunnelled(token), message("m1")); });
  ASSERT_TRUE(testing::eventually([&] { return deliveries.load() == 1; }, 60s));
  Result<Value> second = fail("not answered");
  std::thread u([&] { second = receive(tunnelled(token), message("m1")); });
  deliverGate->fire();
  t.join();
  u.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(str(*first, "session"), str(*second, "session"));
  EXPECT_EQ(deliveries.load(), 1);
  Locked lock = app().lock();
  EXPECT_EQ(app().store().Sessions.size(), 1u);
}

// When the named target is archived or an agent's, the message goes to the conversation already
// linked to the sender's host.
TEST_F(PCMessagesTest, TargetsPassOverArchivedAndAgentConversations) {
  start({});
  std::string token = computer();
  std::string archived, agent, linked;
  {
    Locked lock = app().lock();
    archived = str(makeConversation(lock, R"({"archivedAt":"2026-01-01T00:00:00Z"})"), "id");
    agent = str(makeConversation(lock, R"({"kind":"agent"})"), "id");
    linked =
        str(makeConversation(
                lock, R"({"status":"running","pcLinks":{"host-b":{"session":"s-b","name":"B"}}})"),
            "id");
  }
  // Each message id contains its target, so the second message is not answered as a repeat of the
  // first.
  for (const std::string& to : {archived, agent}) {
    auto r = receive(tunnelled(token), message("to-" + to, R"({"toSession":")" + to + "\"}"));
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(str(*r, "session"), linked);
  }
  // A working conversation gets the message queued; a full queue refuses it.
  Value entries = Value::array();
  {
    Locked lock = app().lock();
    Value target = app().store().find(linked);
    EXPECT_EQ(objs(target, "queue").size(), 2u);
    // The two messages queued above plus these 28 make 30, and the next one is refused.
    for (int i = 0; i < 28; ++i) {
      target.get("queue").push(
          Value::object({{"id", "u" + std::to_string(i)}, {"status", "waiting"}}));
    }
  }
  // This message names no target; the link to host-b alone leads it to the conversation with the
  // full queue.
  auto full = receive(tunnelled(token), message("m-full"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Kind, ErrorKind::Invalid);
  EXPECT_EQ(full.error().Message, kQueueFull);
}

// The folder counts only as the name of an existing folder directly under the root, after outer
// blanks are dropped; otherwise the result is the root itself, not an error. The explicit length 5
// keeps the zero byte inside the string, which would otherwise end at "pr".
TEST(MessageFolder, OnlyAPlainNameThatExistsIsUsed) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("proj")));
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {"proj", dir.file("proj")}, {" proj ", dir.file("proj")},
      {"missing", dir.path()},    {"..", dir.path()},
      {".", dir.path()},          {"", dir.path()},
      {"a/proj", dir.path()},     {"a\\b", dir.path()},
      {"c:proj", dir.path()},     {std::string("pr\0oj", 5), dir.path()},
      {"pro\nj", dir.path()},
  };
  for (const Case& c : cases) EXPECT_EQ(messageFolder(dir.path(), c.folder), c.want) << c.folder;
}

}  // namespace
}  // namespace brevant
