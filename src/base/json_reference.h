// The reference reader behind parse: nlohmann-json's strict SAX reader with the repairs that
// make it read as JSON.parse does (bad UTF-8 bytes and lone surrogate escapes as U+FFFD,
// numbers beyond a double as +-Infinity). parse reads ordinary text with a faster reader and
// hands everything that reader refuses or might read differently to this one, so the two
// give the same value or the same Problem for every text; tests compare them directly.
#pragma once

#include <string_view>

#include "base/value.h"

namespace brevant {

Result<Value> parseReference(std::string_view text);

}  // namespace brevant
