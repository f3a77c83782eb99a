#include "server/core/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/app.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using Fixture = fakes::ProgramsApp;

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
  }
}

}  // namespace
}  // namespace brevant
