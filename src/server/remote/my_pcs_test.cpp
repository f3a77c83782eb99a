// The PC being opened: admission requests through the tunnel, on an injected clock.
#include "server/remote/my_pcs.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/auth.h"
#include "server/remote/texts.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

// Each helper takes the application lock for one call and releases it, so a test that takes the
// lock itself must call no helper while holding it.
class Admission : public ::testing::Test {
 protected:
  Admission() : manual(fromMillis(1'800'000'000'000)) {
    app = testing::makeApp(testing::appConfig(dir));
    // Allowing a request adds a device to the store, which the token test reads back.
    app->setAuth(Auth::NewAuth(app->store(), 4317, ""));
    MyPCsOptions o;
    o.clock = &manual;
    pcs = std::make_unique<MyPCs>(*app, std::move(o));
  }
  ~Admission() override {
    // MyPCs keeps a reference to the App, so it has to go first.
    pcs.reset();
    app.reset();
  }

  // A request through the tunnel channel with that binding ("" for none), or a local one.
  static net::Request via(const std::string& binding, bool tunnel = true) {
    net::Request r;
    r.method = "POST";
    if (tunnel) r.ctx = fromTunnel(r.ctx);
    // Set for local requests too, so a test can show that a binding without the tunnel is not
    // enough.
    r.ctx.binding = binding;
    return r;
  }
  Result<Value> ask(const std::string& binding, bool tunnel = true) {
    Locked lock = app->lock();
    return pcs->RequestCreate(lock, via(binding, tunnel), "other pc");
  }
  Value status(const std::string& binding, const std::string& id) {
    Locked lock = app->lock();
    return pcs->RequestStatus(lock, via(binding), id);
  }
  Result<> answer(const std::string& id, bool allow) {
    Locked lock = app->lock();
    return pcs->RequestAnswer(lock, id, allow);
  }
  size_t waiting() {
    Locked lock = app->lock();
    return pcs->View(lock).get("requests").size();
  }

  testing::TempDir dir;
  // Declared before pcs, which holds a pointer to this clock.
  ManualClock manual;
  std::unique_ptr<App> app;
  std::unique_ptr<MyPCs> pcs;
};

TEST_F(Admission, OnlyATunnelChannelWithABindingMayAsk) {
  // Each pair lacks one condition: a binding without the tunnel, then the tunnel without a
  // binding.
  for (auto [binding, tunnel] : {std::pair{"chan", false}, std::pair{"", true}}) {
    auto r = ask(binding, tunnel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, ErrorKind::Forbidden);
    EXPECT_EQ(r.error().Message, kPCRequestLocalOnly);
  }
  auto made = ask("chan");
  ASSERT_TRUE(made);
  EXPECT_EQ(str(*made, "id").size(), 16u);
  EXPECT_EQ(str(*made, "code").size(), 7u);
}

TEST_F(Admission, TheTokenGoesOnceAndOnlyToTheAskingChannel) {
  std::string id = str(*ask("chan-1"), "id");
  // The wrong channel hears the same answer as for an expired request, and its question leaves the
  // request waiting for the right one.
  EXPECT_EQ(str(status("chan-2", id), "state"), "expired");
  EXPECT_EQ(str(status("chan-1", id), "state"), "waiting");
  ASSERT_TRUE(answer(id, true));
  // This read hands out the token and uses the request up, so the next one finds it expired.
  Value first = status("chan-1", id);
  EXPECT_EQ(str(first, "state"), "allowed");
  EXPECT_FALSE(str(first, "token").empty());
  EXPECT_EQ(stringify(status("chan-1", id)), R"({"state":"expired"})");
  // The token is a computer device's.
  Locked lock = app->lock();
  bool computer = false;
  for (const Value& device : app->store().Devices)
    computer = computer || boolean(device, "computer");
  EXPECT_TRUE(computer);
}

// Two separate limits apply: three requests held at once, and ten made within 60 seconds.
TEST_F(Admission, HeldAndRecentRequestsAreBounded) {
  std::vector<std::pair<std::string, std::string>> held;  // id, binding
  auto make = [&](const std::string& binding) {
    auto made = ask(binding);
    if (made) held.emplace_back(str(*made, "id"), binding);
    return made;
  };
  // Answered and read, a request makes room for the next.
  auto settle = [&] {
    ASSERT_TRUE(answer(held.front().first, false));
    EXPECT_EQ(str(status(held.front().second, held.front().first), "state"), "refused");
    held.erase(held.begin());
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(make("c" + std::to_string(i)));
  auto fourth = ask("c3");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Kind, ErrorKind::TooMany);
  EXPECT_EQ(fourth.error().Message, kPCTooManyRequests);
  // Seven more make ten in all, the first four at 0 s and the last at 6 s, with the clock ending
  // at 7 s.
  for (int made = 3; made < 10; ++made) {
    settle();
    ASSERT_TRUE(make("c" + std::to_string(made))) << made;
    manual.advance(1s);
  }
  // Ten were made within 60 s: refused although one is free.
  settle();
  // Only two are held here, so the refusal can come only from the count of recent requests.
  EXPECT_EQ(ask("late").error().Kind, ErrorKind::TooMany);
  // At 67 s even the youngest of the ten is 61 s old, so none counts as recent.
  manual.advance(60s);
  EXPECT_TRUE(ask("late"));
}

TEST_F(Admission, ARequestExpiresAfter120Seconds) {
  std::string id = str(*ask("chan"), "id");
  // The limit is inclusive: at exactly 120 s the request still waits, at 121 s it is gone.
  manual.advance(120s);
  EXPECT_EQ(waiting(), 1u);
  manual.advance(1s);
  auto late = answer(id, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message, kPCRequestExpired);
  EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace brevant
