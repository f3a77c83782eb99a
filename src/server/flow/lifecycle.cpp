#include "server/flow/lifecycle.h"

namespace brevant {

void archiveTrashed(const Value& c) {
  if (!truthy(c.get("deletedAt"))) return;
  if (!truthy(c.get("archivedAt"))) {
    c.set("archivedAt", c.get("deletedAt"));
    c.set("archiveBatch", c.get("trashBatch"));
  }
  c.erase("deletedAt");
  c.erase("trashBatch");
}

}  // namespace brevant
