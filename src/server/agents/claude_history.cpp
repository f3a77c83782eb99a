// The agent's session transcripts: the rewind point, the copy into a work copy's project
// folder, and the mirror that reads them while a run lives.
#include "server/agents/claude_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/agents/claude.h"
#include "server/agents/codex.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

// At most this much of a transcript is read in one pass of the mirror (under the lock); the
// rest is read on the next pass.
constexpr int64_t kReadChunk = 8 << 20;
// Meta files are a few hundred bytes.
constexpr size_t kMetaLimit = 1 << 20;
constexpr int64_t kAgentTitleFromText = 36;
constexpr int64_t kAgentTitleFromDescription = 100;

// Reads up to n bytes at the offset; fewer only at the end of the file.
Result<std::string> readAt(int fd, int64_t offset, int64_t n, const std::string& path) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Value cut(const std::string& text) { return jsSlice(text, 0, kShownTextLimit); }

}  // namespace

// ---- plain helpers ----

bool isUUID(std::string_view text) {
  static const RE2 shape(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return RE2::FullMatch(text, shape);
}

std::string agentFileId(std::string_view name) {
  static const RE2 agentFile(R"(^agent-([a-zA-Z0-9-]+)\.jsonl$)");
  std::string id;
  if (!RE2::FullMatch(name, agentFile, &id)) return "";
  return id;
}

bool helperDropped(const Value& conversation, std::string_view id) {
  Value dropped = Conversation(conversation).droppedHelpers();
  if (!dropped.isArray()) return false;
  for (const Value& d : dropped.asArray()) {
    if (d.isString() && d.asString() == id) return true;
  }
  return false;
}

Result<> eachJSONLine(const std::string& path, const std::function<void(const Value&)>& visit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return sysFail("read", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysFail("read", path, errno);
  if (!S_ISREG(st.st_mode)) return sysFail("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  auto text = readAt(fd.get(), 0, st.st_size, path);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    Value row = parseObj(rest.substr(0, nl));
    if (row.isObject()) visit(row);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

Result<std::vector<Value>> readJSONLines(const std::string& path) {
  std::vector<Value> rows;
  auto read = eachJSONLine(path, [&rows](const Value& row) { rows.push_back(row); });
  if (!read) return std::unexpected(read.error());
  return rows;
}

Result<> copyClaudeHistory(const std::string& configDir, const std::string& oldFolder,
                           const std::string& newFolder, const std::vector<std::string>& ids) {
  std::string from = claudeProjectFolder(configDir, oldFolder);
  std::string to = claudeProjectFolder(configDir, newFolder);
  for (const std::string& id : ids) {
    if (!isUUID(id)) continue;  // only a session id ever becomes a file name
    std::string source = joinPath(from, id + ".jsonl");
    if (!fileExists(source)) continue;
    if (auto copied = copyFile(source, joinPath(to, id + ".jsonl")); !copied) return copied;
  }
  return {};
}

// ---- the rewind point ----

bool sameStart(std::string_view recorded, std::string_view text) {
  recorded = trim(recorded);
  text = trim(text);
  if (text.empty()) return false;
  return recorded.starts_with(text) || text.starts_with(recorded);
}

namespace {

// The prompt text of a user prompt row (see promptText), viewed in the row itself when its
// content is one text and joined into `scratch` otherwise; none for any other row.
std::optional<std::string_view> promptView(const Value& row, std::string& scratch) {
  if (str(row, "type") != "user") return std::nullopt;
  if (has(row, "isMeta") || has(row, "isCompactSummary") || has(row, "isSidechain")) {
    return std::nullopt;
  }
  // Read in place: a copy of the content would copy its text.
  Value message = obj(row, "message");
  if (!message.isObject()) return std::nullopt;
  const Object& fields = message.asObject();
  auto found = fields.find("content");
  if (found == fields.end()) return std::nullopt;
  const Value& content = found->second;
  if (content.isString()) return std::string_view(content.asString());
  if (!content.isArray()) return std::nullopt;
  scratch.clear();
  bool first = true;
  for (const Value& item : content.asArray()) {
    if (!item.isObject()) continue;
    const std::string& type = str(item, "type");
    if (type == "tool_result") return std::nullopt;
    if (type != "text") continue;
    if (!first) scratch += "\n";
    first = false;
    Value t = item.get("text");
    scratch += t.isString() ? t.asString() : (t.isNull() ? std::string() : stringify(t));
  }
  if (scratch.empty()) return std::nullopt;
  return std::string_view(scratch);
}

}  // namespace

bool promptText(const Value& row, std::string* text) {
  std::string scratch;
  auto view = promptView(row, scratch);
  if (!view) return false;
  *text = std::string(*view);
  return true;
}

RewindWalk::RewindWalk(std::string_view text, int64_t k, int64_t total)
    : text_(text), k_(k), total_(total) {}

void RewindWalk::row(const Value& row) {
  const std::string& type = str(row, "type");
  if (type == "user") {
    if (auto prompt = promptView(row, scratch_); prompt && sameStart(*prompt, text_)) {
      if (matches_ == k_) {
        point_ = last_;
        found_ = true;
      }
      ++matches_;
    }
  } else if (type == "assistant" && !has(row, "isSidechain") && has(row, "uuid")) {
    last_ = row.get("uuid");
  }
}

Result<Value> RewindWalk::result() const {
  if (!found_ || matches_ != total_) {
    return fail(ErrorKind::Invalid, std::string(kRewindPointNotFound),
                std::string(kRewindPointMissing));
  }
  return point_;
}

Result<Value> claudeRewindPoint(const std::vector<Value>& rows, std::string_view text, int64_t k,
                                int64_t total) {
  RewindWalk walk(text, k, total);
  for (const Value& row : rows) walk.row(row);
  return walk.result();
}

bool isMainAnswer(const Value& row) {
  return str(row, "type") == "assistant" && !truthy(row.get("isSidechain")) &&
         truthy(row.get("uuid"));
}

PromptMatches matchingMessages(const std::vector<Value>& entries, size_t index) {
  PromptMatches out;
  if (index >= entries.size()) return out;
  Value chosen = Message(entries[index]).textValue();
  const std::string text = chosen.isString() ? chosen.asString() : std::string();
  for (size_t i = 0; i < entries.size(); ++i) {
    Message m(entries[i]);
    Value own = m.textValue();
    if (m.role() != MessageRole::User || !own.isString() || !sameStart(own.asString(), text)) {
      continue;
    }
    ++out.total;
    if (i < index) ++out.before;
  }
  return out;
}

// ---- Rewind and MoveFolder ----

Result<> Claude::Rewind(Locked& lock, const Value& conversation, int64_t index) {
  std::vector<Value> entries = messages(conversation);
  size_t at = static_cast<size_t>(std::max<int64_t>(index, 0));
  bool earlier = false;
  for (size_t i = 0; i < at && i < entries.size(); ++i) {
    MessageRole role = Message(entries[i]).role();
    earlier = earlier || role == MessageRole::User || role == MessageRole::Assistant ||
              role == MessageRole::Tool;
  }

  Value point;
  if (earlier) {
    auto account = claudeAccount(app_, lock, Conversation(conversation).cwd());
    if (!account) return std::unexpected(account.error());
    // transcript() names no file when the session id is not a UUID: no rows then.
    std::string path = transcript(account->ConfigDirectory, conversation);
    Value chosen = at < entries.size() ? Message(entries[at]).textValue() : Value();
    std::string text = chosen.isString() ? chosen.asString() : std::string();
    PromptMatches counts = matchingMessages(entries, at);
    // The rows are walked as they are read, so a long transcript is never held whole.
    RewindWalk walk(text, counts.before, counts.total);
    Result<> read;
    if (!path.empty()) {
      app_.unlocked(lock, [&] { read = eachJSONLine(path, [&](const Value& r) { walk.row(r); }); });
    }
    if (!read) return std::unexpected(read.error());
    auto found = walk.result();
    if (!found) return std::unexpected(found.error());
    point = *found;
  }

  if (auto it = runs.find(Conversation(conversation).id());
      it != runs.end() && !it->second->ended) {
    stopProcess(lock, it->second);
  }
  Conversation c(conversation);
  Value old = c.providerIdValue();
  c.setProviderId(uuid());
  c.setClaudeStarted(false);
  if (truthy(point)) {
    c.setForkFrom(old);
    c.setForkAt(point);
  } else {
    c.clearForkFrom();
    c.clearForkAt();
  }
  app_.changed(lock);
  return {};
}

Result<> Claude::Fork(Locked& lock, const Value& conversation, const Value& source) {
  const Value sourceSession = Conversation(source).providerIdValue();
  Value last;
  // Without a sign-in there is no transcript to read; the fork then takes the session as it
  // is at its first start.
  if (auto account = claudeAccount(app_, lock, Conversation(source).cwd()); account) {
    std::string path = transcript(account->ConfigDirectory, source);
    Result<> read;
    if (!path.empty()) {
      app_.unlocked(lock, [&] {
        read = eachJSONLine(path, [&last](const Value& row) {
          if (isMainAnswer(row)) last = row.get("uuid");
        });
      });
    }
    if (!read) return std::unexpected(read.error());
  }
  Conversation c(conversation);
  c.setProviderId(uuid());
  c.setForkFrom(sourceSession);
  if (truthy(last)) {
    c.setForkAt(last);
  } else {
    c.clearForkAt();
  }
  app_.changed(lock);
  return {};
}

Result<> Claude::MoveFolder(Locked& lock, const Value& conversation, const std::string& folder) {
  std::string cwd = Conversation(conversation).cwd();
  auto account = claudeAccount(app_, lock, cwd);
  if (!account) return std::unexpected(account.error());
  if (auto it = runs.find(Conversation(conversation).id());
      it != runs.end() && !it->second->ended) {
    stopProcess(lock, it->second);
  }
  std::vector<std::string> ids = {Conversation(conversation).providerId(),
                                  Conversation(conversation).forkFrom()};
  Result<> copied;
  app_.unlocked(lock,
                [&] { copied = copyClaudeHistory(account->ConfigDirectory, cwd, folder, ids); });
  if (!copied) return fail(std::string(kHistoryNotMoved) + copied.error().Message);
  return {};
}

bool Claude::liveRun(Locked& /*lock*/, const std::string& conversationId) const {
  auto it = runs.find(conversationId);
  return it != runs.end() && !it->second->ended;
}

void Claude::stopProcess(Locked& lock, const std::string& conversationId) {
  if (auto it = runs.find(conversationId); it != runs.end() && !it->second->ended) {
    stopProcess(lock, it->second);
  }
}

// ---- the transcript mirror ----

namespace {

// Sets spawnedBy, the title and the model of an agent conversation from the sub-agent's
// meta file; true when it changed the record.
bool linkAgent(const Value& agent, const std::string& metaPath) {
  auto text = readFile(metaPath, kMetaLimit, true);
  if (!text) return false;
  Value meta = parseObj(*text);
  if (!meta.isObject()) return false;
  auto field = [&meta](std::string_view name) {
    for (const auto& [key, value] : meta.asObject()) {
      if (asciiLower(key) == name) return value.isString() ? value.asString() : std::string();
    }
    return std::string();
  };
  std::string toolUse = field("tooluseid");
  if (toolUse.empty()) return false;
  Conversation(agent).setSpawnedBy(toolUse);
  if (std::string description = field("description");
      !description.empty() && Conversation(agent).title() == kHelperTitle) {
    Conversation(agent).setTitle(head(description, kAgentTitleFromDescription));
  }
  if (std::string model = field("model"); !model.empty()) Conversation(agent).setAgentModel(model);
  return true;
}

// One transcript line of a sub-agent's transcript, or of the session's own.
class EntryStep {
 public:
  EntryStep(App& app, Locked& lock, const Value& conversation, ClaudeRun& run, bool subAgent)
      : app_(app), lock_(lock), conversation_(conversation), run_(run), sub_(subAgent) {}

  bool wrote() const { return wrote_; }

  void operator()(std::string_view line) {
    Value row = parseObj(line);
    if (!row.isObject()) return;  // empty, or written only in part
    const std::string& id = str(row, "uuid");
    if (id.empty() || run_.seen.contains(id)) return;
    run_.seen.emplace(id, true);

    if (const std::string& agentId = str(obj(row, "toolUseResult"), "agentId"); !agentId.empty()) {
      // Remembered, so that an agent conversation made only after this row (the sub-agent
      // began and ended between two readings) starts out ended too.
      run_.finishedAgents.insert(agentId);
      const std::string& self = Conversation(conversation_).id();
      for (const Value& record : app_.store().Sessions) {
        Conversation c(record);
        if (c.parentId() == self && c.providerId() == agentId) {
          c.setStatus(ConversationStatus::Idle);
          wrote_ = true;
        }
      }
    }

    const std::string& type = str(row, "type");
    if (type != "assistant" && type != "user") return;
    line_ = line;
    raw_.reset();
    Value content = obj(row, "message").get("content");
    if (sub_) {
      agentEntry(row, type, content);
    } else if (content.isArray()) {
      for (const Value& block : content.asArray()) {
        if (str(block, "type") != "tool_use" || str(block, "name") == kReplyTool) continue;
        const std::string& toolId = str(block, "id");
        if (toolId.empty()) continue;
        const std::string* raw = rawInput(toolId);
        std::string text = raw ? indentRaw(*raw) : indent(block.get("input"));
        message(Value::object({{key::id, toolId},
                               {key::role, enumText(MessageRole::Tool)},
                               {key::label, block.get("name")},
                               {key::text, cut(text)}}));
      }
    }
  }

 private:
  void agentEntry(const Value& row, const std::string& type, const Value& content) {
    Value at = row.get("timestamp");
    if (!truthy(at)) at = nowISO();
    std::string text;
    std::vector<Value> uses, results;
    if (content.isArray()) {
      bool first = true;
      for (const Value& block : content.asArray()) {
        const std::string& kind = str(block, "type");
        if (kind == "text") {
          if (!first) text += "\n";
          first = false;
          text += str(block, "text");
        } else if (kind == "tool_use") {
          uses.push_back(block);
        } else if (kind == "tool_result") {
          results.push_back(block);
        }
      }
    } else if (content.isString()) {
      text = content.asString();
    }

    bool user = type != "assistant";
    if (!text.empty()) {
      message(
          Value::object({{key::id, str(row, "uuid")},
                         {key::role, enumText(user ? MessageRole::User : MessageRole::Assistant)},
                         {key::text, text},
                         {key::at, at}}));
      if (user && Conversation(conversation_).title() == kHelperTitle) {
        Conversation(conversation_).setTitle(head(text, kAgentTitleFromText));
      }
    }
    for (const Value& block : uses) {
      const std::string& toolId = str(block, "id");
      if (toolId.empty()) continue;
      const std::string* raw = rawInput(toolId);
      Value input = raw ? Value(toolInputText(*raw)) : cut(indent(block.get("input")));
      message(Value::object({{key::id, toolId},
                             {key::role, enumText(MessageRole::Tool)},
                             {key::label, block.get("name")},
                             {key::text, input},
                             {key::status, "running"},
                             {key::startedAt, at},
                             {key::at, at}}));
    }
    for (const Value& block : results) {
      Value tool = messageByID(conversation_, str(block, "tool_use_id"));
      if (!tool.isObject() || Message(tool).role() != MessageRole::Tool) continue;
      bool failed = block.get("is_error") == Value(true);
      message(Value::object({{key::id, Message(tool).idValue()},
                             {key::output, cut(toolResultText(block))},
                             {key::endedAt, at},
                             {key::status, failed ? "failed" : "completed"}}));
    }
    if (!user && str(obj(row, "message"), "stop_reason") == "end_turn") {
      Conversation(conversation_).setStatus(ConversationStatus::Idle);
      wrote_ = true;
    }
  }

  // The raw input JSON of the line's tool call, when the line has that shape.
  const std::string* rawInput(const std::string& toolId) {
    if (!raw_) raw_ = rawInputs(line_).value_or(std::map<std::string, std::string>{});
    auto it = raw_->find(toolId);
    return it == raw_->end() ? nullptr : &it->second;
  }

  void message(const Value& m) {
    app_.store().Message(lock_, conversation_, m);
    wrote_ = true;
  }

  App& app_;
  Locked& lock_;
  const Value& conversation_;
  ClaudeRun& run_;
  bool sub_;
  bool wrote_ = false;
  std::string_view line_;
  std::optional<std::map<std::string, std::string>> raw_;
};

// Reads what was added to a transcript since the run's last reading. Complete lines are
// handled and passed; a last line that does not parse yet (the agent is still writing it)
// is left for the next reading.
void readTranscript(App& app, Locked& lock, const Value& conversation, const std::string& path,
                    ClaudeRun& run, bool subAgent) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  int64_t size = st.st_size;
  TranscriptMark& mark = run.marks[path];
  auto known = run.files.find(path);
  if (known != run.files.end() && known->second == modified && mark.readTo == size) return;
  run.files.insert_or_assign(path, modified);
  if (size < mark.offset) mark.offset = 0;  // replaced or cut: read it again from the start
  int64_t end = std::min(size, mark.offset + kReadChunk);
  mark.readTo = end;
  if (end <= mark.offset) return;

  auto text = readAt(fd.get(), mark.offset, end - mark.offset, path);
  if (!text) return;
  EntryStep step(app, lock, conversation, run, subAgent);
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // A last piece without its line feed counts as read only when it is already a whole
      // object; otherwise it is read again once the agent has written the rest. A single
      // line longer than a whole chunk is passed over, so the reading never stalls on it.
      bool whole = parseObj(rest).isObject();
      if (whole) step(rest);
      bool tooLong = end < size && rest.size() == text->size();
      if (whole || tooLong) mark.offset += static_cast<int64_t>(rest.size());
      break;
    }
    step(rest.substr(0, nl));
    mark.offset += static_cast<int64_t>(nl + 1);
    rest.remove_prefix(nl + 1);
  }
  if (step.wrote()) app.changed(lock);
}

}  // namespace

void Claude::scan(Locked& lock, const Value& conversation, ClaudeRun& run) {
  const std::string& session = Conversation(conversation).providerId();
  if (!isUUID(session)) return;  // a session id never names anything but a UUID file
  std::string project = claudeProjectFolder(run.configDirectory, Conversation(conversation).cwd());
  std::string path = joinPath(project, session + ".jsonl");
  if (fileExists(path) && !Conversation(conversation).claudeStarted()) {
    Conversation(conversation).setClaudeStarted(true);
    app_.changed(lock);
  }
  readTranscript(app_, lock, conversation, path, run, false);

  std::string folder = joinPath(joinPath(project, session), "subagents");
  auto listed = listFolder(folder);
  if (!listed) return;

  const std::string id = Conversation(conversation).id();
  bool added = false;
  for (const FolderEntry& entry : *listed) {
    const std::string& name = entry.name;
    std::string agentId = agentFileId(name);
    if (agentId.empty() || helperDropped(conversation, agentId)) continue;
    Value agent;
    for (const Value& c : app_.store().Sessions) {
      if (Conversation(c).parentId() == id && Conversation(c).providerId() == agentId) agent = c;
    }
    if (!agent.isObject()) {
      // A sub-agent that ended before its conversation was made starts out ended.
      bool ended = run.finishedAgents.contains(agentId);
      agent = app_.store().Add(
          lock, Value::object({{key::provider, "claude"},
                               {key::providerId, agentId},
                               {key::parentId, id},
                               {key::cwd, Conversation(conversation).cwdValue()},
                               {key::title, kHelperTitle},
                               {key::kind, enumText(ConversationKind::Agent)},
                               {key::status, enumText(ended ? ConversationStatus::Idle
                                                            : ConversationStatus::Running)}}));
      added = true;
      app_.changed(lock);
    }
    if (!truthy(Conversation(agent).spawnedBy()) &&
        linkAgent(agent, joinPath(folder, "agent-" + agentId + ".meta.json"))) {
      app_.changed(lock);
    }
    readTranscript(app_, lock, agent, joinPath(folder, name), run, true);
  }
  // New agent conversations are saved at once, after the scan has filled them in: the save
  // lets go of the lock, so nothing of the scan may follow it.
  if (added) (void)app_.store().Flush(lock);
}

}  // namespace brevant
