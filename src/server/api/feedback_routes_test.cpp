/*
 * Drives the feedback route from a phone's request to the document that reaches a fake account
 * server. Each test builds its own FeedbackRoutes, posts a JSON report and compares two things:
 * the answer the phone gets, and what the endpoint recorded. The cases cover the layout of the
 * forwarded document, limits on text, pictures and body size, the mapping of endpoint failures to
 * answers, and reading the logs without holding the application lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "server/api/route_harness.h"
#include "server/records/feedback.h"
#include "server/records/texts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/fake_account.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using namespace brevant::testing::routes;

Value error(std::string_view message) { return Value::object({{"error", message}}); }

// The feedback route against the fake account server's /feedback, as a phone sends it.
struct FeedbackRoutes {
  // The configuration callback reads timeout and account through this, so both must be initialised
  // before routes. The order of the member declarations decides that, not the order of this list.
  explicit FeedbackRoutes(std::chrono::milliseconds postLimit = 60s)
      : timeout(postLimit), account(tmp), routes([this](Config& cfg) {
          cfg.CompanyURL = account.address();
          cfg.CompanyCAFile = account.caFile();
          cfg.FeedbackTimeout = timeout;
        }) {
    phone = routes.phone(routes.admin());
    env.unset("BREVANT_FEEDBACK_URL");
  }
  Answer post(const std::string& body) {
    return routes.call("POST", "/api/feedback", {.token = phone, .body = body});
  }
  std::string dataFile(const std::string& name) { return routes.app->cfg().DataDir + "/" + name; }
  // The documents the endpoint received.
  std::vector<Value> received() {
    // The fake server records requests to other paths as well, so the list is filtered before a
    // test counts it.
    std::vector<Value> out;
    for (const Value& r : account.requests()) {
      if (str(r, "path") == "/feedback") out.push_back(r);
    }
    return out;
  }

  std::chrono::milliseconds timeout;
  testing::TempDir tmp;
  testing::EnvGuard env;
  testing::FakeAccountServer account;
  Routes routes;
  std::string phone;
};

// The text is escaped by stringify, but more is spliced in as it stands. It must therefore begin
// with a comma and hold whole JSON members: report("x", R"(,"includeInfo":true)") gives
// {"kind":"problem","text":"x","includeInfo":true}.
std::string report(const std::string& text, const std::string& more = "") {
  return R"({"kind":"problem","text":)" + stringify(Value(text)) + more + "}";
}

TEST(FeedbackRoute, PostsTheDocumentWithTheLogTails) {
  FeedbackRoutes f;
  ASSERT_TRUE(writeFile(f.dataFile("update.log"), "1 a\n2 b\n3 c\n4 d\n5 e\n"));
  std::string pictures = R"([{"type":"image/png","data":"AAA","name":"x"},)"
                         R"({"data":"BBB","type":"image/jpeg"},{"type":"t","data":"C"}])";
  Answer a = f.post(report("보고 😀", R"(,"contact":"  me@example  ","includeInfo":true,)"
                                     R"("appVersion":"0.2.36","pictures":)" +
                                         pictures));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, Value::object({{"ok", true}}));
  auto got = f.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "contentType"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the keys counts too. The contact arrives
  // without its outer spaces, and each picture is rebuilt as type then data, whatever order it
  // came in and without its extra name.
  std::string body = str(got[0], "body");
  EXPECT_TRUE(body.starts_with(R"({"contact":"me@example","info":")")) << body;
  EXPECT_NE(body.find(R"("kind":"problem","pictures":[{"type":"image/png","data":"AAA"},)"
                      R"({"type":"image/jpeg","data":"BBB"},{"type":"t","data":"C"}],)"
                      R"("text":"보고 😀"})"),
            std::string::npos)
      << body;
  std::string info = str(parseObj(body), "info");
  EXPECT_TRUE(info.starts_with(std::string(kFeedbackAppVersion) + "0.2.36\n")) << info;
  EXPECT_NE(info.find("PC " + systemName() + "\n" + std::string(kFeedbackPage) + "\n"),
            std::string::npos)
      << info;
  EXPECT_TRUE(info.ends_with("\n--- " + std::string(kFeedbackUpdateLogTitle) +
                             " ---\n1 a\n2 b\n3 c\n4 d\n5 e\n"))
      << info;
  // The test writes only update.log, so the block must have no heading for an error log.
  EXPECT_EQ(info.find(std::string(kFeedbackErrorLogTitle)), std::string::npos);

  // Without includeInfo the block is empty, and no pictures are null.
  EXPECT_EQ(f.post(report("x")).status, 200);
  ASSERT_EQ(f.received().size(), 2u);
  EXPECT_EQ(str(f.received()[1], "body"),
            R"({"contact":"","info":"","kind":"problem","pictures":null,"text":"x"})");
}

TEST(FeedbackRoute, RefusesWhatIsNoReport) {
  FeedbackRoutes f;
  // The limit counts UTF-16 units: 4998 letters plus an emoji of two units make exactly 5000. The
  // same text is 4999 code points and 5002 bytes, so counting code points would wrongly let the
  // 5001-unit case pass, and counting bytes would refuse this one.
  std::string units5000 = std::string(4998, 'a') + "😀";
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"5000 units with an emoji", report(units5000), 200},
      {"5001 units", report(units5000 + "a"), 400},
      {"a blank text", report("   "), 400},
      {"four pictures",
       report("x", R"(,"pictures":[{"type":"a","data":"1"},{"type":"a","data":"1"},)"
                   R"({"type":"a","data":"1"},{"type":"a","data":"1"}])"),
       400},
      {"three pictures",
       report("x", R"(,"pictures":[{"type":"a","data":"1"},)"
                   R"({"type":"a","data":"1"},{"type":"a","data":"1"}])"),
       200},
      {"kind bug", R"({"kind":"bug","text":"x"})", 400},
      {"no JSON", "{", 400},
  };
  size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = f.post(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.json, error(kFeedbackCheckInput));
    } else {
      ++posted;
    }
    // The running total shows that an accepted report is forwarded exactly once and a refused one
    // never leaves the server.
    EXPECT_EQ(f.received().size(), posted);
  }
}

TEST(FeedbackRoute, BodyUpTo24MiB) {
  FeedbackRoutes f;
  std::string small = report("x");
  // Trailing spaces are legal JSON whitespace, so the body reaches the limit to the byte while the
  // report stays valid. One more space is then refused for its size alone, and the endpoint still
  // has only the first report.
  std::string exact = small + std::string(kFeedbackBodyLimit - small.size(), ' ');
  EXPECT_EQ(f.post(exact).status, 200);
  Answer over = f.post(exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json, error(kFeedbackTooLarge));
  EXPECT_EQ(f.received().size(), 1u);
}

TEST(FeedbackRoute, EndpointAnswers) {
  struct Case {
    const char* fault;
    int status;
    std::string_view message;
  };
  // The endpoint's 429 is passed on as 429, while its 500 and a missing answer both become 502,
  // told apart only by their message.
  const Case cases[] = {
      {"", 200, ""},
      {"429", 429, kFeedbackTooOften},
      {"500", 502, kFeedbackRefused},
      {"hang", 502, kFeedbackNoConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The time-out is short only for the endpoint that never answers.
    FeedbackRoutes f(std::string_view(c.fault) == "hang" ? 1s : 60s);
    // An empty fault leaves the fake server answering normally, which is the 200 case.
    if (*c.fault) f.account.fault("/feedback", c.fault);
    Answer a = f.post(report("x"));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.json, error(c.message));
    }
  }
}

// The logs are read with the application lock released: a log that cannot be read yet (a
// FIFO without a writer) holds up this report only.
TEST(FeedbackRoute, ReadsTheLogsWithoutTheLock) {
  FeedbackRoutes f;
  std::string fifo = f.dataFile("update.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The post runs on its own thread because it cannot finish until this thread has opened, filled
  // and closed the FIFO.
  auto answer =
      std::async(std::launch::async, [&] { return f.post(report("x", R"(,"includeInfo":true)")); });
  // The report waits for a writer of the log once the route has opened it.
  int writer = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails while it has no reader. The first success
  // therefore proves that the route has the log open, and polling replaces a fixed delay.
  ASSERT_TRUE(testing::eventually(
      [&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      60s));
  // Must come before the write and close below: until then the route is still waiting for log
  // data, so a free mutex here shows that it waits without the lock.
  EXPECT_TRUE(testing::freeForOthers(AppTestAccess::mutex(*f.routes.app)));
  std::string lines = "1 running 0.2.36\n";
  // The line fits the pipe's buffer, so the write does not block. The close that follows gives the
  // reader its end of file, without which the answer would not come.
  EXPECT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(writer);
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(f.received().size(), 1u);
  EXPECT_NE(str(f.received()[0], "body").find("1 running 0.2.36"), std::string::npos);
}

}  // namespace
}  // namespace brevant
