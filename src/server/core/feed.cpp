#include "server/core/feed.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/sync.h"
#include "base/text.h"
#include "platform/free_memory.h"
#include "server/core/app.h"
#include "server/core/conversation.h"
#include "server/core/preferences.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kInvalidPath = "Invalid path";
constexpr std::string_view kFeedPath = "/ws";
constexpr std::string_view kTerminalPrefix = "terminal";
constexpr std::string_view kMessagesRequest = "messages";
constexpr std::string_view kSeenReport = "seen";
constexpr std::string_view kNotAnObject = "invalid JSON: not an object";
// How many closed devices the feed remembers: far more than the pairings that can race
// one feed's opening.
constexpr size_t kClosedDevicesKept = 64;
// About how many bytes of conversation text one part of a whole state carries: parts of
// this size cost the socket little per part and hold little memory.
constexpr size_t kStatePartBytes = 256 << 10;
// Every this many list-first deltas, the told texts not told in the last kToldKept are let go.
constexpr uint64_t kToldSweep = 64;
constexpr uint64_t kToldKept = 256;

FeedText textOf(const Value& document) {
  return std::make_shared<const std::string>(stringify(document));
}

Value errorDocument(std::string_view message) {
  return Value::object({{"type", "error"}, {"error", message}});
}

}  // namespace

// ---- FeedClient ----

FeedText FeedItem::whole() const {
  if (!parts) return text;
  auto joined = std::make_shared<std::string>();
  joined->reserve(static_cast<size_t>(bytes));
  std::string part;
  while (parts(part)) *joined += part;
  return joined;
}

void FeedClient::send(FeedText text) {
  int64_t bytes = static_cast<int64_t>(text->size());
  queue({std::move(text), nullptr, bytes});
}

void FeedClient::sendParts(int64_t bytes, FeedParts parts) {
  queue({nullptr, std::move(parts), bytes});
}

void FeedClient::queue(FeedItem item) {
  std::function<void()> onClose;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // The byte limit is tested before this text counts, so the queue may pass it by one text.
    if (queued_ > kMaxBytes || out_.size() >= kMaxTexts) {
      done_ = true;
      code_ = kCloseTryAgain;
      reason_.clear();
      onClose = std::move(onClose_);
    } else {
      queued_ += item.bytes;
      out_.push_back(std::move(item));
    }
  }
  cv_.notify_all();
  if (onClose) onClose();
}

void FeedClient::close(int code, std::string_view reason) {
  std::function<void()> onClose;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    code_ = code;
    reason_ = reason;
    onClose = std::move(onClose_);
  }
  cv_.notify_all();
  if (onClose) onClose();
}

SocketResult<FeedText> FeedClient::next(std::stop_token ctx) {
  SocketResult<FeedItem> item = take(std::move(ctx));
  if (!item) return std::unexpected(std::move(item.error()));
  return item->whole();
}

SocketResult<FeedItem> FeedClient::take(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx, [this] { return !out_.empty() || done_; });
  // Queued texts are handed out before a close is reported.
  if (!out_.empty()) {
    FeedItem item = std::move(out_.front());
    out_.pop_front();
    queued_ -= item.bytes;
    return item;
  }
  if (done_) return std::unexpected(SocketError::close(code_, reason_));
  return std::unexpected(SocketError::cancelled());
}

void FeedClient::whenClosed(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  fn();
}

bool FeedClient::closed() const {
  std::lock_guard lock(mu_);
  return done_;
}

int FeedClient::code() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::string FeedClient::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

int64_t FeedClient::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

size_t FeedClient::waiting() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

// ---- the tunnel's socket ----

namespace {

// A feed client as the tunnel's Socket. The tunnel reads documents from it,
// passes the phone's page messages to Write and ends it with Close.
class TunnelFeed : public Socket {
 public:
  TunnelFeed(Feed& feed, App& app, std::shared_ptr<FeedClient> client, FeedRequest request)
      : feed_(feed), app_(app), client_(std::move(client)), request_(std::move(request)) {}

  // A socket the tunnel dropped without closing it still leaves the clients. The tunnel
  // never holds the application lock, so taking it here is safe.
  ~TunnelFeed() override {
    Locked lock = app_.lock();
    if (!ended_) feed_.closeFeed(lock, client_);
  }

  SocketResult<std::string> Read(std::stop_token ctx) override {
    SocketResult<FeedText> text = client_->next(ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(**text);
  }

  SocketResult<> Write(std::stop_token, std::string_view text) override {
    Locked lock = app_.lock();
    feed_.pageMessage(
        lock, *client_, [this](Locked& held) { return requireDevice(held); }, text);
    return {};
  }

  SocketResult<> Close(int, std::string_view) override {
    Locked lock = app_.lock();
    feed_.closeFeed(lock, client_);
    ended_ = true;
    return {};
  }

 private:
  Result<Value> requireDevice(Locked& lock) {
    if (!feed_.hooks.requireDevice) return fail(ErrorKind::Forbidden, std::string(kForbidden));
    return feed_.hooks.requireDevice(lock, request_);
  }

  Feed& feed_;
  App& app_;
  std::shared_ptr<FeedClient> client_;
  const FeedRequest request_;
  bool ended_ = false;  // guarded by the application lock
};

// The members of now whose JSON text differs from the text told, or that were not told;
// notes each member's text as told. With removed, the keys told that now lacks are
// forgotten and listed there.
Object changedMembers(const Object& now, std::map<std::string, std::string, std::less<>>& told,
                      Array* removed) {
  Object changed;
  for (const auto& [k, v] : now) {
    std::string text = stringify(v);
    auto it = told.find(k);
    if (it != told.end() && it->second == text) continue;
    told.insert_or_assign(k, std::move(text));
    changed.emplace_hint(changed.end(), k, v);
  }
  if (removed != nullptr) {
    for (auto it = told.begin(); it != told.end();) {
      if (now.contains(it->first)) {
        ++it;
        continue;
      }
      removed->emplace_back(it->first);
      it = told.erase(it);
    }
  }
  return changed;
}

}  // namespace

// ---- Feed ----

Feed::Feed(App& app, FeedOptions opts) : app_(app), opts_(opts) {
  // The store's saves and this feed's whole state share the conversations' encoded texts;
  // the delta computer's marks tell which of them are still current.
  app_.store().recordStamp = [this](const Value& c) { return deltas.stamp(c); };
  app_.store().recordStampOwner = this;
}

Feed::~Feed() {
  if (app_.store().recordStampOwner == this) {
    app_.store().recordStamp = nullptr;
    app_.store().recordStampOwner = nullptr;
  }
  // Nothing serves a feed any more; a client still referenced elsewhere reads its close.
  for (const auto& client : clients) client->close(kCloseGoingAway, "");
}

Feed* feedOf(App& app) { return &app.feed(); }

void Feed::addViews(Locked& lock, const Value& doc) {
  doc.set("accounts", app_.accounts());
  doc.set("relay", views.relay ? views.relay(lock) : Value::object({{"configured", false}}));
  doc.set("programs", views.programs ? views.programs(lock)
                                     : Value::object({{"claude", Value::object()},
                                                      {"codex", Value::object()}}));
  Value sections = arr(app_.store().Data, "sections");
  doc.set("sections", sections.isArray() ? sections : Value::array());
  doc.set("preferences", preferences(app_.store().Data));
  doc.set("brevantAccount", views.account ? views.account(lock)
                                          : Value::object({{"required", app_.cfg().SignInRequired},
                                                           {"signedIn", false},
                                                           {"waiting", false}}));
  doc.set("team", views.teams ? views.teams(lock)
                              : Value::object({{"loaded", false}, {"teams", Value::array()}}));
  doc.set("myComputers", views.pcs ? views.pcs(lock)
                                   : Value::object({{"signedIn", false},
                                                    {"pcs", Value::array()},
                                                    {"requests", Value::array()}}));
}

Value Feed::fullState(Locked& lock) {
  Value doc = app_.store().Snapshot();
  doc.set("version", deltas.Version);
  addViews(lock, doc);
  if (!desktopPermission.isNull()) doc.set("desktopPermission", desktopPermission);
  return doc;
}

void Feed::broadcast(Locked&, const Value& document) {
  FeedText text = textOf(document);
  for (const auto& client : clients) client->send(text);
}

// The delta document, written with the order's text the delta computer keeps: the list of
// every conversation id is neither built nor written again for each delta.
FeedText Feed::wholeDeltaText(const Value& change, const Value& shown) {
  Object doc = shown.asObject();
  doc.insert_or_assign("version", change.get("version"));
  doc.insert_or_assign("sessions", change.get("sessions"));
  doc.insert_or_assign("type", "delta");
  return withOrder(std::move(doc));
}

FeedText Feed::withOrder(Object doc) const {
  doc.insert_or_assign("order", nullptr);
  auto [before, after] = encodeAround(doc, "order", false);
  const std::string& order = deltas.orderText();
  std::string text;
  text.reserve(before.size() + order.size() + after.size());
  text += before;
  text += order;
  text += after;
  return std::make_shared<const std::string>(std::move(text));
}

FeedText Feed::deltaText(Locked& lock) {
  Value change = deltas.Delta(app_.store().Sessions, false);
  Value shown = Value::object();
  addViews(lock, shown);
  shown.set("desktopPermission", desktopPermission);  // null when not set
  // The list-first pages did not take this delta through listDeltaText.
  wholeNext_ = true;
  return wholeDeltaText(change, shown);
}

void Feed::forgetTold() {
  toldTexts_.clear();
  toldDetails_.clear();
  toldViews_.clear();
  wholeNext_ = true;
}

Value Feed::toldMessage(const std::string& conversationId, const Value& message) {
  if (!message.isObject()) return message;
  const Value text = message.get(key::text);
  const Value id = message.get(key::id);
  if (!id.isString()) return message;
  std::string at = conversationId;
  at += '\0';
  at += id.asString();
  if (!text.isString()) {
    toldTexts_.erase(at);
    return message;
  }
  const std::string& now = text.asString();
  auto [it, inserted] = toldTexts_.try_emplace(std::move(at));
  ToldText& told = it->second;
  told.delta = listDeltas_;
  const size_t from = told.text.size();
  // Grown when the told text begins it, cut where a character begins (a told text is whole
  // characters, but a text set in pieces need not be).
  const bool grown = !inserted && !wholeNext_ && now.size() >= from && now.starts_with(told.text) &&
                     (now.size() == from || (static_cast<unsigned char>(now[from]) & 0xC0) != 0x80);
  if (!grown) {
    told.text = now;
    told.units = jsLen(now);
    return message;
  }
  Object kept;
  for (const auto& [k, v] : message.asObject()) {
    if (k != key::text) kept.emplace_hint(kept.end(), k, v);
  }
  std::string_view tail = std::string_view(now).substr(from);
  kept.insert_or_assign("textFrom", static_cast<double>(told.units));
  kept.insert_or_assign("textTail", tail);
  told.text.append(tail);
  told.units += jsLen(tail);
  return Value(std::move(kept));
}

void Feed::tellDetails(const std::string& conversationId, const Value& details, Object* out) {
  if (!details.isObject()) {
    toldDetails_.erase(conversationId);
    if (out != nullptr) out->insert_or_assign("details", details);
    return;
  }
  auto [it, inserted] = toldDetails_.try_emplace(conversationId);
  ToldDetails& told = it->second;
  told.delta = listDeltas_;
  Array removed;
  Object changed = changedMembers(details.asObject(), told.keys, &removed);
  if (out == nullptr) return;
  if (inserted) {
    out->insert_or_assign("details", details);
    return;
  }
  if (!changed.empty()) out->insert_or_assign("detailsChanged", Value(std::move(changed)));
  if (!removed.empty()) out->insert_or_assign("detailsRemoved", Value(std::move(removed)));
}

FeedText Feed::listDeltaText(const Value& change, const Value& shown, const FeedText& whole) {
  ++listDeltas_;
  const Value sessions = change.get("sessions");
  if (wholeNext_ && whole) {
    // Taken whole: only noted, so that the next one builds on it.
    (void)changedMembers(shown.asObject(), toldViews_, nullptr);
    for (const Value& c : sessions.asArray()) {
      const std::string& id = str(c, key::id);
      if (c.contains("details")) tellDetails(id, c.get("details"), nullptr);
      const Value messages = c.get(key::messages);
      if (!messages.isArray()) continue;
      for (const Value& m : messages.asArray()) (void)toldMessage(id, m);
    }
    wholeNext_ = false;
    return whole;
  }
  // A conversation new to the pages, or one that came back, is told whole.
  if (deltas.orderChanged()) toldDetails_.clear();
  // The views that changed since the list-first pages were told them.
  Object doc = changedMembers(shown.asObject(), toldViews_, nullptr);
  Array changes;
  changes.reserve(sessions.asArray().size());
  for (const Value& c : sessions.asArray()) {
    const std::string& id = str(c, key::id);
    Object out = c.asObject();
    if (auto details = out.find("details"); details != out.end()) {
      Value all = details->second;
      out.erase(details);
      tellDetails(id, all, &out);
    }
    if (const Value messages = c.get(key::messages); messages.isArray()) {
      Array told;
      told.reserve(messages.asArray().size());
      for (const Value& m : messages.asArray()) told.push_back(toldMessage(id, m));
      out.insert_or_assign(key::messages, Value(std::move(told)));
    }
    changes.emplace_back(std::move(out));
  }
  doc.insert_or_assign("sessions", Value(std::move(changes)));
  doc.insert_or_assign("version", change.get("version"));
  doc.insert_or_assign("type", "delta");
  // Texts not told for a while are let go; their next change goes whole.
  if (listDeltas_ % kToldSweep == 0) {
    std::erase_if(toldTexts_, [this](const auto& entry) {
      return entry.second.delta + kToldKept < listDeltas_;
    });
    std::erase_if(toldDetails_, [this](const auto& entry) {
      return entry.second.delta + kToldKept < listDeltas_;
    });
  }
  if (!deltas.orderChanged()) return textOf(Value(std::move(doc)));
  return withOrder(std::move(doc));
}

FeedParts Feed::fullStateParts(Locked& lock, int64_t* bytes) {
  Value doc = Value::object({{"sessions", nullptr}});
  doc.set("version", deltas.Version);
  addViews(lock, doc);
  if (!desktopPermission.isNull()) doc.set("desktopPermission", desktopPermission);
  doc.set("type", "state");
  auto [before, after] = encodeAround(doc.asObject(), "sessions", false);
  before.push_back('[');
  after.insert(after.begin(), ']');
  std::vector<SharedRecordText> records = app_.store().recordTexts(lock);
  size_t size = before.size() + after.size() + (records.empty() ? 0 : records.size() - 1);
  for (const auto& r : records) size += r->pageBytes;
  *bytes = static_cast<int64_t>(size);
  // Each part is the conversations' texts in the page's form, up to about kStatePartBytes
  // (at least one conversation), the first part led by the text before the list and the
  // last one closed by the text after it. `next` counts the records handed out; past the
  // last one nothing is left.
  struct Parts {
    std::string before, after;
    std::vector<SharedRecordText> records;
    size_t next = 0;
    bool done = false;
  };
  auto parts = std::make_shared<Parts>(
      Parts{std::move(before), std::move(after), std::move(records), 0, false});
  return [parts](std::string& out) {
    Parts& p = *parts;
    if (p.done) return false;
    out.clear();
    if (p.next == 0) out = std::move(p.before);
    do {
      if (p.next == p.records.size()) break;
      if (p.next > 0) out.push_back(',');
      appendPageForm(out, p.records[p.next]->text);
      p.records[p.next]->releasePages();
      p.records[p.next++].reset();  // the store's cache may let it go now
    } while (out.size() < kStatePartBytes);
    if (p.next == p.records.size()) {
      out += p.after;
      p.done = true;
      // Making the state freed memory of its own and let the store's texts go: it goes
      // back to the system before the page has the last part, off the application lock.
      platform::returnFreeMemory();
    }
    return true;
  };
}

// With no page connected nothing is built or written: the delta computer only takes in the
// records, so that the next delta compares against them.
void Feed::publishDelta(Locked& lock) {
  // The first walk marks the records the store's load marks held until now (empty later).
  std::vector<Value> loaded = app_.store().releaseLoaded(lock);
  bool whole = false, listed = false;
  for (const auto& client : clients) (client->listFirst ? listed : whole) = true;
  if (!listed) forgetTold();
  if (clients.empty()) {
    deltas.Advance(app_.store().Sessions);
  } else {
    Value change = deltas.Delta(app_.store().Sessions, false);
    Value shown = Value::object();
    addViews(lock, shown);
    shown.set("desktopPermission", desktopPermission);  // null when not set
    FeedText wholeText = whole || wholeNext_ ? wholeDeltaText(change, shown) : nullptr;
    FeedText listText = listed ? listDeltaText(change, shown, wholeText) : nullptr;
    for (const auto& client : clients) client->send(client->listFirst ? listText : wholeText);
  }
  if (!loaded.empty()) app_.store().stampLoaded(lock, loaded);
}

std::shared_ptr<FeedClient> Feed::openFeed(Locked& lock, const std::string& deviceId,
                                           bool listFirst) {
  auto client = std::make_shared<FeedClient>(deviceId, listFirst);
  // Shutdown closes the clients it finds; one opened after that must not wait for it.
  if (app_.stopping()) {
    client->close(kCloseGoingAway, "");
    return client;
  }
  for (const auto& [device, reason] : closedDevices_) {
    if (device == deviceId) {
      client->close(kClosePolicy, reason);
      return client;
    }
  }
  clients.insert(client);
  if (listFirst) {
    wholeNext_ = true;
    client->send(listStateText(lock));
    return client;
  }
  // Written by the client's writer without the lock; deltas queued meanwhile follow it.
  int64_t bytes = 0;
  FeedParts state = fullStateParts(lock, &bytes);
  client->sendParts(bytes, std::move(state));
  return client;
}

void Feed::closeFeed(Locked&, const std::shared_ptr<FeedClient>& client) {
  clients.erase(client);
  client->close(kCloseNormal, "");
}

void Feed::closeDevice(Locked&, std::string_view deviceId, std::string_view reason) {
  for (const auto& client : clients) {
    if (client->deviceID == deviceId) client->close(kClosePolicy, reason);
  }
  closedDevices_.emplace_back(deviceId, reason);
  if (closedDevices_.size() > kClosedDevicesKept) closedDevices_.pop_front();
}

void Feed::closeAll(Locked&) {
  for (const auto& client : clients) client->close(kCloseGoingAway, "");
}

void Feed::pageMessage(Locked& lock, FeedClient& client, const DeviceCheck& check,
                       std::string_view text) {
  Result<Value> device =
      check ? check(lock) : Result<Value>(fail(ErrorKind::Forbidden, std::string(kForbidden)));
  if (!device) {
    client.send(textOf(errorDocument(device.error().Message)));
    return;
  }
  Result<Value> message = parse(text);
  if (!message) {
    client.send(textOf(errorDocument(message.error().Message)));
    return;
  }
  if (!message->isObject()) {
    client.send(textOf(errorDocument(kNotAnObject)));
    return;
  }
  std::string type = str(*message, "type");
  if (type.starts_with(kTerminalPrefix)) {
    client.send(textOf(errorDocument(kRefreshNotice)));
  } else if (type == kMessagesRequest && client.listFirst) {
    sendMessages(lock, client, str(*message, "id"));
  } else if (type == kSeenReport && client.listFirst) {
    // As the conversation's "seen" action does; an unknown conversation is passed over.
    if (auto found = app_.store().Session(str(*message, "id"))) markSeen(app_, lock, *found);
  }
  // Any other message is ignored.
}

void Feed::serve(Socket& conn, const std::string& deviceId, DeviceCheck recheck, bool listFirst) {
  std::shared_ptr<FeedClient> client;
  {
    Locked lock = app_.lock();
    client = openFeed(lock, deviceId, listFirst);
  }
  // Stopped when the page's side ends (the reader), when the writer ends, or when a closed
  // client's writer outstays its grace.
  std::stop_source cancel;
  client->whenClosed([&timers = app_.timers(), cancel, grace = opts_.flushGrace] {
    timers.after(grace, [cancel]() mutable { cancel.request_stop(); });
  });

  // The page's messages, each checked under the lock. A socket that reads by itself (a
  // websocket on the shared I/O threads) needs no thread here; any other gets a reader
  // thread.
  auto onMessage = [this, &client, &recheck](std::string text) {
    Locked lock = app_.lock();
    pageMessage(lock, *client, recheck, text);
  };
  Signal readEnded;
  std::thread reader;
  bool reading =
      conn.ReadEach(cancel.get_token(), onMessage, [cancel, &readEnded](SocketError) mutable {
        cancel.request_stop();
        readEnded.fire();
      });
  if (!reading) {
    try {
      reader = std::thread([&conn, &onMessage, cancel]() mutable {
        for (;;) {
          SocketResult<std::string> text = conn.Read(cancel.get_token());
          if (!text) break;
          onMessage(std::move(*text));
        }
        cancel.request_stop();
      });
    } catch (const std::system_error&) {
      Locked lock = app_.lock();
      closeFeed(lock, client);
      return;
    }
  }

  const std::stop_token stop = cancel.get_token();
  for (;;) {
    SocketResult<FeedItem> item = client->take(stop);
    if (!item) {
      {
        Locked lock = app_.lock();
        closeFeed(lock, client);
      }
      int code = item.error().closed ? item.error().closed->Code : 0;
      (void)conn.Close(code != 0 ? code : kCloseGoingAway, client->reason());
      break;
    }
    // A whole state goes out part by part, as frames of one message, and never exists
    // whole.
    SocketResult<> written =
        item->parts ? conn.WriteParts(stop, item->parts) : conn.Write(stop, *item->text);
    if (!written) {
      // The connection is gone: no closing handshake.
      Locked lock = app_.lock();
      closeFeed(lock, client);
      break;
    }
  }
  cancel.request_stop();
  if (reading) {
    readEnded.wait();
  } else {
    reader.join();
  }
}

Result<std::unique_ptr<Socket>> Feed::OpenSocket(std::stop_token, std::string_view path,
                                                 const SocketHeaders& headers) {
  bool listFirst = path == kListFirstPath;
  if (path != kFeedPath && !listFirst) return fail(ErrorKind::Invalid, std::string(kInvalidPath));
  // The tunnelled GET request for the feed: the phone's headers, the tunnel marker on a
  // fresh context (not the stream's).
  FeedRequest request{std::string(kFeedPath), headers, true};
  Locked lock = app_.lock();
  Result<Value> device = hooks.requireDevice
                             ? hooks.requireDevice(lock, request)
                             : Result<Value>(fail(ErrorKind::Forbidden, std::string(kForbidden)));
  if (!device || app_.stopping()) return fail(ErrorKind::Forbidden, std::string(kForbidden));
  std::shared_ptr<FeedClient> client = openFeed(lock, Device(*device).id(), listFirst);
  return std::make_unique<TunnelFeed>(*this, app_, std::move(client), std::move(request));
}

}  // namespace brevant
