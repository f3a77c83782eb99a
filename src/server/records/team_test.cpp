/*
 * Exercises how a device obtains, keeps and passes on a team's 32-byte key. The TeamKeys cases
 * check sealing, fingerprints, invite codes and team ids against fixed values or a PyNaCl child
 * process. The TeamSyncTest cases run the teams object against a scripted account server: the
 * script decides what the next listing says, Sync() or an action runs a pass, and the view,
 * request counts and log lines show the outcome. Request and pass counts add up over a whole test,
 * so many checks compare with a count taken just before the step. State is read under the app
 * lock, while Sync() is called without it.
 */
#include "server/records/team.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/texts.h"
#include "server/records/brevant_account.h"
#include "server/records/team_fixture.h"
#include "server/records/texts.h"
#include "support/app_support.h"
#include "support/fake_account.h"
#include "support/python_child.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::PythonChild;

// Reads a single line and drops the child on return. A test that needs a second line from the same
// process has to keep its own PythonChild.
Value member(const std::vector<std::string>& args) {
  PythonChild child("team_member.py", args);
  return parseObj(child.line());
}

TEST(TeamKeys, SealedBoxesOpenBothWaysWithPyNaCl) {
  DevicePair pair = newDevicePair();
  std::string key(kTeamKeyBytes, '\x5a');
  auto sealed = sealFor(key, base64(pair.publicKey));
  ASSERT_TRUE(sealed);
  // A sealed box adds 48 bytes to its content, a 32-byte ephemeral public key and a 16-byte tag.
  // So 32 + 48 = 80 bytes, and base64 turns those into 27 groups of 4, or 108 characters.
  EXPECT_EQ(sealed->size(), 108u);
  EXPECT_EQ(decodeBase64(*sealed)->size(), 80u);
  Value opened = member({"open", base64(pair.privateKey), *sealed});
  EXPECT_EQ(str(opened, "key"), lowerHex(key)) << stringify(opened);

  Value theirs = member({"seal", base64(pair.publicKey)});
  // The other direction: the helper picks the key and seals it. Opening takes the whole pair
  // because a sealed box derives its nonce from both public keys.
  auto ours = openSealed(str(theirs, "sealed"), pair);
  ASSERT_TRUE(ours);
  EXPECT_EQ(lowerHex(*ours), str(theirs, "key"));

  // A box that opens to anything but 32 bytes is no team key.
  for (const char* size : {"31", "33"}) {
    // The two sizes sit on either side of 32, so a check for only too short or only too long
    // content fails here.
    Value odd = member({"seal", base64(pair.publicKey), "--size", size});
    EXPECT_FALSE(openSealed(str(odd, "sealed"), pair)) << size;
  }
  // A box for another device does not open.
  DevicePair other = newDevicePair();
  EXPECT_FALSE(openSealed(*sealed, other));
  // A public key that is not 32 bytes gets no envelope; the other devices still get theirs.
  Array envelopes = sealForAll(
      key, {Value::object({{"deviceId", "short"}, {"publicKey", base64(std::string(31, 'a'))}}),
            Value::object({{"deviceId", "good"}, {"publicKey", base64(pair.publicKey)}})});
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(str(envelopes[0], "deviceId"), "good");
}

// Pins the format with two SHA-256 digests. The digest of 32 zero bytes starts with
// 66687aadf862bd77, and those 16 hex digits are shown as four groups of four.
TEST(TeamKeys, FingerprintsAreTheFirstEightBytesOfTheKeysDigestInGroups) {
  std::string counting;
  // Gives the 32 bytes 0x00 to 0x1f. They are appended one by one because the first is a NUL,
  // which would end a C string.
  for (char c = 0; c < 32; ++c) counting += c;
  struct Case {
    std::string key;
    const char* fingerprint;
  } cases[] = {
      {std::string(32, '\0'), "6668 7aad f862 bd77"},
      {counting, "630d cd29 66c4 3366"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyFingerprint(c.key), c.fingerprint) << c.fingerprint;
}

// A code has 20 to 100 characters: 20 and 4 + 96 = 100 pass, 19 and 101 do not. Underscore and
// hyphen are allowed, a dot is not. In a link, outer spaces and trailing slashes are dropped and
// the code is what follows the last "/join/"; a bare code is taken as it is.
TEST(TeamKeys, InviteCodes) {
  const std::string twenty = "abcdefghijABCDEFGHIJ";
  struct Case {
    std::string pasted;
    std::optional<std::string> code;
  } cases[] = {
      {"https://x.test/join/" + twenty + "/", twenty},
      {"  https://x.test/join/a/join/" + twenty + "//  ", twenty},
      {twenty, twenty},
      {"a_b-" + std::string(96, 'z'), "a_b-" + std::string(96, 'z')},
      {std::string(101, 'z'), std::nullopt},
      {twenty.substr(1), std::nullopt},
      {"abcdefghij.ABCDEFGHIJ", std::nullopt},
      {"https://x.test/join/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(inviteCode(c.pasted), c.code) << c.pasted;
}

// The id becomes a path segment in requests such as /teams/<id>/rotate, where "." and ".." would
// lead to another path. Only those two exact names are refused, so "..." passes; a "|" is refused
// anywhere in the id.
TEST(TeamKeys, TeamIdsThatCannotNameATeam) {
  for (const char* id : {"", ".", "..", "a|b", "|"}) EXPECT_FALSE(usableTeamId(id)) << id;
  for (const char* id : {"team-1", "..."}) EXPECT_TRUE(usableTeamId(id)) << id;
}

// Each test starts signed in as acct-1 with no teams. The helpers that read state hold the app
// lock only for their own call and hand back copies, so two helper calls in a row may see
// different states while a Sync() runs in another thread.
class TeamSyncTest : public testing::TeamServerTest {
 protected:
  TeamSyncTest() {
    script(Value::object());
    makeTeams();
    signIn("tok-a");
  }

  // The fake's script with this test's tokens added.
  void script(Value s) {
    // Both tokens belong to acct-1, so a test can sign out and in again with a new token and still
    // be the same account. A new script replaces the old one whole, which is why the tokens are
    // put back on each call.
    s.set("tokens", Value::object({{"tok-a", Value::object({{"id", "acct-1"}, {"name", "A"}})},
                                   {"tok-b", Value::object({{"id", "acct-1"}, {"name", "A"}})}}));
    server.script(s);
  }
  Result<> action(const Value& input) {
    Locked lock = app->lock();
    return teams->Action(lock, input);
  }
  Value view() {
    Locked lock = app->lock();
    return teams->View(lock);
  }
  // Creates a team and answers its id.
  std::string create(const std::string& name = "팀 하나") {
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
    // function returns a string. After a failed create the lookup below still runs.
    EXPECT_TRUE(action(Value::object({{"action", "create"}, {"name", name}})));
    Value v = view();
    // Takes the last team in the view as the new one, which holds as long as new teams are listed
    // at the end.
    return str(v.get("teams").at(v.get("teams").size() - 1), "id");
  }
  // False also for a team the view does not list, so a false answer alone does not tell a missing
  // key from a missing team.
  bool ready(const std::string& team) {
    for (const Value& t : objs(view(), "teams")) {
      if (str(t, "id") == team) return boolean(t, "ready");
    }
    return false;
  }
  // A running total since the teams object was made; tests compare two readings.
  size_t passes() {
    Locked lock = app->lock();
    return teams->passes(lock);
  }
  // Needs a signed-in account that already has its device key pair, as after create(); both are
  // dereferenced unchecked.
  DevicePair pair() {
    Locked lock = app->lock();
    return *devicePair(*app->brevantAccount());
  }
  // The devices the view lists for the team's key.
  std::vector<Value> keyDevices(const std::string& team) {
    for (const Value& t : objs(view(), "teams")) {
      if (str(t, "id") == team) return objs(t, "keyDevices");
    }
    return {};
  }
  // A listing of the team that asks for its key for these devices.
  void needs(const std::string& team, const std::vector<Value>& devices) {
    // Replaces the whole script, so an earlier fault or override is gone after this call.
    script(Value::object(
        {{"teams", Value::object({{team, Value::object({{"needs", Value(Array(devices))}})}})}}));
  }
};

Value device(const std::string& id, const DevicePair& pair, const std::string& name = "") {
  Value d = Value::object({{"deviceId", id}, {"publicKey", base64(pair.publicKey)}});
  // Without a name the field is left out of the listing altogether, not sent as an empty string.
  if (!name.empty()) d.set("name", name);
  return d;
}

// Notes are told apart by device id and public key together and stay in the order of first
// sealing: laptop at 0, swapped at 1, this PC at 2.
TEST_F(TeamSyncTest, SealingNotesEachDeviceOnceAndNewOnesStayUnseen) {
  std::string team = create();
  // Creating the team notes nothing, not even this PC, which first appears after the rotation at
  // the end.
  EXPECT_TRUE(keyDevices(team).empty());
  DevicePair laptop = newDevicePair();
  DevicePair swapped = newDevicePair();
  std::string before = nowISO();
  // Listed twice in one listing and again in the next: noted once, at the first sealing.
  needs(team, {device("dev-x", laptop, "  노트북  "), device("dev-x", laptop, "  노트북  ")});
  teams->Sync();
  std::string after = nowISO();
  std::vector<Value> noted = keyDevices(team);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(str(noted[0], "deviceId"), "dev-x");
  // The outer spaces of the listed name are trimmed before it is noted.
  EXPECT_EQ(str(noted[0], "name"), "노트북");
  EXPECT_EQ(str(noted[0], "fingerprint"), keyFingerprint(laptop.publicKey));
  EXPECT_EQ(str(noted[0], "publicKey"), base64(laptop.publicKey));
  std::string sealedAt = str(noted[0], "sealedAt");
  // ISO timestamps of one format sort as text, so plain string comparison places the sealing
  // between the two clock readings. Equality is allowed because all three may fall on the same
  // tick.
  EXPECT_TRUE(before <= sealedAt && sealedAt <= after) << sealedAt;
  EXPECT_FALSE(boolean(noted[0], "seen"));
  EXPECT_FALSE(boolean(noted[0], "thisPC"));

  // The same id with another key is another device; the known key is not new again.
  size_t sent = count("POST", "/teams/" + team + "/envelopes");
  needs(team, {device("dev-x", laptop, "노트북"), device("dev-x", swapped)});
  teams->Sync();
  // Shows that the second pass did seal something; otherwise an unchanged sealedAt below would
  // prove nothing.
  ASSERT_GT(count("POST", "/teams/" + team + "/envelopes"), sent);
  noted = keyDevices(team);
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(str(noted[0], "sealedAt"), sealedAt);
  EXPECT_FALSE(boolean(noted[1], "seen"));
  EXPECT_EQ(str(noted[1], "fingerprint"), keyFingerprint(swapped.publicKey));

  // The user saw the first: only it is marked.
  ASSERT_TRUE(action(Value::object({{"action", "devices-seen"},
                                    {"teamId", team},
                                    {"publicKeys", Value::array({base64(laptop.publicKey)})}})));
  noted = keyDevices(team);
  EXPECT_TRUE(boolean(noted[0], "seen"));
  EXPECT_FALSE(boolean(noted[1], "seen"));

  // A rotation seals to every listed device, this PC's own among them: it is noted as this
  // PC's and is nothing new to see.
  script(Value::object({{"teams", Value::object({{team, Value::object({{"rotate", true}})}})}}));
  // The script asks for a rotation on every listing, so this one call rotates more than once, and
  // this PC is still noted a single time.
  teams->Sync();
  noted = keyDevices(team);
  ASSERT_EQ(noted.size(), 3u);
  EXPECT_EQ(str(noted[2], "publicKey"), base64(pair().publicKey));
  EXPECT_TRUE(boolean(noted[2], "thisPC"));
  EXPECT_TRUE(boolean(noted[2], "seen"));
  EXPECT_EQ(str(view(), "deviceFingerprint"), keyFingerprint(pair().publicKey));
}

TEST_F(TeamSyncTest, NotedDevicesOutliveARestartAndASignOut) {
  std::string team = create();
  DevicePair laptop = newDevicePair();
  DevicePair phone = newDevicePair();
  needs(team, {device("dev-x", laptop, "노트북"), device("dev-y", phone)});
  teams->Sync();
  // Marks only the phone, so the two notes differ in "seen" and a restart that reset or mixed up
  // the flags would show.
  ASSERT_TRUE(action(Value::object({{"action", "devices-seen"},
                                    {"teamId", team},
                                    {"publicKeys", Value::array({base64(phone.publicKey)})}})));
  std::vector<Value> noted = keyDevices(team);
  ASSERT_EQ(noted.size(), 2u);

  std::string file = joinPath(app->cfg().DataDir, kKeyDevicesFile);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, which must allow
  // reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(file + ".next"));

  // The account server ends the sign-in: the teams are forgotten, the notes are not. The
  // server starts again and the same account signs in.
  {
    // Both steps share one lock, so no other holder of the lock finds the account gone while its
    // teams are still there.
    Locked lock = app->lock();
    app->setBrevantAccount(nullptr);
    teams->forget(lock);
  }
  makeTeams();
  signIn("tok-b");
  // The view lists teams only once a listing has come in, so the notes cannot be looked up before
  // this pass.
  teams->Sync();
  std::vector<Value> again = keyDevices(team);
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < again.size(); ++i) {
    // Comparing the whole text covers every field at once, sealedAt included, so sealing again
    // must not renew the note.
    EXPECT_EQ(stringify(again[i]), stringify(noted[i])) << i;
  }
  EXPECT_FALSE(boolean(again[0], "seen"));
  EXPECT_TRUE(boolean(again[1], "seen"));
}

TEST_F(TeamSyncTest, CreatedTeamIsReadyAndAnotherMemberOpensItsKey) {
  std::string team = create();
  EXPECT_TRUE(ready(team));
  // The device key pair is kept in the account file only, with the device id.
  auto text = readFile(joinPath(app->cfg().DataDir, kBrevantAccountFile), 1 << 20, true);
  ASSERT_TRUE(text);
  auto stored = brevantAccountFrom(*text);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->DeviceID.empty());
  EXPECT_TRUE(devicePair(*stored));
  // Creating the team registered the device, and did so just once.
  EXPECT_EQ(count("POST", "/auth/device"), 1u);

  ASSERT_TRUE(action(Value::object({{"action", "invite"}, {"teamId", team}})));
  Value invite = view().get("teams").at(0).get("invite");
  std::string url = str(invite, "url");
  ASSERT_FALSE(url.empty()) << stringify(invite);
  // Tells the units apart: a present-day time in seconds is near 1.7e9 and would fail, in
  // milliseconds it is near 1.7e12.
  EXPECT_GT(num(invite, "expiresAt"), 1e12);  // milliseconds

  // This child stays alive for two lines, one when it has joined and one when it has opened the
  // team key. The "=" form keeps a code that begins with a hyphen from looking like an option.
  PythonChild other("team_member.py", {"member", "--server", server.address(), "--ca",
                                       server.caFile(), "--invite=" + *inviteCode(url)});
  Value joined = parseObj(other.line());
  ASSERT_EQ(str(joined, "joined"), team) << stringify(joined);
  // Has to come after the join: this pass finds the new member's device in the listing and seals
  // the key to it, which the child's second line depends on.
  ASSERT_TRUE(action(Value::object({{"action", "sync"}})));
  Value opened = parseObj(other.line());
  std::string key;
  {
    Locked lock = app->lock();
    // Keys are filed by team id and then by version; a new team's first key is version 1.
    key = teams->state(lock).keys.at(team).at(1);
  }
  EXPECT_EQ(str(opened, "keySha256"), digest(key)) << stringify(opened);
  // No secret reaches the log.
  for (const std::string& line : logs()) {
    EXPECT_EQ(line.find(base64(pair().privateKey)), std::string::npos) << line;
  }
}

// A pass that rotates, or finds that another device did, is followed by another, up to three in
// one Sync(). With no devices there is nobody to seal a new key to, so nothing is rotated and one
// pass is enough.
TEST_F(TeamSyncTest, RotationPassesAreBounded) {
  std::string team = create();
  struct Case {
    const char* name;
    Value override_;
    size_t passes;
    size_t rotations;
  } cases[] = {
      // Every pass asks again: the sync stops after three.
      {"rotate", Value::object({{"rotate", true}}), 3, 3},
      // Another device rotated first: 409 still counts as progress.
      {"rotate 409", Value::object({{"rotate", true}, {"keyVersion", 7}}), 3, 3},
      {"no devices", Value::object({{"rotate", true}, {"devices", Value::array()}}), 1, 0},
  };
  for (const Case& c : cases) {
    script(Value::object({{"teams", Value::object({{team, c.override_}})}}));
    // Both counts carry over from create() and from earlier cases, so each case is judged by the
    // difference.
    size_t before = passes();
    size_t rotations = count("POST", "/teams/" + team + "/rotate");
    teams->Sync();
    EXPECT_EQ(passes() - before, c.passes) << c.name;
    EXPECT_EQ(count("POST", "/teams/" + team + "/rotate") - rotations, c.rotations) << c.name;
  }
}

TEST_F(TeamSyncTest, NeedsWithoutTheCurrentKeySealsNothing) {
  std::string team = create();
  DevicePair other = newDevicePair();
  // This local hides the fixture's needs(), so the scripts below are written out in full.
  Value needs = Value::array(
      {Value::object({{"deviceId", "dev-x"}, {"publicKey", base64(other.publicKey)}})});
  // The empty "keys" list means the server offers this device no sealed key. The key filed at
  // creation does not stand in for it: nothing is sealed and the team is not ready.
  script(Value::object(
      {{"teams",
        Value::object({{team, Value::object({{"needs", needs}, {"keys", Value::array()}})}})}}));
  teams->Sync();
  EXPECT_EQ(count("POST", "/teams/" + team + "/envelopes"), 0u);
  EXPECT_FALSE(ready(team));

  // With the key, the device that needs it gets an envelope that opens to it.
  script(Value::object({{"teams", Value::object({{team, Value::object({{"needs", needs}})}})}}));
  teams->Sync();
  // The script goes on listing the device as in need, so more than one envelope may be sent; the
  // loop below keeps the last.
  ASSERT_GE(count("POST", "/teams/" + team + "/envelopes"), 1u);
  Value sent;
  for (const Value& r : server.requests()) {
    if (str(r, "path") == "/teams/" + team + "/envelopes") sent = parseObj(str(r, "body"));
  }
  EXPECT_EQ(num(sent, "version"), 1);
  Value envelope = sent.get("envelopes").at(0);
  EXPECT_EQ(str(envelope, "deviceId"), "dev-x");
  Value opened = member({"open", base64(other.privateKey), str(envelope, "sealed")});
  Locked lock = app->lock();
  EXPECT_EQ(str(opened, "key"), lowerHex(teams->state(lock).keys.at(team).at(1)));
}

TEST_F(TeamSyncTest, ARolledBackOrSwappedKeyLeavesTheTeamNotReady) {
  std::string team = create();
  ASSERT_TRUE(ready(team));
  DevicePair mine = pair();
  // Sealed correctly to this device under version 1, so it opens without error. Only a comparison
  // with the key already filed for that version can reveal it.
  auto swapped = sealFor(std::string(kTeamKeyBytes, '\x01'), base64(mine.publicKey));
  struct Case {
    const char* name;
    Value override_;
    const char* logged;
  } cases[] = {
      {"rolled back", Value::object({{"keyVersion", 0}}), "older key version"},
      {"swapped",
       Value::object(
           {{"keys", Value::array({Value::object({{"version", 1}, {"sealed", *swapped}})})}}),
       "another key"},
  };
  for (const Case& c : cases) {
    script(Value::object({{"teams", Value::object({{team, c.override_}})}}));
    teams->Sync();
    // The second pass meets the same listing, and the count below shows that the problem is logged
    // once and not on every pass.
    teams->Sync();
    EXPECT_FALSE(ready(team)) << c.name;
    size_t lines = 0;
    // The comparison adds 0 or 1. The log covers the whole test, but each case looks for its own
    // phrase, so the cases do not count each other's lines.
    for (const std::string& line : logs()) lines += line.find(c.logged) != std::string::npos;
    EXPECT_EQ(lines, 1u) << c.name;
    // The honest listing again: the key filed first is the one in use.
    script(Value::object());
    teams->Sync();
    EXPECT_TRUE(ready(team)) << c.name;
  }
  // The swapped key was never filed.
  Locked lock = app->lock();
  EXPECT_NE(teams->state(lock).keys.at(team).at(1), std::string(kTeamKeyBytes, '\x01'));
}

// Two calls made during a pass merge into one further pass: one for the first Sync() plus one for
// both others makes two.
TEST_F(TeamSyncTest, ASyncDuringAPassReturnsAtOnceAndAsksForOneMore) {
  create();
  std::string gate = dir.file("gate");
  Value s = Value::object({{"faults", Value::object({{"/teams", "gated"}})}, {"gate", gate}});
  // "gated" makes the fake hold its answer to that path until the gate file exists, which keeps a
  // pass open for as long as the test needs.
  script(s);
  size_t listings = count("GET", "/teams");
  size_t before = passes();
  std::thread first([this] { teams->Sync(); });
  // Once the request has arrived, the first thread is certain to be inside its pass; without this
  // wait the calls below could start before it.
  ASSERT_TRUE(testing::eventually([&] { return count("GET", "/teams") > listings; }, 60s));
  teams->Sync();  // returns while the first waits for the account server
  teams->Sync();
  ASSERT_TRUE(writeFile(gate, "open"));
  first.join();
  EXPECT_EQ(passes() - before, 2u);
}

TEST_F(TeamSyncTest, AnActionDuringAPassWaitsForItAndShowsItsResult) {
  std::string team = create();
  std::string gate = dir.file("gate");
  script(Value::object({{"faults", Value::object({{"/teams", "gated"}})}, {"gate", gate}}));
  size_t listings = count("GET", "/teams");
  std::thread first([this] { teams->Sync(); });
  ASSERT_TRUE(testing::eventually([&] { return count("GET", "/teams") > listings; }, 60s));
  Value shown;
  // Only this thread writes shown, and the test reads it after join(), so it needs no lock of its
  // own.
  std::thread act([&] {
    EXPECT_TRUE(action(Value::object({{"action", "invite"}, {"teamId", team}})));
    shown = view();
  });
  // The gate opens only after the invite request has arrived, which places the action inside the
  // running pass. The view taken right after the action must still contain the link.
  ASSERT_TRUE(
      testing::eventually([&] { return count("POST", "/teams/" + team + "/invite") > 0; }, 60s));
  ASSERT_TRUE(writeFile(gate, "open"));
  act.join();
  first.join();
  EXPECT_FALSE(str(shown.get("teams").at(0).get("invite"), "url").empty()) << stringify(shown);
}

TEST_F(TeamSyncTest, SignOutDuringAPassFilesNothing) {
  std::string gate = dir.file("gate");
  script(Value::object({{"faults", Value::object({{"/teams", "gated"}})}, {"gate", gate}}));
  std::thread first([this] { teams->Sync(); });
  ASSERT_TRUE(testing::eventually([&] { return count("GET", "/teams") > 0; }, 60s));
  {
    Locked lock = app->lock();
    app->setBrevantAccount(nullptr);
    teams->forget(lock);
  }
  // Signs in to the same account before the old listing arrives, so comparing account ids would
  // not be enough to discard the stale result.
  signIn("tok-b");
  ASSERT_TRUE(writeFile(gate, "open"));
  first.join();
  // Read after the join, when the old pass has had its chance to file something. "loaded" stays
  // false because no listing has come in for the new sign-in.
  Value v = view();
  EXPECT_FALSE(boolean(v, "loaded"));
  EXPECT_EQ(v.get("teams").size(), 0u);
}

TEST_F(TeamSyncTest, OneDeviceRegistrationAtATime) {
  std::string gate = dir.file("gate");
  script(Value::object({{"faults", Value::object({{"/auth/device", "gated"}})}, {"gate", gate}}));
  std::thread sync([this] { teams->Sync(); });
  ASSERT_TRUE(testing::eventually([&] { return count("POST", "/auth/device") > 0; }, 60s));
  // This action may start before or after the gate opens. In the first case it must wait for the
  // registration under way, in the second it must use the stored one; either way a single request
  // is sent.
  std::thread act([this] { EXPECT_TRUE(action(Value::object({{"action", "sync"}}))); });
  ASSERT_TRUE(writeFile(gate, "open"));
  sync.join();
  act.join();
  EXPECT_EQ(count("POST", "/auth/device"), 1u);
}

TEST_F(TeamSyncTest, Actions) {
  std::string team = create();
  // Each "가" takes three bytes in UTF-8, so this name is 120 bytes long. It passes and 41
  // characters do not, so the limit of 40 counts characters.
  const std::string forty = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "가";
    return s;
  }();
  struct Case {
    Value input;
    std::optional<ErrorKind> kind;  // none: success
    std::string message;
    int remoteStatus = 0;  // with kind Remote: the account server's own status
  } cases[] = {
      {Value::object({{"action", "create"}, {"name", forty}}), std::nullopt, ""},
      {Value::object({{"action", "create"}, {"name", forty + "가"}}), ErrorKind::Invalid,
       std::string(kTeamNameInvalid)},
      {Value::object({{"action", "create"}, {"name", "   "}}), ErrorKind::Invalid,
       std::string(kTeamNameInvalid)},
      {Value::object({{"action", "create"}, {"name", 5}}), ErrorKind::Invalid,
       std::string(kTeamNameInvalid)},
      {Value::object({{"action", "join"}, {"link", "https://x.test/join/short"}}),
       ErrorKind::Invalid, std::string(kInviteLinkInvalid)},
      {Value::object({{"action", "join"}, {"link", std::string(24, 'q')}}), ErrorKind::Remote,
       "초대가 만료되었습니다.", 404},
      {Value::object({{"action", "role"}, {"teamId", team}, {"accountId", "nobody"}}),
       ErrorKind::Remote, std::string(kCompanyRefused), 404},
      {Value::object({{"action", "remove"}, {"teamId", team}}), std::nullopt, ""},
      {Value::object({{"action", "dance"}}), ErrorKind::Invalid, std::string(kCheckTeamRequest)},
  };
  for (const Case& c : cases) {
    // The bad link fails before any request, as the zero status shows. The 24 letters are a
    // well-formed code, so that case reaches the server, whose 404 and message come back; the 404
    // for "role" gets the general text instead.
    auto r = action(c.input);
    if (!c.kind) {
      EXPECT_TRUE(r) << stringify(c.input) << ": " << (r ? "" : r.error().Message);
      continue;
    }
    // Fatal, because the error fields read next exist only on a failed result.
    ASSERT_FALSE(r) << stringify(c.input);
    EXPECT_EQ(r.error().Kind, *c.kind) << stringify(c.input);
    EXPECT_EQ(r.error().RemoteStatus, c.remoteStatus) << stringify(c.input);
    EXPECT_EQ(r.error().Message, c.message) << stringify(c.input);
  }
  // "remove" without an account id still sends the request, with an empty one.
  Value removal;
  for (const Value& r : server.requests()) {
    if (str(r, "path") == "/teams/" + team + "/remove") removal = parseObj(str(r, "body"));
  }
  // The team id travels in the path, so the body holds the account id alone.
  EXPECT_EQ(stringify(removal), R"({"accountId":""})");

  // Unreachable: 502; signed out: 400.
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/leave", "500"}})}}));
  auto refused = action(Value::object({{"action", "leave"}, {"teamId", team}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind, ErrorKind::Remote);
  EXPECT_EQ(refused.error().RemoteStatus, 500);
  {
    Locked lock = app->lock();
    app->setBrevantAccount(nullptr);
  }
  auto signedOut = action(Value::object({{"action", "sync"}}));
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Message, kSignInFirst);
}

TEST_F(TeamSyncTest, UnreachableServerKeepsTheListAndShowsTheProblem) {
  std::string team = create();
  script(Value::object({{"faults", Value::object({{"/teams", "500"}})}}));
  teams->Sync();
  Value v = view();
  EXPECT_EQ(str(v, "problem"), kTeamsUnreachable);
  // A failed listing leaves the teams and keys of the last good one in use.
  EXPECT_TRUE(ready(team));
  script(Value::object());
  teams->Sync();
  // The next good listing removes the field entirely rather than leaving it blank.
  EXPECT_FALSE(view().contains("problem"));
}

TEST_F(TeamSyncTest, ForgetWipesTheStateAndTheSentFile) {
  std::string team = create();
  std::string sent = joinPath(app->cfg().DataDir, kTeamLogSentFile);
  // Written by hand so that there is a file for forget() to delete, whatever create() has left.
  ASSERT_TRUE(writeFile(sent, "{}"));
  {
    Locked lock = app->lock();
    teams->forget(lock);
    EXPECT_TRUE(teams->state(lock).keys.empty());
  }
  EXPECT_FALSE(fileExists(sent));
  EXPECT_FALSE(boolean(view(), "loaded"));
}

}  // namespace
}  // namespace brevant
