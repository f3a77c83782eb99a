/*
 * Sends requests to a server set up in a temporary folder and checks the status, the JSON, the
 * cookies, the saved state and the feeds that close. A typical test builds its own `Routes`, pairs
 * an admin device and, where roles matter, a phone with the admin's help, then passes the returned
 * token in the `Ask` of each call. Devices are listed in pairing order, so index 0 is the admin
 * and index 1 the phone. Tests that change the store directly hold the application lock in a scope
 * that ends before the next request, because the route table runs with that same lock. The
 * patterns, the folder rule and the feed's device check are called directly, without a request.
 */
#include "server/api/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "server/api/feed_endpoint.h"
#include "server/api/route_harness.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/core/runtime.h"
#include "server/core/texts.h"
#include "server/workspace/texts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using namespace brevant::testing::routes;

// The complete body of an error reply. Tests compare the whole JSON with it, so a reply with the
// right message and an extra member would fail too.
Value error(std::string_view message) { return Value::object({{"error", message}}); }

// ---- the gates ----

TEST(Routes, TheGatesComeFirstAndInOrder) {
  // Cases break several gates at once, so the status tells which gate came first. The first one
  // has a foreign host, no device and a stopping server, and must get 503 rather than 403 or 401.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool paired;
    Ask ask;
    bool stopping;
    int status;
    std::string_view message;
  };
  // The host is compared with its port: the loopback address on port 4318 is refused with the same
  // message as a foreign name.
  Ask otherHost{.host = "evil.example:4317"};
  Ask otherPort{.host = "127.0.0.1:4318"};
  Ask noOrigin{.body = "{}", .origin = ""};
  Ask otherOrigin{.body = "{}", .origin = "http://evil.example"};
  // The device gate comes before the row lookup: `/api/nothing` gives 401 to an unpaired caller
  // and 404 to a paired one, so a stranger can't find out which paths exist. The POST from another
  // site carries a valid token and is still refused, as the origin is checked before the device.
  // `/api` without a trailing slash is not an API path; it is looked up among the page's files and
  // gets their 404.
  const Case cases[] = {
      {"stopping, whatever else", "GET", "/api/hello", false, otherHost, true, 503, kStopping},
      {"a host of another name", "GET", "/api/hello", false, otherHost, false, 403, kHostRefused},
      {"a host with another port", "GET", "/", false, otherPort, false, 403, kHostRefused},
      {"a POST without Origin", "POST", "/api/pair", false, noOrigin, false, 403, kOriginRefused},
      {"a POST from another site", "POST", "/api/preferences", true, otherOrigin, false, 403,
       kOriginRefused},
      {"an unknown /api/ path, unpaired", "GET", "/api/nothing", false, {}, false, 401, kNotPaired},
      {"an unknown /api/ path, paired", "GET", "/api/nothing", true, {}, false, 404, kNoSuchRoute},
      {"a GET to a POST-only path", "GET", "/api/preferences", true, {}, false, 404, kNoSuchRoute},
      {"the page's files need no device", "GET", "/api", false, {}, false, 404, kPageMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because the stopping flag and the pairing would otherwise carry
    // over into the next one.
    Routes rt;
    Ask ask = c.ask;
    if (c.paired) ask.token = rt.admin();
    AppTestAccess::stopping(*rt.app) = c.stopping;
    Answer a = rt.call(c.method, c.target, ask);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json, error(c.message));
  }
}

TEST(Routes, AdminRowsRefuseOtherDevicesBeforeReadingAnything) {
  Routes rt;
  // `phone` pairs a second device with the help of the admin's token and returns the token of that
  // device, which has no admin rights.
  std::string phone = rt.phone(rt.admin());
  struct Row {
    const char* method;
    const char* target;
  } rows[] = {{"POST", "/api/pairing-code"},
              {"GET", "/api/devices"},
              {"POST", "/api/devices/abc"},
              {"DELETE", "/api/devices/abc"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Not even a body in the wrong form is looked at.
    Answer a = rt.call(row.method, row.target, {.token = phone, .body = "not json"});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.json, error(kAdminOnly));
  }
}

// ---- pairing and hello ----

TEST(Routes, PairingChecksItsInputAndSetsTheCookie) {
  // The setup code pairs the first device and makes it the admin; the refused attempts and an
  // ordinary phone follow on the same server.
  Routes rt;
  Answer admin =
      rt.call("POST", "/api/pair", {.body = R"({"code":")" + std::string(kSetup) + "\"}"});
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.json, Value::object({{"ok", true}, {"admin", true}}));
  // The token is read out of the reply's own cookie, so this comparison checks what `Auth::Cookie`
  // writes around the token for this origin, not the token's value.
  EXPECT_EQ(admin.headers.Get("Set-Cookie"), Auth::Cookie(Routes::cookieToken(admin), kOrigin));

  // The label cases use the same wrong code `x` as the last case. They get 400 where that one gets
  // 401, which shows that the input is checked before the code is tried. Five refusals also stay
  // below the ten failures after which pairing answers 429, so the phone below can still pair.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"no code", R"({"label":"phone"})", 400},
      {"a blank code", R"({"code":"  "})", 400},
      {"a label too long", R"({"code":"x","label":")" + std::string(51, 'a') + "\"}", 400},
      {"a label that is no text", R"({"code":"x","label":5})", 400},
      {"a wrong code", R"({"code":"x"})", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = rt.call("POST", "/api/pair", {.body = c.body});
    EXPECT_EQ(a.status, c.status) << a.body;
  }

  // Without a label the device is a new one by its default name.
  std::string adminToken = Routes::cookieToken(admin);
  std::string phone = rt.phone(adminToken);
  Answer devices = rt.call("GET", "/api/devices", {.token = adminToken});
  // Two devices exactly: none of the refused attempts left a record behind.
  ASSERT_EQ(devices.json.size(), 2u);
  EXPECT_EQ(str(devices.json.at(1), "label"), "새 기기");
}

// Failures are counted by address without the port. If the port were part of the key, a client
// could start a new count with each connection and the limit would never be reached.
TEST(Routes, FailedPairingsCountPerRemoteHostWhateverItsPort) {
  Routes rt;
  // Ten wrong codes from ten ports are still answered 401; the limit takes effect with the
  // eleventh attempt.
  for (int port = 1; port <= 10; ++port) {
    Answer a =
        rt.call("POST", "/api/pair",
                {.body = R"({"code":"wrong"})", .remote = "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(a.status, 401);
  }
  struct Case {
    const char* remote;
    int status;
  } cases[] = {
      {"127.0.0.1:11", 429},
      {"127.0.0.2:11", 429},  // every loopback address is this PC
      {"[::1]:11", 429},
      {"10.0.0.2:11", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(
        rt.call("POST", "/api/pair", {.body = R"({"code":"wrong"})", .remote = c.remote}).status,
        c.status);
  }
}

TEST(Routes, PairingAgainClosesTheFeedsOfTheReplacedDevice) {
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  // Feeds belong to a device id, not to a token, so the id is looked up first. Both feeds are open
  // before any pairing, so that the test can tell which pairing closes which one.
  auto adminFeed = rt.openFeed(rt.idOf(admin));
  auto phoneFeed = rt.openFeed(rt.idOf(phone));

  // The phone pairs again carrying its old cookie: its old record and feed go.
  std::string again = rt.phone(admin, phone);
  // The new token belongs to a device record. The second argument of `phone` is the cookie the
  // pairing request carries, and the device to be replaced is found by it.
  EXPECT_NE(rt.idOf(again), "");
  EXPECT_TRUE(phoneFeed->closed());
  EXPECT_EQ(phoneFeed->code(), kClosePolicy);
  EXPECT_EQ(phoneFeed->reason(), kDeviceReplaced);

  // A pairing made while carrying the admin's cookie replaces nothing of the admin's.
  rt.phone(admin, admin);
  // Without this exception, an admin who enters a pairing code in their own browser would lose the
  // admin device and its feed.
  EXPECT_FALSE(adminFeed->closed());

  // A new setup redemption replaces the earlier admin device.
  {
    // The scope gives the lock back before the request below, which needs it to run.
    Locked lock = rt.app->lock();
    rt.app->auth()->SetBootstrap(lock, "a-second-setup-token");
  }
  // This request carries no cookie. The earlier admin is therefore replaced because a setup code
  // was redeemed, not because its cookie was recognised as in the phone's case.
  Answer a = rt.call("POST", "/api/pair", {.body = R"({"code":"a-second-setup-token"})"});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(adminFeed->closed());
  EXPECT_EQ(adminFeed->reason(), kDeviceReplaced);
}

TEST(Routes, HelloTellsWhetherTheCallerIsPairedAndRenewsTheCookie) {
  Routes rt;
  ::mkdir(rt.dir.file("dist").c_str(), 0700);
  // `screen` in the hello reply comes from the script tag of this page: `/assets/index-Ab_9.js` is
  // reported without its leading slash.
  testing::writeText(rt.dir.file("dist/index.html"),
                     R"(<script src="/assets/index-Ab_9.js"></script>)");

  // A stranger is told which screen is current as well, but gets no cookie, since there is no
  // pairing to renew.
  Answer stranger = rt.call("GET", "/api/hello");
  EXPECT_EQ(
      stranger.json,
      Value::object({{"paired", false}, {"admin", false}, {"screen", "assets/index-Ab_9.js"}}));
  EXPECT_FALSE(stranger.headers.Has("Set-Cookie"));

  std::string admin = rt.admin();
  // The token arrives under the earlier cookie name and is still accepted. The reply sets the same
  // token again under the current name, so a device paired under the old name moves over without
  // pairing again.
  Answer known = rt.call("GET", "/api/hello",
                         {.token = admin, .cookieName = std::string(kEarlierDeviceCookie)});
  EXPECT_EQ(known.json,
            Value::object({{"paired", true}, {"admin", true}, {"screen", "assets/index-Ab_9.js"}}));
  EXPECT_EQ(known.headers.Get("Set-Cookie"), Auth::Cookie(admin, kOrigin))
      << "renewed under the current name";
}

// ---- rows for paired devices ----

TEST(Routes, TheStateCarriesTheCallersDevice) {
  // Two devices are paired so that the reply can be seen to follow the calling token: a view built
  // for the admin would give `admin` as true and the admin's id.
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  Answer a = rt.call("GET", "/api/state", {.token = phone});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.get("admin"), Value(false));
  EXPECT_EQ(str(a.json, "deviceId").size(), 24u);
  EXPECT_TRUE(a.json.get("sessions").isArray());
  EXPECT_FALSE(a.json.contains("type"));
  EXPECT_NE(str(a.json, "deviceId"), rt.idOf(admin));
}

TEST(Routes, DeviceRowsNameReportAndRemove) {
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  // The ids are taken while both tokens are valid; the phone's id is still needed after its
  // removal, to search the saved state for it.
  std::string phoneId = rt.idOf(phone);
  std::string adminId = rt.idOf(admin);

  // The model a phone reports names it until the user names it.
  Answer model =
      rt.call("POST", "/api/device-model", {.token = phone, .body = R"({"model":"Galaxy"})"});
  EXPECT_EQ(model.json, okTrue());
  EXPECT_EQ(str(rt.call("GET", "/api/devices", {.token = admin}).json.at(1), "label"), "Galaxy");

  // The label is stored trimmed, and the reply is the whole device list rather than the one
  // record. `hash` is kept out of that list.
  Answer named = rt.call("POST", "/api/devices/" + phoneId,
                         {.token = admin, .body = R"({"label":"  내 폰 "})"});
  ASSERT_EQ(named.status, 200) << named.body;
  ASSERT_TRUE(named.json.isArray());
  EXPECT_EQ(str(named.json.at(1), "label"), "내 폰");
  EXPECT_FALSE(named.json.at(1).contains("hash"));
  // Naming an unknown device is an error, while removing one further down answers ok, because the
  // wanted result is already there.
  EXPECT_EQ(
      rt.call("POST", "/api/devices/nobody", {.token = admin, .body = R"({"label":"x"})"}).json,
      error(kDeviceMissing));
  EXPECT_EQ(rt.call("POST", "/api/devices/" + phoneId, {.token = admin, .body = "{}"}).status, 400);

  // A name given by the user outranks later reports: the phone now reports `Pixel`, and the label
  // stays as the admin set it.
  rt.call("POST", "/api/device-model", {.token = phone, .body = R"({"model":"Pixel"})"});
  EXPECT_EQ(str(rt.call("GET", "/api/devices", {.token = admin}).json.at(1), "label"), "내 폰");

  // Unsubscribing drops the device's push subscription.
  {
    // The subscription is written straight into the phone's record, so no push component is
    // involved, and the lock is released before the request that removes it.
    Locked lock = rt.app->lock();
    rt.app->store().Devices[1].set("push", Value::object({{"endpoint", "https://push"}}));
  }
  EXPECT_EQ(rt.call("POST", "/api/push/unsubscribe", {.token = phone, .body = "{}"}).json,
            okTrue());
  EXPECT_FALSE(rt.app->store().Devices[1].contains("push"));

  // The phone has two feeds open at once, as with two tabs, because the removal must close each of
  // them and not just the first it finds.
  auto adminFeed = rt.openFeed(adminId);
  std::vector<std::shared_ptr<FeedClient>> phoneFeeds = {rt.openFeed(phoneId),
                                                         rt.openFeed(phoneId)};
  // The admin can't remove the device it is calling from. Its feed is checked after the phone's
  // removal, which shows that neither this refusal nor that removal closed it.
  Answer own = rt.call("DELETE", "/api/devices/" + adminId, {.token = admin});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.json, error(kOwnDevice));
  EXPECT_EQ(rt.call("DELETE", "/api/devices/nobody", {.token = admin}).json, okTrue());
  EXPECT_EQ(rt.call("DELETE", "/api/devices/" + phoneId, {.token = admin}).json, okTrue());
  for (const auto& feed : phoneFeeds) {
    EXPECT_EQ(feed->code(), kClosePolicy);
    EXPECT_EQ(feed->reason(), kDeviceRevoked);
  }
  EXPECT_FALSE(adminFeed->closed());
  // The revoked token doesn't make the request fail here, since hello answers strangers as well;
  // it just no longer counts as paired.
  EXPECT_EQ(rt.call("GET", "/api/hello", {.token = phone}).json.get("paired"), Value(false));
  EXPECT_EQ(testing::readText(rt.dir.file("data/state.json")).find(phoneId), std::string::npos)
      << "the removal is saved at once";
}

TEST(Routes, PreferencesAreStoredAndAnsweredAsTheView) {
  Routes rt;
  std::string admin = rt.admin();
  // One good and one bad value in the same request: `planFirst` is stored although `keepAwake` has
  // the wrong type, so a bad member doesn't cause the whole request to be refused.
  Answer a = rt.call("POST", "/api/preferences",
                     {.token = admin, .body = R"({"planFirst":"off","keepAwake":"no"})"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(str(a.json, "planFirst"), "off");
  EXPECT_EQ(a.json.get("keepAwake"), Value(true)) << "a value of the wrong type is ignored";
  // The search text has no space after the colon, so it relies on the state file being written as
  // compact JSON.
  EXPECT_NE(testing::readText(rt.dir.file("data/state.json")).find(R"("planFirst":"off")"),
            std::string::npos);
}

TEST(Routes, DesktopPermissionIsNotNeededHere) {
  Routes rt;
  // A paired device is told that the permission isn't needed; the unpaired call below gets 401, so
  // the device gate comes before that answer too.
  Answer a = rt.call("POST", "/api/desktop-permission", {.token = rt.admin()});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(str(a.json, "error"), "이 컴퓨터에서는 필요 없는 권한입니다.");
  EXPECT_EQ(rt.call("POST", "/api/desktop-permission", {}).status, 401);
}

TEST(Routes, TheWorkspaceListHidesWhatTheFolderBrowserShows) {
  Routes rt;
  // Each entry tests one rule: two plain folders created out of order, one name with a leading
  // dot, one with a leading underscore, then a file and a link to a folder.
  for (const char* name : {"web", ".cache", "_drafts", "api"}) {
    ::mkdir((rt.workspace + "/" + name).c_str(), 0700);
  }
  testing::writeText(rt.workspace + "/notes.txt", "a file");
  ::symlink((rt.workspace + "/web").c_str(), (rt.workspace + "/link").c_str());
  std::string admin = rt.admin();

  Answer listed = rt.call("GET", "/api/workspaces", {.token = admin});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Sorted by name, with the hidden folders and the file left out. `link` is missing although it
  // leads to a folder, so links are not followed here.
  EXPECT_EQ(listed.json,
            Value::array({Value::object({{"name", "api"}, {"path", rt.workspace + "/api"}}),
                          Value::object({{"name", "web"}, {"path", rt.workspace + "/web"}})}));

  Answer browsed = rt.call("GET", "/api/folders", {.token = admin});
  ASSERT_EQ(browsed.status, 200) << browsed.body;
  // The folder browser answers with the resolved path, unlike the list above, which keeps the
  // workspace path as configured. The two differ when the temporary folder lies behind a link, so
  // the expected value is resolved as well.
  std::string real = *brevant::realpath(rt.workspace);
  EXPECT_EQ(str(browsed.json, "path"), real);
  EXPECT_EQ(str(browsed.json, "parent"), dirName(real));
  std::vector<std::string> names;
  for (const Value& f : browsed.json.get("folders").asArray()) names.push_back(str(f, "name"));
  // Names beginning with a dot or an underscore appear here, so a user can browse into them. The
  // order is by character code, which puts `.` and `_` before the letters. The file and the link
  // are left out again.
  EXPECT_EQ(names, (std::vector<std::string>{".cache", "_drafts", "api", "web"}));

  // `%2F` is decoded to `/`. With the root as its own parent, going up ends there instead of
  // leaving the file system.
  Answer root = rt.call("GET", "/api/folders?path=%2F", {.token = admin});
  EXPECT_EQ(str(root.json, "parent"), "/") << "the root is its own parent";
  EXPECT_EQ(rt.call("GET", "/api/folders?path=relative", {.token = admin}).json,
            error("PC의 작업 폴더를 선택해 주세요."));
}

// ---- rows whose component the server does not carry ----

// Connectors, plans, skills and git work copies answer 501, each only after the checks of
// its own row: the conversation must exist, the method fit and the input be well-formed.
TEST(Routes, RowsWithoutAComponentAnswer501AfterTheirOwnChecks) {
  Routes rt;
  std::string token = rt.admin();
  std::string plain, helper;
  {
    // Both conversations are created directly in the store. The helper has the kind `agent`, which
    // the connector rows refuse by a check of their own.
    Locked lock = rt.app->lock();
    plain = str(rt.app->store().Create(lock, Value::object({{"cwd", rt.workspace}})), "id");
    helper = str(rt.app->store().Create(lock, Value::object({{"kind", "agent"}})), "id");
  }
  // Well-formed but belonging to no conversation: it matches the id part of the patterns, so the
  // request reaches its row and fails at the lookup, not as an unknown route.
  const std::string missing = "0123abcd-0000-4000-8000-000000000000";
  auto at = [](const std::string& id, const std::string& rest) {
    return "/api/sessions/" + id + "/" + rest;
  };
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string_view message;
  };
  // For a row with both kinds of case, the valid request gives 501 and its variants give the
  // specific refusal, so the missing component never hides a wrong request. The refusals differ by
  // row: an unsupported method is 405 for connectors and plans but 400 with its own message for
  // background tasks.
  const Case cases[] = {
      {"connectors", "GET", at(plain, "connectors"), "", 501, kNotAvailable},
      {"connectors changed", "POST", at(plain, "connectors"), R"({"name":"github","on":false})",
       501, kNotAvailable},
      {"connectors changed without a name", "POST", at(plain, "connectors"), "{}", 400,
       kCheckInput},
      {"connectors of a helper", "GET", at(helper, "connectors"), "", 400, kHelperConnectors},
      {"connectors, another method", "PUT", at(plain, "connectors"), "{}", 405,
       kUnsupportedRequest},
      {"connectors of no conversation", "GET", at(missing, "connectors"), "", 404,
       kConversationMissing},
      {"a plan started", "POST", at(plain, "plan/start"), "{}", 501, kNotAvailable},
      {"a plan read", "GET", at(plain, "plan/revise"), "", 405, kUnsupportedRequest},
      {"a plan without JSON", "POST", at(plain, "plan/start"), "", 415, kNeedJSON},
      {"a plan of no conversation", "POST", at(missing, "plan/start"), "{}", 404,
       kConversationMissing},
      {"a conversation's skills", "GET", at(plain, "skills"), "", 501, kNotAvailable},
      {"a folder's skills", "GET", "/api/skills?provider=claude&cwd=" + rt.workspace, "", 501,
       kNotAvailable},
      {"a folder's skills, no agent", "GET", "/api/skills?provider=x&cwd=" + rt.workspace, "", 400,
       kChooseAgent},
      {"a work copy action", "POST", at(plain, "worktree"), R"({"action":"move"})", 501,
       kNotAvailable},
      {"usage meters", "GET", "/api/usage/claude", "", 501, kNotAvailable},
      {"local servers", "GET", at(plain, "local-servers"), "", 501, kNotAvailable},
      {"a background task stopped", "POST", at(plain, "background-tasks"),
       R"({"action":"stop","processId":"t1"})", 501, kNotAvailable},
      {"a background task request other than stop", "POST", at(plain, "background-tasks"),
       R"({"action":"pause","processId":"t1"})", 400, kCheckTaskRequest},
      {"another method on background tasks", "DELETE", at(plain, "background-tasks"), "", 400,
       kUnsupportedTaskRequest},
      {"background tasks of no conversation", "GET", at(missing, "background-tasks"), "", 404,
       kConversationMissing},
  };
  for (const Case& c : cases) {
    Answer a = rt.call(c.method, c.target, {.token = token, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.json, error(c.message)) << c.name;
  }
}

// ---- shared values ----

TEST(Routes, PatternsMatchWholePathsOnly) {
  const RoutePatterns& p = routePatterns();
  // `pattern` is a reference, since an RE2 object can't be copied. It stays valid because the
  // patterns are shared and outlive the table.
  struct Case {
    const RE2& pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {p.sessionRoute, "/api/sessions/0a1b-2c", true},
      {p.sessionRoute, "/api/sessions/0a1b/messages", true},
      {p.sessionRoute, "/api/sessions/0a1b/messages/x", false},
      {p.sessionRoute, "/api/sessions/0A1B", false},
      {p.sessionRoute, "/api/sessions/0a1b/unknown", false},
      {p.uploadRoute, "/api/sessions/ab/attachments", true},
      {p.uploadRoute, "/api/sessions/ab/attachments/cd", true},
      {p.planRoute, "/api/sessions/ab/plan/revise", true},
      {p.planRoute, "x/api/sessions/ab/plan/revise", false},
      {p.skillsRoute, "/api/sessions/ab/skills", true},
      {p.skillsRoute, "/api/sessions/ab/skills/", false},
      {p.connectorRoute, "/api/sessions/ab/connectors", true},
      {p.optionsRoute, "/api/options/codex", true},
      {p.optionsRoute, "/api/options/other", false},
  };
  for (const Case& c : cases) {
    // `FullMatch` requires the whole path by itself and would pass for a pattern without anchors.
    // `PartialMatch` accepts a match anywhere, so its agreement shows that `^` and `$` are in the
    // pattern: without `^`, `x/api/sessions/ab/plan/revise` would match.
    EXPECT_EQ(RE2::FullMatch(c.path, c.pattern), c.matches) << c.path;
    EXPECT_EQ(RE2::PartialMatch(c.path, c.pattern), c.matches) << "anchored: " << c.path;
  }
  // The groups come in the order id, action. A new capturing group in front of them would shift
  // both, which is why alternatives that aren't needed use `(?:...)`.
  std::string id, action;
  ASSERT_TRUE(RE2::FullMatch("/api/sessions/ab-12/fork", p.sessionRoute, &id, &action));
  EXPECT_EQ(id, "ab-12");
  EXPECT_EQ(action, "fork");
}

TEST(Routes, VisibleFolders) {
  EXPECT_TRUE(visibleFolder("web"));
  EXPECT_TRUE(visibleFolder(""));
  // Both marks are allowed inside a name; they hide a folder only at its beginning.
  EXPECT_TRUE(visibleFolder("a.b_c"));
  EXPECT_FALSE(visibleFolder(".git"));
  EXPECT_FALSE(visibleFolder("_old"));
}

// ---- the feed's device check for tunnelled feeds ----

TEST(FeedEndpoint, ATunnelledFeedIsCheckedAsATunnelledRequest) {
  Routes rt;
  std::string phone = rt.phone(rt.admin());
  // A cookie and nothing else: no Host and no Origin, so the three checks below differ just in the
  // tunnel marker and in whether the cookie is there.
  SocketHeaders headers = {{"Cookie", "brevant_device=" + phone}};
  // Taken after the pairing, whose requests need the lock themselves, and held to the end because
  // `feedDevice` expects it to be held.
  Locked lock = rt.app->lock();
  auto tunnelled = feedDevice(*rt.app, lock, {"/ws", headers, true});
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message;
  EXPECT_EQ(str(*tunnelled, "id").size(), 24u);
  // Without the tunnel marker the same headers lack the local Host.
  auto local = feedDevice(*rt.app, lock, {"/ws", headers, false});
  // The cookie is valid, yet the refusal names the host: a local feed passes the host gate before
  // its device is looked up.
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message, kHostRefused);
  // Through the tunnel the missing Host is no obstacle, so the missing cookie decides and the
  // error is of the unauthenticated kind.
  auto stranger = feedDevice(*rt.app, lock, {"/ws", {}, true});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Kind, ErrorKind::Unauthenticated);
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

TEST(Routes, TheWorkCopyCheckGivesTheReasonOrNothing) {
  Routes rt;
  std::string token = rt.admin();
  // Three folders for three answers: one outside any repository, one repository without a commit
  // and one with a commit. The last two differ because a separate copy needs a commit to start
  // from.
  std::string plain = rt.workspace + "/plain";
  ASSERT_TRUE(makeDirs(plain));
  testing::git(rt.workspace, {"init", "-q", "empty"});
  testing::git(rt.workspace, {"init", "-q", "repo"});
  testing::writeText(rt.workspace + "/repo/a.txt", "a\n");
  testing::git(rt.workspace + "/repo", {"add", "-A"});
  testing::git(rt.workspace + "/repo", {"commit", "-q", "-m", "first"});
  // A folder that can't have a copy is a normal answer: status 200 with the reason, or an empty
  // reason when a copy is possible. Status 400 is for a path that can't be asked about, such as
  // the file `a.txt`.
  struct Case {
    std::string path;
    int status;
    std::string reason;  // or the error
  } cases[] = {
      {plain, 200, std::string(kCopyNotGit)},
      {rt.workspace + "/empty", 200, std::string(kCopyNoCommit)},
      {rt.workspace + "/repo", 200, ""},
      {rt.workspace + "/repo/a.txt", 400, std::string(kNotAFolder)},
      {"", 400, std::string(kChooseFolder)},
  };
  for (const Case& c : cases) {
    Answer a = rt.call("GET", "/api/work-copy-check?path=" + c.path, {.token = token});
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    // The text is under `reason` in a normal answer and under `error` in a refusal, so the
    // expected status selects the member to read.
    EXPECT_EQ(str(a.json, c.status == 200 ? "reason" : "error"), c.reason) << c.path;
  }
}

}  // namespace
}  // namespace brevant
