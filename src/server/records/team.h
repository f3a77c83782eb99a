// Teams and their keys. What team members share is encrypted end to end with a team key
// the account server never sees in the clear: it only stores, for every member device, the
// key sealed to that device's public key (libsodium's anonymous sealed box of the 32 key
// bytes, 80 bytes, 108 characters of standard base64). This PC's device key pair lives only
// in brevant-account.json; the opened team keys live only in memory and are wiped when the
// teams are forgotten. Neither is ever logged or shown.
//
// The sync fetches the team list, opens this device's keys, hands the current key to member
// devices that lack it and replaces a key when the account server asks for it. It is single
// flight: a sync asked for while one runs (perhaps waiting for the account server with the
// lock released) only asks that one for another pass, at most three in all; a team action
// that does so also waits for it, so its reply shows what the action did.
//
// A listing is not trusted to take keys back: the highest key version seen per team and the
// digest of the key filed per (team, version) are kept, and a listing that offers a lower
// version than seen, or another key for a version already filed, leaves that team not ready.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

struct BrevantSignedIn;

inline constexpr std::string_view kTeamLogSentFile = "team-log-sent.json";
inline constexpr size_t kTeamKeyBytes = 32;
// How many passes one sync makes at most.
inline constexpr int kSyncPasses = 3;

// An invite made from this PC (memory only).
struct TeamInvite {
  std::string url;
  int64_t expiresAt = 0;  // Unix seconds
};

// `teamState`: the team part of the application.
struct TeamState {
  Value list = Value::array();  // the last team list, in the server's order
  bool loaded = false;  // a GET /teams has succeeded
  std::string problem;  // for the view; empty when none
  // team id -> key version -> the 32 key bytes
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> keys;
  std::map<std::string, TeamInvite, std::less<>> invites;
  // The highest key version any listing offered per team, the SHA-256 of the key filed
  // per (team, version), the teams the last pass found rolled back or swapped, and what
  // was already logged about them.
  std::map<std::string, int64_t, std::less<>> highest;
  std::map<std::pair<std::string, int64_t>, std::string> filed;
  std::set<std::string, std::less<>> held;
  std::set<std::string, std::less<>> warned;
};

// `devicePair`: the device key pair of a signed-in record, when both halves decode (standard
// base64) to exactly 32 bytes.
struct DevicePair {
  std::string publicKey, privateKey;
};
std::optional<DevicePair> devicePair(const BrevantSignedIn& record);
// A fresh X25519 key pair of the box construction.
DevicePair newDevicePair();

// `sealFor`: the key sealed to the public key (standard base64 of 32 bytes) as standard
// base64; none when the key does not decode to 32 bytes or sealing fails.
std::optional<std::string> sealFor(std::string_view teamKey, std::string_view publicKey);
// `sealForAll`: one envelope {deviceId, sealed} per device whose key sealed, in order.
Array sealForAll(std::string_view teamKey, const std::vector<Value>& devices);
// Opens a sealed key (standard base64) with the pair; none unless it opens to exactly 32
// bytes.
std::optional<std::string> openSealed(std::string_view sealed, const DevicePair& pair);

// `inviteCode`: the invite code of a pasted link or code; none unless it is 20 to 100
// characters of A-Z, a-z, 0-9, "_" and "-".
std::optional<std::string> inviteCode(std::string_view pasted);

// Whether a listed team id can name a team here: not empty, ".", ".." and without "|".
bool usableTeamId(std::string_view id);

struct TeamsOptions {
  // This PC's name for the device registration; the system's host name when empty.
  std::function<std::string()> hostName;
};

class TeamSync final : public Teams {
 public:
  TeamSync(App& app, TeamsOptions opts = {});
  ~TeamSync() override;

  // ---- Teams ----
  Value View(Locked& lock) override;
  Result<> Action(Locked& lock, const Value& input) override;
  Result<Value> InviteInfo(Locked& lock, const Value& input) override;
  void Sync() override;

  // `registerDevice`: gives this PC a registered device key; one registration at a time,
  // a second caller waits for the first with the lock released.
  Result<> registerDevice(Locked& lock);
  // `syncTeamsLocked`.
  void syncLocked(Locked& lock);
  // `forgetTeams`: back to no teams; wipes the keys and removes team-log-sent.json.
  void forget(Locked& lock);

  const TeamState& state(Locked&) const { return state_; }

  // Hooks of the other team features and of this PC's address; unset, nothing happens.
  // sendPCAddress publishes this PC's relay address; shareWorkLog returns whether the
  // account server accepted an upload; projectSharing gives the view's `projects`.
  std::function<void(Locked&)> sendPCAddress;
  std::function<bool(Locked&)> shareWorkLog;
  std::function<void(Locked&)> sendPresence;
  std::function<std::optional<Value>(Locked&)> projectSharing;
  std::function<void(Locked&)> stopTimers;

  // How many passes the syncs made so far (for tests).
  size_t passes(Locked&) const { return passes_; }

 private:
  bool syncOnce(Locked& lock);
  // The team request of an action; the reply's outcome.
  Result<> teamRequest(Locked& lock, const std::shared_ptr<BrevantSignedIn>& record,
                       const std::string& path, const Value* body, const std::string& inviteTeam);
  void warnOnce(const std::string& team, std::string_view what);

  App& app_;
  TeamsOptions opts_;
  TeamState state_;
  // Sync flags outside the state: a running sync keeps its own flight across a forget.
  bool syncing_ = false;
  bool again_ = false;
  std::shared_ptr<Signal> flight_;  // fired when the sync under way ends
  size_t passes_ = 0;
  std::shared_ptr<Signal> registering_;
};

}  // namespace brevant
