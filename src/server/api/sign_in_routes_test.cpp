/*
 * Checks the sign-in and program-check rows by placing components that record their calls into the
 * test server and sending requests to it. A recorded call is also returned as the reply, so a test
 * can compare what reached the component with what came back. `SignInRoutes` owns the log, the
 * server and an admin token; its components write into that log by reference. Components take
 * effect after `rewire()`, and until then their rows answer 501.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/api/routes.h"
#include "server/core/components.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// The whole error reply, compared as one value so that an additional member would be noticed.
Value error(std::string_view message) { return Value::object({{"error", message}}); }

// The sign-ins as the rows see them: every call is noted and answered with its own name.
struct NotedClaude : ClaudeSignIn {
  // Keeps a reference to the caller's log, which must therefore outlive this object.
  explicit NotedClaude(std::vector<std::string>& log) : calls(log) {}
  Value View(Locked&, const std::string& owner) override { return note("view " + owner); }
  Result<Value> Start(Locked&, const std::string& owner) override { return note("start " + owner); }
  // The code arrives as a JSON value and is noted as JSON text, so its type stays visible: a text
  // appears in quotes with its spaces, a number without quotes.
  Result<Value> Submit(Locked&, const std::string& owner, const std::string& id,
                       const Value& code) override {
    return note("code " + owner + " " + id + " " + stringify(code));
  }
  Result<Value> Cancel(Locked&, const std::string& owner, const std::string& id) override {
    return note("cancel " + owner + " " + id);
  }
  void Close(Locked&) override {}
  bool Active(Locked&) const override { return false; }
  // Notes the call and answers with the same text, which proves both that the operation ran and
  // that its result became the reply.
  Value note(const std::string& call) {
    calls.push_back(call);
    return Value::object({{"called", call}});
  }
  std::vector<std::string>& calls;
};

// Unlike the Claude sign-in, these operations get no owner, so their notes can't name the calling
// device.
struct NotedCodex : CodexSignIn {
  explicit NotedCodex(std::vector<std::string>& log) : calls(log) {}
  Value View(Locked&) override { return note("view"); }
  Result<Value> Start(Locked&) override { return note("start"); }
  Value Cancel(Locked&) override { return note("cancel"); }
  void SignedInMeanwhile(Locked&) override {}
  void event(Locked&, const std::string&, const Value&) override {}
  bool Waiting(Locked&) const override { return false; }
  Value note(const std::string& call) {
    calls.push_back(call);
    return Value::object({{"called", call}});
  }
  std::vector<std::string>& calls;
};

// The routes with both sign-ins; the agent programs exist when `installed`.
struct SignInRoutes {
  // The paths name either a program that exists or one that doesn't. The rows refuse to start a
  // sign-in without the program, so this flag selects which of the two outcomes a test sees.
  explicit SignInRoutes(bool installed)
      : rt([&](Config& cfg) {
          cfg.ClaudePath = installed ? "/bin/sh" : "/nonexistent/claude";
          cfg.CodexPath = installed ? "/bin/sh" : "/nonexistent/codex";
        }) {
    // The components are placed first and `rewire()` follows, because the handler sees newly
    // placed components only after it.
    rt.placed.claudeLogin = std::make_unique<NotedClaude>(calls);
    rt.placed.codexLogin = std::make_unique<NotedCodex>(calls);
    rt.rewire();
    admin = rt.admin();
  }
  Answer post(const std::string& path, const std::string& body) {
    return rt.call("POST", path, {.token = admin, .body = body});
  }
  // Declared before `rt` on purpose: members are destroyed in reverse order, so the log is still
  // there while the server and the components referring to it go away.
  std::vector<std::string> calls;
  Routes rt;
  std::string admin;
};

TEST(SignInRoutes, EachActionReachesItsOperationForTheCallingDevice) {
  SignInRoutes s(true);
  std::string me = s.rt.idOf(s.admin);
  // `call` is the exact note expected. The code ` X ` must arrive untrimmed and in quotes. For the
  // code 7 without an id, the empty id leaves two spaces between the owner and `7`; the row passes
  // both on and leaves judging them to the sign-in.
  struct Case {
    std::string method, path, body, call;
  } cases[] = {
      {"GET", "/api/claude-login", "", "view " + me},
      {"POST", "/api/claude-login", R"({"action":"start"})", "start " + me},
      {"POST", "/api/claude-login", R"({"action":"code","id":"a1","code":" X "})",
       "code " + me + R"( a1 " X ")"},
      {"POST", "/api/claude-login", R"({"action":"code","code":7})", "code " + me + "  7"},
      {"POST", "/api/claude-login", R"({"action":"cancel","id":"a1"})", "cancel " + me + " a1"},
      {"GET", "/api/codex-login", "", "view"},
      {"POST", "/api/codex-login", R"({"action":"start"})", "start"},
      {"POST", "/api/codex-login", R"({"action":"cancel"})", "cancel"},
  };
  for (const Case& c : cases) {
    // The cases share one server, so the log is emptied to show that each request makes exactly
    // one call.
    s.calls.clear();
    Answer a = s.rt.call(c.method, c.path, {.token = s.admin, .body = c.body});
    EXPECT_EQ(a.status, 200) << c.body << a.body;
    EXPECT_EQ(str(a.json, "called"), c.call);
    EXPECT_EQ(s.calls, std::vector<std::string>{c.call});
  }
}

TEST(SignInRoutes, RefusalsComeBeforeTheSignIn) {
  // Neither program exists in any of these cases. An unknown action still gets the message about
  // the request, so the action is checked before the program is looked for.
  SignInRoutes missing(false);
  std::string phone = missing.rt.phone(missing.admin);
  struct Case {
    const char* name;
    std::string method, path, body;
    bool asPhone;
    int status;
    std::string message;
    // The message about a missing program goes on after the fixed beginning, so those cases
    // compare the start alone.
    bool wholeMessage = true;  // else the error begins with `message`
  } cases[] = {
      {"no Claude program", "POST", "/api/claude-login", R"({"action":"start"})", false, 400,
       "Claude" + std::string(kProgramNotInstalled), false},
      {"no Codex program", "POST", "/api/codex-login", R"({"action":"start"})", false, 400,
       "Codex" + std::string(kProgramNotInstalled), false},
      {"another action", "POST", "/api/claude-login", R"({"action":"begin"})", false, 400,
       std::string(kCheckSignInRequest)},
      {"no action", "POST", "/api/codex-login", "{}", false, 400, std::string(kCheckSignInRequest)},
      {"another method", "DELETE", "/api/claude-login", "", false, 405,
       std::string(kUnsupportedRequest)},
      {"another method, Codex", "PUT", "/api/codex-login", "{}", false, 405,
       std::string(kUnsupportedRequest)},
      {"not the admin device", "GET", "/api/claude-login", "", true, 403, ""},
      {"not the admin device, Codex", "POST", "/api/codex-login", R"({"action":"cancel"})", true,
       403, ""},
  };
  for (const Case& c : cases) {
    Answer a = missing.rt.call(c.method, c.path,
                               {.token = c.asPhone ? phone : missing.admin, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // For the phone, just the status is compared; these cases give no message.
    if (c.message.empty()) continue;
    if (c.wholeMessage) {
      EXPECT_EQ(a.json, error(c.message)) << c.name;
    } else {
      EXPECT_TRUE(str(a.json, "error").starts_with(c.message)) << c.name << ": " << a.body;
    }
  }
  // One check after the loop covers the whole table: no refused request, the phone's cancel
  // included, reached a sign-in.
  EXPECT_TRUE(missing.calls.empty());
}

TEST(SignInRoutes, WithoutTheComponentsTheRowsAnswer501) {
  Routes rt;
  std::string admin = rt.admin();
  for (const char* path : {"/api/claude-login", "/api/codex-login"}) {
    Answer a = rt.call("GET", path, {.token = admin});
    EXPECT_EQ(a.status, 501) << path;
  }
}

TEST(ProgramCheckRoute, StartsAPassUnlessOneRunsForTheAdminOnly) {
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  // Before a component is placed, the admin gets 501. The same request succeeds after `rewire()`.
  EXPECT_EQ(rt.call("POST", "/api/programs/check", {.token = admin}).status, 501);

  // `placed.programs` takes ownership; the plain pointer is kept to read the count at the end and
  // is valid as long as the component stays placed.
  auto* upkeep = new fakes::FakeUpkeep();
  rt.placed.programs.reset(upkeep);
  rt.rewire();
  // Sent before the first pass, so a start caused by the phone would turn the admin's first answer
  // into `false`.
  EXPECT_EQ(rt.call("POST", "/api/programs/check", {.token = phone}).status, 403);
  Answer first = rt.call("POST", "/api/programs/check", {.token = admin});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"started":true})");
  // The first pass still counts as running, so this request is answered 200 with `false` instead
  // of an error, and the count stays at 1.
  Answer second = rt.call("POST", "/api/programs/check", {.token = admin});
  EXPECT_EQ(second.body, R"({"started":false})");
  EXPECT_EQ(upkeep->started, 1);
}

}  // namespace
}  // namespace brevant
