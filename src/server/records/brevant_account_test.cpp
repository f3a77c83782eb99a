/*
 * Runs the account component against a fake account server, with a clock moved by hand and hooks
 * that only count their calls. The fixture plays the browser: browse starts a sign-in and fetches
 * its address to obtain a code, and finish hands that code to Finish and keeps the page it writes.
 * Table tests walk through the outcomes of loading, claiming, ending and checking. Two tests use a
 * second thread to replace the record while a request is in flight. Cases in a table share one
 * fixture, so their order matters where a later check reads what the last case left.
 */
#include "server/records/brevant_account.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "net/fetch.h"
#include "server/core/texts.h"
#include "server/records/texts.h"
#include "support/app_support.h"
#include "support/fake_account.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountServer;
using testing::TempDir;

// Collects a response in memory so the tests can look at its status, headers and body.
struct Page : net::ResponseWriter {
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Only the first status is kept, as on a real connection, where a status already sent cannot
    // be taken back.
    if (status == 0) status = s;
  }
  Result<> Write(std::string_view bytes) override {
    body += bytes;
    return {};
  }
  Result<> Flush() override { return {}; }
  net::Headers headers;
  int status = 0;
  std::string body;
};

// Compact and with sorted keys, the form stringify gives, so it can be compared with the file's
// text byte for byte.
constexpr std::string_view kStoredAccount =
    R"({"email":"hana@example.com","id":"acct-1","name":"김하나","picture":"https://example.com/hana.png"})";

class BrevantAccountTest : public ::testing::Test {
 protected:
  // The server is built from `dir`, so `dir` has to stay declared before it: members are
  // initialised in declaration order.
  BrevantAccountTest() : server(dir), manual(fromMillis(1'800'000'000'000)) {
    Config cfg = testing::appConfig(dir);
    EXPECT_TRUE(makeDirs(cfg.DataDir));
    cfg.Port = 4317;
    cfg.CompanyURL = server.address();
    cfg.CompanyCAFile = server.caFile();
    // Lines can come from a test's second thread as well as its main one, hence the mutex.
    cfg.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> g(logMu);
      logLines.emplace_back(line);
    });
    app = testing::makeApp(cfg);
    BrevantAccountOptions o;
    o.clock = &manual;
    o.hostName = [] { return std::string("test-pc"); };
    // Runs on a task of the component, not on the test's thread, which is why the counter is
    // atomic.
    o.syncTeams = [this] { ++syncs; };
    o.forgetTeams = [this](Locked&) { ++forgets; };
    account = newBrevantAccount(*app, o);
  }
  ~BrevantAccountTest() override {
    // Without these resets the members would go in reverse order, and `logLines`, `logMu` and the
    // counters would be gone while the component's tasks and the app could still use them. The
    // component goes first because it refers to the app.
    account.reset();
    app.reset();
  }

  std::string file() const { return joinPath(app->cfg().DataDir, kBrevantAccountFile); }
  // Returns a copy taken under the mutex, so a test can walk the lines while others are added.
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> g(logMu);
    return logLines;
  }

  // Starts a sign-in and follows its address as a browser would: the code the account
  // server sends the browser back with.
  std::string browse() {
    Value started;
    {
      Locked lock = app->lock();
      auto r = account->Start(lock);
      EXPECT_TRUE(r);
      if (r) started = *r;
    }
    net::ServiceOptions o;
    o.caFile = server.caFile();
    net::ServiceAnswer a = net::serviceRequest({"GET", str(started, "url"), {}, {}}, o);
    // The redirect itself is the expected answer; it is not followed, because finish plays the
    // browser's return.
    EXPECT_EQ(a.status, 302);
    std::string code;
    // Earlier sign-ins of the same test may have left codes too; the loop runs to the end so that
    // the newest one wins.
    for (const Value& entry : server.requests()) {
      if (entry.contains("issued")) code = str(entry, "issued");
    }
    EXPECT_FALSE(code.empty());
    return code;
  }
  Page finish(const std::string& code) {
    net::Request r;
    r.method = "GET";
    // The code is put into the query as it stands, and an empty one gives `code=`, which Finish
    // reads as no code.
    EXPECT_TRUE(r.setTarget("/auth/google/done?code=" + code));
    Page page;
    Locked lock = app->lock();
    account->Finish(lock, r, page);
    return page;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  void signIn() {
    Page page = finish(browse());
    ASSERT_EQ(page.status, 200) << page.body;
  }
  Result<> end(const std::string& action) {
    Locked lock = app->lock();
    // The empty check makes End skip that step.
    return account->End(lock, action, {});
  }
  Value view() {
    Locked lock = app->lock();
    return account->View(lock);
  }
  // Takes the app's lock itself, as do view, end and finish, so the tests call these with no lock
  // of their own held.
  bool signedIn() {
    Locked lock = app->lock();
    return app->brevantAccount() != nullptr;
  }

  TempDir dir;
  FakeAccountServer server;
  ManualClock manual;
  std::unique_ptr<App> app;
  std::unique_ptr<BrevantAccount> account;
  std::atomic<int> syncs{0};
  std::atomic<int> forgets{0};
  std::mutex logMu;
  std::vector<std::string> logLines;
};

// ---- the file ----

TEST_F(BrevantAccountTest, TheFileIsOwnerOnlyInItsKeyOrderAndAStaleNextDoesNotBlockIt) {
  // Without the removal in saveBrevantAccount, this leftover would make the exclusive create fail.
  ASSERT_TRUE(writeFile(file() + ".next", "left by a crash"));
  Locked lock = app->lock();
  auto record = std::make_shared<BrevantSignedIn>();
  record->Token = "tok";
  record->Account = testing::json(std::string(kStoredAccount));
  // Only one of the three device fields is set, so the expected text also shows that the empty
  // ones are left out.
  record->DeviceID = "dev-1";
  app->setBrevantAccount(record);
  ASSERT_TRUE(saveBrevantAccount(*app, lock));
  EXPECT_EQ(
      testing::readText(file()),
      "{\"token\":\"tok\",\"account\":" + std::string(kStoredAccount) + ",\"deviceId\":\"dev-1\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode` and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(testing::exists(file() + ".next"));

  app->setBrevantAccount(nullptr);
  ASSERT_TRUE(saveBrevantAccount(*app, lock));
  EXPECT_FALSE(testing::exists(file()));
  // App still holds no record, so this second save tries to remove a file that is already gone.
  EXPECT_TRUE(saveBrevantAccount(*app, lock)) << "a missing file is no error";
}

TEST_F(BrevantAccountTest, OnlyAWholeRecordSignsInAtStart) {
  const std::string stored(kStoredAccount);
  struct Case {
    const char* what;
    // None means that no file is written, which differs from the case of a file that is there but
    // empty.
    std::optional<std::string> text;
    bool signedIn;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"empty", "", false},
      {"corrupt", "{\"token\":", false},
      {"empty token", R"({"token":"","account":)" + stored + "}", false},
      {"token not a text", R"({"token":5,"account":)" + stored + "}", false},
      {"account without id", R"({"token":"t","account":{"name":"x"}})", false},
      {"account not an object", R"({"token":"t","account":"acct-1"})", false},
      {"whole", R"({"token":"t","account":)" + stored + R"(,"deviceId":"d"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)removeFile(file());
    if (c.text) {
      ASSERT_TRUE(writeFile(file(), *c.text));
    }
    // Each load overwrites App's record, so a case does not inherit the result of the one before.
    loadBrevantAccount(*app);
    EXPECT_EQ(signedIn(), c.signedIn);
  }
  Locked lock = app->lock();
  // Reads the record the last case left, so the "whole" case must stay at the end of the table.
  EXPECT_EQ(app->brevantAccount()->DeviceID, "d");
}

// ---- signing in ----

TEST_F(BrevantAccountTest, StartSendsTheBrowserWithTheS256ChallengeAndThePort) {
  Locked lock = app->lock();
  auto started = account->Start(lock);
  ASSERT_TRUE(started);
  // A reference into App's attempt; it stays good because the lock is held to the end and nothing
  // replaces the attempt.
  const std::string& verifier = app->accountSignIn()->verifier;
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more
  // without padding: 43.
  EXPECT_EQ(verifier.size(), 43u);
  // Computed apart, with Python's hashlib and base64.
  EXPECT_EQ(signInChallenge("dBjftJeZ4CVP-mJ92K9OKGbLJI0jbRnmnPAx5Y-ZQGE"),
            "6eEvpJjpnUUoYj4E4CldR6vsOQYuZH6DP5W1LdIYTo4");
  EXPECT_EQ(str(*started, "url"), server.address() + "/auth/google/start?challenge=" +
                                      signInChallenge(verifier) + "&port=4317");
  // The address may carry the digest, but the verifier itself must not show up anywhere in the
  // reply.
  EXPECT_EQ(stringify(*started).find(verifier), std::string::npos);
}

TEST_F(BrevantAccountTest, TheReturnPageAnswersEachCaseAndOnlyAGoodClaimSignsIn) {
  enum class Code { Good, Empty, Wrong };
  struct Case {
    const char* what;
    bool start;
    std::chrono::seconds age;
    Code code;
    std::string claimFault;
    int status;
    // Whether App still holds the attempt afterwards: a 400 leaves it alone, while a claim, good
    // or bad, spends it.
    bool attemptLeft;
  } cases[] = {
      {"no sign-in under way", false, 0s, Code::Wrong, "", 400, false},
      {"more than 600 s old", true, 601s, Code::Good, "", 400, true},
      {"an empty code", true, 0s, Code::Empty, "", 400, true},
      {"a code the server refuses", true, 0s, Code::Wrong, "", 502, false},
      {"an empty token", true, 0s, Code::Good, "empty-token", 502, false},
      {"an account that is no object", true, 0s, Code::Good, "bad-account", 502, false},
      {"the server fails", true, 0s, Code::Good, "500", 502, false},
      {"600 s old and good", true, 600s, Code::Good, "", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Clears what the previous case left, so that `signedIn` and `attemptLeft` speak of this
      // case alone.
      Locked lock = app->lock();
      app->setAccountSignIn(nullptr);
      app->setBrevantAccount(nullptr);
    }
    server.script(Value::object());
    std::string code = c.start ? browse() : "";
    if (!c.claimFault.empty()) server.fault("/auth/claim", c.claimFault);
    // The time moves after browse has stored the start, so the attempt is exactly `age` old when
    // Finish looks at it. The pair 600 s and 601 s pins both sides of the limit.
    manual.advance(c.age);
    std::string sent = c.code == Code::Good ? code : c.code == Code::Empty ? "" : "nope";
    Page page = finish(sent);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
    std::string_view title = c.status == 200   ? kSignedInTitle
                             : c.status == 400 ? kSignInOverTitle
                                               : kSignInFailedTitle;
    EXPECT_NE(page.body.find("<title>" + std::string(title) + std::string(kSignInPageSuffix)),
              std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(signedIn(), c.status == 200);
    Locked lock = app->lock();
    EXPECT_EQ(app->accountSignIn() != nullptr, c.attemptLeft);
  }
  // The sync runs on a task, so its count is settled only after the join.
  account->joinTasks();
  // One call over the whole table also shows that the failed claims started no sync.
  EXPECT_EQ(syncs, 1) << "a team sync follows the sign-in";
  // The file is the last case's, the only one that signed in. A new record has no device fields
  // until registration, so `deviceId` must be absent.
  EXPECT_TRUE(testing::holds(parseObj(testing::readText(file())),
                             testing::json(R"({"token": "<any>", "account": {"id": "acct-1"},
                                               "deviceId": "<absent>"})")));
  auto claims = server.requests();
  // The last request seen is the claim of the last case, because the sync hook here sends nothing.
  EXPECT_TRUE(testing::holds(parseObj(str(claims.back(), "body")),
                             testing::json(R"({"device": "test-pc", "code": "<any>",
                                               "verifier": "<any>"})")));
}

TEST_F(BrevantAccountTest, ARefusedClaimSpendsTheAttempt) {
  std::string code = browse();
  // The wrong code reaches the server and is refused, which gives 502 and clears the attempt. The
  // right code then meets no attempt and gets 400, without a second claim.
  EXPECT_EQ(finish("not-" + code).status, 502);
  EXPECT_EQ(finish(code).status, 400);
  EXPECT_FALSE(signedIn());
}

TEST_F(BrevantAccountTest, TheViewWaitsTenMinutesAndShowsOnlyTheAccountsPublicFields) {
  EXPECT_TRUE(testing::holds(view(), testing::json(R"({"required": false, "signedIn": false,
                                                       "waiting": false,
                                                       "account": "<absent>"})")));
  browse();
  EXPECT_EQ(view().get("waiting"), Value(true));
  // 599 s is still inside the limit, and the one second added next brings it to 600 s, where the
  // view stops waiting although the attempt is still held.
  manual.advance(599s);
  EXPECT_EQ(view().get("waiting"), Value(true));
  manual.advance(1s);
  EXPECT_EQ(view().get("waiting"), Value(false));

  // Takes back the 599 s and the 1 s, so the clock stands where it began.
  manual.advance(-600s);
  signIn();
  Value shown = view();
  // An exact comparison, so it also proves that the stored account's `id` is left out of the view.
  EXPECT_EQ(
      stringify(shown.get("account")),
      R"({"email":"hana@example.com","name":"김하나","picture":"https://example.com/hana.png"})");
  EXPECT_EQ(shown.get("signedIn"), Value(true));
  Locked lock = app->lock();
  EXPECT_EQ(stringify(shown).find(app->brevantAccount()->Token), std::string::npos);
}

// ---- signing out ----

TEST_F(BrevantAccountTest, SignOutAndDeleteEndTheSignInUnlessADeletionFails) {
  struct Case {
    const char* what;
    std::string action;
    std::string fault;
    std::optional<ErrorKind> kind;  // none: no error
    bool signedInAfter;
  } cases[] = {
      {"sign-out", "sign-out", "", std::nullopt, false},
      {"sign-out the server refuses", "sign-out", "500", std::nullopt, false},
      {"delete", "delete", "", std::nullopt, false},
      {"delete of a token the server no longer knows", "delete", "401", std::nullopt, false},
      {"delete the server refuses", "delete", "500", ErrorKind::Upstream, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.script(Value::object());
    // Cases that ended signed out need a new sign-in first. The failing deletion comes last, as it
    // is the one that leaves the user signed in.
    if (!signedIn()) signIn();
    // The counter runs over the whole table, so each case looks only at its own increase.
    int forgotten = forgets;
    server.fault(c.action == "delete" ? "/auth/delete-account" : "/auth/sign-out", c.fault);
    auto ended = end(c.action);
    // Turns the result into the optional kind of the table: none for success, else the error's
    // kind.
    EXPECT_EQ(ended ? std::nullopt : std::optional(ended.error().Kind), c.kind);
    if (!ended) {
      EXPECT_EQ(ended.error().Message, kDeleteFailed);
    }
    EXPECT_EQ(signedIn(), c.signedInAfter);
    // The file has to follow the record: removed with it, and kept when the deletion failed.
    EXPECT_EQ(testing::exists(file()), c.signedInAfter);
    EXPECT_EQ(forgets - forgotten, c.signedInAfter ? 0 : 1);
  }
  auto lines = logs();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Brevant sign-out: 500 <nil> (signed out on this PC only)") != std::string::npos;
  }));
}

TEST_F(BrevantAccountTest, SignedOutThereIsNothingToEnd) {
  EXPECT_TRUE(end("sign-out"));
  // With no record End returns success before it contacts the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BrevantAccountTest, ASignInFinishedDuringASignOutStands) {
  signIn();
  // Set before the thread starts, so that the sign-out is sure to meet it.
  server.fault("/auth/sign-out", "hang");
  std::optional<Result<>> ended;
  std::thread signingOut([&] { ended = end("sign-out"); });
  // Once the server has seen the request, End has let the lock go, and the second sign-in below
  // can take it.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto seen = server.requests();
        return !seen.empty() && str(seen.back(), "path") == "/auth/sign-out";
      },
      30s));
  server.script(Value::object());
  signIn();
  std::shared_ptr<BrevantSignedIn> second;
  {
    Locked lock = app->lock();
    second = app->brevantAccount();
  }
  app->requestStop();  // ends the hanging sign-out request
  signingOut.join();
  // The optional shows that the thread stored a result; the next line, that this result is an
  // error.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().Kind, ErrorKind::Conflict);
  EXPECT_EQ(ended->error().Message, kSignInChanged);
  Locked lock = app->lock();
  // Compares pointers: the second sign-in's record must be the very object still held, not one
  // with equal contents.
  EXPECT_EQ(app->brevantAccount(), second);
  // dropRecord would have called the hook, so zero shows that End returned before reaching it.
  EXPECT_EQ(forgets, 0);
  EXPECT_TRUE(testing::exists(file()));
}

// ---- the periodic check ----

TEST_F(BrevantAccountTest, TheCheckFollowsWhatTheServerSaysOfTheAccount) {
  Value renamed = testing::json(std::string(kStoredAccount));
  renamed.set("name", "김하나 (개발)");
  struct Case {
    const char* what;
    // What the fake server is told to do for the check; the sign-in before it runs with an empty
    // script.
    Value script;
    bool signedInAfter;
    bool fileWritten;
    std::string name;
  } cases[] = {
      {"the same account", Value::object(), true, false, "김하나"},
      {"the server fails", testing::json(R"({"faults": {"/auth/me": "500"}})"), true, false,
       "김하나"},
      {"an answer without a body", testing::json(R"({"faults": {"/auth/me": "empty204"}})"), true,
       false, "김하나"},
      {"a renamed account", Value::object({{"account", renamed}}), true, true, "김하나 (개발)"},
      {"another account behind the token",
       testing::json(R"({"faults": {"/auth/me": "other-account"}})"), false, false, ""},
      {"the token ended", testing::json(R"({"faults": {"/auth/me": "401"}})"), false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.script(Value::object());
    if (!signedIn()) signIn();
    ASSERT_TRUE(removeFile(file()));  // a write by the check brings it back
    int forgotten = forgets;
    server.script(c.script);
    // Called with no lock held, since Check takes it itself.
    account->Check();
    EXPECT_EQ(signedIn(), c.signedInAfter);
    // As the file was removed above, its presence means that Check saved the record, which only
    // the renamed account calls for. When the sign-in ends, dropRecord leaves no file either.
    EXPECT_EQ(testing::exists(file()), c.fileWritten);
    EXPECT_EQ(forgets - forgotten, c.signedInAfter ? 0 : 1);
    if (c.signedInAfter) {
      EXPECT_EQ(str(view().get("account"), "name"), c.name);
    }
  }
  auto lines = logs();
  // Two lines, one for the other account and one for the 401; the failing and the empty answers
  // must not log an end.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "Brevant sign-in ended by the company server; "
                                       "signed out") != std::string::npos;
                          }),
            2);
}

TEST_F(BrevantAccountTest, AnAnswerAboutARecordThatWasReplacedMeanwhileIsIgnored) {
  signIn();
  // The server holds back its 401 until this file exists, which lets the test choose when the
  // answer arrives.
  std::string gate = dir.file("release");
  server.script(
      Value::object({{"faults", Value::object({{"/auth/me", "gated-401"}})}, {"gate", gate}}));
  std::thread checking([&] { account->Check(); });
  // Waits until Check is inside its request and has released the lock; a replacement made earlier
  // could be the record that Check picks up.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto seen = server.requests();
        return !seen.empty() && str(seen.back(), "path") == "/auth/me";
      },
      30s));
  auto replacement = std::make_shared<BrevantSignedIn>();
  replacement->Token = "another-sign-in";
  // The same account as before, so only the pointer tells the two records apart.
  replacement->Account = testing::json(std::string(kStoredAccount));
  {
    Locked lock = app->lock();
    app->setBrevantAccount(replacement);
  }
  ASSERT_TRUE(writeFile(gate, ""));
  checking.join();
  Locked lock = app->lock();
  // Without the second comparison in Check, the late 401 would drop this record and call the
  // forget hook once.
  EXPECT_EQ(app->brevantAccount(), replacement);
  EXPECT_EQ(forgets, 0);
}

TEST_F(BrevantAccountTest, NoSecretOfTheSignInReachesTheLogTheFileOfStateOrTheView) {
  // Makes the sign-out below write a log line, so the search for secrets has something to look
  // through.
  server.fault("/auth/sign-out", "500");
  std::string code = browse();
  std::string verifier;
  {
    Locked lock = app->lock();
    // Copied now, because Finish clears the attempt.
    verifier = app->accountSignIn()->verifier;
  }
  ASSERT_EQ(finish(code).status, 200);
  std::string token;
  {
    Locked lock = app->lock();
    // Copied while signed in, as the sign-out drops the record.
    token = app->brevantAccount()->Token;
  }
  // Repeats the spent code to take the refusal path as well, so its output is covered by the
  // search.
  EXPECT_EQ(finish(code).status, 400);
  // Taken before the sign-out, while the view still shows an account.
  std::string shown = stringify(view());
  ASSERT_TRUE(end("sign-out"));
  for (const std::string& secret : {token, verifier, code}) {
    for (const std::string& line : logs()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(shown.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace brevant
