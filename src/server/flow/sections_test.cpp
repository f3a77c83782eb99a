/*
 * Checks changeSections through its replies, the stored list and the conversation's own section
 * id. The first test runs one table of requests against a single app, so a case starts from what
 * the earlier ones left and their order matters. The second fills the list to its limit and shows
 * that a delete frees one place.
 */
#include "server/flow/sections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/flow_support.h"

namespace brevant {
namespace {

using testing::FlowBench;

Value json(const std::string& text) { return parseObj(text); }

// The stored list as JSON text, so one comparison covers the order, the ids and the exact names.
std::string sections(FlowBench& b) { return stringify(b.app->store().Data.get("sections")); }

// The bench's conversation c is moved in, out and back in, and at last put out by the delete of
// its section.
TEST(Sections, Table) {
  FlowBench b;
  Locked lock = b.app->lock();
  Value c = b.conversation(lock);
  const std::string cid = str(c, "id");
  c.set("archivedAt", "2026-01-01T00:00:00.000Z");  // moving ignores the archive state

  auto made = changeSections(*b.app, lock, json(R"({"action":"create","name":" Work "})"));
  ASSERT_TRUE(made) << made.error().Message;
  const std::string id = str(*made, "id");
  // The blanks around the name are stored as sent: they are ignored only when deciding whether the
  // name is blank.
  EXPECT_EQ(sections(b), R"([{"id":")" + id + R"(","name":" Work "}])");

  struct Case {
    const char* name;
    std::string body;
    std::optional<ErrorKind> kind;  // none for success
    const char* error;
    std::string sectionOfC;  // "" when c is in no section afterwards
  };
  // Forty units are the longest name accepted. The create case adds an x to make 41 and is
  // refused, while the rename case uses the forty as they are.
  const std::string forty(40, 'n');
  const Case cases[] = {
      {"no action", R"({})", ErrorKind::Invalid, "섹션 요청을 확인해 주세요.", ""},
      {"an unknown action", R"({"action":"drop"})", ErrorKind::Invalid,
       "섹션 요청을 확인해 주세요.", ""},
      {"a blank name", R"({"action":"create","name":"  "})", ErrorKind::Invalid,
       "입력 내용을 확인해 주세요.", ""},
      {"41 units", R"({"action":"create","name":")" + forty + R"(x"})", ErrorKind::Invalid,
       "입력 내용을 확인해 주세요.", ""},
      {"a name that is no text", R"({"action":"create","name":5})", ErrorKind::Invalid,
       "입력 내용을 확인해 주세요.", ""},
      {"move into the section",
       R"({"action":"move","sessionId":")" + cid + R"(","sectionId":")" + id + R"("})",
       std::nullopt, "", id},
      {"move into a missing section",
       R"({"action":"move","sessionId":")" + cid + R"(","sectionId":"nope"})", ErrorKind::Invalid,
       "섹션을 찾을 수 없습니다.", id},
      {"move of a missing conversation", R"({"action":"move","sessionId":"nope","sectionId":""})",
       ErrorKind::NotFound, "대화를 찾을 수 없습니다.", id},
      {"a rename of a missing section, with a bad name too",
       R"({"action":"rename","id":"nope","name":""})", ErrorKind::Invalid,
       "섹션을 찾을 수 없습니다.", id},
      {"a rename to a bad name", R"({"action":"rename","id":")" + id + R"(","name":""})",
       ErrorKind::Invalid, "입력 내용을 확인해 주세요.", id},
      {"a rename to 40 units",
       R"({"action":"rename","id":")" + id + R"(","name":")" + forty + R"("})", std::nullopt, "",
       id},
      {"move out with an empty id",
       R"({"action":"move","sessionId":")" + cid + R"(","sectionId":""})", std::nullopt, "", ""},
      {"move back", R"({"action":"move","sessionId":")" + cid + R"(","sectionId":")" + id + R"("})",
       std::nullopt, "", id},
      {"delete a missing id", R"({"action":"delete","id":"nope"})", std::nullopt, "", id},
      {"delete the section takes the conversation out",
       R"({"action":"delete","id":")" + id + R"("})", std::nullopt, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken anew for each case, to prove below that a refusal leaves the list as it was.
    const std::string before = sections(b);
    auto r = changeSections(*b.app, lock, json(k.body));
    if (!k.kind) {
      ASSERT_TRUE(r) << r.error().Message;
      EXPECT_EQ(stringify(*r), R"({"ok":true})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind, *k.kind);
      EXPECT_EQ(r.error().Message, k.error);
      EXPECT_EQ(sections(b), before);
    }
    // Checked after refusals too: a failed move must leave c in the section it was in. c shares
    // its record with the store, so it shows the change without being fetched again.
    EXPECT_EQ(str(c, "sectionId"), k.sectionOfC);
  }
  // The section made at the start was the only one, so its delete leaves an empty array rather
  // than no list.
  EXPECT_EQ(sections(b), "[]");
}

// Creates s0 to s29, is refused a 31st, deletes s0 and then succeeds with the same request.
TEST(Sections, ThirtyAtMostAndADeleteMakesRoomAgain) {
  FlowBench b;
  Locked lock = b.app->lock();
  std::string first;
  for (int i = 0; i < 30; ++i) {
    auto made = changeSections(*b.app, lock,
                               json(R"({"action":"create","name":"s)" + std::to_string(i) + "\"}"));
    ASSERT_TRUE(made) << i;
    // Only the first id is kept, so the delete takes an entry from the front and not the newest
    // one.
    if (i == 0) first = str(*made, "id");
  }
  auto over = changeSections(*b.app, lock, json(R"({"action":"create","name":"one more"})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message, "섹션은 30개까지 만들 수 있습니다.");
  ASSERT_TRUE(changeSections(*b.app, lock, json(R"({"action":"delete","id":")" + first + "\"}")));
  ASSERT_TRUE(changeSections(*b.app, lock, json(R"({"action":"create","name":"one more"})")));
  Value list = b.app->store().Data.get("sections");
  ASSERT_EQ(list.size(), 30u);
  // The new section goes to the end of the list and does not take the freed first place.
  EXPECT_EQ(str(list.asArray().back(), "name"), "one more");
}

}  // namespace
}  // namespace brevant
