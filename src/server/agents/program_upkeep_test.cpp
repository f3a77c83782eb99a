#include "server/agents/program_upkeep.h"
#include "server/agents/agent_programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/agents/texts.h"
#include "support/app_support.h"
#include "support/app_test_access.h"
#include "support/driver_abilities.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// An executable file at the path, its folders made.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing::writeText(path, "#!/bin/sh\n");
  // Replaces the whole mode: read, write and execute for the owner, nothing for others.
  fs::permissions(path, fs::perms::owner_all);
}

// One class serves as either agent's sign-in; the overloads differ only in their parameters. The
// upkeep's busy test is steered by `active` for Claude and `waiting` for Codex, and the other
// calls return empty values.
class SignInStandIn final : public ClaudeSignIn, public CodexSignIn {
 public:
  bool active = false;
  bool waiting = false;

  Value View(Locked&, const std::string&) override { return Value::object(); }
  Result<Value> Start(Locked&, const std::string&) override { return Value::object(); }
  Result<Value> Submit(Locked&, const std::string&, const std::string&, const Value&) override {
    return Value::object();
  }
  Result<Value> Cancel(Locked&, const std::string&, const std::string&) override {
    return Value::object();
  }
  void Close(Locked&) override {}
  bool Active(Locked&) const override { return active; }

  Value View(Locked&) override { return Value::object(); }
  Result<Value> Start(Locked&) override { return Value::object(); }
  Value Cancel(Locked&) override { return Value::object(); }
  void SignedInMeanwhile(Locked&) override {}
  void event(Locked&, const std::string&, const Value&) override {}
  bool Waiting(Locked&) const override { return waiting; }
};

// The shared Codex agent server: counts its restarts.
class CodexStandIn final : public fakes::FakeDriver, public SharedAgentServer {
 public:
  using FakeDriver::FakeDriver;
  Capabilities capabilities() const override {
    Capabilities can = FakeDriver::capabilities();
    // Has to agree with `sharedAgentServer()` below returning an object; the first test checks
    // that the two match.
    can.sharedServer = true;
    return can;
  }
  SharedAgentServer* sharedAgentServer() override { return this; }
  Result<Value> ready(Locked&) override { return std::unexpected(notAvailable()); }
  void restart(Locked&) override { ++restarts; }
  bool starting(Locked&) const override { return startingNow; }
  bool serverRunning(Locked&) const override { return false; }
  bool threadLoaded(Locked&, const std::string&) const override { return false; }
  int restarts = 0;
  bool startingNow = false;
};

// An application with the upkeep, whose installs and version probes are stand-ins: an
// install of a program makes `versions` report the version it installs.
struct Fixture {
  explicit Fixture(bool claudeOwn = false) {
    // Home and PATH lead into the temporary folder, so a Codex or npx installed on the machine
    // running the tests is not picked up. Nothing creates `empty-path`, so by default no npx is
    // found on the PATH.
    env.set("HOME", dir.file("home"));
    env.set("PATH", dir.file("empty-path"));
    Config cfg = testing::appConfig(dir);
    cfg.ClaudePath = claudeOwn ? dir.file("own/claude") : managedClaude(cfg.DataDir);
    cfg.ClaudeOwn = claudeOwn;
    cfg.CodexPath = managedCodex(cfg.DataDir);
    app = testing::makeApp(cfg);
    fakes::attachChangeFakes(*app, calls);
    // Each driver is given its agent's sign-in, as the server's main does.
    auto claudeDriver = std::make_unique<fakes::FakeDriver>(calls, "claude");
    claudeDriver->claudeSignIn = signIns;
    app->drivers().add(Provider::Claude, std::move(claudeDriver));
    auto codexDriver = std::make_unique<CodexStandIn>(calls, "codex");
    codex = codexDriver.get();
    codex->codexSignIn = codexSignIn;
    app->drivers().add(Provider::Codex, std::move(codexDriver));

    UpkeepOps ops;
    ops.versionOf = [this](const std::string& program) {
      std::lock_guard l(mu);
      probed.push_back(program);
      auto it = versions.find(program);
      // An unlisted path reports an empty version, which the upkeep takes as the program not being
      // found.
      return it == versions.end() ? std::string() : it->second;
    };
    ops.keep = [this](const std::string& provider, std::stop_token) -> Result<> {
      {
        // Taking the application lock here relies on `check()` having released it around the
        // install; if it were still held, the pass would wait for itself.
        Locked lock = app->lock();
        // Cloned because the status object is live: the snapshot must keep the `state` shown
        // during the install.
        seenDuring[provider] = upkeep->Status(lock).get(provider).clone();
      }
      // The wait comes before `mu` is taken and before the call is logged, so `keptNow()` can be
      // called while the gate is shut and does not yet list the held provider.
      if (gate && (gated.empty() || gated == provider)) gate->wait();
      std::lock_guard l(mu);
      // Logged ahead of the failure and the throw, so `kept` counts attempts and not successes.
      kept.push_back(provider);
      // A failing or throwing install returns before `versions` changes, so the old version is
      // still reported afterwards.
      if (auto it = failures.find(provider); it != failures.end()) return fail(it->second);
      if (throwing.contains(provider)) throw std::logic_error("a fault in the installer");
      if (auto it = installs.find(provider); it != installs.end()) {
        versions[it->second.first] = it->second.second;
      }
      return {};
    };
    ops.installNode = [this](const std::string& folder, std::stop_token) -> Result<> {
      std::lock_guard l(mu);
      nodeFolders.push_back(folder);
      return {};
    };
    ops.codexArrived = [this](ProgramUpkeep&) { ++arrivals; };
    ops.installedUnsigned = [this](const std::string& provider, const std::string&) {
      std::lock_guard l(mu);
      return installedUnsigned.contains(provider);
    };
    auto made = newProgramUpkeep(*app, std::move(ops));
    // The raw pointer gives the tests the concrete type, while `held` owns the upkeep through its
    // `AgentPrograms` base and lets the destructor choose when it goes.
    upkeep = made.get();
    app->drivers().keepPrograms(upkeep);
    held = std::move(made);
  }
  // The upkeep goes once the application has quiesced, before the application, as the
  // server's main ends it.
  ~Fixture() {
    app->quiesce();
    held.reset();
  }

  Value status(std::string_view provider) {
    Locked lock = app->lock();
    // A clone can be read after the lock is released, while the live object may be changed by a
    // pass.
    return upkeep->Status(lock).get(provider).clone();
  }
  std::vector<std::string> keptNow() {
    std::lock_guard l(mu);
    return kept;
  }
  void addConversation(const std::string& provider, const std::string& state) {
    Locked lock = app->lock();
    app->store().Sessions.push_back(
        Value::object({{"id", "c-" + provider}, {"provider", provider}, {"status", state}}));
  }

  TempDir dir;
  testing::EnvGuard env;
  fakes::CallLog calls;
  // The sign-ins outlive the application, whose drivers ask them.
  SignInStandIn claudeSignInKept;
  SignInStandIn codexSignInKept;
  std::unique_ptr<App> app;
  CodexStandIn* codex = nullptr;
  SignInStandIn* signIns = &claudeSignInKept;  // the Claude sign-in
  SignInStandIn* codexSignIn = &codexSignInKept;
  ProgramUpkeep* upkeep = nullptr;
  std::unique_ptr<AgentPrograms> held;

  std::mutex mu;
  std::map<std::string, std::string, std::less<>> versions;  // by program path
  std::map<std::string, std::pair<std::string, std::string>> installs;  // provider: path, version
  std::map<std::string, std::string> failures;  // provider: error text
  std::set<std::string> throwing;  // providers whose install throws
  std::set<std::string> installedUnsigned;  // providers whose copy came without a signature
  std::vector<std::string> kept;
  std::vector<std::string> probed;
  std::vector<std::string> nodeFolders;
  std::map<std::string, Value> seenDuring;
  // Null lets installs through at once. It is set only between passes, before the one it should
  // hold.
  std::shared_ptr<Signal> gate;
  std::string gated;  // the provider whose install waits for the gate; empty: every one
  int arrivals = 0;
};

TEST(CodexStandIn, ItsCapabilitiesAndAccessorsAgree) {
  fakes::CallLog log;
  CodexStandIn driver(log, "codex");
  EXPECT_EQ(testing::abilityMismatches(driver, testing::AbilityMatch::Named),
            std::vector<std::string>{});
}

TEST(ProgramUpkeep, ABusyAgentIsDeferredAndTheOtherProgramsAreStillKept) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> makeBusy;
    std::string busy;  // the provider left alone
  } cases[] = {
      {"claude conversation running", [](Fixture& f) { f.addConversation("claude", "running"); },
       "claude"},
      {"claude sign-in under way", [](Fixture& f) { f.signIns->active = true; }, "claude"},
      {"codex sign-in waiting", [](Fixture& f) { f.codexSignIn->waiting = true; }, "codex"},
      {"codex agent server starting", [](Fixture& f) { f.codex->startingNow = true; }, "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so one case's busy state does not reach the next.
    Fixture f;
    f.versions = {{f.app->cfg().ClaudePath, "1.0.0"}, {f.app->cfg().CodexPath, "0.5.0"}};
    // Gives both programs a version before the pass, so the deferred one has something to keep.
    f.upkeep->Seed();
    // A newer install waits for each program.
    f.installs = {{"claude", {f.app->cfg().ClaudePath, "1.1.0"}},
                  {"codex", {f.app->cfg().CodexPath, "0.6.0"}}};
    c.makeBusy(f);
    f.upkeep->Check();

    const std::string other = c.busy == "claude" ? "codex" : "claude";
    // The busy provider's install is not even attempted, whichever place it has in the order.
    EXPECT_EQ(f.keptNow(), std::vector<std::string>{other});
    Value busy = f.status(c.busy);
    EXPECT_EQ(busy.get("deferred"), Value(true));
    EXPECT_FALSE(str(busy, "checkedAt").empty());
    // Still the seeded version, although a newer install was ready: a deferral neither installs
    // nor probes.
    EXPECT_EQ(str(busy, "version"), c.busy == "claude" ? "1.0.0" : "0.5.0");
    Value done = f.status(other);
    EXPECT_EQ(str(done, "version"), other == "claude" ? "1.1.0" : "0.6.0");
    EXPECT_FALSE(has(done, "error"));
    EXPECT_FALSE(has(done, "deferred"));
    // A deferred Codex is not restarted either.
    if (c.busy == "codex") {
      EXPECT_EQ(f.codex->restarts, 0);
    }
    // The pass ran on this thread and has to give the flag back even when a step was deferred.
    Locked lock = f.app->lock();
    EXPECT_FALSE(f.upkeep->running(lock));
  }
}

TEST(ProgramUpkeep, ASecondPassIsRefusedWhileOneRuns) {
  Fixture f;
  f.gate = std::make_shared<Signal>();
  {
    Locked lock = f.app->lock();
    EXPECT_TRUE(f.upkeep->StartCheck(lock));
    // Already true under the same lock, whether or not the background task has begun: the flag is
    // claimed by the caller.
    EXPECT_TRUE(f.upkeep->running(lock));
    EXPECT_FALSE(f.upkeep->StartCheck(lock));
  }
  f.upkeep->Check();  // returns at once: the gate is still shut
  // The held install has not been logged yet, and the refused `Check()` added no attempt of its
  // own.
  EXPECT_TRUE(f.keptNow().empty());
  f.gate->fire();
  ASSERT_TRUE(testing::eventually(
      [&] {
        Locked lock = f.app->lock();
        return !f.upkeep->running(lock);
      },
      10s));
  // Once each and in this order, so neither refused call was queued for later.
  EXPECT_EQ(f.keptNow(), (std::vector<std::string>{"claude", "codex"}));
}

TEST(ProgramUpkeep, AMissingProgramShowsInstallingAndTheOutcomeAfterwards) {
  Fixture f;
  touch(f.app->cfg().CodexPath);  // present: updated, not installed
  f.installs = {{"claude", {f.app->cfg().ClaudePath, "2.0.1"}}};
  f.failures = {{"codex", "내려받지 못했습니다 (503)"}};
  f.upkeep->Check();
  // No file was made at the Claude path, and that absence alone chooses `installing` over
  // `updating`.
  EXPECT_EQ(str(f.seenDuring["claude"], "state"), "installing");
  EXPECT_EQ(str(f.seenDuring["codex"], "state"), "updating");
  Value claude = f.status("claude");
  EXPECT_TRUE(testing::holds(claude, Value::object({{"version", "2.0.1"}})));
  EXPECT_FALSE(has(claude, "state"));
  EXPECT_FALSE(has(claude, "error"));
  Value codex = f.status("codex");
  // The version is empty here as well, but the installer's own message is tested first and wins
  // over the not-found text.
  EXPECT_EQ(str(codex, "error"), "내려받지 못했습니다 (503)");
  // The outcome object replaces the one that carried `state`, after a failure just as after a
  // success.
  EXPECT_FALSE(has(codex, "state"));

  // A successful install whose program then reports no version.
  f.failures.clear();
  f.installs.clear();
  f.versions.clear();
  f.upkeep->Check();
  EXPECT_EQ(str(f.status("claude"), "error"), kProgramNotFound);
  EXPECT_EQ(str(f.status("claude"), "version"), "");
}

// A fault thrown in a background pass ends that program's step as failed, shown as such;
// the pass goes on with the other programs and ends, and the next pass can start.
TEST(ProgramUpkeep, AFaultThrownInAPassFailsThatProgramAndThePassGoesOn) {
  Fixture f;
  // Claude has a version to report, so the error checked below can come only from the throw.
  f.versions[f.app->cfg().ClaudePath] = "1.0.0";
  f.installs = {{"codex", {f.app->cfg().CodexPath, "0.5.0"}}};
  f.throwing = {"claude"};
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.upkeep->StartCheck(lock));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        Locked lock = f.app->lock();
        return !f.upkeep->running(lock);
      },
      30s));
  Value claude = f.status("claude");
  EXPECT_EQ(str(claude, "error"), kUpkeepFault);
  // The throw came after `updating` or `installing` was set, so this shows that the failed step
  // does not leave it behind.
  EXPECT_FALSE(has(claude, "state"));
  EXPECT_EQ(str(f.status("codex"), "version"), "0.5.0");
  EXPECT_FALSE(has(f.status("codex"), "error"));
  // Node.js comes last, so the pass got through to its final step. The pass has ended, so the list
  // is no longer being written.
  EXPECT_EQ(f.nodeFolders.size(), 1u);

  f.throwing.clear();
  f.upkeep->Check();
  // A pass that succeeds starts from a new object, which clears the fault without a separate
  // reset.
  EXPECT_FALSE(has(f.status("claude"), "error"));
  EXPECT_EQ(str(f.status("claude"), "version"), "1.0.0");
}

TEST(ProgramUpkeep, AProgramInstalledWithoutASignatureIsShownSo) {
  Fixture f;
  f.versions[f.app->cfg().ClaudePath] = "1.0.0";
  f.versions[f.app->cfg().CodexPath] = "0.5.0";
  f.installedUnsigned = {"codex"};
  f.upkeep->Check();
  EXPECT_EQ(f.status("codex").get("unsigned"), Value(true));
  EXPECT_FALSE(has(f.status("claude"), "unsigned"));
  f.installedUnsigned.clear();
  f.upkeep->Check();
  // The mark follows the answer of the latest pass and is not carried over from the one before.
  EXPECT_FALSE(has(f.status("codex"), "unsigned"));
}

TEST(ProgramUpkeep, ANewerCodexElsewhereSwitchesThePathAndRestartsOnlyOnChange) {
  Fixture f;
  // Lies under the fixture's home folder, where the search for Codex installs looks besides the
  // upkeep's own copy.
  const std::string standalone = f.dir.file("home/.codex/packages/standalone/current/bin/codex");
  f.versions = {{standalone, "0.9.0"}};
  f.installs = {{"codex", {f.app->cfg().CodexPath, "0.8.0"}}};
  f.upkeep->Check();
  {
    Locked lock = f.app->lock();
    // The pass installs 0.8.0 at the managed path, then compares it with the standalone 0.9.0 and
    // moves to the newer, although it did not install that one.
    EXPECT_EQ(f.app->programPaths().codex, standalone);
  }
  EXPECT_EQ(str(f.status("codex"), "version"), "0.9.0");
  // Both the path and the version ("" to "0.9.0") changed, but they set the same flag, so there is
  // one restart.
  EXPECT_EQ(f.codex->restarts, 1);
  // Checked before the second pass, which would count another arrival while the account stays
  // unconnected.
  EXPECT_EQ(f.arrivals, 1);  // the Codex account is not connected

  // Same path, same version: nothing to restart.
  f.upkeep->Check();
  // The newest is still the standalone copy and 0.9.0 equals the recorded version, so neither
  // condition sets the flag.
  EXPECT_EQ(f.codex->restarts, 1);
  Locked lock = f.app->lock();
  EXPECT_FALSE(f.upkeep->restartDue(lock));
}

TEST(ProgramUpkeep, ARestartWaitsUntilCodexIsIdle) {
  Fixture f;
  const std::string standalone = f.dir.file("home/.codex/packages/standalone/current/bin/codex");
  f.versions = {{standalone, "0.9.0"}};
  f.upkeep->Check();  // switches the path; Codex idle: restarted at once
  EXPECT_EQ(f.codex->restarts, 1);

  f.versions[standalone] = "0.9.1";
  f.upkeep->Check();
  // The path is unchanged this time; the step from 0.9.0 to 0.9.1 alone is enough.
  EXPECT_EQ(f.codex->restarts, 2);

  // Busy during the pass's end: the restart stays due until the maintenance finds Codex
  // idle.
  f.versions[standalone] = "0.9.2";
  {
    Locked lock = f.app->lock();
    // Earlier passes left a "codex" snapshot here. Without clearing it, the wait below would
    // succeed before this pass had reached Codex.
    f.seenDuring.clear();
  }
  f.gate = std::make_shared<Signal>();
  // Claude's install passes freely, so the pass stops exactly inside the Codex one.
  f.gated = "codex";
  {
    Locked lock = f.app->lock();
    ASSERT_TRUE(f.upkeep->StartCheck(lock));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        Locked lock = f.app->lock();
        // The snapshot is taken after the pass has found Codex idle and before it waits at the
        // gate. Making Codex busy any earlier would defer the whole step, and no restart would
        // become due.
        return f.seenDuring.contains("codex");
      },
      10s));
  // Idle in its record but held busy by a request.
  f.addConversation("codex", "idle");
  {
    Locked lock = f.app->lock();
    // The id is held through the application's own set, so only the second conversation test in
    // `busy()` catches it.
    AppTestAccess::busy(*f.app).insert("c-codex");
  }
  f.gate->fire();
  ASSERT_TRUE(testing::eventually(
      [&] {
        Locked lock = f.app->lock();
        return !f.upkeep->running(lock);
      },
      10s));
  Locked lock = f.app->lock();
  // The version went from 0.9.1 to 0.9.2, which made the restart due, but Codex was busy when the
  // pass tried it.
  EXPECT_TRUE(f.upkeep->restartDue(lock));
  f.upkeep->restartCodexWhenIdle(lock);
  // Asking while Codex is still held changes nothing and keeps the restart due for the next call.
  EXPECT_EQ(f.codex->restarts, 2);
  AppTestAccess::busy(*f.app).clear();
  f.upkeep->restartCodexWhenIdle(lock);
  EXPECT_EQ(f.codex->restarts, 3);
  // The restart clears the flag, so a further call would not restart the server again.
  EXPECT_FALSE(f.upkeep->restartDue(lock));
}

TEST(ProgramUpkeep, AUsersOwnClaudeIsOnlyRead) {
  Fixture f(/*claudeOwn=*/true);
  touch(f.app->cfg().ClaudePath);
  f.versions = {{f.app->cfg().ClaudePath, "3.1.4"}};
  f.upkeep->Check();
  // Own programs skip the install step per provider; Codex is still managed in the same pass.
  EXPECT_EQ(f.keptNow(), std::vector<std::string>{"codex"});
  Value claude = f.status("claude");
  EXPECT_EQ(str(claude, "version"), "3.1.4");
  EXPECT_FALSE(has(claude, "error"));
  {
    Locked lock = f.app->lock();
    // The path set by the user stays in use; only Codex's path can be switched by a pass.
    EXPECT_EQ(f.app->programPaths().claude, f.dir.file("own/claude"));
  }
  EXPECT_FALSE(fs::exists(f.dir.file("data/tools/claude")));
}

TEST(ProgramUpkeep, NodeIsInstalledOnlyWithoutAnyNpx) {
  struct Case {
    const char* name;
    bool onPath;
    bool privateCopy;
    bool installs;
  } cases[] = {
      {"npx on the PATH", true, false, false},
      {"private npx present", false, true, false},
      {"no npx", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.onPath) {
      touch(f.dir.file("bin/npx"));
      // Set after the fixture is built, whose constructor points PATH at the empty folder; the
      // pass looks for npx only when it runs.
      f.env.set("PATH", f.dir.file("bin"));
    }
    if (c.privateCopy) {
      // The private copy sits in `current/bin` beneath the folder that `installNode` is given.
      touch(f.dir.file("data/tools/node/current/bin/npx"));
    }
    f.upkeep->Check();
    std::vector<std::string> want;
    if (c.installs) want.push_back(f.dir.file("data/tools/node"));
    // An empty list means the installer was not called; otherwise it was called once, with the
    // folder under the data folder's `tools`.
    EXPECT_EQ(f.nodeFolders, want);
  }
}

TEST(ProgramUpkeep, SeedKeepsAVersionAPassRecorded) {
  Fixture f;
  f.installs = {{"claude", {f.app->cfg().ClaudePath, "1.2.0"}}};
  f.upkeep->Check();
  f.versions[f.app->cfg().ClaudePath] = "9.9.9";  // what a late seed would read
  // The pass left Codex with an empty version, a check time and an error. The seed goes by the
  // version alone, so it treats that entry as unfilled.
  f.versions[f.app->cfg().CodexPath] = "0.1.0";
  f.upkeep->Seed();
  EXPECT_EQ(str(f.status("claude"), "version"), "1.2.0");
  // The check time survives, so the seed skipped the entry as a whole and did not merely put the
  // same version back.
  EXPECT_TRUE(has(f.status("claude"), "checkedAt"));
  // Codex had none: the seed fills it and replaces the whole object.
  EXPECT_EQ(stringify(f.status("codex")), R"({"version":"0.1.0"})");
}

TEST(ProgramUpkeep, APassAfterTheStopLeavesEverythingAlone) {
  Fixture f;
  // Raised before the pass, so each provider's step and the Node.js step return at their first
  // test of it, before any install is called.
  AppTestAccess::stopping(*f.app) = true;
  f.upkeep->Check();
  EXPECT_TRUE(f.keptNow().empty());
  EXPECT_TRUE(f.nodeFolders.empty());
}

}  // namespace
}  // namespace brevant
