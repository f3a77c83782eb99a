/*
 * Runs RevealablePath and the command line over it against a real state.json and file tree, which
 * the fixture builds anew for each test. One conversation lists changed, deleted, escaping and
 * linked files; another has no folder. The table takes one path per rule, the next test spoils the
 * state file, and the last compares streams and return code.
 */
#include "server/records/reveal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/value.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;

// The path sits in JSON text inside the message's text field, so it goes through stringify twice
// on its way into state.json.
Value write(const std::string& path) {
  return Value::object({{"role", "tool"},
                        {"label", "Write"},
                        {"status", "done"},
                        {"text", stringify(Value::object({{"file_path", path}}))},
                        {"endedAt", "2026-01-01T10:00:00.000Z"}});
}

class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("data");
    work = dir.file("work");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(work + "/notes");
    std::filesystem::create_directories(dir.file("elsewhere"));
    writeText(work + "/notes/a.txt", "a");
    writeText(work + "/b.txt", "b");
    // Present on disk although its last listed change is a delete, so the refusal has to come from
    // the messages and not from a missing file.
    writeText(work + "/gone.txt", "still on disk");
    writeText(dir.file("outside.txt"), "secret");
    writeText(dir.file("elsewhere/f.txt"), "f");
    // Both link targets exist, so these cases get past the existence check and reach the
    // comparison of resolved paths.
    std::filesystem::create_symlink(dir.file("outside.txt"), work + "/link.txt");
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), work + "/linkdir");

    // Order matters for gone.txt: its write comes first and its delete after. moved.txt is listed
    // here but never created on disk.
    Array msgs{
        write("notes/a.txt"),
        write(work + "/b.txt"),
        write("gone.txt"),
        Value::object({{"role", "tool"},
                       {"label", "fileChange"},
                       {"text", R"([{"path":"gone.txt","kind":"delete"}])"}}),
        write("../outside.txt"),
        write("link.txt"),
        write(work + "/linkdir/f.txt"),
        write("moved.txt"),
    };
    Value c1 = Value::object({{"id", "c1"}, {"cwd", work}, {"messages", Value(msgs)}});
    // Without a cwd the relative path has nothing to be joined to, though the file is listed.
    Value c2 = Value::object({{"id", "c2"}, {"messages", Value(Array{write("notes/a.txt")})}});
    Value doc = Value::object(
        {{"version", 1}, {"sessions", Value(Array{c1, c2})}, {"devices", Value::array()}});
    writeText(data + "/state.json", stringifyState(doc));
  }

  TempDir dir;
  std::string data, work;
};

TEST_F(RevealTest, Table) {
  // The NUL case gives its length, 11 bytes of name plus NUL plus x making 13, since a plain
  // literal would stop at the NUL. The long case is 32768 bytes, one over the limit.
  struct Case {
    const char* name;
    std::string id, path;
    std::string want;  // the path on success
    std::string_view message;
  } cases[] = {
      {"relative result", "c1", "notes/a.txt", work + "/notes/a.txt", {}},
      {"absolute result", "c1", work + "/b.txt", work + "/b.txt", {}},
      {"empty id", "", "notes/a.txt", "", kRevealChooseAgain},
      {"NUL in path", "c1", std::string("notes/a.txt\0x", 13), "", kRevealChooseAgain},
      {"too long", "c1", std::string(32768, 'a'), "", kRevealChooseAgain},
      {"unknown conversation", "nope", "notes/a.txt", "", kConversationMissing},
      {"never touched", "c1", "notes/other.txt", "", kRevealNotAResult},
      {"other letter case", "c1", "NOTES/a.txt", "", kRevealNotAResult},
      {"deleted last", "c1", "gone.txt", "", kRevealNotAResult},
      {"dot-dot escape", "c1", "../outside.txt", "", kRevealNotAResult},
      {"link out of the folder", "c1", "link.txt", "", kRevealNotAResult},
      {"folder link out of the folder", "c1", work + "/linkdir/f.txt", "", kRevealNotAResult},
      {"moved away", "c1", "moved.txt", "", kRevealGone},
      {"no folder to join", "c2", "notes/a.txt", "", kRevealNotLocal},
  };
  for (const Case& c : cases) {
    auto got = RevealablePath(data, c.id, c.path);
    // An empty message marks a case that must succeed.
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message, c.message) << c.name;
    }
  }
}

TEST_F(RevealTest, UnreadableStateFindsNoConversation) {
  // The last text parses as JSON but holds no sessions, and must end in the same message as text
  // that does not parse.
  for (const char* text : {"", "{not json", "[]"}) {
    writeText(data + "/state.json", text);
    auto got = RevealablePath(data, "c1", "notes/a.txt");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, kConversationMissing) << text;
  }
  auto missing = RevealablePath(dir.file("none"), "c1", "notes/a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, kConversationMissing);
}

TEST_F(RevealTest, CommandLinePrintsPathOrReason) {
  std::ostringstream out, err;
  EXPECT_EQ(revealCheckMain(data, "c1", "notes/a.txt", out, err), 0);
  EXPECT_EQ(out.str(), work + "/notes/a.txt\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  EXPECT_EQ(revealCheckMain(data, "c1", "moved.txt", out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), std::string(kRevealGone) + "\n");
}

}  // namespace
}  // namespace brevant
