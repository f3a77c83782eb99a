#include "shell/config/permissions.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace brevant::shell {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kPCWindows = "pc-*";

// What the main window's page may call: the shell's commands but the PC window's own, and
// the window commands of its title bar and drag regions.
constexpr std::string_view kMainCommands[] = {
    "check_for_update",
    "chrome_theme",
    "open_pc_window",
    "permission_status",
    "pick_folder",
    "request_permission",
    "restart_to_update",
    "reveal_result",
    "sync_notifications",
    "update_status",
    "window_active",
    "plugin:window|close",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_maximized",
    "plugin:window|minimize",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
};

// What a window onto another PC may call: its own window buttons and dragging.
constexpr std::string_view kPCCommands[] = {
    "pc_window_control",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|start_dragging",
};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Adds a grant's two entries for one command: its local pages, then its remote rule.
Result<> grant(GrantedCommand& command, std::string_view windowPattern) {
  command.entries.push_back({std::string(windowPattern), PageOrigin::Local, std::nullopt});
  auto rule = remoteUrlPattern();
  if (!rule) return std::unexpected(rule.error());
  command.entries.push_back({std::string(windowPattern), PageOrigin::Remote, std::move(*rule)});
  return {};
}

}  // namespace

Result<PermissionTable> buildPermissionTable() {
  std::vector<std::string_view> names(std::begin(kMainCommands), std::end(kMainCommands));
  for (auto name : kPCCommands) {
    if (!contains(names, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  PermissionTable table;
  for (auto name : names) {
    GrantedCommand command{std::string(name), {}};
    if (contains(kMainCommands, name)) {
      if (auto r = grant(command, kMainWindow); !r) return std::unexpected(r.error());
    }
    if (contains(kPCCommands, name)) {
      if (auto r = grant(command, kPCWindows); !r) return std::unexpected(r.error());
    }
    table.granted.push_back(std::move(command));
  }
  return table;
}

const PermissionTable& permissionTable() {
  static const PermissionTable table = [] {
    auto built = buildPermissionTable();
    // Every pattern is a constant; only a faulty build fails here.
    if (!built) throw std::logic_error("permission table: " + built.error().Message);
    return std::move(*built);
  }();
  return table;
}

bool windowPatternMatches(std::string_view pattern, std::string_view label) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == label;
  // Patterns hold at most one "*": "pc-*" and the like.
  auto head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return label.size() >= head.size() + tail.size() && label.starts_with(head) &&
         label.ends_with(tail);
}

std::string aclRefusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<> admitCommand(const PermissionTable& table, std::string_view windowLabel,
                      std::string_view pageUrl, std::string_view command) {
  auto found = std::find_if(table.granted.begin(), table.granted.end(),
                            [&](const GrantedCommand& g) { return g.command == command; });
  if (found == table.granted.end()) return fail(aclRefusal(command));
  // No page is local: the shell serves none through a URI scheme of its own.
  auto page = parseWebURL(pageUrl);
  if (!page) return fail(aclRefusal(command));
  for (const auto& entry : found->entries) {
    if (entry.origin != PageOrigin::Remote || !entry.rule) continue;
    if (windowPatternMatches(entry.windowPattern, windowLabel) &&
        entry.rule->pattern->matches(*page)) {
      return {};
    }
  }
  return fail(aclRefusal(command));
}

Result<> admitCommand(std::string_view windowLabel, std::string_view pageUrl,
                      std::string_view command) {
  return admitCommand(permissionTable(), windowLabel, pageUrl, command);
}

}  // namespace brevant::shell
