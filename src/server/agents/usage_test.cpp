/*
 * Checks the usage meters at two levels. The conversion functions are fed fixed JSON, and their
 * output is compared as text or through `labels`, which flattens buckets into one short line. The
 * `SubscriptionUsage` tests then call `Read` against a fake agent, counting runs for Claude to see
 * whether a reading was shared, cached or repeated, and checking the sign-in rule for Codex.
 */
#include "server/agents/usage.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/agents/claude_control.h"
#include "server/agents/codex_test_support.h"
#include "server/agents/control_test_support.h"

namespace brevant {
namespace {

TEST(UsageWindow, PercentLeftAndResetTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value used, reset;
    Value remaining, resetsAt;
  };
  // The two values around 253402300800 pin the upper bound as exclusive: in milliseconds it equals
  // the limit and gives null, while one second less still gives a time. 1e300 stays finite after
  // the multiplication by 1000, so it is that bound, not the finite check, that rejects it.
  const Case cases[] = {
      {"a half tenth goes away from zero", 37.25, Value(), 62.8, Value()},
      {"over 100 leaves nothing", 120, Value(), 0, Value()},
      {"below 0 leaves everything", -5, Value(), 100, Value()},
      {"no percentage", Value(), Value(), Value(), Value()},
      {"a non-finite percentage", nan, Value(), Value(), Value()},
      {"Unix seconds", 50, 1700000000, 50, "2023-11-14T22:13:20.000Z"},
      {"a text with an offset becomes UTC", 50, "2026-12-14T20:00:00.5+09:00", 50,
       "2026-12-14T11:00:00.500Z"},
      {"zero is no time", 50, 0, 50, Value()},
      {"NaN is no time", 50, nan, 50, Value()},
      {"infinity is no time", 50, inf, 50, Value()},
      {"a huge number is no time", 50, 1e300, 50, Value()},
      {"the year 10000 is no time", 50, 253402300800.0, 50, Value()},
      {"the last second before it is", 50, 253402300799.0, 50, "9999-12-31T23:59:59.000Z"},
      {"an unreadable text", 50, "soon", 50, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value w = usageWindow("primary", "5시간", c.used, c.reset);
    // Comparing the texts keeps null apart from 0, so an unknown percentage cannot pass for a
    // used-up window.
    EXPECT_EQ(stringify(w), stringify(Value::object({{"id", "primary"},
                                                     {"label", "5시간"},
                                                     {"remainingPercent", c.remaining},
                                                     {"resetsAt", c.resetsAt}})));
  }
}

// The labels of the buckets' windows, "bucket id/label: window label, ...".
std::string labels(const Value& buckets) {
  // Each bucket ends in a semicolon, so no buckets at all give an empty text, which is what the
  // cases without usable data expect.
  std::string out;
  for (const Value& b : buckets.asArray()) {
    out += str(b, "id") + "/" + str(b, "label") + ":";
    for (const Value& w : b.get("windows").asArray()) out += " " + str(w, "label");
    out += ";";
  }
  return out;
}

TEST(CodexUsage, LimitsInKeyOrderWithWindowLabels) {
  struct Case {
    const char* name;
    const char* result;
    const char* want;
  };
  // In the last case "a" comes before "b" although the JSON lists "b" first, "c" disappears for
  // want of windows and "d" because it is no object. The zero duration and the empty `secondary`
  // both fall back to the general limit label.
  const Case cases[] = {
      {"durations",
       R"({"rateLimits":{"primary":{"windowDurationMins":90},"secondary":{"windowDurationMins":1440}}})",
       "0/Codex: 90분 24시간;"},
      {"five hours and a week",
       R"({"rateLimits":{"limitId":"codex","primary":{"windowDurationMins":300},)"
       R"("secondary":{"windowDurationMins":10080}}})",
       "codex/Codex: 5시간 주간;"},
      {"two hours, zero and no duration",
       R"({"rateLimitsByLimitId":{"b":{"limitId":"b","primary":{"windowDurationMins":120}},)"
       R"("a":{"limitId":"a","limitName":"Alpha","primary":{"windowDurationMins":0},)"
       R"("secondary":{}},"c":{"limitId":"c"},"d":7}})",
       "a/Alpha: 사용 한도 사용 한도;b/b: 2시간;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(codexUsage(parseObj(c.result))), c.want);
  }
}

TEST(ClaudeUsage, RowsAndMembersBecomeOneBucket) {
  struct Case {
    const char* name;
    const char* usage;
    const char* want;
  };
  // The rows case walks through the label rules in turn, ending with an empty row and a bare
  // number, which both keep a window under the general label. The members case lists its keys out
  // of order to show that the output order is fixed and that "other" is ignored.
  const Case cases[] = {
      {"not available", R"({"available":false,"limits":{"five_hour":{"utilization":1}}})", ""},
      {"rows",
       R"({"available":true,"limits":{"limits":[{"kind":"session"},{"kind":"weekly_all"},)"
       R"({"group":"weekly","scope":{"model":{"display_name":"Opus"}}},{"group":"weekly"},)"
       R"({"scope":{"model":{"display_name":"Opus"},"surface":{"display_name":"Web"}}},{},3]}})",
       "claude/Claude: 5시간 주간 주간 · Opus 주간 · 별도 한도 Opus · Web 사용 한도 사용 한도;"},
      {"members",
       R"({"available":true,"limits":{"seven_day_sonnet":{},"five_hour":{},"seven_day_opus":{},)"
       R"("seven_day":{},"other":{}}})",
       "claude/Claude: 5시간 주간 주간 · Opus 주간 · Sonnet;"},
      {"nothing usable", R"({"available":true,"limits":{"unknown":{}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(claudeUsage(parseObj(c.usage))), c.want);
  }
}

// ---- against the fake agent ----

using testing::ControlFake;

// Builds the meters with the real Claude reader on top of the fake. The lambda refers to the fake,
// which therefore has to be declared first and outlive this object.
struct Meters {
  explicit Meters(ControlFake& f)
      : fake(f), usage(newSubscriptionUsage(*f.app, *f.codex, [&f](Locked& lock) {
          return readClaudeUsage(*f.app, lock);
        })) {}
  Result<Value> read(const std::string& provider) {
    // Taken anew for each call, so two threads can overlap in `Read` once the first releases the
    // lock to wait for the agent.
    Locked lock = fake.app->lock();
    return usage->Read(lock, provider);
  }
  ControlFake& fake;
  std::unique_ptr<SubscriptionUsage> usage;
};

TEST(SubscriptionUsage, TogetherOneRunThenTheCache) {
  ControlFake fake;
  Meters meters(fake);
  // Each thread writes its own result, and both are read only after the joins.
  Result<Value> first, second;
  std::thread a([&] { first = meters.read("claude"); });
  ASSERT_TRUE(fake.awaitRuns(1));  // held at the gate
  // Started while the first reading is held; it either waits for that reading or, if scheduled
  // late, finds it in the cache. Both ways leave the run count at one.
  std::thread b([&] { second = meters.read("claude"); });
  fake.openGate();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_EQ(stringify(*first), stringify(*second));
  EXPECT_EQ(labels(first->get("buckets")), "claude/Claude: 5시간 주간;");
  EXPECT_EQ(str(*first, "provider"), "claude");
  EXPECT_EQ(stringify(first->get("buckets").at(0).get("windows").at(0)),
            R"({"id":"five_hour","label":"5시간","remainingPercent":62.8,)"
            R"("resetsAt":"2026-12-14T11:00:00.000Z"})");

  auto third = meters.read("claude");
  ASSERT_TRUE(third);
  // The text includes `checkedAt`, so equality also shows that the stored reading came back with
  // its original time.
  EXPECT_EQ(stringify(*third), stringify(*first));
  EXPECT_EQ(fake.runs(), 1u);
}

TEST(SubscriptionUsage, AFailureIsReadAgain) {
  ControlFake fake(R"({"get_usage":{"do":"error","error":"no usage"}})");
  fake.open();
  Meters meters(fake);
  auto first = meters.read("claude");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message, kClaudeUsageFailed);
  EXPECT_FALSE(meters.read("claude"));
  // The second call reached the agent again, so the failed reading was neither cached nor left
  // registered as running.
  EXPECT_EQ(fake.runs(), 2u);
}

TEST(SubscriptionUsage, AnUnknownAgentIsRefused) {
  ControlFake fake;
  Meters meters(fake);
  // The provider is refused inside the fetch, before either agent is asked.
  auto read = meters.read("other");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Kind, ErrorKind::Invalid);
  EXPECT_EQ(read.error().Message, kUsageChooseAgent);
}

TEST(SubscriptionUsage, CodexNeedsASubscriptionSignIn) {
  struct Case {
    const char* name;
    const char* state;
    std::string want;  // the buckets, or the error text
  };
  // The limit has no `limitId`, so its id is its position "0" and its label "Codex"; 10 percent
  // used leaves 90, and the absent reset time becomes null.
  const Case cases[] = {
      {"a subscription",
       R"({"rateLimits":{"rateLimits":{"primary":{"windowDurationMins":300,"usedPercent":10}}}})",
       R"([{"id":"0","label":"Codex","windows":[{"id":"primary","label":"5시간",)"
       R"("remainingPercent":90,"resetsAt":null}]}])"},
      {"an API key", R"({"subscription":false})", std::string(kUsageCodexSignIn)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codextest::Harness h({}, c.state);
    // The Claude reader can be null here because a Codex request does not touch it.
    auto usage = newSubscriptionUsage(*h.app, *h.codex, nullptr);
    Locked lock = h.app->lock();
    auto read = usage->Read(lock, "codex");
    // One text stands for either outcome, the buckets on success or the message on failure, so
    // both cases share the same check.
    EXPECT_EQ(read ? stringify(read->get("buckets")) : read.error().Message, c.want);
  }
}

}  // namespace
}  // namespace brevant
