#include "server/core/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/app.h"
#include "server/core/fake_components.h"
#include "server/core/test_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class Skills : public SkillCatalog {
 public:
  Result<Value> Read(Locked&, const Value&, bool) override { return Value::array(); }
  void Clear(Locked&) override { ++clears; }
  int clears = 0;
};

struct Fixture {
  explicit Fixture(bool upkeep, std::string claude = {}, std::string codex = {}) {
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = claude.empty() ? dir.file("claude") : claude;
    cfg.CodexPath = codex.empty() ? dir.file("codex") : codex;
    cfg.KeepProgramsCurrent = upkeep;
    app = testing::makeApp(cfg);
    auto owned = std::make_unique<Skills>();
    skills = owned.get();
    app->skills = std::move(owned);
    app->startUpkeepCheck = [this] { ++checks; };
  }
  std::string claudeView() {
    Locked lock = app->lock();
    return stringify(app->accounts.get("claude"));
  }

  TempDir dir;
  std::unique_ptr<App> app;
  Skills* skills = nullptr;
  int checks = 0;
};

TEST(ProgramMissing, SaysWhichProgramIsMissingAndWhetherItIsBeingInstalled) {
  struct Case {
    const char* agent;
    bool present;
    bool upkeep;
    std::string message;  // empty: no problem
  } cases[] = {
      {"claude", true, false, ""},
      {"codex", true, true, ""},
      {"claude", false, false, "Claude" + std::string(kProgramNotInstalled)},
      {"codex", false, false, "Codex" + std::string(kProgramNotInstalled)},
      {"Codex", false, false, "Claude" + std::string(kProgramNotInstalled)},
      {"claude", false, true, "Claude" + std::string(kProgramInstalling)},
      {"codex", false, true, "Codex" + std::string(kProgramInstalling)},
  };
  for (const auto& c : cases) {
    Fixture f(c.upkeep);
    if (c.present) {
      testing::writeText(f.app->cfg.ClaudePath, "");
      testing::writeText(f.app->cfg.CodexPath, "");
    }
    Locked lock = f.app->lock();
    auto got = programMissing(*f.app, lock, c.agent);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.agent;
    } else {
      ASSERT_FALSE(got) << c.agent;
      EXPECT_EQ(got.error().Message, c.message);
      EXPECT_EQ(statusOf(got.error()), 400);
    }
    EXPECT_EQ(f.checks, c.upkeep && !c.present ? 1 : 0) << c.agent;
  }
}

TEST(ProgramMissing, StartsAnUpkeepCheckAtMostEveryFiveMinutes) {
  ManualClock manual(fromMillis(1'800'000'000'000));
  ScopedClock scoped(manual);
  Fixture f(true);
  bool running = false;
  f.app->upkeepRunning = [&](Locked&) { return running; };
  auto ask = [&] {
    Locked lock = f.app->lock();
    (void)programMissing(*f.app, lock, "claude");
  };
  ask();
  EXPECT_EQ(f.checks, 1);
  manual.advance(30s);
  ask();
  EXPECT_EQ(f.checks, 1) << "the next refresh 30 s later starts none";
  manual.advance(270s);
  ask();
  EXPECT_EQ(f.checks, 1) << "exactly 300 s is not more than 300 s";
  running = true;
  manual.advance(1s);
  ask();
  EXPECT_EQ(f.checks, 1) << "none while a check runs";
  running = false;
  ask();
  EXPECT_EQ(f.checks, 2);
}

}  // namespace
}  // namespace brevant
