#include "server/core/maintenance.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/value.h"
#include "platform/host.h"
#include "server/core/app.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

// An owner request is a few dozen bytes; anything far larger is not read.
constexpr size_t kOwnerRequestLimit = 64 * 1024;

// Whether some device record has the id and an expiry later than nowMs.
bool deviceValid(const Array& devices, const std::string& id, int64_t nowMs) {
  return std::any_of(devices.begin(), devices.end(), [&](const Value& record) {
    Device device(record);
    return device.idValue().isString() && device.id() == id &&
           device.validAt(static_cast<double>(nowMs));
  });
}

}  // namespace

std::optional<std::string> ownerNonce(std::string_view content) {
  Value request = parseObj(content);
  if (!request.isObject()) return std::nullopt;
  Value nonce = request.get("nonce");
  if (!nonce.isString() || nonce.asString().size() > kMaxNonceBytes) return std::nullopt;
  return nonce.asString();
}

MaintenanceSchedule::Due MaintenanceSchedule::take(TimePoint now, bool keepPrograms) {
  Due due;
  if (now - claudeAccount_ >= kClaudeAccountEvery) {
    due.claudeAccount = true;
    claudeAccount_ = now;
  }
  // The next time is set also when the pass is then refused because one still runs.
  if (keepPrograms && now > upkeepDue_) {
    due.upkeep = true;
    upkeepDue_ = now + kUpkeepEvery;
  }
  if (!pullRequests_ || now - *pullRequests_ >= kPullRequestsEvery) {
    due.pullRequests = true;
    pullRequests_ = now;
  }
  if (now >= accountCheckDue_) {
    due.accountCheck = true;
    accountCheckDue_ = now + kAccountCheckEvery;
  }
  if (now >= teamSyncDue_) {
    due.teamSync = true;
    teamSyncDue_ = now + kTeamSyncEvery;
  }
  if (!pcOutbox_ || now - *pcOutbox_ >= kPCOutboxEvery) {
    due.pcOutbox = true;
    pcOutbox_ = now;
  }
  return due;
}

void sweepFeeds(App& app, Locked& lock) {
  (void)lock;
  Feed* feed = feedOf(app);
  if (feed == nullptr) return;
  int64_t now = nowMillis();
  // A copy: a client's close hook may run on this thread.
  std::vector<std::shared_ptr<FeedClient>> clients(feed->clients.begin(), feed->clients.end());
  for (const auto& client : clients) {
    if (!deviceValid(app.store().Devices, client->deviceID, now)) client->close(kClosePolicy, "");
  }
}

Maintenance::Maintenance(App& app, TaskGroup& tasks, std::string launchFile,
                         MaintenanceOptions opts, PeriodicJobs jobs)
    : app_(app),
      tasks_(tasks),
      launchFile_(std::move(launchFile)),
      opts_(opts),
      jobs_(std::move(jobs)),
      schedule_(now()),
      activity_(app) {}

TimePoint Maintenance::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

void Maintenance::run(const Signal& stop) {
  using Steady = std::chrono::steady_clock;
  Deadline nextFast = Steady::now() + opts_.fast;
  Deadline nextSlow = Steady::now() + opts_.slow;
  // Like a ticker: a tick that comes late is not made up for.
  auto advance = [](Deadline& next, Duration every) {
    next += every;
    if (Deadline t = Steady::now(); next <= t) next = t + every;
  };
  while (!stop.waitUntil(std::min(nextFast, nextSlow))) {
    Deadline t = Steady::now();
    if (t >= nextFast) {
      ownerRequest();
      advance(nextFast, opts_.fast);
    }
    if (t >= nextSlow) {
      slowTick();
      advance(nextSlow, opts_.slow);
    }
  }
}

void Maintenance::ownerRequest() {
  std::string path = joinPath(app_.cfg().DataDir, kOwnerRequestFile);
  auto content = readFile(path, kOwnerRequestLimit, true);
  if (!content) return;
  (void)removeFile(path);
  std::optional<std::string> nonce = ownerNonce(*content);
  if (!nonce) return;

  std::string token = randomToken(kSetupTokenBytes);
  {
    Locked lock = app_.lock();
    if (app_.auth()) app_.auth()->SetBootstrap(lock, token);
  }
  Value launch =
      Value::object({{"nonce", *nonce},
                     {"pid", platform::processId()},
                     {"url", strprintf(kSetupAddressFormat, app_.cfg().Port, token.c_str())}});
  (void)writeFile(launchFile_, stringify(launch));
}

void Maintenance::slowTick() {
  MaintenanceSchedule::Due due = schedule_.take(now(), app_.cfg().KeepProgramsCurrent);
  // Each job takes the lock itself; the loop does not wait for it. A job that waits for an
  // agent program or another PC has a thread of its own; the checks against a server are
  // short work for the pool.
  if (due.claudeAccount) {
    tasks_.spawnDedicated([&app = app_] {
      Locked lock = app.lock();
      app.drivers().each([&lock, &app](Provider p, Driver&) {
        if (auto* signIn = app.drivers().ability<AgentSignIn>(p)) signIn->refreshAccount(lock);
      });
    });
  }

  if (due.pullRequests && jobs_.pullRequests) tasks_.spawn(jobs_.pullRequests);
  if (due.accountCheck && jobs_.accountCheck) tasks_.spawn(jobs_.accountCheck);
  if (due.teamSync && jobs_.teamSync) tasks_.spawn(jobs_.teamSync);
  if (due.pcOutbox && jobs_.pcOutbox) tasks_.spawnDedicated(jobs_.pcOutbox);

  Locked lock = app_.lock();
  // The pass runs in a background task of its own.
  if (due.upkeep && jobs_.startUpkeep) jobs_.startUpkeep(lock);
  if (jobs_.restartWhenIdle) jobs_.restartWhenIdle(lock);
  activity_.noteActivity(lock);
  if (app_.auth()) app_.auth()->Prune(lock);
  sweepFeeds(app_, lock);
}

}  // namespace brevant
