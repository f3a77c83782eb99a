/*
 * Runs the passes that bring the agent programs up to date and records each outcome in one status
 * object. Background and direct checks both claim `running_` under the application lock before
 * entering `pass()`, which takes the providers in turn, then Node.js, and gives the flag back.
 * Installs and version probes run with the lock released, so whatever was read before them may be
 * out of date afterwards, and the stop is tested again each time the lock is back. Seeding
 * versions is separate and can overlap a pass.
 */
#include "server/agents/program_upkeep.h"
#include "server/agents/agent_programs.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "platform/host.h"
#include "server/agents/browser_tools.h"
#include "server/agents/texts.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

// The provider's entry in the status and its name for the installs.
std::string nameOf(Provider p) { return std::string(providerName(p)); }

}  // namespace

ProgramUpkeep::ProgramUpkeep(App& app, UpkeepOps ops)
    : app_(app), ops_(std::move(ops)), status_(Value::object()) {
  // Each provider has an object from the start, so a reader finds an entry even before the first
  // pass or seed.
  for (Provider p : kProviders) status_.set(nameOf(p), Value::object());
}

ProgramUpkeep::~ProgramUpkeep() {
  // The stop is raised before the join, so that an install under way can end early instead of
  // being waited for in full.
  stop_.request_stop();
  tasks_.join();
}

std::unique_ptr<ProgramUpkeep> newProgramUpkeep(App& app, UpkeepOps ops) {
  return std::make_unique<ProgramUpkeep>(app, std::move(ops));
}

Value ProgramUpkeep::Status(Locked&) { return status_; }

bool ProgramUpkeep::running(Locked&) const { return running_; }

bool ProgramUpkeep::restartDue(Locked&) const { return restartCodex_; }

bool ProgramUpkeep::StartCheck(Locked& lock) {
  (void)lock;
  // Marked here, not in the task: a second call right after this one is refused.
  if (running_) return false;
  running_ = true;
  if (!tasks_.spawnDedicated([this] { pass(); })) {
    // With no task started, nothing would reach the end of `pass()` to clear the flag, and later
    // checks would be refused.
    running_ = false;
    return false;
  }
  return true;
}

void ProgramUpkeep::Check() {
  {
    Locked lock = app_.lock();
    if (running_) return;
    running_ = true;
  }
  pass();
}

void ProgramUpkeep::pass() {
  for (Provider p : kProviders) {
    if (!guarded(providerName(p), [&] { check(p); })) checkFailed(p);
  }
  guarded("node", [&] { keepNode(); });
  // Reached even after a fault, because each step above runs inside `guarded()`; otherwise the
  // flag would stay set.
  Locked lock = app_.lock();
  running_ = false;
}

bool ProgramUpkeep::guarded(std::string_view step, const std::function<void()>& work) {
  std::string why;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "an unknown exception";
  }
  // A string_view need not end in a zero byte, hence the explicit length for `%.*s`.
  app_.logf("program upkeep: %.*s ended by a fault: %s", int(step.size()), step.data(),
            why.c_str());
  return false;
}

void ProgramUpkeep::checkFailed(Provider p) {
  const std::string provider = nameOf(p);
  Locked lock = app_.lock();
  // A fresh object drops the `state` that `check()` may have set before the fault, while the last
  // known version is carried over.
  Value next = Value::object({{"version", str(status_.get(provider), "version")},
                              {"checkedAt", nowISO()},
                              {"error", std::string(kUpkeepFault)}});
  status_.set(provider, next);
  app_.changed(lock);
}

bool ProgramUpkeep::busy(Locked& lock, Provider provider) {
  for (const Value& conversation : app_.store().Sessions) {
    const Conversation c(conversation);
    // A record without a provider is a Claude conversation; one naming no agent is neither's.
    std::optional<Provider> of =
        c.provider().empty() ? Provider::Claude : parseProvider(c.provider());
    if (of != provider) continue;
    if (!c.idle()) return true;
    // A record can say idle while a request still holds the conversation, so both are asked.
    if (app_.busyConversation(lock, c.id())) return true;
  }
  if (app_.drivers().signingIn(lock, provider)) return true;
  auto* server = app_.drivers().ability<SharedAgentServer>(provider);
  return server && server->starting(lock);
}

void ProgramUpkeep::check(Provider p) {
  const std::string provider = nameOf(p);
  Locked lock = app_.lock();
  if (app_.stopping() || stop_.stop_requested()) return;
  const bool codex = p == Provider::Codex;
  std::string program = app_.programPaths().of(p);
  const bool own = app_.programPaths().ownOf(p);
  // `entry` shares its object with the status: the sets below show in `Status()` without being
  // stored back.
  Value entry = status_.get(provider);
  if (!entry.isObject()) {
    entry = Value::object();
    status_.set(provider, entry);
  }
  // Deferring changes the entry in place, so the version from the last pass stays on show beside
  // `deferred`.
  if (busy(lock, p)) {
    entry.set("deferred", true);
    entry.set("checkedAt", nowISO());
    app_.changed(lock);
    return;
  }
  // Read before the install, to tell at the end whether the version moved. An empty one counts
  // too: "" to "0.5.0" makes a restart due.
  const std::string before = str(entry, "version");

  // A failed install does not end the step. The program is still probed, and the error is put
  // beside whatever version it reports.
  Result<> kept;
  if (!own) {
    entry.set("state", fileExists(program) ? "updating" : "installing");
    app_.changed(lock);
    kept = app_.unlocked(lock, [&] { return ops_.keep(provider, stop_.get_token()); });
    if (app_.stopping() || stop_.stop_requested()) return;
    if (codex) {
      const std::string dataDir = app_.cfg().DataDir;
      std::string found = app_.unlocked(lock, [&] {
        return newestCodex(codexInstalls(dataDir, platform::userHome()), ops_.versionOf);
      });
      if (app_.stopping() || stop_.stop_requested()) return;
      // The newest install wins, whichever installer put it there.
      if (found != app_.programPaths().codex) {
        app_.programPaths().codex = found;
        restartCodex_ = true;
      }
      program = found;
    }
  }
  bool installedUnsigned = false;
  std::string version = app_.unlocked(lock, [&] {
    if (!own && ops_.installedUnsigned)
      installedUnsigned = ops_.installedUnsigned(provider, program);
    return ops_.versionOf(program);
  });
  if (app_.stopping() || stop_.stop_requested()) return;
  // Covers an update in place, where the path stays the same but the version goes, say, from
  // "0.9.0" to "0.9.1".
  if (codex && version != before) restartCodex_ = true;

  // Built anew, so `state`, `deferred` and an earlier `error` or `unsigned` do not outlive this
  // pass.
  Value next = Value::object({{"version", version}, {"checkedAt", nowISO()}});
  if (installedUnsigned) next.set("unsigned", true);
  if (!kept) {
    next.set("error", kept.error().Message);
  } else if (version.empty()) {
    next.set("error", std::string(kProgramNotFound));
  }
  status_.set(provider, next);
  if (codex) {
    // Busy is asked again inside, since a conversation may have begun while the lock was released
    // for the install.
    restartCodexWhenIdle(lock);
    if (!version.empty() && app_.accounts().get(provider).get("connected") != Value(true) &&
        ops_.codexArrived) {
      ops_.codexArrived(*this);
    }
  }
  app_.changed(lock);
}

void ProgramUpkeep::keepNode() {
  std::string folder;
  {
    // The block ends the lock before the install; only the folder's path is carried out.
    Locked lock = app_.lock();
    if (app_.stopping() || stop_.stop_requested()) return;
    if (!npx(app_).first.empty()) return;
    folder = joinPath(toolsFolder(app_.cfg().DataDir), "node");
  }
  if (auto installed = ops_.installNode(folder, stop_.get_token()); !installed) {
    app_.logf(kNodeInstallFailedFormat, installed.error().Message.c_str());
  }
}

void ProgramUpkeep::restartCodexWhenIdle(Locked& lock) {
  if (!restartCodex_ || busy(lock, Provider::Codex)) return;
  // Cleared even if the driver offers no shared server, as there is then nothing to restart.
  restartCodex_ = false;
  if (auto* server = app_.drivers().ability<SharedAgentServer>(Provider::Codex)) {
    server->restart(lock);
  }
}

void ProgramUpkeep::Seed() {
  std::array<std::string, kProviders.size()> programs, versions;
  {
    Locked lock = app_.lock();
    for (size_t i = 0; i < kProviders.size(); ++i)
      programs[i] = app_.programPaths().of(kProviders[i]);
  }
  for (size_t i = 0; i < kProviders.size(); ++i) versions[i] = ops_.versionOf(programs[i]);
  Locked lock = app_.lock();
  for (size_t i = 0; i < kProviders.size(); ++i) {
    std::string provider = nameOf(kProviders[i]);
    // A pass may have recorded a version while the probes ran without the lock; that one is newer
    // and stays.
    if (!str(status_.get(provider), "version").empty()) continue;
    status_.set(provider, Value::object({{"version", versions[i]}}));
  }
  app_.changed(lock);
}

void ProgramUpkeep::StartSeed() {
  // `running_` is not claimed here, so a check may start while the seed is still probing.
  tasks_.spawnDedicated([this] { guarded("seed", [this] { Seed(); }); });
}

bool ProgramUpkeep::spawn(std::function<void()> work) {
  return tasks_.spawnDedicated([this, work = std::move(work)] { guarded("task", work); });
}

}  // namespace brevant
