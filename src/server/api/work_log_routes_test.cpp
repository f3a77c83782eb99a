// The work log's rows: the list for any paired device, the folder's opening for the admin
// device only, and the entry actions with the id taken from the decoded last path segment.
#include <gtest/gtest.h>

#include "server/api/route_harness.h"
#include "server/records/work_log.h"

namespace brevant {
namespace {

using testing::routes::Ask;
using testing::routes::Routes;

// Shows the order of the checks: a missing token gives 401 and a phone on the admin row gives 403,
// both although the log is absent. Only a request that passes them gets 501.
TEST(WorkLogRoutes, WithoutTheLogTheRowsAnswer501AfterTheirChecks) {
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  EXPECT_EQ(rt.call("GET", "/api/worklog").status, 401);
  EXPECT_EQ(rt.call("GET", "/api/worklog", {.token = phone}).status, 501);
  EXPECT_EQ(rt.call("POST", "/api/worklog/open", {.token = phone, .body = "{}"}).status, 403);
  EXPECT_EQ(rt.call("POST", "/api/worklog/x", {.token = phone, .body = "{}"}).status, 501);
}

TEST(WorkLogRoutes, ListAndActOnEntries) {
  Routes rt;
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);
  // The entry id ends in the local day of the run's end, so it is computed here; a fixed date
  // would fail in time zones where that moment falls on another day.
  std::string day = localDay("2026-03-05T03:00:20.000Z");
  std::string id = "c:" + day;
  {
    auto made = newWorkLog(*rt.app, rt.app->cfg().DataDir, {});
    ASSERT_TRUE(made);
    rt.placed.workLog = std::move(*made);
    rt.rewire();
    // The lock lives until the end of this block, so it is released before the first request is
    // sent.
    Locked lock = rt.app->lock();
    Value c = testing::json(R"({"id":"c","cwd":"/w/app","workRuns":[{"id":"r1",
        "startedAt":"2026-03-05T03:00:00.000Z","endedAt":"2026-03-05T03:00:20.000Z"}]})");
    ASSERT_TRUE(rt.placed.workLog->Observe(lock, {c}));
  }

  auto list = rt.call("GET", "/api/worklog", {.token = phone});
  EXPECT_EQ(list.status, 200);
  // The expected object leaves out the folder, which the answer does contain; that is checked on
  // its own below.
  EXPECT_TRUE(testing::holds(
      list.json, testing::json(R"({"teams":[],"entries":[{"id":")" + id + R"(","runs":1}]})")));
  EXPECT_EQ(str(list.json, "folder"), rt.app->cfg().DataDir + "/작업기록");

  EXPECT_EQ(rt.call("POST", "/api/worklog/open", {.token = phone, .body = "{}"}).status, 403);

  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string error;
  };
  // The cases share one log and run in order. The first reaches the entry through "%3A", the
  // encoded colon, and sets its summary; the later ones fail and must leave that summary in place,
  // which the sharing answer below confirms.
  const Case cases[] = {
      {"an edit through the encoded id", "/api/worklog/c%3A" + day, R"({"summary":"요약"})", 200,
       ""},
      {"an unknown id", "/api/worklog/nope", R"({"summary":"요약"})", 404,
       "작업 기록을 찾을 수 없습니다."},
      {"a blank summary", "/api/worklog/" + id, R"({"summary":" "})", 400,
       "입력 내용을 확인해 주세요."},
      {"a rewrite of a conversation the store lacks", "/api/worklog/" + id,
       R"({"action":"rewrite"})", 404, "대화를 찾을 수 없습니다."},
  };
  for (const Case& k : cases) {
    auto a = rt.call("POST", k.target, {.token = phone, .body = k.body});
    EXPECT_EQ(a.status, k.status) << k.name;
    if (k.status != 200) {
      EXPECT_EQ(str(a.json, "error"), k.error) << k.name;
    }
  }
  // Switching sharing off is stored inverted: "on":false comes back as "teamOff":true.
  auto shared = rt.call("POST", "/api/worklog/" + id,
                        {.token = phone, .body = R"({"action":"team-share","on":false})"});
  EXPECT_TRUE(testing::holds(
      shared.json, testing::json(R"({"teamOff":true,"summary":"요약","summaryEdited":true,"id":")" +
                                 id + "\"}")));
  // Taken only after the last request, because Close wants the lock held.
  Locked lock = rt.app->lock();
  rt.placed.workLog->Close(lock);
}

}  // namespace
}  // namespace brevant
