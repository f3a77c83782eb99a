// The skill lists of the agents (`SkillCatalog`): the Claude agent's slash commands and the
// Codex agent's skills of a work folder, in one shape {"skills", "warnings"}. A list is
// kept 60 seconds per agent and folder; requests for a list being fetched wait for that
// fetch instead of starting another, each on the entry it found.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

class Codex;

// The Claude model catalog of a folder (`claudeCatalog`); its `commands` become the list.
using ClaudeCatalogReader = std::function<Result<Value>(Locked& lock, const std::string& folder)>;

struct SkillCatalogOptions {
  std::chrono::milliseconds keep{60000};  // how long a fetched list is answered from the cache
};

std::unique_ptr<SkillCatalog> newSkillCatalog(App& app, Codex& codex, ClaudeCatalogReader claude,
                                              SkillCatalogOptions options = {});

// A Claude command description split into the description without its trailing scope mark
// (" (user)", " (project)", " (local)", " (managed)") and that scope ("" without one).
std::pair<std::string, std::string> claudeScope(const std::string& description);

// The skill list {"skills", "warnings": []} of the Claude agent's command list.
Value claudeSkillList(const Value& commands);

}  // namespace brevant
