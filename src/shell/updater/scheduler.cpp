/*
 * Turns readings of the clocks, the disk and the main window into status pushes and installs. A
 * tick runs the due check, the file comparison, the idle clock and the decision in that order, so
 * what it finds can be applied in the same pass. The scheduler's own members have no lock and
 * belong to the thread that ticks. UpdateState is shared with the check by hand, so it is touched
 * under its mutex, which is released before any slow call to the host.
 */
#include "shell/updater/scheduler.h"

#include <sys/stat.h>

namespace brevant::shell {

std::optional<timespec> modificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

namespace {

// Two missing times count as equal, so a file that stays away is reported once, when it goes.
bool sameTime(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec);
}

std::optional<std::string> pendingVersion(UpdateState& state) {
  std::lock_guard lk(state.mu);
  if (!state.pending) return std::nullopt;
  return state.pending->version;
}

// A check by hand or an installation under way has the release in hand: a scheduled pass
// leaves it to them instead of fetching it a second time beside them.
bool releaseHandledElsewhere(UpdateState& state) {
  std::lock_guard lk(state.mu);
  return state.checking || state.installing;
}

}  // namespace

UpdateScheduler::UpdateScheduler(UpdateHost& host, SchedulerClock& clock, std::string serverProgram,
                                 std::string page, std::string runningVersion, SchedulerTimes times)
    : host_(host),
      clock_(clock),
      serverProgram_(std::move(serverProgram)),
      page_(std::move(page)),
      running_(std::move(runningVersion)),
      times_(times) {}

void UpdateScheduler::start() {
  host_.writeLog("running " + running_);
  programTime_ = modificationTime(serverProgram_);
  pageTime_ = modificationTime(page_);
  nextCheck_ = clock_.wallNow() + times_.firstCheck;
  idleSince_.reset();
}

bool UpdateScheduler::watch(const std::string& path, std::optional<timespec>& seen) {
  if (sameTime(modificationTime(path), seen)) return false;
  seen = modificationTime(path);
  return true;
}

void UpdateScheduler::tick() {
  UpdateState& state = host_.state();
  bool changed = false;
  if (clock_.wallNow() >= nextCheck_) {
    bool local = host_.updateAddressHost() == "127.0.0.1";
    // Set before the check and even when it is skipped, so a failed or skipped pass waits a full
    // interval instead of returning at the next tick. Without an address the comparison is false
    // and the long interval applies.
    nextCheck_ = clock_.wallNow() + (local ? times_.localInterval : times_.interval);
    if (!releaseHandledElsewhere(state)) {
      CheckOutcome outcome = host_.checkAndDownload(pendingVersion(state));
      if (auto* done = std::get_if<Downloaded>(&outcome)) {
        std::lock_guard lk(state.mu);
        state.pending = std::move(done->update);
        changed = true;
      }
    }
  }
  if (watch(serverProgram_, programTime_)) {
    std::lock_guard lk(state.mu);
    state.programChanged = true;
    changed = true;
  }
  if (watch(page_, pageTime_)) {
    {
      std::lock_guard lk(state.mu);
      state.pageChanged = true;
    }
    host_.pushStatus();
  } else if (changed) {
    host_.pushStatus();
  }
  bool idle = false;
  if (host_.mainWindowInUse()) {
    idleSince_.reset();
  } else {
    auto now = clock_.monotonicNow();
    // The first unused reading only starts the clock; any tick with the window in use clears it.
    if (!idleSince_) idleSince_ = now;
    idle = now - *idleSince_ >= times_.idle;
  }
  bool ready, wanted;
  {
    std::lock_guard lk(state.mu);
    ready = state.pending.has_value() || state.programChanged || state.pageChanged;
    wanted = state.restartWanted;
  }
  // The server is asked last, when all else allows the update. Nothing is cleared here, so a busy
  // server only puts the update off to a later tick.
  if (ready && (idle || wanted) && !host_.serverBusy()) host_.applyUpdate();
}

void UpdateScheduler::run() {
  start();
  while (clock_.sleep(times_.tick)) tick();
}

bool beginUserCheck(UpdateState& state) {
  std::lock_guard lk(state.mu);
  // Test and set happen under one lock, so two callers cannot both begin.
  if (state.checking) return false;
  state.checking = true;
  state.checked.reset();
  return true;
}

void finishUserCheck(UpdateState& state, CheckOutcome outcome) {
  std::lock_guard lk(state.mu);
  state.checking = false;
  if (std::holds_alternative<NothingNew>(outcome)) {
    // With a release still pending, "latest" would be untrue, so the result stays empty.
    if (!state.pending) state.checked = std::string(kCheckedLatest);
  } else if (std::holds_alternative<CheckFailed>(outcome)) {
    state.checked = std::string(kCheckedFailed);
  } else {
    state.pending = std::move(std::get<Downloaded>(outcome).update);
  }
}

}  // namespace brevant::shell
