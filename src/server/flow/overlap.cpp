#include "server/flow/overlap.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "server/core/app.h"
#include "server/core/changed_files.h"
#include "server/core/driver.h"
#include "server/core/record_views.h"
#include "server/flow/texts.h"

namespace brevant {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecentEdits = 1800s;
constexpr std::string_view kFileChange = "fileChange";

struct FileTool {
  std::string_view label;
  std::string_view inputKey;
};
constexpr FileTool kFileTools[] = {
    {"Write", "file_path"},
    {"Edit", "file_path"},
    {"MultiEdit", "file_path"},
    {"NotebookEdit", "notebook_path"},
};
constexpr std::string_view kFailedStatuses[] = {"failed", "declined", "error", "cancelled"};
constexpr std::string_view kLiveStatuses[] = {"preparing", "running", "inProgress"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool editsFiles(std::string_view label) {
  return label == kFileChange || std::any_of(std::begin(kFileTools), std::end(kFileTools),
                                             [&](const FileTool& t) { return t.label == label; });
}

// Runs of "/" and "\" as one "/", lower-cased.
std::string foldPath(std::string_view path) {
  std::string out = foldSeparators(path);
  if (ascii(out)) return asciiLower(out);
  std::string lower;
  icu::UnicodeString::fromUTF8(out).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

bool absoluteKey(std::string_view folded) {
  if (folded.starts_with('/')) return true;
  return folded.size() >= 2 && folded[0] >= 'a' && folded[0] <= 'z' && folded[1] == ':';
}

std::string folderKey(std::string_view folder) {
  std::string key = foldPath(folder);
  if (key.ends_with('/')) key.pop_back();
  return key;
}

// The file key of a folded path under a folded folder.
std::string keyUnder(std::string_view folder, std::string_view folded, bool absolute) {
  if (absolute) return std::string(folded);
  std::string key;
  key.reserve(folder.size() + 1 + folded.size());
  key.append(folder).push_back('/');
  key.append(folded);
  return key;
}

// The paths a tool message names, read from its (possibly still streaming) text.
std::vector<std::string> readPaths(std::string_view label, std::string_view text) {
  std::vector<std::string> out;
  if (label == kFileChange) {
    for (ChangedFile& f : codexChangedFiles(text)) out.push_back(std::move(f.path));
    return out;
  }
  static const RE2 partialFilePath(
      R"re("(?:file_path|notebook_path)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), partialFilePath, &group)) {
    return out;
  }
  std::string quoted;
  quoted.reserve(group.size() + 2);
  quoted.append(1, '"').append(group.data(), group.size()).append(1, '"');
  if (auto decoded = parse(quoted); decoded && decoded->isString()) {
    out.push_back(decoded->asString());
  }
  return out;
}

Value lastRun(const Value& conversation) {
  Value runs = Conversation(conversation).workRunList();
  if (!runs.isArray() || runs.size() == 0) return {};
  return runs.at(runs.size() - 1);
}

}  // namespace

std::string fileKey(std::string_view folder, std::string_view path) {
  std::string folded = foldPath(path);
  const bool absolute = absoluteKey(folded);
  if (!absolute && folded.starts_with("./")) folded.erase(0, 2);
  return keyUnder(folderKey(folder), folded, absolute);
}

std::optional<MessageTime> messageTime(const Value& message) {
  const Message m(message);
  for (const std::string* found : {&m.endedAtText(), &m.startedAtText(), &m.atText()}) {
    const std::string& text = *found;
    if (text.empty()) continue;
    if (auto t = parseISO(text)) return MessageTime{*t, text};
  }
  return std::nullopt;
}

std::string rfc3339Text(const std::optional<MessageTime>& time) {
  if (!time) return "0001-01-01T00:00:00Z";
  // parseISO accepted the text: "YYYY-MM-DD", a separator, "hh:mm:ss", an optional
  // fraction and a zone.
  const std::string_view s = time->text;
  std::string out = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11, 8));
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t end = ++i;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    std::string digits(s.substr(i, std::min<size_t>(end - i, 9)));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) out += "." + digits;
    i = end;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z" || zone.substr(1) == "00:00") {
    out += "Z";
  } else {
    out += zone;
  }
  return out;
}

std::string quoteTitle(std::string_view title) {
  std::string out = "\"";
  for (size_t i = 0; i < title.size();) {
    utf8::Rune r = utf8::decode(title, i);
    const bool invalid =
        r.cp == utf8::kReplacement && r.len == 1 && static_cast<unsigned char>(title[i]) >= 0x80;
    char buf[16];
    if (invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(title[i]));
      out += buf;
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (r.cp == '\a') {
      out += "\\a";
    } else if (r.cp == '\b') {
      out += "\\b";
    } else if (r.cp == '\f') {
      out += "\\f";
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\r') {
      out += "\\r";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else if (r.cp == '\v') {
      out += "\\v";
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.cp));
      out += buf;
    } else if (r.cp >= 0x80 && r.cp <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
      out += buf;
    } else {
      out.append(title.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string sameFileNote(std::string_view otherTitle, bool live, std::string_view path) {
  std::string note(kSameFileNoteHead);
  note += quoteTitle(otherTitle);
  note += ") ";
  note += live ? kSameFileChanging : kSameFileChanged;
  note += " the file ";
  note += path;
  note += kSameFileNoteTail;
  return note;
}

Overlaps::Overlaps(App& app) : app_(app) {}

Overlaps::~Overlaps() {
  {
    Locked lock = app_.lock();
    Close(lock);
  }
  tasks_.join();
}

void Overlaps::Close(Locked& /*lock*/) { closed_ = true; }

std::set<std::string> Overlaps::told(Locked& /*lock*/) const {
  std::set<std::string> out;
  for (const auto& [id, run] : told_) out.insert(run.keys.begin(), run.keys.end());
  return out;
}

size_t Overlaps::cachedMessages() const {
  std::lock_guard held(editPathsMu_);
  return editPathsRead_.size();
}

std::vector<Overlaps::CachedPath>& Overlaps::pathsOf(std::string_view scope, const Value& message) {
  const std::string& text = Message(message).text();
  auto read = [&](std::vector<CachedPath>& into) {
    into.clear();
    for (std::string& path : readPaths(Message(message).label(), text)) {
      CachedPath cached;
      cached.folded = foldPath(path);
      cached.absolute = absoluteKey(cached.folded);
      if (!cached.absolute && cached.folded.starts_with("./")) cached.folded.erase(0, 2);
      cached.path = std::move(path);
      into.push_back(std::move(cached));
    }
  };
  // Known by the conversation and the message id; a message without an id by its text.
  const std::string& id = Message(message).id();
  std::string key(scope);
  key += '\n';
  key += id.empty() ? "\x01" + text : id;
  std::lock_guard held(editPathsMu_);
  PathsRead& entry = editPathsRead_[key];
  if (entry.pass == pass_ + 1 && entry.length != text.size()) {
    // A second message of one id in this pass: the entry stays as this pass's touches
    // already point into it, and this message's paths live until the pass ends.
    read(passPaths_.emplace_back());
    return passPaths_.back();
  }
  if (entry.pass == 0 || entry.length != text.size()) {
    entry.length = text.size();
    read(entry.paths);
  }
  entry.pass = pass_ + 1;
  return entry.paths;
}

std::vector<std::string> Overlaps::editedPaths(const Value& message) {
  std::vector<std::string> out;
  if (!editsFiles(Message(message).label())) return out;
  for (const CachedPath& p : pathsOf("", message)) out.push_back(p.path);
  return out;
}

std::string_view Overlaps::keyOf(CachedPath& path, const std::string& folder) {
  if (path.key.empty() || path.folder != folder) {
    path.folder = folder;
    path.key = keyUnder(folder, path.folded, path.absolute);
  }
  return path.key;
}

template <typename Fn>
void Overlaps::eachTouch(const Value& conversation, TimePoint now, Fn&& fn) {
  const std::string& id = Conversation(conversation).id();
  const ConversationStatus status = Conversation(conversation).status();
  const bool working =
      status == ConversationStatus::Running || status == ConversationStatus::Approval;
  Value list = Conversation(conversation).messageList();
  if (!list.isArray()) return;
  const Array& messages = list.asArray();
  for (size_t i = messages.size(); i > 0; --i) {
    const Value& m = messages[i - 1];
    std::optional<MessageTime> time = messageTime(m);
    if (time && now - time->at > kRecentEdits) break;
    if (Message(m).role() != MessageRole::Tool || oneOf(Message(m).status(), kFailedStatuses) ||
        !editsFiles(Message(m).label())) {
      continue;
    }
    const bool live = working && oneOf(Message(m).status(), kLiveStatuses);
    for (CachedPath& path : pathsOf(id, m)) fn(path, live, time);
  }
}

std::map<std::string, FileTouch> Overlaps::touchedFiles(const Value& conversation, TimePoint now) {
  std::map<std::string, FileTouch> out;
  const std::string folder = folderKey(Conversation(conversation).cwd());
  eachTouch(conversation, now,
            [&](CachedPath& path, bool live, const std::optional<MessageTime>& time) {
              out.try_emplace(std::string(keyOf(path, folder)),
                              FileTouch{conversation, path.path, live, time});
            });
  return out;
}

void Overlaps::watch(Locked& lock) {
  const TimePoint now = clock().now();
  const Array& conversations = app_.store->Sessions;
  // Every touch of the pass, and per file key its first touch; the touches of one file
  // are linked through `next`. The keys view the path cache, which keeps every entry this
  // pass uses until the pass ends.
  std::vector<Touch> touches;
  std::unordered_map<std::string_view, size_t> firstTouch;
  firstTouch.reserve(cachedMessages());
  for (size_t ci = 0; ci < conversations.size(); ++ci) {
    const Value& c = conversations[ci];
    // The notes of runs that are not the conversation's current run are never told again.
    if (auto it = told_.find(Conversation(c).id()); it != told_.end()) {
      if (it->second.runId == WorkRun(lastRun(c)).id()) {
        it->second.pass = pass_ + 1;
      } else {
        told_.erase(it);
      }
    }
    if (Conversation(c).isAgent() || Conversation(c).inactive()) continue;
    const std::string folder = folderKey(Conversation(c).cwd());
    eachTouch(c, now, [&](CachedPath& path, bool live, const std::optional<MessageTime>& time) {
      auto [first, added] = firstTouch.try_emplace(keyOf(path, folder), touches.size());
      if (!added) {
        // Touches are added conversation by conversation, each walking newest first: the
        // file's first touch by this conversation is its newest edit, and it is the head.
        if (touches[first->second].conversation == ci) return;
        touches.push_back(Touch{ci, &path, live, time, first->second});
        first->second = touches.size() - 1;
        return;
      }
      touches.push_back(Touch{ci, &path, live, time, std::string::npos});
    });
  }
  ++pass_;

  struct Entry {
    std::string order;  // path "|" with
    Value item;
  };
  std::unordered_map<size_t, std::vector<Entry>> lists;
  for (const auto& [key, head] : firstTouch) {
    if (touches[head].next == std::string::npos) continue;
    for (size_t i = head; i != std::string::npos; i = touches[i].next) {
      const Touch& mine = touches[i];
      for (size_t j = head; j != std::string::npos; j = touches[j].next) {
        const Touch& theirs = touches[j];
        if (theirs.conversation == mine.conversation) continue;
        const Value& me = conversations[mine.conversation];
        const Value& other = conversations[theirs.conversation];
        Value item = Value::object({{"path", mine.path->path},
                                    {"with", Conversation(other).id()},
                                    {"title", Conversation(other).titleValue()},
                                    {"live", theirs.live},
                                    {"at", rfc3339Text(theirs.time)}});
        if (tellAboutOverlap(lock, me, *mine.path, other, theirs.live, theirs.time)) {
          item.set("told", true);
        }
        lists[mine.conversation].push_back(
            Entry{mine.path->path + "|" + Conversation(other).id(), std::move(item)});
      }
    }
  }

  for (size_t ci = 0; ci < conversations.size(); ++ci) {
    const Value& c = conversations[ci];
    auto found = lists.find(ci);
    if (found == lists.end()) {
      if (Conversation(c).hasFileOverlaps()) Conversation(c).clearFileOverlaps();
      continue;
    }
    std::vector<Entry>& entries = found->second;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.order < b.order; });
    Value list = Value::array();
    for (Entry& e : entries) list.push(std::move(e.item));
    // Written only where it changed, so an unchanged overlap adds nothing to the delta.
    if (!(Conversation(c).fileOverlaps() == list)) Conversation(c).setFileOverlaps(list);
  }

  // Conversations gone from the store take their notes along.
  std::erase_if(told_, [&](const auto& entry) { return entry.second.pass != pass_; });
  // Only the tool messages this pass looked at keep their paths.
  firstTouch.clear();
  touches.clear();
  std::lock_guard held(editPathsMu_);
  passPaths_.clear();
  std::erase_if(editPathsRead_, [&](const auto& entry) { return entry.second.pass != pass_; });
}

bool Overlaps::tellAboutOverlap(Locked& /*lock*/, const Value& conversation, const CachedPath& path,
                                const Value& other, bool otherLive,
                                const std::optional<MessageTime>& otherTime) {
  if (closed_ || Conversation(conversation).status() != ConversationStatus::Running) return false;
  Value run = lastRun(conversation);
  auto started = parseISO(WorkRun(run).startedAtText());
  if (!started) return false;
  // Only edits made during this run, or still in progress, are news to the agent.
  if (!otherLive && (!otherTime || otherTime->at < *started)) return false;
  const std::string id = Conversation(conversation).id();
  const std::string runId = WorkRun(run).id();
  const std::string key =
      id + "|" + runId + "|" +
      keyUnder(folderKey(Conversation(conversation).cwd()), path.folded, path.absolute) + "|" +
      Conversation(other).id();
  RunNotes& notes = told_[id];
  if (notes.runId != runId) notes = RunNotes{runId, {}, pass_};
  if (notes.keys.contains(key)) return true;
  if (app_.drivers.abilityOf<Steering>(conversation) == nullptr) return false;
  // An agent that steers only into a turn with an id takes a note only into one that has it.
  if (app_.drivers.capabilitiesFor(conversation).steerNeedsTurnId &&
      !Conversation(conversation).hasTurn()) {
    return false;
  }
  if (notes.keys.size() >= kMaxNotesPerRun) return false;
  notes.keys.insert(key);
  Note note{key, sameFileNote(valueText(Conversation(other).titleValue()), otherLive, path.path)};
  if (auto queued = deliveries_.find(id); queued != deliveries_.end()) {
    queued->second.push_back(std::move(note));
    return true;
  }
  deliveries_[id].push_back(std::move(note));
  if (!tasks_.spawnDedicated([this, id] { deliver(id); })) {
    deliveries_.erase(id);
    notes.keys.erase(key);
    return false;
  }
  return true;
}

void Overlaps::deliver(const std::string& conversationId) {
  Locked lock = app_.lock();
  for (;;) {
    auto queued = deliveries_.find(conversationId);
    if (queued == deliveries_.end()) return;
    if (queued->second.empty() || closed_) {
      deliveries_.erase(queued);
      return;
    }
    Note note = std::move(queued->second.front());
    queued->second.pop_front();
    Value conversation = app_.store->find(conversationId);
    if (Conversation(conversation).status() != ConversationStatus::Running) {
      // The note may still be given later in the same run (after an approval, say).
      if (auto notes = told_.find(conversationId); notes != told_.end()) {
        notes->second.keys.erase(note.key);
      }
      continue;
    }
    auto* steering = app_.drivers.abilityOf<Steering>(conversation);
    if (steering == nullptr) continue;
    auto steered = steering->Steer(
        lock, conversation, note.text, [] { return Result<>(); }, Array{}, Value(), "");
    if (!steered) app_.logf("Same-file note: %s", steered.error().Message.c_str());
  }
}

}  // namespace brevant
