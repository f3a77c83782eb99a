// The notifier, the dock's count and the appearance watcher against fakes of the desktop's
// services on a private session bus.
#include <gtest/gtest.h>

#include <fstream>

#include "base/value.h"
#include "shell/badge/appearance.h"
#include "shell/badge/launcher_entry.h"
#include "shell/badge/notifier.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using testing::PrivateBus;

// Reads the fake's next report as JSON. A line that does not parse fails the test without ending
// it and gives an empty Value, so the checks that follow fail as well.
Value next(PrivateBus::Fake& fake) {
  std::string line = fake.line();
  auto v = parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : Value();
}

Popup popup(std::string id, std::string sessionId, std::string title, std::string body) {
  return {std::move(id), std::move(sessionId), std::move(title), std::move(body)};
}

// libnotify keeps its first bus for the process, so each server runs in a test of its own.
struct ServerCase {
  const char* server;
  // The body the server must receive for the one text that the test shows.
  const char* body;
};

// GoogleTest finds this by the argument's type and prints the server's name instead of the
// struct's bytes.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.server; }

class NotifierOnServer : public ::testing::TestWithParam<ServerCase> {};

// Both servers get the same popup. The markup one must receive the body escaped, where the
// existing "&amp;" becomes "&amp;amp;"; the plain one must receive it unchanged.
TEST_P(NotifierOnServer, SendsTheEntryIconActionAndEscapesTheBodyByCapability) {
  const ServerCase& c = GetParam();
  PrivateBus bus;
  auto& server = bus.start("fake-desktop", {"--notifications", c.server});
  testing::TempDir dir;
  // The content is no picture; the test only expects the path to come back as the icon.
  std::ofstream(dir.file("icon.png")) << "png";
  Notifier notifier("dev.brevant.app.copy", dir.file("icon.png"), [](auto&, auto&) {});
  ASSERT_TRUE(notifier.show(
      popup("n1", "s1", "<b>T</b> & co", "<b>x</b> &amp; <a href=\"h\">\nrest"), true));
  Value sent = next(server);
  EXPECT_EQ(str(sent, "call"), "Notify");
  // The summary stays unescaped with both servers.
  EXPECT_EQ(str(sent, "summary"), "<b>T</b> & co");
  EXPECT_EQ(str(sent, "body"), c.body);
  EXPECT_EQ(str(sent, "icon"), dir.file("icon.png"));
  EXPECT_EQ(str(sent["hints"], "desktop-entry"), "dev.brevant.app.copy");
  EXPECT_EQ(stringify(sent["actions"]), R"(["default","열기"])");
  EXPECT_EQ(num(sent, "replaces"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NotifierOnServer,
    ::testing::Values(
        ServerCase{"markup", "&lt;b&gt;x&lt;/b&gt; &amp;amp; &lt;a href=&quot;h&quot;&gt;\nrest"},
        ServerCase{"plain", "<b>x</b> &amp; <a href=\"h\">\nrest"}),
    [](const auto& named) { return std::string(named.param.server); });

// The last argument of show decides whether a popup is remembered for its conversation. n4 takes
// over the id of n1, both being s1 and shown with true, while n5 replaces nothing although n3 was
// shown for s3 before it.
TEST(Notifier, ReplacesByConversationAndClosesTheReadOnes) {
  PrivateBus bus;
  auto& server = bus.start("fake-desktop", {"--notifications", "plain"});
  Notifier notifier("dev.brevant.app", "/nonexistent/icon.png", [](auto&, auto&) {});
  ASSERT_TRUE(notifier.show(popup("n1", "s1", "a", ""), true));
  Value first = next(server);
  // The icon file does not exist, so an empty name is sent in place of the path.
  EXPECT_EQ(str(first, "icon"), "");
  ASSERT_TRUE(notifier.show(popup("n2", "s2", "b", ""), true));
  Value second = next(server);
  ASSERT_TRUE(notifier.show(popup("n3", "s3", "c", ""), false));
  Value untracked = next(server);
  ASSERT_TRUE(notifier.show(popup("n4", "s1", "d", ""), true));
  Value replacing = next(server);
  EXPECT_EQ(num(replacing, "replaces"), num(first, "id"));
  ASSERT_TRUE(notifier.show(popup("n5", "s3", "e", ""), false));
  EXPECT_EQ(num(next(server), "replaces"), 0);

  // Leaves s1 out, so its popup closes, under the id n4 took over from n1. The empty list then
  // closes s2. The fake's reports are read afterwards, in the order of the calls.
  notifier.closeExcept({"s2", "s3"});
  notifier.closeExcept({});
  Value closed = next(server);
  EXPECT_EQ(str(closed, "call"), "CloseNotification");
  EXPECT_EQ(num(closed, "id"), num(first, "id"));
  Value closedLater = next(server);
  EXPECT_EQ(num(closedLater, "id"), num(second, "id"));
  (void)untracked;
}

TEST(Notifier, AClickReportsItsNotification) {
  PrivateBus bus;
  auto& server = bus.start("fake-desktop", {"--notifications", "plain"});
  // Declared before the notifier, so it outlives the callback that writes to it.
  std::vector<std::pair<std::string, std::string>> clicks;
  Notifier notifier("dev.brevant.app", "", [&](const std::string& id, const std::string& session) {
    clicks.emplace_back(id, session);
  });
  // Shown with false, so a click must be reported for a popup that is not remembered too, and with
  // the 65-character session id uncut.
  ASSERT_TRUE(notifier.show(popup("n1", std::string(65, 's'), "a", ""), false));
  Value sent = next(server);
  server.send(R"({"invoke": )" + valueText(sent["id"]) + "}");
  // The click comes back over the bus, so the main context has to be iterated until the callback
  // has run.
  ASSERT_TRUE(PrivateBus::iterateUntil([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks[0], (std::pair<std::string, std::string>{"n1", std::string(65, 's')}));
}

TEST(Notifier, NoServerFailsTheShow) {
  // A bus on which no notification server was started.
  PrivateBus bus;
  Notifier notifier("dev.brevant.app", "", [](auto&, auto&) {});
  EXPECT_FALSE(notifier.show(popup("n1", "s1", "a", "b"), true));
}

TEST(LauncherEntry, SendsTheCountAndUrgency) {
  PrivateBus bus;
  auto& dock = bus.start("fake-desktop", {"--launcher"});
  updateLauncherEntry("dev.brevant.app", 3, true);
  // A count of 0 must be sent as well, with count-visible false, or the dock would go on showing
  // the 3.
  updateLauncherEntry("dev.brevant.app", 0, false);
  Value shown = next(dock);
  EXPECT_EQ(str(shown, "app"), "application://dev.brevant.app.desktop");
  EXPECT_EQ(stringify(shown["props"]), R"({"count":3,"count-visible":true,"urgent":true})");
  EXPECT_EQ(stringify(next(dock)["props"]), R"({"count":0,"count-visible":false,"urgent":false})");
}

TEST(AppearanceWatcher, FollowsTheColourScheme) {
  PrivateBus bus;
  auto& portal = bus.start("fake-desktop", {"--portal"});
  portal.send(R"({"scheme": 2})");
  // Waits for the fake to confirm the scheme before the watcher is made, so that its first Read
  // already finds 2.
  ASSERT_EQ(str(next(portal), "call"), "scheme");
  // Outlives the watcher, whose callback writes to it.
  std::vector<bool> changes;
  AppearanceWatcher watcher([&](bool light) { changes.push_back(light); });
  ASSERT_TRUE(PrivateBus::iterateUntil([&] { return changes.size() == 1; }));
  EXPECT_TRUE(watcher.light());
  portal.send(R"({"scheme": 1})");
  ASSERT_TRUE(PrivateBus::iterateUntil([&] { return changes.size() == 2; }));
  EXPECT_FALSE(watcher.light());
  portal.send(R"({"scheme": 0})");  // dark to dark: no change
  portal.send(R"({"scheme": 2})");
  // Had the 0 been reported, it would have been the third change and the list would end in false;
  // the comparison below rules that out.
  ASSERT_TRUE(PrivateBus::iterateUntil([&] { return changes.size() == 3; }));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

// Looks at the watcher right after it is made: the flag starts dark and the constructor itself
// reports nothing.
TEST(AppearanceWatcher, WithoutAPortalTheDesktopIsDark) {
  PrivateBus bus;
  bool called = false;
  AppearanceWatcher watcher([&](bool) { called = true; });
  EXPECT_FALSE(watcher.light());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace brevant::shell
