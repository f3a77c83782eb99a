/*
 * Checks the grant table in three ways: its full contents, the matching of window patterns, and
 * the verdict on single calls. The first test builds a table of its own with buildPermissionTable
 * and flattens it into strings, so that a changed grant shows up as a readable difference. The
 * call test goes through the admitCommand overload that uses the shared table, so window label,
 * page address and command name are judged together by the compiled rules. The tests share no
 * changing state of their own and can run in any order.
 */
#include "shell/config/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace brevant::shell {
namespace {

// The table written out: each command with its entries as "<window pattern>/<origin>".
TEST(PermissionTable, HoldsEighteenCommandsWithFortyEntriesInByteOrder) {
  auto table = buildPermissionTable();
  ASSERT_TRUE(table) << table.error().Message;
  const std::vector<std::string> main = {"main/local", "main/remote"};
  const std::vector<std::string> pc = {"pc-*/local", "pc-*/remote"};
  const std::vector<std::string> both = {"main/local", "main/remote", "pc-*/local", "pc-*/remote"};
  // The main window holds 17 commands and the PC windows 3, with two names in both lists, which
  // leaves 17 + 3 - 2 = 18 rows. Each grant adds a local and a remote entry, so there are (17 + 3)
  // * 2 = 40 entries. A command granted to another window changes the row here and the totals
  // below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"check_for_update", main},
      {"chrome_theme", main},
      {"open_pc_window", main},
      {"pc_window_control", pc},
      {"permission_status", main},
      {"pick_folder", main},
      {"plugin:window|close", main},
      {"plugin:window|internal_toggle_maximize", both},
      {"plugin:window|is_maximized", main},
      {"plugin:window|minimize", main},
      {"plugin:window|start_dragging", both},
      {"plugin:window|toggle_maximize", main},
      {"request_permission", main},
      {"restart_to_update", main},
      {"reveal_result", main},
      {"sync_notifications", main},
      {"update_status", main},
      {"window_active", main},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> actual;
  // Raw pointers are enough to tell the rules apart: the table stays alive for the whole test and
  // owns the patterns, so no address can be reused. A rule shared between entries would make this
  // set smaller than 20.
  std::set<const URLPattern*> patterns;
  size_t entries = 0;
  for (const auto& command : table->granted) {
    std::vector<std::string> listed;
    for (const auto& entry : command.entries) {
      bool remote = entry.origin == PageOrigin::Remote;
      listed.push_back(entry.windowPattern + (remote ? "/remote" : "/local"));
      // A rule must be present exactly when the entry is remote, because admitCommand skips a
      // remote entry that has none.
      EXPECT_EQ(entry.rule.has_value(), remote) << command.command;
      if (entry.rule) {
        EXPECT_EQ(entry.rule->source, "http://127.0.0.1:*/*");
        patterns.insert(entry.rule->pattern.get());
      }
      ++entries;
    }
    actual.emplace_back(command.command, listed);
  }
  // Both sides are vectors, so this also fixes the order of the commands and of the entries within
  // each command, main window before PC windows.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(entries, 40u);
  EXPECT_EQ(patterns.size(), 20u);  // every remote entry compiled its own rule
}

// The pattern "pc-*" splits into the head "pc-" and an empty tail. The label "pc-" therefore
// matches with nothing in place of the star, while "pc" is one character too short. A pattern
// without a star has to equal the label, so "main2" fails against "main".
TEST(PermissionTable, WindowPatternsMatchWholeLabelsCaseSensitively) {
  const std::tuple<std::string_view, std::string_view, bool> rows[] = {
      {"main", "main", true},      {"main", "Main", false}, {"main", "main2", false},
      {"main", "", false},         {"pc-*", "pc-", true},   {"pc-*", "pc-51234", true},
      {"pc-*", "PC-51234", false}, {"pc-*", "pc", false},   {"pc-*", "xpc-1", false},
      {"pc-*", "main", false},
  };
  for (const auto& [pattern, label, matches] : rows) {
    EXPECT_EQ(windowPatternMatches(pattern, label), matches) << pattern << " " << label;
  }
}

struct Call {
  std::string_view label;
  std::string_view url;
  std::string_view command;
  bool admitted;
};

TEST(PermissionTable, AdmitsOnlyTheGrantedWindowsAndLoopbackPages) {
  constexpr std::string_view kServer = "http://127.0.0.1:4317/";
  const Call calls[] = {
      // The main window on the server's page, the setup address, and other paths and ports.
      {"main", kServer, "update_status", true},
      {"main", "http://127.0.0.1:4317/#setup=Ab_9-z", "check_for_update", true},
      {"main", "http://127.0.0.1:4317/other?x#y", "restart_to_update", true},
      {"main", "http://127.0.0.1:5000/", "open_pc_window", true},
      {"main", "http://127.0.0.1/", "window_active", true},
      {"main", "http://127.0.0.1:80/", "chrome_theme", true},
      {"main", "http://127.1:4317/", "pick_folder", true},
      {"main", kServer, "plugin:window|minimize", true},
      {"main", kServer, "plugin:window|is_maximized", true},
      {"main", kServer, "plugin:window|close", true},
      {"main", kServer, "plugin:window|toggle_maximize", true},
      {"main", kServer, "plugin:window|start_dragging", true},
      {"main", kServer, "plugin:window|internal_toggle_maximize", true},
      // The main window may not use the PC window's command.
      {"main", kServer, "pc_window_control", false},
      // Another host, scheme or loopback form is refused even on the server's port.
      {"main", "http://localhost:4317/", "update_status", false},
      {"main", "http://[::1]:4317/", "update_status", false},
      {"main", "https://127.0.0.1:4317/", "update_status", false},
      {"main", "http://127.0.0.2:4317/", "plugin:window|minimize", false},
      {"main", "about:blank", "update_status", false},
      {"main", "", "update_status", false},
      // Windows onto other PCs: their buttons and dragging only.
      {"pc-51234", "http://127.0.0.1:51234/", "pc_window_control", true},
      {"pc-51234", "http://127.0.0.1:51234/w/x?y", "plugin:window|start_dragging", true},
      {"pc-51234", "http://127.0.0.1:51234/", "plugin:window|internal_toggle_maximize", true},
      {"pc-51234", "http://127.0.0.1:51234/", "check_for_update", false},
      {"pc-51234", "http://127.0.0.1:51234/", "update_status", false},
      {"pc-51234", "http://127.0.0.1:51234/", "plugin:window|minimize", false},
      {"pc-51234", "http://localhost:51234/", "pc_window_control", false},
      // Any other window may call nothing.
      {"other", kServer, "update_status", false},
      {"other", kServer, "plugin:window|start_dragging", false},
      {"Main", kServer, "update_status", false},
      {"PC-51234", kServer, "pc_window_control", false},
      // Names outside the table, however close to one in it.
      {"main", kServer, "Update_status", false},
      {"main", kServer, "update_status ", false},
      {"main", kServer, "plugin:window|maximize", false},
      {"main", kServer, "plugin:window|set_title", false},
      {"main", kServer, "plugin:dialog|open", false},
      {"main", kServer, "plugin:updater|check", false},
      {"main", kServer, "", false},
  };
  for (const auto& call : calls) {
    auto admitted = admitCommand(call.label, call.url, call.command);
    EXPECT_EQ(admitted.has_value(), call.admitted)
        << call.label << " " << call.url << " " << call.command;
    // The message is the same whether the command, the page or the window was at fault, so a
    // caller can't tell which check failed. It repeats the name exactly as sent; an empty name
    // leaves two spaces after "Command".
    if (!admitted) {
      EXPECT_EQ(admitted.error().Message,
                "Command " + std::string(call.command) + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace brevant::shell
