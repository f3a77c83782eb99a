// The table of which page in which window may call which command. A call passes when the
// command is in the table and one of its entries matches the calling window's label and the
// calling page; every other call is refused with "Command <name> not allowed by ACL"
// before any command code runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "shell/config/url_pattern.h"

namespace brevant::shell {

// Where a page comes from: one of the shell's own URI schemes (local) or an address that a
// rule must match (remote). The shell registers no URI scheme that serves pages, so no page
// is local and the local entries admit nothing.
enum class PageOrigin { Local, Remote };

struct GrantEntry {
  std::string windowPattern;  // a glob over the window's label: "main" or "pc-*"
  PageOrigin origin = PageOrigin::Remote;
  std::optional<RemoteRule> rule;  // set for remote entries
};

struct GrantedCommand {
  std::string command;  // as sent: "update_status", "plugin:window|minimize"
  std::vector<GrantEntry> entries;
};

struct PermissionTable {
  std::vector<GrantedCommand> granted;  // in byte order of the command names
};

// Builds the table: eighteen commands, forty entries, each remote entry with a rule of its
// own. Fails only when a rule does not compile.
Result<PermissionTable> buildPermissionTable();

// The table, built once on first use and read-only afterwards.
const PermissionTable& permissionTable();

// Whether a window pattern matches a label; "*" matches any run of characters.
bool windowPatternMatches(std::string_view pattern, std::string_view label);

// The admission check of one call: the window's label, the calling page's address and the
// command name as sent. Fails with the refusal text as its message.
Result<> admitCommand(const PermissionTable& table, std::string_view windowLabel,
                      std::string_view pageUrl, std::string_view command);
// The same against permissionTable().
Result<> admitCommand(std::string_view windowLabel, std::string_view pageUrl,
                      std::string_view command);

// The refusal text: "Command " + name + " not allowed by ACL".
std::string aclRefusal(std::string_view command);

}  // namespace brevant::shell
