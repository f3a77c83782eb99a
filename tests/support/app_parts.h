// The components a test places around an application, held as the server's main holds
// them: every change reaches the watchers, the work log, the flow and the presence placed
// here (in that order), every publication the push; and they go once the application has
// quiesced, before it. A slot the test leaves empty is skipped.
#pragma once

#include <memory>
#include <utility>

#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant::testing {

struct AppParts {
  AppParts() = default;
  AppParts(const AppParts&) = delete;
  AppParts& operator=(const AppParts&) = delete;
  // Declared after the application it serves, so that it goes first.
  ~AppParts() { end(); }

  // Makes the application's changes and publications reach the slots; once per application.
  void observe(App& of) {
    app = &of;
    Locked lock = of.lock();
    of.observeChanges(lock, [this](Locked& held) {
      for (const auto& watcher : changeWatchers) watcher->watch(held);
      if (workLog) workLog->Observe(held, app->store->Sessions);
      if (flow) flow->schedule(held);
      if (presence) presence->Soon(held);
    });
    of.observePublications(lock, [this](Locked& held) {
      if (push) push->Observe(held, app->store->Sessions, app->store->Devices);
    });
  }

  // Quiesces the application and ends the components in the order the server's main ends
  // its own; the application may then go, or observe a new set.
  void end() {
    if (app != nullptr) app->quiesce();
    push.reset();
    account.reset();
    teamRecords.reset();
    presence.reset();
    workLog.reset();
    pcMail.reset();
    pcs.reset();
    claudeLogin.reset();
    codexLogin.reset();
    changeWatchers.clear();
    flow.reset();
    programs.reset();
    teams.reset();
    relay.reset();
    attachments.reset();
    skills.reset();
    app = nullptr;
  }

  // Takes a component out of its slot under the lock, so that no change reaches it any
  // more; the caller destroys it without the lock.
  template <class T>
  std::unique_ptr<T> take(std::unique_ptr<T>& slot) {
    Locked lock = app->lock();
    return std::move(slot);
  }

  App* app = nullptr;
  std::unique_ptr<Attachments> attachments;
  std::unique_ptr<Flow> flow;
  ChangeWatchers changeWatchers;
  std::unique_ptr<WorkLog> workLog;
  std::unique_ptr<Push> push;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<ProductAccount> account;
  std::unique_ptr<Teams> teams;
  std::unique_ptr<MyComputers> pcs;
  std::unique_ptr<PCMail> pcMail;
  std::unique_ptr<TeamRecords> teamRecords;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<AgentPrograms> programs;
  std::unique_ptr<SkillCatalog> skills;
  std::unique_ptr<ClaudeSignIn> claudeLogin;
  std::unique_ptr<CodexSignIn> codexLogin;
};

}  // namespace brevant::testing
