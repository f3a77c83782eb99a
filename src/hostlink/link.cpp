/*
 * Keeps a control connection to the relay and serves the channels announced on it, each over a
 * websocket of its own. Run repeats session, pausing between losses; session signs the relay's
 * challenge and hands every named channel to announce, which admits it under mu_ and starts a task
 * running accept. Channels hang on Run's stop token, not on the control connection, so they go on
 * serving while the link reconnects. Status changes go through update, and Run joins the channel
 * tasks before it returns.
 */
#include "hostlink/link.h"

#include <condition_variable>
#include <cstdarg>
#include <optional>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "net/url.h"
#include "net/websocket_client.h"
#include "tunnel/websocket.h"

namespace brevant::hostlink {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The control socket's read limit and the time the opening exchange may take.
constexpr size_t kControlReadLimit = 4097;
// Each step gets this limit afresh: the control connection has 15 s to dial and another 15 s for
// the challenge and ready exchange. accept grants the same to its dial and its handshake.
constexpr auto kOpenLimit = 15s;

class SteadyLinkClock final : public LinkClock {
 public:
  SteadyClock::time_point now() const override { return SteadyClock::now(); }
  // The predicate never turns true, so the wait ends only by timeout or by the stop, and the last
  // check tells the two apart. The mutex is local because nobody notifies; the stop token does the
  // waking.
  bool pause(SteadyClock::duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

std::string quoted(std::string_view s) { return stringify(Value(s)); }

Problem problem(std::string message) { return Problem{ErrorKind::Invalid, std::move(message), ""}; }

// One control message: a JSON object, whatever the websocket message's type.
Result<Value> readControl(net::MessageSocket& ws, std::stop_token stop, net::WaitDeadline until) {
  // Read errors are passed on unchanged, because session looks inside them for the relay's close
  // code and reason.
  auto m = ws.ReadMessage(stop, until);
  if (!m) return std::unexpected(m.error());
  auto doc = parse(m->data);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->isObject()) return fail("relay: control message is not an object");
  return *doc;
}

}  // namespace

LinkClock& steadyLinkClock() {
  static SteadyLinkClock clock;
  return clock;
}

Result<std::string> socketURL(std::string_view relay, std::string_view path,
                              std::string_view query) {
  auto address = tunnel::relaySocketURL(relay, path, query);
  if (address) return address;
  if (address.error().Code == tunnel::kRelayAddressNotHTTPS) {
    return fail("hostlink: relay address must start with https:// (got " + quoted(relay) + ")");
  }
  return fail("hostlink: invalid relay address " + quoted(relay));
}

Status Link::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

template <typename F>
void Link::update(F change) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    // The four fields below are written after the change, so a change can only affect Connected
    // and Error for good.
    change(status_);
    status_.Relay = RelayURL;
    status_.Host = Id.HostID();
    status_.Key = Id.PublicKey();
    status_.Phones = phones_.load();
    copy = status_;
  }
  // Called on a copy with mu_ released, so the callback may call status() without deadlock. Both
  // the control loop and the channel tasks get here, so OnStatus must bear concurrent calls.
  if (OnStatus) OnStatus(copy);
}

void Link::logf(const char* format, ...) {
  if (!Log) return;
  va_list args;
  va_start(args, format);
  Log->vlogf(format, args);
  va_end(args);
}

Problem Link::Run(std::stop_token stop) {
  LinkClock& clk = Clock ? *Clock : steadyLinkClock();
  TaskGroup channels;
  // Set before the first session, since announce spawns its tasks on it.
  tasks_ = &channels;
  update([](Status&) {});
  SteadyClock::duration pause = 1s;
  for (;;) {
    auto start = clk.now();
    Problem ended = session(stop);
    // A stop also surfaces as an error from session, so it is checked first; otherwise the
    // cancellation would be published as a relay failure.
    if (stop.stop_requested()) {
      update([](Status& s) {
        s.Connected = false;
        s.Error.clear();
      });
      break;
    }
    std::string message = ended.Message.empty() ? "relay connection ended" : ended.Message;
    update([&](Status& s) {
      s.Connected = false;
      s.Error = message;
    });
    logf("relay: %s", message.c_str());
    // Sessions of up to 60 s lengthen the pauses: 1, 2, 4, 8, 16, then 30 s, where 32 is capped. A
    // longer session makes the next wait 1 s, and the one after it 2 s again.
    SteadyClock::duration wait = clk.now() - start <= 60s ? pause : 1s;
    pause = std::min<SteadyClock::duration>(2 * wait, 30s);
    if (!clk.pause(wait, stop)) break;
  }
  // The channel tasks run on the same stop token, so they are ending already.
  channels.join();
  tasks_ = nullptr;
  return problem(std::string(tunnel::kCancelled));
}

Problem Link::session(std::stop_token stop) {
  auto address = socketURL(RelayURL, "/v1/host");
  if (!address) return address.error();
  // Socket deadlines run on the real steady clock even when Clock is replaced; the replacement
  // governs only the pauses and the measured session length.
  auto conn = net::DialWebSocket(*address, {.readLimit = kControlReadLimit}, stop,
                                 SteadyClock::now() + kOpenLimit);
  if (!conn) return problem("cannot reach the relay: " + conn.error().Message);
  // Dropping the socket on any way out cuts the connection at once.
  std::unique_ptr<net::MessageSocket> ws = std::move(*conn);
  auto until = SteadyClock::now() + kOpenLimit;

  auto challenge = readControl(*ws, stop, until);
  if (!challenge || challenge->get("type").asString() != "challenge") {
    return problem("the relay did not send a challenge");
  }
  std::string nonce = challenge->get("nonce").asString();
  std::string host = Id.HostID();
  std::string hello = "{\"type\":\"hello\",\"host\":" + quoted(host) + ",\"sig\":" +
                      quoted(base64url(Id.SignBytes(std::string(kHelloLabel) + nonce)));
  // Without a token the key is left out altogether, not sent empty.
  if (!Token.empty()) hello += ",\"token\":" + quoted(Token);
  hello += "}";
  if (auto sent = ws->WriteText(stop, until, hello); !sent) return sent.error();

  auto ready = readControl(*ws, stop, until);
  if (!ready) {
    // A relay that turns the hello down closes with a reason, which is more use to the user than
    // the bare read error.
    if (auto closed = net::peerClose(ready.error()); closed && !closed->reason.empty()) {
      return problem("the relay refused this PC: " + closed->reason);
    }
    return ready.error();
  }
  if (ready->get("type").asString() != "ready") return problem("the relay did not accept this PC");
  update([](Status& s) {
    s.Connected = true;
    s.Error.clear();
  });
  logf("relay: connected as %s", host.c_str());

  for (;;) {
    // No deadline here: announcements may be hours apart, so only a message, the stop or the end
    // of the connection wakes this read.
    auto m = readControl(*ws, stop, std::nullopt);
    if (!m) {
      if (auto closed = net::peerClose(m.error()); closed && closed->code == 4001) {
        return problem("this PC connected to the relay again from another program");
      }
      return m.error();
    }
    if (m->get("type").asString() == "open") {
      std::string channel = m->get("channel").asString();
      if (!channel.empty()) announce(stop, std::move(channel));
    }
  }
}

// One channel: its own stop (the link's, or its closing), and whether its caller has shown
// a paired device.
struct Link::Channel {
  // If the link's stop was already requested, the callback runs inside this constructor. It uses
  // the member stop, which therefore has to be declared before onLink.
  explicit Channel(std::stop_token link)
      : onLink(std::move(link), [this] { stop.request_stop(); }) {}
  std::stop_source stop;
  std::stop_callback<std::function<void()>> onLink;
  std::shared_ptr<std::atomic<bool>> paired = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> asked = false;  // a request to pair waits for the user
  bool closing = false;  // turned out for a newer caller; guarded by the link's mu_
};

// Admits a channel or drops it. With 24 unpaired channels open, a 25th marks the oldest as closing
// and joins the list; with 32 paired ones there is nobody to turn out, so it is dropped.
void Link::announce(std::stop_token stop, std::string channel) {
  auto ch = std::make_shared<Channel>(stop);
  {
    std::lock_guard lock(mu_);
    int unpaired = 0;
    std::shared_ptr<Channel> oldest;  // the unpaired channel that came first
    for (const auto& c : channels_) {
      if (c->closing || c->paired->load()) continue;
      ++unpaired;
      if (!oldest) oldest = c;
    }
    int total = static_cast<int>(channels_.size());
    // Channels being closed still hold their threads for a moment; they count, up to a
    // second full set, so that turning callers out never lets the threads grow unbounded.
    bool full = unpaired >= kMaxUnpaired || total >= kMaxChannels;
    if (full && (!oldest || total >= 2 * kMaxChannels)) {
      // Only the first drop of a streak is logged, so a flood of callers cannot flood the log; the
      // next admitted channel ends the streak.
      bool first = !dropping_;
      dropping_ = true;
      if (first) logf("relay: %d channels are open; further callers are turned away", total);
      return;
    }
    if (full) {
      // The channel stays listed until its task ends. The mark keeps later announcements from
      // counting it as unpaired or choosing it again.
      oldest->closing = true;
      oldest->stop.request_stop();
    }
    // Listed before its task starts; a task that ended sooner would find nothing to remove and
    // leave the entry behind for good.
    channels_.push_back(ch);
    dropping_ = false;
  }
  bool started = tasks_->spawnDedicated([this, ch, channel = std::move(channel)] {
    accept(ch, channel);
    std::lock_guard lock(mu_);
    channels_.remove(ch);
  });
  if (!started) {
    std::lock_guard lock(mu_);
    channels_.remove(ch);
  }
}

void Link::accept(const std::shared_ptr<Channel>& ch, const std::string& channel) {
  std::stop_token stop = ch->stop.get_token();
  // The id is the relay's text, so it is encoded: a raw "&" in it would begin another query field.
  auto address =
      socketURL(RelayURL, "/v1/host/accept", "channel=" + percentEncode(channel, "-_.~"));
  if (!address) return;
  auto conn = net::DialWebSocket(*address, {.readLimit = tunnel::kWebSocketReadLimit}, stop,
                                 SteadyClock::now() + kOpenLimit);
  if (!conn) {
    logf("relay: could not take a phone: %s", conn.error().Message.c_str());
    return;
  }
  auto ws = std::make_shared<tunnel::WebSocket>(std::move(*conn));
  auto ctx = tunnel::Context::on(stop);
  auto sec = tunnel::Respond(ctx.within(kOpenLimit), ws, Id.Noise);
  if (!sec) {
    logf("relay: handshake failed: %s", sec.error().Message.c_str());
    ws->CloseWith(1008, "handshake failed");
    return;
  }
  // Only callers that passed the handshake count, and every way out below this point takes the
  // count back.
  ++phones_;
  update([](Status&) {});
  tunnel::ServeOptions opts = Serve;
  // The callback shares only the flag, so holding it does not keep the whole channel alive.
  opts.DevicePaired = [paired = ch->paired] { paired->store(true); };
  opts.PairingAsked = [ch] { ch->asked = true; };
  // A caller that has not shown a paired device in time is turned out.
  TimerQueue::Id unpaired = timers_.after(PairingLimit, [this, ch] {
    if (ch->paired->load()) return;
    if (!ch->asked) {
      ch->stop.request_stop();
      return;
    }
    timers_.after(kPairingAskedLimit - PairingLimit, [ch] {
      if (!ch->paired->load()) ch->stop.request_stop();
    });
  });
  Problem ended = tunnel::Serve(ctx, **sec, opts);
  timers_.cancel(unpaired);
  if (!net::peerClose(ended) && !stop.stop_requested()) {
    logf("relay: phone connection ended: %s", ended.Message.c_str());
  }
  ws->Close();
  --phones_;
  update([](Status&) {});
}

}  // namespace brevant::hostlink
