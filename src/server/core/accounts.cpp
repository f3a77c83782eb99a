#include "server/core/accounts.h"

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/app.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

constexpr std::string_view kCodexAgent = "codex";
constexpr std::string_view kCodexName = "Codex";
constexpr std::string_view kClaudeName = "Claude";
constexpr std::string_view kClaudeKey = "claude";

Value unusable(const std::string& message) {
  return Value::object({{"connected", false}, {"error", message}});
}

}  // namespace

Result<> programMissing(App& app, Locked& lock, std::string_view agent) {
  bool codex = agent == kCodexAgent;
  const std::string& program = codex ? app.cfg.CodexPath : app.cfg.ClaudePath;
  std::string name(codex ? kCodexName : kClaudeName);
  if (fileExists(program)) return {};
  if (!app.cfg.KeepProgramsCurrent) return fail(name + std::string(kProgramNotInstalled));

  int64_t now = nowMillis();
  bool running = app.upkeepRunning && app.upkeepRunning(lock);
  bool rested = app.missingCheckStarted == 0 ||
                now - app.missingCheckStarted >
                    std::chrono::milliseconds(kMissingCheckInterval).count();
  if (!running && rested && app.startUpkeepCheck) {
    app.missingCheckStarted = now;
    app.startUpkeepCheck();
  }
  return fail(name + std::string(kProgramInstalling));
}

void refreshClaudeAccount(App& app) {
  Locked lock(app.mu);
  Value view;
  if (auto missing = programMissing(app, lock, kClaudeKey); !missing) {
    view = unusable(missing.error().Message);
  } else if (auto account = claudeAccount(app, lock, ""); !account) {
    view = unusable(account.error().Message);
  } else {
    view = Value::object({{"connected", true}, {"plan", account->Plan}, {"email", account->Email}});
  }
  updateClaudeAccount(app, lock, view);
}

void updateClaudeAccount(App& app, Locked& lock, const Value& view) {
  if (app.stopping) return;
  if (stringify(view) == stringify(app.accounts.get(kClaudeKey))) return;
  app.accounts.set(kClaudeKey, view);
  if (app.skills) app.skills->Clear(lock);
  app.changed(lock);
}

}  // namespace brevant
