/*
 * Keeps the signed-in account's teams in step with the account server and handles their keys,
 * which are sent as libsodium boxes sealed to device public keys. A sync pass registers this
 * device, fetches the listing, opens the keys sealed to it, and then rotates keys or seals them
 * for devices in need. User actions post a request and then run or await a sync, and the view is
 * built from the state that leaves. The lock can be released during requests, so the sign-in
 * record is compared again before their results are stored.
 */
#include "server/records/team.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/host.h"
#include "server/core/texts.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/texts.h"

namespace brevant {
namespace {

// A sealed box is its content plus a fixed overhead, so a box around one team key has one possible
// size, which openSealed checks before opening.
constexpr size_t kSealedBytes = crypto_box_SEALBYTES + kTeamKeyBytes;
constexpr int64_t kTeamNameMaxUnits = 40;
constexpr size_t kInviteMin = 20;
constexpr size_t kInviteMax = 100;
// How much of a listed device's name is kept and shown.
constexpr int64_t kDeviceNameMaxRunes = 100;
// The largest key-devices file that is read.
constexpr size_t kKeyDevicesFileMax = size_t{64} << 20;
// Bytes of a public key's SHA-256 in its fingerprint.
constexpr size_t kFingerprintBytes = 8;

// libsodium set up once; its random source is what keys are made from.
bool sodiumReady() {
  // The static is initialised once, even with several threads. sodium_init returns 0 the first
  // time, 1 when already set up and -1 on failure, so both non-negative results count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A team id as one URL path segment.
std::string pathSegment(std::string_view id) { return percentEncode(id, "-._~"); }

// A missing field and one that is not a string both read as empty, so the callers need a single
// check for either.
std::string inputText(const Value& input, std::string_view key) {
  Value v = input.get(key);
  return v.isString() ? v.asString() : std::string();
}

// An integer of a listing, or none for anything that is no whole number.
std::optional<int64_t> whole(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  double d = v.asNumber();
  // The bound lies below 2^53, where a double still holds each whole number exactly, so the cast
  // neither rounds nor overflows. 3.0 gives 3, while 3.5 gives none.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// freed. The string keeps its length and holds zeros afterwards.
void wipe(std::string& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Zeroes each key before clearing, since clear() alone would free the memory with the key bytes
// still in it.
void wipe(std::map<std::string, std::map<int64_t, std::string>, std::less<>>& keys) {
  for (auto& [team, versions] : keys) {
    for (auto& [version, key] : versions) wipe(key);
  }
  keys.clear();
}

// The copied value at the key, or null when absent.
Value copied(const Value& o, std::string_view key) {
  return o.isObject() && o.contains(key) ? o.get(key) : Value();
}

// The key as standard base64 when it decodes to exactly 32 bytes, so that one key has one
// text however the listing wrote it.
std::optional<std::string> publicKeyText(std::string_view text) {
  auto key = decodeBase64(text, 64);
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES) return std::nullopt;
  return base64(*key);
}

// The noted devices from the file's text; what does not read as a device is left out.
KeyDevices keyDevicesFrom(std::string_view text) {
  KeyDevices out;
  Value accounts = parseObj(text).get("accounts");
  if (!accounts.isObject()) return out;
  for (const auto& [account, teams] : accounts.asObject()) {
    if (!teams.isObject()) continue;
    for (const auto& [team, devices] : teams.asObject()) {
      if (!devices.isArray()) continue;
      std::vector<KeyDevice>& noted = out[account][team];
      for (const Value& d : devices.asArray()) {
        if (!d.isObject()) continue;
        std::optional<std::string> key = publicKeyText(str(d, "publicKey"));
        if (!key) continue;
        noted.push_back(KeyDevice{*key, str(d, "deviceId"), str(d, "name"), str(d, "sealedAt"),
                                  boolean(d, "seen"), boolean(d, "thisPC")});
      }
    }
  }
  return out;
}

// Serves both the saved file and the view. The fingerprint is computed from the key here and not
// read back by keyDevicesFrom. The unchecked decode relies on the key having passed through
// publicKeyText, as it does where devices are noted.
Value keyDeviceValue(const KeyDevice& d) {
  return Value::object({{"deviceId", d.deviceId},
                        {"fingerprint", keyFingerprint(*decodeBase64(d.publicKey))},
                        {"name", d.name},
                        {"publicKey", d.publicKey},
                        {"sealedAt", d.sealedAt},
                        {"seen", d.seen},
                        {"thisPC", d.thisPC}});
}

}  // namespace

// ---- keys and envelopes ----

std::string keyFingerprint(std::string_view publicKey) {
  // Eight digest bytes become 16 hex digits, shown in four groups of four, in the form "1a2b 3c4d
  // 5e6f 7081".
  std::string hex = lowerHex(sha256(publicKey).substr(0, kFingerprintBytes));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

// Gives none unless both halves decode to their exact lengths; registerDevice takes that as the
// sign to make a new pair. The private half in the result is the caller's to wipe.
std::optional<DevicePair> devicePair(const BrevantSignedIn& record) {
  auto pub = decodeBase64(record.DevicePublic, 64);
  auto priv = decodeBase64(record.DevicePrivate, 64);
  if (!pub || !priv || pub->size() != crypto_box_PUBLICKEYBYTES ||
      priv->size() != crypto_box_SECRETKEYBYTES) {
    if (priv) wipe(*priv);
    return std::nullopt;
  }
  return DevicePair{std::move(*pub), std::move(*priv)};
}

DevicePair newDevicePair() {
  (void)sodiumReady();
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  DevicePair pair{std::string(reinterpret_cast<char*>(pk), sizeof pk),
                  std::string(reinterpret_cast<char*>(sk), sizeof sk)};
  // The key now lives in the returned string, so the stack copy is zeroed before its memory is
  // reused.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

// Sealing needs just the receiver's public key: libsodium makes a throwaway key pair for each box,
// so two boxes for the same device differ. None means that the public key was unusable or sealing
// failed.
std::optional<std::string> sealFor(std::string_view teamKey, std::string_view publicKey) {
  if (!sodiumReady()) return std::nullopt;
  auto pub = decodeBase64(publicKey, 64);
  if (!pub || pub->size() != crypto_box_PUBLICKEYBYTES) return std::nullopt;
  std::string sealed(crypto_box_SEALBYTES + teamKey.size(), '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(teamKey.data()), teamKey.size(),
                      reinterpret_cast<const unsigned char*>(pub->data())) != 0) {
    return std::nullopt;
  }
  return base64(sealed);
}

// Devices that cannot be sealed to are skipped without failing the rest. sealedTo, when given,
// receives the devices that did get an envelope, in envelope order, so that noteSealed records no
// others.
Array sealForAll(std::string_view teamKey, const std::vector<Value>& devices,
                 std::vector<Value>* sealedTo) {
  Array envelopes;
  for (const Value& device : devices) {
    auto sealed = sealFor(teamKey, str(device, "publicKey"));
    if (!sealed) continue;
    envelopes.push_back(
        Value::object({{"deviceId", str(device, "deviceId")}, {"sealed", *sealed}}));
    if (sealedTo) sealedTo->push_back(device);
  }
  return envelopes;
}

// Opening takes both halves of the pair, because the box's nonce is derived from the receiver's
// public key too. A box made for another device or altered on the way fails its authentication and
// gives none.
std::optional<std::string> openSealed(std::string_view sealed, const DevicePair& pair) {
  if (!sodiumReady()) return std::nullopt;
  auto box = decodeBase64(sealed, 4096);
  // Only a box of exactly one key opens: a longer or shorter content is no team key.
  if (!box || box->size() != kSealedBytes) return std::nullopt;
  std::string key(kTeamKeyBytes, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                           reinterpret_cast<const unsigned char*>(pair.publicKey.data()),
                           reinterpret_cast<const unsigned char*>(pair.privateKey.data())) != 0) {
    return std::nullopt;
  }
  return key;
}

// Accepts a bare code or a whole link. From a text ending in "/join/CODE/" it cuts through the
// last "/join/" and drops the closing slash, leaving CODE. Anything else after the code, such as a
// query, fails the character check.
std::optional<std::string> inviteCode(std::string_view pasted) {
  std::string_view code = trim(pasted);
  constexpr std::string_view kJoin = "/join/";
  if (size_t at = code.rfind(kJoin); at != std::string_view::npos) {
    code.remove_prefix(at + kJoin.size());
  }
  while (!code.empty() && code.back() == '/') code.remove_suffix(1);
  if (code.size() < kInviteMin || code.size() > kInviteMax) return std::nullopt;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(code);
}

// "." and ".." would act as steps in a URL path instead of naming a team, and "|" separates the
// team from the message in the marks of warnOnce.
bool usableTeamId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('|') == std::string_view::npos;
}

// ---- the component ----

TeamSync::TeamSync(App& app, TeamsOptions opts) : app_(app), opts_(std::move(opts)) {
  (void)sodiumReady();
  // registerDevice calls hostName without testing it, so it has to be set from here on.
  if (!opts_.hostName) opts_.hostName = platform::hostName;
}

// The map's own destructor would free the keys without zeroing them.
TeamSync::~TeamSync() { wipe(state_.keys); }

// The mark joins team and message, so each pair is logged once until forget resets the state. The
// precision in the format is needed because a string_view need not end in a NUL.
void TeamSync::warnOnce(const std::string& team, std::string_view what) {
  std::string mark = team + "|" + std::string(what);
  if (!state_.warned.insert(mark).second) return;
  app_.logf("Team %s: %.*s; the team stays locked", team.c_str(), static_cast<int>(what.size()),
            what.data());
}

// Read from disk on first use and kept in memory from then on; a file that cannot be read gives an
// empty table. Changes made through the returned reference reach the disk through saveKeyDevices
// once the dirty flag is set.
KeyDevices& TeamSync::keyDevices() {
  if (!keyDevices_) {
    auto text = readFile(joinPath(app_.cfg().DataDir, kKeyDevicesFile), kKeyDevicesFileMax, true);
    keyDevices_ = text ? keyDevicesFrom(*text) : KeyDevices{};
  }
  return *keyDevices_;
}

// Devices are matched by public key, not by id. A new key is added as unseen, which is what lets
// the user notice a new holder; a known key keeps its seen mark and first sealedAt.
void TeamSync::noteSealed(const BrevantSignedIn& record, const std::string& team,
                          const std::vector<Value>& devices) {
  std::vector<KeyDevice>& noted = keyDevices()[str(record.Account, "id")][team];
  std::optional<std::string> mine = publicKeyText(record.DevicePublic);
  const std::string when = nowISO();
  bool changed = false;
  for (const Value& device : devices) {
    std::optional<std::string> key = publicKeyText(str(device, "publicKey"));
    if (!key) continue;
    const std::string& id = str(device, "deviceId");
    std::string name(cutRunes(trim(str(device, "name")), kDeviceNameMaxRunes));
    auto at = std::find_if(noted.begin(), noted.end(),
                           [&](const KeyDevice& d) { return d.publicKey == *key; });
    if (at == noted.end()) {
      // This PC's own key is nothing to warn the user about, so it starts out as seen.
      bool own = mine == key;
      noted.push_back(KeyDevice{*key, id, name, when, own, own});
      changed = true;
    } else if (at->deviceId != id || at->name != name) {
      // The same key under another id or name is the same holder: nothing new to see.
      at->deviceId = id;
      at->name = name;
      changed = true;
    }
  }
  if (!changed) return;
  keyDevicesDirty_ = true;
  saveKeyDevices();
}

// Uses find instead of the index operator so that an unknown account or team adds no empty entry.
// The result says whether a mark changed; Action announces a change only then.
bool TeamSync::markSeen(const BrevantSignedIn& record, const std::string& team, const Value& keys) {
  auto account = keyDevices().find(str(record.Account, "id"));
  if (account == keyDevices().end() || !keys.isArray()) return false;
  auto noted = account->second.find(team);
  if (noted == account->second.end()) return false;
  bool marked = false;
  for (const Value& k : keys.asArray()) {
    if (!k.isString()) continue;
    // Brought to the same base64 form as the stored keys, so that the texts can be compared.
    std::optional<std::string> key = publicKeyText(k.asString());
    for (KeyDevice& d : noted->second) {
      if (key && d.publicKey == *key && !d.seen) {
        d.seen = true;
        marked = true;
      }
    }
  }
  if (!marked) return false;
  keyDevicesDirty_ = true;
  saveKeyDevices();
  return true;
}

// Writes the whole table, and returns at once when nothing is pending, which makes it cheap to
// call on each pass.
void TeamSync::saveKeyDevices() {
  if (!keyDevicesDirty_ || !keyDevices_) return;
  Value accounts = Value::object();
  for (const auto& [account, teams] : *keyDevices_) {
    Value byTeam = Value::object();
    for (const auto& [team, devices] : teams) {
      Array list;
      for (const KeyDevice& d : devices) list.push_back(keyDeviceValue(d));
      byTeam.set(team, Value(std::move(list)));
    }
    accounts.set(account, byTeam);
  }
  std::string path = joinPath(app_.cfg().DataDir, kKeyDevicesFile);
  // A ".next" that a crash left behind would refuse the exclusive create.
  (void)removeFile(path + ".next");
  // A failed write is tried again at the next change or sync pass.
  keyDevicesDirty_ =
      !replaceFile(path, stringify(Value::object({{"accounts", accounts}})), ".next");
}

// Makes sure that the record has a device id, with one registration running at a time. Success
// with an id already present sends nothing.
Result<> TeamSync::registerDevice(Locked& lock) {
  std::shared_ptr<BrevantSignedIn> record;
  for (;;) {
    record = app_.brevantAccount();
    if (!record) return fail(ErrorKind::Conflict, std::string(kSignInChanged));
    if (!record->DeviceID.empty()) return {};
    if (!registering_) break;
    // The local copy keeps the signal alive after the other call resets registering_. After the
    // wait the loop starts over, since the sign-in may have changed or the registration failed, in
    // which case this caller tries it itself.
    std::shared_ptr<Signal> running = registering_;
    app_.unlocked(lock, [&] { running->wait(); });
  }
  auto mine = std::make_shared<Signal>();
  registering_ = mine;
  // Runs on each return below, so waiters wake after a failure as well. registering_ is cleared
  // before the signal fires, and only if it is still this call's own.
  struct Done {
    TeamSync& self;
    std::shared_ptr<Signal> mine;
    ~Done() {
      if (self.registering_ == mine) self.registering_.reset();
      mine->fire();
    }
  } done{*this, mine};

  // A new pair is saved before the request goes out, so an attempt after a failed request or a
  // restart offers the same public key again.
  if (!devicePair(*record)) {
    DevicePair pair = newDevicePair();
    record->DevicePublic = base64(pair.publicKey);
    record->DevicePrivate = base64(pair.privateKey);
    wipe(pair.privateKey);
    if (auto saved = saveBrevantAccount(app_, lock); !saved) return saved;
  }
  Value body = Value::object({{"publicKey", record->DevicePublic}, {"name", opts_.hostName()}});
  Value answer;
  CompanyOutcome out =
      companyCall(app_, lock, "POST", "/auth/device", record->Token, &body, &answer);
  Value id = answer.get("id");
  if (!out.error && out.status == 200 && id.isString() && !id.asString().empty()) {
    // The id answers the request of this record, so it is dropped when another sign-in has taken
    // its place meanwhile.
    if (app_.brevantAccount() != record)
      return fail(ErrorKind::Conflict, std::string(kSignInChanged));
    record->DeviceID = id.asString();
    return saveBrevantAccount(app_, lock);
  }
  return fail(ErrorKind::Upstream, std::string(kDeviceNotRegistered));
}

void TeamSync::Sync() {
  Locked lock = app_.lock();
  syncLocked(lock);
}

void TeamSync::syncLocked(Locked& lock) {
  if (!app_.brevantAccount()) return;
  // A second caller does not wait here: it leaves a request for another pass with the running sync
  // and returns.
  if (syncing_) {
    again_ = true;
    return;
  }
  syncing_ = true;
  auto flight = std::make_shared<Signal>();
  flight_ = flight;
  // Clears the flag before waking the waiters. flight_ itself stays set after a sync, which is why
  // teamRequest tests syncing_ along with it.
  struct Clear {
    bool& syncing;
    std::shared_ptr<Signal> flight;
    ~Clear() {
      syncing = false;
      flight->fire();
    }
  } clear{syncing_, flight};
  // again_ is reset before the pass, so a request that arrives during it counts towards the next
  // one. The limit ends the loop even if the server keeps reporting work to do.
  for (int pass = 0; pass < kSyncPasses; ++pass) {
    again_ = false;
    ++passes_;
    if (!syncOnce(lock)) break;
  }
  app_.changed(lock);
}

// One round with the server; true asks for another, because something was sent that the next
// listing should show or because a caller asked. False also covers a failed request and a changed
// sign-in.
bool TeamSync::syncOnce(Locked& lock) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return false;
  // Notes whose last write failed are written again.
  saveKeyDevices();
  if (auto registered = registerDevice(lock); !registered) {
    if (app_.brevantAccount() == record) state_.problem = kTeamsUnreachable;
    return false;
  }
  for (TeamPart* part : parts_) part->beforeList(lock);
  if (app_.brevantAccount() != record) return false;

  Value answer;
  CompanyOutcome out = companyCall(app_, lock, "GET", "/teams", record->Token, nullptr, &answer);
  if (app_.brevantAccount() != record) return false;
  Value listed = answer.get("teams");
  // On failure the earlier list and keys stay in place and just the problem is set, so the view
  // can go on showing the teams it had.
  if (out.error || out.status != 200 || !listed.isArray()) {
    state_.problem = kTeamsUnreachable;
    return false;
  }
  Array teams;
  for (const Value& team : listed.asArray()) {
    if (!team.isObject()) continue;
    Value id = team.get("id");
    if (!id.isString() || !usableTeamId(id.asString())) continue;
    teams.push_back(team);
  }
  state_.problem.clear();
  state_.loaded = true;
  // The list is visible from here on, while the keys follow after the requests below; until then
  // View judges readiness by the earlier keys.
  state_.list = Value(teams);

  // The new key table, and what this pass learns of versions and filed keys; both are
  // committed only when the record is still the signed-in one after the requests.
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> keys;
  auto highest = state_.highest;
  auto filed = state_.filed;
  std::set<std::string, std::less<>> held;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::optional<DevicePair> pair = devicePair(*record);
  for (const Value& team : teams) {
    const std::string& id = str(team, "id");
    std::optional<int64_t> current = whole(team.get("keyVersion"));
    if (current) {
      // A team's version may stay or rise but not fall. With 5 seen before, a listing of 5 or 6 is
      // recorded, while 4 puts the team on hold and leaves 5 as the mark.
      auto seen = highest.find(id);
      if (seen != highest.end() && *current < seen->second) {
        held.insert(id);
        warnings.emplace_back(id, "the listing offers an older key version than seen before");
      } else {
        highest[id] = *current;
      }
    }
    if (!pair) continue;
    for (const Value& entry : objs(team, "keys")) {
      std::optional<int64_t> version = whole(entry.get("version"));
      if (!version) continue;
      std::optional<std::string> key = openSealed(str(entry, "sealed"), *pair);
      if (!key) continue;
      std::string keyDigest = sha256(*key);
      // The first key opened for a version fixes its digest, and later listings must match it. If
      // version 3 first gave key A, a listing that gives key B for version 3 puts the team on hold
      // and B is wiped. Keeping digests allows this comparison without the old key.
      auto [at, fresh] = filed.try_emplace({id, *version}, keyDigest);
      if (!fresh && at->second != keyDigest) {
        held.insert(id);
        warnings.emplace_back(id, "the listing offers another key for a version already held");
        wipe(*key);
        continue;
      }
      keys[id][*version] = std::move(*key);
    }
  }
  // What follows seals with public keys alone, so the private half is not needed any more.
  if (pair) wipe(pair->privateKey);

  bool progress = false;
  for (const Value& team : teams) {
    const std::string& id = str(team, "id");
    // For a team on hold, no key is made or passed on to other devices.
    if (held.contains(id)) continue;
    std::optional<int64_t> current = whole(team.get("keyVersion"));
    if (!current) continue;
    std::string path = "/teams/" + pathSegment(id);
    if (boolean(team, "rotate")) {
      // The new key is kept nowhere on this PC after sealing. This device gets it like the others,
      // by opening its own envelope in a later listing. With version 3 current, the request offers
      // version 4.
      std::string key(kTeamKeyBytes, '\0');
      randomBytes(key.data(), key.size());
      std::vector<Value> sealedTo;
      Array envelopes = sealForAll(key, objs(team, "devices"), &sealedTo);
      wipe(key);
      // Without an envelope no device could open the new key, so the rotation is not requested.
      if (envelopes.empty()) continue;
      // Noted before the request, so the devices are on record even when the reply is lost.
      noteSealed(*record, id, sealedTo);
      Value body = Value::object({{"version", *current + 1}, {"envelopes", Value(envelopes)}});
      CompanyReply reply =
          companyRequest(app_, lock, "POST", path + "/rotate", record->Token, &body);
      // A 409 also counts as progress: the next pass then works from a fresh listing.
      if (!reply.error && (reply.status == 200 || reply.status == 409)) progress = true;
      continue;
    }
    auto ownKeys = keys.find(id);
    if (ownKeys == keys.end()) continue;
    // Just the current version's key is passed on; a device that does not hold it has nothing to
    // offer here.
    auto key = ownKeys->second.find(*current);
    std::vector<Value> needs = objs(team, "needs");
    if (key == ownKeys->second.end() || needs.empty()) continue;
    std::vector<Value> sealedTo;
    Array envelopes = sealForAll(key->second, needs, &sealedTo);
    if (envelopes.empty()) continue;
    noteSealed(*record, id, sealedTo);
    Value body = Value::object({{"version", *current}, {"envelopes", Value(envelopes)}});
    CompanyReply reply =
        companyRequest(app_, lock, "POST", path + "/envelopes", record->Token, &body);
    if (!reply.error && reply.status == 200) progress = true;
  }

  // The requests above may have outlasted the sign-in. Returning here drops the new keys, marks
  // and warnings together, so none of them reach another account's state.
  if (app_.brevantAccount() != record) {
    wipe(keys);
    return false;
  }
  // Moving the new table in would free the old keys without zeroing them.
  wipe(state_.keys);
  state_.keys = std::move(keys);
  // These marks carry over to the next pass, which compares its listing with them. held is built
  // anew in each pass, so a team comes off hold once a listing agrees with the marks again.
  state_.highest = std::move(highest);
  state_.filed = std::move(filed);
  state_.held = std::move(held);
  for (const auto& [team, what] : warnings) warnOnce(team, what);

  for (TeamPart* part : parts_) {
    if (part->afterPass(lock)) progress = true;
  }
  // again_ may have been set by another caller while the lock was released.
  return progress || again_;
}

// The parts go first, while the team state is still there for them. The notes of key devices are
// left alone; they are filed by account, so they still apply if the same account returns.
void TeamSync::forget(Locked& lock) {
  for (TeamPart* part : parts_) part->forget(lock);
  wipe(state_.keys);
  state_ = TeamState{};
  (void)removeFile(joinPath(app_.cfg().DataDir, kTeamLogSentFile));
}

// Posts one action and then brings the state up to date. Success means that the server accepted
// the action; a sync that fails afterwards shows as the state's problem, not as an error here.
Result<> TeamSync::teamRequest(Locked& lock, const std::shared_ptr<BrevantSignedIn>& record,
                               const std::string& path, const Value* body,
                               const std::string& inviteTeam) {
  CompanyReply reply = companyRequest(app_, lock, "POST", path, record->Token, body);
  if (app_.brevantAccount() != record)
    return fail(ErrorKind::Conflict, std::string(kSignInChanged));
  if (reply.error) return fail(ErrorKind::Upstream, std::string(kCompanyUnreachable));
  if (reply.status != 200) return failRemote(reply.status, companyRefusal(reply.body));
  if (!inviteTeam.empty()) {
    Value made = parseObj(reply.body);
    std::optional<int64_t> expires = whole(made.get("expiresAt"));
    const std::string& url = str(made, "url");
    // View later pairs this url with the listed invite by its expiry, so a reply lacking either of
    // the two is not kept.
    if (expires && !url.empty()) state_.invites[inviteTeam] = TeamInvite{url, *expires};
  }
  // A sync under way (whose pass may be waiting for the account server with the lock
  // released) is asked for another pass and awaited, so the reply shows the action's result.
  if (syncing_ && flight_) {
    std::shared_ptr<Signal> running = flight_;
    again_ = true;
    app_.unlocked(lock, [&] { running->wait(); });
    if (app_.brevantAccount() != record)
      return fail(ErrorKind::Conflict, std::string(kSignInChanged));
    return {};
  }
  syncLocked(lock);
  return {};
}

Result<> TeamSync::Action(Locked& lock, const Value& input) {
  if (!app_.brevantAccount()) return fail(ErrorKind::Invalid, std::string(kSignInFirst));
  // The user saw the devices a team's key went to: a note of this PC, nothing to send.
  if (inputText(input, "action") == "devices-seen") {
    if (markSeen(*app_.brevantAccount(), inputText(input, "teamId"), input.get("publicKeys"))) {
      app_.changed(lock);
    }
    return {};
  }
  if (auto registered = registerDevice(lock); !registered) return registered;
  // Read again because registration can release the lock, during which the sign-in may change.
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return fail(ErrorKind::Conflict, std::string(kSignInChanged));

  const std::string action = inputText(input, "action");
  const std::string team = inputText(input, "teamId");
  const std::string teamPath = "/teams/" + pathSegment(team);
  if (action == "create") {
    std::string name = inputText(input, "name");
    if (blank(name) || jsLen(name) > kTeamNameMaxUnits) {
      return fail(ErrorKind::Invalid, std::string(kTeamNameInvalid));
    }
    std::string key(kTeamKeyBytes, '\0');
    randomBytes(key.data(), key.size());
    // The first key is sealed to this device alone and the plain copy wiped; the sync after the
    // request gets it back from the listing.
    std::optional<std::string> sealed = sealFor(key, record->DevicePublic);
    wipe(key);
    if (!sealed) return fail(ErrorKind::Invalid, std::string(kTeamKeyFailed));
    Value body = Value::object({{"name", name}, {"sealed", *sealed}});
    return teamRequest(lock, record, "/teams", &body, "");
  }
  if (action == "join") {
    std::optional<std::string> code = inviteCode(inputText(input, "link"));
    if (!code) return fail(ErrorKind::Invalid, std::string(kInviteLinkInvalid));
    Value body = Value::object({{"invite", *code}});
    return teamRequest(lock, record, "/teams/join", &body, "");
  }
  // The one action that names its team in the last argument, which makes teamRequest look for an
  // invite url in the reply.
  if (action == "invite") return teamRequest(lock, record, teamPath + "/invite", nullptr, team);
  if (action == "leave") return teamRequest(lock, record, teamPath + "/leave", nullptr, "");
  if (action == "remove") {
    Value body = Value::object({{"accountId", inputText(input, "accountId")}});
    return teamRequest(lock, record, teamPath + "/remove", &body, "");
  }
  if (action == "role") {
    Value body = Value::object(
        {{"accountId", inputText(input, "accountId")}, {"role", inputText(input, "role")}});
    return teamRequest(lock, record, teamPath + "/role", &body, "");
  }
  if (action == "sync") {
    // If a sync is already running, this just asks it for another pass and returns without
    // waiting.
    syncLocked(lock);
    return {};
  }
  return fail(ErrorKind::Invalid, std::string(kCheckTeamRequest));
}

// Looks an invite up without joining: it neither registers the device nor starts a sync. Three
// fields are passed on, each null when the reply lacks it.
Result<Value> TeamSync::InviteInfo(Locked& lock, const Value& input) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return fail(ErrorKind::Invalid, std::string(kSignInFirst));
  std::optional<std::string> code = inviteCode(inputText(input, "link"));
  if (!code) return fail(ErrorKind::Invalid, std::string(kInviteLinkInvalid));
  Value body = Value::object({{"invite", *code}});
  CompanyReply reply =
      companyRequest(app_, lock, "POST", "/teams/invite-info", record->Token, &body);
  if (app_.brevantAccount() != record)
    return fail(ErrorKind::Conflict, std::string(kSignInChanged));
  if (reply.error) return fail(ErrorKind::Upstream, std::string(kCompanyUnreachable));
  if (reply.status != 200) return failRemote(reply.status, companyRefusal(reply.body));
  Value info = parseObj(reply.body);
  if (!info.isObject()) return fail(ErrorKind::Upstream, std::string(kCompanyRefused));
  return Value::object({{"name", copied(info, "name")},
                        {"members", copied(info, "members")},
                        {"member", copied(info, "member")}});
}

// Builds the view from memory and sends no request of its own. Signed out, it holds the loaded
// flag, a problem if there is one, and an empty list of teams.
Value TeamSync::View(Locked& lock) {
  Value view = Value::object({{"loaded", state_.loaded}, {"teams", Value::array()}});
  if (!state_.problem.empty()) view.set("problem", state_.problem);
  if (!app_.brevantAccount()) return view;
  const std::string& me = str(app_.brevantAccount()->Account, "id");
  if (auto mine = decodeBase64(app_.brevantAccount()->DevicePublic, 64);
      mine && mine->size() == crypto_box_PUBLICKEYBYTES) {
    view.set("deviceFingerprint", keyFingerprint(*mine));
  }
  const KeyDevices& noted = keyDevices();
  auto mineNoted = noted.find(me);
  Array teams;
  for (const Value& team : state_.list.asArray()) {
    const std::string& id = str(team, "id");
    Array members;
    for (const Value& member : objs(team, "members")) {
      Value shown = Value::object();
      // The fixed list keeps other fields of the listing out of the view; a listed field that is
      // absent shows as null.
      for (std::string_view key : {"id", "name", "email", "picture", "role", "joinedAt"}) {
        shown.set(key, copied(member, key));
      }
      Value memberId = member.get("id");
      shown.set("me", memberId.isString() && memberId.asString() == me);
      members.push_back(shown);
    }
    // Ready means holding the key of the current version with the team not on hold. At version 4,
    // a device with just the key of version 3 is not ready.
    bool ready = false;
    std::optional<int64_t> current = whole(team.get("keyVersion"));
    if (auto held = state_.keys.find(id);
        current && held != state_.keys.end() && !state_.held.contains(id)) {
      ready = held->second.contains(*current);
    }
    Value shown = Value::object({{"id", id},
                                 {"name", copied(team, "name")},
                                 {"role", copied(team, "role")},
                                 {"members", Value(members)},
                                 {"ready", ready}});
    Array sealedTo;
    if (mineNoted != noted.end()) {
      if (auto devices = mineNoted->second.find(id); devices != mineNoted->second.end()) {
        for (const KeyDevice& d : devices->second) sealedTo.push_back(keyDeviceValue(d));
      }
    }
    shown.set("keyDevices", Value(std::move(sealedTo)));
    Value invite = team.get("invite");
    if (invite.isObject()) {
      std::optional<int64_t> expires = whole(invite.get("expiresAt"));
      Value out = Value::object();
      if (expires) {
        // The view gets the expiry times 1000, so 1700000000 becomes 1700000000000, while the
        // comparison below uses the listing's own number.
        out.set("expiresAt", *expires * 1000);
        auto made = state_.invites.find(id);
        // A differing expiry means that the listed invite is not the one made here, so its entry
        // goes out without a url.
        if (made != state_.invites.end() && made->second.expiresAt == *expires) {
          out.set("url", made->second.url);
        }
      }
      shown.set("invite", out);
    }
    teams.push_back(shown);
  }
  view.set("teams", Value(teams));
  if (!teams.empty()) {
    for (TeamPart* part : parts_) {
      // Each part that returns projects sets the same field, so the last one wins.
      if (auto projects = part->projects(lock)) view.set("projects", *projects);
    }
  }
  return view;
}

}  // namespace brevant
