// Device authorisation and pairing (`Auth`): who may talk to the server. Every page, phone
// and other PC that uses the HTTP API is a paired device: a record in the store's device
// list plus a secret token the client carries in the cookie `brevant_device`. A device is
// made only by redeeming a one-time secret: the setup token the desktop shell receives in
// launch.json (which makes the admin device and replaces earlier ones), a pairing code an
// admin device mints for a phone, or directly by `AddComputer` for another PC of the user.
//
// Auth also checks where a local request comes from (its Host and Origin headers, against
// DNS rebinding and cross-site requests; tunnelled requests count as a fixed https origin),
// renews devices in use, lists devices for the admin screen and prunes what has expired.
// Tokens and codes are kept only as SHA-256 digests and never logged.
//
// Auth has no lock of its own: every operation that touches its state runs with the
// application lock held. Operations that save the devices (pairing, renewal, naming,
// pruning) release it while the document is written, as every save does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/lock.h"
#include "server/core/store.h"
#include "server/core/texts.h"

namespace brevant {

// The device cookie, and the earlier name that is still read but never written.
inline constexpr std::string_view kDeviceCookie = "brevant_device";
inline constexpr std::string_view kEarlierDeviceCookie = "orvo_device";

// The origin of every tunnelled request: https, under a reserved name no real site has.
inline constexpr std::string_view kTunnelOrigin = "https://tunnel.brevant.invalid";

inline constexpr int64_t kDeviceLifetimeMs = 30LL * 24 * 60 * 60 * 1000;  // 2,592,000,000
inline constexpr int64_t kRenewBelowMs = 29LL * 24 * 60 * 60 * 1000;  // 2,505,600,000
inline constexpr int64_t kSetupTokenLifetimeMs = 15 * 60 * 1000;
// The setup token's size in random bytes, and the setup address the desktop shell opens
// with it (the port, then the token).
inline constexpr size_t kSetupTokenBytes = 32;
inline constexpr const char* kSetupAddressFormat = "http://127.0.0.1:%d/#setup=%s";
inline constexpr int64_t kPairingCodeLifetimeMs = 5 * 60 * 1000;
inline constexpr int64_t kFailureWindowMs = 60 * 1000;
inline constexpr int kFailureLimit = 10;

// The context with the tunnel marker set.
net::RequestContext fromTunnel(net::RequestContext ctx);
// Whether the request arrived through the relay tunnel.
bool viaTunnel(const net::Request& r);
// The device token the request carries: the first `brevant_device` cookie, else the first
// `orvo_device` cookie; a missing or empty value goes on to the next name. "" when neither.
std::string loginToken(const net::Request& r);
// A label as stored: trimmed, cut to 50 UTF-16 units, "연결된 기기" when blank.
std::string deviceName(std::string_view label);
// The key failed pairings of a remote address are counted under: "loopback" for every
// loopback address (127.0.0.0/8, ::1, IPv4-mapped 127.x, "localhost"), the address itself
// otherwise. Tunnelled requests all arrive as "tunnel" and so share one counter as well.
inline constexpr std::string_view kLoopbackSource = "loopback";
std::string failureSource(std::string_view address);
// This PC's name for device records: its host name, or "내 PC" when it has none.
std::string pcName();
// Load-time clean-up of device labels written by earlier versions; applied before
// `dropExpired` when the store loads.
Array tidyDevices(Array devices);

// Failed pairing attempts of one remote address.
struct FailureCount {
  int count = 0;  // consecutive failures
  int64_t until = 0;  // end of the counting window (Unix ms), 60 s after the last failure
};

// A device just made: its token, to hand to the client once, and its record.
struct NewDevice {
  std::string token;
  Value device;
};

class Auth {
 public:
  // bootstrap: the first setup token; when not empty it is accepted for 15 minutes.
  static std::unique_ptr<Auth> NewAuth(Store& store, int port, std::string_view bootstrap);

  // Replaces the setup token; the previous one stops working at once.
  void SetBootstrap(Locked& lock, std::string_view token);

  // The request's origin: the fixed tunnel origin, or "http://" and the Host of a local
  // request whose Host is "127.0.0.1:" or "localhost:" and the port; else Forbidden.
  Result<std::string> Origin(const net::Request& r) const;
  // Origin, and for a local request an Origin header equal to it; else Forbidden.
  Result<std::string> SameOrigin(const net::Request& r) const;
  // The valid device record the request's token names (renewed when due), or null.
  Value Device(Locked& lock, const net::Request& r);
  // Origin, then the device (Unauthenticated without one), then admin when asked (Forbidden).
  Result<Value> Require(Locked& lock, const net::Request& r, bool admin);

  // A new pairing code for a phone, open for 5 minutes: {"code", "expires" (Unix ms)}.
  Value Mint(Locked& lock);
  // Exchanges a setup token or pairing code for a new device. address: the remote address
  // whose failures are counted (see failureSource); current: the device the request
  // carries, or null. A valid code always pairs; ten failures from one source within 60 s
  // of each other make its further wrong codes fail as TooMany until 60 s after the last one.
  Result<NewDevice> Redeem(Locked& lock, std::string_view code, std::string_view label,
                           std::string_view address, const Value& current);
  // A device for another PC of the user; no code involved.
  NewDevice AddComputer(Locked& lock, std::string_view label);
  // The ids of admin devices a setup redemption removed since the last call.
  std::vector<std::string> TakeReplaced(Locked& lock);
  // Removes every record with the id; the caller saves.
  void removeDevice(Locked& lock, std::string_view id);
  // Names the device; false when no record has the id.
  bool NameDevice(Locked& lock, std::string_view id, std::string_view label);
  // A phone's model name as its label, until the user names the device.
  void ReportModel(Locked& lock, const Value& device, std::string_view model);
  // The Set-Cookie value carrying the token; Secure for an https origin.
  static std::string Cookie(std::string_view token, std::string_view origin);
  // The device list for the admin screen: no `hash`, no `push`, plus `notifications`.
  Array PublicDevices(Locked& lock) const;
  // Drops expired devices (saving when any went), pairing codes and failure counters.
  void Prune(Locked& lock);

 private:
  Auth(Store& store, int port) : store_(store), port_(port) {}
  void keepAlive(Locked& lock, const Value& device);
  Value newRecord(std::string_view token, std::string_view label, bool admin);

  Store& store_;
  const int port_;
  std::string bootstrap_;  // digest of the setup token; empty when none or used
  int64_t bootstrapExpires_ = 0;  // Unix ms
  std::map<std::string, int64_t, std::less<>> codes_;  // code digest -> expiry (Unix ms)
  std::map<std::string, FailureCount, std::less<>> failures_;  // by failureSource
  std::vector<std::string> replaced_;
};

}  // namespace brevant
