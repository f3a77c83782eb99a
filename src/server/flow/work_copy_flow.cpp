#include "server/flow/work_copy_flow.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/texts.h"
#include "server/core/conversation.h"
#include "server/core/driver.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/texts.h"
#include "server/workspace/work_copies.h"

namespace brevant {
namespace {

Problem refusal(std::string_view text) {
  return Problem{ErrorKind::Invalid, std::string(text), {}};
}

// The wait between two tries of a copy's removal.
constexpr Duration kRemoveRetryWait = std::chrono::seconds(1);

// Busy keys taken for a while and dropped when the holder goes (or at `release`); the
// lock must be held whenever they change.
class BusyKeys {
 public:
  BusyKeys(App& app, Locked& lock) : app_(app), lock_(lock) {}
  ~BusyKeys() { release(); }
  BusyKeys(const BusyKeys&) = delete;
  BusyKeys& operator=(const BusyKeys&) = delete;
  // False when another action holds the key.
  bool take(const std::string& key) {
    if (!app_.holdKey(lock_, key)) return false;
    keys_.push_back(key);
    return true;
  }
  void release() {
    for (const std::string& k : keys_) app_.releaseKey(lock_, k);
    keys_.clear();
  }

 private:
  App& app_;
  Locked& lock_;
  std::vector<std::string> keys_;
};

// Whether the conversation's folder lies in the copy folder (compared byte for byte).
bool inCopy(const Value& conversation, const std::string& copy) {
  std::string cwd = cleanPath(Conversation(conversation).cwd());
  return cwd == copy || cwd.starts_with(copy + "/");
}

// Steps 1 to 3 of the Codex test: another Codex conversation at work, a sign-in waiting for
// the user, a start of the agent server under way. Collects the other conversations whose
// thread the agent server has loaded.
std::string codexBusyElsewhere(App& app, Locked& lock, const std::set<std::string>& inCopy,
                               std::vector<Value>* loaded) {
  auto* server = app.drivers().ability<SharedAgentServer>(Provider::Codex);
  for (const Value& c : app.store().Sessions) {
    if (providerOf(c) != Provider::Codex || inCopy.contains(Conversation(c).id())) continue;
    if (!Conversation(c).idle() || app.busyConversation(lock, Conversation(c).id())) {
      return std::string(kCodexBusyElsewhere);
    }
    if (loaded && server && server->threadLoaded(lock, Conversation(c).providerId()))
      loaded->push_back(c);
  }
  if (app.drivers().signingIn(lock, Provider::Codex)) return std::string(kCodexBusyElsewhere);
  if (server && server->starting(lock)) return std::string(kCodexBusyElsewhere);
  return {};
}

}  // namespace

bool activeWorkCopy(const Value& conversation) {
  return WorkCopyRecord(Conversation(conversation).worktree()).active();
}

std::string workCopyInstruction(const Value& conversation) {
  if (!activeWorkCopy(conversation)) return {};
  WorkCopy w = WorkCopy::from(Conversation(conversation).worktree());
  return strprintf(kWorkCopyInstruction, w.path.c_str(), w.root.c_str(), w.port, w.port + 9);
}

std::string codexWorkElsewhere(App& app, Locked& lock, const std::set<std::string>& inCopy) {
  std::vector<Value> loaded;
  if (std::string reason = codexBusyElsewhere(app, lock, inCopy, &loaded); !reason.empty()) {
    return reason;
  }
  auto* work = app.drivers().ability<BackgroundWork>(Provider::Codex);
  for (const Value& c : loaded) {
    auto tasks =
        work ? work->BackgroundTasks(lock, c) : Result<Value>(std::unexpected(notAvailable()));
    if (!tasks || (tasks->isArray() && !tasks->asArray().empty())) {
      return std::string(kCodexTasksElsewhere);
    }
  }
  // The listing let go of the lock: what it found may have changed meanwhile.
  if (!loaded.empty()) return codexBusyElsewhere(app, lock, inCopy, nullptr);
  return {};
}

Result<> ConversationFlow::moveToWorkCopy(Locked& lock, const Value& conversation,
                                          const Check& check) {
  if (auto active = requireActive(conversation); !active) return active;
  if (Conversation(conversation).isAgent()) return std::unexpected(refusal(kAgentNotMovable));
  if (activeWorkCopy(conversation)) return std::unexpected(refusal(kAlreadyInCopy));
  const std::string id = Conversation(conversation).id();
  if (!Conversation(conversation).idle() || app_.busyConversation(lock, id)) {
    return std::unexpected(refusal(kMoveWhenIdle));
  }
  if (!app_.drivers().abilityOf<FolderMover>(conversation)) {
    return std::unexpected(refusal(kProviderCannotMove));
  }

  return app_.exclusive(lock, id, [&]() -> Result<> {
    WorkCopyPort port(app_, lock);
    const std::string folder = Conversation(conversation).cwd();
    auto made = app_.unlocked(lock, [&] { return makeWorkCopy(folder, port.port()); });
    if (!made) return std::unexpected(std::move(made.error()));
    auto undo = [&](Problem err) -> Result<> {
      WorkCopy w = WorkCopy::from(made->record);
      (void)app_.unlocked(lock,
                          [&] { return removeWorkCopy(w, kRemoveRetryWait, app_.stopToken()); });
      return std::unexpected(std::move(err));
    };
    if (auto c = check ? check() : Result<>(); !c) return undo(c.error());
    if (!app_.store().find(id).sameObj(conversation)) {
      return undo(Problem{ErrorKind::NotFound, std::string(kConversationMissing), {}});
    }
    if (auto active = requireActive(conversation); !active) return undo(active.error());
    auto* mover = app_.drivers().abilityOf<FolderMover>(conversation);
    if (!mover) return undo(refusal(kProviderCannotMove));
    if (auto moved = mover->MoveFolder(lock, conversation, made->folder); !moved) {
      return undo(moved.error());
    }
    Conversation(conversation).setCwd(made->folder);
    Conversation(conversation).setWorktree(made->record);
    app_.store().Message(lock, conversation,
                         Value::object({{key::role, enumText(MessageRole::System)},
                                        {key::text, std::string(kMovedIntoCopy)}}));
    (void)app_.store().Flush(lock);  // a failed save is logged by the state file
    app_.changed(lock);
    return {};
  });
}

Result<Value> ConversationFlow::workCopyAction(Locked& lock, const Value& conversation,
                                               const std::string& action,
                                               const std::string& deviceId, const Check& check) {
  if (!activeWorkCopy(conversation)) return std::unexpected(refusal(kNotInCopy));
  const std::string id = Conversation(conversation).id();
  if (!Conversation(conversation).idle() || app_.busyConversation(lock, id)) {
    return std::unexpected(refusal(kCopyActionWhenIdle));
  }
  return app_.exclusive(lock, std::string(kWorkCopyBusyPrefix) + id, [&]() -> Result<Value> {
    const Value record = Conversation(conversation).worktree();
    const WorkCopy w = WorkCopy::from(record);

    if (action == "merge") {
      // The merge reads the copy and, on a conflict, rewrites its files: no agent may work in
      // it meanwhile, so every conversation in the copy must be idle and is held busy.
      const std::string copy = cleanPath(w.path);
      BusyKeys held(app_, lock);
      bool ownHeld = false;
      for (const Value& c : app_.store().Sessions) {
        if (!inCopy(c, copy)) continue;
        const std::string cid = Conversation(c).id();
        if (!Conversation(c).idle() || app_.busyConversation(lock, cid) || !held.take(cid)) {
          return fail(ErrorKind::Conflict, std::string(kBusyMessage));
        }
        ownHeld = ownHeld || cid == id;
      }
      if (!ownHeld && !held.take(id)) return fail(ErrorKind::Conflict, std::string(kBusyMessage));
      auto merged = app_.unlocked(lock, [&] { return mergeWorkCopy(w, app_.stopToken()); });
      // The agent may be told about conflicts below, which needs its conversation free.
      held.release();
      if (!merged) {
        if (merged.error().Code == kNothingToMergeCode) {
          return std::unexpected(refusal(kNothingToMerge));
        }
        return std::unexpected(std::move(merged.error()));
      }
      // The record is written only while it is still the conversation's active one.
      if (Conversation(conversation).worktree().sameObj(record) && activeWorkCopy(conversation)) {
        assign(record, merged->changes);
      }
      app_.changed(lock);
      if (merged->conflicts.empty()) {
        Value files = Value::array();
        for (const std::string& f : merged->files) files.push(f);
        return Value::object({{"files", files}});
      }
      Value names = Value::array();
      std::string list;
      for (const std::string& f : merged->conflicts) {
        names.push(f);
        list += (list.empty() ? "" : ", ") + f;
      }
      Value input =
          Value::object({{"text", std::string(kConflictsHead) + list + std::string(kConflictsTail)},
                         {"clientId", uuid()},
                         {"mode", "send"}});
      if (auto told = Submit(lock, conversation, input, deviceId, check); !told) {
        app_.logf("Work copy: telling the AI about conflicts: %s", told.error().Message.c_str());
      }
      return Value::object({{"conflicts", names}});
    }

    if (action != "discard") return std::unexpected(refusal(kCheckCopyRequest));

    // Every conversation working in the copy is held busy until the outcome is written, so
    // that neither a send nor the dispatcher starts an agent in a folder that is going away.
    const std::string copy = cleanPath(w.path);
    BusyKeys held(app_, lock);
    std::set<std::string> ids;
    // The conversations with a process of their own have it ended; those of the shared
    // agent server have the server restarted when nothing else of it is at work.
    std::vector<std::pair<Provider, std::string>> liveRuns;
    bool sharedInCopy = false;
    for (const Value& c : app_.store().Sessions) {
      if (!inCopy(c, copy)) continue;
      const std::string cid = Conversation(c).id();
      ids.insert(cid);
      if (!held.take(cid)) return fail(ErrorKind::Conflict, std::string(kBusyMessage));
      const Provider p = providerOf(c);
      if (app_.drivers().capabilities(p).sharedServer) {
        sharedInCopy = true;
      } else if (auto* processes = app_.drivers().ability<ConversationProcesses>(p);
                 processes && processes->liveRun(lock, cid)) {
        liveRuns.emplace_back(p, cid);
      }
    }
    if (!ids.contains(id) && !held.take(id))
      return fail(ErrorKind::Conflict, std::string(kBusyMessage));
    for (const auto& [p, cid] : liveRuns) {
      if (auto* processes = app_.drivers().ability<ConversationProcesses>(p)) {
        processes->stopProcess(lock, cid);
      }
    }
    std::string kept;
    auto* server = app_.drivers().ability<SharedAgentServer>(Provider::Codex);
    if (sharedInCopy && server && server->serverRunning(lock)) {
      kept = codexWorkElsewhere(app_, lock, ids);
      if (kept.empty()) server->restart(lock);
    }
    // A kept agent server goes on with the turns it runs in the copy: they are stopped before
    // the folder goes, so no agent writes into a folder being removed. A stop may release the
    // lock; the conversations stay held busy meanwhile.
    if (!kept.empty()) {
      for (const std::string& cid : ids) {
        Value c = app_.store().find(cid);
        if (!c.isObject() || !app_.drivers().capabilitiesFor(c).sharedServer ||
            Conversation(c).idle()) {
          continue;
        }
        Driver* driver = app_.drivers().of(c);
        if (!driver) continue;
        if (auto stopped = driver->Stop(lock, c); !stopped) {
          app_.logf("Work copy: stopping a Codex turn in the copy: %s",
                    stopped.error().Message.c_str());
        }
      }
    }
    auto removed =
        app_.unlocked(lock, [&] { return removeWorkCopy(w, kRemoveRetryWait, app_.stopToken()); });
    if (!removed) {
      if (!kept.empty()) return std::unexpected(refusal(kept));
      return std::unexpected(std::move(removed.error()));
    }
    if (Conversation(conversation).worktree().sameObj(record)) {
      record.set("state", "removed");
      record.set("removedAt", nowISO());
    }
    held.release();
    BusyTest busy = [this, &lock, &id](const std::string& member) {
      return member != id && app_.busyConversation(lock, member);
    };
    (void)changeVisibility(lock, conversation, "archive", busy);
    app_.changed(lock);
    return Value::object({{"removed", true}});
  });
}

}  // namespace brevant
