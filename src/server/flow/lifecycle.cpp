#include "server/flow/lifecycle.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/clock.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"

namespace brevant {

namespace {

using Identities = std::set<std::uintptr_t>;

// The conversation followed by its descendants in the store.
Array familyOf(App& app, const Value& conversation) {
  Array family{conversation};
  for (Value& d : descendants(app.store().Sessions, Conversation(conversation).id())) {
    family.push_back(std::move(d));
  }
  return family;
}

// A conversation may move only while it is idle and the caller's busy test passes it.
bool resting(const Value& conversation, const BusyTest& busy) {
  if (!Conversation(conversation).idle()) return false;
  return !(busy && busy(Conversation(conversation).id()));
}

bool allResting(const Array& conversations, const BusyTest& busy) {
  for (const Value& c : conversations) {
    if (!resting(c, busy)) return false;
  }
  return true;
}

Identities identities(const Array& conversations) {
  Identities out;
  for (const Value& c : conversations) out.insert(mapID(c));
  return out;
}

// Takes the records out of the store's list, keeping the order of the others; returns the
// records taken, in store order.
Array removeFromStore(App& app, const Identities& gone) {
  Array removed;
  std::erase_if(app.store().Sessions, [&](const Value& c) {
    if (!gone.contains(mapID(c))) return false;
    removed.push_back(c);
    return true;
  });
  return removed;
}

// Whether an id can name a folder directly under the uploads folder: a record's id is
// normally a UUID, but a hand-edited state file could hold anything, and an empty id,
// "..", or one with a separator would reach outside the conversation's own folder.
bool plainFolderName(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

Result<> archiveFamily(App& app, Locked& lock, const Value& conversation, const Array& family) {
  if (auto active = requireActive(conversation); !active) return active;
  const std::string at = nowISO();
  const std::string batch = uuid();
  for (const Value& record : family) {
    // Members archived earlier keep their own time and batch, so restoring this batch
    // later leaves them archived.
    Conversation member(record);
    if (member.inactive()) continue;
    member.setArchived(at, batch);
  }
  return app.store().Flush(lock);
}

Result<> restoreBatch(App& app, Locked& lock, const Value& conversation) {
  const bool legacy = Conversation(conversation).deleted();
  const std::string_view markKey = legacy ? key::deletedAt : key::archivedAt;
  const std::string_view batchKey = legacy ? key::trashBatch : key::archiveBatch;
  const Value token = conversation.get(batchKey);
  if (!truthy(token)) {
    // An archived conversation without a batch (one converted from an older trash mark
    // that had none) could otherwise never come back: restore it alone. An active one
    // has nothing to restore.
    if (!truthy(conversation.get(markKey))) return {};
    conversation.erase(markKey);
    conversation.erase(batchKey);
    return app.store().Flush(lock);
  }
  // The whole batch comes back, also members outside this family that were archived with
  // it (a parent and siblings archived from above).
  for (const Value& c : app.store().Sessions) {
    if (!(c.get(batchKey) == token)) continue;
    c.erase(markKey);
    c.erase(batchKey);
  }
  return app.store().Flush(lock);
}

}  // namespace

void archiveTrashed(const Value& record) {
  Conversation c(record);
  if (!c.deleted()) return;
  if (!c.archived()) c.setArchived(c.deletedAt(), c.trashBatch());
  c.clearTrash();
}

Array descendants(const Array& conversations, std::string_view id) {
  if (id.empty()) return {};
  // The children of each parent id, by position in the list.
  std::map<std::string_view, std::vector<size_t>, std::less<>> children;
  for (size_t i = 0; i < conversations.size(); ++i) {
    const std::string& parent = Conversation(conversations[i]).parentId();
    if (!parent.empty()) children[parent].push_back(i);
  }
  // Walk down from the id; an id is expanded once, so a loop of links ends, and records
  // carrying the starting id are never part of the result.
  std::vector<bool> taken(conversations.size(), false);
  std::set<std::string_view, std::less<>> expanded{id};
  std::vector<std::string_view> frontier{id};
  while (!frontier.empty()) {
    std::string_view parent = frontier.back();
    frontier.pop_back();
    auto found = children.find(parent);
    if (found == children.end()) continue;
    for (size_t i : found->second) {
      const std::string& childId = Conversation(conversations[i]).id();
      if (childId == id) continue;
      taken[i] = true;
      if (!childId.empty() && expanded.insert(childId).second) frontier.push_back(childId);
    }
  }
  Array out;
  for (size_t i = 0; i < conversations.size(); ++i) {
    if (taken[i]) out.push_back(conversations[i]);
  }
  return out;
}

Result<> changeVisibility(App& app, Locked& lock, const Value& conversation,
                          std::string_view action, const BusyTest& busy) {
  const Array family = familyOf(app, conversation);
  if (!allResting(family, busy)) return fail(std::string(kFamilyWorking));
  if (action == "archive" || action == "trash") {
    return archiveFamily(app, lock, conversation, family);
  }
  if (action == "restore") return restoreBatch(app, lock, conversation);
  return fail(std::string(kUnknownConversationAction));
}

Result<> deleteFamily(App& app, Attachments& files, Locked& lock, const Value& conversation,
                      const BusyTest& busy) {
  if (auto removed = removeFamily(app, files, lock, conversation, busy); !removed) return removed;
  return app.store().Flush(lock);
}

Result<> removeFamily(App& app, Attachments& files, Locked& lock, const Value& conversation,
                      const BusyTest& busy) {
  const Array family = familyOf(app, conversation);
  if (!allResting(family, busy)) return fail(std::string(kFamilyWorking));
  removeFromStore(app, identities(family));
  for (const Value& member : family) rememberDroppedHelper(app.store().Sessions, member);
  for (const Value& member : family) forget(app, files, lock, Conversation(member).id());
  return {};
}

Result<> deleteKeepingChildren(App& app, Attachments& files, Locked& lock,
                               const Value& conversation, const BusyTest& busy) {
  const Array& sessions = app.store().Sessions;
  const std::string& id = Conversation(conversation).id();

  // The conversation itself and its agent conversations with everything under them.
  Identities gone{mapID(conversation)};
  if (!id.empty()) {
    for (const Value& c : sessions) {
      if (Conversation(c).parentId() != id || !Conversation(c).isAgent()) continue;
      gone.insert(mapID(c));
      for (const Value& d : descendants(sessions, Conversation(c).id())) gone.insert(mapID(d));
    }
  }

  for (const Value& c : sessions) {
    if (gone.contains(mapID(c)) && !resting(c, busy)) {
      return fail(std::string(kRemovedWorking));
    }
  }
  if (!resting(conversation, busy)) return fail(std::string(kRemovedWorking));

  // The other children move up one level; their own children stay with them.
  const std::string& parent = Conversation(conversation).parentId();
  const std::string& section = Conversation(conversation).sectionId();
  if (!id.empty()) {
    for (const Value& c : sessions) {
      if (gone.contains(mapID(c)) || Conversation(c).parentId() != id) continue;
      if (!parent.empty()) {
        Conversation(c).setParentId(parent);
        continue;
      }
      Conversation(c).clearParentId();
      if (!section.empty()) Conversation(c).setSectionId(section);
    }
  }

  const Array removed = removeFromStore(app, gone);
  for (const Value& c : removed) rememberDroppedHelper(app.store().Sessions, c);
  for (const Value& c : removed) forget(app, files, lock, Conversation(c).id());
  return app.store().Flush(lock);
}

void rememberDroppedHelper(const Array& remaining, const Value& removed) {
  if (!Conversation(removed).isAgent()) return;
  const std::string& helper = Conversation(removed).providerId();
  const std::string& parent = Conversation(removed).parentId();
  if (helper.empty() || parent.empty()) return;
  for (const Value& c : remaining) {
    if (Conversation(c).id() != parent) continue;
    Conversation(c).ensureDroppedHelpers().push(helper);
  }
}

void forget(App& app, Attachments& files, Locked& lock, const std::string& id) {
  if (id.empty()) return;
  app.drivers().each([&](Provider p, Driver&) {
    if (auto* processes = app.drivers().ability<ConversationProcesses>(p)) {
      processes->Forget(lock, id);
    }
  });
  if (plainFolderName(id)) files.RemoveFolder(id);
}

}  // namespace brevant
