// The event reader: every output line of a run, under the application lock, turned into
// changes of the conversation record and of the run.
#include <cmath>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "server/agents/cards.h"
#include "server/agents/claude.h"
#include "server/agents/texts.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

std::string cut(std::string_view text) { return jsSlice(text, 0, kShownTextLimit); }

// The stream's text followed by more, cut to its first kShownTextLimit units: the text is
// such a cut already, so only the new part is measured and cut. Text that is not valid UTF-8
// (which a cut repairs) takes the whole cut instead.
void appendCut(ToolStream& stream, std::string_view more) {
  if (stream.units >= kShownTextLimit) return;  // nothing after the cut point shows
  if (validUTF8(more) != more) {
    stream.text = cut(stream.text + std::string(more));
    stream.units = jsLen(stream.text);
    return;
  }
  int64_t room = kShownTextLimit - stream.units;
  int64_t length = jsLen(more);
  if (length <= room) {
    stream.text += more;
    stream.units += length;
  } else {
    stream.text += jsSlice(more, 0, room);
    stream.units = jsLen(stream.text);
  }
}

// The blocks' texts joined by "\n" in index order.
void rejoin(TextStream& stream) {
  stream.joined.clear();
  bool first = true;
  for (const auto& [i, text] : stream.blocks) {
    if (!first) stream.joined += '\n';
    stream.joined += text;
    first = false;
  }
}

// What the change steps look at line by line in a streamed line's conversation: its status,
// its work phase and the tool calls written. A line that moved none of them changed text
// alone, which a step reads the same at the end of a burst of lines as after each one.
struct StepView {
  std::string status;
  Value phase;
  uint64_t toolWrites = 0;
  bool operator==(const StepView&) const = default;
};

StepView stepView(const Value& conversation, uint64_t toolWrites) {
  return {Conversation(conversation).statusText(), Conversation(conversation).workPhase(),
          toolWrites};
}

// The first truthy of the value and the fallback.
Value orElse(const Value& v, Value fallback) { return truthy(v) ? v : std::move(fallback); }

}  // namespace

std::string toolResultText(const Value& block) {
  Value content = block.get("content");
  if (content.isString()) return content.asString();
  if (!content.isArray()) return "";
  std::string out;
  bool first = true;
  for (const Value& item : content.asArray()) {
    if (!item.isObject() || str(item, "type") != "text") continue;
    if (!first) out += "\n";
    out += str(item, "text");
    first = false;
  }
  return out;
}

Result<> Claude::receive(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line,
                         std::string_view raw) {
  // Each kind of line below is handled by the first check that claims it and goes no
  // further, so the order is the precedence. A line of a run that was stopped, has ended or
  // was replaced changes nothing.
  if (!live(conversation, run)) return {};
  const std::string& type = str(line, "type");
  Value response = line.get("response");

  // The answer to one of the server's own control requests goes to its waiter. A second
  // answer under the same id is dropped: the reader never waits on a slot.
  if (type == "control_response" && run.controls.take(response)) return {};

  // A background task's event belongs to the task's record, not to the conversation's
  // status or messages.
  if (opts_.recordTask && opts_.recordTask(conversation, line, nowISO())) {
    app_.changed(lock);
    return {};
  }

  // A lost sign-in stops the run and pauses the queue, whatever else the line says.
  if (claudeAuthenticationFailure(line)) {
    signedOut(lock, conversation, run);
    return {};
  }

  // The answer to initialize: the run is ready, or its refusal is the error returned.
  if (type == "control_response" && !run.initID.empty() &&
      str(response, "request_id") == run.initID) {
    run.initTimer.stop();
    if (str(response, "subtype") != "success") {
      const std::string& why = str(response, "error");
      return fail(why.empty() ? std::string(kInitRefused) : why);
    }
    run.ready = true;
    run.settle(std::nullopt);
    return {};
  }

  // Everything else: the status rule, the handling by type, one publication.
  const StepView before = stepView(conversation, toolWrites_);
  // A streamed line's change: its pass may wait for the end of the lines read with it when
  // the line changed nothing the steps watch line by line.
  auto streamed = [&] {
    if (stepView(conversation, toolWrites_) == before) {
      app_.changedSoon(lock, conversation);
    } else {
      app_.changed(lock, conversation);
    }
  };
  bool subAgent = truthy(line.get("parent_tool_use_id"));
  if (Conversation(conversation).idle() && !run.stopping &&
      (type == "stream_event" || (type == "assistant" && !subAgent))) {
    Conversation(conversation).setStatus(ConversationStatus::Running);
  }
  if (type == "system") {
    if (str(line, "subtype") == "init") runtimeReport(conversation, line);
  } else if (type == "control_request") {
    return controlRequest(lock, conversation, run, line);
  } else if (type == "control_cancel_request") {
    controlCancel(lock, conversation, run, line);
    return {};
  } else if (type == "stream_event" && !subAgent) {
    // The streamed parts, the answer and the tool results change this conversation alone.
    streamEvent(lock, conversation, run, line, raw);
    streamed();
    return {};
  } else if (type == "assistant" && !subAgent) {
    assistantLine(lock, conversation, run, line, raw);
    streamed();
    return {};
  } else if (type == "user" && !subAgent) {
    toolResults(lock, conversation, line);
    streamed();
    return {};
  } else if (type == "result") {
    result(lock, conversation, run, line);
  }
  app_.changed(lock);
  return {};
}

// Control requests and withdrawn prompts are handled with the approvals
// (claude_approvals.cpp).

void Claude::runtimeReport(const Value& conversation, const Value& line) {
  Conversation c(conversation);
  Value context = c.context();
  Value model = line.get("model");
  if (context.isObject() && !(model == c.runtime().get("model"))) {
    context.set("limit", nullptr);
  }
  c.setRuntime(Value::object({{"model", model},
                              {"effort", orElse(c.settingsValue().get("effort"), "")},
                              {"permission", line.get("permissionMode")}}));
}

void Claude::usage(const Value& conversation, const Value& usageObj, const std::string& model) {
  Conversation c(conversation);
  Value runtime = c.runtime();
  bool same = model.empty() || model == str(runtime, "model");
  if (!model.empty()) {
    Value next = runtime.isObject() ? runtime.clone() : Value::object();
    next.set("model", model);
    c.setRuntime(next);
  }
  if (!usageObj.isObject() || !usageObj.get("input_tokens").isNumber()) return;
  double used = 0;
  for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
    Value n = usageObj.get(key);
    if (n.isNumber()) used += n.asNumber();
  }
  Value context = c.context();
  Value limit =
      same && context.isObject() && truthy(context.get("limit")) ? context.get("limit") : Value();
  c.setContext(Value::object(
      {{"used", used}, {"limit", limit}, {"basis", std::string(kContextBasis)}, {"at", nowISO()}}));
}

void Claude::assistant(Locked& lock, const Value& conversation, ClaudeRun& run,
                       const std::string& id, const std::string& text) {
  if (text.empty()) return;
  Conversation(conversation).setWorkPhase(WorkPhase::Responding);
  run.turnHasText = true;
  // Built in place, keys in order: a streamed text can be long, and an initializer list
  // would copy it twice.
  Object::Builder message(3);
  message.add("id", Value("claude:" + id));
  message.add("role", Value("assistant"));
  message.add("text", Value(text));
  app_.store().Message(lock, conversation, Value(message.finish()));
}

void Claude::tool(Locked& lock, const Value& conversation, const Value& block,
                  const std::string& status, const std::optional<std::string>& rawInput) {
  const std::string& id = str(block, "id");
  Value earlier = messageByID(conversation, id);
  std::string text = rawInput ? toolInputText(*rawInput)
                              : cut(indent(orElse(block.get("input"), Value::object())));
  Value message = Value::object({{key::id, id},
                                 {key::role, enumText(MessageRole::Tool)},
                                 {key::label, block.get("name")},
                                 {key::text, text},
                                 {key::status, status},
                                 {key::startedAt, orElse(Message(earlier).startedAt(), nowISO())}});
  // A call that already has its result keeps its outcome.
  if (truthy(Message(earlier).endedAt())) message.set(key::status, Message(earlier).statusValue());
  app_.store().Message(lock, conversation, message);
  ++toolWrites_;
  Conversation(conversation).setWorkPhase(WorkPhase::Tool);
}

void Claude::streamEvent(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line,
                         std::string_view raw) {
  Value event = obj(line, "event");
  Value message = obj(event, "message");
  std::string id = str(line, "api_message_id");
  if (id.empty()) id = str(message, "id");
  if (id.empty()) id = run.messageID;
  const std::string& kind = str(event, "type");

  if (kind == "message_start") {
    usage(conversation, message.get("usage"), str(message, "model"));
    run.messageID = id;
    run.streams[id] = {};
  }
  Value indexValue = event.get("index");
  int64_t index = 0;
  if (indexValue.isNumber() && std::isfinite(indexValue.asNumber()) &&
      std::fabs(indexValue.asNumber()) < 1e15) {
    index = static_cast<int64_t>(indexValue.asNumber());
  }
  Value block = obj(event, "content_block");
  const std::string& blockType = str(block, "type");
  Value delta = obj(event, "delta");
  const std::string& deltaType = str(delta, "type");
  std::string key = id + ":" + std::to_string(index);

  if (kind == "content_block_start") {
    if (blockType == "text") {
      Conversation(conversation).setWorkPhase(WorkPhase::Responding);
    } else if (blockType == "thinking" || blockType == "redacted_thinking") {
      Conversation(conversation).setWorkPhase(WorkPhase::Thinking);
    } else if (blockType == "tool_use") {
      run.toolStreams[key] = ToolStream{str(block, "id"), str(block, "name"), ""};
      std::optional<std::string> input;
      if (auto inputs = rawInputs(raw)) {
        if (auto it = inputs->find(str(block, "id")); it != inputs->end()) input = it->second;
      }
      tool(lock, conversation, block, "preparing", input);
    }
  }
  if (kind == "content_block_delta" && deltaType == "input_json_delta") {
    if (auto it = run.toolStreams.find(key); it != run.toolStreams.end()) {
      appendCut(it->second, str(delta, "partial_json"));
      app_.store().Message(lock, conversation,
                           Value::object({{"id", it->second.id}, {"text", it->second.text}}));
      ++toolWrites_;
    }
  }
  if (auto found = run.streams.find(id); found != run.streams.end()) {
    TextStream& stream = found->second;
    if (kind == "content_block_start" && blockType == "text") {
      stream.blocks[index] = str(block, "text");
      rejoin(stream);
    } else if (kind == "content_block_delta" && deltaType == "text_delta") {
      const std::string& more = str(delta, "text");
      auto [at, made] = stream.blocks.try_emplace(index);
      at->second += more;
      if (std::next(at) == stream.blocks.end()) {
        // The last block: the joined text ends with it and grows by the same text.
        if (made && at != stream.blocks.begin()) stream.joined += '\n';
        stream.joined += more;
      } else {
        rejoin(stream);
      }
      assistant(lock, conversation, run, id, stream.joined);
    }
  }
}

void Claude::assistantLine(Locked& lock, const Value& conversation, ClaudeRun& run,
                           const Value& line, std::string_view raw) {
  Value message = obj(line, "message");
  usage(conversation, message.get("usage"), str(message, "model"));
  std::vector<Value> blocks = objs(message, "content");
  std::string ref = str(line, "uuid");
  if (ref.empty()) ref = str(message, "id");

  for (size_t i = 0; i < blocks.size(); ++i) {
    if (str(blocks[i], "type") != "thinking") continue;
    std::string thought(trim(str(blocks[i], "thinking")));
    if (thought.empty()) continue;
    app_.store().Message(lock, conversation,
                         Value::object({{key::id, strprintf("thinking:%s:%zu", ref.c_str(), i)},
                                        {key::role, enumText(MessageRole::Progress)},
                                        {key::label, "thinking"},
                                        {key::text, thought}}));
  }

  std::string text;
  bool first = true;
  for (const Value& block : blocks) {
    if (str(block, "type") != "text") continue;
    if (!first) text += "\n";
    text += str(block, "text");
    first = false;
  }
  std::string id = str(message, "id");
  if (id.empty()) id = str(line, "uuid");
  assistant(lock, conversation, run, id, text);

  std::optional<std::map<std::string, std::string>> inputs;
  bool inputsRead = false;
  for (const Value& block : blocks) {
    if (str(block, "type") != "tool_use") continue;
    if (!inputsRead) {
      inputs = rawInputs(raw);
      inputsRead = true;
    }
    std::optional<std::string> input;
    if (inputs) {
      if (auto it = inputs->find(str(block, "id")); it != inputs->end()) input = it->second;
    }
    tool(lock, conversation, block, "running", input);
  }
}

void Claude::toolResults(Locked& lock, const Value& conversation, const Value& line) {
  Value content = obj(line, "message").get("content");
  if (!content.isArray()) return;
  for (const Value& block : content.asArray()) {
    if (!block.isObject() || str(block, "type") != "tool_result") continue;
    Value call = messageByID(conversation, str(block, "tool_use_id"));
    if (!call.isObject() || Message(call).role() != MessageRole::Tool) continue;
    std::string output = toolResultText(block);

    Value saved = Value::array();
    int counter = 0;
    for (const Value& item : objs(block, "content")) {
      Value source = obj(item, "source");
      if (str(item, "type") != "image" || str(source, "type") != "base64") continue;
      ++counter;
      std::string media = str(source, "media_type");
      if (media.empty()) media = "image/png";
      size_t slash = media.find('/');
      std::string ext = slash == std::string::npos ? media : media.substr(slash + 1);
      std::string label = Message(call).label();
      if (label.empty()) label = kToolResultLabel;
      std::string name = strprintf(kToolResultFileFormat, label.c_str(), counter, ext.c_str());
      Value record = attachments_.SaveImage(lock, conversation, str(source, "data"), name);
      if (record.isObject()) saved.push(record);
    }

    Value update = Value::object(
        {{key::id, Message(call).idValue()},
         {key::output, cut(output)},
         {key::endedAt, nowISO()},
         {key::status, block.get("is_error") == Value(true) ? "failed" : "completed"}});
    if (saved.size() > 0) Message(update).setAttachments(saved);
    app_.store().Message(lock, conversation, update);
    ++toolWrites_;
  }
  Conversation(conversation).setWorkPhase(WorkPhase::Working);
}

void Claude::result(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line) {
  bool isError = line.get("is_error") == Value(true);
  Conversation(conversation).setWorkOutcome(isError ? WorkOutcome::Failed : WorkOutcome::Completed);

  const std::string& model = str(Conversation(conversation).runtime(), "model");
  Value usageByModel = obj(line, "modelUsage");
  if (usageByModel.isObject()) {
    for (const auto& [name, entry] : usageByModel.asObject()) {
      if (str(entry, "canonicalModel") == model || name == model ||
          name.str().starts_with(model + "[")) {
        Value context = Conversation(conversation).context();
        if (context.isObject() && truthy(entry.get("contextWindow"))) {
          context.set("limit", entry.get("contextWindow"));
        }
        break;
      }
    }
  }

  if (isError) {
    Conversation(conversation).setQueuePaused(true);
    std::string text;
    Value errors = line.get("errors");
    if (errors.isArray()) {
      bool first = true;
      for (const Value& e : errors.asArray()) {
        if (!first) text += "\n";
        first = false;
        if (e.isString())
          text += e.asString();
        else if (!e.isNull())
          text += stringify(e);
      }
    }
    if (text.empty()) text = str(line, "result");
    if (text.empty()) text = kTurnFailed;
    app_.store().Message(
        lock, conversation,
        Value::object({{key::role, enumText(MessageRole::System)}, {key::text, text}}));
  } else if (!run.turnHasText && truthy(line.get("result"))) {
    std::string id = str(line, "uuid");
    if (id.empty()) id = uuid();
    assistant(lock, conversation, run, id, str(line, "result"));
  }

  Conversation(conversation).setStatus(ConversationStatus::Idle);
  clearApprovalCards(conversation);
  run.permissions.clear();
  if (opts_.scan) opts_.scan(lock, conversation);
}

}  // namespace brevant
