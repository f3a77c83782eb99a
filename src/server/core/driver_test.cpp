#include "server/core/driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/core/accounts.h"
#include "server/core/app.h"
#include "server/core/catalog.h"
#include "server/core/drivers.h"
#include "support/app_support.h"
#include "support/driver_abilities.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

// A driver with the five required operations and none of the optional abilities.
class BareDriver : public Driver {
 public:
  Capabilities capabilities() const override { return {}; }
  Result<> Approve(Locked&, const Value&, const std::string&, bool, const Value&) override {
    return {};
  }
  Result<> Create(Locked&, const Value&, const Value&) override { return {}; }
  Result<> Rewind(Locked&, const Value&, int64_t) override { return {}; }
  Result<> Send(Locked&, const Value&, const std::string&, const Authorize&, const Array&,
                const Value&, const std::string&) override {
    return {};
  }
  Result<> Stop(Locked&, const Value&) override { return {}; }
};

struct Bench {
  Bench() {
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = dir.file("claude");
    cfg.CodexPath = dir.file("codex");
    cfg.KeepProgramsCurrent = false;
    testing::writeText(cfg.ClaudePath, "");
    testing::writeText(cfg.CodexPath, "");
    app = testing::makeApp(cfg);
    app->drivers().add(Provider::Claude, std::make_unique<BareDriver>());
    app->drivers().add(Provider::Codex, std::make_unique<BareDriver>());
  }
  testing::TempDir dir;
  std::unique_ptr<App> app;
};

// What core's callers make of a driver that lacks an ability: the catalog and the Codex
// account view answer "not available" (and nothing failed is kept), and the registry hands
// out none of the optional abilities.
TEST(Driver, WithoutAnAbilityTheCallersAnswerNotAvailable) {
  Bench b;
  Locked lock = b.app->lock();

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = catalog(*b.app, lock, "codex");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, kNotAvailable);
    EXPECT_EQ(got.error().Kind, ErrorKind::NotSupported);
    EXPECT_FALSE(b.app->catalogs().contains("codex")) << "a failed fetch is not kept";
  }

  refreshCodexAccount(*b.app, lock);
  EXPECT_EQ(stringify(b.app->accounts().get("codex")),
            R"({"connected":false,"error":")" + std::string(kNotAvailable) + "\"}");

  for (Provider p : kProviders) {
    EXPECT_EQ(b.app->drivers().ability<Steering>(p), nullptr);
    EXPECT_EQ(b.app->drivers().ability<SharedAgentServer>(p), nullptr);
    EXPECT_EQ(b.app->drivers().ability<AgentSignIn>(p), nullptr);
  }
}

// A driver that implements steering, with the capability on or off.
class SteeringDriver : public BareDriver, public Steering {
 public:
  explicit SteeringDriver(bool steer) : steer_(steer) {}
  Capabilities capabilities() const override { return {.steer = steer_}; }
  Steering* steering() override { return this; }
  Result<> Steer(Locked&, const Value&, const std::string&, const Authorize&, const Array&,
                 const Value&, const std::string&) override {
    return {};
  }

 private:
  bool steer_;
};

// An ability is handed out only where the driver's capabilities name it; a conversation
// whose provider has no driver is handed Claude's, as are unknown providers.
TEST(Drivers, AnAbilityIsHandedOutWhereTheCapabilityNamesIt) {
  Drivers drivers;
  drivers.add(Provider::Claude, std::make_unique<SteeringDriver>(true));
  drivers.add(Provider::Codex, std::make_unique<SteeringDriver>(false));
  EXPECT_NE(drivers.ability<Steering>(Provider::Claude), nullptr);
  EXPECT_EQ(drivers.ability<Steering>(Provider::Codex), nullptr);
  EXPECT_EQ(drivers.ability<FolderMover>(Provider::Claude), nullptr);

  struct Case {
    const char* provider;  // nullptr: none
    Provider driver;
  };
  for (const Case& c : std::vector<Case>{{nullptr, Provider::Claude},
                                         {"claude", Provider::Claude},
                                         {"codex", Provider::Codex},
                                         {"Codex", Provider::Claude}}) {
    Value conversation = Value::object();
    if (c.provider) conversation.set("provider", c.provider);
    EXPECT_EQ(drivers.of(conversation), drivers.get(c.driver)) << stringify(conversation);
  }
  auto codex = drivers.take(Provider::Codex);
  EXPECT_EQ(drivers.of(Value::object({{"provider", "codex"}})), drivers.get(Provider::Claude))
      << "a provider without a driver is handed Claude's";
  EXPECT_TRUE(drivers.capabilities(Provider::Codex).steer)
      << "without a driver, the agent's own capabilities answer";
}

// The test drivers claim only abilities they hand out: the scripted fake under either agent's
// name, steering or not, and the drivers above.
TEST(Drivers, TheTestDriversCapabilitiesAndAccessorsAgree) {
  fakes::CallLog log;
  for (Provider p : kProviders) {
    for (bool steers : {true, false}) {
      fakes::FakeDriver fake(log, std::string(providerName(p)));
      fake.steers = steers;
      EXPECT_EQ(testing::abilityMismatches(fake, testing::AbilityMatch::Named),
                std::vector<std::string>{})
          << providerName(p) << (steers ? " steering" : " not steering");
    }
  }
  BareDriver bare;
  EXPECT_EQ(testing::abilityMismatches(bare), std::vector<std::string>{});
  SteeringDriver steering(true);
  EXPECT_EQ(testing::abilityMismatches(steering), std::vector<std::string>{});
}

}  // namespace
}  // namespace brevant
