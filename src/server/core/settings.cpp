/*
 * Turns a provider name, a model catalog and loosely typed JSON into the {model, effort,
 * permission} object a conversation runs with. Two fixed tables of permission choices feed the
 * permission functions, and the settings functions check against those. newSessionSettings gathers
 * a candidate from what rememberModelSettings stored, or else from an earlier conversation, drops
 * what the catalog no longer offers and hands the rest to validateSettings, which has the last
 * word. standingInstruction stands apart: it joins optional instruction texts for an agent run.
 */
#include "server/core/settings.h"

#include <array>
#include <span>

#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kPlan = "plan";

struct PermissionChoice {
  std::string_view value, label, description;
};

constexpr std::array kCodexPermissions = {
    PermissionChoice{"workspace", kWorkspaceLabel, kWorkspaceDescription},
    PermissionChoice{"readOnly", kReadOnlyLabel, kReadOnlyDescription},
    PermissionChoice{"full", kFullAccessLabel, kCodexFullAccessDescription},
};

// The order is the one permissions() returns and says nothing about reach: plan sits third here
// but is on no ladder, and the Codex table starts with workspace while its ladder starts with
// readOnly.
constexpr std::array kClaudePermissions = {
    PermissionChoice{"manual", kManualLabel, kManualDescription},
    PermissionChoice{"acceptEdits", kAcceptEditsLabel, kAcceptEditsDescription},
    PermissionChoice{kPlan, kPlanModeLabel, kPlanModeDescription},
    PermissionChoice{"bypassPermissions", kFullAccessLabel, kClaudeFullAccessDescription},
};

// The permission steps of one agent: the choices the page offers, the step of its very first
// conversation (`firstPermission`) and the ladder from least to most reach.
struct AgentPermissions {
  std::span<const PermissionChoice> choices;
  std::string_view first;
  // Each step must equal the `value` of one of the choices, or carriedPermission would refuse it.
  std::vector<std::string_view> ladder;
};

// The permission steps of the agent the provider names; null for any other name.
const AgentPermissions* permissionsOf(std::string_view provider) {
  // Function-local statics are built once and last until the program ends, which keeps the
  // returned pointer, and the reference permissionLadder hands out, valid.
  static const AgentPermissions claude{
      kClaudePermissions, "bypassPermissions", {"manual", "acceptEdits", "bypassPermissions"}};
  static const AgentPermissions codex{kCodexPermissions, "full", {"readOnly", "workspace", "full"}};
  std::optional<Provider> p = parseProvider(provider);
  if (!p) return nullptr;
  switch (*p) {
    case Provider::Claude:
      return &claude;
    case Provider::Codex:
      return &codex;
  }
  return nullptr;
}

// Whether an array holds a value equal to the given one (same JSON type).
bool includes(const Value& list, const Value& v) {
  if (!list.isArray()) return false;
  for (const Value& item : list.asArray()) {
    if (item == v) return true;
  }
  return false;
}

bool nonEmptyText(const Value& v) { return v.isString() && !v.asString().empty(); }

}  // namespace

Value permissions(std::string_view provider) {
  Value out = Value::array();
  if (const AgentPermissions* steps = permissionsOf(provider)) {
    for (const PermissionChoice& c : steps->choices) {
      out.push(
          Value::object({{"value", c.value}, {"label", c.label}, {"description", c.description}}));
    }
  }
  return out;
}

Value defaultSettings(std::string_view provider) {
  // A name of no agent starts as Claude's conversations do.
  Provider p = parseProvider(provider).value_or(Provider::Claude);
  // The permission has to be among the provider's own choices: validateSettings starts from this
  // object, so an input that names no permission is judged by this value.
  return Value::object(
      {{"model", ""}, {"effort", ""}, {"permission", capabilitiesOf(p).defaultPermission}});
}

std::string_view firstPermission(std::string_view provider) {
  const AgentPermissions* steps = permissionsOf(provider);
  return steps ? steps->first : std::string_view();
}

const std::vector<std::string_view>& permissionLadder(std::string_view provider) {
  // Static, so that the returned reference stays valid for an unknown name too.
  static const std::vector<std::string_view> none;
  const AgentPermissions* steps = permissionsOf(provider);
  return steps ? steps->ladder : none;
}

bool carriedPermission(std::string_view provider, const Value& permission) {
  // Plan is one of Claude's choices, so the lookup below would accept it.
  if (permission.isString() && permission.asString() == kPlan) return false;
  return containsValue(permissions(provider), permission);
}

std::vector<Value> catalogModels(const Value& catalog) { return objs(catalog, "models"); }

Value findModel(const Value& catalog, const Value& value) {
  if (!value.isString()) return nullptr;
  for (const Value& m : catalogModels(catalog)) {
    Value v = m["value"];
    if (v.isString() && v.asString() == value.asString()) return m;
  }
  return nullptr;
}

bool containsValue(const Value& choices, const Value& value) {
  if (!choices.isArray()) return false;
  for (const Value& c : choices.asArray()) {
    if (c.isObject() && c["value"] == value) return true;
  }
  return false;
}

Result<Value> validateSettings(std::string_view provider, const Value& input,
                               const Value& catalog) {
  Value s = defaultSettings(provider);
  assign(s, input);
  Value model = s["model"];
  // Runs before the lookup. If the catalog lists no "default" model, the text stays as it is, is
  // not found below and is refused.
  if (model.isString() && model.asString() == "default" &&
      !findModel(catalog, "default").isNull()) {
    model = "";
  }
  // An empty model stands for the catalog's default, so the effort is checked on that one. With
  // model "" and a default model offering low and high, effort high passes and max is refused,
  // while the returned model stays empty.
  Value wanted = nonEmptyText(model) ? model : Value(str(catalog, "defaultModel"));
  Value m = findModel(catalog, wanted);
  // A model or effort that is set must be a text the catalog offers: anything else (a
  // number, say) would pass the lookups below by way of the default model and end up in
  // the stored settings.
  if (truthy(model) && (m.isNull() || !model.isString()))
    return fail(std::string(kModelUnavailable));
  Value effort = s["effort"];
  if (truthy(effort) && (m.isNull() || !effort.isString() || !includes(m["efforts"], effort))) {
    return fail(std::string(kEffortUnavailable));
  }
  Value permission = s["permission"];
  if (!containsValue(permissions(provider), permission)) {
    return fail(std::string(kPermissionUnavailable));
  }
  return Value::object({{"model", truthy(model) ? model : Value("")},
                        {"effort", truthy(effort) ? effort : Value("")},
                        {"permission", permission}});
}

void rememberModelSettings(const Value& data, std::string_view provider, const Value& settings) {
  // prefs has to share its object with data: the entry is set on prefs at the very end, and must
  // show up in data.
  Value prefs = data["modelPreferences"];
  if (!prefs.isObject()) {
    prefs = Value::object();
    data.set("modelPreferences", prefs);
  }
  Value entry = Value::object({{"model", settings["model"]}, {"effort", settings["effort"]}});
  Value permission = settings["permission"];
  if (carriedPermission(provider, permission)) {
    entry.set("permission", permission);
  } else {
    // Read before the set below replaces the provider's whole entry. With nothing remembered the
    // entry gets no permission, and newSessionSettings then ends at the default one.
    Value previous = prefs[provider];
    if (previous.isObject() && truthy(previous["permission"])) {
      entry.set("permission", previous["permission"]);
    }
  }
  prefs.set(provider, entry);
}

Result<Value> newSessionSettings(const Value& data, const Array& sessions,
                                 std::string_view provider, const Value& catalog) {
  Value prior = obj(obj(data, "modelPreferences"), provider);
  if (prior.isNull()) {
    // The most recent earlier conversation of the provider; on equal times the first in
    // the stored order.
    std::string best;
    for (const Value& record : sessions) {
      Conversation c(record);
      Value p = c.providerValue();
      if (!p.isString() || p.asString() != provider) continue;
      if (c.isAgent() || c.inactive()) continue;
      if (!truthy(c.settingsValue())) continue;
      std::string recency = c.updatedAt();
      if (recency.empty()) recency = c.createdAt();
      // Times compare as text, which follows the clock for ISO 8601 stamps of one format. The null
      // test admits the first eligible conversation even when both its times are empty; the strict
      // comparison keeps the first on a tie.
      if (prior.isNull() || recency > best) {
        prior = c.settingsValue();
        best = std::move(recency);
      }
    }
  }

  Value model = findModel(catalog, prior["model"]).isNull() ? Value("") : prior["model"];
  Value selected =
      findModel(catalog, nonEmptyText(model) ? model : Value(str(catalog, "defaultModel")));
  // Checked on the model that will be in use, not the remembered one. If the remembered model is
  // gone, its effort survives when the catalog's default model offers it too.
  Value effort("");
  if (!selected.isNull() && includes(selected["efforts"], prior["effort"])) {
    effort = prior["effort"];
  }
  Value input = Value::object({{"model", model}, {"effort", effort}});
  // A prior choice whose permission is not carried, such as plan, leaves the key out, so
  // validateSettings fills in the default. The first permission is for a provider with no prior
  // choice at all.
  if (!prior.isNull()) {
    if (carriedPermission(provider, prior["permission"])) {
      input.set("permission", prior["permission"]);
    }
  } else if (std::string_view first = firstPermission(provider); !first.empty()) {
    input.set("permission", first);
  }
  return validateSettings(provider, input, catalog);
}

std::string standingInstruction(const Value& prefs, const Value& conversation,
                                const InstructionSources& sources) {
  std::vector<std::string> parts;
  auto add = [&](std::string part) {
    if (!part.empty()) parts.push_back(std::move(part));
  };
  if (boolean(prefs, "koreanAnswers")) add(std::string(kKoreanAnswers));
  // Calling an empty std::function throws, hence the test before each source is used.
  if (sources.workHabits) {
    for (std::string& text : sources.workHabits(prefs)) add(std::move(text));
  }
  if (sources.computer) add(sources.computer(conversation));
  if (sources.subtask && Conversation(conversation).hasParent() &&
      !Conversation(conversation).isAgent()) {
    add(sources.subtask(conversation));
  }
  if (sources.workCopy) add(sources.workCopy(conversation));
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace brevant
