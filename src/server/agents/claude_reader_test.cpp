// The event reader, line sequence in, conversation record out. The run is a bare record
// without a process: what the reader writes to the agent is kept by a recording channel.
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/agents/claude.h"
#include "server/agents/claude_test_support.h"
#include "support/app_support.h"
#include "support/fake_components.h"

namespace brevant {
namespace {

using testing::TempDir;

// Pictures are saved unless their data is "bad"; the record names the file.
class FakeAttachments : public Attachments {
 public:
  Result<Value> Upload(Locked&, const Value&, net::Request&, const Check&,
                       const std::string&) override {
    return std::unexpected(notAvailable());
  }
  Result<Array> Resolve(Locked&, const Value&, const Value&) override { return Array{}; }
  std::string Prompt(const std::string& text, const Array&) override { return text; }
  // The returned record carries only the name the reader chose, so a test can check its numbering
  // and file ending without looking at the image bytes. For data "bad" the result is null, and the
  // attachments the tests expect then have no entry for that picture.
  Value SaveImage(Locked&, const Value&, const std::string& base64,
                  const std::string& name) override {
    if (base64 == "bad") return nullptr;
    return Value::object({{"name", name}});
  }
  void RemoveFolder(const std::string&) override {}
};

// Whether `actual` holds everything of `want`: objects key by key (the text "#absent" for a
// key that must be missing or null, "*" for any value that is present), arrays item by item
// with equal length, other values equal.
::testing::AssertionResult holds(const Value& want, const Value& actual, const std::string& at) {
  // The two marker texts are tested before the kinds of value, because they are strings themselves
  // and would otherwise be compared as plain text. A record that really holds "*" or "#absent" can
  // therefore not be asked for literally.
  if (want == Value("*")) {
    if (actual.isNull()) return ::testing::AssertionFailure() << at << " is missing";
    return ::testing::AssertionSuccess();
  }
  if (want == Value("#absent")) {
    if (!actual.isNull()) return ::testing::AssertionFailure() << at << " = " << stringify(actual);
    return ::testing::AssertionSuccess();
  }
  if (want.isObject()) {
    // Keys that `actual` has and `want` does not list are passed over, so a case names only what
    // it cares about. The path grows with each step down, for example to
    // "conversation.messages[0].text", and the first mismatch ends the search.
    for (const auto& [k, v] : want.asObject()) {
      if (auto r = holds(v, actual.get(k), std::string(at).append(".").append(k)); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (want.isArray()) {
    // Equal length is what gives `"messages":[]` its force: it fails both when a message was
    // written and when the record has no array there at all.
    if (!actual.isArray() || actual.size() != want.size()) {
      return ::testing::AssertionFailure()
             << at << " = " << stringify(actual) << ", want " << stringify(want);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (auto r = holds(want.at(i), actual.at(i), at + "[" + std::to_string(i) + "]"); !r) {
        return r;
      }
    }
    return ::testing::AssertionSuccess();
  }
  if (!(want == actual)) {
    return ::testing::AssertionFailure()
           << at << " = " << stringify(actual) << ", want " << stringify(want);
  }
  return ::testing::AssertionSuccess();
}

// A bare run whose pictures are saved by FakeAttachments and whose task hook takes the
// `task_started` lines.
struct Reader : testing::ClaudeBareRun {
  std::vector<std::string> tasks;  // lines the task hook took

  // The base class is built before `tasks`, so `options` receives the address of a member that
  // does not exist yet. It only stores the address. The hook must not run before the constructor
  // of the base has finished.
  explicit Reader(const std::string& record = "{}")
      : ClaudeBareRun(record, options(&tasks), std::make_unique<FakeAttachments>()) {
    Locked lock = app->lock();
    // The answer that settles the start of a run is recognised by this id, so tests of the
    // initialize answer send "init-1" as their request_id.
    run->initID = "init-1";
  }

  // Static because it is called while the base is still being initialised, when no member of
  // Reader may be used.
  static ClaudeOptions options(std::vector<std::string>* taken) {
    ClaudeOptions o;
    // The hook keeps a bare pointer into the Reader, so the Reader must outlive the run and stay
    // where it is. The return value tells whether the line was taken; other subtypes give false
    // and leave no trace in `tasks`.
    o.recordTask = [taken](const Value&, const Value& line, const std::string&) {
      if (str(line, "subtype") != "task_started") return false;
      taken->push_back(stringify(line));
      return true;
    };
    return o;
  }

  // Feeds the lines; returns the first error. Together, the lines share one batch of
  // changes (ChangeBatch), as the lines of one read of the agent's output do.
  Result<> feed(const std::vector<std::string>& lines, bool together = false) {
    // The lock is held for all the lines. Tests take their own lock after `feed` has returned, or
    // in a block that closes before it is called.
    Locked lock = app->lock();
    // Declared after the lock and so destroyed before it: the batch ends, with the pass it still
    // owes, while the lock is held. This also holds when an error makes the function return early.
    std::optional<ChangeBatch> batch;
    if (together) batch.emplace(*app, lock);
    for (const auto& line : lines) {
      auto v = parse(line);
      // A line that does not parse fails the test and is skipped. JSON that is not an object fails
      // the test too, but is still handed to the reader.
      EXPECT_TRUE(v && v->isObject()) << line;
      if (!v) continue;
      // The raw text goes along with the parsed value because the reader shows tool inputs in
      // their original spelling, such as 1.50 with its last zero and keys in the order they were
      // sent.
      if (auto r = ClaudeTestAccess::receive(*claude, lock, conversation, *run, *v, line); !r)
        return r;
    }
    return {};
  }
};

struct ReaderCase {
  const char* name;
  std::string record;  // the conversation before
  std::vector<std::string> lines;  // fed in order
  std::string want;  // what the record must hold afterwards
  size_t changes;  // calls of `changed`
};

// The three token counts add up to the context use a case expects: 5 + 2 + 3 = 10. The id m1 comes
// back in the record as "claude:m1".
const char* kStart =
    R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1","model":"opus","usage":{"input_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3}}}})";
const char* kTextStart0 =
    R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})";
// The tool call has index 1, which is why the text blocks of these tests use even indexes.
const char* kToolStart =
    R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Bash","input":{}}}})";

// `text` is escaped by `stringify`, so a torn piece of JSON such as {"b":1, travels as an ordinary
// string. `type` and `key` are pasted in as they are and must not need escaping.
std::string delta(int index, const std::string& type, const std::string& key,
                  const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" +
         std::to_string(index) + R"(,"delta":{"type":")" + type + R"(",")" + key + R"(":)" +
         stringify(Value(text)) + "}}}";
}

// Lines are fed here without a batch, so a case expects as many changes as it has lines, even
// where the record stays the same. The exception is the refused control requests: two lines, no
// change.
TEST(ClaudeReader, LinesBecomeRecordChanges) {
  // In the tool result case the picture with data AAA gets number 1, the "bad" one uses up number
  // 2, the one with a url source takes no number, and BBB gets 3; hence Read-결과-1.jpeg and
  // Read-결과-3.png. In the modelUsage case the runtime model is "opus", so the entry "opus[1m]"
  // sets the limit to 1000000 and the entry "a" with its limit of 1 is passed over.
  const ReaderCase cases[] = {
      {"system init reports the runtime and drops the limit of another model",
       R"({"settings":{"effort":"high"},"runtime":{"model":"a"},"context":{"used":1,"limit":200}})",
       {R"({"type":"system","subtype":"init","model":"b","permissionMode":"plan","session_id":"x"})"},
       R"({"runtime":{"model":"b","effort":"high","permission":"plan"},"context":{"limit":"#absent","used":1},"status":"idle"})",
       1},
      {"system init with the same model keeps the limit",
       R"({"runtime":{"model":"a"},"context":{"used":1,"limit":200}})",
       {R"({"type":"system","subtype":"init","model":"a"})"},
       R"({"runtime":{"model":"a","effort":""},"context":{"limit":200}})",
       1},
      {"other system lines change nothing",
       "{}",
       {R"({"type":"system","subtype":"hook_response"})"},
       R"({"status":"idle","runtime":"#absent"})",
       1},
      {"streamed text of blocks 0 and 2 is joined under the message id",
       "{}",
       {kStart, kTextStart0, delta(0, "text_delta", "text", "He"),
        delta(0, "text_delta", "text", "llo"), delta(2, "text_delta", "text", "World")},
       R"({"status":"running","workPhase":"responding","runtime":{"model":"opus"},
           "context":{"used":10,"limit":"#absent","basis":"최근 모델 입력 · 캐시 포함","at":"*"},
           "messages":[{"id":"claude:m1","role":"assistant","text":"Hello\nWorld"}]})",
       5},
      {"text of a message whose start was not seen is not shown",
       "{}",
       {delta(0, "text_delta", "text", "lost")},
       R"({"status":"running","messages":[]})",
       1},
      {"a stream event leaves a conversation in approval alone",
       R"({"status":"approval"})",
       {kStart},
       R"({"status":"approval"})",
       1},
      {"a thinking block sets the phase",
       "{}",
       {kStart,
        R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking"}}})"},
       R"({"workPhase":"thinking","messages":[]})",
       2},
      {"a streamed tool call shows its raw input as it arrives",
       "{}",
       {kStart, kToolStart, delta(1, "input_json_delta", "partial_json", R"({"b":1,)"),
        delta(1, "input_json_delta", "partial_json", R"("a":2})")},
       R"({"workPhase":"tool","messages":[{"id":"t1","role":"tool","label":"Bash","status":"preparing","startedAt":"*","text":"{\"b\":1,\"a\":2}"}]})",
       4},
      {"an assistant line writes thinking, text and the running tool keeping its start",
       "{}",
       {kStart, kToolStart,
        R"({"type":"assistant","uuid":"u1","message":{"id":"m1","model":"opus","content":[{"type":"thinking","thinking":"  hmm  "},{"type":"text","text":"one"},{"type":"tool_use","id":"t1","name":"Bash","input":{"z":1,"a":[1.50]}},{"type":"text","text":"two"}]}})"},
       R"({"workPhase":"tool","messages":[
           {"id":"t1","role":"tool","status":"running","text":"{\n  \"z\": 1,\n  \"a\": [\n    1.50\n  ]\n}"},
           {"id":"thinking:u1:0","role":"progress","label":"thinking","text":"hmm"},
           {"id":"claude:m1","role":"assistant","text":"one\ntwo"}]})",
       3},
      {"an assistant line without text writes no assistant message",
       "{}",
       {R"({"type":"assistant","message":{"id":"m2","content":[{"type":"thinking","thinking":" "}]}})"},
       R"({"status":"running","messages":[]})",
       1},
      {"a sub-agent's lines change nothing",
       "{}",
       {R"({"type":"assistant","parent_tool_use_id":"t9","message":{"id":"m3","content":[{"type":"text","text":"x"}]}})",
        R"({"type":"user","parent_tool_use_id":"t9","message":{"content":[]}})"},
       R"({"status":"idle","messages":[]})",
       2},
      {"tool results: output, failure, pictures 1 and 3 saved, other roles ignored",
       R"({"messages":[{"id":"t1","role":"tool","label":"Read","status":"running"},{"id":"t2","role":"tool","label":"","status":"running"},{"id":"a1","role":"assistant","text":"x"}]})",
       {R"({"type":"user","message":{"content":[
            {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"l1"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}},{"type":"text","text":"l2"},{"type":"image","source":{"type":"base64","data":"bad"}},{"type":"image","source":{"type":"url"}},{"type":"image","source":{"type":"base64","media_type":"png","data":"BBB"}}]},
            {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"boom"},
            {"type":"tool_result","tool_use_id":"a1","content":"no"}]}})"},
       R"({"workPhase":"working","messages":[
           {"id":"t1","status":"completed","output":"l1\nl2","endedAt":"*","attachments":[{"name":"Read-결과-1.jpeg"},{"name":"Read-결과-3.png"}]},
           {"id":"t2","status":"failed","output":"boom","attachments":"#absent"},
           {"id":"a1","role":"assistant","output":"#absent"}]})",
       1},
      {"a tool written again after its result keeps the result's status",
       R"({"messages":[{"id":"t1","role":"tool","label":"Bash","status":"failed","startedAt":"S","endedAt":"E"}]})",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})"},
       R"({"messages":[{"id":"t1","status":"failed","startedAt":"S","text":"{}"}]})",
       1},
      {"a result without streamed text shows its text; modelUsage with a suffix sets the limit",
       R"({"status":"running","runtime":{"model":"opus"},"context":{"used":1,"limit":null},"approvals":[{"id":"x"}]})",
       {R"({"type":"result","is_error":false,"result":"done","uuid":"r1","modelUsage":{"a":{"contextWindow":1},"opus[1m]":{"contextWindow":1000000}}})"},
       R"({"status":"idle","workOutcome":"completed","approvals":[],"context":{"limit":1000000},
           "messages":[{"id":"claude:r1","role":"assistant","text":"done"}],"queuePaused":"#absent"})",
       1},
      {"a failed result without texts pauses the queue with the standard text",
       R"({"status":"running"})",
       {R"({"type":"result","is_error":true,"subtype":"success"})"},
       R"({"status":"idle","workOutcome":"failed","queuePaused":true,"messages":[{"role":"system","text":"Claude 작업을 완료하지 못했습니다. 다시 시도해 주세요."}]})",
       1},
      {"a failed result joins its errors",
       R"({"status":"running"})",
       {R"({"type":"result","is_error":true,"result":"ignored","errors":["a",null,{"k":1}]})"},
       R"({"messages":[{"role":"system","text":"a\n\n{\"k\":1}"}]})",
       1},
      {"a failed result falls back to its result text",
       R"({"status":"running"})",
       {R"({"type":"result","is_error":true,"result":"why","errors":[]})"},
       R"({"messages":[{"role":"system","text":"why"}]})",
       1},
      {"usage of another model writes a null limit",
       R"({"runtime":{"model":"a"},"context":{"used":1,"limit":9}})",
       {R"({"type":"assistant","message":{"id":"m1","model":"b","usage":{"input_tokens":4}}})"},
       R"({"runtime":{"model":"b"},"context":{"used":4,"limit":"#absent"}})",
       1},
      {"task events are taken by the task hook",
       "{}",
       {R"({"type":"system","subtype":"task_started","task_id":"k"})"},
       R"({"status":"idle"})",
       1},
      {"an unmatched control response only publishes",
       "{}",
       {R"({"type":"control_response","response":{"request_id":"other","subtype":"success"}})"},
       R"({"status":"idle","messages":[]})",
       1},
      {"the agent's unsupported control requests are refused without a publication",
       "{}",
       {R"({"type":"control_request","request_id":7,"request":{"subtype":"hook_callback","tool_name":"Bash"}})",
        R"({"type":"control_request","request_id":"m","request":{}})"},
       R"({"status":"idle","approvals":[]})",
       0},
      {"unknown line types only publish",
       "{}",
       {R"({"type":"rate_limit_event"})"},
       R"({"status":"idle"})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.record);
    // A failed feed leaves the whole test, so later cases do not run; the trace names the case.
    // The two checks below let the loop go on.
    ASSERT_TRUE(r.feed(c.lines));
    Locked lock = r.app->lock();
    EXPECT_TRUE(holds(parseObj(c.want), r.conversation, "conversation"));
    EXPECT_EQ(r.changes(), c.changes);
  }
}

// Lines read together change the record as they do one by one; the change pass of a line
// that changed text alone waits for a later line's pass or the end of the batch, and every
// line that moved the status, the work phase or a tool call has its pass at once.
TEST(ClaudeReader, LinesReadTogetherChangeTheSameWithFewerPasses) {
  // Both arguments are pasted in unescaped, so they must not hold quotes, backslashes or line
  // breaks.
  auto assistantLine = [](const char* id, const char* text) {
    return std::string(R"({"type":"assistant","message":{"id":")") + id +
           R"(","content":[{"type":"text","text":")" + text + R"("}]}})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
    // `passes` is the count when the lines share one batch, `passesOneByOne` the count without a
    // batch.
    size_t passes, passesOneByOne;
  };
  // In the first case the start moves the status and the text block moves the phase, one pass
  // each, and the three deltas share the pass at the end: 3 instead of 5. In the last case m1
  // moves the status, m2 only adds text and waits, and the result's own pass covers it: 2 instead
  // of 3.
  const Case cases[] = {
      {"streamed text: the start and the text block's phase, then the deltas at the end",
       {kStart, kTextStart0, delta(0, "text_delta", "text", "He"),
        delta(0, "text_delta", "text", "ll"), delta(0, "text_delta", "text", "o")},
       R"({"status":"running","workPhase":"responding",
           "messages":[{"id":"claude:m1","role":"assistant","text":"Hello"}]})",
       3,
       5},
      {"a message a line: the first moves the status",
       {assistantLine("m1", "one"), assistantLine("m2", "two"), assistantLine("m3", "three")},
       R"({"status":"running","messages":[{"id":"claude:m1","text":"one"},
           {"id":"claude:m2","text":"two"},{"id":"claude:m3","text":"three"}]})",
       2,
       3},
      {"every line of a streamed tool call has its pass",
       {kStart, kToolStart, delta(1, "input_json_delta", "partial_json", R"({"b":1,)"),
        delta(1, "input_json_delta", "partial_json", R"("a":2})")},
       R"({"workPhase":"tool","messages":[{"id":"t1","status":"preparing","text":"{\"b\":1,\"a\":2}"}]})",
       4,
       4},
      {"the result's pass takes the text line's along",
       {assistantLine("m1", "one"), assistantLine("m2", "two"),
        R"({"type":"result","is_error":false,"result":"done","uuid":"r1"})"},
       R"({"status":"idle","workOutcome":"completed","messages":[{"id":"claude:m1"},{"id":"claude:m2"}]})",
       2,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of feeding start from a fresh Reader and must reach the same record; only the
    // number of passes may differ.
    for (bool together : {false, true}) {
      Reader r;
      ASSERT_TRUE(r.feed(c.lines, together));
      Locked lock = r.app->lock();
      EXPECT_TRUE(holds(parseObj(c.want), r.conversation, "conversation")) << together;
      // The batch has ended inside `feed` by now, so its last pass is already counted.
      EXPECT_EQ(r.changes(), together ? c.passes : c.passesOneByOne);
    }
  }
}

// Random text and tool-input deltas, blocks out of order and restarted, pieces with
// characters outside the BMP and tool inputs that run past the cut: after every line the
// messages hold what rejoining every block and cutting the whole input again would give.
TEST(ClaudeReader, StreamedTextsMatchAWholeRejoinAndCut) {
  // The seed is fixed and the C++ standard defines the numbers this generator gives, so each run
  // takes the same steps and a reported step number can be reached again.
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must not be 0. The plain remainder also gives the same picks with every
  // standard library, which the distribution classes do not promise.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Lengths in bytes, characters and UTF-16 units differ for these pieces: the emoji is four bytes
  // and two units, each Korean letter three bytes and one unit. The backslash and the line break
  // have to survive JSON escaping.
  const std::vector<std::string> pieces = {"a", "가나", "😀", "\\", "xyz\n", "é😀é"};
  auto text = [&](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += pieces[pick(pieces.size())];
    return out;
  };

  for (int round = 0; round < 6; ++round) {
    Reader r;
    // The map is sorted by block index, so walking it joins the blocks in index order, whatever
    // order they arrived in.
    std::map<int64_t, std::string> blocks;  // the reference text blocks
    std::string input;  // the reference tool input
    // Without the message start, text deltas would not be shown; without the tool start, there
    // would be no message t1 to compare.
    ASSERT_TRUE(r.feed({kStart, kToolStart}));
    for (int step = 0; step < 400; ++step) {
      std::string line;
      bool textDelta = false;
      // Of five equally likely picks, one starts a block, two add text, and the remaining two,
      // under `default`, add tool input.
      switch (pick(5)) {
        case 0: {  // a block (re)started with a text of its own
          // Gives 0, 2, 4 or 6 and so never the tool's index 1.
          int index = static_cast<int>(pick(4)) * 2;
          std::string first = text(pick(3));
          // An assignment, not an addition: a block that starts again loses the text it had. The
          // new text may be empty, since `pick(3)` can give 0.
          blocks[index] = first;
          line = R"({"type":"stream_event","event":{"type":"content_block_start","index":)" +
                 std::to_string(index) + R"(,"content_block":{"type":"text","text":)" +
                 stringify(Value(first)) + "}}}";
          break;
        }
        case 1:
        case 2: {
          // For the first 200 steps deltas go only to block 6, the last one, so the joined text
          // grows at its end. After that they also hit earlier blocks, where the new text lands in
          // the middle. A delta may reach a block that was never started; the reference then
          // begins it as empty.
          int index = step < 200 ? 6 : static_cast<int>(pick(4)) * 2;
          std::string more = text(1 + pick(4));
          blocks[index] += more;
          line = delta(index, "text_delta", "text", more);
          textDelta = true;
          break;
        }
        default: {
          std::string more = text(1 + pick(400));
          // Only the head of the input is kept, so once the limit is reached further pieces leave
          // the reference as it is.
          input = jsSlice(input + more, 0, kShownTextLimit);
          line = delta(1, "input_json_delta", "partial_json", more);
          break;
        }
      }
      ASSERT_TRUE(r.feed({line}));
      std::string joined;
      // Every block but the first brings a line break, even an empty one: "a", "" and "b" join to
      // "a\n\nb".
      for (const auto& [i, t] : blocks) joined += (i == blocks.begin()->first ? "" : "\n") + t;
      Locked lock = r.app->lock();
      // The text is compared only after a text delta. What a block start brought or replaced is
      // checked with the next delta, because the reference already holds it.
      if (textDelta) {
        EXPECT_EQ(str(messageByID(r.conversation, "claude:m1"), "text"), joined) << "step " << step;
      }
      // While no input has arrived the message shows "{}", just as `toolInputText` gives for an
      // empty text.
      ASSERT_EQ(str(messageByID(r.conversation, "t1"), "text"), input.empty() ? "{}" : input)
          << "step " << step;
    }
    // Guards the test itself: if the input stayed short, the cut would never have been tried.
    // About 160 of the 400 steps add input, some 200 pieces each, or roughly 32,000 pieces a
    // round.
    EXPECT_EQ(jsLen(input), kShownTextLimit) << "the input ran past the cut";
  }
}

TEST(ClaudeReader, ControlRequestsOfTheAgentGetARefusal) {
  Reader r;
  ASSERT_TRUE(r.feed(
      {R"({"type":"control_request","request_id":7,"request":{"subtype":"hook_callback"}})"}));
  ASSERT_EQ(r.channel->lines().size(), 1u);
  // The id comes back as the number 7, not as the text "7". The comparison is by exact text, so
  // the order of the keys counts too.
  EXPECT_EQ(
      r.channel->lines().front(),
      R"({"response":{"error":"Unsupported control request","request_id":7,"subtype":"error"},"type":"control_response"})");
}

TEST(ClaudeReader, StaleLinesChangeNothing) {
  const char* line = R"({"type":"result","is_error":true})";
  // Three ways for a run to be out of date: it is stopping, it has ended, or another run is
  // registered for its conversation.
  for (int variant = 0; variant < 3; ++variant) {
    Reader r(R"({"status":"running"})");
    {
      Locked lock = r.app->lock();
      if (variant == 0) r.run->stopping = true;
      if (variant == 1) r.run->ended = true;
      // The reader must compare the run it was given with the registered one; the old run's own
      // flags still look alive here.
      if (variant == 2)
        ClaudeTestAccess::runs(*r.claude)[r.run->conversationId] =
            std::make_shared<ClaudeRun>(r.app->timers());
    }
    // A stale line is dropped without an error, so the feed succeeds. It makes no change pass
    // either, whereas an unknown line type on a live run makes one.
    ASSERT_TRUE(r.feed({line}));
    Locked lock = r.app->lock();
    EXPECT_EQ(str(r.conversation, "status"), "running") << variant;
    EXPECT_EQ(r.conversation.get("messages").size(), 0u);
    EXPECT_EQ(r.changes(), 0u);
  }
}

TEST(ClaudeReader, AnswersReachTheirWaiterAndTheInitializeAnswerSettlesTheStart) {
  Reader r;
  // The request is answered twice before its asker waits: the first answer wins.
  auto answered = r.run->controls.ask(
      Value::object({{"subtype", "probe"}}),
      [&](const Value& line) {
        // The id is made by `ask`, so the answers can only be built here, inside the function that
        // sends the request. Both are therefore read before the wait begins, and the error that
        // comes second must not replace the success.
        const std::string& id = str(line, "request_id");
        return r.feed({R"({"type":"control_response","response":{"request_id":")" + id +
                           R"(","subtype":"success","response":{"a":1}}})",
                       R"({"type":"control_response","response":{"request_id":")" + id +
                           R"(","subtype":"error"}})"});
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr,
      {"timeout", "closed", "refused", true});
  ASSERT_TRUE(answered) << answered.error().Message;
  // The asker receives the inner "response" object alone, without the id and subtype around it.
  EXPECT_EQ(stringify(*answered), R"({"a":1})");
  // Nobody waits for this id in `controls`; it matches `initID`, and so the answer marks the run
  // ready and fires `initDone`.
  ASSERT_TRUE(r.feed(
      {R"({"type":"control_response","response":{"request_id":"init-1","subtype":"success"}})"}));
  EXPECT_TRUE(r.run->ready);
  EXPECT_TRUE(r.run->initDone.fired());
  EXPECT_FALSE(r.run->initErr.has_value());
  // Answers that find their request make no change pass, unlike the unmatched answer in the table
  // above, which makes one.
  EXPECT_EQ(r.changes(), 0u);

  // A refusal without a text gets the standard message, and one with a text keeps it. Either way
  // `feed` returns the error and the run does not become ready.
  for (auto [answer, want] : {std::pair{R"({"subtype":"error"})", "연결 준비 실패"},
                              std::pair{R"({"subtype":"error","error":"nope"})", "nope"}}) {
    Reader refused;
    Value line = Value::object({{"type", "control_response"}, {"response", parseObj(answer)}});
    line.get("response").set("request_id", "init-1");
    auto got = refused.feed({stringify(line)});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, want);
    EXPECT_FALSE(refused.run->ready);
  }
}

TEST(ClaudeReader, LostSignInEndsTheTurnAndTheRun) {
  Reader r(R"({"status":"running","approvals":[{"id":"c"}]})");
  {
    Locked lock = r.app->lock();
    // The open permission has the same id as the approval in the record, so the test sees both
    // sides being cleared.
    r.run->permissions["c"] = Value::object();
  }
  // The leading blanks, the capitals in RUN and the word after /login do not keep the phrase from
  // being recognised.
  ASSERT_TRUE(r.feed({R"({"type":"result","is_error":true,"result":"  please RUN /login now"})"}));
  Locked lock = r.app->lock();
  EXPECT_TRUE(holds(
      parseObj(R"({"status":"idle","workOutcome":"failed","queuePaused":true,"approvals":[]})"),
      r.conversation, "conversation"));
  // With `stopping` set, lines that still arrive from this run are stale and change nothing.
  EXPECT_TRUE(r.run->stopping);
  EXPECT_TRUE(r.run->reconfiguring);
  EXPECT_TRUE(r.run->permissions.empty());
  // The error is kept on the run as well, with its own code, although `feed` itself reported
  // success.
  ASSERT_TRUE(r.run->initErr.has_value());
  EXPECT_EQ(r.run->initErr->Code, "CLAUDE_LOGIN_REQUIRED");
  EXPECT_EQ(r.run->initErr->Message, kClaudeSignedOut);
}

TEST(ClaudeReader, AuthenticationFailures) {
  struct Case {
    const char* line;
    bool lost;
  };
  // The code "authentication_failed" is enough by itself. Texts count only on a line marked as an
  // error, and must begin with the phrase after leading blanks: "You must. Please run /login" does
  // not match. The phrase must also end there: "/login" matches and "/loginx" does not, "401 {}"
  // matches and "4011" does not. Items of `errors` that are not texts are passed over, and a
  // thinking block is not searched.
  const Case cases[] = {
      {R"({"type":"assistant","error":"authentication_failed","message":{"content":[]}})", true},
      {R"({"type":"system","error":"authentication_failed"})", true},
      {R"({"type":"result","is_error":true,"result":"  Please run /login"})", true},
      {R"({"type":"result","is_error":true,"result":"Please run /loginx"})", false},
      {R"({"type":"result","is_error":true,"result":"You must. Please run /login"})", false},
      {R"({"type":"result","is_error":false,"result":"Please run /login"})", false},
      {R"({"type":"result","is_error":true,"result":"x","errors":[1,"oauth token HAS EXPIRED"]})",
       true},
      {R"({"type":"result","is_error":true,"result":"Failed to authenticate. API Error"})", true},
      {R"({"type":"result","is_error":true,"result":"Failed to authenticate"})", false},
      {R"({"type":"assistant","error":"x","message":{"content":[{"type":"text","text":"API Error: 401 {}"}]}})",
       true},
      {R"({"type":"assistant","error":"x","message":{"content":[{"type":"text","text":"API Error: 4011"}]}})",
       false},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: 401"}]}})",
       false},
      {R"({"type":"assistant","error":"x","message":{"content":[{"type":"thinking","text":"OAuth token revoked"}]}})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claudeAuthenticationFailure(parseObj(c.line)), c.lost) << c.line;
}

TEST(ClaudeReader, RawInputsKeepTheirSpelling) {
  auto got = rawInputs(
      R"({"message":{"content":[{"type":"tool_use","id":"a","input":{"b": 1.50, "a":[true]}},{"type":"text","id":"x","input":1},{"type":"tool_use","id":"n"}]},"event":{"content_block":{"id":"e","input":  {"z":0} }}})");
  ASSERT_TRUE(got.has_value());
  // The entries are a, n and e; the text block x is left out although it has an input. The size is
  // checked first because the lookups below would add a missing key with an empty text and hide
  // its absence.
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)["a"], R"({"b": 1.50, "a":[true]})");
  EXPECT_EQ((*got)["n"], "");
  // Blanks around the value are dropped, while those inside it stay, as the input of a shows.
  EXPECT_EQ((*got)["e"], R"({"z":0})");
  // A message or block type of the wrong kind makes the whole call fail instead of giving a
  // partial map. A null message counts as having no blocks.
  EXPECT_FALSE(rawInputs(R"({"message":"text"})").has_value());
  EXPECT_FALSE(rawInputs(R"({"message":{"content":[{"type":5}]}})").has_value());
  EXPECT_TRUE(rawInputs(R"({"message":null,"type":"x"})").has_value());
  EXPECT_FALSE(rawInputs("not json").has_value());

  struct Case {
    const char* raw;
    const char* shown;
  };
  // Missing input and the values JavaScript treats as false are all shown as "{}". Other JSON is
  // indented by two spaces with its keys in the order they came, and text that does not parse is
  // shown unchanged.
  const Case cases[] = {
      {"", "{}"},
      {"  null ", "{}"},
      {"false", "{}"},
      {"0", "{}"},
      {R"("")", "{}"},
      {"1", "1"},
      {R"({"b":1,"a":2})", "{\n  \"b\": 1,\n  \"a\": 2\n}"},
      {"{bad", "{bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolInputText(c.raw), c.shown) << c.raw;
  // With its quotes the input is 20,002 characters long, well past the 12,000 that are shown.
  std::string big = "\"" + std::string(20000, 'x') + "\"";
  EXPECT_EQ(jsLen(toolInputText(big)), 12000);
}

TEST(ClaudeReader, ContentCarriesPicturesAsBase64) {
  TempDir dir;
  testing::writeText(dir.file("p.png"), "hello");
  // The second attachment names a file this test never writes. The call still succeeds, so a file
  // that is not a picture need not be there.
  Array attachments = {
      Value::object({{"path", dir.file("p.png")}, {"image", true}, {"mime", "image/png"}}),
      Value::object({{"path", dir.file("notes.txt")}, {"image", false}}),
  };
  auto content = claudeContent("look", attachments);
  ASSERT_TRUE(content);
  EXPECT_EQ(
      stringify(*content),
      R"([{"text":"look","type":"text"},{"source":{"data":"aGVsbG8=","media_type":"image/png","type":"base64"},"type":"image"}])");
  // Without a picture the content is the bare text, not an array with one text block.
  EXPECT_EQ(stringify(*claudeContent("plain", {attachments[1]})), R"("plain")");
  // A picture that cannot be read fails the whole content; it is not silently left out.
  attachments[0].set("path", dir.file("missing.png"));
  EXPECT_FALSE(claudeContent("look", attachments));
}

TEST(ClaudeReader, DenyRulesNameTheSwitchedOffServers) {
  // The space and the dot each become an underscore, and the empty name and the number 5 give no
  // rule. The Korean letter is three bytes but becomes a single underscore, so its rule is "mcp__"
  // plus "_".
  Value c = parseObj(R"({"connectorsOff":["github","my server.x","",5,"한"]})");
  EXPECT_EQ(stringify(claudeDenyRules(c)), R"(["mcp__github","mcp__my_server_x","mcp___"])");
}

}  // namespace
}  // namespace brevant
