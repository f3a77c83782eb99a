/*
 * Sends requests to the team log and team sharing routes and checks what reaches the team records.
 * A recording implementation is placed into the harness and wired in, and it writes its calls into
 * a vector that the test owns. The first test clears that vector before a request and afterwards
 * compares status, body and noted calls, so a wrong argument shows even when the answer looks
 * right. The second test places no records and expects 501 from both routes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/core/components.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// The team records as the rows see them: every call is noted with its arguments.
struct NotedRecords : TeamRecords {
  explicit NotedRecords(std::vector<std::string>& log) : calls(log) {}
  Result<Value> Log(Locked&, const std::string& team) override {
    calls.push_back("log " + team);
    // The team name "gone" selects the failure path; the route turns NotFound into a 404 with this
    // text as its error.
    if (team == "gone") return fail(ErrorKind::NotFound, "no team");
    return Value::object({{"entries", Value::array()}, {"locked", 0}});
  }
  Result<> SetProjectTeam(Locked&, const std::string& folder, const std::string& team) override {
    calls.push_back("share " + folder + "|" + team);
    if (folder.empty()) return fail(ErrorKind::Invalid, "no folder");
    return {};
  }
  void AddTeams(Locked&, const Value&) override {}
  // A reference, because the object itself moves into the harness while the test keeps reading and
  // clearing the list.
  std::vector<std::string>& calls;
};

TEST(TeamLogRoutes, TheLogAndTheSharingChoiceReachTheRecords) {
  Routes routes;
  std::vector<std::string> calls;
  routes.placed.teamRecords = std::make_unique<NotedRecords>(calls);
  routes.rewire();
  std::string admin = routes.admin();
  std::string phone = routes.phone(admin);
  // The rows fix how input is read: "t%2F1" reaches the records decoded as "t/1", and a missing
  // team arrives as an empty string. In the sharing body a team of 5, a number and not a string,
  // also arrives empty, and so does a missing cwd, which the records refuse with Invalid, answered
  // as 400.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"GET", "/api/team-log?team=t%2F1", "", 200, R"({"entries":[],"locked":0})", {"log t/1"}},
      {"GET", "/api/team-log", "", 200, R"({"entries":[],"locked":0})", {"log "}},
      {"GET", "/api/team-log?team=gone", "", 404, R"({"error":"no team"})", {"log gone"}},
      {"POST",
       "/api/team-sharing",
       R"({"cwd":"/p","team":"none"})",
       200,
       R"({"ok":true})",
       {"share /p|none"}},
      {"POST",
       "/api/team-sharing",
       R"({"cwd":"/p","team":5})",
       200,
       R"({"ok":true})",
       {"share /p|"}},
      {"POST",
       "/api/team-sharing",
       R"({"team":"t"})",
       400,
       R"({"error":"no folder"})",
       {"share |t"}},
  };
  for (const Case& c : cases) {
    calls.clear();
    // Any paired device may: the phone asks.
    Answer a = routes.call(c.method, c.target, {.token = phone, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.target << " " << c.body;
    EXPECT_EQ(calls, c.calls) << c.target << " " << c.body;
  }
  calls.clear();
  // No token is sent, so the answer is 401 and the cleared list must stay empty.
  EXPECT_EQ(routes.call("GET", "/api/team-log?team=t", {}).status, 401);
  EXPECT_TRUE(calls.empty());
}

TEST(TeamLogRoutes, WithoutTeamRecordsTheRowsAnswer501) {
  Routes routes;
  std::string admin = routes.admin();
  EXPECT_EQ(routes.call("GET", "/api/team-log?team=t", {.token = admin}).status, 501);
  EXPECT_EQ(
      routes.call("POST", "/api/team-sharing", {.token = admin, .body = R"({"cwd":"/p"})"}).status,
      501);
}

}  // namespace
}  // namespace brevant
