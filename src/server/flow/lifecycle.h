// Archive and delete of conversations. For now only the load-time conversion
// of older trash marks.
#pragma once

#include "base/value.h"

namespace brevant {

// A record marked trashed (`deletedAt` truthy) becomes archived: when `archivedAt` is
// already truthy, `deletedAt` and `trashBatch` are simply removed; otherwise `archivedAt`
// takes `deletedAt` and `archiveBatch` takes `trashBatch` (null when absent).
void archiveTrashed(const Value& conversation);

}  // namespace brevant
