#include "server/core/driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/core/accounts.h"
#include "server/core/app.h"
#include "server/core/catalog.h"
#include "support/app_support.h"

namespace brevant {
namespace {

// A driver with the five required operations and none of the optional abilities.
class BareDriver : public Driver {
 public:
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
    app->claude = std::make_unique<BareDriver>();
    app->codex = std::make_unique<BareDriver>();
    app->providers = {{"claude", app->claude.get()}, {"codex", app->codex.get()}};
  }
  testing::TempDir dir;
  std::unique_ptr<App> app;
};

// What core's callers make of a driver that lacks an ability: the catalog and the Codex
// account view answer "not available" (and nothing failed is kept), a steer is refused
// with the one "cannot steer" error the pipeline tests for.
TEST(Driver, WithoutAnAbilityTheCallersAnswerNotAvailable) {
  Bench b;
  Locked lock = b.app->lock();

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = catalog(*b.app, lock, "codex");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, kNotAvailable);
    EXPECT_EQ(got.error().Kind, ErrorKind::NotSupported);
    EXPECT_FALSE(b.app->catalogs.contains("codex")) << "a failed fetch is not kept";
  }

  refreshCodexAccount(*b.app, lock);
  EXPECT_EQ(stringify(b.app->accounts.get("codex")),
            R"({"connected":false,"error":")" + std::string(kNotAvailable) + "\"}");

  auto steered = b.app->claude->Steer(lock, Value::object(), "text", nullptr, {}, nullptr, "");
  ASSERT_FALSE(steered.has_value());
  EXPECT_TRUE(isCannotSteer(steered.error()));
}

}  // namespace
}  // namespace brevant
