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
//
// Which devices get a team key is the account server's to say (`needs`, `devices`), and this
// PC cannot verify a device. So every device a key is sealed to is noted before the key
// leaves (team-key-devices.json: public key, fingerprint, name, when), and a device a team's
// key was never sealed to before stays marked unseen in the view until the user says they
// saw it. The notes outlive a sign-out: an account server that ends the sign-in cannot wipe
// a mark the user has not seen yet.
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
inline constexpr std::string_view kKeyDevicesFile = "team-key-devices.json";
inline constexpr size_t kTeamKeyBytes = 32;
// How many passes one sync makes at most.
inline constexpr int kSyncPasses = 3;

// An invite made from this PC (memory only).
struct TeamInvite {
  std::string url;
  int64_t expiresAt = 0;  // Unix seconds
};

// The team part of the application.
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

// A device a key of a team was sealed to, as this PC noted it.
struct KeyDevice {
  std::string publicKey;  // standard base64 of its 32-byte public key: what it is
  std::string deviceId;  // the account server's id of it, as last listed
  std::string name;  // the listing's name of it, when it gave one
  std::string sealedAt;  // when a key of the team was first sealed to it
  bool seen = false;  // the user saw it (from the start for this PC's own key)
  bool thisPC = false;  // this PC's own device key
};
// account id -> team id -> the devices, in the order they were first sealed to.
using KeyDevices =
    std::map<std::string, std::map<std::string, std::vector<KeyDevice>, std::less<>>, std::less<>>;

// A short, stable text of a 32-byte public key for people to compare: the first 8 bytes of
// its SHA-256 as lower-case hexadecimal in four groups of four, "1a2b 3c4d 5e6f 7a8b".
std::string keyFingerprint(std::string_view publicKey);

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
// `sealForAll`: one envelope {deviceId, sealed} per device whose key sealed, in order; the
// devices sealed to are added to sealedTo when given.
Array sealForAll(std::string_view teamKey, const std::vector<Value>& devices,
                 std::vector<Value>* sealedTo = nullptr);
// Opens a sealed key (standard base64) with the pair; none unless it opens to exactly 32
// bytes.
std::optional<std::string> openSealed(std::string_view sealed, const DevicePair& pair);

// `inviteCode`: the invite code of a pasted link or code; none unless it is 20 to 100
// characters of A-Z, a-z, 0-9, "_" and "-".
std::optional<std::string> inviteCode(std::string_view pasted);

// Whether a listed team id can name a team here: not empty, ".", ".." and without "|".
bool usableTeamId(std::string_view id);

// A feature built on the teams that the sync reaches at its moments: the shared records,
// the presence board, this PC's address. Each is made after the sync, since it reads the
// sync's keys, and is added to it once (`TeamSync::add`); the sync reaches the parts in the
// order they were added. A part outlives every sync and view that can reach it.
class TeamPart {
 public:
  // Before a pass reads the team list.
  virtual void beforeList(Locked&) {}
  // At the end of a pass, with the keys it opened: uploads what changed; whether the
  // account server accepted an upload.
  virtual bool afterPass(Locked&) { return false; }
  // The view's `projects`; none leaves them out.
  virtual std::optional<Value> projects(Locked&) { return std::nullopt; }
  // Part of forgetting the teams: stops the part's timers and drops what it sent.
  virtual void forget(Locked&) {}

 protected:
  ~TeamPart() = default;
};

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
  // `Sync` with the lock held: nothing when signed out; else runs the sync passes here, or
  // asks the one under way for another pass.
  void syncLocked(Locked& lock);
  // `forgetTeams`: back to no teams; wipes the keys and removes team-log-sent.json.
  void forget(Locked& lock);

  const TeamState& state(Locked&) const { return state_; }

  // Adds a feature the sync reaches from now on, after those added before it. Once per
  // part, before serving starts.
  void add(TeamPart& part) { parts_.push_back(&part); }

  // How many passes the syncs made so far (for tests).
  size_t passes(Locked&) const { return passes_; }

 private:
  bool syncOnce(Locked& lock);
  // The team request of an action; the reply's outcome.
  Result<> teamRequest(Locked& lock, const std::shared_ptr<BrevantSignedIn>& record,
                       const std::string& path, const Value* body, const std::string& inviteTeam);
  void warnOnce(const std::string& team, std::string_view what);
  // The noted key devices, read from their file at the first use.
  KeyDevices& keyDevices();
  // Notes the devices a key of the team is sealed to, before it is sent; a device (by its
  // public key) new to the team stays unseen. Saves when anything changed.
  void noteSealed(const BrevantSignedIn& record, const std::string& team,
                  const std::vector<Value>& devices);
  // Marks the team's devices with those public keys as seen by the user; whether any was
  // not seen before.
  bool markSeen(const BrevantSignedIn& record, const std::string& team, const Value& keys);
  // Writes the noted devices when they changed since the last write that succeeded.
  void saveKeyDevices();

  App& app_;
  TeamsOptions opts_;
  std::vector<TeamPart*> parts_;
  TeamState state_;
  // Sync flags outside the state: a running sync keeps its own flight across a forget.
  bool syncing_ = false;
  bool again_ = false;
  std::shared_ptr<Signal> flight_;  // fired when the sync under way ends
  size_t passes_ = 0;
  std::shared_ptr<Signal> registering_;
  std::optional<KeyDevices> keyDevices_;
  bool keyDevicesDirty_ = false;
};

}  // namespace brevant
