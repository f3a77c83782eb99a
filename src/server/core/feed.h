// The state feed: every open page (the desktop window, a phone, another PC's window) gets
// the whole state once ("state") and then, after every publication, one "delta" with what
// changed; the work log announces itself ("worklog") and a page message the server cannot
// take is answered ("error"). `Feed` builds the documents, keeps the connected clients and
// runs a feed over any text Socket: a websocket of the loopback server (`serve`) or a
// stream of the tunnel (`OpenSocket`, which hands out the feed itself as a Socket).
//
// No socket is written with the application lock held. Documents are built and queued
// under the lock into each client's bounded queue (`FeedClient`), which never waits; a
// writer of the client's own empties it without the lock. A page that stops reading is cut
// off by the queue's limits (1013), never slowing the lock holder or the other pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/problem.h"
#include "base/socket.h"
#include "base/value.h"
#include "server/core/components.h"
#include "server/core/lock.h"
#include "server/core/statefeed.h"
#include "server/core/texts.h"

namespace brevant {

class App;

// Close codes of the feed.
inline constexpr int kCloseNormal = 1000;  // the client's own connection ended first
inline constexpr int kCloseGoingAway = 1001;  // the server is shutting down
inline constexpr int kClosePolicy = 1008;  // the device was revoked, replaced or is gone
inline constexpr int kCloseTryAgain = 1013;  // the client's queue overflowed

// The query of a feed whose page takes the conversation list first: "/ws?list=1". Its
// "state" carries every conversation without `messages` and `listFirst` true; the page then
// asks for one conversation's messages with the page message {"type": "messages", "id"} and
// is answered alone with {"type": "messages", "id", "version", "messages"}. Its page reports
// that the user looked at a conversation with {"type": "seen", "id"}, which marks it seen as
// the conversation's "seen" action does. A feed opened without it is unchanged.
//
// The deltas of a list-first feed carry less than the others: `order` only when the list of
// conversations changed, each view (and `desktopPermission`) only when it changed, and a
// message whose text only grew since the last delta that told it as its other keys with
// `textFrom` (the length in UTF-16 units of the text the page holds) and `textTail` (what
// was appended), in place of `text`. A page whose text is not of that length missed a step
// and asks for the conversation's messages again. A conversation's details that the pages
// hold come as `detailsChanged` (the keys whose values changed, with their values) and
// `detailsRemoved` (the keys gone) in place of `details`; a conversation new to the pages,
// or not told for a while, comes with its whole `details`. After a list-first page took the
// list, and after a "messages" answer, the next delta is the whole one every other page
// gets, since that page may hold texts newer than the last delta told.
inline constexpr std::string_view kListFirstQuery = "list";
inline constexpr std::string_view kListFirstValue = "1";
inline constexpr std::string_view kListFirstPath = "/ws?list=1";

// A document's JSON text, shared by every client it is queued for.
using FeedText = std::shared_ptr<const std::string>;

// A document's JSON text made later, on the client's writer without the application lock,
// as consecutive parts that are written as one message (Socket::WriteParts): each call puts
// the next part in out and returns true, or returns false once none is left.
using FeedParts = std::function<bool(std::string& out)>;

// One queued document as the writer takes it: its text, or the parts that make it up.
struct FeedItem {
  FeedText text;  // null when parts make the text
  FeedParts parts;
  int64_t bytes = 0;  // the text's length

  // The whole text: the text itself, or the parts joined.
  FeedText whole() const;
};

// One open feed. Filled with the lock held (`send`), emptied by its writer without it
// (`next`); closed once, by whoever comes first.
class FeedClient {
 public:
  static constexpr size_t kMaxTexts = 1024;
  static constexpr int64_t kMaxBytes = 2'000'000;

  explicit FeedClient(std::string device, bool asksListFirst = false)
      : deviceID(std::move(device)), listFirst(asksListFirst) {}
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;

  // The `id` of the device record that opened the feed.
  const std::string deviceID;
  // Whether the page asked for the conversation list first (kListFirstQuery): its "state"
  // leaves out the messages, which it asks for per conversation.
  const bool listFirst;

  // Queues the text without waiting. With more than kMaxBytes already queued, or kMaxTexts
  // texts, the client is closed with 1013 instead and the text dropped. A closed client
  // takes no more texts: what was queued before its close is still handed out, nothing
  // made after it.
  void send(FeedText text);
  // The same for a text of `bytes` bytes whose parts are made later, on the writer's thread
  // without the application lock (`take`); texts queued after it still follow it.
  void sendParts(int64_t bytes, FeedParts parts);
  // The first call records the code and reason and ends the feed; later calls change
  // nothing.
  void close(int code, std::string_view reason);
  // The next queued text; once the queue is empty and the client closed, a CloseError with
  // the recorded code and reason; a cancellation when ctx is stopped first. Waits while the
  // queue is empty and the client open. Called without the application lock.
  SocketResult<FeedText> next(std::stop_token ctx);
  // The same, handing out a text queued as parts as its parts, for a writer that sends them
  // without joining them.
  SocketResult<FeedItem> take(std::stop_token ctx);
  // Runs fn once when the client closes (at once when it is closed already), on the closing
  // thread, which may hold the application lock: fn must not block.
  void whenClosed(std::function<void()> fn);

  bool closed() const;
  int code() const;
  std::string reason() const;
  int64_t queued() const;  // bytes of the queued texts
  size_t waiting() const;  // queued texts

 private:
  void queue(FeedItem item);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<FeedItem> out_;
  int64_t queued_ = 0;
  bool done_ = false;
  int code_ = 0;
  std::string reason_;
  std::function<void()> onClose_;
};

// What the feed knows of the request that opened a tunnelled feed: enough to build the
// tunnelled GET request whose device is checked.
struct FeedRequest {
  std::string path;
  SocketHeaders headers;
  bool tunnel = false;
};

// A device check (`Require` of `Auth`, admin not required): the device record, or the
// Problem that refused it. Called with the lock held.
using DeviceCheck = std::function<Result<Value>(Locked&)>;

// The checks that belong to components built elsewhere. Left empty, a tunnelled feed is
// refused.
struct FeedHooks {
  // The device of a tunnelled feed: `Require` on the tunnelled GET request the feed request
  // describes (its headers are the phone's).
  std::function<Result<Value>(Locked&, const FeedRequest&)> requireDevice;
};

// The views of the components above core that every state document carries, each under
// its key, registered once by the server's main before serving. An empty one gives the
// document the component's default (what the page shows while the component is absent).
struct FeedViews {
  std::function<Value(Locked&)> relay;  // `relay`
  std::function<Value(Locked&)> programs;  // `programs`
  std::function<Value(Locked&)> account;  // `brevantAccount`
  std::function<Value(Locked&)> teams;  // `team`
  std::function<Value(Locked&)> pcs;  // `myComputers`
};

struct FeedOptions {
  // How long a closed client's writer may still spend handing out what was queued before
  // its close; past it the connection is cut. Bounds a writer stuck on a page that stopped
  // reading, so shutdown and the client's removal never wait on it forever.
  std::chrono::milliseconds flushGrace{5000};
};

class Feed : public SocketOpener {
 public:
  explicit Feed(App& app, FeedOptions opts = {});
  ~Feed() override;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  FeedHooks hooks;
  // Set before serving starts and not changed afterwards.
  FeedViews views;
  // The desktop-control permission the documents show (`desktopPermission`); null until
  // known.
  Value desktopPermission;
  // The delta computer (`feed` of `App`).
  StateFeed deltas;
  // `clients` of `App`: the open feed clients, each until its writer ends.
  std::set<std::shared_ptr<FeedClient>> clients;

  // ---- documents (all with the lock held) ----

  // The "state" document without `type` (`fullState`): every conversation, the current
  // version and the views.
  Value fullState(Locked& lock);
  // The same document with `type` "state", as the parts of its JSON text, made later
  // without the lock: the views are written now, the conversations come from the store's
  // encoded texts (encoded now only when they changed since last encoded), a few hundred
  // kilobytes of them to a part, so that the whole text is never made at once. *bytes is
  // the text's length.
  FeedParts fullStateParts(Locked& lock, int64_t* bytes);
  // The "state" document of a list-first feed as its JSON text: the conversations without
  // their messages, `listFirst` true, the version and the views.
  FeedText listStateText(Locked& lock);
  // Answers a list-first page's request for one conversation's messages, to that page
  // alone: {"type": "messages", "id", "version": the current version, "messages"}. Every
  // delta queued after it carries a newer version. An unknown conversation has no messages.
  void sendMessages(Locked& lock, FeedClient& client, std::string_view id);
  // Writes the document once as JSON text and queues that same text for every client.
  void broadcast(Locked& lock, const Value& document);
  // A complete "delta" document as its JSON text; advances the version.
  FeedText deltaText(Locked& lock);
  // The publication's step: the delta's text (`deltaText`) queued for every client, as
  // `broadcast` does, and the shorter text of a list-first delta for the list-first ones.
  // Virtual so that a test can record when the publication runs.
  virtual void publishDelta(Locked& lock);

  // ---- clients (all with the lock held) ----

  // A new client with the "state" document as its first text (`openFeed`). While the server
  // is stopping the client comes back closed with 1001 and is not kept; one of a device
  // whose feeds were closed (`closeDevice`) comes back closed as they were.
  // listFirst: the page asked for the list first (kListFirstQuery).
  std::shared_ptr<FeedClient> openFeed(Locked& lock, const std::string& deviceId,
                                       bool listFirst = false);
  // Removes the client and closes it with 1000 unless it was closed before.
  void closeFeed(Locked& lock, const std::shared_ptr<FeedClient>& client);
  // Closes every client of the device with 1008 and the reason; each stays in `clients`
  // until its writer ends. The device is gone for good (a replaced or revoked device's id is
  // never used again), so a feed of it that opens later (its upgrade checked the device just
  // before) is closed with the same reason.
  void closeDevice(Locked& lock, std::string_view deviceId, std::string_view reason);
  // Closes every client with 1001 (shutdown).
  void closeAll(Locked& lock);
  // One message from a client's page: the device is checked again (check: `Require` on the
  // request that opened the feed), the text must be a JSON object, and a `type` beginning
  // with "terminal" is answered with the refresh notice, a list-first page's "messages"
  // request with the conversation's messages (sendMessages), and its "seen" report marks the
  // conversation seen (markSeen); refusals are answered to that client alone with an "error"
  // document.
  void pageMessage(Locked& lock, FeedClient& client, const DeviceCheck& check,
                   std::string_view text);

  // ---- transports (all without the lock) ----

  // Runs one feed over an accepted websocket until it ends, on the calling thread (the
  // writer); the page's messages are read by the socket itself (ReadEach) or, when it
  // cannot, by a reader thread of its own. The caller has checked the request's origin
  // and device and `stopping`, and limits page messages to 65,536 bytes; the feed opens
  // for the device, and recheck (the device check of the request that opened it) runs
  // again for every page message. When the feed was closed, conn is closed with the
  // client's code (1001 when none) and reason; when a write failed, conn is left without a
  // closing handshake. Either way the caller drops the connection after this returns.
  //
  // conn must let Read and Write run on two threads at once, and both must return
  // promptly once their stop token is stopped.
  void serve(Socket& conn, const std::string& deviceId, DeviceCheck recheck,
             bool listFirst = false);

  // The tunnel's socket for a phone's feed: only "/ws", or "/ws?list=1" for a list-first
  // feed (else Invalid "Invalid path"); the
  // phone's device is checked on a tunnelled GET request with its headers (else, or while
  // stopping, Forbidden "Forbidden"). The socket reads the feed's documents, takes the phone's
  // page messages on Write and removes the client on Close; it must end before the App.
  Result<std::unique_ptr<Socket>> OpenSocket(std::stop_token ctx, std::string_view path,
                                             const SocketHeaders& headers) override;

 private:
  void addViews(Locked& lock, const Value& doc);
  // The delta's JSON text for every page that is not list-first: change is what the delta
  // computer made (without `order`), shown the views and `desktopPermission`.
  FeedText wholeDeltaText(const Value& change, const Value& shown);
  // The text of doc with the order of every conversation as its `order`, written from the
  // text the delta computer keeps rather than built and written again.
  FeedText withOrder(Object doc) const;
  // The list-first delta's text (kListFirstQuery) for the same delta, noting what it told;
  // whole is the text of the whole delta, given when the list-first pages must take it.
  FeedText listDeltaText(const Value& change, const Value& shown, const FeedText& whole);
  // The message of a list-first delta: with only the appended text when its text grew since
  // it was last told, else the message itself; notes its text as told.
  Value toldMessage(const std::string& conversationId, const Value& message);
  // The details of a list-first delta's change (into out): all of them the first time the
  // conversation's details are told since the list-first pages took them from a whole
  // document, else only the keys whose values changed (`detailsChanged`) and the keys gone
  // (`detailsRemoved`). A streaming answer moves a time or two in the record at every piece,
  // and the rest of the record need not go again. Notes them as told; null out only notes
  // them (the pages took them whole).
  void tellDetails(const std::string& conversationId, const Value& details, Object* out);
  // Forgets what the list-first deltas told, so that the next one is whole.
  void forgetTold();

  // What the list-first deltas told of one message's text: the text and its length in
  // UTF-16 units, and the list-first delta that last told it.
  struct ToldText {
    std::string text;
    int64_t units = 0;
    uint64_t delta = 0;
  };
  // By conversation id, a zero byte and message id. Messages not told for a while are
  // forgotten (their next change goes whole).
  std::unordered_map<std::string, ToldText> toldTexts_;
  // What the list-first deltas told of one conversation's details: the JSON text of each
  // key's value, and the list-first delta that last told them.
  struct ToldDetails {
    std::map<std::string, std::string, std::less<>> keys;
    uint64_t delta = 0;
  };
  // By conversation id. Details not told for a while are forgotten (their next change goes
  // whole), and all of them when the list of conversations changed, so a conversation that
  // is new to the pages always comes with its whole details.
  std::unordered_map<std::string, ToldDetails> toldDetails_;
  // The JSON text of each view as the list-first deltas last told it.
  std::map<std::string, std::string, std::less<>> toldViews_;
  // The next list-first delta is the whole one: the list-first pages may hold texts newer
  // than the last delta told (a list taken, messages answered), or none was told.
  bool wholeNext_ = true;
  uint64_t listDeltas_ = 0;  // the list-first deltas made

  App& app_;
  FeedOptions opts_;
  // The devices whose feeds were closed, with the reason, newest last; the oldest go
  // beyond kClosedDevicesKept.
  std::deque<std::pair<std::string, std::string>> closedDevices_;
};

// The feed attached to the application object (`feed` of App), or null when none is.
Feed* feedOf(App& app);

}  // namespace brevant
