/*
 * Checks how task events change a conversation's task list, and which output files may be read and
 * how their tails are cut. The task tests feed JSON events to the recorder and compare the whole
 * stored list as text. The file tests share a fixture that points TMPDIR at a temporary folder and
 * creates the allowed output folder there, with a second folder outside it as the forbidden place.
 * They cover the path check on messages, the opening and cutting of one file, and the collected
 * result separately.
 */
#include "server/agents/claude_tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;

Value conversationWith(const std::string& tasks) {
  Value c = Value::object({{"id", "c1"}});
  // The list travels inside an object because parseObj reads objects. With an empty text the key
  // stays absent, so the code under test has to create the list itself.
  if (!tasks.empty()) c.set("backgroundTasks", parseObj("{\"t\":" + tasks + "}").get("t"));
  return c;
}

// ---- task events ----

struct EventCase {
  const char* name;
  std::string before;  // the stored list ("" when absent)
  std::vector<std::string> events;  // applied in order, each at the time "t<index>"
  std::string after;  // the list afterwards
};

TEST(RecordClaudeTask, EventsMakeTheTaskList) {
  // In the second case the task ends at "t1"; the progress event at "t2" finds `endedAt` set, so
  // it changes title, output and `updatedAt` but not the state. In the fourth, the existing record
  // gets no `startedAt`, as only a newly made record receives one.
  const EventCase cases[] = {
      {"a final status on a new id ends the task at once",
       "",
       {R"({"type":"system","subtype":"task_notification","task_id":"a","status":"completed"})"},
       R"([{"id":"a","state":"finished","toolUseId":null,"title":"백그라운드 작업","output":"",)"
       R"("startedAt":"t0","endedAt":"t0","updatedAt":"t0"}])"},
      {"progress after the end keeps the final state but takes the texts",
       "",
       {R"({"type":"system","subtype":"task_started","task_id":"a","tool_use_id":"tu1",)"
        R"("description":"build"})",
        R"({"type":"system","subtype":"task_notification","task_id":"a","status":"completed",)"
        R"("summary":"ok"})",
        R"({"type":"system","subtype":"task_progress","task_id":"a","description":"build 2",)"
        R"("summary":"more"})"},
       R"([{"id":"a","state":"finished","toolUseId":"tu1","title":"build 2","output":"more",)"
       R"("startedAt":"t0","endedAt":"t1","updatedAt":"t2"}])"},
      {"killed in the patch stops the task",
       "",
       {R"({"type":"system","subtype":"task_started","task_id":"a"})",
        R"({"type":"system","subtype":"task_updated","task_id":"a",)"
        R"("patch":{"status":"killed","description":"from patch"}})"},
       R"([{"id":"a","state":"stopped","toolUseId":null,"title":"from patch","output":"",)"
       R"("startedAt":"t0","endedAt":"t1","updatedAt":"t1"}])"},
      {"the last of several matching entries is used; other entries stay as they are",
       R"([7,{"id":"a","state":"unknown"},{"id":"a","state":"unknown","title":"second"}])",
       {R"({"type":"system","subtype":"task_progress","task_id":"a"})"},
       R"([7,{"id":"a","state":"unknown"},{"id":"a","state":"running","toolUseId":null,)"
       R"("title":"second","output":"","updatedAt":"t0"}])"},
      {"a disconnected task runs again on a later event",
       R"([{"id":"a","state":"unknown","startedAt":"s"}])",
       {R"({"type":"system","subtype":"task_notification","task_id":"a","status":"running"})"},
       R"([{"id":"a","state":"running","toolUseId":null,"title":"백그라운드 작업","output":"",)"
       R"("startedAt":"s","updatedAt":"t0"}])"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value conversation = conversationWith(c.before);
    for (size_t i = 0; i < c.events.size(); ++i) {
      // The index is the clock: the first event happens at "t0", the second at "t1", so the
      // expected times show which event wrote each field.
      EXPECT_TRUE(recordClaudeTask(conversation, parseObj(c.events[i]), "t" + std::to_string(i)));
    }
    // Both sides pass through stringify, which writes keys in sorted order, so the expected lists
    // may name their fields in any order.
    EXPECT_EQ(stringify(conversation.get("backgroundTasks")),
              stringify(parseObj("{\"t\":" + c.after + "}").get("t")));
  }
}

TEST(RecordClaudeTask, OtherLinesAreNotConsumed) {
  // Each line fails one check: another subtype, another type, an id that is a number, and no id.
  const char* lines[] = {
      R"({"type":"system","subtype":"init","task_id":"a"})",
      R"({"type":"assistant","subtype":"task_started","task_id":"a"})",
      R"({"type":"system","subtype":"task_started","task_id":7})",
      R"({"type":"system","subtype":"task_started"})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Value conversation = conversationWith("");
    EXPECT_FALSE(recordClaudeTask(conversation, parseObj(line), "t"));
    // A refused line must return before anything is stored; even an empty list would be a change.
    EXPECT_TRUE(conversation.get("backgroundTasks").isNull());
  }
}

TEST(MarkTasksDisconnected, OnlyLiveTasksBecomeUnknown) {
  // Covers the three live states, a finished task that must keep its state and end time, and a
  // bare text entry that must be skipped without harm to the rest.
  Value conversation = conversationWith(
      R"([{"id":"a","state":"running","updatedAt":"u"},{"id":"b","state":"finished","endedAt":"e"},)"
      R"({"id":"c","state":"starting"},{"id":"d","state":"started"},"text"])");
  markTasksDisconnected(conversation);
  EXPECT_EQ(stringify(conversation.get("backgroundTasks")),
            R"([{"id":"a","state":"unknown","updatedAt":"u"},{"endedAt":"e","id":"b",)"
            R"("state":"finished"},{"id":"c","state":"unknown"},{"id":"d","state":"unknown"},)"
            R"("text"])");
}

// ---- output files ----

class OutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before claudeOutputFolder, which reads TMPDIR at the time of the call.
    env.set("TMPDIR", tmp.path());
    folder = claudeOutputFolder();
    ASSERT_EQ(folder, tmp.path() + "/claude/");
    // Creates the allowed folder along with "tasks", so the tests can write files at once.
    ASSERT_TRUE(makeDirs(folder + "tasks"));
  }
  FileTail tail(const std::string& path, size_t limit = kTaskTailBytes) {
    auto got = fileTail(folder, path, limit);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message);
    // A failed read is reported by the check above, and the empty tail lets the test go on to its
    // own comparisons.
    return got ? *got : FileTail{};
  }

  TempDir tmp;
  TempDir outside;
  testing::EnvGuard env;
  std::string folder;
};

TEST_F(OutputFolder, TailStartsAtAWholeLineAndDropsBrokenCharacters) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string body5999(5999, 'x');
  // The second content is 2 + 10 + 1 + 5,988 = 6,001 bytes: reading starts at byte 1, and
  // everything up to the line feed goes. In the fourth, 3 + 5,998 bytes are also one too many,
  // which leaves two stray bytes to drop. The literals of the last case are split because a hex
  // escape takes in every hex digit that follows, and "b" and "c" are hex digits.
  const Case cases[] = {
      {"6,000 bytes come whole", std::string(6000, 'a'), std::string(6000, 'a')},
      {"6,001 bytes start after the first line feed of the last 6,000",
       "ab" + std::string(10, 'c') + "\n" + std::string(5988, 'd'), std::string(5988, 'd')},
      {"no line feed keeps the last 6,000 bytes", std::string(100, 'a') + std::string(6000, 'b'),
       std::string(6000, 'b')},
      // "가" is three bytes; the cut falls after its first byte.
      {"a cut character loses only its broken bytes", "가" + std::string(5998, 'z'),
       std::string(5998, 'z')},
      {"broken bytes inside are dropped",
       "a\xff"
       "b\xe2\x82"
       "c",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = folder + "tasks/out.output";
    writeText(path, c.content);
    FileTail got = tail(path);
    EXPECT_EQ(got.text, c.want);
    // The size is that of the whole file, so it also counts bytes that were cut off or dropped.
    EXPECT_EQ(got.size, static_cast<int64_t>(c.content.size()));
  }
}

TEST_F(OutputFolder, HostileEntriesAreRefusedWithoutWaiting) {
  writeText(outside.file("secret"), "secret");
  ASSERT_TRUE(makeDirs(outside.file("dir")));
  writeText(outside.file("dir/x.output"), "secret");
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), (folder + "tasks/link.output").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("dir").c_str(), (folder + "linked").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder + "tasks/zero.output").c_str()), 0);
  // A plain open of a pipe for reading waits for a writer, and none ever comes here; a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((folder + "tasks/fifo.output").c_str(), 0600), 0);
  ASSERT_TRUE(makeDirs(folder + "tasks/dir.output"));
  // The links fail at the open, whether they are the last part of the path or a folder on the way.
  // The pipe and the directory can be opened but are not regular files, and the path outside fails
  // the prefix test before any open.
  const std::string paths[] = {
      folder + "tasks/link.output", folder + "linked/x.output",  folder + "tasks/zero.output",
      folder + "tasks/fifo.output", folder + "tasks/dir.output", folder + "missing.output",
      outside.file("secret"),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fileTail(folder, path, kTaskTailBytes));
  }
}

TEST_F(OutputFolder, ALinkInPlaceOfTheFolderIsRefused) {
  TempDir other;
  env.set("TMPDIR", other.path());
  ASSERT_EQ(::symlink(folder.c_str(), other.file("claude").c_str()), 0);
  std::string linked = claudeOutputFolder();
  // The file exists and is regular, so the link standing in for the folder is the one reason left
  // for the refusal.
  writeText(folder + "tasks/a.output", "text");
  EXPECT_FALSE(fileTail(linked, linked + "tasks/a.output", kTaskTailBytes));
}

Value toolMessage(const std::string& id, const std::string& output) {
  return Value::object({{"id", id}, {"role", "tool"}, {"output", output}});
}

TEST_F(OutputFolder, OutputFilesMustLieInTheAllowedFolder) {
  const std::string sentence = "Command running in background. Output is being written to: ";
  // "up" cleans to a path beside the allowed folder, "case" differs only in letter case, and
  // "user" has the right sentence but the wrong role. Of the two "dup" messages the first counts.
  // The output files are never created: this step looks at the text of the path alone.
  Value messages = Value::array({
      toolMessage("ok", sentence + folder + "tasks//./a.output\nmore"),
      toolMessage("up", sentence + folder + "tasks/../../escape.output"),
      toolMessage("case", sentence + tmp.path() + "/CLAUDE/tasks/a.output"),
      toolMessage("none", "no sentence here"),
      Value::object({{"id", "user"}, {"role", "user"}, {"output", sentence + folder + "a.output"}}),
      toolMessage("dup", sentence + folder + "first.output"),
      toolMessage("dup", sentence + folder + "second.output"),
  });
  Value conversation = Value::object({{"messages", messages}});
  auto files =
      claudeOutputFiles(conversation, {"ok", "up", "case", "none", "user", "dup", "gone"}, folder);
  std::map<std::string, std::string> want = {{"ok", folder + "tasks/a.output"},
                                             {"dup", folder + "first.output"}};
  EXPECT_EQ(files, want);
}

TEST_F(OutputFolder, OutputsReadEveryReadableFile) {
  writeText(folder + "tasks/a.output", "line one\nline two");
  std::map<std::string, std::string> files = {{"a", folder + "tasks/a.output"},
                                              {"gone", folder + "tasks/gone.output"}};
  // The size is 8 + 1 + 8 = 17 bytes. The missing file leaves no entry and does not spoil the one
  // that can be read.
  EXPECT_EQ(stringify(claudeBackgroundOutputs(files, folder)),
            R"([{"itemId":"a","output":"line one\nline two","size":17}])");
}

}  // namespace
}  // namespace brevant
