// When updates happen: the scheduler thread wakes every tick, checks the update endpoint
// when a check is due, notices a changed server program or page on disk, keeps an idle
// clock of the main window, and applies what is ready once the window was left alone long
// enough (or a restart was asked for) and the server is not busy. Beside it, the check by
// hand. The shell's side (windows, server, installation) is reached through UpdateHost, so
// the decisions are tested with a fake host and a fake clock.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "shell/updater/check.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual UpdateState& state() = 0;
  // The host of the update address as the parser writes it; none without an address.
  virtual std::optional<std::string> updateAddressHost() = 0;
  virtual CheckOutcome checkAndDownload(const std::optional<std::string>& pendingVersion) = 0;
  virtual bool mainWindowInUse() = 0;
  virtual bool serverBusy() = 0;
  virtual void applyUpdate() = 0;  // with a relaunch
  virtual void pushStatus() = 0;
  virtual void writeLog(std::string_view message) = 0;
};

// The scheduler's time: the wall clock for due checks, a monotonic one for the idle clock,
// and the wait between ticks, which answers false once the shell quits.
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() = 0;
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

struct SchedulerTimes {
  std::chrono::milliseconds tick{std::chrono::seconds(15)};
  std::chrono::milliseconds firstCheck{std::chrono::seconds(30)};
  std::chrono::milliseconds localInterval{std::chrono::seconds(60)};  // host 127.0.0.1
  std::chrono::milliseconds interval{std::chrono::seconds(600)};
  std::chrono::milliseconds idle{std::chrono::seconds(600)};
};

// A file's modification time; none when its metadata cannot be read.
std::optional<timespec> modificationTime(const std::string& path);

class UpdateScheduler {
 public:
  UpdateScheduler(UpdateHost& host, SchedulerClock& clock, std::string serverProgram,
                  std::string page, std::string runningVersion, SchedulerTimes times = {});

  // Writes the "running" line and takes the first readings.
  void start();
  // One pass after a wake-up.
  void tick();
  // start, then a tick after every sleep until the clock's sleep answers false.
  void run();

 private:
  bool watch(const std::string& path, std::optional<timespec>& seen);

  UpdateHost& host_;
  SchedulerClock& clock_;
  std::string serverProgram_, page_, running_;
  SchedulerTimes times_;
  std::chrono::system_clock::time_point nextCheck_;
  std::optional<timespec> programTime_, pageTime_;
  std::optional<std::chrono::steady_clock::time_point> idleSince_;
};

// The check by hand: false (nothing to do) when one is running; else marks it running and
// clears the last result.
bool beginUserCheck(UpdateState& state);
// Stores the outcome of a check by hand and marks it ended.
void finishUserCheck(UpdateState& state, CheckOutcome outcome);

}  // namespace brevant::shell
