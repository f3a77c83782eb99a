#include "server/core/feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/core/auth.h"
#include "support/app_support.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr auto kDeadline = 10s;

// The document a text holds; null when it is no JSON.
Value document(const std::string& text) {
  Result<Value> parsed = parse(text);
  return parsed ? *parsed : Value();
}

// ---- an in-memory socket ----

// The page's end of a feed held in memory. Writes can be held back (a page that does not
// read) or refused (a connection that broke); both honour the stop token as a real
// transport must.
class FakeSocket : public Socket {
 public:
  SocketResult<> Close(int code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    closes_.emplace_back(code, std::string(reason));
    ended_ = true;
    cv_.notify_all();
    return {};
  }

  SocketResult<std::string> Read(std::stop_token ctx) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx, [this] { return !inbox_.empty() || ended_; });
    if (!inbox_.empty()) {
      std::string text = std::move(inbox_.front());
      inbox_.pop_front();
      return text;
    }
    if (ended_) return std::unexpected(SocketError::close(1000, ""));
    return std::unexpected(SocketError::cancelled());
  }

  SocketResult<> Write(std::stop_token ctx, std::string_view text) override {
    std::unique_lock lock(mu_);
    ++writesStarted_;
    cv_.notify_all();
    cv_.wait(lock, ctx, [this] { return !held_; });
    if (held_) return std::unexpected(SocketError::cancelled());
    if (broken_) return std::unexpected(SocketError::failure("broken pipe"));
    written_.emplace_back(text);
    cv_.notify_all();
    return {};
  }

  // A message in parts is taken part by part, as a websocket sends its frames; a socket
  // broken meanwhile fails it half-way. Once whole it is written as any other.
  SocketResult<> WriteParts(std::stop_token ctx,
                            const std::function<bool(std::string& out)>& part) override {
    std::string text, next;
    size_t parts = 0;
    while (part(next)) {
      text += next;
      std::lock_guard lock(mu_);
      if (++parts > 1 && breakMidMessage_) broken_ = true;
      if (broken_) return std::unexpected(SocketError::failure("broken pipe"));
    }
    {
      std::lock_guard lock(mu_);
      partCounts_.push_back(parts);
    }
    return Write(ctx, text);
  }

  // ---- the test's side ----
  void pageSends(std::string text) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(text));
    cv_.notify_all();
  }
  void hangUp() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void holdWrites() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void releaseWrites() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void breakWrites() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  // Breaks the connection once a message in parts has sent its first part.
  void breakMidMessage() {
    std::lock_guard lock(mu_);
    breakMidMessage_ = true;
  }
  // Waits until pred (called with the socket's lock held) holds; false on time-out.
  bool waitUntil(const std::function<bool(FakeSocket&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return pred(*this); });
  }
  bool waitWritten(size_t n) {
    return waitUntil([n](FakeSocket& s) { return s.written_.size() >= n; });
  }
  bool waitClosed() {
    return waitUntil([](FakeSocket& s) { return !s.closes_.empty(); });
  }
  bool waitWriting(int n) {
    return waitUntil([n](FakeSocket& s) { return s.writesStarted_ >= n; });
  }
  std::vector<Value> documents() {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& t : written_) out.push_back(document(t));
    return out;
  }
  std::vector<std::pair<int, std::string>> closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // How many parts each message written in parts came in.
  std::vector<size_t> partCounts() {
    std::lock_guard lock(mu_);
    return partCounts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  std::vector<std::pair<int, std::string>> closes_;
  std::vector<size_t> partCounts_;
  int writesStarted_ = 0;
  bool ended_ = false;
  bool held_ = false;
  bool broken_ = false;
  bool breakMidMessage_ = false;
};

// ---- the application around the feed ----

Value message(const std::string& id, const std::string& text) {
  return Value::object({{"id", id}, {"role", "assistant"}, {"text", text}});
}

struct Harness {
  TempDir dir;
  std::unique_ptr<App> app;
  Feed* feed = nullptr;

  explicit Harness(FeedOptions opts = {}) {
    Config cfg = testing::appConfig(dir);
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    AppOptions o;
    o.publishDelay = 5ms;
    app = testing::makeApp(cfg, o);
    feed = feedOf(*app);
    EXPECT_NE(feed, nullptr) << "newApp attaches the feed";
    AppTestAccess::setFeed(*app, std::make_unique<Feed>(*app, opts));
    feed = feedOf(*app);
    Locked lock = app->lock();
    app->setAuth(Auth::NewAuth(app->store(), cfg.Port, ""));
    // A tunnelled feed's device is checked by Require on a tunnelled GET request made of
    // the phone's headers, as the server wires it.
    feed->hooks.requireDevice = [this](Locked& held, const FeedRequest& fr) -> Result<Value> {
      net::Request r;
      r.method = "GET";
      (void)r.setTarget(fr.path);
      for (const auto& [name, value] : fr.headers) r.header.Add(name, value);
      r.host = r.header.Get("Host");
      if (fr.tunnel) {
        r.ctx = fromTunnel(r.ctx);
        r.remoteAddr = "tunnel";
      }
      return app->auth()->Require(held, r, false);
    };
    app->store().Sessions.push_back(Value::object(
        {{"id", "c1"},
         {"title", "첫 대화"},
         {"messages", Value::array({message("m1", "안녕하세요"), message("m2", "무엇을")})}}));
  }
  ~Harness() { app.reset(); }

  // A paired device under a test label, paired on first use.
  struct Paired {
    std::string id;
    std::string token;
  };
  const Paired& device(const std::string& label) {
    if (auto it = devices_.find(label); it != devices_.end()) return it->second;
    Locked lock = app->lock();
    NewDevice made = app->auth()->AddComputer(lock, label);
    return devices_[label] = {str(made.device, "id"), made.token};
  }
  std::string id(const std::string& label) { return device(label).id; }
  // The local GET /ws request of the device's page.
  net::Request request(const std::string& label) {
    net::Request r;
    r.method = "GET";
    (void)r.setTarget("/ws");
    r.host = "127.0.0.1:4317";
    r.header.Add("Host", r.host);
    r.header.Add("Origin", "http://" + r.host);
    r.header.Add("Cookie", "brevant_device=" + device(label).token);
    r.remoteAddr = "127.0.0.1:50000";
    return r;
  }
  // The device check of the feed the device's page opened.
  DeviceCheck recheck(const std::string& label) {
    return
        [this, r = request(label)](Locked& held) { return app->auth()->Require(held, r, false); };
  }
  void revoke(const std::string& label) {
    std::string gone = id(label);
    Locked lock = app->lock();
    app->auth()->removeDevice(lock, gone);
  }

  Value conversation() { return app->store().Sessions[0]; }
  size_t clientCount() {
    Locked lock = app->lock();
    return feed->clients.size();
  }
  std::shared_ptr<FeedClient> onlyClient() {
    Locked lock = app->lock();
    return feed->clients.size() == 1 ? *feed->clients.begin() : nullptr;
  }

 private:
  std::map<std::string, Paired> devices_;
};

// A feed served over a FakeSocket on a thread of its own, as the websocket endpoint does.
class Served {
 public:
  // hold: the page takes no text from the start.
  Served(Harness& h, const std::string& label, bool hold = false) {
    if (hold) socket.holdWrites();
    thread_ = std::thread([&h, this, id = h.id(label), check = h.recheck(label)] {
      h.feed->serve(socket, id, check);
      done_.fire();
    });
  }
  ~Served() {
    socket.hangUp();
    socket.releaseWrites();
    thread_.join();
  }
  bool ended() { return done_.waitFor(kDeadline); }

  FakeSocket socket;

 private:
  Signal done_;
  std::thread thread_;
};

// ---- documents ----

TEST(Feed, FirstTheStateThenDeltasWithOnlyWhatChanged) {
  Harness h;
  {
    // One publication before the page opens, so the feed has told the conversation once;
    // the first delta after a start repeats everything.
    Locked lock = h.app->lock();
    h.feed->publishDelta(lock);
  }
  Served page(h, "d1");
  ASSERT_TRUE(page.socket.waitWritten(1));
  Value state = page.socket.documents()[0];
  EXPECT_EQ(str(state, "type"), "state");
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(stringify(state["sessions"].at(0)), stringify(h.conversation()));
  double version = num(state, "version");
  for (const char* view : {"accounts", "relay", "programs", "sections", "preferences",
                           "brevantAccount", "team", "myComputers"}) {
    EXPECT_TRUE(state.contains(view)) << view;
  }
  EXPECT_FALSE(state.contains("desktopPermission")) << "present only when set";
  EXPECT_EQ(stringify(state["relay"]), R"({"configured":false})");
  EXPECT_EQ(stringify(state["sections"]), "[]");

  // A change goes out through the publication as a delta with only that message.
  {
    Locked lock = h.app->lock();
    messageByID(h.conversation(), "m2").set("text", "무엇을 도와드릴까요?");
    h.app->changed(lock);
  }
  ASSERT_TRUE(page.socket.waitWritten(2));
  Value delta = page.socket.documents()[1];
  EXPECT_EQ(str(delta, "type"), "delta");
  EXPECT_EQ(num(delta, "version"), version + 1);
  EXPECT_EQ(stringify(delta["order"]), R"(["c1"])");
  ASSERT_EQ(delta["sessions"].size(), 1u);
  Value change = delta["sessions"].at(0);
  EXPECT_EQ(
      stringify(change),
      R"({"id":"c1","messages":[{"id":"m2","role":"assistant","text":"무엇을 도와드릴까요?"}]})");
  EXPECT_TRUE(delta.contains("desktopPermission"));
  EXPECT_TRUE(delta["desktopPermission"].isNull());
  EXPECT_TRUE(delta.contains("preferences"));

  // Without changes a publication still sends a delta with its views.
  {
    Locked lock = h.app->lock();
    h.feed->desktopPermission = Value::object({{"granted", true}});
    h.feed->publishDelta(lock);
  }
  ASSERT_TRUE(page.socket.waitWritten(3));
  Value quiet = page.socket.documents()[2];
  EXPECT_EQ(num(quiet, "version"), version + 2);
  EXPECT_EQ(quiet["sessions"].size(), 0u);
  EXPECT_EQ(stringify(quiet["desktopPermission"]), R"({"granted":true})");
}

// The state text a page gets first is written on the client's writer from the store's
// encoded texts: it is exactly the full state's JSON text, also after conversations changed
// since they were encoded, and a delta queued after it comes after it.
TEST(Feed, TheStateTextIsTheFullStateWrittenWhole) {
  Harness h;
  std::string want;
  std::shared_ptr<FeedClient> client;
  {
    Locked lock = h.app->lock();
    h.app->store().Sessions.push_back(Value::object(
        {{"id", "c2"}, {"title", R"(<b>&amp; \u003c "q" \\u003e)"}, {"messages", Value::array()}}));
    h.feed->publishDelta(lock);  // no page: only taken in
    (void)h.app->store().takePieces(lock);  // the texts are cached now
    h.app->store().Message(lock, h.conversation(), Value::object({{"text", "a < b && c > d"}}));
    h.app->store().Sessions.push_back(Value::object({{"id", "c3"}, {"x", "&"}}));
    h.feed->desktopPermission = Value::object({{"granted", false}});
    Value state = h.feed->fullState(lock);
    state.set("type", "state");
    want = stringify(state);
    client = h.feed->openFeed(lock, "d1");
    EXPECT_EQ(client->queued(), static_cast<int64_t>(want.size()));
    h.feed->publishDelta(lock);
  }
  auto first = client->next(std::stop_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, want);
  auto second = client->next(std::stop_token());
  ASSERT_TRUE(second);
  // The delta's text is written around the order's kept text: still the document whole.
  Value delta = document(**second);
  EXPECT_EQ(str(delta, "type"), "delta");
  EXPECT_EQ(stringify(delta), **second);
  EXPECT_EQ(stringify(delta["order"]), R"(["c1","c2","c3"])");
  Locked lock = h.app->lock();
  h.feed->closeFeed(lock, client);
}

// A page's whole state goes out as parts of one message, a few conversations to a part,
// and the page receives exactly the full state's JSON text. A page whose connection breaks
// half-way through is dropped, and when it comes back it gets the whole state again.
TEST(Feed, TheStateGoesOutInPartsThatMakeTheFullStateWhole) {
  Harness h;
  std::string want;
  {
    Locked lock = h.app->lock();
    // Each conversation's text is larger than a part, so each takes a part of its own.
    for (const char* id : {"c2", "c3", "c4"}) {
      std::string text;
      while (text.size() < (300u << 10)) text += "<b> & \u003c 글 ";
      h.app->store().Sessions.push_back(Value::object(
          {{"id", id}, {"messages", Value::array({message(std::string(id) + "m", text)})}}));
    }
    Value state = h.feed->fullState(lock);
    state.set("type", "state");
    want = stringify(state);
  }
  {
    Served broken(h, "d1");
    broken.socket.breakMidMessage();
    ASSERT_TRUE(broken.ended());
    EXPECT_TRUE(broken.socket.texts().empty());
    EXPECT_TRUE(broken.socket.closes().empty()) << "no closing handshake on a cut connection";
    EXPECT_EQ(h.clientCount(), 0u);
  }
  Served page(h, "d1");
  ASSERT_TRUE(page.socket.waitWritten(1));
  EXPECT_EQ(page.socket.texts()[0], want);
  ASSERT_EQ(page.socket.partCounts().size(), 1u);
  EXPECT_GE(page.socket.partCounts()[0], 3u) << "never the whole text in one part";
}

// A page that asks for the list first gets the conversations without their messages, then
// the messages of the conversation it asks for, at the version the deltas after them build
// on; a page that does not ask gets exactly what it got before, and both get the same
// delta texts.
TEST(Feed, AListFirstPageTakesTheListThenTheMessagesItAsksFor) {
  Harness h;
  std::string whole;
  std::shared_ptr<FeedClient> plain, listed;
  // Paired before the lock is taken: pairing takes it.
  DeviceCheck plainCheck = h.recheck("d1"), listedCheck = h.recheck("d2");
  std::string plainId = h.id("d1"), listedId = h.id("d2");
  {
    Locked lock = h.app->lock();
    h.feed->publishDelta(lock);
    Value state = h.feed->fullState(lock);
    state.set("type", "state");
    whole = stringify(state);
    plain = h.feed->openFeed(lock, plainId);
    listed = h.feed->openFeed(lock, listedId, true);
  }
  std::stop_source never;
  auto take = [&](FeedClient& client) {
    auto text = client.next(never.get_token());
    EXPECT_TRUE(text);
    return text ? **text : std::string();
  };
  EXPECT_EQ(take(*plain), whole);
  Value full = document(whole);
  Value list = document(take(*listed));
  EXPECT_EQ(list["listFirst"], Value(true));
  EXPECT_EQ(stringify(list["sessions"]), R"([{"id":"c1","title":"첫 대화"}])");
  for (const auto& [key, value] : full.asObject()) {
    if (key != "sessions") {
      EXPECT_EQ(stringify(list[key]), stringify(value)) << key;
    }
  }
  double version = num(list, "version");

  const std::string ask = R"({"type":"messages","id":"c1"})";
  {
    Locked lock = h.app->lock();
    messageByID(h.conversation(), "m2").set("text", "무엇을 도와드릴까요?");
    h.feed->publishDelta(lock);
    h.feed->pageMessage(lock, *listed, listedCheck, ask);
    h.feed->pageMessage(lock, *plain, plainCheck, ask);
    h.feed->pageMessage(lock, *listed, listedCheck, R"({"type":"messages","id":"none"})");
    messageByID(h.conversation(), "m1").set("text", "안녕");
    h.feed->publishDelta(lock);
  }
  std::string delta = take(*plain);
  EXPECT_EQ(take(*listed), delta);
  EXPECT_EQ(num(document(delta), "version"), version + 1);
  EXPECT_EQ(take(*listed),
            R"({"id":"c1","messages":[{"id":"m1","role":"assistant","text":"안녕하세요"},)"
            R"({"id":"m2","role":"assistant","text":"무엇을 도와드릴까요?"}],"type":"messages",)"
            R"("version":)" +
                stringify(Value(version + 1)) + "}");
  EXPECT_EQ(take(*listed), R"({"id":"none","messages":[],"type":"messages","version":)" +
                               stringify(Value(version + 1)) + "}");
  delta = take(*plain);
  EXPECT_EQ(take(*listed), delta);
  EXPECT_EQ(num(document(delta), "version"), version + 2);
  EXPECT_EQ(plain->waiting(), 0u) << "a page that did not ask for the list first is not answered";
  EXPECT_EQ(listed->waiting(), 0u);
}

// The texts a plain page and a list-first page took, one per step.
struct PageTexts {
  std::vector<std::string> plain, listed;
};

// Runs the steps on a harness with a plain page, and a list-first page beside it when
// withListed. A step named "after the page took the messages" has the list-first page ask
// for a conversation's messages; their answer is taken before the step's delta.
template <class Step>
PageTexts runSteps(const std::vector<Step>& steps, bool withListed) {
  PageTexts texts;
  Harness h;
  std::string plainId = h.id("d1"), listedId = h.id("d2");
  (void)h.recheck("d2");
  std::shared_ptr<FeedClient> plain, listed;
  std::stop_source never;
  auto take = [&](FeedClient& client) {
    auto text = client.next(never.get_token());
    EXPECT_TRUE(text);
    return text ? **text : std::string();
  };
  {
    Locked lock = h.app->lock();
    h.feed->publishDelta(lock);
    h.feed->deltas.Version = 1000;
    plain = h.feed->openFeed(lock, plainId);
    if (withListed) listed = h.feed->openFeed(lock, listedId, true);
  }
  (void)take(*plain);
  if (listed) (void)take(*listed);
  for (const Step& step : steps) {
    {
      Locked lock = h.app->lock();
      step.change(h, lock, listed.get());
      h.feed->publishDelta(lock);
    }
    if (listed && std::string_view(step.name) == "after the page took the messages") {
      EXPECT_EQ(str(document(take(*listed)), "type"), "messages");
    }
    texts.plain.push_back(take(*plain));
    if (listed) texts.listed.push_back(take(*listed));
  }
  Locked lock = h.app->lock();
  h.feed->closeFeed(lock, plain);
  if (listed) h.feed->closeFeed(lock, listed);
  return texts;
}

// Runs the steps with a plain page alone, then again with a list-first page beside it, and
// checks that the plain page took the same bytes both times; the texts of the second run.
template <class Step>
PageTexts runBesideAListFirstPage(const std::vector<Step>& steps) {
  const PageTexts alone = runSteps(steps, false);
  PageTexts both = runSteps(steps, true);
  EXPECT_EQ(both.plain.size(), steps.size());
  EXPECT_EQ(both.listed.size(), steps.size());
  EXPECT_EQ(both.plain, alone.plain) << "the plain page's deltas are the same bytes";
  return both;
}

// A list-first page's delta tells a text that only grew by its appended part, and leaves out
// the order and the views while they stay as they were; it is whole again after the page
// took texts no delta told (the list, a conversation's messages). A page that is not
// list-first gets, byte for byte, the deltas it gets when no list-first page is connected.
TEST(Feed, AListFirstPageTakesOnlyTheAppendedText) {
  struct Step {
    const char* name;
    std::function<void(Harness&, Locked&, FeedClient*)> change;
    // What the list-first page gets in the change of c1: "whole" (the delta every page
    // gets), or the text of m2's `textFrom` and `textTail` (empty for a text told whole).
    const char* want;
    bool order;  // the list-first delta carries the order (a whole one always does)
  };
  auto grow = [](const char* more) {
    return [more](Harness& h, Locked&, FeedClient*) {
      Value m = messageByID(h.conversation(), "m2");
      m.set("text", str(m, "text") + more);
    };
  };
  const std::string ask = R"({"type":"messages","id":"c1"})";
  const std::vector<Step> steps = {
      {"the first after the list", grow(" 도와"), "whole", true},
      {"grown", grow("드릴까요? 😀"), R"(6|"드릴까요? 😀")", false},
      {"grown after a character of two units", grow(" 네"), R"(14|" 네")", false},
      {"replaced",
       [](Harness& h, Locked&, FeedClient*) {
         messageByID(h.conversation(), "m2").set("text", "다른 답");
       },
       "", false},
      {"a new conversation",
       [](Harness& h, Locked&, FeedClient*) {
         h.app->store().Sessions.push_back(Value::object({{"id", "c2"}}));
         Value m = messageByID(h.conversation(), "m2");
         m.set("text", str(m, "text") + "!");
       },
       R"(4|"!")", true},
      {"after the page took the messages",
       [&ask](Harness& h, Locked& lock, FeedClient* listed) {
         if (listed != nullptr) h.feed->pageMessage(lock, *listed, h.recheck("d2"), ask);
         Value m = messageByID(h.conversation(), "m2");
         m.set("text", str(m, "text") + "?");
       },
       "whole", true},
      {"a view changed",
       [](Harness& h, Locked&, FeedClient*) {
         h.feed->desktopPermission = Value::object({{"granted", true}});
         Value m = messageByID(h.conversation(), "m2");
         m.set("text", str(m, "text") + "~");
       },
       R"(6|"~")", false},
  };
  const PageTexts texts = runBesideAListFirstPage(steps);
  ASSERT_EQ(texts.plain.size(), steps.size());
  ASSERT_EQ(texts.listed.size(), steps.size());
  const std::vector<std::string>& plainTexts = texts.plain;
  const std::vector<std::string>& listedTexts = texts.listed;

  std::string held;  // m2's text as the list-first page holds it
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    Value whole = document(plainTexts[i]);
    Value listed = document(listedTexts[i]);
    const std::string wholeText = str(messageByID(whole["sessions"].at(0), "m2"), "text");
    EXPECT_EQ(num(listed, "version"), num(whole, "version")) << step.name;
    EXPECT_EQ(listed.contains("order"), step.order) << step.name;
    if (step.order) {
      EXPECT_EQ(stringify(listed["order"]), stringify(whole["order"])) << step.name;
    }
    if (std::string_view(step.want) == "whole") {
      EXPECT_EQ(listedTexts[i], plainTexts[i]) << step.name;
      held = wholeText;
      continue;
    }
    // Only the views that changed: the relay never does.
    EXPECT_FALSE(listed.contains("relay")) << step.name;
    EXPECT_EQ(listed.contains("desktopPermission"), std::string_view(step.name) == "a view changed")
        << step.name;
    Value m = messageByID(listed["sessions"].at(0), "m2");
    EXPECT_EQ(str(m, "role"), "assistant") << step.name;
    if (*step.want == '\0') {
      EXPECT_FALSE(m.contains("textFrom")) << step.name;
      held = str(m, "text");
    } else {
      EXPECT_FALSE(m.contains("text")) << step.name;
      EXPECT_EQ(stringify(m["textFrom"]) + "|" + stringify(m["textTail"]), step.want) << step.name;
      EXPECT_EQ(num(m, "textFrom"), static_cast<double>(jsLen(held))) << step.name;
      held += str(m, "textTail");
    }
    EXPECT_EQ(held, wholeText) << step.name;
  }
}

// A list-first page's delta tells a conversation's details by the keys that changed and the
// keys that went, once the page holds them whole; they go whole again for a conversation new
// to the page and after the page took a whole document (the list, a conversation's
// messages). Applied to what the page holds, they give the details the plain page gets whole,
// and the plain page's deltas are, byte for byte, those it gets with no list-first page.
TEST(Feed, AListFirstPageTakesOnlyTheChangedDetails) {
  using Change = std::function<void(Harness&, Locked&, FeedClient*)>;
  struct Step {
    const char* name;
    Change change;
    // What the list-first page gets for c1: "whole" (the delta every page gets), "details"
    // (its own delta with c1's whole details), or the changed keys, "|" and the removed ones.
    const char* want;
  };
  auto set = [](const char* key, Value value) -> Change {
    // A copy each time: the two runs must not share the objects they change.
    return [key, value](Harness& h, Locked&, FeedClient*) {
      h.conversation().set(key, value.clone());
    };
  };
  auto then = [](Change a, Change b) -> Change {
    return [a, b](Harness& h, Locked& lock, FeedClient* listed) {
      a(h, lock, listed);
      b(h, lock, listed);
    };
  };
  const std::string ask = R"({"type":"messages","id":"c1"})";
  const std::vector<Step> steps = {
      {"the first after the list", set("updatedAt", "t1"), "whole"},
      {"one key changed", set("updatedAt", "t2"), "updatedAt|"},
      {"keys added",
       then(set("status", "running"),
            set("workRuns",
                Value::array({Value::object({{"id", "r1"}, {"lastObservedAt", "t4"}})}))),
       "status,workRuns|"},
      {"a value changed inside a key",
       [](Harness& h, Locked&,
          FeedClient*) { h.conversation().get("workRuns").at(0).set("lastObservedAt", "t5"); },
       "workRuns|"},
      {"a key removed", [](Harness& h, Locked&, FeedClient*) { h.conversation().erase("status"); },
       "|status"},
      {"changed and removed at once",
       then(set("updatedAt", "t6"),
            [](Harness& h, Locked&, FeedClient*) { h.conversation().erase("workRuns"); }),
       "updatedAt|workRuns"},
      {"after the page took the messages",
       then(
           [&ask](Harness& h, Locked& lock, FeedClient* listed) {
             if (listed != nullptr) h.feed->pageMessage(lock, *listed, h.recheck("d2"), ask);
           },
           set("updatedAt", "t7")),
       "whole"},
      {"a new conversation",
       then(
           [](Harness& h, Locked&, FeedClient*) {
             h.app->store().Sessions.push_back(Value::object({{"id", "c2"}, {"title", "둘"}}));
           },
           set("updatedAt", "t8")),
       "details"},
      {"after the new conversation", set("title", "새 제목"), "title|"},
  };
  const PageTexts texts = runBesideAListFirstPage(steps);
  ASSERT_EQ(texts.plain.size(), steps.size());
  ASSERT_EQ(texts.listed.size(), steps.size());
  const std::vector<std::string>& plainTexts = texts.plain;
  const std::vector<std::string>& listedTexts = texts.listed;

  Value held = Value::object();  // c1's details as the list-first page holds them
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Value whole = document(plainTexts[i])["sessions"].at(0);
    const Value listed = document(listedTexts[i])["sessions"].at(0);
    ASSERT_EQ(str(whole, "id"), "c1") << step.name;
    ASSERT_EQ(str(listed, "id"), "c1") << step.name;
    const std::string want = step.want;
    if (want == "whole") {
      EXPECT_EQ(listedTexts[i], plainTexts[i]) << step.name;
    } else if (want == "details") {
      EXPECT_EQ(stringify(listed["details"]), stringify(whole["details"])) << step.name;
      EXPECT_FALSE(listed.contains("detailsChanged") || listed.contains("detailsRemoved"))
          << step.name;
    } else {
      EXPECT_FALSE(listed.contains("details")) << step.name;
      std::string keys;
      if (listed.contains("detailsChanged")) {
        for (const auto& [k, v] : listed["detailsChanged"].asObject()) {
          keys += (keys.empty() ? "" : ",") + k.str();
        }
      }
      keys += "|";
      const Value removed = listed["detailsRemoved"];
      for (size_t r = 0; r < removed.size(); ++r) {
        keys += (r == 0 ? "" : ",") + removed.at(r).asString();
      }
      EXPECT_EQ(keys, want) << step.name;
    }
    // What the page makes of it, as the page's model does.
    if (listed.contains("details")) {
      held = listed["details"].clone();
    } else if (listed.contains("detailsChanged")) {
      for (const auto& [k, v] : listed["detailsChanged"].asObject()) held.set(k, v);
    }
    if (!listed.contains("details")) {
      const Value removed = listed["detailsRemoved"];
      for (size_t r = 0; r < removed.size(); ++r) held.erase(removed.at(r).asString());
    }
    EXPECT_EQ(stringify(held), stringify(whole["details"])) << step.name;
  }
}

// A list-first page reports through its feed that the user looked at a conversation, which
// marks it seen as the conversation's action does; other pages' reports, and reports of a
// conversation that does not exist, change nothing.
TEST(Feed, AListFirstPageReportsWhatTheUserLookedAt) {
  struct Case {
    const char* name;
    bool listFirst;
    const char* id;
    bool seen;
  };
  const Case cases[] = {
      {"a list-first page", true, "c1", true},
      {"a page that took the whole state", false, "c1", false},
      {"an unknown conversation", true, "none", false},
  };
  for (const Case& c : cases) {
    Harness h;
    std::string id = h.id("d1");
    DeviceCheck check = h.recheck("d1");
    Locked lock = h.app->lock();
    std::shared_ptr<FeedClient> client = h.feed->openFeed(lock, id, c.listFirst);
    size_t queued = client->waiting();
    h.feed->pageMessage(lock, *client, check,
                        R"({"type":"seen","id":")" + std::string(c.id) + R"("})");
    EXPECT_EQ(h.conversation().get("seenAt").isString(), c.seen) << c.name;
    EXPECT_EQ(client->waiting(), queued) << c.name << ": no answer";
    h.feed->closeFeed(lock, client);
  }
}

// The list carries no messages but the agent's questions and the answers to them, which the
// page's desktop notices need for conversations it has not opened.
TEST(Feed, AListFirstPageTakesTheQuestionsWithTheList) {
  Harness h;
  std::shared_ptr<FeedClient> listed;
  std::string listedId = h.id("d2");
  {
    Locked lock = h.app->lock();
    Value asked = message("q1", "어느 쪽?");
    asked.set("questions", Value::array({Value::object({{"id", "a"}})}));
    Value answer = message("r1", "왼쪽");
    answer.set("clientId", "question:q1");
    h.app->store().Sessions.push_back(Value::object(
        {{"id", "c2"},
         {"provider", "codex"},
         {"messages", Value::array({message("m3", "시작"), asked, answer, message("m4", "끝")})}}));
    h.feed->publishDelta(lock);
    listed = h.feed->openFeed(lock, listedId, true);
  }
  std::stop_source never;
  auto text = listed->next(never.get_token());
  ASSERT_TRUE(text);
  Value list = document(**text);
  const Array& sessions = list["sessions"].asArray();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(sessions[0].asObject().contains("messages")) << "c1 has no questions";
  std::vector<std::string> ids;
  for (const Value& m : sessions[1]["messages"].asArray()) ids.push_back(str(m, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "r1"}));
  Locked lock = h.app->lock();
  h.feed->closeFeed(lock, listed);
}

// After a start the texts the load encoded stay in use: the first publication takes the
// records over from the store's marks of the load, compares none of them in full after,
// and the first save encodes only the conversation that changed. So too after a start that
// wrote the document back (in another writer's form, or repaired): the texts it wrote stay
// in use, and only a conversation the repairs changed is encoded again.
TEST(Feed, TheFirstPublicationTakesTheLoadedRecordsOver) {
  struct Case {
    std::string name;
    std::string from, to;  // a change to the state file before the second start
    bool writtenBack;
    int repaired;  // the conversation the start's repairs change, or -1
  };
  const Case cases[] = {
      {"as the server wrote it", "", "", false, -1},
      {"in another writer's form", R"("version":1)", R"("version": 1)", true, -1},
      {"with a conversation left working", R"("status":"idle")", R"("status":"running")", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = testing::appConfig(dir);
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    std::string path;
    {
      std::unique_ptr<App> first = testing::makeApp(cfg);
      Locked lock = first->lock();
      for (int i = 0; i < 3; ++i) {
        Value conv = first->store().Add(
            lock, Value::object({{"title", "t<" + std::to_string(i)}, {"turnId", nullptr}}));
        first->store().Message(lock, conv, Value::object({{"text", "a & b"}}));
      }
      ASSERT_TRUE(first->store().Flush(lock));
      path = first->store().stateFile().path();
    }
    if (!c.from.empty()) {
      std::string text = testing::readText(path);
      ASSERT_NE(text.find(c.from), std::string::npos);
      text.replace(text.find(c.from), c.from.size(), c.to);
      testing::writeText(path, text);
    }
    std::unique_ptr<App> app = testing::makeApp(cfg);
    Feed* feed = feedOf(*app);
    Locked lock = app->lock();
    ASSERT_EQ(app->store().savedAtStart(), c.writtenBack);
    Value changed = app->store().Sessions.at(1);
    app->store().Message(lock, changed, Value::object({{"text", "more"}}));
    feed->publishDelta(lock);
    EXPECT_EQ(feed->deltas.comparedInFull(), 0u);
    uint64_t before = app->store().encodedBytes();
    size_t want = stringifyState(changed).size();
    if (c.repaired >= 0) want += stringifyState(app->store().Sessions.at(c.repaired)).size();
    ASSERT_TRUE(app->store().Flush(lock));
    EXPECT_EQ(app->store().encodedBytes() - before, want);
    EXPECT_EQ(testing::readText(app->store().stateFile().path()), app->store().encode());
  }
}

TEST(Feed, TheFullStateCarriesTheViews) {
  Harness h;
  Locked lock = h.app->lock();
  h.app->store().Data.set("sections", Value::array({Value::object({{"id", "s1"}})}));
  Value state = h.feed->fullState(lock);
  EXPECT_EQ(stringify(state["team"]), R"({"loaded":false,"teams":[]})");
  EXPECT_EQ(stringify(state["myComputers"]), R"({"pcs":[],"requests":[],"signedIn":false})");
  EXPECT_EQ(stringify(state["sections"]), R"([{"id":"s1"}])");
  EXPECT_EQ(stringify(state["brevantAccount"]),
            R"({"required":false,"signedIn":false,"waiting":false})");
  EXPECT_EQ(num(state, "version"), h.feed->deltas.Version);
  EXPECT_FALSE(state.contains("type"));
}

// ---- the client's queue ----

TEST(FeedClient, QueueLimitsCloseWith1013) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // texts sent, in bytes
    size_t kept;  // texts queued before the close (all when not closed)
    bool closed;
  };
  const Case cases[] = {
      {"1024 texts fill the queue", std::vector<size_t>(1024, 10), 1024, false},
      {"the 1025th text closes it", std::vector<size_t>(1025, 10), 1024, true},
      {"2,000,000 bytes are not yet above the limit", {2'000'000, 10}, 2, false},
      {"one text may pass the limit", {2'000'001}, 1, false},
      {"above the limit the next text closes it", {2'000'001, 10}, 1, true},
      {"many texts adding up past it", {1'000'000, 1'000'000, 1, 1}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedClient client("d1");
    for (size_t n : c.sizes) client.send(std::make_shared<const std::string>(n, 'x'));
    EXPECT_EQ(client.waiting(), c.kept);
    EXPECT_EQ(client.closed(), c.closed);
    if (!c.closed) continue;
    EXPECT_EQ(client.code(), 1013);
    EXPECT_EQ(client.reason(), "");
    // Queued texts are handed out first, then the close.
    std::stop_source never;
    for (size_t i = 0; i < c.kept; ++i) ASSERT_TRUE(client.next(never.get_token()));
    auto end = client.next(never.get_token());
    ASSERT_FALSE(end);
    ASSERT_TRUE(end.error().closed);
    EXPECT_EQ(end.error().closed->Code, 1013);
    EXPECT_EQ(client.queued(), 0);
  }
}

TEST(FeedClient, TheFirstCloseCountsAndNothingIsQueuedAfterIt) {
  FeedClient client("d1");
  client.send(std::make_shared<const std::string>("before"));
  client.close(1008, kDeviceRevoked);
  client.close(1000, "");
  client.send(std::make_shared<const std::string>("after"));
  EXPECT_EQ(client.code(), 1008);
  EXPECT_EQ(client.reason(), "Device revoked");
  std::stop_source never;
  auto first = client.next(never.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "before");
  auto end = client.next(never.get_token());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().closed->Reason, "Device revoked");
  EXPECT_EQ(end.error().message, "socket closed (1008) Device revoked");

  // A wait ends with the cancellation when its context stops first.
  FeedClient open("d2");
  std::stop_source cancel;
  std::thread stopper([&] { cancel.request_stop(); });
  auto cancelled = open.next(cancel.get_token());
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(cancelled.error().closed);
}

// ---- the lock is never held for a socket ----

TEST(Feed, ASocketThatDoesNotTakeItsTextsNeverHoldsUpTheLock) {
  Harness h;
  Served slow(h, "d1", true);
  Served quick(h, "d2");
  ASSERT_TRUE(slow.socket.waitWriting(1)) << "the slow page's writer waits in a write";
  ASSERT_TRUE(quick.socket.waitWritten(1));

  for (int i = 1; i <= 3; ++i) {
    {
      Locked lock = h.app->lock();
      messageByID(h.conversation(), "m1").set("text", "고침 " + std::to_string(i));
      h.app->changed(lock);
    }
    ASSERT_TRUE(quick.socket.waitWritten(1 + static_cast<size_t>(i)))
        << "publications go on while a write is stuck";
  }
  slow.socket.releaseWrites();
  ASSERT_TRUE(slow.socket.waitWritten(4));
  std::vector<Value> docs = slow.socket.documents();
  EXPECT_EQ(str(docs[0], "type"), "state");
  EXPECT_EQ(str(docs[3], "type"), "delta");
}

TEST(Feed, APageThatNeverReadsIsClosedWith1013AfterItsQueuedTexts) {
  Harness h(FeedOptions{std::chrono::minutes(5)});
  Served page(h, "d1", true);
  ASSERT_TRUE(page.socket.waitWriting(1));
  std::shared_ptr<FeedClient> client = h.onlyClient();
  ASSERT_NE(client, nullptr);

  // Large documents until the queue overflows: 300,000 bytes each, so the seventh makes the
  // queue pass 2,000,000 bytes and the eighth closes it.
  Value big = Value::object({{"type", "worklog"}, {"pad", std::string(300'000, 'p')}});
  int sent = 0;
  while (!client->closed() && sent < 20) {
    Locked lock = h.app->lock();
    h.feed->broadcast(lock, big);
    ++sent;
  }
  EXPECT_EQ(sent, 8);
  EXPECT_EQ(client->code(), 1013);

  page.socket.releaseWrites();
  ASSERT_TRUE(page.socket.waitClosed());
  EXPECT_EQ(page.socket.documents().size(), 1u + 7u) << "the state, then what was queued";
  EXPECT_EQ(page.socket.closes(), (std::vector<std::pair<int, std::string>>{{1013, ""}}));
  EXPECT_TRUE(page.ended());
  EXPECT_EQ(h.clientCount(), 0u);
}

// A writer stuck on a page that stopped reading is cut off once its client was closed and
// the grace has passed, so the client leaves and shutdown never waits on it.
TEST(Feed, AStuckWriterIsCutOffAfterItsClientClosed) {
  Harness h(FeedOptions{30ms});
  Served page(h, "d1", true);
  ASSERT_TRUE(page.socket.waitWriting(1));
  {
    Locked lock = h.app->lock();
    h.feed->closeAll(lock);
  }
  ASSERT_TRUE(page.ended());
  EXPECT_TRUE(page.socket.closes().empty()) << "no closing handshake on a cut connection";
  EXPECT_EQ(h.clientCount(), 0u);
}

// ---- closing ----

TEST(Feed, ClosingADeviceClosesEachOfItsFeedsWith1008) {
  Harness h;
  Served first(h, "d1"), second(h, "d1"), other(h, "d2");
  for (Served* s : {&first, &second, &other}) ASSERT_TRUE(s->socket.waitWritten(1));
  {
    Locked lock = h.app->lock();
    h.feed->closeDevice(lock, h.id("d1"), kDeviceRevoked);
  }
  for (Served* s : {&first, &second}) {
    ASSERT_TRUE(s->socket.waitClosed());
    EXPECT_EQ(s->socket.closes(),
              (std::vector<std::pair<int, std::string>>{{1008, "Device revoked"}}));
    EXPECT_TRUE(s->ended());
  }
  EXPECT_EQ(h.clientCount(), 1u);
  {
    Locked lock = h.app->lock();
    h.feed->broadcast(lock, Value::object({{"type", "worklog"}}));
  }
  ASSERT_TRUE(other.socket.waitWritten(2)) << "the other device's page stays open";
  EXPECT_EQ(stringify(other.socket.documents()[1]), R"({"type":"worklog"})");
  EXPECT_TRUE(other.socket.closes().empty());

  // A feed of the closed device that opens afterwards (its upgrade passed the device check
  // just before the close) is closed with the same reason, not left for the sweep.
  Served late(h, "d1");
  ASSERT_TRUE(late.ended());
  EXPECT_TRUE(late.socket.documents().empty());
  EXPECT_EQ(late.socket.closes(),
            (std::vector<std::pair<int, std::string>>{{1008, "Device revoked"}}));
  EXPECT_EQ(h.clientCount(), 1u);
}

TEST(Feed, ShutdownClosesEveryFeedWith1001AndRefusesNewOnes) {
  Harness h;
  Served a(h, "d1"), b(h, "d2");
  ASSERT_TRUE(a.socket.waitWritten(1));
  ASSERT_TRUE(b.socket.waitWritten(1));
  {
    Locked lock = h.app->lock();
    AppTestAccess::stopping(*h.app) = true;
    h.feed->closeAll(lock);
  }
  for (Served* s : {&a, &b}) {
    ASSERT_TRUE(s->ended());
    EXPECT_EQ(s->socket.closes(), (std::vector<std::pair<int, std::string>>{{1001, ""}}));
  }
  EXPECT_EQ(h.clientCount(), 0u);

  // A feed that opens after the clients were closed ends at once.
  Served late(h, "d1");
  ASSERT_TRUE(late.ended());
  EXPECT_TRUE(late.socket.documents().empty());
  EXPECT_EQ(late.socket.closes(), (std::vector<std::pair<int, std::string>>{{1001, ""}}));
  EXPECT_EQ(h.clientCount(), 0u);
}

TEST(Feed, TheEndOfTheConnectionRemovesTheClient) {
  struct Case {
    const char* name;
    std::function<void(FakeSocket&)> end;
    std::vector<std::pair<int, std::string>> closes;
  };
  const Case cases[] = {
      // The reader's end cancels the writer, which closes with 1001.
      {"the page hangs up", [](FakeSocket& s) { s.hangUp(); }, {{1001, ""}}},
      // A failed write ends the feed without a closing handshake.
      {"a write fails", [](FakeSocket& s) { s.breakWrites(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Served page(h, "d1");
    ASSERT_TRUE(page.socket.waitWritten(1));
    c.end(page.socket);
    {
      Locked lock = h.app->lock();
      h.feed->publishDelta(lock);
    }
    ASSERT_TRUE(page.ended());
    EXPECT_EQ(page.socket.closes(), c.closes);
    EXPECT_EQ(h.clientCount(), 0u);
  }
}

// ---- page messages ----

TEST(Feed, PageMessagesAreAnsweredOnlyWhenTheyMustBe) {
  const std::string refresh =
      R"({"error":"화면이 업데이트되었습니다. 새로고침해 주세요.","type":"error"})";
  const std::string notPaired =
      R"({"error":"PC에서 기기 연결 코드를 발급해 주세요.","type":"error"})";
  struct Case {
    const char* name;
    std::string text;
    bool revoked;
    std::optional<std::string> answer;  // the whole "error" document
  };
  const Case cases[] = {
      {"terminal followed by letters", R"({"type":"terminalInput","data":"ls"})", false, refresh},
      {"terminal itself", R"({"type":"terminal"})", false, refresh},
      {"another type", R"({"type":"ping"})", false, std::nullopt},
      {"a type that only contains terminal", R"({"type":"xterminal"})", false, std::nullopt},
      {"no type", R"({})", false, std::nullopt},
      {"a list", R"([1,2])", false, R"({"error":"invalid JSON: not an object","type":"error"})"},
      {"the device is no longer valid", R"({"type":"ping"})", true, notPaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    DeviceCheck check = h.recheck("d1");
    if (c.revoked) h.revoke("d1");
    FeedClient client(h.id("d1"));
    {
      Locked lock = h.app->lock();
      h.feed->pageMessage(lock, client, check, c.text);
    }
    EXPECT_EQ(client.waiting(), c.answer ? 1u : 0u);
    if (!c.answer) continue;
    std::stop_source never;
    auto doc = client.next(never.get_token());
    ASSERT_TRUE(doc);
    EXPECT_EQ(**doc, *c.answer);
  }

  // Text that is no JSON is answered with the parser's own message.
  Harness h;
  FeedClient client(h.id("d1"));
  {
    Locked lock = h.app->lock();
    h.feed->pageMessage(lock, client, h.recheck("d1"), "{nope");
  }
  std::stop_source never;
  auto doc = client.next(never.get_token());
  ASSERT_TRUE(doc);
  Value answer = document(**doc);
  EXPECT_EQ(str(answer, "type"), "error");
  EXPECT_TRUE(str(answer, "error").starts_with("invalid JSON: ")) << **doc;
}

TEST(Feed, APageMessageOverTheSocketIsAnsweredToThatPageAlone) {
  Harness h;
  Served page(h, "d1"), other(h, "d2");
  ASSERT_TRUE(page.socket.waitWritten(1));
  ASSERT_TRUE(other.socket.waitWritten(1));
  page.socket.pageSends(R"({"type":"terminalResize"})");
  ASSERT_TRUE(page.socket.waitWritten(2));
  EXPECT_EQ(str(page.socket.documents()[1], "type"), "error");
  {
    Locked lock = h.app->lock();
    h.feed->publishDelta(lock);
  }
  ASSERT_TRUE(other.socket.waitWritten(2));
  EXPECT_EQ(str(other.socket.documents()[1], "type"), "delta");
}

// ---- the tunnel's socket ----

// The phone's headers as the tunnel passes them: its device cookie, and no Host a local
// request would need.
SocketHeaders phoneHeaders(Harness& h) {
  return {{"Cookie", "brevant_device=" + h.device("phone").token}, {"User-Agent", "phone"}};
}

TEST(FeedTunnel, OpenSocketRefusesWithTheRightProblem) {
  struct Case {
    const char* name;
    std::string path;
    bool paired;
    bool stopping;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a path beyond /ws", "/ws/", true, false, ErrorKind::Invalid, "Invalid path"},
      {"another path", "/api/state", true, false, ErrorKind::Invalid, "Invalid path"},
      {"another query", "/ws?list=2", true, false, ErrorKind::Invalid, "Invalid path"},
      {"no valid device", "/ws", false, false, ErrorKind::Forbidden, "Forbidden"},
      {"the server is stopping", "/ws", true, true, ErrorKind::Forbidden, "Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    SocketHeaders headers = phoneHeaders(h);
    if (!c.paired) h.revoke("phone");
    AppTestAccess::stopping(*h.app) = c.stopping;
    std::stop_source ctx;
    auto socket = h.feed->OpenSocket(ctx.get_token(), c.path, headers);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().Kind, c.kind);
    EXPECT_EQ(socket.error().Message, c.message);
    EXPECT_EQ(h.clientCount(), 0u);
  }
}

// The next document the tunnelled socket reads; null, failing the test, when none comes.
Value readTunnelDoc(Socket& socket, const std::stop_source& ctx) {
  auto text = socket.Read(ctx.get_token());
  EXPECT_TRUE(text) << text.error().message;
  return text ? document(*text) : Value();
}

TEST(FeedTunnel, ThePhonesFeedRidesTheTunnelSocket) {
  Harness h;
  std::stop_source ctx;
  auto opened = h.feed->OpenSocket(ctx.get_token(), "/ws", phoneHeaders(h));
  ASSERT_TRUE(opened) << opened.error().Message;
  std::unique_ptr<Socket> socket = std::move(*opened);
  ASSERT_NE(h.onlyClient(), nullptr);
  EXPECT_EQ(h.onlyClient()->deviceID, h.id("phone"));

  auto readDoc = [&] { return readTunnelDoc(*socket, ctx); };
  EXPECT_EQ(str(readDoc(), "type"), "state");
  {
    Locked lock = h.app->lock();
    h.feed->publishDelta(lock);
  }
  EXPECT_EQ(str(readDoc(), "type"), "delta");

  // The phone's page messages go through Write, its device checked each time.
  EXPECT_TRUE(socket->Write(ctx.get_token(), R"({"type":"terminalOpen"})"));
  EXPECT_EQ(str(readDoc(), "error"), "화면이 업데이트되었습니다. 새로고침해 주세요.");
  h.revoke("phone");
  EXPECT_TRUE(socket->Write(ctx.get_token(), R"({"type":"ping"})"));
  EXPECT_EQ(str(readDoc(), "error"), "PC에서 기기 연결 코드를 발급해 주세요.");

  // Closing the device's feeds reaches the phone; Read reports the close.
  {
    Locked lock = h.app->lock();
    h.feed->closeDevice(lock, h.id("phone"), kDeviceReplaced);
  }
  auto end = socket->Read(ctx.get_token());
  ASSERT_FALSE(end);
  ASSERT_TRUE(end.error().closed);
  EXPECT_EQ(end.error().closed->Code, 1008);
  EXPECT_EQ(end.error().closed->Reason, "Device replaced");
  EXPECT_EQ(h.clientCount(), 1u) << "kept until the tunnel ends the socket";
  EXPECT_TRUE(socket->Close(1001, ""));
  EXPECT_EQ(h.clientCount(), 0u);
}

TEST(FeedTunnel, APhoneMayAskForTheListFirst) {
  Harness h;
  std::stop_source ctx;
  auto opened = h.feed->OpenSocket(ctx.get_token(), "/ws?list=1", phoneHeaders(h));
  ASSERT_TRUE(opened) << opened.error().Message;
  std::unique_ptr<Socket> socket = std::move(*opened);
  auto readDoc = [&] { return readTunnelDoc(*socket, ctx); };
  Value state = readDoc();
  EXPECT_EQ(state["listFirst"], Value(true));
  EXPECT_FALSE(state["sessions"].at(0).contains("messages"));
  EXPECT_TRUE(socket->Write(ctx.get_token(), R"({"type":"messages","id":"c1"})"));
  Value answer = readDoc();
  EXPECT_EQ(str(answer, "type"), "messages");
  EXPECT_EQ(answer["messages"].size(), 2u);
  EXPECT_TRUE(socket->Close(1000, ""));
}

TEST(FeedTunnel, ASocketDroppedWithoutCloseStillLeavesTheClients) {
  Harness h;
  std::stop_source ctx;
  auto opened = h.feed->OpenSocket(ctx.get_token(), "/ws", phoneHeaders(h));
  ASSERT_TRUE(opened);
  std::shared_ptr<FeedClient> client = h.onlyClient();
  opened->reset();
  EXPECT_EQ(h.clientCount(), 0u);
  EXPECT_TRUE(client->closed());
}

}  // namespace
}  // namespace brevant
