// The agents' model catalogs (`catalog` of App): fetched from the provider's driver once per
// provider, kept until that agent's sign-in changes, with the provider's permission choices
// added for the page. A second request while one fetch runs waits for that fetch with the
// lock released, so one agent's catalog is never fetched twice at once.
#pragma once

#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"

namespace brevant {

// The catalog of the provider ("codex" is fetched from the Codex driver, anything else from
// the Claude driver). A failed fetch is not kept.
Result<Value> catalog(App& app, Locked& lock, const std::string& provider);

// Drops the provider's kept catalog (the agent's sign-in changed); a fetch in flight
// completes on its own entry.
void dropCatalog(App& app, Locked& lock, std::string_view provider);

}  // namespace brevant
