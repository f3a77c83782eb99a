#include "server/core/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using Fixture = fakes::ProgramsApp;

// The message of a missing program: the agent, then what to install and the setting that
// points at it. The configured path is never named: by default nobody chose it.
std::string missingMessage(const char* name, const char* program, const char* setting) {
  return name + std::string(kProgramNotInstalled) +
         strprintf(kInstallProgramFormat, program, setting);
}

TEST(ProgramMissing, NamesTheProgramToInstallAndTheSettingThatPointsAtIt) {
  struct Case {
    const char* agent;
    bool present;
    bool upkeep;
    std::string message;  // empty: no problem
  } cases[] = {
      {"claude", true, false, ""},
      {"codex", true, true, ""},
      {"claude", false, false, missingMessage("Claude", "claude", "BREVANT_CLAUDE_PATH")},
      {"codex", false, false, missingMessage("Codex", "codex", "BREVANT_CODEX_PATH")},
      {"Codex", false, false, missingMessage("Claude", "claude", "BREVANT_CLAUDE_PATH")},
      // Nothing installs a missing program, whatever the upkeep setting says.
      {"claude", false, true, missingMessage("Claude", "claude", "BREVANT_CLAUDE_PATH")},
      {"codex", false, true, missingMessage("Codex", "codex", "BREVANT_CODEX_PATH")},
  };
  for (const auto& c : cases) {
    Fixture f(c.upkeep);
    if (c.present) {
      testing::writeText(f.app->cfg().ClaudePath, "");
      testing::writeText(f.app->cfg().CodexPath, "");
    }
    Locked lock = f.app->lock();
    auto got = programMissing(*f.app, lock, c.agent);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.agent;
    } else {
      ASSERT_FALSE(got) << c.agent;
      EXPECT_EQ(got.error().Message, c.message);
      EXPECT_EQ(got.error().Message.find(f.dir.path()), std::string::npos);
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
      EXPECT_EQ(got.error().Code, kProgramMissing);
    }
  }
}

TEST(ProgramMissing, WithTheUpkeepOnAPassIsStartedAtMostEveryFiveMinutes) {
  ManualClock manual(fromMillis(1'800'000'000'000));
  ScopedClock scoped(manual);
  fakes::FakeUpkeep upkeepKept;
  fakes::FakeUpkeep* upkeep = &upkeepKept;
  Fixture f(/*upkeep=*/true);
  f.keptBy(upkeepKept);
  Locked lock = f.app->lock();
  auto missing = [&](const char* agent) {
    auto got = programMissing(*f.app, lock, agent);
    return got ? std::string() : got.error().Message;
  };

  EXPECT_EQ(missing("claude"), "Claude" + std::string(kProgramBeingInstalled));
  EXPECT_EQ(upkeep->started, 1);
  upkeep->runningNow = false;  // the pass ended without installing anything
  // The next Claude account refresh 30 s later starts none.
  manual.advance(30s);
  EXPECT_EQ(missing("codex"), "Codex" + std::string(kProgramBeingInstalled));
  EXPECT_EQ(upkeep->started, 1);
  manual.advance(270s);
  EXPECT_EQ(missing("claude"), "Claude" + std::string(kProgramBeingInstalled));
  EXPECT_EQ(upkeep->started, 1) << "exactly 5 minutes is not more than 5 minutes";
  // Past 5 minutes but a pass is running: none is started and the time stays.
  upkeep->runningNow = true;
  manual.advance(1s);
  (void)missing("claude");
  EXPECT_EQ(upkeep->started, 1);
  upkeep->runningNow = false;
  (void)missing("claude");
  EXPECT_EQ(upkeep->started, 2);

  // The view tells the program is not installed, with the being-installed text.
  Value view = unusableAccount(programMissing(*f.app, lock, "claude").error());
  EXPECT_EQ(view.get("installed"), Value(false));
  // Present: nothing to say and nothing started.
  upkeep->runningNow = false;
  manual.advance(10min);
  testing::writeText(f.app->cfg().ClaudePath, "");
  EXPECT_EQ(missing("claude"), "");
  EXPECT_EQ(upkeep->started, 2);
}

TEST(UnusableAccount, OnlyAMissingProgramIsNotInstalled) {
  EXPECT_EQ(
      stringify(unusableAccount(Problem{ErrorKind::Invalid, "gone", std::string(kProgramMissing)})),
      R"({"connected":false,"error":"gone","installed":false})");
  EXPECT_EQ(stringify(unusableAccount(
                Problem{ErrorKind::Invalid, "signed out", "CLAUDE_LOGIN_REQUIRED"})),
            R"({"connected":false,"error":"signed out"})");
}

TEST(CodexAccount, AMissingProgramIsStoredAsNotInstalledWithoutStartingAnything) {
  Fixture f;
  Locked lock = f.app->lock();
  refreshCodexAccount(*f.app, lock);
  Value view = f.app->accounts().get("codex");
  EXPECT_EQ(view.get("installed"), Value(false));
  EXPECT_EQ(str(view, "error"), missingMessage("Codex", "codex", "BREVANT_CODEX_PATH"));
}

}  // namespace
}  // namespace brevant
