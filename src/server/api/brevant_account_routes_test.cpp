/*
 * Sends requests for the product account through the front door and checks both the answer and the
 * calls that reached the account. A recording account stands in for the real one and appends to a
 * list owned by the fixture, so a test can tell a request refused early from one the account
 * itself turned down. The fixture places the account first and wires the routes afterwards.
 * Without an account, both rows answer 501.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/core/auth.h"
#include "server/core/components.h"
#include "server/core/texts.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// The product account as the rows see it: every call is noted; the return page is a
// marker of its own.
struct NotedAccount : ProductAccount {
  explicit NotedAccount(std::vector<std::string>& log) : calls(log) {}
  Value View(Locked&) override {
    calls.push_back("view");
    return Value::object({{"signedIn", false}});
  }
  Result<Value> Start(Locked&) override {
    calls.push_back("start");
    return Value::object({{"url", "https://account.example/auth/google/start"}});
  }
  void Cancel(Locked&) override { calls.push_back("cancel"); }
  // The parameter type carries its namespace because the member function Check() below hides the
  // short name inside this struct.
  Result<> End(Locked&, const std::string& action, const brevant::Check& check) override {
    // The call is noted before the check runs, so an action refused by the check would still show
    // in the list.
    calls.push_back("end " + action);
    if (auto allowed = check(); !allowed) return allowed;
    // Deleting fails here so that one case covers an upstream error, which the row turns into 502.
    if (action == "delete") return fail(ErrorKind::Upstream, "refused");
    return {};
  }
  void Finish(Locked&, const net::Request& r, net::ResponseWriter& w) override {
    calls.push_back("finish " + r.query("code"));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("<p>page</p>");
  }
  void Check() override {}
  std::vector<std::string>& calls;
};

struct AccountRoutes {
  explicit AccountRoutes(bool withAccount = true) {
    if (withAccount) routes.placed.account = std::make_unique<NotedAccount>(calls);
    // The wiring comes after the account is placed, so that the rows are built with it, or with
    // none when withAccount is false.
    routes.rewire();
    adminToken = routes.admin();
  }
  Answer post(const std::string& body, const std::string& token = "") {
    // An empty token stands for the admin's, so this helper cannot send a request without one.
    return routes.call("POST", "/api/brevant-account",
                       {.token = token.empty() ? adminToken : token, .body = body});
  }
  // GET /auth/google/done as the browser sends it, or through the tunnel.
  Answer done(bool tunnel) {
    net::Request r;
    r.method = "GET";
    EXPECT_TRUE(r.setTarget("/auth/google/done?code=abc"));
    r.host = std::string(kHost);
    r.header.Add("Host", std::string(kHost));
    r.remoteAddr = "127.0.0.1:50000";
    // The tunnel is marked in the request's context, not in a header, which is why this request is
    // built by hand. It carries no device cookie either.
    if (tunnel) r.ctx = fromTunnel(r.ctx);
    Recorder w;
    routes.door->ServeHTTP(w, r);
    return Answer{w.status, parseObj(w.body), w.headers, w.body};
  }

  // Declared before the routes so that it outlives the account, which keeps a reference to it.
  std::vector<std::string> calls;
  Routes routes;
  std::string adminToken;
};

TEST(BrevantAccountRoutes, TheReturnPageIsWrittenByTheAccountAndNeverServedThroughTheTunnel) {
  AccountRoutes a;
  Answer local = a.done(false);
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "<p>page</p>");
  Answer tunnelled = a.done(true);
  EXPECT_EQ(tunnelled.status, 404);
  EXPECT_EQ(tunnelled.json, Value::object({{"error", kNoSuchRoute}}));
  // One entry for two requests: the tunnelled one was answered before it reached the account.
  EXPECT_EQ(a.calls, std::vector<std::string>{"finish abc"});

  AccountRoutes without(false);
  EXPECT_EQ(without.done(false).status, 501);
}

TEST(BrevantAccountRoutes, TheAccountRouteDispatchesTheActionsOfTheAdminDevice) {
  AccountRoutes a;
  const std::string unknown = stringify(Value::object({{"error", kCheckAccountRequest}}));
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"action":"start"})",
       200,
       R"({"url":"https://account.example/auth/google/start"})",
       {"start"}},
      {R"({"action":"cancel"})", 200, R"({"signedIn":false})", {"cancel", "view"}},
      {R"({"action":"sign-out"})", 200, R"({"signedIn":false})", {"end sign-out", "view"}},
      {R"({"action":"delete"})", 502, R"({"error":"refused"})", {"end delete"}},
      {R"({"action":"other"})", 400, unknown, {}},
      {R"({})", 400, unknown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All cases share one fixture, so the list starts empty for each of them.
    a.calls.clear();
    Answer got = a.post(c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(stringify(got.json), c.answer);
    EXPECT_EQ(a.calls, c.calls);
  }

  std::string phone = a.routes.phone(a.adminToken);
  // Clearing after the phone is paired leaves only what the phone's own request causes, which must
  // be nothing.
  a.calls.clear();
  EXPECT_EQ(a.post(R"({"action":"start"})", phone).status, 403);
  EXPECT_TRUE(a.calls.empty());

  AccountRoutes without(false);
  EXPECT_EQ(without.post(R"({"action":"start"})").status, 501);
}

}  // namespace
}  // namespace brevant
