#include "server/core/accounts.h"

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "server/core/app.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

constexpr std::string_view kCodexAgent = providerName(Provider::Codex);
// The missing-program path starts an upkeep pass at most this often.
constexpr std::chrono::minutes kMissingProgramPassEvery{5};

// The setting that points at the provider's program installed elsewhere, which the message
// of a missing program names beside the program (the provider's name) and the agent (its
// label).
constexpr std::string_view programSetting(Provider p) {
  switch (p) {
    case Provider::Claude:
      return "BREVANT_CLAUDE_PATH";
    case Provider::Codex:
      return "BREVANT_CODEX_PATH";
  }
  return {};
}

}  // namespace

Result<> programMissing(App& app, Locked& lock, std::string_view agent) {
  // A name of no agent (names are case-sensitive) stands for Claude.
  Provider provider = parseProvider(agent).value_or(Provider::Claude);
  if (fileExists(app.programPaths().of(provider))) return {};
  const std::string name(providerLabel(provider));
  AgentPrograms* upkeep = app.drivers().programUpkeep();
  if (app.cfg().KeepProgramsCurrent && upkeep) {
    AgentPrograms& programs = *upkeep;
    TimePoint now = clock().now();
    if (!programs.running(lock) && now - programs.startedAt > kMissingProgramPassEvery) {
      programs.startedAt = now;
      programs.StartCheck(lock);
    }
    return fail(ErrorKind::Invalid, name + std::string(kProgramBeingInstalled),
                std::string(kProgramMissing));
  }
  // The configured path is not named: by default it is a place the user never chose.
  return fail(ErrorKind::Invalid,
              name + std::string(kProgramNotInstalled) +
                  strprintf(kInstallProgramFormat, exeName(providerName(provider)).c_str(),
                            std::string(programSetting(provider)).c_str()),
              std::string(kProgramMissing));
}

bool upkeepRunning(App& app, Locked& lock) {
  AgentPrograms* upkeep = app.drivers().programUpkeep();
  return upkeep && upkeep->running(lock);
}

Value unusableAccount(const Problem& problem) {
  Value view = Value::object({{"connected", false}, {"error", problem.Message}});
  if (problem.Code == kProgramMissing) view.set("installed", false);
  return view;
}

Value accountStatus(const Value& account) {
  if (str(account, "type") != "chatgpt") {
    return Value::object({{"connected", false}, {"error", kCodexSignInNeeded}});
  }
  Value plan = account.get("planType");
  Value email = account.get("email");
  return Value::object({{"connected", true},
                        {"plan", truthy(plan) ? plan : Value(kDefaultPlan)},
                        {"email", truthy(email) ? email : Value("")}});
}

void refreshCodexAccount(App& app, Locked& lock) {
  if (auto missing = programMissing(app, lock, kCodexAgent); !missing) {
    app.accounts().set(kCodexAgent, unusableAccount(missing.error()));
  } else {
    auto* server = app.drivers().ability<SharedAgentServer>(Provider::Codex);
    Result<Value> ready =
        server ? server->ready(lock) : Result<Value>(std::unexpected(notAvailable()));
    app.accounts().set(kCodexAgent, ready ? *ready : unusableAccount(ready.error()));
    if (auto* signIn = app.drivers().ability<PageSignIn>(Provider::Codex))
      signIn->accountRead(lock);
  }
  app.changed(lock);
}

}  // namespace brevant
