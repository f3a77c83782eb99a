// The Codex driver's plain functions: line classification, skill input, skill lists,
// question cards and answers, tool texts, rewind turns and the account view.
#include <gtest/gtest.h>

#include "base/text.h"
#include "server/agents/claude_history.h"
#include "server/agents/codex.h"
#include "server/agents/codex_test_support.h"

namespace brevant {
namespace {

using codextest::holds;
using codextest::json;

// A reply is recognised by the presence of keys, not by their values. A member called method rules
// a line out even when it is null, and the id must be a JSON number, so 2.9 passes while "1" and
// null do not. An error member counts as a reply just as a result does.
TEST(CodexLines, RepliesAreNumericIdsWithoutMethod) {
  struct Case {
    const char* line;
    LineKind kind;
  } cases[] = {
      {R"({"id":1,"result":{}})", LineKind::Reply},
      {R"({"id":7,"error":{"message":"no"}})", LineKind::Reply},
      {R"({"id":2.9,"result":{}})", LineKind::Reply},
      {R"({"id":1,"method":"item/tool/call","params":{}})", LineKind::Other},
      {R"({"id":1,"method":null,"result":{}})", LineKind::Other},
      {R"({"id":"1","result":{}})", LineKind::Other},
      {R"({"id":null,"result":{}})", LineKind::Other},
      {R"({"method":"turn/started","params":{}})", LineKind::Other},
      {R"({"result":{}})", LineKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLine(json(c.line)), c.kind) << c.line;
  }
}

// A leading / or $ names a skill: the prompt text is rewritten to the $ form and a skill item with
// the path follows it. The two signs differ when the name is unknown. "/nothing here" is an error,
// while "$nothing here" goes out as ordinary text, since a prompt may well begin with a dollar
// sign.
TEST(CodexSkillInput, MentionsBecomeSkillItems) {
  // Two entries share the name twin under different paths, so "/twin" alone cannot be resolved and
  // needs the page's selection to settle the path.
  const std::string skills = R"({"skills":[
      {"name":"review","path":"/a/review"},
      {"name":"twin","path":"/a/twin"},{"name":"twin","path":"/b/twin"}]})";
  struct Case {
    const char* text;
    const char* selected;  // the page's selection
    const char* want;  // items, or the error text
    // Whether the skill list has to be fetched for this text. A leading space, a bare "/" or plain
    // words must be settled without the loader, so ordinary prompts do not pay for a skill lookup.
    bool loads;
  } cases[] = {
      {"/review the diff  now", "null",
       R"([{"type":"text","text":"$review the diff  now"},{"type":"skill","name":"review","path":"/a/review"}])",
       true},
      {"$review", "null",
       R"([{"type":"text","text":"$review"},{"type":"skill","name":"review","path":"/a/review"}])",
       true},
      {"/nothing here", "null",
       "이 Codex 작업 폴더에서 사용할 수 없는 스킬입니다. / 목록에서 다시 선택해 주세요.", true},
      {"$nothing here", "null", R"([{"type":"text","text":"$nothing here"}])", true},
      {" /review", "null", R"([{"type":"text","text":" /review"}])", false},
      {"plain words", "null", R"([{"type":"text","text":"plain words"}])", false},
      {"/", "null", R"([{"type":"text","text":"/"}])", false},
      {"/twin go", "null",
       "이름이 같은 스킬이 여러 개입니다. / 목록에서 사용할 스킬을 선택해 주세요.", true},
      {"/twin go", R"({"name":"twin","path":"/b/twin"})",
       R"([{"type":"text","text":"$twin go"},{"type":"skill","name":"twin","path":"/b/twin"}])",
       true},
      {"/twin go", R"({"name":"twin","path":"/c/twin"})",
       "선택한 스킬을 사용할 수 없습니다. / 목록에서 다시 선택해 주세요.", true},
      {"/review x", R"({"name":"other","path":"/x"})",
       R"([{"type":"text","text":"$review x"},{"type":"skill","name":"review","path":"/a/review"}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool loaded = false;
    // The loader stands in for the agent server's list. It records that it ran and checks that it
    // is asked about the conversation's own folder.
    auto got = codexSkillInput(
        c.text, "/work",
        [&](const std::string& folder) -> Result<Value> {
          loaded = true;
          EXPECT_EQ(folder, "/work");
          return json(skills);
        },
        json(c.selected));
    EXPECT_EQ(loaded, c.loads);
    // The expected item lists are JSON arrays and the error texts do not begin with a bracket, so
    // the first character tells which outcome the row wants.
    if (std::string(c.want).starts_with("[")) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_TRUE(holds(Value(*got), json(c.want)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.want);
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    }
  }
  // A loader failure must reach the caller with its own message. Treating it as an empty list
  // would report the skill as unknown instead.
  auto broken = codexSkillInput(
      "/review", "/w", [](const std::string&) -> Result<Value> { return fail("loader broke"); },
      nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message, "loader broke");
}

TEST(CodexSkillInput, SkillListsAreShapedAndDeduplicated) {
  // The input mixes the shapes the normaliser has to cope with. The second /a entry for review is
  // dropped as a duplicate, yet /b under the same name stays, so the name alone must not be the
  // key. The skill with enabled false disappears, while a missing enabled counts as on. The string
  // entry is skipped without failing the whole list.
  Value view = normalizeCodexSkills(json(R"({"data":[
      {"errors":[{"message":"bad file"},{"message":""}],
       "skills":[{"name":"review","path":"/a","shortDescription":"Short","description":"Long",
                  "interface":{"displayName":"Review it"},"scope":"repo"},
                 {"name":"off","path":"/o","enabled":false},
                 {"name":"plain","path":"/p","description":"Only long","enabled":true}]},
      {"skills":[{"name":"review","path":"/a"},{"name":"review","path":"/b"},{"name":5,"path":"/n"}]},
      "not an entry"]})"));
  // Fallbacks to keep: an empty error message becomes the general warning, the label falls back
  // from displayName to name, the short description is preferred to the long one, and a missing
  // scope gives "Codex". A numeric name stays a number in name and label but becomes text in the
  // invocation "$5".
  EXPECT_TRUE(holds(view, json(R"({"warnings":["bad file","일부 스킬을 읽지 못했습니다."],"skills":[
      {"name":"review","label":"Review it","description":"Short","path":"/a","source":"repo","invocation":"$review"},
      {"name":"plain","label":"plain","description":"Only long","path":"/p","source":"Codex","invocation":"$plain"},
      {"name":"review","label":"review","description":"","path":"/b","source":"Codex","invocation":"$review"},
      {"name":5,"label":5,"path":"/n","invocation":"$5"}]})")));
}

TEST(CodexQuestions, CardsAndTheirAnswers) {
  // An empty question list and a missing one both give null rather than an empty array, so a
  // caller has one value to test for "no cards".
  EXPECT_TRUE(codexMessageQuestions(json(R"({"questions":[]})")).isNull());
  EXPECT_TRUE(codexMessageQuestions(json(R"({"text":"x"})")).isNull());
  // Ids are numbered over the kept questions, not over the positions in the input: the string
  // "skip" is dropped, so "Colour?" at index 1 gets id "0". Answers are keyed by these ids. A
  // title that is not text is carried through unchanged.
  Value cards = codexMessageQuestions(json(
      R"({"questions":["skip",{"title":"Colour?","options":["red","blue"]},{"title":{"t":1}}]})"));
  EXPECT_TRUE(holds(cards, json(R"([
      {"id":"0","question":"Colour?","options":[{"label":"red"},{"label":"blue"}],"isOther":true},
      {"id":"1","question":{"t":1},"options":[],"isOther":true}])")));

  codextest::Harness h({}, "", "", true);
  Locked lock = h.app->lock();
  // m1 carries two open cards and m2 an empty list. The reply id is "question:" followed by the
  // message id, and m2 is to be refused in the same way as the unknown id zz.
  Value c = h.conversation(lock, R"({"status":"running","messages":[
      {"id":"m1","role":"assistant","questions":[
          {"id":"0","question":"Colour?"},{"id":"1","question":{"t":1}}]},
      {"id":"m2","role":"assistant","questions":[]}]})");
  // Each card needs at least one answer that is text and not blank; a missing card, an empty list,
  // "  " and the number 3 are refused alike. In the accepted row "  big " is trimmed and joined
  // with "small" to "big, small", the object title is written as JSON, and a blank line separates
  // the two cards. The mode is "now" because the conversation is running.
  struct Case {
    const char* id;
    const char* answers;
    const char* want;  // the message input, or the error text
  } cases[] = {
      {"question:m1", R"({"0":{"answers":["red"]},"1":{"answers":["  big ","small"]}})",
       R"({"clientId":"question:m1","mode":"now","text":"Colour?\n답변: red\n\n{\"t\":1}\n답변: big, small"})"},
      {"question:m1", R"({"0":{"answers":["red"]}})", "각 질문에 답변해 주세요."},
      {"question:m1", R"({"0":{"answers":["red"]},"1":{"answers":[]}})",
       "각 질문에 답변해 주세요."},
      {"question:m1", R"({"0":{"answers":["red"]},"1":{"answers":["  "]}})",
       "각 질문에 답변해 주세요."},
      {"question:m1", R"({"0":{"answers":["red"]},"1":{"answers":[3]}})",
       "각 질문에 답변해 주세요."},
      {"question:m1", "null", "각 질문에 답변해 주세요."},
      {"question:m2", "{}", "이미 답변했거나 찾을 수 없는 질문입니다."},
      {"question:zz", "{}", "이미 답변했거나 찾을 수 없는 질문입니다."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.id) + " " + k.answers);
    auto got = h.codex->QuestionReply(lock, c, k.id, json(k.answers));
    // Accepted inputs are written as JSON objects, so a leading brace separates them from the
    // error texts.
    if (std::string(k.want).starts_with("{")) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_TRUE(holds(*got, json(k.want)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, k.want);
    }
  }
  // Once a message carries the reply id, the cards count as answered; an idle
  // conversation's answer starts a new turn.
  c.set("status", "idle");
  auto fresh = h.codex->QuestionReply(lock, c, "question:m1",
                                      json(R"({"0":{"answers":["a"]},"1":{"answers":["b"]}})"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(str(*fresh, "mode"), "send");
  h.app->store().Message(lock, c, json(R"({"role":"user","clientId":"question:m1"})"));
  auto again = h.codex->QuestionReply(lock, c, "question:m1",
                                      json(R"({"0":{"answers":["a"]},"1":{"answers":["b"]}})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, kQuestionGone);
}

// The rows pin the order in which an item's members are tried and how the winner is shown. An
// empty string is passed over, so an empty aggregatedOutput gives way to command, but an empty
// list counts and shows as "[]". Text appears as it is, while other values are indented as JSON.
// With nothing to show, a fixed working text is used.
TEST(CodexToolText, FirstTruthyMemberInTheAgentsOwnForm) {
  // Longer than the 12000 characters that are kept, so the last row must lose 3000 of them and
  // gain the note on a line of its own.
  std::string long15k(15000, 'y');
  struct Case {
    const char* name;
    std::string line;  // a whole notification line
    std::string want;
  } cases[] = {
      {"a text member is used as it is",
       R"({"params":{"item":{"type":"webSearch","id":"w","query":"weather today","tool":"t"}}})",
       "weather today"},
      {"the earlier truthy member wins",
       R"({"params":{"item":{"aggregatedOutput":"","command":"ls -la","query":"q"}}})", "ls -la"},
      {"an empty list is truthy",
       R"({"params":{"item":{"type":"fileChange","id":"f","changes":[]}}})", "[]"},
      {"no member at all", R"({"params":{"item":{"type":"fileChange","id":"f"}}})", "작업 중"},
      {"an object keeps member order and number forms",
       R"({"params":{"item":{"changes":[{"path":"b.txt","kind":"add","size":1.50}]}}})",
       "[\n  {\n    \"path\": \"b.txt\",\n    \"kind\": \"add\",\n    \"size\": 1.50\n  }\n]"},
      {"a later duplicate member wins",
       R"({"params":{"item":{"action":{"z":1},"action":{"a":2}}}})", "{\n  \"a\": 2\n}"},
      {"a later duplicate on the way to the item wins",
       R"({"params":{"item":{"action":{"z":1}},"item":{"action":{"a":2}}}})", "{\n  \"a\": 2\n}"},
      {"a long text is cut with a note", R"({"params":{"item":{"prompt":")" + long15k + R"("}}})",
       std::string(12000, 'y') + "\n… 실행 결과가 길어 일부만 표시합니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed item and the raw members come from the same line because each lacks something.
    // Parsing sorts the keys and does not keep a number's spelling, so 1.50 and the order path,
    // kind, size can only come from the raw text. Both must settle duplicate keys alike, with the
    // later one winning, or the chosen member and its shown text would disagree.
    Value item = json(c.line).get("params").get("item");
    EXPECT_EQ(toolText(item, rawMembersAt(c.line, {"params", "item"})), c.want);
  }
  // Without raw members, values are indented from the parsed form (keys sorted).
  EXPECT_EQ(toolText(json(R"({"action":{"z":1,"a":2}})"), {}), "{\n  \"a\": 2,\n  \"z\": 1\n}");
  // Bad input yields an empty map instead of an error, whether the line is not JSON or the path
  // ends at something other than an object. toolText then falls back to the parsed form.
  EXPECT_TRUE(rawMembersAt("not json", {"params"}).empty());
  EXPECT_TRUE(rawMembersAt(R"({"params":[1]})", {"params"}).empty());
  // An empty path reads the outermost object. Keys are unescaped, while values keep their exact
  // source text, quotes included. The braces and brackets inside the strings "x}" and "]" are
  // there to show that a value does not end at them.
  auto raw = rawMembersAt(R"( { "a\"b" : "x}" , "n":[1,{"c":"]"}] } )", {});
  EXPECT_EQ(raw["a\"b"], "\"x}\"");
  EXPECT_EQ(raw["n"], "[1,{\"c\":\"]\"}]");
}

// Fixture threads: the turns a thread/read gives, and where a rewind cuts them.
TEST(CodexRewindTurn, TheTurnBeforeTheChosenPrompt) {
  // The text "again" matches three turns: t2, where an image and a note follow it, t3, which
  // carries the client id c3, and t4. The spaces at the start of t5 check that thread texts are
  // trimmed before the prefix comparison.
  const std::string turns = R"([
      {"id":"t1","items":[{"type":"userMessage","content":[{"type":"text","text":"first"}]},
                          {"type":"agentMessage","text":"ok"}]},
      {"id":"t2","items":[{"type":"userMessage","content":[{"type":"text","text":"again"},
                                                           {"type":"image"},
                                                           {"type":"text","text":"note"}]}]},
      {"id":"t3","items":[{"type":"userMessage","content":[{"type":"text","text":"again"}],"clientId":"c3"}]},
      {"id":"t4","items":[{"type":"userMessage","content":[{"type":"text","text":"again"}]}]},
      {"id":"t5","items":[{"type":"userMessage","content":[{"type":"text","text":"  tail text that was cut"}]}]}])";
  struct Case {
    const char* name;
    const char* message;
    // Zero-based position of the chosen prompt among the matching ones. For "again" with a total
    // of 3, k 0 picks t2 and returns t1, and k 2 picks t4 and returns t3. k 1 lands on t3, whose
    // client id the message lacks, so it is refused rather than guessed.
    int k;
    int total;  // the conversation's user messages that start like the message
    const char* want;  // the turn id, "null", or "missing"
  } cases[] = {
      {"the first turn has no turn before it", R"({"text":"first"})", 0, 1, "null"},
      {"a prompt with the attachment note still matches", R"({"text":"again"})", 0, 3, "\"t1\""},
      {"a prompt sent under another client id counts but is never chosen", R"({"text":"again"})", 1,
       3, "missing"},
      {"the third equal prompt", R"({"text":"again"})", 2, 3, "\"t3\""},
      {"a client id decides before the text", R"({"text":"other","clientId":"c3"})", 0, 1,
       "\"t2\""},
      {"the same client id matches by text too", R"({"text":"again","clientId":"c3"})", 1, 3,
       "\"t2\""},
      {"a trimmed prefix matches", R"({"text":"tail text"})", 0, 1, "\"t4\""},
      {"an empty text never matches", R"({"text":"  "})", 0, 0, "missing"},
      {"k past the last match", R"({"text":"again"})", 3, 4, "missing"},
      {"an unknown prompt", R"({"text":"never said"})", 0, 1, "missing"},
      {"the conversation shows a matching message the thread never got", R"({"text":"again"})", 0,
       4, "missing"},
      {"the thread holds a matching prompt the conversation does not show", R"({"text":"again"})",
       0, 2, "missing"},
      {"a client id decides whatever the counts", R"({"text":"again","clientId":"c3"})", 1, 9,
       "\"t2\""},
  };
  Value list = json(turns);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The total guards the count by text: if the conversation shows 4 or 2 matching messages where
    // the thread holds 3, k may point at the wrong turn and the result must be missing. A matching
    // client id settles the turn by itself, so the row with a total of 9 still gives t2.
    auto got = codexRewindTurn(list.asArray(), json(c.message), c.k, c.total);
    if (std::string(c.want) == "missing") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, kCodexRewindMissing);
      // The code is checked beside the message so that callers can tell a lost rewind point from
      // other failures without comparing texts.
      EXPECT_EQ(codeOf(got.error()), kRewindPointMissing);
    } else {
      ASSERT_TRUE(got) << got.error().Message;
      // Writing the result out as JSON keeps a null, meaning that no turn precedes the prompt,
      // apart from a turn id, which appears in quotes.
      EXPECT_EQ(stringify(*got), c.want);
    }
  }
}

// The conversation as the screen shows it against the thread as the agent holds it: the cut
// must fall before the edited prompt's turn, or the rewind must give up.
TEST(CodexRewindTurn, AgainstTheConversation) {
  // Builds a turn holding a single user message without a client id, so these cases rest on text
  // and counts alone.
  auto turn = [](const char* id, const char* text) {
    return Value::object(
        {{"id", id},
         {"items", Value::array({Value::object(
                       {{"type", "userMessage"},
                        {"content",
                         Value::array({Value::object({{"type", "text"}, {"text", text}})})}})})}});
  };
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Msgs messages;
    // Position of the edited message in the whole conversation, assistant and system entries
    // included. matchingMessages turns it into a position among the matching user messages.
    size_t index;
    std::vector<Value> turns;
    const char* want;  // the turn id, "null", or "missing"
  };
  // The last row shows why the counts must agree. The first "go" failed, so t1, t2 and t3 belong
  // to the messages at 2, 4 and 6. Editing index 4 gives k 2, which would pick t3 and keep t2, the
  // very prompt being edited. Four messages against three turns reveal the gap. In the restart row
  // t1 begins with other text, leaving two matching turns against four messages.
  const Case cases[] = {
      {"repeated equal prompts: the third is the cut",
       {{"user", "go"}, {"assistant", "1"}, {"user", "go"}, {"assistant", "2"}, {"user", "go"}},
       4,
       {turn("t1", "go"), turn("t2", "go"), turn("t3", "go")},
       "\"t2\""},
      {"an earlier message that begins the edited one counts",
       {{"user", "fix"}, {"assistant", "1"}, {"user", "fix the test"}},
       2,
       {turn("t1", "fix"), turn("t2", "fix the test")},
       "\"t1\""},
      {"an attachment note after the text",
       {{"user", "look"}, {"assistant", "1"}, {"user", "look"}},
       2,
       {turn("t1", "look\n\n[Attached: a.png]"), turn("t2", "look")},
       "\"t1\""},
      {"a restart's copies never reached the thread",
       {{"user", "go"},
        {"assistant", "1"},
        {"user", "go"},
        {"assistant", "2"},
        {"user", "go"},
        {"assistant", "3"},
        {"user", "go"}},
       4,
       {turn("t1", "Restarted.\n[go]\n\ngo"), turn("t2", "go"), turn("t3", "go")},
       "missing"},
      {"a failed send the thread never got",
       {{"user", "go"},
        {"system", "failed"},
        {"user", "go"},
        {"assistant", "1"},
        {"user", "go"},
        {"assistant", "2"},
        {"user", "go"}},
       4,
       {turn("t1", "go"), turn("t2", "go"), turn("t3", "go")},
       "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> entries;
    for (const auto& [role, text] : c.messages) {
      entries.push_back(Value::object({{"role", role}, {"text", text}}));
    }
    // The counts are taken by the real helper instead of being written by hand, so its idea of a
    // matching message is tested together with the one codexRewindTurn applies to the thread.
    PromptMatches counts = matchingMessages(entries, c.index);
    auto got = codexRewindTurn(Array(c.turns.begin(), c.turns.end()), entries[c.index],
                               counts.before, counts.total);
    if (std::string(c.want) == "missing") {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), kRewindPointMissing);
    } else {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(stringify(*got), c.want);
    }
  }
}

// Only an account of type chatgpt counts as connected; an API key is refused with the same text as
// no account. A missing or empty plan gets the general subscription label, and a missing or null
// email becomes an empty string, so a connected view has its three members filled with text or
// true.
TEST(CodexAccount, TheViewOfAnAccount) {
  struct Case {
    const char* account;
    const char* want;
  } cases[] = {
      {R"({"type":"chatgpt","planType":"pro","email":"a@b.c"})",
       R"({"connected":true,"plan":"pro","email":"a@b.c"})"},
      {R"({"type":"chatgpt"})", R"({"connected":true,"plan":"구독","email":""})"},
      {R"({"type":"chatgpt","planType":"","email":null})",
       R"({"connected":true,"plan":"구독","email":""})"},
      {R"({"type":"apiKey"})",
       R"({"connected":false,"error":"PC의 Codex에 ChatGPT 구독 계정으로 로그인해 주세요."})"},
      {"null",
       R"({"connected":false,"error":"PC의 Codex에 ChatGPT 구독 계정으로 로그인해 주세요."})"},
  };
  for (const auto& c : cases) {
    // Both sides are written out and compared as text, so a surplus or missing member fails the
    // row too.
    EXPECT_EQ(stringify(accountStatus(json(c.account))), stringify(json(c.want))) << c.account;
  }
}

}  // namespace
}  // namespace brevant
