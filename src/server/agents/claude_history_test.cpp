// The agent's transcripts: the rewind point on a fixture transcript, Rewind and MoveFolder
// of the driver, the file copy, and the transcript mirror (offsets, tool inputs and
// sub-agents), the last ones both directly and against the fake agent over real pipes.
#include "server/agents/claude_history.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "server/agents/claude.h"
#include "server/agents/claude_test_support.h"
#include "server/agents/codex.h"
#include "server/core/runtime.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {
using namespace std::chrono_literals;
using testing::ClaudeHarness;
using testing::eventually;
using testing::TempDir;
using testing::testTools;

std::string fixture() { return testTools() + "/fakes/claude-transcripts/rewind.jsonl"; }

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string slurp(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : std::string("<missing>");
}

void append(const std::string& path, const std::string& text) {
  ASSERT_TRUE(makeDirs(dirName(path)));
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// ---- files ----

TEST(ClaudeHistory, ReadJSONLinesKeepsObjectsOnly) {
  auto rows = readJSONLines(fixture());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 16u);  // blank, non-JSON, null and array lines are skipped
  EXPECT_EQ(str(rows->front(), "type"), "summary");
  EXPECT_EQ(str(rows->back(), "uuid"), "a5");  // the last line has no line feed

  TempDir dir;
  auto missing = readJSONLines(dir.file("none.jsonl"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(readJSONLines(dir.path()));  // a folder is an error, not an empty history
}

// ---- the rewind point ----

TEST(ClaudeHistory, RewindPointOnTheFixture) {
  auto rows = readJSONLines(fixture());
  ASSERT_TRUE(rows);
  struct Case {
    const char* name;
    const char* text;
    int64_t k;
    int64_t total;  // the conversation's user messages that start like the text
    std::optional<std::string> point;  // none: REWIND_POINT_MISSING; "": no point
  };
  const Case cases[] = {
      {"the first prompt has nothing before it", "fix the bug", 0, 4, ""},
      {"tool results, side and meta rows are no prompts; side answers no point", "fix the bug", 1,
       4, "a2"},
      {"an empty prompt starts like every text", "fix the bug", 2, 4, "a3"},
      {"an empty text list is no prompt; blanks around a prompt do not matter", "fix the bug", 3, 4,
       "a4"},
      {"more equal messages than prompts", "fix the bug", 4, 5, std::nullopt},
      {"only the empty prompt matches another text", "something else", 0, 1, "a3"},
      {"a blank message matches nothing", "   ", 0, 0, std::nullopt},
      {"a prompt that begins the text matches", "fix the bug again", 1, 3, "a3"},
      {"a text that begins the prompt matches", "fix", 0, 4, ""},
      {"fewer matching messages than prompts", "fix the bug", 1, 3, std::nullopt},
      {"more matching messages than prompts", "fix the bug", 1, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = claudeRewindPoint(*rows, c.text, c.k, c.total);
    if (!c.point) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), kRewindPointMissing);
      EXPECT_EQ(got.error().Message, kRewindPointNotFound);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    if (c.point->empty())
      EXPECT_TRUE(got->isNull());
    else
      EXPECT_EQ(*got, Value(*c.point));
  }
}

TEST(ClaudeHistory, MatchingMessagesCountByTheirBeginnings) {
  std::vector<Value> list = {
      Value::object({{"role", "user"}, {"text", "a"}}),
      Value::object({{"role", "assistant"}, {"text", "a"}}),
      Value::object({{"role", "user"}, {"text", " a b "}}),
      Value::object({{"role", "user"}, {"text", 1}}),
      Value::object({{"role", "user"}, {"text", "a"}}),
      Value::object({{"role", "user"}, {"text", "b"}}),
      Value::object({{"role", "user"}, {"text", "a"}}),
  };
  struct Case {
    size_t index;
    int64_t before, total;
  } cases[] = {
      {0, 0, 4},  // "a", " a b " (trimmed, it begins with "a"), "a", "a"
      {4, 2, 4},  // the assistant's text and the number are never counted
      {2, 1, 4},  // " a b " matches itself and every "a"
      {5, 0, 1}, {3, 0, 0},  // a message without a text matches nothing
      {9, 0, 0},  // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    PromptMatches got = matchingMessages(list, c.index);
    EXPECT_EQ(got.before, c.before);
    EXPECT_EQ(got.total, c.total);
  }
}

// The conversation as the screen shows it against the transcript as the session holds it:
// the cut must fall before the edited prompt, or the rewind must give up.
TEST(ClaudeHistory, RewindPointAgainstTheConversation) {
  auto user = [](std::string uuid, std::string text) {
    return Value::object({{"type", "user"},
                          {"uuid", uuid},
                          {"message", Value::object({{"role", "user"}, {"content", text}})}});
  };
  auto answer = [](std::string uuid) {
    return Value::object({{"type", "assistant"}, {"uuid", uuid}, {"message", Value::object()}});
  };
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Msgs messages;
    size_t index;
    std::vector<Value> rows;
    std::optional<std::string> point;  // none: REWIND_POINT_MISSING; "": no point
  };
  const Case cases[] = {
      {"repeated equal prompts: the third is the cut",
       {{"user", "go"}, {"assistant", "1"}, {"user", "go"}, {"assistant", "2"}, {"user", "go"}},
       4,
       {user("p1", "go"), answer("a1"), user("p2", "go"), answer("a2"), user("p3", "go")},
       "a2"},
      {"an earlier message that begins the edited one counts, so the cut stays at its place",
       {{"user", "fix"}, {"assistant", "1"}, {"user", "fix the test"}, {"assistant", "2"}},
       2,
       {user("p1", "fix"), answer("a1"), user("p2", "fix the test"), answer("a2")},
       "a1"},
      {"an attachment note after the text",
       {{"user", "look"}, {"assistant", "1"}, {"user", "again"}},
       2,
       {user("p1", "look\n\n[Attached: a.png]"), answer("a1"), user("p2", "again")},
       "a1"},
      {"a restart's copies never reached the session",
       {{"user", "go"},
        {"assistant", "1"},
        {"user", "go"},
        {"assistant", "2"},
        {"user", "go"},
        {"assistant", "3"},
        {"user", "go"}},
       4,
       {user("p1", "Restarted.\n<previous_conversation>[go]</previous_conversation>\n\ngo"),
        answer("a2"), user("p2", "go"), answer("a3"), user("p3", "go")},
       std::nullopt},
      {"a failed send the session never got",
       {{"user", "go"},
        {"system", "failed"},
        {"user", "go"},
        {"assistant", "1"},
        {"user", "go"},
        {"assistant", "2"},
        {"user", "go"}},
       4,
       {user("p1", "go"), answer("a1"), user("p2", "go"), answer("a2"), user("p3", "go")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> entries;
    for (const auto& [role, text] : c.messages) {
      entries.push_back(Value::object({{"role", role}, {"text", text}}));
    }
    PromptMatches counts = matchingMessages(entries, c.index);
    auto got =
        claudeRewindPoint(c.rows, str(entries[c.index], "text"), counts.before, counts.total);
    if (!c.point) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), kRewindPointMissing);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    if (c.point->empty())
      EXPECT_TRUE(got->isNull());
    else
      EXPECT_EQ(*got, Value(*c.point));
  }
}

// ---- Rewind ----

TEST(ClaudeHistory, RewindForksAtTheMatchingPrompt) {
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  const Msgs twice = {{"user", "fix the bug"},
                      {"assistant", "Fixed."},
                      {"user", "fix the bug"},
                      {"assistant", "Again."},
                      {"user", ""},
                      {"user", "fix the bug again"}};
  struct Case {
    const char* name;
    Msgs messages;
    int64_t index;
    const char* providerId;  // none: the conversation's own UUID
    std::optional<std::string> forkAt;  // none: REWIND_POINT_MISSING; "": fork keys removed
  };
  const Case cases[] = {
      {"the first message needs no history", {{"user", "fix the bug"}}, 0, nullptr, ""},
      {"the second equal prompt forks after the answer before it", twice, 2, nullptr, "a2"},
      {"a point with no answer before it starts empty",
       {{"assistant", "Hello."},
        {"user", "fix"},
        {"assistant", "x"},
        {"user", "fix the bug"},
        {"user", ""},
        {"user", "fix the bug again"}},
       1,
       nullptr,
       ""},
      {"an earlier message that begins the edited one would move the cut: no point",
       {{"user", "fix the bug"}, {"assistant", "x"}, {"user", "fix"}},
       2,
       nullptr,
       std::nullopt},
      {"a prompt the transcript lacks",
       {{"user", "fix the bug"},
        {"user", "fix the bug"},
        {"user", "fix the bug"},
        {"user", "fix the bug"},
        {"user", "fix the bug"}},
       4,
       nullptr,
       std::nullopt},
      {"a session id that is not a UUID names no file", twice, 2, "../victim", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeHarness h;
    if (c.providerId) {
      Locked lock = h.app->lock();
      h.conversation.set("providerId", c.providerId);
    }
    // The fixture is the session's transcript, and also sits where "../victim" would lead.
    ASSERT_TRUE(copyFile(fixture(), joinPath(h.project(), h.session() + ".jsonl")));
    ASSERT_TRUE(copyFile(fixture(), joinPath(h.config, "projects/victim.jsonl")));
    {
      Locked lock = h.app->lock();
      h.conversation.set("forkFrom", "stale");
      h.conversation.set("forkAt", "stale");
      h.conversation.set("claudeStarted", true);
    }
    h.setMessages(c.messages);
    Value before = h.get("providerId");
    Result<> got;
    {
      Locked lock = h.app->lock();
      got = h.claude->Rewind(lock, h.conversation, c.index);
    }
    if (!c.forkAt) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), kRewindPointMissing);
      EXPECT_EQ(h.get("providerId"), before);  // nothing changed
      EXPECT_EQ(h.get("forkAt"), Value("stale"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_TRUE(isUUID(h.get("providerId").asString()));
    EXPECT_NE(h.get("providerId"), before);
    EXPECT_EQ(h.get("claudeStarted"), Value(false));
    if (c.forkAt->empty()) {
      EXPECT_FALSE(h.get("forkFrom").isString());
      EXPECT_FALSE(h.get("forkAt").isString());
    } else {
      EXPECT_EQ(h.get("forkFrom"), before);
      EXPECT_EQ(h.get("forkAt"), Value(*c.forkAt));
    }
    if (c.index == 0) {
      EXPECT_TRUE(h.logged("start").empty());  // no account was asked
    }
  }
}

// The whole road: two equal prompts answered by the fake, a rewind to the second, and the
// next message starting a process that forks the old session after the first answer.
TEST(ClaudeHistory, RewindThenSendForksTheSessionInTheAgent) {
  ClaudeHarness h;
  ASSERT_TRUE(h.send("hello"));
  ASSERT_TRUE(h.waitIdle());
  ASSERT_TRUE(h.send("hello"));
  ASSERT_TRUE(eventually([&] { return h.message(h.conversation, "claude:msg_1").isObject(); }));
  ASSERT_TRUE(h.waitIdle());
  std::string old = h.session();
  auto rows = readJSONLines(h.transcriptPath());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);  // user, assistant, user, assistant
  std::string firstAnswer = str((*rows)[1], "uuid");
  ASSERT_NE(h.run(), nullptr);

  h.setMessages({{"user", "hello"},
                 {"assistant", "echo: hello"},
                 {"user", "hello"},
                 {"assistant", "echo: hello"}});
  {
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.claude->Rewind(lock, h.conversation, 2));
  }
  EXPECT_EQ(h.run(), nullptr);  // the old process was ended first
  EXPECT_EQ(h.get("forkFrom"), Value(old));
  EXPECT_EQ(h.get("forkAt"), Value(firstAnswer));
  std::string fresh = h.session();

  ASSERT_TRUE(h.send("edited"));
  ASSERT_TRUE(h.waitIdle());
  auto starts = h.logged("start");
  ASSERT_FALSE(starts.empty());
  std::vector<std::string> args = testing::texts(starts.back().get("args"));
  EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()),
            (std::vector<std::string>{"--resume", old, "--resume-session-at", firstAnswer,
                                      "--fork-session", "--session-id", fresh}));
  auto forked = readJSONLines(h.transcriptPath());
  ASSERT_TRUE(forked);
  ASSERT_EQ(forked->size(), 4u);  // the two kept rows, then the new prompt and its answer
  EXPECT_EQ(str((*forked)[1], "uuid"), firstAnswer);
  EXPECT_EQ(str(obj((*forked)[2], "message"), "content"), "edited");
  EXPECT_EQ(h.get("claudeStarted"), Value(true));
}

// ---- MoveFolder ----

TEST(ClaudeHistory, MoveFolderCopiesTheSessionsTranscripts) {
  Umask wide(0);
  ClaudeHarness h;
  ASSERT_TRUE(h.send("hi"));
  ASSERT_TRUE(h.waitIdle());
  ASSERT_NE(h.run(), nullptr);
  std::string fork = uuid();
  append(joinPath(h.project(), fork + ".jsonl"), "{\"uuid\":\"f\"}\n");
  append(joinPath(h.project(), "not-a-uuid.jsonl"), "{}\n");
  append(joinPath(h.project(), h.session() + "/subagents/agent-a.jsonl"), "{}\n");
  {
    Locked lock = h.app->lock();
    h.conversation.set("forkFrom", fork);
  }
  std::string moved = h.dir.file("copies/work-2");
  std::string target = claudeProjectFolder(h.config, moved);
  {
    Locked lock = h.app->lock();
    ASSERT_TRUE(h.claude->MoveFolder(lock, h.conversation, moved));
  }
  EXPECT_EQ(h.run(), nullptr);  // the process was stopped before the copy
  EXPECT_EQ(slurp(joinPath(target, h.session() + ".jsonl")), slurp(h.transcriptPath()));
  EXPECT_EQ(slurp(joinPath(target, fork + ".jsonl")), "{\"uuid\":\"f\"}\n");
  EXPECT_EQ(modeOf(joinPath(target, fork + ".jsonl")), 0600);
  EXPECT_EQ(modeOf(target), 0700);
  EXPECT_FALSE(fileExists(joinPath(target, h.session())));  // sub-agents stay behind

  // Ids that are not UUIDs are never copied, and a missing transcript is no error.
  ASSERT_TRUE(copyClaudeHistory(h.config, h.work, h.dir.file("third"), {"not-a-uuid", "", uuid()}));
  EXPECT_FALSE(fileExists(claudeProjectFolder(h.config, h.dir.file("third"))));

  // A target that cannot be written fails with the user's message.
  std::string blocked = h.dir.file("blocked");
  ASSERT_TRUE(writeFile(claudeProjectFolder(h.config, blocked), "a file, not a folder"));
  Locked lock = h.app->lock();
  auto failed = h.claude->MoveFolder(lock, h.conversation, blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Kind, ErrorKind::Invalid);
  EXPECT_TRUE(failed.error().Message.starts_with(kHistoryNotMoved)) << failed.error().Message;
  EXPECT_GT(failed.error().Message.size(), kHistoryNotMoved.size());
}

// ---- the mirror ----

TEST(ClaudeHistory, ScanReadsOnlyNewCompleteLines) {
  ClaudeHarness h;
  std::string path = h.transcriptPath();
  const std::string first =
      R"({"type":"assistant","uuid":"e1","message":{"content":[{"type":"tool_use","id":"toolu_a","name":"Read","input":{"b":1,"a":[2]}}]}})"
      "\n";
  append(path, first);
  append(
      path,
      R"({"type":"assistant","uuid":"e2","message":{"content":[{"type":"tool_use","id":"toolu_r","name":"mcp__orvo__reply","input":{}}]}})"
      "\n");
  h.scan();
  EXPECT_EQ(h.get("claudeStarted"), Value(true));
  Value tool = h.message(h.conversation, "toolu_a");
  EXPECT_EQ(str(tool, "role"), "tool");
  EXPECT_EQ(str(tool, "label"), "Read");
  EXPECT_EQ(str(tool, "text"), "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");  // its own order
  EXPECT_TRUE(h.message(h.conversation, "toolu_r").isNull());
  int64_t size = static_cast<int64_t>(slurp(path).size());
  EXPECT_EQ(h.mirror->marks[path].offset, size);

  // A line still being written is left for later.
  const std::string third =
      R"({"type":"assistant","uuid":"e3","message":{"content":[{"type":"tool_use","id":"toolu_c","name":"Grep","input":{}}]}})";
  append(path, third.substr(0, 40));
  h.scan();
  EXPECT_TRUE(h.message(h.conversation, "toolu_c").isNull());
  EXPECT_EQ(h.mirror->marks[path].offset, size);

  // Bytes before the offset are not read again: a changed first line (same length, new
  // ids) is not mirrored, while the completed line is.
  std::string text = slurp(path);
  std::string changed = first;
  changed.replace(changed.find("e1"), 2, "f1");
  changed.replace(changed.find("toolu_a"), 7, "toolu_z");
  text.replace(0, changed.size(), changed);
  ASSERT_TRUE(writeFile(path, text + third.substr(40) + "\n"));
  h.scan();
  EXPECT_EQ(str(h.message(h.conversation, "toolu_c"), "text"), "{}");
  EXPECT_TRUE(h.message(h.conversation, "toolu_z").isNull());
}

TEST(ClaudeHistory, ScanIgnoresASessionIdThatIsNoUUID) {
  ClaudeHarness h;
  {
    Locked lock = h.app->lock();
    h.conversation.set("providerId", "../outside");
  }
  append(
      joinPath(h.config, "projects/outside.jsonl"),
      R"({"type":"assistant","uuid":"e1","message":{"content":[{"type":"tool_use","id":"toolu_a","name":"Read","input":{}}]}})"
      "\n");
  h.scan();
  EXPECT_TRUE(h.message(h.conversation, "toolu_a").isNull());
  EXPECT_FALSE(h.get("claudeStarted").isBool());
}

TEST(ClaudeHistory, ScanMirrorsSubAgents) {
  ClaudeHarness h;
  std::string sub = joinPath(h.project(), h.session() + "/subagents");
  append(joinPath(sub, "agent-abc.meta.json"),
         R"({"TOOLUSEID":"toolu_t","description":"Find the callers","Model":"fake-haiku"})");
  append(
      joinPath(sub, "agent-abc.jsonl"),
      R"({"type":"user","uuid":"s1","timestamp":"T1","message":{"content":"Find every caller of the parser"}})"
      "\n"
      R"({"type":"assistant","uuid":"s2","message":{"content":[{"type":"text","text":"One"},{"type":"text","text":"moment."},{"type":"tool_use","id":"toolu_g","name":"Grep","input":{"q":"parse"}}]}})"
      "\n"
      R"({"type":"user","uuid":"s3","timestamp":"T3","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_g","content":"no match","is_error":true}]}})"
      "\n"
      R"({"type":"assistant","uuid":"s4","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"None."}]}})"
      "\n");
  const std::string longPrompt = "Read the whole change list and say what it breaks, please";
  append(joinPath(sub, "agent-def.jsonl"),
         R"({"type":"user","uuid":"d1","message":{"content":")" + longPrompt + "\"}}\n");
  append(joinPath(sub, "agent-x_y.jsonl"),
         R"({"type":"user","uuid":"x1","message":{"content":"no"}})"
         "\n");
  append(joinPath(sub, "agent-gone.jsonl"),
         R"({"type":"user","uuid":"g1","message":{"content":"no"}})"
         "\n");
  {
    Locked lock = h.app->lock();
    h.conversation.set("droppedHelpers", Value::array({"gone"}));
  }
  h.scan();

  auto agents = h.agents();
  ASSERT_EQ(agents.size(), 2u);  // abc and def; not x_y, not the dropped one
  Value abc = agents[0], def = agents[1];
  EXPECT_EQ(str(abc, "providerId"), "abc");
  EXPECT_EQ(str(abc, "kind"), "agent");
  EXPECT_EQ(str(abc, "provider"), "claude");
  EXPECT_EQ(str(abc, "cwd"), h.work);
  EXPECT_EQ(str(abc, "spawnedBy"), "toolu_t");
  EXPECT_EQ(str(abc, "agentModel"), "fake-haiku");
  EXPECT_EQ(str(abc, "title"), "Find the callers");  // the description came first
  EXPECT_EQ(str(abc, "status"), "idle");  // its own end_turn
  Value prompt = h.message(abc, "s1");
  EXPECT_EQ(str(prompt, "role"), "user");
  EXPECT_EQ(str(prompt, "at"), "T1");
  EXPECT_EQ(str(h.message(abc, "s2"), "text"), "One\nmoment.");
  Value grep = h.message(abc, "toolu_g");
  EXPECT_EQ(str(grep, "label"), "Grep");
  EXPECT_EQ(str(grep, "text"), "{\n  \"q\": \"parse\"\n}");
  EXPECT_EQ(str(grep, "status"), "failed");
  EXPECT_EQ(str(grep, "output"), "no match");
  EXPECT_EQ(str(grep, "endedAt"), "T3");
  EXPECT_TRUE(has(grep, "startedAt"));

  EXPECT_EQ(str(def, "title"), longPrompt.substr(0, 36));
  EXPECT_EQ(str(def, "status"), "running");
  EXPECT_FALSE(has(def, "spawnedBy"));

  // The parent's transcript names def as finished; the dropped one grows in vain; nothing
  // is made twice.
  append(h.transcriptPath(),
         R"({"type":"user","uuid":"p1","toolUseResult":{"agentId":"def"},"message":{"content":[]}})"
         "\n");
  append(joinPath(sub, "agent-gone.jsonl"),
         R"({"type":"assistant","uuid":"g2","message":{"content":"more"}})"
         "\n");
  h.scan();
  agents = h.agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(str(agents[1], "status"), "idle");
}

// Against the fake: the turn starts a sub-agent that writes its transcript and meta file,
// and the session's transcript reports its end before the turn's result.
TEST(ClaudeHistory, ASubAgentOfTheFakeIsMirroredAndEnded) {
  ClaudeHarness h("subagent");
  ASSERT_TRUE(h.send("go"));
  ASSERT_TRUE(h.waitIdle());
  auto agents = h.agents();
  ASSERT_EQ(agents.size(), 1u);
  Value agent = agents[0];
  EXPECT_EQ(str(agent, "kind"), "agent");
  EXPECT_EQ(str(agent, "providerId"), "a1b2");
  EXPECT_EQ(str(agent, "status"), "idle");
  EXPECT_EQ(str(agent, "title"), "Look around");
  EXPECT_EQ(str(agent, "spawnedBy"), "toolu_task");
  EXPECT_EQ(str(agent, "agentModel"), "fake-haiku");
  EXPECT_EQ(str(h.message(agent, "s-1"), "text"), "List the files");
  EXPECT_EQ(str(h.message(agent, "s-1"), "at"), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(str(h.message(agent, "s-2"), "text"), "Looking.");
  EXPECT_EQ(str(h.message(agent, "toolu_sub"), "status"), "completed");
  EXPECT_EQ(str(h.message(agent, "toolu_sub"), "output"), "a.txt");
  // The spawning call, seen only in the transcript, is on the parent.
  Value task = h.message(h.conversation, "toolu_task");
  EXPECT_EQ(str(task, "label"), "Task");
  EXPECT_EQ(str(task, "text"),
            "{\n  \"description\": \"Look around\",\n  \"prompt\": \"List the files\"\n}");
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

// A fork of the whole session is pinned to the answer the source had when it was forked: a
// later turn of the source stays out of the fork, even though the fork's agent starts later.
TEST(ClaudeHistory, AForkOfTheWholeSessionIsPinnedToTheSourcesLastAnswer) {
  ClaudeHarness h;
  ASSERT_TRUE(h.send("one"));
  ASSERT_TRUE(h.waitIdle());
  auto rows = readJSONLines(h.transcriptPath());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);  // user, assistant
  const std::string answered = str((*rows)[1], "uuid");
  const std::string source = h.session();

  Value fork;
  {
    Locked lock = h.app->lock();
    fork = h.app->store().Create(lock, Value::object({{"cwd", h.work}}));
    ASSERT_TRUE(h.claude->Fork(lock, fork, h.conversation));
  }
  ASSERT_TRUE(h.send("two"));  // the source goes on before the fork is used
  ASSERT_TRUE(h.waitIdle());
  {
    Locked lock = h.app->lock();
    EXPECT_EQ(fork.get("forkFrom"), Value(source));
    EXPECT_EQ(fork.get("forkAt"), Value(answered));
    EXPECT_TRUE(isUUID(str(fork, "providerId")));
    EXPECT_NE(str(fork, "providerId"), source);
  }
  // Used now, the fork's agent starts from the source's rows up to that answer.
  {
    Locked lock = h.app->lock();
    fork.set("status", "running");
    ASSERT_TRUE(h.claude->Send(lock, fork, "three", testing::allow, {}, nullptr, ""));
  }
  ASSERT_TRUE(eventually([&] { return !h.logged("fork").empty(); }));
  Value forked = h.logged("fork").back();
  EXPECT_EQ(forked.get("from"), Value(source));
  EXPECT_EQ(forked.get("at"), Value(answered));
  EXPECT_EQ(forked.get("rows"), Value(2));
  ASSERT_TRUE(eventually(
      [&] {
        Locked lock = h.app->lock();
        return str(fork, "status") == "idle";
      },
      10000ms));

  // Without a transcript the fork takes the session as it is at its first start.
  Value bare;
  {
    Locked lock = h.app->lock();
    Value fresh = h.app->store().Create(lock, Value::object({{"cwd", h.work}}));
    ASSERT_TRUE(h.claude->Create(lock, fresh, nullptr));
    bare = h.app->store().Create(lock, Value::object({{"cwd", h.work}}));
    ASSERT_TRUE(h.claude->Fork(lock, bare, fresh));
    EXPECT_EQ(bare.get("forkFrom"), fresh.get("providerId"));
    EXPECT_FALSE(has(bare, "forkAt"));
  }
}

}  // namespace
}  // namespace brevant
