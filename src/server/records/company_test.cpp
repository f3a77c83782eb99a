/*
 * Checks the account client against fake account servers that run on this machine. The address and
 * refusal rules are tested as plain functions over tables. The rest share a fixture holding a
 * temporary directory, a fake server and an App: a test calls `use` first to build the App for an
 * address, then `request` or `call` to send through it. Faults scripted on the fake server produce
 * the odd replies, and its record of requests shows what really went over the wire.
 */
#include "server/records/company.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/core/app.h"
#include "server/records/texts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_account.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountServer;
using testing::TempDir;

// The empty setting is compared with `companyBuiltInURL` itself, so the table holds for whatever
// address the build names; the last check only demands that this address is https.
TEST(CompanyURL, DropsEveryTrailingSlashAndFallsBackToTheBuiltInAddress) {
  struct Case {
    std::string setting;
    std::string want;
  } cases[] = {
      {"https://account.example//", "https://account.example"},
      {"https://account.example/base/", "https://account.example/base"},
      {"https://account.example", "https://account.example"},
      {"", std::string(companyBuiltInURL())},
  };
  for (const auto& c : cases) EXPECT_EQ(companyURL(c.setting), c.want) << c.setting;
  EXPECT_TRUE(companyBuiltInURL().starts_with("https://"));
}

// The fixed text is expected whenever `error` is missing, is no string or has no Hangul, even if
// Hangul stands elsewhere in the reply.
TEST(CompanyRefusal, ShowsTheServersTextOnlyWhenItHoldsHangul) {
  const std::string fixed(kCompanyRefused);
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"error":"Forbidden"})", fixed},
      {R"({"error":"팀에 초대되지 않았습니다."})", "팀에 초대되지 않았습니다."},
      {R"({"error":"Error 403: 권한 없음"})", "Error 403: 권한 없음"},
      {R"({"error":"ハングルではない"})", fixed},  // other CJK scripts do not count
      {R"({"error":5})", fixed},
      {R"({"message":"권한 없음"})", fixed},
      {"권한 없음", fixed},  // not JSON
      {"", fixed},
  };
  for (const auto& c : cases) EXPECT_EQ(companyRefusal(c.reply), c.want) << c.reply;
}

class CompanyClient : public ::testing::Test {
 protected:
  CompanyClient() : server(dir) {}
  // The App goes first, while the server and the directory it was set up with still exist.
  ~CompanyClient() override { app.reset(); }

  // An application object whose account server is at url, trusting the fake's CA unless
  // told otherwise.
  void use(const std::string& url, std::optional<std::string> ca = std::nullopt, bool plain = false,
           std::chrono::milliseconds limit = 20s) {
    Config cfg = testing::appConfig(dir);
    cfg.CompanyURL = url;
    // No value means the fake's own CA file, whereas an empty string is a value and stays empty;
    // the unknown CA case depends on that difference.
    cfg.CompanyCAFile = ca.value_or(server.caFile());
    cfg.CompanyPlainLoopback = plain;
    cfg.CompanyTimeout = limit;
    // The old App is destroyed before the next is made, so two never work on the same directory at
    // once.
    app.reset();
    app = testing::makeApp(cfg);
  }
  CompanyReply request(std::string_view method, std::string_view path,
                       const std::string& token = "", const Value* body = nullptr) {
    // companyRequest expects a held lock and gives it back held, so the guard can release it
    // normally at the end of the scope.
    Locked lock = app->lock();
    return companyRequest(*app, lock, method, path, token, body);
  }
  CompanyOutcome call(std::string_view path, Value* answer) {
    Locked lock = app->lock();
    return companyCall(*app, lock, "GET", path, "", nullptr, answer);
  }

  // The order matters: the server is constructed from dir, so dir must be declared before it.
  TempDir dir;
  FakeAccountServer server;
  std::unique_ptr<App> app;
};

TEST_F(CompanyClient, SendsTheTokenAndASortedJsonBodyWithItsTypeOnlyWhenThereIsOne) {
  use(server.address());
  // The keys are given out of order on purpose: verifier, code, device go in, and the recorded
  // body must read code, device, verifier.
  Value body = Value::object({{"verifier", "v"}, {"code", "c"}, {"device", "pc"}});
  CompanyReply claimed = request("POST", "/auth/claim", "", &body);
  EXPECT_EQ(claimed.status, 400);  // the code is unknown to the server
  EXPECT_FALSE(claimed.error);
  CompanyReply signedOut = request("POST", "/auth/sign-out", "the-token");
  EXPECT_EQ(signedOut.status, 401);

  auto seen = server.requests();
  // Stops the test here on a wrong count, since seen[0] and seen[1] are indexed below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(testing::holds(seen[0], testing::json(R"({
      "method": "POST", "path": "/auth/claim", "authorization": null,
      "contentType": "application/json",
      "body": "{\"code\":\"c\",\"device\":\"pc\",\"verifier\":\"v\"}"})")));
  EXPECT_TRUE(testing::holds(seen[1], testing::json(R"({
      "method": "POST", "path": "/auth/sign-out", "authorization": "Bearer the-token",
      "contentType": null, "body": ""})")));
}

TEST_F(CompanyClient, ReportsEveryOutcomeAsStatusBodyAndError) {
  FakeAccountServer second(dir, "second", true);
  struct Case {
    const char* what;
    std::string fault;  // on /auth/me
    bool wantAnswer;
    int status;
    bool error;
    // Zero means the size is not checked.
    size_t bodyBytes;
  } cases[] = {
      {"a big reply is cut, and fails to decode", "big", true, 200, true, kCompanyReplyLimit},
      {"204 without a body fails to decode", "empty204", true, 204, true, 0},
      {"a 500 is a status, not an error", "500", true, 500, false, 0},
      {"a redirect is a status like any other", "redirect", true, 302, false, 0},
  };
  use(server.address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripted anew for each case. The location names the second server, so a followed redirect
    // would show up in that server's requests.
    server.script(Value::object({{"faults", Value::object({{"/auth/me", c.fault}})},
                                 {"location", second.address() + "/auth/me"}}));
    Value answer;
    CompanyOutcome out = call("/auth/me", c.wantAnswer ? &answer : nullptr);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.error.has_value(), c.error) << (out.error ? out.error->Message : "");
    // The same fault is asked for again without decoding. For the big reply and the 204 this shows
    // that the error above came from parsing the body, not from the exchange.
    CompanyReply raw = request("GET", "/auth/me");
    EXPECT_EQ(raw.status, c.status);
    EXPECT_FALSE(raw.error) << "the cut is no error by itself";
    if (c.bodyBytes > 0) {
      EXPECT_EQ(raw.body.size(), c.bodyBytes);
    }
  }
  EXPECT_TRUE(second.requests().empty()) << "the redirect was not followed";
}

TEST_F(CompanyClient, GetsNoReplyFromWhatItMustNotTrustOrCannotReach) {
  FakeAccountServer plain(dir, "plain", true);
  // The colon is kept: an address ending in ":8443" gives ":8443", ready to be put behind another
  // host name.
  std::string port = server.address().substr(server.address().rfind(':'));
  std::string plainPort = plain.address().substr(plain.address().rfind(':'));
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> ca;
    bool plainLoopback;
  } cases[] = {
      {"a refused connection", "https://127.0.0.1:1", std::nullopt, false},
      {"an unknown CA", server.address(), "", false},
      {"a wrong host name", "https://localhost" + port, std::nullopt, false},
      {"plain http without the switch", plain.address(), std::nullopt, false},
      {"plain http to another host", "http://localhost" + plainPort, std::nullopt, true},
      {"user information in the address", "https://user@127.0.0.1" + port, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own App, because address, CA and switch are read from the configuration.
    use(c.url, c.ca, c.plainLoopback);
    CompanyReply reply = request("GET", "/auth/me", "the-token");
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.error);
  }
  EXPECT_TRUE(plain.requests().empty()) << "no token went out in clear";

  // The counterpart to the cases above: the same plain server does answer once the switch is on,
  // so the earlier failures were refusals by the client and not a dead server.
  use(plain.address(), std::nullopt, true);
  EXPECT_EQ(request("GET", "/auth/me", "the-token").status, 401) << "the test switch";
}

TEST_F(CompanyClient, AHangEndsAtTheLimitWithNoReply) {
  server.fault("/auth/me", "hang");
  // One second replaces the fixture's default of 20, so the limit itself ends the hanging exchange
  // quickly.
  use(server.address(), std::nullopt, false, 1s);
  CompanyReply reply = request("GET", "/auth/me");
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(reply.error);
}

TEST_F(CompanyClient, TheLockIsFreeWhileItWaitsAndTheServersStopEndsTheWait) {
  server.fault("/auth/me", "hang");
  use(server.address());
  std::optional<CompanyReply> reply;
  std::thread waiting([&] { reply = request("GET", "/auth/me"); });
  // Once the fake has recorded the request, the exchange is under way and the lock must be free.
  // This is an EXPECT because a failed ASSERT would return with the thread unjoined, and
  // destroying a joinable std::thread terminates the program.
  EXPECT_TRUE(testing::eventually([&] { return server.requests().size() == 1; }, 30s));
  EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*app)));
  app->requestStop();
  // reply is written by the other thread without a lock, so it may be read only after this join.
  waiting.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_TRUE(reply->error);
}

}  // namespace
}  // namespace brevant
