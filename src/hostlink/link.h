// The link to the relay: one control connection at a time, and the channels it announces
// served as the host end of the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/problem.h"
#include "base/sync.h"
#include "hostlink/identity.h"
#include "tunnel/host.h"

namespace brevant::hostlink {

// The label signed before the relay's nonce in the hello. It differs from every other
// label this identity signs, so a signature the relay asks for can serve nothing else.
inline constexpr std::string_view kHelloLabel = "brevant-relay-hello/v1";
static_assert(kHelloLabel.size() == 22);

// Channels served at once; further announcements are dropped. Callers are anonymous, so
// without a bound anyone knowing the host id could make this PC open sockets without end.
inline constexpr int kMaxChannels = 32;
// Channels only callers that have shown a paired device may hold: callers that have not
// share the others, so they can never take the last ones a paired caller needs. A new
// caller that finds the shared ones full takes the place of the unpaired caller that came
// first, whose channel is closed.
inline constexpr int kReservedForPaired = 8;
inline constexpr int kMaxUnpaired = kMaxChannels - kReservedForPaired;
// A channel whose caller has not shown a paired device by then is closed; one whose caller
// asked the user to pair it (another PC) may stay until the other PC has stopped asking
// for the answer, 130 s after its request.
inline constexpr std::chrono::seconds kPairingLimit{60};
inline constexpr std::chrono::seconds kPairingAskedLimit{150};

struct Status {
  std::string Relay;
  std::string Host;
  std::string Key;
  bool Connected = false;
  int Phones = 0;
  std::string Error;
};

// The time the link reads and waits on; tests put in their own.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Waits for the pause to pass; false when stop was requested first.
  virtual bool pause(std::chrono::steady_clock::duration d, std::stop_token stop) = 0;
};

// The real clock.
LinkClock& steadyLinkClock();

class Link {
 public:
  std::string RelayURL;
  std::string Token;  // never logged, never shown
  Identity Id;
  tunnel::ServeOptions Serve;
  std::function<void(const Status&)> OnStatus;
  Logger* Log = nullptr;
  LinkClock* Clock = nullptr;  // none: the steady clock
  std::chrono::steady_clock::duration PairingLimit = kPairingLimit;

  // Runs until stop is requested; returns "context canceled" then. Every channel task has
  // ended when it returns.
  Problem Run(std::stop_token stop);

  Status status() const;

 private:
  template <typename F>
  void update(F change);
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Problem session(std::stop_token stop);
  struct Channel;
  void announce(std::stop_token stop, std::string channel);
  void accept(const std::shared_ptr<Channel>& ch, const std::string& channel);

  mutable std::mutex mu_;
  Status status_;  // guarded by mu_
  // Channels taken or being taken, oldest first; guarded by mu_.
  std::list<std::shared_ptr<Channel>> channels_;
  bool dropping_ = false;  // in a streak of dropped announcements; guarded by mu_
  std::atomic<int> phones_{0};
  TimerQueue timers_;  // the pairing limits of the channels
  TaskGroup* tasks_ = nullptr;  // the channel tasks of the running Run
};

// The websocket address of a relay path: https becomes wss, http becomes ws (anything
// else is refused), one trailing "/" of the address's path is dropped and the path
// appended, then the query when there is one.
Result<std::string> socketURL(std::string_view relay, std::string_view path,
                              std::string_view query = {});

}  // namespace brevant::hostlink
