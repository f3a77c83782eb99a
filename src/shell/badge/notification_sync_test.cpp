/*
 * Drives the request reader, the sync and the text formatting without a notification server or a
 * window. A fake desktop records the calls a sync makes, in order, and can be told to report
 * failure. Most sync tests run several syncs on one state, because what is checked is what carries
 * over: the unread set, the ids already shown and the first error. Multi-byte Korean text is used
 * at the limits to tell a count of characters from a count of bytes.
 */
#include "shell/badge/notification_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant::shell {
namespace {

// Records what a sync asks of the desktop; `fail` makes every show fail.
struct FakeDesktop : NotificationDesktop {
  // One element per call, so a call with an empty set can be told from no call at all.
  std::vector<std::set<std::string>> closes;
  int badgeChanges = 0;
  std::vector<std::pair<std::string, bool>> shown;  // popup id, tracked
  bool fail = false;
  void closeExcept(const std::set<std::string>& keep) override { closes.push_back(keep); }
  void badgeChanged() override { ++badgeChanges; }
  // The attempt is recorded even when it fails, which lets a test see that a failed popup isn't
  // tried twice.
  bool show(const Popup& popup, bool tracked) override {
    shown.emplace_back(popup.id, tracked);
    return !fail;
  }
};

// A complete entry that popupFrom accepts; the default conversation id is short enough to be
// tracked.
Value popup(const std::string& id, const std::string& sessionId = "s1") {
  return Value::object({{"id", id}, {"sessionId", sessionId}, {"title", "t"}, {"body", "b"}});
}

// Leaves the conversations and both pictures unset, so a test that needs them fills them in
// afterwards.
SyncRequest request(std::vector<std::string> unread, std::vector<Value> popups = {}) {
  SyncRequest r;
  r.unreadIds = std::move(unread);
  r.popups = std::move(popups);
  return r;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The accepted object also covers leniency: the unknown member "more" is ignored, the null badge
// reads as absent, and the popup entry 1 is kept, as entries aren't examined at this stage.
TEST(ReadSyncRequest, ObjectsArraysAndTheirFaults) {
  auto ok = readSyncRequest(parseObj(
      R"({"unreadIds":["a"],"popups":[1,{"id":"a"}],"badge":null,"badgeLight":"x","more":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->unreadIds, std::vector<std::string>{"a"});
  EXPECT_FALSE(ok->unreadSessions);
  EXPECT_EQ(ok->popups.size(), 2u);
  EXPECT_FALSE(ok->badge);
  EXPECT_EQ(ok->badgeLight, "x");

  // In the array form the second element is the conversations: an empty array there is present and
  // empty, unlike the object above that lacks the member.
  auto positional = readSyncRequest(*parse(R"([["a","b"],[],[],null,null])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->unreadIds.size(), 2u);
  ASSERT_TRUE(positional->unreadSessions);
  EXPECT_TRUE(positional->unreadSessions->empty());

  // Each input has one fault, and the whole message is compared, so a change of wording in the
  // reader or its helpers fails here.
  struct Case {
    const char* json;
    const char* fault;
  } cases[] = {
      {R"({"popups":[]})", "missing field `unreadIds`"},
      {R"({"unreadIds":[]})", "missing field `popups`"},
      {R"({"unreadIds":"a","popups":[]})", "invalid type: string \"a\", expected a sequence"},
      {R"({"unreadIds":[1],"popups":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"unreadIds":[],"popups":{}})", "invalid type: map, expected a sequence"},
      {R"({"unreadIds":[],"popups":[],"badge":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"([[],[],[],null])", "invalid length 4, expected struct SyncRequest with 5 elements"},
      {R"([[],[],[],null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct SyncRequest"},
      {"2.5", "invalid type: floating point `2.5`, expected struct SyncRequest"},
  };
  for (const Case& c : cases) {
    auto got = readSyncRequest(*parse(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.fault) << c.json;
  }
}

TEST(NotificationSync, ARequestPastItsLimitsChangesNothing) {
  // The syllable takes three bytes in UTF-8, so this id is 900 bytes long yet exactly at the limit
  // of 300 characters.
  std::string korean300 = repeat("가", 300);
  // Equal ids on purpose: as a set they would be a single id, so the refusal shows that the list's
  // length is what counts.
  std::vector<std::string> many(201, "x");
  struct Case {
    const char* name;
    SyncRequest req;
    bool accepted;
  } cases[] = {
      {"201 unread ids", request(many), false},
      {"an empty id", request({"a", ""}), false},
      {"an id of 300 Korean characters", request({korean300}), true},
      {"an id of 301 characters", request({korean300 + "a"}), false},
      {"201 popups", request({"a"}, std::vector<Value>(201, Value(1))), false},
  };
  for (const Case& c : cases) {
    NotificationState state;
    FakeDesktop desktop;
    // Seeds a fresh state with one unread id, so that a refused request has something it could
    // wrongly change.
    ASSERT_TRUE(state.sync(request({"before"}), desktop));
    auto got = state.sync(c.req, desktop);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    // An accepted request rightly replaces the seeded state, so the checks below don't apply to
    // it.
    if (c.accepted) continue;
    EXPECT_EQ(got.error(), "알림 요청을 확인해 주세요.") << c.name;
    EXPECT_TRUE(state.unread("before")) << c.name;
    EXPECT_EQ(state.badge().unreadCount, 1u) << c.name;
    // The one redraw is that of the seeding sync; the refused one must add none.
    EXPECT_EQ(desktop.badgeChanges, 1) << c.name;
  }
  // The conversation ids obey the same limits as the unread ids: no more than 200, none empty. The
  // unread id "a" is valid here, so the refusal comes from the conversations alone, and it must
  // come before any close.
  for (auto sessions : {std::vector<std::string>(201, "s"), std::vector<std::string>{""}}) {
    NotificationState state;
    FakeDesktop desktop;
    SyncRequest r = request({"a"});
    r.unreadSessions = sessions;
    EXPECT_FALSE(state.sync(r, desktop));
    EXPECT_TRUE(desktop.closes.empty());
    EXPECT_FALSE(state.unread("a"));
  }
}

TEST(NotificationSync, TheCountIsThatOfTheDistinctUnreadIds) {
  NotificationState state;
  FakeDesktop desktop;
  SyncRequest r = request({"a", "a", "b"});
  r.badge = "data:image/png;base64,iVBORw==";
  // Text that doesn't decode as a picture leaves that picture unset without failing the sync.
  r.badgeLight = "not a picture";
  auto got = state.sync(r, desktop);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count, 2u);
  EXPECT_EQ(stringify(got->json()), R"({"count":2})");
  BadgeState badge = state.badge();
  EXPECT_EQ(badge.unreadCount, 2u);
  EXPECT_EQ(badge.badge, std::string("\x89PNG", 4));
  EXPECT_FALSE(badge.badgeLight);
  EXPECT_EQ(desktop.badgeChanges, 1);
}

// In the first sync "a" shows, "later" is held back because it isn't unread, and the text and the
// object with nothing but an id are skipped. In the second "a" has already been shown and "later"
// has become unread, so it shows now.
TEST(NotificationSync, EachUnreadPopupShowsOnceAndOnlyWhileUnread) {
  NotificationState state;
  FakeDesktop desktop;
  Value notYet = popup("later");
  ASSERT_TRUE(state.sync(
      request({"a"}, {popup("a"), notYet, Value("junk"), Value::object({{"id", "a"}})}), desktop));
  ASSERT_TRUE(state.sync(request({"a", "later"}, {popup("a"), notYet}), desktop));
  EXPECT_EQ(desktop.shown,
            (std::vector<std::pair<std::string, bool>>{{"a", true}, {"later", true}}));
}

// 64 characters is the last tracked length and 65 the first untracked one. The 64 syllables are
// 192 bytes, so a limit in bytes would fail the first popup.
TEST(NotificationSync, LongConversationIdsAreNotTracked) {
  NotificationState state;
  FakeDesktop desktop;
  ASSERT_TRUE(state.sync(
      request({"a", "b"}, {popup("a", repeat("가", 64)), popup("b", repeat("가", 65))}), desktop));
  EXPECT_EQ(desktop.shown, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}}));
}

// Three syncs on one state: the first has no error, the second fails to show "a", and the third
// runs on a working desktop.
TEST(NotificationSync, AFailureIsReportedFromThenOnAndNotRetried) {
  NotificationState state;
  FakeDesktop desktop;
  auto first = state.sync(request({"a"}), desktop);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error);
  desktop.fail = true;
  ASSERT_TRUE(state.sync(request({"a"}, {popup("a")}), desktop));
  desktop.fail = false;
  // "a" is still unread but was used up by the failed attempt, so "b" alone is shown. The old
  // error is reported although nothing failed this time.
  auto later = state.sync(request({"a", "b"}, {popup("a"), popup("b")}), desktop);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->error,
            "데스크톱 알림을 표시하지 못했습니다. 앱 안의 알림 목록을 확인해 주세요.");
  EXPECT_EQ(
      stringify(later->json()),
      R"({"count":2,"error":"데스크톱 알림을 표시하지 못했습니다. 앱 안의 알림 목록을 확인해 주세요."})");
  EXPECT_EQ(desktop.shown, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
}

// Absent conversations make no call, an empty list makes a call with an empty set, and the
// repeated "s1" collapses in the last one. Two calls from three syncs are expected.
TEST(NotificationSync, ClosesOnlyWhenTheUnreadConversationsAreGiven) {
  NotificationState state;
  FakeDesktop desktop;
  ASSERT_TRUE(state.sync(request({"a"}), desktop));
  EXPECT_TRUE(desktop.closes.empty());
  SyncRequest none = request({});
  none.unreadSessions = std::vector<std::string>{};
  ASSERT_TRUE(state.sync(none, desktop));
  SyncRequest some = request({"a"});
  some.unreadSessions = std::vector<std::string>{"s1", "s2", "s1"};
  ASSERT_TRUE(state.sync(some, desktop));
  EXPECT_EQ(desktop.closes, (std::vector<std::set<std::string>>{{}, {"s1", "s2"}}));
}

// The first part checks the title's cut from 121 to 120 characters and that the split keeps the
// carriage return and the second line feed. The table then varies the markup flag.
TEST(NotificationText, CutsSplitsAndEscapesTheBodyByCapability) {
  Popup p{"i", "s", repeat("t", 121), "first\r\nsecond\nthird"};
  NotificationText plain = notificationText(p, false);
  EXPECT_EQ(plain.summary, repeat("t", 120));
  EXPECT_EQ(plain.body, "first\r\nsecond\nthird");

  // The title is expected unescaped even with markup on, since it is sent as plain summary. An
  // "&amp;" already in the body becomes "&amp;amp;", so the user reads the text as it was written.
  struct Case {
    const char* name;
    std::string title, body;
    bool markup;
    std::string summary, sent;
  } cases[] = {
      {"no line feed", "T", "only", false, "T", "only"},
      {"markup in a plain body", "<b>", "<a href=\"x\">&</a>", false, "<b>", "<a href=\"x\">&</a>"},
      {"markup escaped once", "<b>&amp;", "<img src='x'>&amp;\n<b>", true, "<b>&amp;",
       "&lt;img src=&apos;x&apos;&gt;&amp;amp;\n&lt;b&gt;"},
      {"cut before escaping", "", repeat("<", 201) + "\n" + repeat("가", 121), true, "",
       repeat("&lt;", 200) + "\n" + repeat("가", 120)},
      {"an empty first line", "", "\nrest", false, "", "\nrest"},
  };
  for (const Case& c : cases) {
    // The two ids are fillers; the formatting reads the title and the body alone.
    NotificationText t = notificationText({"i", "s", c.title, c.body}, c.markup);
    EXPECT_EQ(t.summary, c.summary) << c.name;
    EXPECT_EQ(t.body, c.sent) << c.name;
  }
}

}  // namespace
}  // namespace brevant::shell
