#include "shell/config/permissions.h"

namespace brevant::shell {

Result<PermissionTable> buildPermissionTable() { return PermissionTable{}; }

const PermissionTable& permissionTable() {
  static const PermissionTable table = *buildPermissionTable();
  return table;
}

bool windowPatternMatches(std::string_view pattern, std::string_view label) {
  return pattern == label;
}

std::string aclRefusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<> admitCommand(const PermissionTable&, std::string_view, std::string_view,
                      std::string_view command) {
  return fail(aclRefusal(command));
}

Result<> admitCommand(std::string_view windowLabel, std::string_view pageUrl,
                      std::string_view command) {
  return admitCommand(permissionTable(), windowLabel, pageUrl, command);
}

}  // namespace brevant::shell
