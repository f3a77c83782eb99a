#include "server/core/accounts.h"

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/app.h"

namespace brevant {
namespace {

constexpr std::string_view kCodexAgent = "codex";
constexpr std::string_view kCodexName = "Codex";
constexpr std::string_view kClaudeName = "Claude";

Value unusable(const std::string& message) {
  return Value::object({{"connected", false}, {"error", message}});
}

}  // namespace

Result<> programMissing(App& app, Locked&, std::string_view agent) {
  bool codex = agent == kCodexAgent;
  const std::string& program = codex ? app.cfg.CodexPath : app.cfg.ClaudePath;
  std::string name(codex ? kCodexName : kClaudeName);
  if (fileExists(program)) return {};
  if (!app.cfg.KeepProgramsCurrent) return fail(name + std::string(kProgramNotInstalled));
  return fail(name + std::string(kProgramInstalling));
}

Value accountStatus(const Value& account) {
  if (str(account, "type") != "chatgpt") return unusable(std::string(kCodexSignInNeeded));
  Value plan = account.get("planType");
  Value email = account.get("email");
  return Value::object({{"connected", true},
                        {"plan", truthy(plan) ? plan : Value(kDefaultPlan)},
                        {"email", truthy(email) ? email : Value("")}});
}

void refreshCodexAccount(App& app, Locked& lock) {
  if (auto missing = programMissing(app, lock, kCodexAgent); !missing) {
    app.accounts.set(kCodexAgent, unusable(missing.error().Message));
  } else {
    Result<Value> ready =
        app.codex ? app.codex->ready(lock) : Result<Value>(std::unexpected(notAvailable()));
    app.accounts.set(kCodexAgent, ready ? *ready : unusable(ready.error().Message));
    if (app.codexLogin) app.codexLogin->SignedInMeanwhile(lock);
  }
  app.changed(lock);
}

}  // namespace brevant
