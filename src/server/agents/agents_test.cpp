/*
 * Builds a real Claude and a real Codex driver on a test application and compares the abilities
 * each one reports with those it hands out.
 */
#include "server/agents/agents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/agents/claude.h"
#include "server/agents/codex.h"
#include "support/app_support.h"
#include "support/driver_abilities.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

// Each agent's driver hands out exactly the abilities its capabilities name.
TEST(AgentDrivers, CapabilitiesAndAccessorsAgree) {
  // Destruction runs in reverse order, so the drivers go before the attachments, application and
  // folder declared above them.
  testing::TempDir dir;
  std::unique_ptr<App> app = testing::makeApp(testing::appConfig(dir));
  ASSERT_TRUE(app);
  fakes::NoAttachments files;
  std::unique_ptr<Driver> claude = newClaude(*app, files);
  std::unique_ptr<Driver> codex = newCodex(*app);
  EXPECT_EQ(testing::abilityMismatches(*claude), std::vector<std::string>{});
  EXPECT_EQ(testing::abilityMismatches(*codex), std::vector<std::string>{});
}

}  // namespace
}  // namespace brevant
