/*
 * Runs applyUpdate against a fake host that notes calls as texts in a list, then compares the
 * whole list, so a missing, extra or misplaced entry fails the test. Installation in the fake
 * always reports failure, the one case in which the interface lets install return, so the recovery
 * steps after it can be observed. Tests set the starting point through the fake's public fields
 * and its UpdateState, and read the state back afterwards.
 */
#include "shell/updater/apply.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

namespace brevant::shell {
namespace {

// Records what the routine asks of the shell; the server slot holds a marker instead of a
// process (a ServerChild with no process).
class FakeApplyHost : public ApplyHost {
 public:
  UpdateState& state() override { return state_; }
  CheckOutcome checkAndDownload(const std::optional<std::string>& pending) override {
    calls.push_back("check " + pending.value_or("-"));
    // With no outcome queued the check finds nothing new, and applyUpdate goes on with the release
    // it already had.
    if (outcomes.empty()) return NothingNew{};
    CheckOutcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }
  bool dryRun() override { return dry; }
  // Leaves no entry in calls, so emptying the slot shows only through hasServerChild and the steps
  // that follow.
  std::optional<ServerChild> takeServerChild() override {
    std::optional<ServerChild> out;
    if (ownServer) out.emplace();
    ownServer = false;
    return out;
  }
  bool hasServerChild() override { return ownServer; }
  void storeServerChild(ServerChild) override {
    calls.push_back("store");
    ownServer = true;
  }
  void stopServerChild(ServerChild) override { calls.push_back("stop own"); }
  bool requestServerStop() override {
    calls.push_back("stop adopted");
    return adoptedStops;
  }
  Result<ServerStart> startOrAttachServer() override {
    calls.push_back("start");
    if (!startWorks) return fail("no start");
    return ServerStart(Started{});
  }
  void reloadPage() override { calls.push_back("reload"); }
  void pushStatus() override { calls.push_back("push"); }
  void writeLog(std::string_view m) override { calls.push_back("log " + std::string(m)); }
  // The entry is made before the hook runs, so calls made from inside come after it. Taking
  // duringInstall out before calling it keeps a later installation from running it again.
  Result<> install(PendingUpdate update, bool relaunch) override {
    calls.push_back("install " + update.version + (relaunch ? " relaunch" : ""));
    if (update.beforeInstall) update.beforeInstall();
    if (auto during = std::exchange(duringInstall, nullptr)) during();
    return fail("the installer did not start");
  }

  UpdateState state_;
  std::deque<CheckOutcome> outcomes;
  bool dry = false, ownServer = false, adoptedStops = true, startWorks = true;
  std::vector<std::string> calls;
  std::function<void()> duringInstall;  // run once, inside the next installation
};

// hookStops is kept as a bare pointer, so the host must outlive the release. The hook empties the
// server slot, standing for a hook that stops the shell's own server; without a host the release
// has no hook and install skips that step.
PendingUpdate release(const std::string& version, FakeApplyHost* hookStops = nullptr) {
  PendingUpdate p;
  p.version = version;
  if (hookStops) p.beforeInstall = [hookStops] { hookStops->takeServerChild(); };
  return p;
}

using Calls = std::vector<std::string>;

// Although relaunch is true, no list has a check entry: the second check needs a pending release
// and there is none. When an adopted server does not stop, the page is still reloaded, while a
// failed start only pushes the status.
TEST(ApplyUpdate, WaysThatInstallNothing) {
  struct Case {
    const char* what;
    bool programChanged, ownServer, adoptedStops, startWorks;
    Calls calls;
  };
  const Case cases[] = {
      {"page changed only", false, false, true, true, {"reload", "push"}},
      {"own server restarted",
       true,
       true,
       true,
       true,
       {"log server program changed: restarting it", "stop own", "start", "store", "reload",
        "push"}},
      {"adopted server stops",
       true,
       false,
       true,
       true,
       {"log server program changed: restarting it", "stop adopted", "start", "store", "reload",
        "push"}},
      {"adopted server stays",
       true,
       false,
       false,
       true,
       {"log server program changed: restarting it", "stop adopted",
        "log server restart failed: the running server did not stop", "reload", "push"}},
      {"start fails",
       true,
       true,
       true,
       false,
       {"log server program changed: restarting it", "stop own", "start",
        "log server restart failed: no start", "push"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApplyHost host;
    host.state_.pageChanged = true;
    host.state_.programChanged = c.programChanged;
    host.state_.restartWanted = true;
    host.state_.checking = true;
    host.state_.checked = "latest";
    host.ownServer = c.ownServer;
    host.adoptedStops = c.adoptedStops;
    host.startWorks = c.startWorks;
    applyUpdate(host, true);
    EXPECT_EQ(host.calls, c.calls);
    // The flags are cleared before the restart is tried, so they are gone even in the cases where
    // it fails.
    EXPECT_FALSE(host.state_.pageChanged || host.state_.programChanged ||
                 host.state_.restartWanted || host.state_.checking);
    EXPECT_FALSE(host.state_.checked);
  }
}

TEST(ApplyUpdate, DryRunDropsTheRelease) {
  FakeApplyHost host;
  host.dry = true;
  host.state_.pending = release("0.3.0");
  host.state_.restartWanted = true;
  applyUpdate(host, false);
  EXPECT_EQ(host.calls, (Calls{"log verified 0.3.0 (dry run, not installed)", "push"}));
  EXPECT_FALSE(host.state_.pending);
  EXPECT_FALSE(host.state_.restartWanted);
}

TEST(ApplyUpdate, DryRunInACopyOrWithTheSettingEvenEmpty) {
  auto env = [](std::optional<std::string> value) -> Environment {
    return [value](std::string_view name) {
      return name == "BREVANT_UPDATE_DRY_RUN" ? value : std::nullopt;
    };
  };
  EXPECT_FALSE(dryRunWanted(false, env(std::nullopt)));
  EXPECT_TRUE(dryRunWanted(false, env("")));
  // Presence decides, not the text, so "0" does not switch the dry run off.
  EXPECT_TRUE(dryRunWanted(false, env("0")));
  EXPECT_TRUE(dryRunWanted(true, env(std::nullopt)));
}

TEST(ApplyUpdate, SecondCheckMayBringANewerRelease) {
  FakeApplyHost host;
  host.state_.pending = release("0.3.0");
  Downloaded newer;
  newer.update = release("0.4.0");
  // The downloaded 0.4.0 replaces the pending 0.3.0 before the installation starts. The quitting
  // host below passes relaunch as false, so it makes no check and installs what it had.
  host.outcomes.push_back(std::move(newer));
  applyUpdate(host, true);
  EXPECT_EQ(host.calls, (Calls{"check 0.3.0", "log installing 0.4.0", "install 0.4.0 relaunch",
                               "log install failed: the installer did not start"}));

  FakeApplyHost quitting;
  quitting.state_.pending = release("0.3.0");
  applyUpdate(quitting, false);
  EXPECT_EQ(quitting.calls, (Calls{"log installing 0.3.0", "install 0.3.0",
                                   "log install failed: the installer did not start"}));
}

TEST(ApplyUpdate, AnApplyDuringAnInstallationLeavesItsReleaseForAfterIt) {
  FakeApplyHost host;
  host.state_.pending = release("0.3.0");
  host.duringInstall = [&host] {
    // A scheduled pass fetched the release again and applies it while the quit installs.
    host.state_.pending = release("0.3.0");
    // state.installing is set by now and the lock is free, so this nested call returns at its
    // first test, before the check that relaunch would ask for, and leaves the new pending release
    // alone.
    applyUpdate(host, true);
  };
  applyUpdate(host, false);
  EXPECT_EQ(host.calls, (Calls{"log installing 0.3.0", "install 0.3.0",
                               "log install failed: the installer did not start"}));
  ASSERT_TRUE(host.state_.pending.has_value());
  // Once that installation failed, the kept release is installed by the next apply.
  host.calls.clear();
  // This gets through because the failure reset state.installing; had it stayed set, a later apply
  // would return at once.
  applyUpdate(host, false);
  EXPECT_EQ(host.calls, (Calls{"log installing 0.3.0", "install 0.3.0",
                               "log install failed: the installer did not start"}));
}

TEST(ApplyUpdate, FailedInstallBringsTheStoppedServerBack) {
  struct Case {
    const char* what;
    bool ownServer, programChanged;
    Calls calls;
  };
  // A server is started again only if one was stopped on the way. In the first case the slot was
  // full before install and empty after it; in the second the adopted server agreed to stop; in
  // the third neither happened, so no start is asked for.
  const Case cases[] = {
      {"own server stopped by the hook",
       true,
       false,
       {"check 0.3.0", "log installing 0.3.0", "install 0.3.0 relaunch",
        "log install failed: the installer did not start", "start", "store", "reload"}},
      {"adopted server stopped for a changed program",
       false,
       true,
       {"check 0.3.0", "log installing 0.3.0", "stop adopted", "install 0.3.0 relaunch",
        "log install failed: the installer did not start", "start", "store", "reload"}},
      {"adopted server untouched",
       false,
       false,
       {"check 0.3.0", "log installing 0.3.0", "install 0.3.0 relaunch",
        "log install failed: the installer did not start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApplyHost host;
    host.ownServer = c.ownServer;
    host.state_.programChanged = c.programChanged;
    host.state_.pending = release("0.3.0", &host);
    applyUpdate(host, true);
    EXPECT_EQ(host.calls, c.calls);
    // A failed installation leaves the flags as they were.
    EXPECT_EQ(host.state_.programChanged, c.programChanged);
  }
}

}  // namespace
}  // namespace brevant::shell
