// Archive, restore and delete of conversations and their families, the load-time conversion
// of older trash marks, and the clean-up of a removed conversation.
//
// Conversations form families through `parentId`. Archiving marks a conversation and every
// descendant not yet archived with one time (`archivedAt`) and one batch id
// (`archiveBatch`); restoring clears every conversation of the store that carries the same
// batch, so a whole archive action comes back at once. Deleting removes a conversation with
// all its descendants, or with only its agent conversations while its other children move
// up one level. Nothing of a family moves while a member works. Every operation runs with
// the application lock held and ends by saving at once, which releases the lock while the
// document is written; `changed` is left to the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/flow/texts.h"

namespace brevant {

// A record marked trashed (`deletedAt` truthy) becomes archived: when `archivedAt` is
// already truthy, `deletedAt` and `trashBatch` are simply removed; otherwise `archivedAt`
// takes `deletedAt` and `archiveBatch` takes `trashBatch` (null when absent).
void archiveTrashed(const Value& conversation);

// Every conversation reachable downwards from the id through `parentId` links, in list
// order, each record once and without the id's own record; a loop of links ends. An empty
// id has none.
Array descendants(const Array& conversations, std::string_view id);

// "archive" and "trash" (the same effect) archive the conversation and its descendants in
// one new batch; "restore" clears the conversation's whole batch. Refused (Invalid, nothing
// changed) while a family member is not idle or busy, when archiving an archived
// conversation, and for any other action. A save error is returned after the change.
Result<> changeVisibility(App& app, Locked& lock, const Value& conversation,
                          std::string_view action, const BusyTest& busy);

// Removes the conversation and all its descendants, marks deleted agent conversations on
// their surviving parent and cleans up after every removed id; refused (400, nothing
// removed) while a member is not idle or busy. `files` holds the removed ones' uploads.
Result<> deleteFamily(App& app, Attachments& files, Locked& lock, const Value& conversation,
                      const BusyTest& busy);
// The same without the save at once, for a change watcher: the lock stays held, and the
// publication of the change that ran the watcher saves the state.
Result<> removeFamily(App& app, Attachments& files, Locked& lock, const Value& conversation,
                      const BusyTest& busy);

// Removes the conversation with its agent conversations (and their descendants); its other
// children move to its own parent, or become top-level in its section. Refused (Invalid,
// nothing changed) while a removed conversation is not idle or busy.
Result<> deleteKeepingChildren(App& app, Attachments& files, Locked& lock,
                               const Value& conversation, const BusyTest& busy);

// When the removed record is an agent conversation with a `providerId`, appends that id to
// `droppedHelpers` of every remaining record whose `id` is its `parentId`, so the driver
// does not mirror that sub-agent again.
void rememberDroppedHelper(const Array& remaining, const Value& removed);

// Clean-up of a removed conversation: ends its Claude process (when the Claude driver keeps
// one) and removes its attachment folder from `files`, ignoring errors.
void forget(App& app, Attachments& files, Locked& lock, const std::string& id);

}  // namespace brevant
