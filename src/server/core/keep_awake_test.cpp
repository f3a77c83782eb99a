#include "server/core/keep_awake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using testing::TempDir;

// Counts into the test's own variable, because `apply` destroys the hold right after releasing it
// and a count kept inside would go with it.
struct Hold : platform::WakeHold {
  explicit Hold(int& released) : released_(released) {}
  void release() override { ++released_; }
  int& released_;
};

TEST(KeepAwake, HeldWhileWantedRetriedAfterARefusalAndReleasedWhenStopping) {
  TempDir dir;
  std::vector<std::string> lines;
  Config cfg = testing::appConfig(dir);
  cfg.KeepAwake = true;
  cfg.Log = std::make_shared<Logger>([&](std::string_view line) { lines.emplace_back(line); });
  auto made = newApp(cfg);
  ASSERT_TRUE(made) << made.error().Message;
  App& app = **made;
  int asked = 0, released = 0;
  bool refuse = true;
  KeepAwake keepAwake(app, [&]() -> Result<std::unique_ptr<platform::WakeHold>> {
    ++asked;
    if (refuse) return fail("no logind");
    return std::make_unique<Hold>(released);
  });
  // Declared after `made`, so it is destroyed first and the mutex is unlocked before the
  // application goes away.
  Locked lock = app.lock();
  keepAwake.apply(lock);
  EXPECT_FALSE(keepAwake.held(lock));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("잠자기 막기: no logind\n")) << lines[0];

  refuse = false;
  keepAwake.apply(lock);
  EXPECT_TRUE(keepAwake.held(lock)) << "a refused hold is tried again at the next call";
  keepAwake.apply(lock);
  // The first call was refused and the second granted; the third finds `awake_` set and does not
  // ask.
  EXPECT_EQ(asked, 2) << "a hold kept is not made again";

  // The setting and the preference stay on, so stopping alone must end the hold.
  AppTestAccess::stopping(app) = true;
  keepAwake.apply(lock);
  EXPECT_FALSE(keepAwake.held(lock));
  EXPECT_EQ(released, 1);
}

TEST(KeepAwake, AHoldThePCCannotOfferIsToldOnceInOnePlainLine) {
  TempDir dir;
  std::vector<std::string> lines;
  Config cfg = testing::appConfig(dir);
  cfg.KeepAwake = true;
  cfg.Log = std::make_shared<Logger>([&](std::string_view line) { lines.emplace_back(line); });
  auto app = testing::makeApp(cfg);
  ASSERT_TRUE(app);
  int asked = 0;
  KeepAwake keepAwake(*app, [&]() -> Result<std::unique_ptr<platform::WakeHold>> {
    ++asked;
    // `apply` chooses its branch by the last argument, the code; the message here must not reach
    // the log.
    return fail(ErrorKind::Invalid, "systemd-inhibit: Failed to connect to bus",
                std::string(platform::kHoldUnavailable));
  });
  Locked lock = app->lock();
  keepAwake.apply(lock);
  keepAwake.apply(lock);
  EXPECT_EQ(asked, 2) << "still tried at every call";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(std::string(platform::kKeepAwakeUnavailable) + "\n")) << lines[0];
  EXPECT_FALSE(keepAwake.held(lock));
}

TEST(KeepAwake, NotWantedWhenNotConfiguredOrTurnedOff) {
  TempDir dir;
  // With false the setting alone rules a hold out; with true only the stored preference does. Each
  // pass has its own data directory, so nothing stored carries over.
  for (bool configured : {false, true}) {
    Config cfg;
    cfg.DataDir = dir.file(configured ? "on" : "off");
    cfg.Root = dir.path();
    cfg.KeepAwake = configured;
    auto made = newApp(cfg);
    ASSERT_TRUE(made) << made.error().Message;
    App& app = **made;
    int asked = 0;
    KeepAwake keepAwake(app, [&]() -> Result<std::unique_ptr<platform::WakeHold>> {
      ++asked;
      return fail("unexpected");
    });
    Locked lock = app.lock();
    if (configured) app.store().Data.set("preferences", Value::object({{"keepAwake", false}}));
    keepAwake.apply(lock);
    EXPECT_EQ(asked, 0) << configured;
  }
}

}  // namespace
}  // namespace brevant
