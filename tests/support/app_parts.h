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

struct AppParts : AppComponents {
  AppParts() = default;
  // Declared after the application it serves, so that it goes first.
  ~AppParts() { end(); }

  // Makes the application's changes and publications reach the slots; once per application.
  void observe(App& of) {
    app = &of;
    Locked lock = of.lock();
    of.observeChanges(lock, [this](Locked& held) {
      for (const auto& watcher : changeWatchers) watcher->watch(held);
      if (workLog) workLog->Observe(held, app->store().Sessions);
      if (flow) flow->schedule(held);
      if (presence) presence->Soon(held);
    });
    of.observePublications(lock, [this](Locked& held) {
      if (push) push->Observe(held, app->store().Sessions, app->store().Devices);
    });
  }

  // Quiesces the application and ends the components in the order the server's main ends
  // its own; the application may then go, or observe a new set.
  void end() {
    if (app != nullptr) app->quiesce();
    release();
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
};

}  // namespace brevant::testing
