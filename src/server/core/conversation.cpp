/*
 * Opens and removes conversation records in the application's store, and supplies tests that other
 * actions run on them first. Opening goes from the catalogue and settings, through an optional
 * work copy with its own port, to a stored record that the driver completes or refuses; a refusal
 * takes back both record and copy. The records and the set of held ports are shared under the
 * application lock. Making a copy releases that lock, so the caller's check runs again before the
 * record is stored.
 */
#include "server/core/conversation.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/catalog.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"
#include "server/core/settings.h"
#include "server/core/texts.h"

namespace brevant {

Result<> requireActive(const Value& conversation) {
  if (!conversation.isObject()) return {};
  if (Conversation(conversation).inactive()) {
    return fail(std::string(kArchivedRefusal));
  }
  return {};
}

bool runningTool(const Value& m) { return Message(m).runningTool(); }

void removeSession(App& app, Locked& lock, const Value& conversation) {
  auto& list = app.store().Sessions;
  std::erase_if(list, [&](const Value& c) { return c.sameObj(conversation); });
  (void)app.store().Flush(lock);  // a failed save is logged by the state file
}

BusyTest busyTest(App& app, Locked& lock) {
  return [&app, &lock](const std::string& id) { return app.busyConversation(lock, id); };
}

// The folders are compared when the returned function runs, not here, and it borrows `app` and
// `lock`, so it must not outlive them. This conversation's folder must resolve or the check fails;
// another's that does not resolve is passed over.
Check mutationCheck(App& app, Locked& lock, const Value& conversation, Check check) {
  return [&app, &lock, conversation, check = std::move(check)]() -> Result<> {
    if (check) {
      if (auto c = check(); !c) return c;
    }
    if (auto active = requireActive(conversation); !active) return active;
    auto mine = realpath(Conversation(conversation).cwd());
    if (!mine) return std::unexpected(mine.error());
    // Either folder inside the other; a folder lies inside itself.
    for (const Value& record : app.store().Sessions) {
      Conversation other(record);
      if (other.idle() && !app.keyHeld(lock, other.id())) continue;
      auto theirs = realpath(other.cwd());
      if (!theirs) continue;
      if (inside(*mine, *theirs) || inside(*theirs, *mine)) {
        return fail(std::string(kSameFolderBusy));
      }
    }
    return {};
  };
}

void markSeen(App& app, Locked& lock, const Value& conversation) {
  std::string now = nowISO();
  Conversation c(conversation);
  // A missing or non-text `seenAt` counts as empty, which sorts before any time. Times are
  // compared as text, which relies on both having the same format.
  Value seen = c.seenAt();
  std::string before = seen.isString() ? seen.asString() : std::string();
  if (before < now) {
    c.setSeenAt(now);
    app.changed(lock);
  }
}

Result<Value> newConversation(App& app, Locked& lock, const std::string& provider,
                              const std::string& folder, const std::string& title,
                              WorkCopies* separateIn, const Check& check) {
  auto runCheck = [&]() -> Result<> { return check ? check() : Result<>(); };
  auto models = catalog(app, lock, provider);
  if (!models) return std::unexpected(models.error());
  auto settings = newSessionSettings(app.store().Data, app.store().Sessions, provider, *models);
  if (!settings) return std::unexpected(settings.error());
  if (auto c = runCheck(); !c) return std::unexpected(c.error());
  auto cwd = workspaceFolder(folder);
  if (!cwd) return std::unexpected(cwd.error());

  Value input = Value::object({{key::provider, provider},
                               {key::cwd, *cwd},
                               {key::title, title},
                               {key::settings, *settings},
                               {key::messages, Value::array()}});
  if (!separateIn) return addConversation(app, lock, input);

  // The port stays taken until the record holding it is stored or the copy is given up.
  WorkCopyPort port(app, lock);
  WorkCopies& copies = *separateIn;
  // Other work can change the store while the lock is released here; the held port keeps a second
  // copy from choosing the same one.
  auto made = app.unlocked(lock, [&] { return copies.Make(*cwd, port.port()); });
  if (!made) return std::unexpected(made.error());
  // Answers with the error that stopped the opening, whatever the removal returns.
  auto giveUp = [&](Problem err) -> Result<Value> {
    (void)app.unlocked(lock, [&] { return copies.Remove(made->record); });
    return std::unexpected(std::move(err));
  };
  if (auto c = runCheck(); !c) return giveUp(c.error());
  input.set(key::cwd, made->folder);
  // Once stored, this record keeps an active copy's port taken after `port` is destroyed on
  // return.
  input.set(key::worktree, made->record);
  auto conversation = addConversation(app, lock, input);
  if (!conversation) return giveUp(conversation.error());
  return conversation;
}

// Joins the held ports with those of active copies, then steps past each match: with 41000 held
// and 41010 in an active record, the answer is 41020. The port of an inactive copy can be used
// again.
int nextWorkCopyPort(App& app, Locked& /*lock*/) {
  std::set<int> taken = app.workCopyPorts_;
  for (const Value& c : app.store().Sessions) {
    const WorkCopyRecord record(Conversation(c).worktree());
    if (!record.active()) continue;
    taken.insert(record.port());
  }
  int port = kWorkCopyFirstPort;
  while (taken.contains(port)) port += kWorkCopyPortStep;
  return port;
}

WorkCopyPort::WorkCopyPort(App& app, Locked& lock) : app_(app), port_(nextWorkCopyPort(app, lock)) {
  app_.workCopyPorts_.insert(port_);
}

WorkCopyPort::~WorkCopyPort() { app_.workCopyPorts_.erase(port_); }

Result<Value> addConversation(App& app, Locked& lock, const Value& input) {
  // The record is in the store before the driver sees it, so a refusal, or having no driver, must
  // take it out again.
  Value conversation = app.store().Add(lock, input);
  Driver* driver = app.providerFor(lock, conversation);
  Result<> created = driver ? driver->Create(lock, conversation, Value())
                            : Result<>(std::unexpected(notAvailable()));
  if (!created) {
    removeSession(app, lock, conversation);
    return std::unexpected(created.error());
  }
  app.changed(lock);
  (void)app.store().Flush(lock);  // a failed save is logged by the state file
  return conversation;
}

void setConnectorOff(const Value& conversation, const std::string& name, bool off) {
  std::vector<std::string> names;
  Conversation c(conversation);
  if (Value list = c.connectorsOff(); list.isArray()) {
    for (const Value& v : list.asArray()) {
      // The name is dropped even when it is being turned off, so the push below cannot double it:
      // "b", "a" with "a" off becomes "a", "b"; with "a" on, just "b".
      if (v.isString() && !v.asString().empty() && v.asString() != name) {
        names.push_back(v.asString());
      }
    }
  }
  if (off) names.push_back(name);
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    c.clearConnectorsOff();
    return;
  }
  Value list = Value::array();
  for (std::string& n : names) list.push(std::move(n));
  c.setConnectorsOff(list);
}

}  // namespace brevant
