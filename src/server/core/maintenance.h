// The server's one clock for periodic work (`maintenance` of the server). Every 500 ms it
// answers the desktop shell's owner request: the shell writes `owner-request.json` with a
// fresh nonce, and the loop deletes it, makes a new setup token and rewrites launch.json
// with the nonce and the setup address, which the shell's main window then opens. Every
// 10 s it starts the periodic jobs that are due, each as a background task of its own, and
// then, under the application lock, does the core's housekeeping: an idle Codex agent
// server that an update left due is restarted, the activity file is noted, expired devices
// and codes are pruned and the feeds of devices that are gone are closed (1008).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"
#include "server/core/activity.h"
#include "server/core/lock.h"

namespace brevant {

class App;

inline constexpr std::string_view kOwnerRequestFile = "owner-request.json";
// The longest nonce that is answered, in bytes.
inline constexpr size_t kMaxNonceBytes = 100;

struct MaintenanceOptions {
  std::chrono::milliseconds fast{500};  // owner requests
  std::chrono::milliseconds slow{10000};  // periodic jobs and housekeeping
  // The clock the job schedule reads; the process clock when null.
  const Clock* clock = nullptr;
};

// The periodic jobs of the components above core, registered once by the server's main;
// an empty one is not run. The slow tick starts each one due as a background task that
// takes the lock itself, then runs the upkeep's two under the lock.
struct PeriodicJobs {
  // On the shared pool: short work against a server or a program that answers at once.
  std::function<void()> pullRequests;  // one pass of the pull-request check
  std::function<void()> accountCheck;  // the product account's check
  std::function<void()> teamSync;  // one sync of the teams
  // On a thread of its own: it may wait for another PC.
  std::function<void()> pcOutbox;  // one delivery run of the messages to other PCs
  // Under the lock. Starts a pass of the program upkeep unless one is under way (when due
  // and the upkeep is on).
  std::function<void(Locked&)> startUpkeep;
  // Under the lock, at every slow tick: restarts the Codex agent server when an update
  // left that due and Codex is idle.
  std::function<void(Locked&)> restartWhenIdle;
};

// The nonce of an owner request's content: its `nonce` when the content is a JSON object
// whose `nonce` is a text of at most 100 bytes; else none, and nothing is answered.
std::optional<std::string> ownerNonce(std::string_view content);

// When the periodic jobs are due. The Claude account refresh counts as started when the
// schedule begins and is due again 30 s (whole elapsed time) after each start. The program
// upkeep is due first 60 s after the schedule begins and then 6 hours after each start. The
// pull-request check is due on the first look and then 30 s after each start. The product account's
// check is due first 20 s after the schedule begins and then an hour after each start. The
// team sync is due first 5 s after the schedule begins and then 60 s after each start; the
// sending of messages to other PCs on the first look and then 20 s after each start.
class MaintenanceSchedule {
 public:
  static constexpr std::chrono::seconds kClaudeAccountEvery{30};
  static constexpr std::chrono::seconds kFirstUpkeep{60};
  static constexpr std::chrono::hours kUpkeepEvery{6};
  static constexpr std::chrono::seconds kPullRequestsEvery{30};
  static constexpr std::chrono::seconds kFirstAccountCheck{20};
  static constexpr std::chrono::hours kAccountCheckEvery{1};
  static constexpr std::chrono::seconds kFirstTeamSync{5};
  static constexpr std::chrono::seconds kTeamSyncEvery{60};
  static constexpr std::chrono::seconds kPCOutboxEvery{20};

  explicit MaintenanceSchedule(TimePoint start)
      : claudeAccount_(start),
        upkeepDue_(start + kFirstUpkeep),
        accountCheckDue_(start + kFirstAccountCheck),
        teamSyncDue_(start + kFirstTeamSync) {}

  struct Due {
    bool claudeAccount = false;
    bool upkeep = false;
    bool pullRequests = false;
    bool accountCheck = false;
    bool teamSync = false;
    bool pcOutbox = false;
  };
  // The jobs due at now; each one due counts as started now. The upkeep is looked at only
  // when keepPrograms is on.
  Due take(TimePoint now, bool keepPrograms = false);

 private:
  TimePoint claudeAccount_;  // last started
  TimePoint upkeepDue_;  // next due
  std::optional<TimePoint> pullRequests_;  // last started; never at first
  TimePoint accountCheckDue_;  // next due
  TimePoint teamSyncDue_;  // next due
  std::optional<TimePoint> pcOutbox_;  // last started; never at first
};

// Closes, with 1008 and an empty reason, every feed client whose device has no record that
// is still valid now. Lock held.
void sweepFeeds(App& app, Locked& lock);

class Maintenance {
 public:
  // launchFile: where the answer to an owner request is written. Jobs are started on tasks;
  // the schedule begins now.
  Maintenance(App& app, TaskGroup& tasks, std::string launchFile, MaintenanceOptions opts = {},
              PeriodicJobs jobs = {});

  // The loop: runs the two ticks until stop is raised, on the calling thread.
  void run(const Signal& stop);

  // One look at owner-request.json (the fast tick).
  void ownerRequest();
  // The slow tick: starts the jobs due, then the housekeeping under the lock.
  void slowTick();

 private:
  TimePoint now() const;

  App& app_;
  TaskGroup& tasks_;
  const std::string launchFile_;
  const MaintenanceOptions opts_;
  const PeriodicJobs jobs_;
  MaintenanceSchedule schedule_;
  ActivityFile activity_;  // noted by every slow tick
};

}  // namespace brevant
