// What the team tests share: an App whose account server is the fake (its own CA), the
// App's log lines kept, the team sync for this PC ("pc-a") and the sign-in it rests on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "server/records/brevant_account.h"
#include "server/records/team.h"
#include "support/app_support.h"
#include "support/fake_account.h"
#include "support/temp_dir.h"

namespace brevant::testing {

class TeamServerTest : public ::testing::Test {
 protected:
  TeamServerTest() : server(dir) {
    Config cfg = appConfig(dir);
    EXPECT_TRUE(makeDirs(cfg.DataDir));
    cfg.CompanyURL = server.address();
    cfg.CompanyCAFile = server.caFile();
    cfg.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> g(logMu);
      logLines.emplace_back(line);
    });
    app = makeApp(cfg);
  }
  ~TeamServerTest() override {
    teams.reset();
    app.reset();
  }

  void makeTeams() {
    teams = std::make_unique<TeamSync>(*app, TeamsOptions{[] { return std::string("pc-a"); }});
  }
  // Signs the App in with the token as the account `id`, named "A".
  void signIn(const std::string& token, const std::string& id = "acct-1") {
    auto record = std::make_shared<BrevantSignedIn>();
    record->Token = token;
    record->Account = Value::object({{"id", id}, {"name", "A"}});
    Locked lock = app->lock();
    app->setBrevantAccount(record);
  }
  // How many requests the fake saw with that method and path.
  size_t count(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const Value& r : server.requests())
      n += str(r, "method") == method && str(r, "path") == path;
    return n;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> g(logMu);
    return logLines;
  }

  TempDir dir;
  FakeAccountServer server;
  std::unique_ptr<App> app;
  std::unique_ptr<TeamSync> teams;
  std::mutex logMu;
  std::vector<std::string> logLines;
};

}  // namespace brevant::testing
