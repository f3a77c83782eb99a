#include "shell/bridge/command.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/web_url.h"

namespace brevant::shell {
namespace {

struct Named {
  std::string_view name;
  Command command;
};

// The twelve names grouped by length (11 to 18 bytes; none has 15).
constexpr Named kByLength11[] = {{"pick_folder", Command::PickFolder}};
constexpr Named kByLength12[] = {{"chrome_theme", Command::ChromeTheme}};
constexpr Named kByLength13[] = {{"reveal_result", Command::RevealResult},
                                 {"window_active", Command::WindowActive},
                                 {"update_status", Command::UpdateStatus}};
constexpr Named kByLength14[] = {{"open_pc_window", Command::OpenPcWindow}};
constexpr Named kByLength16[] = {{"check_for_update", Command::CheckForUpdate}};
constexpr Named kByLength17[] = {{"restart_to_update", Command::RestartToUpdate},
                                 {"pc_window_control", Command::PcWindowControl},
                                 {"permission_status", Command::PermissionStatus}};
constexpr Named kByLength18[] = {{"sync_notifications", Command::SyncNotifications},
                                 {"request_permission", Command::RequestPermission}};

template <size_t N>
std::optional<Command> among(const Named (&names)[N], std::string_view name) {
  for (const Named& n : names) {
    if (n.name == name) return n.command;
  }
  return std::nullopt;
}

// A JSON number as the reader names it: integers as "integer `5`", others as
// "floating point `1.5`".
std::string numberText(double n) {
  if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9.007199254740992e15) {
    return "integer `" + std::to_string(static_cast<long long>(n)) + "`";
  }
  return "floating point `" + stringify(Value(n)) + "`";
}

Problem problem(std::string text) { return Problem{ErrorKind::Invalid, std::move(text), {}}; }

}  // namespace

std::optional<Command> commandNamed(std::string_view name) {
  switch (name.size()) {
    case 11:
      return among(kByLength11, name);
    case 12:
      return among(kByLength12, name);
    case 13:
      return among(kByLength13, name);
    case 14:
      return among(kByLength14, name);
    case 16:
      return among(kByLength16, name);
    case 17:
      return among(kByLength17, name);
    case 18:
      return among(kByLength18, name);
    default:
      return std::nullopt;
  }
}

std::string invalidArgs(std::string_view name, std::string_view key, std::string_view description) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(name).append("`: ").append(description);
  return text;
}

std::string invalidType(const Value& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Value::Type::Null:
      what = "null";
      break;
    case Value::Type::Bool:
      what = found.asBool() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::Type::Number:
      what = numberText(found.asNumber());
      break;
    case Value::Type::String:
      what = "string " + stringify(found);
      break;
    case Value::Type::Array:
      what = "sequence";
      break;
    case Value::Type::Object:
      what = "map";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string missingField(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

Result<Value> readRequired(const CommandCall& call, std::string_view key) {
  if (!call.args.isObject() || !call.args.contains(key)) {
    std::string missing = "command ";
    missing.append(call.name).append(" missing required key ").append(key);
    return std::unexpected(problem(invalidArgs(call.name, key, missing)));
  }
  return call.args.get(key);
}

Result<std::string> readText(const CommandCall& call, std::string_view key) {
  auto value = readRequired(call, key);
  if (!value) return std::unexpected(value.error());
  if (!value->isString()) {
    return std::unexpected(problem(invalidArgs(call.name, key, invalidType(*value, "a string"))));
  }
  return value->asString();
}

Result<std::optional<std::string>> readOptionalText(const CommandCall& call, std::string_view key) {
  Value value = call.args.get(key);
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) {
    return std::unexpected(problem(invalidArgs(call.name, key, invalidType(value, "a string"))));
  }
  return value.asString();
}

Result<std::optional<bool>> readOptionalBool(const CommandCall& call, std::string_view key) {
  Value value = call.args.get(key);
  if (value.isNull()) return std::nullopt;
  if (!value.isBool()) {
    return std::unexpected(problem(invalidArgs(call.name, key, invalidType(value, "a boolean"))));
  }
  return value.asBool();
}

bool isMainPageAddress(std::string_view url, std::string_view serverUrl) {
  std::optional<WebURL> parsed = parseWebURL(url);
  return parsed && parsed->origin() == serverUrl && !parsed->opaquePath &&
         parsed->pathname() == "/";
}

bool calledFromMainPage(const CallingView& view, std::string_view serverUrl) {
  if (view.label() != "main") return false;
  std::optional<std::string> url = view.currentURL();
  return url && isMainPageAddress(*url, serverUrl);
}

}  // namespace brevant::shell
