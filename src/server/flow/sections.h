// Sections: named groups of conversations the user makes. The list lives in the state
// document's free data as `sections` ([{id, name}], in the order of creation, at most 30);
// a conversation names its section in `sectionId`. The state feed publishes the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"

namespace brevant {

inline constexpr size_t kSectionsMax = 30;
inline constexpr int64_t kSectionNameMax = 40;  // UTF-16 units

// The request {action: "create" | "rename" | "delete" | "move", ...}: {"id": new id} for a
// create, {"ok": true} otherwise. Every change is saved at once and published; a refusal
// changes nothing.
Result<Value> changeSections(App& app, Locked& lock, const Value& body);

// Saves the state document at once and publishes the change.
void sectionsChanged(App& app, Locked& lock);

}  // namespace brevant
