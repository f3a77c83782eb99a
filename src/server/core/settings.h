// How an agent runs for a conversation: the settings {model, effort, permission} of a
// conversation checked against the provider's model catalog, the permission choices each
// provider offers, the settings a new conversation starts with and the per-provider memory
// of the last choice (`modelPreferences` in the store's free keys); and the standing
// instruction appended to every agent run. The agent arguments that follow from these
// settings and the user's preferences are the agents' own (agents/agent_settings.h).
//
// Everything here is computation on the store's data, called with the application lock
// held; nothing here waits.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"

namespace brevant {

// ---- Permission choices ----

// The provider's permission choices, each {value, label, description}, in their order; a new
// array each call, empty for a provider without choices. The model catalog carries it under
// `permissions` for the page.
Value permissions(std::string_view provider);

// {model: "", effort: "", permission: "workspace" for codex, "manual" for any other}.
Value defaultSettings(std::string_view provider);

// The permission of the very first conversation of a provider (nothing remembered, no earlier
// conversation): "bypassPermissions" for claude, "full" for codex; empty for others.
std::string_view firstPermission(std::string_view provider);

// The provider's permissions from least to most reach (empty for others), and the names of
// the three steps of every ladder.
const std::vector<std::string_view>& permissionLadder(std::string_view provider);
inline constexpr std::string_view permissionSteps[] = {"ask", "edit", "full"};

// Whether a permission is remembered and carried to new conversations: one of the
// provider's values, and never plan mode.
bool carriedPermission(std::string_view provider, const Value& permission);

// ---- Model catalog ----

// The object items of the catalog's `models`.
std::vector<Value> catalogModels(const Value& catalog);
// The first model whose `value` is a text equal to the given text; null when none.
Value findModel(const Value& catalog, const Value& value);
// Whether one of the choice objects has a `value` equal to the value (same JSON type).
bool containsValue(const Value& choices, const Value& value);

// ---- Settings of a conversation ----

// Checks a chosen combination: the provider's defaults overlaid by the input, "default" as
// the empty model when the catalog lists a model "default", the model in the catalog, the
// effort among the model's efforts, the permission among the provider's choices. Returns a
// new object with exactly `model`, `effort` and `permission`, all texts.
Result<Value> validateSettings(std::string_view provider, const Value& input, const Value& catalog);

// Remembers a provider's chosen settings in `modelPreferences` of the store's free keys
// (data). Plan mode, or a permission the provider does not offer, keeps the permission
// remembered before.
void rememberModelSettings(const Value& data, std::string_view provider, const Value& settings);

// The settings of a new conversation of the provider: the remembered choice, else those of
// the provider's most recent earlier conversation, else the first permission; whatever the
// catalog no longer offers is dropped.
Result<Value> newSessionSettings(const Value& data, const Array& sessions,
                                 std::string_view provider, const Value& catalog);

// ---- The standing instruction ----

// The parts of the standing instruction that other components supply. Each may be empty
// (its part is left out); each returns an empty text when it has nothing for the
// conversation.
struct InstructionSources {
  // The work-habit texts for the preference view, in their order.
  std::function<std::vector<std::string>(const Value& prefs)> workHabits;
  // The desktop-control instruction of the conversation.
  std::function<std::string(const Value& conversation)> computer;
  // The instruction of a conversation started from another one.
  std::function<std::string(const Value& conversation)> subtask;
  // The instruction of a conversation that works in an active separate work copy.
  std::function<std::string(const Value& conversation)> workCopy;
};

// The text appended to the system prompt of every agent run for the conversation: the
// Korean-answers text (when on), the work-habit texts, the desktop-control instruction, the
// child-conversation instruction (for a child that is not an agent conversation) and the
// work-copy instruction, empty parts left out, joined with single spaces.
std::string standingInstruction(const Value& prefs, const Value& conversation,
                                const InstructionSources& sources);

}  // namespace brevant
