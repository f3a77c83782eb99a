/*
 * Checks how the team route maps its requests onto the teams component, and what it answers when
 * that component is absent. A recording implementation notes its calls in a vector owned by the
 * test, so the order of calls can be compared as well as the answer. An invite lookup answers with
 * its own result, while a successful action is followed by a read of the view, which becomes the
 * answer. The route is then tried with a phone's token, which must be refused before the teams are
 * called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/core/components.h"
#include "server/core/texts.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// The teams as the row sees them: every call is noted with its action.
struct NotedTeams : Teams {
  explicit NotedTeams(std::vector<std::string>& log) : calls(log) {}
  Value View(Locked&) override {
    calls.push_back("view");
    return Value::object({{"loaded", true}, {"teams", Value::array()}});
  }
  Result<> Action(Locked&, const Value& input) override {
    calls.push_back("action " + str(input, "action"));
    // "dance" is the one action refused here; the empty result for the others carries no data, so
    // the route has to fetch its answer from View.
    if (str(input, "action") == "dance") return fail(ErrorKind::Invalid, "refused");
    return {};
  }
  Result<Value> InviteInfo(Locked&, const Value& input) override {
    calls.push_back("info " + str(input, "link"));
    return Value::object({{"name", "팀"}});
  }
  void Sync() override {}
  std::vector<std::string>& calls;
};

TEST(TeamRoutes, InviteInfoAnswersItselfAndActionsAnswerTheView) {
  Routes routes;
  std::vector<std::string> calls;
  routes.placed.teams = std::make_unique<NotedTeams>(calls);
  routes.rewire();
  std::string admin = routes.admin();
  // The noted calls tell the three paths apart: invite-info makes one call and no view, create
  // makes the action and then the view, and the refused dance stops after the action, so no view
  // is read for a failed request.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"action":"invite-info","link":"x"})", 200, R"({"name":"팀"})", {"info x"}},
      {R"({"action":"create","name":"a"})",
       200,
       R"({"loaded":true,"teams":[]})",
       {"action create", "view"}},
      {R"({"action":"dance"})", 400, R"({"error":"refused"})", {"action dance"}},
  };
  for (const Case& c : cases) {
    calls.clear();
    Answer a = routes.call("POST", "/api/team", {.token = admin, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    EXPECT_EQ(calls, c.calls) << c.body;
  }
  // A phone is no admin device; nothing reaches the teams.
  calls.clear();
  std::string phone = routes.phone(admin);
  Answer refused = routes.call("POST", "/api/team", {.token = phone, .body = "{}"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(calls.empty());
}

TEST(TeamRoutes, WithoutTeamsTheRowsAnswer501) {
  Routes routes;
  std::string admin = routes.admin();
  // The pc routes depend on the same component, so they are tried here too; the ids in their paths
  // are made up, and 501 is still the answer, not a 404.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/team"},
                                                        {"GET", "/api/my-pcs"},
                                                        {"POST", "/api/my-pcs/x/open"},
                                                        {"POST", "/api/pc-requests/x"},
                                                        {"POST", "/api/pc-message"}}) {
    Answer a = routes.call(method, target, {.token = admin, .body = method == "GET" ? "" : "{}"});
    EXPECT_EQ(a.status, 501) << target;
  }
}

}  // namespace
}  // namespace brevant
