/*
 * Checks the web push routes over the route harness, with a recording component in place of real
 * sending. Requests pass from the harness to the routes, which ask the component for its public
 * key and for test messages; the tests then compare the answers, the recorded endpoints and the
 * saved state file. A component put into placed takes effect through rewire, so that call comes
 * before the requests meant to reach it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/api/route_harness.h"
#include "server/api/routes.h"
#include "server/remote/texts.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::routes::Answer;
using testing::routes::Routes;

Value error(std::string_view message) { return Value::object({{"error", message}}); }

// Web push as the routes see it: a key (empty: push is off) and the test messages asked for.
class RecordingPush : public Push {
 public:
  explicit RecordingPush(std::string key) : key_(std::move(key)) {}
  std::string PublicKey(Locked&) const override { return key_; }
  void SendTest(Locked&, const Value& subscription) override {
    tests.push_back(str(subscription, "endpoint"));
  }
  void Observe(Locked&, const Array&, const Array&) override {}
  void Close(Locked&) override {}
  std::vector<std::string> tests;

 private:
  std::string key_;
};

constexpr std::string_view kPoint =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

// confirm goes into the JSON unquoted, so the caller picks its type: true gives a boolean,
// "\"true\"" gives a string. The key p256dh gets a trailing "=" and auth does not, so a changed
// text would show in the saved record.
std::string subscribeBody(const std::string& endpoint, const std::string& confirm) {
  return R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + std::string(kPoint) +
         R"(=","auth":")" + std::string(kAuth) + R"("},"confirm":)" + confirm + "}";
}

// The refusals differ by cause: 501 when there is no push component, 400 when its key is empty,
// and 401 when the request carries no token.
TEST(PushRoutes, WithoutTheComponentOrItsKeyPushIsRefused) {
  Routes rt;
  std::string phone = rt.phone(rt.admin());
  std::string valid = subscribeBody("https://push.example/a", "true");
  EXPECT_EQ(rt.call("GET", "/api/push/key", {.token = phone}).status, 501);
  EXPECT_EQ(rt.call("POST", "/api/push/subscribe", {.token = phone, .body = valid}).status, 501);
  // The body is checked first.
  Answer bad = rt.call("POST", "/api/push/subscribe",
                       {.token = phone, .body = subscribeBody("http://push.example/a", "true")});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json, error(kPushBadEndpoint));

  rt.placed.push = std::make_unique<RecordingPush>("");
  rt.rewire();
  for (Answer a : {rt.call("GET", "/api/push/key", {.token = phone}),
                   rt.call("POST", "/api/push/subscribe", {.token = phone, .body = valid})}) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json, error(kPushUnavailable));
  }
  EXPECT_EQ(rt.call("GET", "/api/push/key", {}).status, 401);
}

TEST(PushRoutes, ASubscriptionIsStoredAtOnceAndConfirmedOncePerEndpoint) {
  Routes rt;
  auto owned = std::make_unique<RecordingPush>("the-public-key");
  // Taken before the move, which hands over ownership but leaves the object in place, so the
  // reference stays valid while rt.placed holds it.
  RecordingPush& push = *owned;
  rt.placed.push = std::move(owned);
  rt.rewire();
  std::string admin = rt.admin();
  std::string phone = rt.phone(admin);

  EXPECT_EQ(rt.call("GET", "/api/push/key", {.token = phone}).json,
            Value::object({{"key", "the-public-key"}}));

  // The steps share one phone and build on each other. Repeating endpoint a adds no test message,
  // nor does confirm as false or as a string; only d, new and confirmed with a real true, adds the
  // second.
  struct Step {
    std::string endpoint, confirm;
    std::vector<std::string> tests;  // the test messages asked for so far
  } steps[] = {
      {"https://push.example/a", "true", {"https://push.example/a"}},
      {"https://push.example/a", "true", {"https://push.example/a"}},
      {"https://push.example/b", "false", {"https://push.example/a"}},
      {"https://push.example/c", "\"true\"", {"https://push.example/a"}},
      {"https://push.example/d", "true", {"https://push.example/a", "https://push.example/d"}},
  };
  for (const Step& s : steps) {
    Answer a = rt.call("POST", "/api/push/subscribe",
                       {.token = phone, .body = subscribeBody(s.endpoint, s.confirm)});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json, okTrue());
    EXPECT_EQ(push.tests, s.tests) << s.endpoint << " " << s.confirm;
    // Saved at once, the texts as sent.
    Value saved = testing::json(testing::readText(rt.dir.file("data/state.json")));
    // Index 1 is the phone, since the admin device was made first. Each step replaces its one push
    // record.
    Value record = obj(arr(saved, "devices").at(1), "push");
    EXPECT_EQ(record, Value::object({{"endpoint", s.endpoint},
                                     {"p256dh", std::string(kPoint) + "="},
                                     {"auth", std::string(kAuth)}}));
  }
  Value devices = rt.call("GET", "/api/devices", {.token = admin}).json;
  // The device list tells that notifications are on but leaves out the endpoint and keys.
  EXPECT_TRUE(boolean(devices.at(1), "notifications"));
  EXPECT_FALSE(devices.at(1).contains("push"));
}

}  // namespace
}  // namespace brevant
