/*
 * Finds files that several conversations edited within the recent window, lists them on the
 * conversations involved and tells a running agent about another's edit. A change travels from a
 * conversation's messages into cached edits, from those into touches keyed by folded path, and
 * through the index of holders to the conversations whose lists may differ, which are then
 * rebuilt. Rebuilding a list also decides on notes; these are queued per conversation and handed
 * over by a task that takes the application lock itself. `watched_`, `holders_` and `expiries_`
 * describe the same state from three sides and have to be changed together.
 */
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

// Half an hour, measured from a message's end time or, failing that, from its start or its `at`
// time.
constexpr auto kRecentEdits = 1800s;
// Messages with this label can name several files and are read by `codexChangedFiles`; for the
// other labels at most one path is taken from the text.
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
// Edits in one of these states are left out of the touches.
constexpr std::string_view kFailedStatuses[] = {"failed", "declined", "error", "cancelled"};
// These alone do not make a touch live: the conversation has to be working too.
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
  // Plain ASCII skips the Unicode conversion. Other text is lower-cased under the root locale, so
  // keys do not depend on the machine's language; under Turkish rules, for instance, "I" would
  // become a different letter. "C:\Work\A.txt" gives "c:/work/a.txt".
  if (ascii(out)) return asciiLower(out);
  std::string lower;
  icu::UnicodeString::fromUTF8(out).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

// Expects a folded path, which is why lower-case drive letters are enough. A network path counts
// as absolute as well, because its two leading separators were folded into one "/".
bool absoluteKey(std::string_view folded) {
  if (folded.starts_with('/')) return true;
  return folded.size() >= 2 && folded[0] >= 'a' && folded[0] <= 'z' && folded[1] == ':';
}

std::string folderKey(std::string_view folder) {
  std::string key = foldPath(folder);
  // Folding leaves at most one separator at the end, and it is dropped because `keyUnder` adds its
  // own. The root "/" becomes empty, so "a" below it still gets the key "/a".
  if (key.ends_with('/')) key.pop_back();
  return key;
}

// The file key of a folded path under a folded folder.
std::string keyUnder(std::string_view folder, std::string_view folded, bool absolute) {
  // An absolute path ignores the folder, so conversations working in different folders meet on the
  // same key.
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
  // Works on incomplete JSON, but the path's closing quote has to be there: a path still streaming
  // in gives nothing, not a shortened name. Escaped quotes do not end the match.
  static const RE2 partialFilePath(
      R"re("(?:file_path|notebook_path)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), partialFilePath, &group)) {
    return out;
  }
  // The captured text still carries its JSON escapes. Put back between quotes it is a JSON string
  // that the parser can decode, turning a doubled backslash into one; text the parser rejects
  // gives no path.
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
  // Without runs the result is a null value, which callers wrap in `WorkRun` like any other.
  if (!runs.isArray() || runs.size() == 0) return {};
  return runs.at(runs.size() - 1);
}

}  // namespace

// For the folder "C:\Repo\" and the path ".\Src\A.cpp" the path folds to "./src/a.cpp", loses its
// "./" and joins "c:/repo" as "c:/repo/src/a.cpp". `eachTouch` prepares its cached paths by the
// same steps; change both together, or the keys stop matching.
std::string fileKey(std::string_view folder, std::string_view path) {
  std::string folded = foldPath(path);
  const bool absolute = absoluteKey(folded);
  if (!absolute && folded.starts_with("./")) folded.erase(0, 2);
  return keyUnder(folderKey(folder), folded, absolute);
}

// Tries the end, the start and then the `at` time; an empty or unreadable text passes the choice
// on to the next one. Without a readable time the result is empty.
std::optional<MessageTime> messageTime(const Value& message) {
  const Message m(message);
  for (const std::string* found : {&m.endedAtText(), &m.startedAtText(), &m.atText()}) {
    const std::string& text = *found;
    if (text.empty()) continue;
    if (auto t = parseISO(text)) return MessageTime{*t, text};
  }
  return std::nullopt;
}

// Brings an accepted time into one spelling: "2026-03-01 09:00:00.120+00:00" becomes
// "2026-03-01T09:00:00.12Z". A missing time gives the first instant of year one.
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
    // Keeps at most nine digits of the fraction. Zeros at its end are cut next, and a fraction of
    // nothing but zeros loses its point too.
    std::string digits(s.substr(i, std::min<size_t>(end - i, 9)));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) out += "." + digits;
    i = end;
  }
  std::string_view zone = s.substr(i);
  // The substring skips the sign, so "+00:00" and "-00:00" both become "Z". It needs at least one
  // character, which holds because an accepted time has a zone.
  if (zone == "Z" || zone == "z" || zone.substr(1) == "00:00") {
    out += "Z";
  } else {
    out += zone;
  }
  return out;
}

// Puts the title in quotes and escapes what could end the quotation early or break the line: a
// title of a, a quote, b and a line feed comes out as "a\"b\n".
std::string quoteTitle(std::string_view title) {
  std::string out = "\"";
  for (size_t i = 0; i < title.size();) {
    utf8::Rune r = utf8::decode(title, i);
    // The decoder gives the replacement character for broken bytes, but a title may also contain
    // that character itself. The real one takes three bytes, so a length of one marks the broken
    // byte, which is then shown by its hex value.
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
    // Moves on by whole characters, so the bytes of a multi-byte one are not looked at separately.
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

// The lock is given up before the join: `deliver` needs it to notice the closing, so joining while
// holding it would wait forever.
Overlaps::~Overlaps() {
  {
    Locked lock = app_.lock();
    Close(lock);
  }
  tasks_.join();
}

// Sets a flag only. Waiting notes are discarded when their task next looks at the queue, and no
// new ones are accepted, while the overlap lists can still be rebuilt.
void Overlaps::Close(Locked& /*lock*/) { closed_ = true; }

std::set<std::string> Overlaps::told(Locked& /*lock*/) const {
  std::set<std::string> out;
  for (const auto& [id, run] : told_) out.insert(run.keys.begin(), run.keys.end());
  return out;
}

// Takes the cache's own mutex and does not ask for the application lock.
size_t Overlaps::cachedMessages() const {
  std::lock_guard held(editPathsMu_);
  size_t n = 0;
  for (const auto& [id, w] : watched_) n += w.edits.size();
  return n;
}

std::vector<std::string> Overlaps::editedPaths(const Value& message) {
  if (!editsFiles(Message(message).label())) return {};
  return readPaths(Message(message).label(), Message(message).text());
}

std::string_view Overlaps::keyOf(CachedPath& path, const std::string& folder) {
  // The key depends on the folder, so it is built again when the conversation's folder differs
  // from the one it was made for. The returned view points into `path`; callers copy it before
  // they store it.
  if (path.key.empty() || path.folder != folder) {
    path.folder = folder;
    path.key = keyUnder(folder, path.folded, path.absolute);
  }
  return path.key;
}

void Overlaps::readMessages(Watched& w, TimePoint now) {
  Value list = Conversation(w.record).messageList();
  if (!list.isArray()) {
    w.messages = Value();
    w.read = 0;
    w.lastRead = Value();
    w.edits.clear();
    return;
  }
  const Array& messages = list.asArray();
  auto editing = [](const Value& m) {
    return Message(m).role() == MessageRole::Tool && editsFiles(Message(m).label());
  };
  // The same list, not shorter, with the last message read still in its place: then earlier
  // entries stand. With 5 read and 7 present, just indexes 5 and 6 are looked at. A list cut and
  // refilled fails the last test and is read anew.
  const bool appended = w.messages.sameObj(list) && w.read <= messages.size() &&
                        (w.read == 0 || messages[w.read - 1].sameObj(w.lastRead));
  if (appended) {
    // Messages are merged in place or appended: only the new ones are read.
    for (size_t i = w.read; i < messages.size(); ++i) {
      // Holds the message itself and not its text, so text that arrives later is seen without
      // adding the message again.
      if (editing(messages[i])) w.edits.push_back(Edit{messages[i]});
    }
  } else {
    // A new or cut list: its recent messages, newest first until one older than the window.
    w.edits.clear();
    size_t from = messages.size();
    while (from > 0) {
      std::optional<MessageTime> time = messageTime(messages[from - 1]);
      // A message without a readable time does not end the search, because its age is unknown.
      if (time && now - time->at > kRecentEdits) break;
      --from;
    }
    // Added oldest first, as in the branch above; `eachTouch` relies on this order when it walks
    // from the back.
    for (size_t i = from; i < messages.size(); ++i) {
      if (editing(messages[i])) w.edits.push_back(Edit{messages[i]});
    }
  }
  w.messages = list;
  w.read = messages.size();
  w.lastRead = messages.empty() ? Value() : messages.back();
}

// Calls `fn` for the paths of recent edits that did not fail, newest edit first, and drops entries
// that have left the window for good. Callers depend on the order: the first touch they see of a
// file is its latest.
template <typename Fn>
void Overlaps::eachTouch(Watched& w, TimePoint now, Fn&& fn) {
  const ConversationStatus status = Conversation(w.record).status();
  const bool working =
      status == ConversationStatus::Running || status == ConversationStatus::Approval;
  bool dropped = false;
  for (size_t i = w.edits.size(); i > 0; --i) {
    Edit& e = w.edits[i - 1];
    const Message m(e.message);
    // The message's time, parsed again only when its text changed.
    std::optional<MessageTime> time;
    // The order of choice has to match `messageTime`, or the two would disagree about an edit's
    // age.
    for (const std::string* text : {&m.endedAtText(), &m.startedAtText(), &m.atText()}) {
      if (text->empty()) continue;
      if (*text == e.timeText) {
        time = MessageTime{e.at, *text};
        break;
      }
      if (auto t = parseISO(*text)) {
        e.timeText = *text;
        e.at = *t;
        time = MessageTime{*t, *text};
        break;
      }
    }
    const std::string_view messageStatus = m.status();
    // An end time settles the matter even if the status text still says running.
    const bool underWay = oneOf(messageStatus, kLiveStatuses) && m.endedAtText().empty();
    if (time && now - time->at > kRecentEdits) {
      // Over and out of the window: it cannot come back. One still under way may end later,
      // with an end time inside the window.
      if (!underWay) {
        // Only marked here, because the loop is still going over the list by index; the marked
        // entries are erased together after it.
        e.message = Value();
        dropped = true;
      }
      continue;
    }
    if (oneOf(messageStatus, kFailedStatuses)) continue;
    const std::string& text = m.text();
    // Paths are read again only when the text's length differs from last time, so a finished
    // message costs no further parsing on later calls.
    if (!e.read || e.length != text.size()) {
      e.read = true;
      e.length = text.size();
      e.paths.clear();
      for (std::string& path : readPaths(m.label(), text)) {
        CachedPath cached;
        cached.folded = foldPath(path);
        cached.absolute = absoluteKey(cached.folded);
        if (!cached.absolute && cached.folded.starts_with("./")) cached.folded.erase(0, 2);
        cached.path = std::move(path);
        e.paths.push_back(std::move(cached));
      }
    }
    // A message left at "running" by a conversation that has since stopped is not reported as
    // live.
    const bool live = working && oneOf(messageStatus, kLiveStatuses);
    for (CachedPath& path : e.paths) fn(path, live, time);
  }
  if (dropped) {
    std::erase_if(w.edits, [](const Edit& e) { return e.message.isNull(); });
  }
}

// Works on a `Watched` of its own, so it neither needs nor changes the shared cache.
std::map<std::string, FileTouch> Overlaps::touchedFiles(const Value& conversation, TimePoint now) {
  std::map<std::string, FileTouch> out;
  Watched w;
  w.record = conversation;
  readMessages(w, now);
  const std::string folder = folderKey(Conversation(conversation).cwd());
  eachTouch(w, now, [&](CachedPath& path, bool live, const std::optional<MessageTime>& time) {
    // `try_emplace` keeps the first entry, which is the newest edit of that file.
    out.try_emplace(std::string(keyOf(path, folder)),
                    FileTouch{conversation, path.path, live, time});
  });
  return out;
}

// Keeps `expiries_` in step with the record: the old pair is removed under the old time before the
// new one goes in. An empty time just takes the conversation off the list.
void Overlaps::setExpiry(const std::string& id, Watched& w, std::optional<TimePoint> expires) {
  if (w.expires == expires) return;
  if (w.expires) expiries_.erase({*w.expires, id});
  w.expires = expires;
  if (expires) expiries_.insert({*expires, id});
}

void Overlaps::forget(const std::string& id, std::set<std::string>& affected) {
  told_.erase(id);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  for (const auto& [key, touch] : it->second.files) {
    auto holders = holders_.find(key);
    if (holders == holders_.end()) continue;
    // The id leaves before the remaining holders are collected, so the forgotten conversation is
    // not rebuilt. A single remaining holder is included, since its list loses an entry.
    holders->second.erase(id);
    affected.insert(holders->second.begin(), holders->second.end());
    if (holders->second.empty()) holders_.erase(holders);
  }
  // Must come before the erase, as it reads the stored time to find the pair to remove.
  setExpiry(id, it->second, std::nullopt);
  watched_.erase(it);
}

void Overlaps::refresh(const Value& conversation, TimePoint now, std::set<std::string>& affected) {
  const std::string& id = Conversation(conversation).id();
  // The notes of runs that are not the conversation's current run are never told again.
  if (auto it = told_.find(id); it != told_.end()) {
    // Dropping them lets the next run be told about the same file again.
    if (it->second.runId != WorkRun(lastRun(conversation)).id()) told_.erase(it);
  }
  Watched& w = watched_[id];
  if (!w.record.sameObj(conversation)) {
    // A new record under this id (a whole store put in place): read from scratch.
    w.record = conversation;
    w.messages = Value();
    w.read = 0;
    w.lastRead = Value();
    w.edits.clear();
    // Forces this conversation's own list to be rebuilt even when its state text turns out the
    // same.
    w.listed = false;
  }
  readMessages(w, now);
  std::map<std::string, Touch> files;
  std::optional<TimePoint> expires;
  // Agent conversations and inactive ones end up without files, so the loops below take them out
  // of the holders they were in.
  if (!Conversation(conversation).isAgent() && !Conversation(conversation).inactive()) {
    const std::string folder = folderKey(Conversation(conversation).cwd());
    eachTouch(w, now, [&](CachedPath& path, bool live, const std::optional<MessageTime>& time) {
      auto [at, added] = files.try_emplace(std::string(keyOf(path, folder)));
      if (!added) return;  // newest first: the first touch of a file is its newest edit
      Touch& t = at->second;
      t.path = path.path;
      t.live = live;
      if (time) {
        t.timed = true;
        t.at = time->at;
        t.atText = std::string(time->text);
        // The earliest of these times counts: with edits at 10:00 and 10:20 the conversation is
        // due again after 10:30, when the first one leaves.
        const TimePoint leaves = time->at + kRecentEdits;
        if (!expires || leaves < *expires) expires = leaves;
      }
    });
  }
  setExpiry(id, w, expires);
  // The conversations sharing a file whose touch changed (or every one of its files, when
  // its title changed) list it differently now.
  Value title = Conversation(conversation).titleValue();
  const bool retitled = !(title == w.title);
  w.title = title;
  // Only a file another conversation touched too is in a list.
  auto share = [&](const std::string& key) {
    if (auto holders = holders_.find(key);
        holders != holders_.end() && holders->second.size() >= 2) {
      affected.insert(holders->second.begin(), holders->second.end());
    }
  };
  for (const auto& [key, before] : w.files) {
    auto after = files.find(key);
    if (after == files.end()) {
      // Called while this id is still a holder. With two holders, erasing first would leave one,
      // `share` would find nothing shared, and the other conversation would keep an outdated
      // entry.
      share(key);
      auto holders = holders_.find(key);
      if (holders != holders_.end()) {
        holders->second.erase(id);
        if (holders->second.empty()) holders_.erase(holders);
      }
    } else if (retitled || !(after->second == before)) {
      share(key);
    }
  }
  for (const auto& [key, touch] : files) {
    if (w.files.contains(key)) continue;
    // Added before `share` is asked, so that the second holder of a file already counts and both
    // conversations are rebuilt.
    holders_[key].insert(id);
    share(key);
  }
  w.files = std::move(files);
  // Its own list follows its state too (whether and what its agent is told).
  const Value run = lastRun(conversation);
  // Collects what `tellAboutOverlap` reads from this conversation: status, run and its start,
  // provider, and whether there is a turn. A change in one of them can alter the answer although
  // no file changed.
  std::string state = Conversation(conversation).statusText();
  for (const std::string* part : {&WorkRun(run).id(), &WorkRun(run).startedAtText(),
                                  &Conversation(conversation).provider()}) {
    state += '\n';
    state += *part;
  }
  state += Conversation(conversation).hasTurn() ? "\nturn" : "\n";
  if (!w.listed || state != w.state) affected.insert(id);
  w.state = std::move(state);
  w.listed = true;
}

void Overlaps::watch(Locked& lock) { watchChanges(lock, Changes::everything()); }

void Overlaps::watchChanges(Locked& lock, const Changes& changes) {
  const TimePoint now = clock().now();
  const Array& conversations = app_.store().Sessions;
  std::set<std::string> affected;
  {
    std::lock_guard held(editPathsMu_);
    // The first call goes through the whole store whatever changes it is given, since nothing is
    // cached yet.
    if (changes.all() || !primed_) {
      primed_ = true;
      std::set<std::string, std::less<>> present;
      for (const Value& c : conversations) present.insert(Conversation(c).id());
      // Collected first, because `forget` erases from `watched_` and would upset a loop running
      // over it.
      std::vector<std::string> gone;
      for (const auto& [id, w] : watched_) {
        if (!present.contains(id)) gone.push_back(id);
      }
      for (const std::string& id : gone) forget(id, affected);
      // Conversations gone from the store take their notes along.
      std::erase_if(told_, [&](const auto& entry) { return !present.contains(entry.first); });
      for (const Value& c : conversations) refresh(c, now, affected);
      affected.insert(present.begin(), present.end());
    } else {
      std::set<std::string> ids;
      for (const Value& c : changes.named()) ids.insert(Conversation(c).id());
      // The conversations whose oldest touch left the window since.
      for (auto it = expiries_.begin(); it != expiries_.end() && it->first < now; ++it) {
        ids.insert(it->second);
      }
      for (const std::string& id : ids) {
        Value stored = app_.store().find(id);
        if (stored.isObject()) {
          refresh(stored, now, affected);
        } else {
          forget(id, affected);
        }
      }
    }
  }
  // Runs after the refreshes, so a list is built from the final state of the others too, and once
  // per conversation even if several changes reached it.
  for (const std::string& id : affected) rebuild(lock, id);
}

void Overlaps::rebuild(Locked& lock, const std::string& id) {
  Value c = app_.store().find(id);
  if (!c.isObject()) return;
  struct Entry {
    std::string order;  // path "|" with
    Value item;
  };
  std::vector<Entry> entries;
  if (auto found = watched_.find(id); found != watched_.end()) {
    for (const auto& [key, mine] : found->second.files) {
      auto holders = holders_.find(key);
      if (holders == holders_.end() || holders->second.size() < 2) continue;
      for (const std::string& otherId : holders->second) {
        if (otherId == id) continue;
        auto other = watched_.find(otherId);
        if (other == watched_.end()) continue;
        // `at` relies on the two indexes agreeing: an id stands among the holders of a key exactly
        // while its `files` has that key.
        const Touch& theirs = other->second.files.at(key);
        const Value& record = other->second.record;
        Value item =
            Value::object({{"path", mine.path},
                           {"with", otherId},
                           {"title", Conversation(record).titleValue()},
                           {"live", theirs.live},
                           {"at", rfc3339Text(theirs.timed ? std::optional<MessageTime>(MessageTime{
                                                                 theirs.at, theirs.atText})
                                                           : std::nullopt)}});
        // Has an effect besides the answer: it may queue a note. The item is marked as told also
        // when the note was queued by an earlier rebuild of the same run.
        if (tellAboutOverlap(lock, c, key, mine.path, record, theirs)) item.set("told", true);
        entries.push_back(Entry{mine.path + "|" + otherId, std::move(item)});
      }
    }
  }
  if (entries.empty()) {
    if (Conversation(c).hasFileOverlaps()) {
      Conversation(c).clearFileOverlaps();
      app_.touched(lock, c);
    }
    return;
  }
  // The entries come in the order of folded keys and ids. Sorting by the path as written gives the
  // list a settled order, so the comparison below reacts to content.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  Value list = Value::array();
  for (Entry& e : entries) list.push(std::move(e.item));
  // Written only where it changed, so an unchanged overlap adds nothing to the delta.
  if (!(Conversation(c).fileOverlaps() == list)) {
    Conversation(c).setFileOverlaps(list);
    app_.touched(lock, c);
  }
}

// Answers whether the running agent has been told of this edit or has a note waiting, and queues
// one when it is due. A false answer is not final: a later rebuild asks again.
bool Overlaps::tellAboutOverlap(Locked& /*lock*/, const Value& conversation,
                                const std::string& pathKey, const std::string& path,
                                const Value& other, const Touch& theirs) {
  if (closed_ || Conversation(conversation).status() != ConversationStatus::Running) return false;
  Value run = lastRun(conversation);
  auto started = parseISO(WorkRun(run).startedAtText());
  if (!started) return false;
  // Only edits made during this run, or still in progress, are news to the agent.
  if (!theirs.live && (!theirs.timed || theirs.at < *started)) return false;
  const std::string id = Conversation(conversation).id();
  const std::string runId = WorkRun(run).id();
  const std::string key = id + "|" + runId + "|" + pathKey + "|" + Conversation(other).id();
  RunNotes& notes = told_[id];
  // Notes of an earlier run are replaced, so the limit and the record of what was told start
  // afresh.
  if (notes.runId != runId) notes = RunNotes{runId, {}};
  // Comes before the limit, so files already told keep their mark once the run has used up its
  // notes.
  if (notes.keys.contains(key)) return true;
  if (app_.drivers().abilityOf<Steering>(conversation) == nullptr) return false;
  // An agent that steers only into a turn with an id takes a note only into one that has it.
  if (app_.drivers().capabilitiesFor(conversation).steerNeedsTurnId &&
      !Conversation(conversation).hasTurn()) {
    return false;
  }
  if (notes.keys.size() >= kMaxNotesPerRun) return false;
  // Recorded before delivery, so another rebuild in the meantime does not queue the same note
  // twice.
  notes.keys.insert(key);
  Note note{key, sameFileNote(valueText(Conversation(other).titleValue()), theirs.live, path)};
  // An entry here means a task already serves this conversation, so the note just joins its queue.
  if (auto queued = deliveries_.find(id); queued != deliveries_.end()) {
    queued->second.push_back(std::move(note));
    return true;
  }
  deliveries_[id].push_back(std::move(note));
  if (!tasks_.spawnDedicated([this, id] { deliver(id); })) {
    // Without a task nobody would empty the queue. Queue and key are both taken back, so a later
    // rebuild can try again.
    deliveries_.erase(id);
    notes.keys.erase(key);
    return false;
  }
  return true;
}

void Overlaps::deliver(const std::string& conversationId) {
  Locked lock = app_.lock();
  for (;;) {
    // Looked up anew in each round, because the lock is passed to `Steer` and the map may have
    // changed by the time it returns.
    auto queued = deliveries_.find(conversationId);
    if (queued == deliveries_.end()) return;
    if (queued->second.empty() || closed_) {
      // Removing the entry under the lock tells the next caller that no task is left, so it starts
      // a new one.
      deliveries_.erase(queued);
      return;
    }
    Note note = std::move(queued->second.front());
    queued->second.pop_front();
    Value conversation = app_.store().find(conversationId);
    if (Conversation(conversation).status() != ConversationStatus::Running) {
      // The note may still be given later in the same run (after an approval, say).
      if (auto notes = told_.find(conversationId); notes != told_.end()) {
        notes->second.keys.erase(note.key);
      }
      continue;
    }
    auto* steering = app_.drivers().abilityOf<Steering>(conversation);
    if (steering == nullptr) continue;
    auto steered = steering->Steer(
        lock, conversation, note.text, [] { return Result<>(); }, Array{}, Value(), "");
    // A failure is just logged. The key stays recorded, so the same note is not queued again
    // during this run.
    if (!steered) app_.logf("Same-file note: %s", steered.error().Message.c_str());
  }
}

}  // namespace brevant
