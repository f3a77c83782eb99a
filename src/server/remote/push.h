// Web push delivery: this PC's P-256 key for VAPID (kept in push-key.pem), the subscription
// record a device registers, the encryption of one message for one subscription (the
// aes128gcm content coding of RFC 8188 with the key derivation of RFC 8291), the VAPID
// authorisation (RFC 8292) and the POST to the subscription's push service.
//
// A `PushSender` is made once at start and never changed afterwards, so the tasks that send
// hold it by shared pointer and use it without the application lock.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "net/public_address.h"

namespace brevant {

inline constexpr std::string_view kPushKeyFile = "push-key.pem";
// The Problem code (and text) of an answer 404 or 410: the subscription no longer exists.
inline constexpr std::string_view kSubscriptionGone = "subscription gone";
// The VAPID subject: the maker's site, unless BREVANT_PUSH_SUBJECT names another.
inline constexpr std::string_view kPushSubject = "https://brevant.dev";
inline constexpr std::chrono::seconds kPushLimit{30};
inline constexpr size_t kPushAnswerBytes = 300;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The P-256 key in push-key.pem. A missing file gets a new key, written to a temporary file
// (0600 from its creation, synced) that is then linked in under the name without replacing
// anything: when another start made the file meanwhile, that key is read instead. Any other
// failure (the file cannot be read, holds no PEM block or no P-256 key, the new file cannot
// be written) is returned and the file is left as it is, so that a passing fault never
// replaces the key every subscription was made for.
Result<PKey> loadPushKey(const std::string& path);

// The key's public half as a 65-byte uncompressed point.
std::string publicPoint(EVP_PKEY* key);

// A subscription as the sending tasks hold it: the record's texts copied.
struct PushSubscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};
PushSubscription subscriptionOf(const Value& record);

// Where push messages may go. A push service is named by the phone, so its address must
// lead to the public internet: a host written as a number must be a public address, a name
// of this machine is refused, and a name is resolved once per message, every address it
// gives checked, and the request pinned to them. Loopback addresses are allowed only where
// `loopback` is set (the tests' push service runs on this machine).
struct PushReach {
  bool loopback = false;
  net::Resolver resolve = net::systemResolve;
};

// Checks the body of a subscribe request ({endpoint, keys: {p256dh, auth}}) and returns the
// device record's `push` object {endpoint, p256dh, auth}, the texts as sent. The endpoint
// must be an https address of at most 2000 bytes whose host is neither a name of this
// machine nor a number that is not public (loopback passes where allowed); names are
// checked when a message is sent.
Result<Value> pushSubscription(const Value& body, bool loopback = false);

// The addresses a message to the endpoint may connect to: its host name resolved and every
// address checked (none for a host written as a number, which is checked as written). A
// failure when the endpoint does not parse, names this machine, or resolves to nothing or
// to any address that is not public.
Result<std::vector<std::string>> pushAddresses(const std::string& endpoint, const PushReach& reach);

// One notification. Written as JSON with its fields in this order; `sessionId`
// and `clear` only when not empty.
struct PushNote {
  std::string title;
  std::string body;
  std::string tag;
  std::string sessionId;
  std::string clear;
};
std::string noteJSON(const PushNote& note);

// The keys RFC 8291 derives for one message.
struct PushKeys {
  std::string ikm;  // 32 bytes
  std::string cek;  // 16 bytes
  std::string nonce;  // 12 bytes
};
PushKeys derivePushKeys(std::string_view ecdhSecret, std::string_view authSecret,
                        std::string_view subscriberPublic, std::string_view ownPublic,
                        std::string_view salt);

// The message body for the given secrets: salt, record size 4096, key-id length 65, the own
// ephemeral public key, then the payload and the delimiter 2 sealed in one AES-128-GCM
// record. n + 103 bytes for a payload of n.
Result<std::string> sealPush(std::string_view payload, std::string_view ecdhSecret,
                             std::string_view authSecret, std::string_view subscriberPublic,
                             std::string_view ownPublic, std::string_view salt);

// Encrypts the payload for a subscription's keys (base64url, trailing "=" allowed) with a
// fresh ephemeral key and salt.
Result<std::string> encryptPush(std::string_view payload, std::string_view p256dh,
                                std::string_view auth);

// The Topic header value: SHA-256 of the text as base64url, its first 32 characters.
std::string pushTopic(std::string_view text);

// Whether the subscription is the phone app's (its push service address says so).
bool phoneApp(const PushSubscription& subscription);

class PushSender {
 public:
  // subject: the https address for the `sub` claim; limit: the whole request's time; reach:
  // where messages may go.
  PushSender(PKey key, std::string subject, std::chrono::milliseconds limit = kPushLimit,
             PushReach reach = {});

  const PushReach& reach() const { return reach_; }

  // The public key as unpadded base64url (87 characters).
  const std::string& PublicKey() const { return public_; }

  // The VAPID token for the endpoint, valid 12 hours from `now` (Unix seconds).
  Result<std::string> vapid(const std::string& endpoint, int64_t now) const;

  // Encrypts and posts one note to the addresses pushAddresses allows, and to no other. An
  // answer 404 or 410 fails with the code kSubscriptionGone; another answer of 300 or more fails
  // with its status line and the first bytes of its body. The stop token aborts the request.
  Result<> Send(const PushSubscription& subscription, const PushNote& note,
                std::stop_token stop = {}) const;

 private:
  PKey key_;
  std::string public_;
  std::string subject_;
  std::chrono::milliseconds limit_;
  PushReach reach_;
};

}  // namespace brevant
