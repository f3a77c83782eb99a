// The upkeep of the agent programs (`ProgramUpkeep`): passes that install or update the
// Claude program, then the Codex program, then the private Node.js the browser tool runs
// on, one pass at a time, each in a background task of its own and with the application
// lock released around every slow step. The outcome per program is the status object the
// state documents publish as `programs`.
//
// A program named by a setting or found on the PATH is the user's own: a pass only reads
// its version. The upkeep installs only its own copies under the data folder's `tools`.
// A busy agent (a conversation running, a sign-in waiting, its agent server starting) is
// left alone until the next pass. When a pass changes the Codex program, the shared Codex
// agent server is restarted once Codex is idle.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/runtime.h"

namespace brevant {

class ProgramUpkeep;

// What a pass does to programs and the network; each runs without the lock and stops early
// when the stop token is raised.
struct UpkeepOps {
  // The version a program reports (`programVersion`).
  VersionOf versionOf;
  // Installs or updates the upkeep's own copy of "claude" or "codex".
  std::function<Result<>(const std::string& provider, std::stop_token stop)> keep;
  // Installs the private Node.js into the folder.
  std::function<Result<>(const std::string& folder, std::stop_token stop)> installNode;
  // Whether the program (a path) is the upkeep's own copy of the provider's program,
  // installed from a version that carried no signature. Optional.
  std::function<bool(const std::string& provider, const std::string& program)> installedUnsigned;
  // Called under the lock after a pass found a Codex program while the Codex account is
  // not connected, with the upkeep that found it: reads the account again on one of the
  // upkeep's tasks.
  std::function<void(ProgramUpkeep& upkeep)> codexArrived;
};

class ProgramUpkeep final : public AgentPrograms {
 public:
  ProgramUpkeep(App& app, UpkeepOps ops);
  // Stops a pass under way and waits for it and for `Seed`.
  ~ProgramUpkeep() override;
  ProgramUpkeep(const ProgramUpkeep&) = delete;
  ProgramUpkeep& operator=(const ProgramUpkeep&) = delete;

  // ---- AgentPrograms ----
  Value Status(Locked& lock) override;
  bool running(Locked& lock) const override;
  bool StartCheck(Locked& lock) override;
  void restartCodexWhenIdle(Locked& lock) override;

  // One pass on the calling thread; returns at once while another pass runs. Takes the
  // lock itself.
  void Check();
  // Fills the version of each program that has none yet. Takes the lock itself.
  void Seed();
  // Runs `Seed` in a background task of the upkeep.
  void StartSeed();
  // Runs the work in a background task of the upkeep, joined when the upkeep goes.
  bool spawn(std::function<void()> work);

  // Whether the agent is busy: a conversation of it not idle or held busy; for Claude its
  // sign-in under way; for Codex its sign-in waiting or its agent server starting.
  bool busy(Locked& lock, Provider provider);
  // A Codex restart is due.
  bool restartDue(Locked& lock) const;

 private:
  void pass();
  // Runs one step of a task. A fault thrown from it (a programming fault: failures are
  // error values) is logged and ends the step as failed rather than escaping the thread;
  // false then.
  bool guarded(std::string_view step, const std::function<void()>& work);
  // The program's status after its step failed that way.
  void checkFailed(Provider provider);
  void check(Provider provider);
  void keepNode();

  App& app_;
  const UpkeepOps ops_;
  Value status_;
  bool running_ = false;
  bool restartCodex_ = false;
  std::stop_source stop_;
  TaskGroup tasks_;  // declared last: joined before the rest goes
};

std::unique_ptr<ProgramUpkeep> newProgramUpkeep(App& app, UpkeepOps ops);

}  // namespace brevant
