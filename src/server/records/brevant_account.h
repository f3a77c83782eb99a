// The product account: the user's account at the account server, which ties this PC's
// server to the user's teams and other PCs.
//
// The user signs in in the system browser. The server makes a proof key (the verifier)
// that never leaves it until the claim, and sends the browser to the account server with
// only its SHA-256 digest (S256); the account server brings the browser back to
// /auth/google/done on this server with a one-time code, which the server exchanges,
// together with the verifier, for a bearer token and the account. The signed-in record
// lives in App's `brevantAccount()` and in brevant-account.json (0600); the token, the verifier,
// the code and the device's private key never reach a log line, the state file, the feed
// or a reply.
//
// Every account-server request releases the lock. Afterwards the caller compares the
// signed-in record it held with the current one by identity: a record that changed
// meanwhile (a sign-out, another sign-in) is never overwritten or dropped on the strength
// of an answer about the old one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

inline constexpr std::string_view kBrevantAccountFile = "brevant-account.json";

// The signed-in product account. A new sign-in always makes a new
// record with token and account only; the device fields are filled by its registration.
struct BrevantSignedIn {
  std::string Token;  // the bearer token; never empty
  Value Account;  // the account as the account server last described it; `id` a non-empty text
  std::string DeviceID;  // empty until the device key is registered
  std::string DevicePublic;  // standard base64 of the 32-byte X25519 keys
  std::string DevicePrivate;
};

// The sign-in under way.
struct BrevantSigningIn {
  std::string verifier;  // the proof key: 32 random bytes, base64url (43 characters)
  TimePoint started;
};

// How long a sign-in waits for the browser's return, and how long the view calls it waiting.
inline constexpr std::chrono::seconds kSignInLifetime{600};

// The file's text: the keys token, account, deviceId, devicePublic, devicePrivate in that
// order, the device keys left out when empty, the account's keys sorted.
std::string brevantAccountText(const BrevantSignedIn& record);
// The record a file's text holds; none when it is no JSON object, its token is not a
// non-empty text, or its account is not an object with a non-empty text `id`.
std::shared_ptr<BrevantSignedIn> brevantAccountFrom(std::string_view text);

// `loadBrevantAccount`: reads brevant-account.json into App's `brevantAccount()`; anything wrong
// with the file leaves the server signed out, without a word. Runs before serving starts.
void loadBrevantAccount(App& app);
// `saveBrevantAccount`: signed in, writes the file (a stale ".next" beside it is removed
// first, the new one made 0600 and synced, then renamed over the file); signed out,
// removes it (a missing file is no error).
Result<> saveBrevantAccount(App& app, Locked& lock);

// The challenge of the proof-key method S256: base64url without padding of the SHA-256 of
// the verifier's text.
std::string signInChallenge(std::string_view verifier);

// `signInDonePage`: the small HTML page of the browser's return, written whole (no-store;
// title and detail escaped; no script and no link).
void signInDonePage(net::ResponseWriter& w, int status, std::string_view title,
                    std::string_view detail);

struct BrevantAccountOptions {
  const Clock* clock = nullptr;  // the process clock when null
  std::function<std::string()> hostName;  // the device name of a claim; the system's when empty
  // The team side's hooks: a sync started after a sign-in, on a task of this component;
  // and forgetting every team state when the signed-in record is dropped (lock held).
  // Unset, nothing happens.
  std::function<void()> syncTeams;
  std::function<void(Locked&)> forgetTeams;
};

class BrevantAccount : public ProductAccount {
 public:
  BrevantAccount(App& app, BrevantAccountOptions opts = {});
  ~BrevantAccount() override;

  Value View(Locked& lock) override;
  Result<Value> Start(Locked& lock) override;
  void Cancel(Locked& lock) override;
  Result<> End(Locked& lock, const std::string& action, const brevant::Check& check) override;
  void Finish(Locked& lock, const net::Request& r, net::ResponseWriter& w) override;
  void Check() override;

  // Waits for the tasks this component started (for tests).
  void joinTasks() { tasks_.join(); }

 private:
  TimePoint now() const;
  // Drops the signed-in record, forgets the teams, removes the file and publishes.
  Result<> dropRecord(Locked& lock);

  App& app_;
  BrevantAccountOptions opts_;
  TaskGroup tasks_;
};

std::unique_ptr<BrevantAccount> newBrevantAccount(App& app, BrevantAccountOptions opts = {});

}  // namespace brevant
