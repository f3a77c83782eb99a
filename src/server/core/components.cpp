#include "server/core/components.h"

namespace brevant {

void AppComponents::release() {
  // A push send's gone callback takes the lock and changes the store: the sends end here.
  push.reset();
  // The account's tasks (a team sync after a sign-in) reach the store and the lock: they
  // end before anything they use.
  account.reset();
  // The team records' syncs and the presence uploads take the lock and reach the teams,
  // the store and the work log the records read: they end while all of that exists, the
  // records first since their sync reaches the presence. The records stop the share of
  // the log's saves as they go.
  teamRecords.reset();
  presence.reset();
  // The work log's summary worker takes the lock to store an answer: it ends next, without
  // the lock.
  workLog.reset();
  // The pairing tasks and the outbox runs take the lock and reach the store and the flow.
  pcMail.reset();
  pcs.reset();
  // The sign-ins' tasks reach the drivers, the store and the flow: they end before the
  // flow, and withdraw from their drivers as they go. No account notification of a driver
  // looks for them any more: the drivers were joined when the application quiesced.
  claudeLogin.reset();
  codexLogin.reset();
  // The watchers' tasks reach the drivers, the store and the publication: they end while
  // all of that still exists.
  changeWatchers.clear();
  // The flow's dispatch tasks may still be inside a driver call and reach the publication
  // through `changed`: the flow waits for them while all of that still exists.
  flow.reset();
  // The upkeep goes after everything that can reach it through the drivers (a sign-in's
  // account check, a message the flow sends, a watcher's question). Its passes reach the
  // drivers and the store, which are still here. Its pass takes the lock, so it is not
  // destroyed under it.
  programs.reset();
  // Then the rest, which no task of another component reaches.
  teams.reset();
  relay.reset();
  pullRequests.reset();
  workCopies.reset();
  attachments.reset();
  skills.reset();
}

}  // namespace brevant
