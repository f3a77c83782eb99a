/*
 * Checks the sealed form of team records on its own and then the sharing and reading of a work log
 * against a fake account server. The first tests call the pure functions and cross-check ids and
 * sealed texts with a Python child. The fixture tests set the entries of a fake work log, run a
 * share by hand, by a sync or by the timer, and judge the result by the requests the fake server
 * recorded. Reads go the other way: records are planted at the server and fetched through the team
 * log. Within a test, sent marks and the read cache carry over from step to step, so the order of
 * the steps matters.
 */
#include "server/records/team_log.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/texts.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/presence.h"
#include "server/records/team.h"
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

// Runs team_member.py with the arguments and parses the one line it prints as a JSON object, so a
// result computed in Python can be compared with the one computed here.
Value member(const std::vector<std::string>& args) {
  PythonChild child("team_member.py", args);
  return parseObj(child.line());
}

// A sealed text with one byte of its ciphertext flipped.
std::string flipped(const std::string& sealed) {
  // Byte 30 lies past the 24-byte nonce, so the sealed part itself changes and authentication must
  // fail. The decoded text has to hold at least 31 bytes; even a sealed "{}" does, with 24 + 2 +
  // 16 = 42.
  std::string raw = *decodeBase64(sealed);
  raw[30] = static_cast<char>(raw[30] ^ 1);
  return base64(raw);
}

// ---- the pure parts ----

TEST(TeamRecordForm, RecordIdsAndSealedRecordsAgreeWithPyNaCl) {
  // Both sides must derive the same id from an entry id, or two PCs would name the record of one
  // entry differently.
  EXPECT_EQ(teamRecordID("entry-1"), str(member({"record-id", "entry-1"}), "id"));
  EXPECT_EQ(teamRecordID("entry-1").size(), 32u);

  std::string key(32, '\x21');
  std::string data = teamRecordData("team-1", "acct-1", teamRecordID("e"), 3);
  // The associated data is spelled out here, label first and then the four fields joined by "|",
  // because a change of order or separator would leave records sealed earlier unopenable.
  EXPECT_EQ(data, std::string(kTeamRecordDataLabel) + "|team-1|acct-1|" + teamRecordID("e") + "|3");
  const std::string text = R"({"summary":"한 일"})";
  auto sealed = lockRecord(key, text, data);
  ASSERT_TRUE(sealed);
  // Nonce of 24 bytes, ciphertext as long as the UTF-8 text, and a tag of 16 bytes, with nothing
  // else stored beside them.
  EXPECT_EQ(decodeBase64(*sealed)->size(), 24u + text.size() + 16u);
  Value opened = member({"record-open", lowerHex(key), *sealed, data});
  EXPECT_EQ(str(opened, "plain"), R"({"summary":"한 일"})") << stringify(opened);
  // Each seal takes a fresh nonce.
  EXPECT_NE(*lockRecord(key, "x", data), *lockRecord(key, "x", data));

  // The opposite direction: a text sealed by the Python side with the same key and associated data
  // has to open here.
  Value theirs = member({"record-seal", lowerHex(key), "their text", data});
  auto plain = openRecord(key, str(theirs, "sealed"), data);
  ASSERT_TRUE(plain) << plain.error().Message;
  EXPECT_EQ(*plain, "their text");
}

// Every case differs from a record that would open in just one of key, sealed text and associated
// data, so a failure can be put down to that one change. The cases with a message fail on the form
// of the text, before any key matters.
TEST(TeamRecordForm, RecordsThatDoNotOpen) {
  std::string key(32, '\x21');
  std::string data = teamRecordData("team-1", "acct-1", "rid", 1);
  std::string sealed = *lockRecord(key, "text", data);
  struct Case {
    const char* name;
    std::string key, sealed, data;
    const char* error;  // nullptr: any failure
  } cases[] = {
      {"flipped byte", key, flipped(sealed), data, nullptr},
      {"other key", std::string(32, '\x22'), sealed, data, nullptr},
      {"other version", key, sealed, teamRecordData("team-1", "acct-1", "rid", 2), nullptr},
      {"other team", key, sealed, teamRecordData("team-2", "acct-1", "rid", 1), nullptr},
      {"other author", key, sealed, teamRecordData("team-1", "acct-2", "rid", 1), nullptr},
      {"other record", key, sealed, teamRecordData("team-1", "acct-1", "rie", 1), nullptr},
      {"presence label", key, sealed, presenceData("team-1", "acct-1", 1), nullptr},
      {"under 24 bytes", key, base64(std::string(23, 'a')), data, "not a record"},
      {"not base64", key, "not base64!", data, "not a record"},
      {"unpadded", key, sealed.substr(0, sealed.size() - 1), data, "not a record"},
      {"short key", std::string(31, '\x21'), sealed, data, nullptr},
  };
  for (const Case& c : cases) {
    auto opened = openRecord(c.key, c.sealed, c.data);
    EXPECT_FALSE(opened) << c.name;
    // The error is read only when opening failed, since a result that succeeded has no error to
    // ask for.
    if (!opened && c.error) {
      EXPECT_EQ(opened.error().Message, c.error) << c.name;
    }
  }
  // Sealing refuses a key of 31 bytes too, so a wrong key size shows up before a record is
  // uploaded.
  EXPECT_FALSE(lockRecord(std::string(31, 'k'), "text", data));
}

// The first table covers the lexical cleaning: "/home//u/./a/../Proj" loses the double slash, the
// "." and the "a/.." pair, an empty path becomes "." and the root keeps its slash.
TEST(TeamRecordForm, ProjectKeysAndTheTeamOfAnEntry) {
  struct KeyCase {
    const char* path;
    const char* key;
  } keys[] = {
      {"/home/u/Proj/", "/home/u/Proj"},
      {"/home//u/./a/../Proj", "/home/u/Proj"},
      {"", "."},
      {"/", "/"},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(projectKey(c.path), c.key) << c.path;
  EXPECT_NE(projectKey("/home/u/Proj"), projectKey("/home/u/proj"));

  Value a = Value::object({{"id", "team-a"}, {"name", "A"}});
  Value b = Value::object({{"id", "team-b"}, {"name", "B"}});
  Value one = Value::array({a});
  Value two = Value::array({a, b});
  // Three kinds of stored choice: "none" keeps a folder private, "team-b" names a listed team, and
  // "team-gone" names a team that is no longer in the list.
  Value sharing =
      Value::object({{"/p/none", "none"}, {"/p/b", "team-b"}, {"/p/gone", "team-gone"}});
  // A choice of an unlisted team counts as no choice: "/p/gone" goes to the single team when there
  // is one and asks the user when there are two. "/p/b/" finds the choice stored for "/p/b"
  // because the folder is cleaned before the lookup.
  struct Case {
    const char* cwd;
    Value teams;
    const char* team;  // "" for none
    bool choose;
  } cases[] = {
      {"/p/free", one, "team-a", false},
      {"/p/free", two, "", true},
      {"/p/free", Value::array(), "", false},
      {"/p/none", one, "", false},
      {"/p/b/", two, "team-b", false},
      {"/p/gone", one, "team-a", false},
      {"/p/gone", two, "", true},
  };
  for (const Case& c : cases) {
    TeamChoice choice = entryTeam(sharing, c.teams, c.cwd);
    // With no team chosen the id reads as "", which is how the table writes none.
    EXPECT_EQ(str(choice.team, "id"), c.team) << c.cwd << " " << c.teams.size();
    EXPECT_EQ(choice.choose, c.choose) << c.cwd << " " << c.teams.size();
  }
}

TEST(TeamRecordForm, PayloadCarriesOnlyItsKeysWithTheTitleMasked) {
  // id, sessionId, cwd and teamOff are set so that the key list below can show they stay on the
  // PC. Several payload fields are left out of the entry on purpose, to show what becomes of
  // missing ones.
  Value entry = Value::object({{"id", "e1"},
                               {"sessionId", "s1"},
                               {"cwd", "/secret/folder"},
                               {"title", "deploy with password: hunter2"},
                               {"project", "p"},
                               {"summary", "did it"},
                               {"files", Value::array({"a", "b", "c"})},
                               {"runs", Value::array()},
                               {"teamOff", false}});
  Value payload = teamPayload(entry);
  std::vector<std::string> keys;
  // The payload has the same twelve keys whatever the entry holds; the object hands them out in
  // sorted order, so the expected list is sorted too.
  for (const auto& [k, v] : payload.asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"day", "endedAt", "files", "minutes", "outcomes",
                                            "project", "provider", "requests", "spans", "startedAt",
                                            "summary", "title"}));
  // The file names are replaced by their number, three here, while a field the entry lacks, such
  // as provider, is sent as null.
  EXPECT_EQ(num(payload, "files"), 3);
  EXPECT_TRUE(payload.get("provider").isNull());
  EXPECT_EQ(str(payload, "title").find("hunter2"), std::string::npos) << str(payload, "title");
  EXPECT_NE(str(payload, "title").find(kMasked), std::string::npos);
}

// The payload exists in two implementations, a built value and text written directly, and they
// must agree byte for byte. The hash of the payload decides whether a record is sent again, so a
// difference in formatting alone would look like a change.
TEST(TeamRecordForm, PayloadTextIsThePayloadAsStringifyWritesIt) {
  // Picked for the places where a hand-written JSON writer can drift from stringify: quotes and
  // control characters, a byte that is not valid UTF-8, nested objects with unsorted keys, empty
  // containers, and the numbers 1e21 and -0.0.
  Value full = Value::object(
      {{"id", "e1"},
       {"cwd", "/w"},
       {"day", "2026-01-02"},
       {"startedAt", "2026-01-02T03:04:05.000Z"},
       {"endedAt", "2026-01-02T04:04:05.000Z"},
       {"minutes", 60.5},
       {"requests", Value::array({"fix \"it\"", Value::object({{"b", 1}, {"a", nullptr}})})},
       {"outcomes", Value::array({true, 1e21, -0.0})},
       {"summary", "한글 <b>&\n\t\\ \xFF" + std::string(40, 'x')},
       {"spans", Value::object({{"z", Value::array()}, {"a", Value::object()}})},
       {"project", "p"},
       {"provider", "claude"},
       {"title", "deploy with password: hunter2"},
       {"files", Value::array({"a", "b"})},
       {"teamOff", false}});
  // After the full entry come an empty one, fields of the wrong type, such as a number or an array
  // as title and a string or an object as files, and values that are not objects at all.
  const Value cases[] = {
      full,
      Value::object(),
      Value::object({{"title", 7}, {"files", "a"}, {"summary", nullptr}}),
      Value::object({{"title", Value::array({"password: hunter2"})}, {"files", Value::object()}}),
      Value(),
      Value("not an entry"),
  };
  for (const Value& entry : cases) {
    EXPECT_EQ(teamPayloadText(entry), stringify(teamPayload(entry))) << stringify(entry);
  }
}

// ---- against the fake account server ----

class FakeLog : public WorkLog {
 public:
  bool Observe(Locked&, const Array&) override { return false; }
  void Close(Locked&) override {}
  Array List(Locked&) override { return entries; }
  const std::string& Folder() const override { return folder; }
  // The editing calls report success and change nothing; the tests alter the entries directly
  // instead.
  Result<Value> Edit(Locked&, const std::string&, const std::string&) override { return Value(); }
  Result<Value> Rewrite(Locked&, const std::string&, const Value&) override { return Value(); }
  Result<Value> TeamShare(Locked&, const std::string&, bool) override { return Value(); }
  // List hands these to the team log, so a test plays the part of the user's work log by assigning
  // here between two shares.
  Array entries;
  std::string folder = "/log";
};

// Signs in as acct-1 with a team log that reads the fake work log. Helpers such as share(), log()
// and key() take the app lock themselves, so a test calls them outside its own locked blocks.
class TeamLogTest : public testing::TeamServerTest {
 protected:
  // The order counts: the script must know the token before signIn uses it, and the teams must
  // exist before the team log, which keeps a reference to them. `current` can be added before the
  // first team log is made because it refers to the pointer and not to the object.
  TeamLogTest() {
    script(Value::object());
    workLog = &fakeLog;
    makeTeams();
    teams->add(current);
    makeRecords();
    signIn("tok-a");
  }
  // Ends the team log while the app and the teams it refers to still exist. Its destructor takes
  // the lock and waits for its tasks, so the lock must not be held here.
  ~TeamLogTest() override { records.reset(); }
  // The share timer is left out of these tests: they share by hand.
  void makeRecords(TeamLogOptions opts = {nullptr, std::chrono::hours(1)}) {
    // The old team log has to be gone before the next is built. A plain assignment would construct
    // the new one first, and for a moment two would work on the same app and the same marks file.
    // A fresh one starts with empty memory, which is what makes this call serve as a restart.
    records.reset();
    records = std::make_unique<TeamLog>(*app, *teams, *workLog, nullptr, opts);
  }
  void script(Value s) {
    // The tokens go into every script, because a new script takes the place of the last one: a
    // test that sets only a fault would otherwise lose its sign-in, and an empty script clears the
    // faults.
    s.set("tokens", Value::object({{"tok-a", Value::object({{"id", "acct-1"}, {"name", "A"}})},
                                   {"tok-b", Value::object({{"id", "acct-9"}, {"name", "B"}})}}));
    server.script(s);
  }
  std::string create(const std::string& name = "팀") {
    Locked lock = app->lock();
    EXPECT_TRUE(teams->Action(lock, Value::object({{"action", "create"}, {"name", name}})));
    const Value& list = teams->state(lock).list;
    // Takes the new team to be the last of the list, which holds as long as a created team is
    // appended.
    return str(list.at(list.size() - 1), "id");
  }
  std::string key(const std::string& team, int64_t version = 1) {
    Locked lock = app->lock();
    // Returns a copy, so the key can be used after the lock is released. at() throws when no key
    // of that team and version is filed, so a wrong expectation ends the test here.
    return teams->state(lock).keys.at(team).at(version);
  }
  // An entry of the project folder that ended `hoursAgo` hours before the test began; by
  // default an hour after, so after every member joined.
  Value entry(const std::string& id, const std::string& cwd = "/p/one", double hoursAgo = -1) {
    // The default of -1 gives base + 60 minutes, and 2 gives base - 120 minutes. `base` is fixed
    // for the whole test, so calling this again with the same arguments yields an equal entry,
    // which the share must recognise as unchanged.
    std::string ended = isoTime(base - std::chrono::minutes(static_cast<int64_t>(hoursAgo * 60)));
    return Value::object({{"id", id},
                          {"cwd", cwd},
                          {"title", "제목 " + id},
                          {"project", "one"},
                          {"summary", "요약 " + id},
                          {"endedAt", ended},
                          {"files", Value::array()}});
  }
  // The record POSTs to the team, each as its list of elements.
  std::vector<Array> uploads(const std::string& team) {
    // One inner array for each request, so the outer size counts batches and the inner sizes count
    // records. Requests the server answered with a fault are in the list as well.
    std::vector<Array> out;
    for (const Value& r : server.requests()) {
      if (str(r, "method") == "POST" && str(r, "path") == "/teams/" + team + "/records") {
        out.push_back(parseObj(str(r, "body")).get("records").asArray());
      }
    }
    return out;
  }
  size_t reads(const std::string& team) {
    size_t n = 0;
    for (const Value& r : server.requests()) {
      n += str(r, "method") == "GET" && str(r, "path") == "/teams/" + team + "/records";
    }
    return n;
  }
  bool share() {
    Locked lock = app->lock();
    return records->shareWorkLog(lock);
  }
  Result<Value> log(const std::string& team) {
    Locked lock = app->lock();
    return records->Log(lock, team);
  }
  // Plants records of another author at the fake.
  void plant(const std::string& team, const std::string& author, const Array& elements,
             bool asMember = true) {
    // Goes through the fake's own /test/records path and so bypasses the team log under test.
    // Without `asMember` the author has records but is not listed as a member, as after leaving
    // the team.
    Value body = Value::object({{"team", team}, {"author", author}, {"records", Value(elements)}});
    if (asMember) body.set("member", Value::object({{"name", "팀원 " + author}}));
    Locked lock = app->lock();
    CompanyReply reply = companyRequest(*app, lock, "POST", "/test/records", "tok-a", &body);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  Value sealedElement(const std::string& team, const std::string& author, const std::string& rid,
                      const Value& payload, int64_t version = 1) {
    // The key is that of version 1 whatever `version` says; `version` goes into the associated
    // data and the element.
    auto sealed =
        lockRecord(key(team, 1), stringify(payload), teamRecordData(team, author, rid, version));
    return Value::object({{"id", rid}, {"version", version}, {"sealed", *sealed}});
  }

  const TimePoint base = clock().now();
  FakeLog fakeLog;  // outlives the records, which read it
  FakeLog* workLog = nullptr;
  std::unique_ptr<TeamLog> records;
  // The sync's part: the records made last share at every pass and forget with the teams.
  struct Current final : TeamPart {
    explicit Current(std::unique_ptr<TeamLog>& made) : records(made) {}
    bool afterPass(Locked& lock) override { return records->shareWorkLog(lock); }
    void forget(Locked& lock) override { records->forget(lock); }
    // A reference to the fixture's pointer and not to a team log: when makeRecords replaces the
    // object, the next sync pass reaches the new one without registering again.
    std::unique_ptr<TeamLog>& records;
  } current{records};
};

// Each case starts from the marks the one before left behind, so the cases cannot be reordered. A
// record that was sent and whose entry no longer qualifies goes out as a deletion, and deletions
// share batches with uploads.
TEST_F(TeamLogTest, UploadsFollowTheEdgeCases) {
  std::string team = create();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<size_t> batches;  // sizes of the requests of this pass
    size_t deleted;  // deletions among them
  } cases[] = {
      {"one team, no choice",
       [&] {
         workLog->entries = {entry("a"), entry("b")};
       },
       {2},
       0},
      {"unchanged", [] {}, {}, 0},
      {"no summary",
       [&] {
         // "a" was uploaded by the first case and now has no summary, so its record is withdrawn;
         // "b" is unchanged and costs nothing. That makes one element, a deletion.
         Value e = entry("a");
         e.set("summary", "");
         workLog->entries = {e, entry("b")};
       },
       {1},
       1},
      {"team off",
       [&] {
         // "a" has its summary back and is uploaded anew, while "b" is switched off and deleted:
         // two elements in one request.
         Value e = entry("b");
         e.set("teamOff", true);
         workLog->entries = {entry("a"), e};
       },
       {2},
       1},
      {"over a year",
       [&] {
         // "a" now ended 366 days ago, outside the year that is shared, so it is deleted while "c"
         // is uploaded.
         workLog->entries = {entry("a", "/p/one", 24 * 366), entry("c")};
       },
       {2},
       1},
      {"before joining",
       [&] {
         // "c" now ends 120 minutes before the test began, earlier than the joining time set below
         // at 90 minutes, so it is withdrawn and "d" takes its place.
         workLog->entries = {entry("c", "/p/one", 2), entry("d")};
       },
       {2},
       1},
      {"450 changed",
       [&] {
         // The 450 new entries and the deletion of "d", which has left the log, make 451 elements;
         // in batches of at most 200 that is 200, 200 and 51.
         workLog->entries.clear();
         for (int i = 0; i < 450; ++i) workLog->entries.push_back(entry("n" + std::to_string(i)));
       },
       {200, 200, 51},
       1},
  };
  // The member joined 90 minutes ago: an entry that ended two hours ago stays home.
  {
    Locked lock = app->lock();
    for (const Value& m : objs(teams->state(lock).list.at(0), "members")) {
      // Setting the field on `m` reaches the team list in the state itself, because a Value refers
      // to its object and does not copy it.
      m.set("joinedAt", static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                (clock().now() - 90min).time_since_epoch())
                                                .count()));
    }
  }
  for (const Case& c : cases) {
    c.change();
    // The fake keeps the requests of earlier cases, so the count taken before the share marks
    // where this case's requests begin.
    size_t before = uploads(team).size();
    share();
    std::vector<Array> sent = uploads(team);
    std::vector<size_t> sizes;
    size_t deleted = 0;
    for (size_t i = before; i < sent.size(); ++i) {
      sizes.push_back(sent[i].size());
      for (const Value& e : sent[i]) deleted += boolean(e, "deleted");
    }
    EXPECT_EQ(sizes, c.batches) << c.name;
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
}

TEST_F(TeamLogTest, ChoicesRotationAndHeldKeysDecideWhatGoes) {
  std::string a = create("A");
  workLog->entries = {entry("x")};
  std::string b = create("B");
  // Two teams and no choice: nothing goes; the page is asked to choose.
  share();
  EXPECT_TRUE(uploads(a).empty());
  EXPECT_TRUE(uploads(b).empty());
  {
    Locked lock = app->lock();
    // The screen gets its own copy of the entry's object, since AddTeams writes `teamChoose` into
    // the entries it is given and the work log's entry should stay as it was.
    Value screen =
        Value::object({{"entries", Value::array({Value(Object(workLog->entries[0].asObject()))})}});
    records->AddTeams(lock, screen);
    EXPECT_TRUE(boolean(screen.get("entries").at(0), "teamChoose"));
    EXPECT_EQ(screen.get("teams").size(), 2u);
    // The choice is made with a trailing slash and the entry's folder has none; both clean to the
    // same project key, so the next share sends the entry to B.
    ASSERT_TRUE(records->SetProjectTeam(lock, "/p/one/", b));
  }
  share();
  ASSERT_EQ(uploads(b).size(), 1u);
  EXPECT_TRUE(uploads(a).empty());

  // A team asked to rotate uploads nothing in that pass (the sync pass shares).
  workLog->entries = {entry("x"), entry("y")};
  size_t before = uploads(b).size();
  script(Value::object({{"teams", Value::object({{b, Value::object({{"rotate", true}})}})}}));
  teams->Sync();
  EXPECT_EQ(uploads(b).size(), before);
  script(Value::object());
  // With the request to rotate gone, the next pass sends the held-back "y" in a single request, so
  // nothing was lost by waiting.
  teams->Sync();
  ASSERT_EQ(uploads(b).size(), before + 1);

  // A listing that rolls the key version back leaves the team held: nothing goes, although
  // the key of the older version is filed.
  int64_t version = 0;
  {
    Locked lock = app->lock();
    for (const Value& t : teams->state(lock).list.asArray()) {
      if (str(t, "id") == b) version = static_cast<int64_t>(num(t, "keyVersion"));
    }
  }
  // The rollback below names version - 1, which has to be the version of a key this PC holds; the
  // rotation above is what raised the version past 1.
  ASSERT_GT(version, 1);
  workLog->entries = {entry("x"), entry("y"), entry("z")};
  script(Value::object(
      {{"teams", Value::object({{b, Value::object({{"keyVersion", version - 1}})}})}}));
  teams->Sync();
  {
    Locked lock = app->lock();
    // Both are checked so that the empty upload below can be put down to the hold and not to a
    // missing key.
    EXPECT_TRUE(teams->state(lock).held.contains(b));
    EXPECT_TRUE(teams->state(lock).keys.at(b).contains(version - 1));
  }
  share();
  EXPECT_EQ(uploads(b).size(), before + 1);
}

// The marks file is what lets a restart skip records already sent. It is valid for one account
// only, because another account's marks would hide records this account never uploaded.
TEST_F(TeamLogTest, SentMarksSurviveARestartAndBelongToOneAccount) {
  std::string team = create();
  workLog->entries = {entry("a"), entry("b")};
  share();
  ASSERT_EQ(uploads(team).size(), 1u);
  std::string file = joinPath(app->cfg().DataDir, kTeamLogSentFile);
  // A stale ".next" does not keep the next change from being written.
  ASSERT_TRUE(writeFile(file + ".next", "stale"));
  workLog->entries.push_back(entry("c"));
  share();
  ASSERT_EQ(uploads(team).size(), 2u);
  EXPECT_FALSE(fileExists(file + ".next"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  makeRecords();  // a restart
  // The new team log has only the file to go by, so sending nothing proves that the marks of both
  // earlier requests were written.
  share();
  EXPECT_EQ(uploads(team).size(), 2u);

  // Another account's file is not trusted: everything goes again once.
  Value other = parseObj(*readFile(file));
  other.set("account", "acct-other");
  ASSERT_TRUE(writeFile(file, stringify(other)));
  makeRecords();
  share();
  ASSERT_EQ(uploads(team).size(), 3u);
  EXPECT_EQ(uploads(team)[2].size(), 3u);
  EXPECT_EQ(str(parseObj(*readFile(file)), "account"), "acct-1");
}

TEST_F(TeamLogTest, AnEntryChangedInPlaceGoesAgain) {
  std::string team = create();
  // Marked as the work log marks the entries it saves.
  std::vector<std::shared_ptr<ChangeMark>> marks;
  workLog->entries = {entry("a"), entry("b")};
  for (const Value& e : workLog->entries) {
    marks.push_back(std::make_shared<ChangeMark>());
    e.setMark(marks.back());
  }
  share();
  share();
  ASSERT_EQ(uploads(team).size(), 1u);
  // The entry stays the same object, so its identity alone would match the facts kept from the
  // earlier shares. Changing it raises its mark, and that is what makes the next pass compute the
  // payload hash anew.
  workLog->entries[1].set("summary", "고친 요약");
  share();
  ASSERT_EQ(uploads(team).size(), 2u);
  // "b" alone is sent; the entry left untouched is not uploaded along with it.
  ASSERT_EQ(uploads(team)[1].size(), 1u);
  EXPECT_EQ(str(uploads(team)[1][0], "id"), teamRecordID("b"));
}

// A batch that was refused must leave no sent marks, or the record would be taken as uploaded and
// never go. The second share therefore sends it again, and the two requests counted are the
// refused one and the accepted one.
TEST_F(TeamLogTest, AFailedBatchStopsThatTeamAndIsSentLater) {
  std::string team = create();
  workLog->entries = {entry("a")};
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/records", "500"}})}}));
  EXPECT_FALSE(share());
  script(Value::object());
  EXPECT_TRUE(share());
  EXPECT_EQ(uploads(team).size(), 2u);
  // The lock is needed because other threads may add log lines while the test walks through them.
  std::lock_guard<std::mutex> g(logMu);
  bool logged = false;
  for (const std::string& line : logLines)
    logged |= line.find("Team log: 500") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TeamLogTest, ReadsOpenRecordsOfEveryAuthorAndCountTheLockedOnes) {
  std::string team = create();
  workLog->entries = {entry("mine")};
  share();
  std::string rid = teamRecordID("shared-id");
  Value payload = Value::object({{"summary", "그쪽 일"}, {"endedAt", "2026-01-02T00:00:00Z"}});
  // The same record id from two authors stays two records.
  plant(team, "acct-2", {sealedElement(team, "acct-2", rid, payload)});
  plant(team, "acct-3", {sealedElement(team, "acct-3", rid, payload)});
  // Refused records: each counts as locked.
  std::string good = *lockRecord(key(team), "{}", teamRecordData(team, "acct-2", "r1", 1));
  // Each is refused for its own reason: a changed byte, a version without a filed key, a text
  // sealed for another record, one shorter than a nonce, one that is not base64, one bound to
  // another team, one bound to another author, and one that is too long. The last has 65536 + 4
  // characters, a multiple of four, so it is well-formed base64 and fails on size.
  Array bad = {
      Value::object({{"id", "r1"}, {"version", 1}, {"sealed", flipped(good)}}),
      Value::object({{"id", "r2"}, {"version", 7}, {"sealed", good}}),
      Value::object({{"id", "r3"}, {"version", 1}, {"sealed", good}}),  // another record id
      Value::object({{"id", "r4"}, {"version", 1}, {"sealed", base64("short")}}),
      Value::object({{"id", "r5"}, {"version", 1}, {"sealed", "not base64"}}),
      Value::object(
          {{"id", "r6"},
           {"version", 1},
           {"sealed", *lockRecord(key(team), "{}", teamRecordData("other", "acct-2", "r6", 1))}}),
      Value::object(
          {{"id", "r7"},
           {"version", 1},
           {"sealed", *lockRecord(key(team), "{}", teamRecordData(team, "acct-3", "r7", 1))}}),
      Value::object(
          {{"id", "r8"}, {"version", 1}, {"sealed", std::string(kSealedTextMax + 4, 'A')}}),
  };
  plant(team, "acct-2", bad);
  // A PyNaCl-sealed record opens here.
  std::string theirs = teamRecordID("py");
  Value sealedByPy = member({"record-seal", lowerHex(key(team)), R"({"summary":"파이썬"})",
                             teamRecordData(team, "acct-4", theirs, 1)});
  plant(team, "acct-4",
        {Value::object({{"id", theirs}, {"version", 1}, {"sealed", str(sealedByPy, "sealed")}})},
        false);

  teams->Sync();  // lists the planted members
  auto answer = log(team);
  ASSERT_TRUE(answer) << answer.error().Message;
  EXPECT_EQ(num(*answer, "locked"), 8);
  Value entries = answer->get("entries");
  // The own entry, the shared id once for acct-2 and once for acct-3, and the Python-sealed record
  // of acct-4. Answered ids have the form author/record id, which keeps the two with the same
  // record id apart.
  ASSERT_EQ(entries.size(), 4u) << stringify(*answer);
  std::map<std::string, Value> byId;
  for (const Value& e : entries.asArray()) byId[str(e, "id")] = e;
  EXPECT_TRUE(byId.contains("acct-2/" + rid));
  EXPECT_TRUE(byId.contains("acct-3/" + rid));
  Value py = byId["acct-4/" + theirs];
  EXPECT_EQ(str(py, "summary"), "파이썬");
  // acct-4 was planted without a member record, so its entry is still shown but under the general
  // name for former members.
  EXPECT_EQ(str(py.get("author"), "name"), kFormerMember);
  EXPECT_TRUE(py.get("author").get("email").isNull());
  Value mine = byId["acct-1/" + teamRecordID("mine")];
  EXPECT_TRUE(boolean(mine.get("author"), "me"));
  EXPECT_EQ(str(mine, "summary"), "요약 mine");
  EXPECT_EQ(str(byId["acct-2/" + rid].get("author"), "name"), "팀원 acct-2");
  // Newest first.
  EXPECT_EQ(str(entries.at(0), "id"), str(mine, "id"));

  // Kept openings: a second read opens nothing again; a changed record opens once.
  size_t opened;
  {
    Locked lock = app->lock();
    opened = records->openings(lock);
  }
  ASSERT_TRUE(log(team));
  payload.set("summary", "고친 일");
  plant(team, "acct-2", {sealedElement(team, "acct-2", rid, payload)});
  auto again = log(team);
  ASSERT_TRUE(again);
  {
    Locked lock = app->lock();
    // Two more reads raise the count by one in total: the first finds everything kept, the second
    // opens just the record whose sealed text was replaced.
    EXPECT_EQ(records->openings(lock), opened + 1);
  }
  for (const Value& e : again->get("entries").asArray()) {
    if (str(e, "id") == "acct-2/" + rid) {
      EXPECT_EQ(str(e, "summary"), "고친 일");
    }
  }
}

TEST_F(TeamLogTest, ReadsResumeAfterFortyPagesAndShowTheCacheWhenTheServerFails) {
  std::string team = create();
  auto refused = log("team-nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind, ErrorKind::NotFound);
  EXPECT_EQ(refused.error().Message, kTeamMissing);

  // Nothing has been cached yet, so the failure has to be reported. The same fault further down is
  // answered from the cache instead.
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/records", "500"}})}}));
  auto first = log(team);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Kind, ErrorKind::Upstream);

  Array many;
  for (int i = 0; i < 45; ++i) {
    many.push_back(
        sealedElement(team, "acct-2", "r" + std::to_string(i), Value::object({{"summary", "s"}})));
  }
  plant(team, "acct-2", many);
  // One record per page turns 45 records into 45 pages. A read stops after 40, keeps its position,
  // and the next read fetches the remaining 5, which gives 45 entries in all.
  script(Value::object({{"recordsPage", 1}}));
  size_t before = reads(team);
  auto page40 = log(team);
  ASSERT_TRUE(page40);
  EXPECT_EQ(page40->get("entries").size(), 40u);
  EXPECT_EQ(reads(team) - before, 40u);
  auto rest = log(team);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->get("entries").size(), 45u);

  // A later failure shows what the cache holds.
  script(Value::object({{"faults", Value::object({{"/teams/" + team + "/records", "500"}})}}));
  auto cached = log(team);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get("entries").size(), 45u);

  // Signed out while the read waits: 409.
  std::string gate = dir.file("gate");
  script(Value::object(
      {{"faults", Value::object({{"/teams/" + team + "/records", "gated"}})}, {"gate", gate}}));
  size_t waiting = reads(team);
  std::thread reader([&] {
    auto r = log(team);
    // An ASSERT in this lambda leaves only the lambda, so the main thread still runs on to join.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, ErrorKind::Conflict);
    EXPECT_EQ(r.error().Message, kSignInChanged);
  });
  // Waits until the request has reached the server, so that the sign-out falls in the middle of
  // the read and not before it.
  ASSERT_TRUE(testing::eventually([&] { return reads(team) > waiting; }, 60s));
  {
    // The lock can be taken here because the read gives it up while it waits for the account
    // server.
    Locked lock = app->lock();
    app->setBrevantAccount(nullptr);
    teams->forget(lock);
  }
  // The same account is signed in again before the gate opens. The read must still end in a
  // conflict, so checking merely that this account is signed in at the end would not be enough.
  signIn("tok-a");
  ASSERT_TRUE(writeFile(gate, "open"));
  reader.join();
}

TEST_F(TeamLogTest, RemoteInputIsBounded) {
  // The last option limits the read cache to three records, so the five planted ones overflow it.
  makeRecords(TeamLogOptions{nullptr, std::chrono::seconds(5), 3});
  std::string team = create();
  Array five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(
        sealedElement(team, "acct-2", "r" + std::to_string(i), Value::object({{"summary", "s"}})));
  }
  plant(team, "acct-2", five);
  auto answer = log(team);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get("entries").size(), 3u);
  // The full cache stopped the read before its position moved: the next read asks again
  // from the start of that page.
  ASSERT_TRUE(log(team));
  std::vector<Value> got = server.requests();
  EXPECT_EQ(str(got.back(), "query"), "since=0");
}

TEST_F(TeamLogTest, TheShareTimerStartsTheSyncOnATaskAndForgetStopsIt) {
  makeRecords(TeamLogOptions{nullptr, 10ms});
  std::string team = create();
  workLog->entries = {entry("a")};
  std::string gate = dir.file("gate");
  script(Value::object({{"faults", Value::object({{"/teams", "gated"}})}, {"gate", gate}}));
  size_t listings = 0;
  // Counts the listings already made, so that one more proves the timer started a sync.
  for (const Value& r : server.requests()) listings += str(r, "path") == "/teams";
  {
    Locked lock = app->lock();
    records->shareSoon(lock);
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        size_t n = 0;
        for (const Value& r : server.requests()) n += str(r, "path") == "/teams";
        return n > listings;
      },
      60s));
  // While the account server holds the sync, a timer of the same queue still fires.
  Signal fired;
  OneShotTimer probe(app->timers());
  // The probe runs on the same timer queue as the share. If the sync ran inside the timer's
  // callback, the gate would block the queue and the probe would never fire. The token check
  // ignores a firing that a later reset has replaced.
  probe.reset(1ms, [&](uint64_t token) {
    if (probe.current(token)) fired.fire();
  });
  EXPECT_TRUE(fired.waitFor(60s));
  ASSERT_TRUE(writeFile(gate, "open"));
  // The gate must be open before this wait, as the task sits in the held request until then. Once
  // the tasks have ended, the sync's pass has shared the log and the upload can be counted.
  records->joinTasks();
  EXPECT_EQ(uploads(team).size(), 1u);

  // Forgetting the teams with the timer armed stops it and removes the marks file.
  makeRecords(TeamLogOptions{nullptr, std::chrono::hours(1)});
  {
    Locked lock = app->lock();
    records->shareSoon(lock);
    // Goes through the teams, which pass the call on to the team log by way of `current`. The
    // upload above had created the marks file, so its absence afterwards shows that it was
    // removed.
    teams->forget(lock);
  }
  EXPECT_FALSE(fileExists(joinPath(app->cfg().DataDir, kTeamLogSentFile)));
}

TEST_F(TeamLogTest, SharingChoicesAndProjectRows) {
  std::string team = create();
  workLog->entries = {entry("a", "/p/one"), entry("b", "/p/two/"), entry("c", "/p/one/")};
  // Held for the whole test, which is why the calls below go to the team log directly and not
  // through the locking helpers.
  Locked lock = app->lock();
  struct Case {
    const char* folder;
    std::string team;
    std::optional<ErrorKind> kind;  // none: success
  } cases[] = {
      {"  ", team, ErrorKind::Invalid}, {"/p/one", "team-nope", ErrorKind::NotFound},
      {"/p/one", "none", std::nullopt}, {"/p/two", team, std::nullopt},
      {"/p/two", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = records->SetProjectTeam(lock, c.folder, c.team);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().Kind), c.kind)
        << c.folder << " " << c.team;
  }
  EXPECT_EQ(stringify(app->store().Data.get("teamSharing")), R"({"/p/one":"none"})");
  Value rows = records->projectSharing(lock);
  // Three entries make two rows, since "/p/one" and "/p/one/" are one project. The row of the
  // second keeps the folder as its entry wrote it, slash included, and with no choice stored it
  // goes to the only team.
  ASSERT_EQ(rows.size(), 2u) << stringify(rows);
  EXPECT_EQ(str(rows.at(0), "chosen"), "none");
  EXPECT_FALSE(rows.at(0).contains("team"));
  EXPECT_EQ(str(rows.at(1), "cwd"), "/p/two/");
  EXPECT_EQ(str(rows.at(1), "team"), team);
}

}  // namespace
}  // namespace brevant
