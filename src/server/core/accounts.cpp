#include "server/core/accounts.h"

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/app.h"
#include "server/core/catalog.h"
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

Result<> programMissing(App& app, Locked&, std::string_view agent) {
  bool codex = agent == kCodexAgent;
  const std::string& program = codex ? app.cfg.CodexPath : app.cfg.ClaudePath;
  std::string name(codex ? kCodexName : kClaudeName);
  if (fileExists(program)) return {};
  if (!app.cfg.KeepProgramsCurrent) return fail(name + std::string(kProgramNotInstalled));
  return fail(name + std::string(kProgramInstalling));
}

void refreshClaudeAccount(App& app) {
  Locked lock = app.lock();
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
    auto* source = dynamic_cast<CodexAccountSource*>(app.codex.get());
    Result<Value> ready = source ? source->ready(lock) : Result<Value>(std::unexpected(notAvailable()));
    app.accounts.set(kCodexAgent, ready ? *ready : unusable(ready.error().Message));
  }
  app.changed(lock);
}

void updateClaudeAccount(App& app, Locked& lock, const Value& view) {
  if (app.stopping) return;
  if (stringify(view) == stringify(app.accounts.get(kClaudeKey))) return;
  app.accounts.set(kClaudeKey, view);
  dropCatalog(app, lock, kClaudeKey);  // the catalog belongs to the sign-in that changed
  app.changed(lock);
}

}  // namespace brevant
