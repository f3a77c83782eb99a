/*
 * Tests the presence document, its upload and the board built from everyone's uploads. The
 * document is checked by itself with fixed times; the rest runs through a fixture with a fake
 * account server, a real team sync and a clock moved by hand. Documents of other members are
 * planted on the fake server, sealed with the team's key either here or by a Python child that
 * stands for another member's PC. Tests take the application lock for short blocks and release it
 * before waiting, because the uploads need it too.
 */
#include "server/records/presence.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/team.h"
#include "support/app_support.h"
#include "support/fake_account.h"
#include "support/python_child.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountServer;
using testing::PythonChild;
using testing::TempDir;

const TimePoint kNow = *parseISO("2026-06-01T12:00:00.000Z");

// The title doubles as the id. A null run gives a conversation that has not worked yet.
Value conversation(const std::string& title, const std::string& status, const std::string& cwd,
                   const Value& run) {
  return Value::object({{"id", title},
                        {"title", title},
                        {"provider", "claude"},
                        {"status", status},
                        {"cwd", cwd},
                        {"workRuns", run.isNull() ? Value::array() : Value::array({run})}});
}
Value runStarted(const std::string& at) { return Value::object({{"startedAt", at}}); }
// The start is fixed because only the end decides whether a finished conversation is still shown.
Value runEnded(std::chrono::minutes ago) {
  return Value::object(
      {{"startedAt", "2026-06-01T00:00:00.000Z"}, {"endedAt", isoTime(kNow - ago)}});
}

// A sealed text with one byte of its ciphertext flipped.
std::string flipped(const std::string& sealed) {
  // The text must hold at least 31 bytes. Its length and base64 form stay valid, so it is the
  // opening that fails and not the decoding.
  std::string raw = *decodeBase64(sealed);
  raw[30] = static_cast<char>(raw[30] ^ 1);
  return base64(raw);
}

const Value kTeams =
    Value::array({Value::object({{"id", "team-a"}}), Value::object({{"id", "team-b"}})});
// Maps a project folder to the id of the team it is shared with.
const Value kSharing = Value::object({{"/p/a", "team-a"}, {"/p/b", "team-b"}});

// Eight conversations go in and four come out; the archived, deleted and agent ones and the one
// finished exactly three hours ago are dropped.
TEST(PresenceDocument, ItemsFollowTheEdgeCases) {
  // This one and the next two are running in a shared folder, so nothing but the field set
  // afterwards can keep them out.
  Value archived = conversation("archived", "running", "/p/a", runStarted("2026-06-01T11:00:00Z"));
  archived.set("archivedAt", "2026-06-01T11:00:00Z");
  Value deleted = conversation("deleted", "running", "/p/a", runStarted("2026-06-01T11:00:00Z"));
  deleted.set("deletedAt", 5);
  Value agent = conversation("agent", "running", "/p/a", runStarted("2026-06-01T11:00:00Z"));
  agent.set("kind", "agent");
  // Its working folder is not shared; the origin is, written with a slash at the end that both the
  // team lookup and the project name must cope with. The empty start makes the time fall back to
  // now.
  Value copy = conversation("in a copy", "approval", "/tmp/copy/sub", runStarted(""));
  copy.set("worktree", Value::object({{"origin", "/p/a/"}}));
  Array conversations = {
      conversation("other team's", "running", "/p/b", runStarted("2026-06-01T11:30:00Z")),
      conversation("done 2h59", "idle", "/p/a", runEnded(179min)),
      conversation("done 3h", "idle", "/p/a", runEnded(180min)),
      conversation("token: sk-abcdefghijklmnopqrstuvwxyz123456", "stopping", "/p/a",
                   runStarted("2026-06-01T10:00:00Z")),
      archived,
      deleted,
      agent,
      copy,
  };
  Value doc = presenceFor(conversations, kSharing, kTeams, "team-a", kNow);
  Array items = doc.get("items").asArray();
  ASSERT_EQ(items.size(), 4u) << stringify(doc);
  // Working first, newest first; then waiting; then done.
  EXPECT_TRUE(boolean(items[0], "private"));
  // The other team's conversation started at 11:30 and so comes before the one of 10:00, but
  // without its title.
  EXPECT_FALSE(items[0].contains("title"));
  EXPECT_EQ(str(items[0], "state"), "working");
  EXPECT_EQ(str(items[1], "state"), "working");
  // The title held something shaped like a key, which must not reach the team.
  EXPECT_EQ(str(items[1], "title").find("sk-abc"), std::string::npos) << str(items[1], "title");
  EXPECT_EQ(str(items[1], "project"), "a");
  EXPECT_EQ(str(items[2], "title"), "in a copy");
  EXPECT_EQ(str(items[2], "state"), "waiting");
  EXPECT_EQ(str(items[2], "since"), isoTime(kNow));  // a run without a start
  EXPECT_EQ(str(items[2], "project"), "a");
  EXPECT_EQ(str(items[3], "title"), "done 2h59");
  EXPECT_EQ(str(items[3], "provider"), "claude");

  Array fifteen;
  // Odd numbers work and even ones wait, each started a minute before the last. Seven are working
  // (c1 to c13), so five of the eight waiting ones fit and c10, c12 and c14 are cut.
  for (int i = 0; i < 15; ++i) {
    std::string at = isoTime(kNow - std::chrono::minutes(i));
    fifteen.push_back(conversation("c" + std::to_string(i), i % 2 ? "running" : "approval", "/p/a",
                                   runStarted(at)));
  }
  Array twelve = presenceFor(fifteen, kSharing, kTeams, "team-a", kNow).get("items").asArray();
  ASSERT_EQ(twelve.size(), 12u);
  std::vector<std::string> titles;
  for (const Value& item : twelve) titles.push_back(str(item, "title"));
  EXPECT_EQ(titles, (std::vector<std::string>{"c1", "c3", "c5", "c7", "c9", "c11", "c13", "c0",
                                              "c2", "c4", "c6", "c8"}));
}

// A signed-in member "acct-1" with one team and one running conversation in a folder not shared
// with it. Each test starts with a presence object that has sent nothing through send() yet.
class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() : server(dir), manual(kNow) {
    Config cfg = testing::appConfig(dir);
    EXPECT_TRUE(makeDirs(cfg.DataDir));
    cfg.CompanyURL = server.address();
    cfg.CompanyCAFile = server.caFile();
    app = testing::makeApp(cfg);
    script(Value::object());
    // The part is added before a presence object exists; it passes calls on once there is one.
    teams = std::make_unique<TeamSync>(*app, TeamsOptions{[] { return std::string("pc-a"); }});
    teams->add(current);
    auto record = std::make_shared<BrevantSignedIn>();
    record->Token = "tok-a";
    record->Account = Value::object({{"id", "acct-1"}, {"name", "A"}});
    {
      Locked lock = app->lock();
      app->setBrevantAccount(record);
      EXPECT_TRUE(teams->Action(lock, Value::object({{"action", "create"}, {"name", "팀"}})));
      team = str(teams->state(lock).list.at(0), "id");
      // The key a new team starts with, version 1; the tests seal and open with it directly.
      key = teams->state(lock).keys.at(team).at(1);
      app->store().Sessions.push_back(
          conversation("일하는 중", "running", "/p/a", runStarted("2026-06-01T11:00:00Z")));
    }
    // With a delay of an hour the timer stays out of the way, so uploads come from send() or a
    // pass of the sync.
    makePresence(PresenceOptions{&manual, std::chrono::hours(1)});
  }
  ~PresenceTest() override {
    // Taken down in the reverse order of use: presence refers to the sync and the app, the sync to
    // the app.
    presence.reset();
    teams.reset();
    app.reset();
  }
  void makePresence(PresenceOptions opts) {
    // The old object must be gone, with its timer stopped and its tasks joined, before the new one
    // is built; assignment alone would build the new one first.
    presence.reset();
    presence = std::make_unique<TeamPresence>(*app, *teams, opts);
  }
  // A script replaces the one before, so the token is put into each; without it the requests of
  // "tok-a" would no longer be known.
  void script(Value s) {
    s.set("tokens", Value::object({{"tok-a", Value::object({{"id", "acct-1"}, {"name", "A"}})}}));
    server.script(s);
  }
  // Counts requests that reached the server, including those it answered with an error.
  size_t uploads() {
    size_t n = 0;
    for (const Value& r : server.requests()) {
      n += str(r, "method") == "POST" && str(r, "path") == "/teams/" + team + "/presence";
    }
    return n;
  }
  void send() {
    Locked lock = app->lock();
    presence->sendPresence(lock);
  }
  // Stores a document on the fake server as if the given author's device had sent it at updatedAt.
  // With asMember the author also joins the team, which the app learns at its next sync; without
  // it the author stays a stranger.
  void plant(const std::string& author, const std::string& device, const std::string& sealed,
             int64_t version, int64_t updatedAt, const Value& asMember = Value()) {
    Value body = Value::object({{"team", team},
                                {"author", author},
                                {"device", device},
                                {"version", version},
                                {"sealed", sealed},
                                {"updatedAt", updatedAt}});
    if (asMember.isObject()) body.set("member", asMember);
    Locked lock = app->lock();
    EXPECT_EQ(companyRequest(*app, lock, "POST", "/test/presence", "tok-a", &body).status, 200);
  }
  // The items are JSON text. The version goes into the associated data alone: the key is the
  // fixture's whatever number is given.
  std::string sealDoc(const std::string& author, const std::string& items, int64_t version = 1) {
    return *lockRecord(key, R"({"items":)" + items + "}", presenceData(team, author, version));
  }
  std::optional<Value> board() {
    Locked lock = app->lock();
    return presence->presenceBoard(lock, team);
  }

  TempDir dir;
  FakeAccountServer server;
  ManualClock manual;
  std::unique_ptr<App> app;
  std::unique_ptr<TeamSync> teams;
  std::unique_ptr<TeamPresence> presence;
  // The sync's part: the board made last, once there is one, uploads at every pass and
  // forgets with the teams.
  struct Current final : TeamPart {
    // Refers to the pointer and not to the object, so it follows makePresence to the new one; in
    // between the pointer is null, hence the checks.
    explicit Current(std::unique_ptr<TeamPresence>& made) : presence(made) {}
    bool afterPass(Locked& lock) override { return presence && presence->afterPass(lock); }
    void forget(Locked& lock) override {
      if (presence) presence->forget(lock);
    }
    std::unique_ptr<TeamPresence>& presence;
  } current{presence};
  std::string team, key;
};

TEST_F(PresenceTest, UnchangedDocumentsGoAgainOnlyAfterTwoMinutes) {
  send();
  ASSERT_EQ(uploads(), 1u);
  send();
  EXPECT_EQ(uploads(), 1u);
  // One second short of the limit the same document is held back; the next second brings it to
  // exactly 120 and it goes.
  manual.advance(119s);
  send();
  EXPECT_EQ(uploads(), 1u);
  manual.advance(1s);
  send();
  EXPECT_EQ(uploads(), 2u);
  // A change goes at once.
  {
    Locked lock = app->lock();
    // The state turns from working to waiting, which changes the hash, so the clock need not move.
    app->store().Sessions.at(0).set("status", "approval");
  }
  send();
  EXPECT_EQ(uploads(), 3u);
  // A failed upload is sent again.
  {
    Locked lock = app->lock();
    app->store().Sessions.at(0).set("status", "running");
  }
  // The fourth upload fails and is not remembered. The fifth carries the same document at the same
  // clock time and must still go.
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/presence", "500"}})}}));
  send();
  script(Value::object());
  send();
  EXPECT_EQ(uploads(), 5u);
}

// First our own upload is opened outside this program, then one board is read that mixes good, old
// and unreadable documents.
TEST_F(PresenceTest, TheMemberOpensOurDocumentAndTheBoardShowsEveryone) {
  send();
  Value sent;
  for (const Value& r : server.requests()) {
    if (str(r, "path") == "/teams/" + team + "/presence") sent = parseObj(str(r, "body"));
  }
  // The child takes the key as hex on its command line.
  std::string hex;
  for (unsigned char c : key) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  PythonChild opener("team_member.py",
                     {"record-open", hex, str(sent, "sealed"), presenceData(team, "acct-1", 1)});
  Value opened = parseObj(parseObj(opener.line()).get("plain").asString());
  EXPECT_EQ(str(opened.get("items").at(0), "title"), "일하는 중") << stringify(opened);

  // The fake server's time, months after the manual clock's. An age worked out with the PC's clock
  // would not match the values expected below.
  const int64_t now = 1'800'000'000;
  script(Value::object({{"now", now}}));
  // An empty name makes the board show the email address instead.
  Value two = Value::object({{"name", ""}, {"email", "two@example.com"}});
  // A member with two PCs online: both documents in one row.
  PythonChild theirs("team_member.py",
                     {"record-seal", hex, R"({"items":[{"state":"done","private":true}]})",
                      presenceData(team, "acct-2", 1)});
  plant("acct-2", "pc-1", str(parseObj(theirs.line()), "sealed"), 1, now - 10, two);
  // Exactly 300 seconds old and so still online. Its two items join the one of "pc-1" to make
  // three, while heardAgo follows the newer upload, 10 seconds.
  plant("acct-2", "pc-2", sealDoc("acct-2", R"([{"state":"working"},{"state":"waiting"}])"), 1,
        now - 300);
  // Heard 301 s ago: offline, heard.
  plant("acct-3", "pc-1", sealDoc("acct-3", "[]"), 1, now - 301, Value::object({{"name", "셋"}}));
  // Documents that do not open: the member stays offline but was heard.
  std::string good = sealDoc("acct-4", "[]");
  // In order: a changed byte, a version there is no key for, another team, another author, too
  // short a text, text that is not base64, and a team record's associated data in place of a
  // presence document's.
  struct Bad {
    std::string sealed;
    int64_t version;
  } bad[] = {{flipped(sealDoc("acct-4", "[]")), 1},
             {good, 2},
             {*lockRecord(key, R"({"items":[]})", presenceData("other", "acct-4", 1)), 1},
             {sealDoc("acct-5", "[]"), 1},
             {base64("short"), 1},
             {"not base64", 1},
             {*lockRecord(key, R"({"items":[]})", teamRecordData(team, "acct-4", "x", 1)), 1}};
  int device = 0;
  // Each gets a device name of its own, so the documents stand side by side and one that opened
  // would turn the row online.
  for (const Bad& b : bad) {
    plant("acct-4", "pc-" + std::to_string(device++), b.sealed, b.version, now - 5,
          Value::object({{"name", "넷"}}));
  }
  // Thirteen items in one document: twelve are shown.
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i) thirteen += std::string(i ? "," : "") + R"({"state":"done"})";
  plant("acct-6", "pc-1", sealDoc("acct-6", thirteen + "]"), 1, now - 1,
        Value::object({{"name", "여섯"}}));
  // Someone who is no member is left out.
  plant("acct-7", "pc-1", sealDoc("acct-7", "[]"), 1, now);
  // The board takes its rows from the team list the app holds, so the list must be fetched before
  // reading it.
  teams->Sync();  // lists the planted members

  auto rows = board();
  ASSERT_TRUE(rows);
  std::map<std::string, Value> byId;
  for (const Value& row : rows->asArray()) byId[str(row, "id")] = row;
  // Five rows: ourselves and acct-2, 3, 4 and 6.
  EXPECT_EQ(rows->size(), 5u) << stringify(*rows);
  EXPECT_FALSE(byId.contains("acct-7"));
  Value me = byId["acct-1"];
  EXPECT_TRUE(boolean(me, "me"));
  Value two_ = byId["acct-2"];
  EXPECT_TRUE(boolean(two_, "online"));
  EXPECT_EQ(two_.get("items").size(), 3u);
  EXPECT_EQ(str(two_, "name"), "two@example.com");
  EXPECT_EQ(num(two_, "heardAgo"), 10);
  Value three = byId["acct-3"];
  EXPECT_FALSE(boolean(three, "online"));
  EXPECT_EQ(num(three, "heardAgo"), 301);
  EXPECT_EQ(three.get("items").size(), 0u);
  Value four = byId["acct-4"];
  // Seven recent uploads, none of which opens: heard 5 seconds ago, yet offline.
  EXPECT_FALSE(boolean(four, "online"));
  EXPECT_EQ(num(four, "heardAgo"), 5);
  EXPECT_EQ(byId["acct-6"].get("items").size(), 12u);

  // A failed read gives no board.
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/presence", "500"}})}}));
  EXPECT_FALSE(board());
}

// Runs the real path from Soon through the timer to the task, with the server holding its answer
// until the gate file is written.
TEST_F(PresenceTest, AHeldUploadLeavesTheTimerThreadFree) {
  makePresence(PresenceOptions{&manual, 10ms});
  std::string gate = dir.file("gate");
  script(Value::object(
      {{"faults", Value::object({{"/teams/" + team + "/presence", "gated"}})}, {"gate", gate}}));
  {
    // Released before the wait below, since the firing and its task both need the lock.
    Locked lock = app->lock();
    presence->Soon(lock);
    presence->Soon(lock);
  }
  ASSERT_TRUE(testing::eventually([&] { return uploads() == 1; }, 60s));
  // While the account server holds the upload, a timer of the same queue still fires.
  Signal fired;
  // Uses the app's own timers, so it can fire only if the upload is not blocking their thread. It
  // is declared after the signal and so destroyed before it.
  OneShotTimer probe(app->timers());
  probe.reset(1ms, [&](uint64_t token) {
    if (probe.current(token)) fired.fire();
  });
  EXPECT_TRUE(fired.waitFor(60s));
  // The gate must open before the join, which otherwise waits for an upload that cannot end.
  ASSERT_TRUE(writeFile(gate, "open"));
  presence->joinTasks();
  // The two calls of Soon made one upload.
  EXPECT_EQ(uploads(), 1u);
}

}  // namespace
}  // namespace brevant
