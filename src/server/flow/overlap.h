// Same-file overlap notes: when two active conversations edited the same file within the
// last 30 minutes, each lists the other in `fileOverlaps` (so that the page can warn), and a
// running conversation's agent is told once per run, in the middle of its turn, that the
// other conversation changed (or is changing) that file and that it must read the file
// again before changing it.
//
// `Overlaps` is a change watcher. It keeps, for each conversation, how far its messages were
// read, its file-editing tool messages of the last 30 minutes with their paths, and the
// files they touch; a pass reads only the messages appended to the conversations the change
// touched, and rebuilds the lists of those and of the conversations sharing a file whose
// touch changed, writing a list only where it changed, so an unchanged overlap adds nothing
// to the next delta. A touch leaving the 30 minutes is found by its time, without a walk. It
// also keeps the notes given in the current runs. A note is delivered by one task per
// conversation at a time, which takes the application lock itself, so that `changed` never
// waits for an agent.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The key of a file: separators folded to one "/", lower-cased; a relative path is put
// under the conversation's folder (one leading "./" dropped).
std::string fileKey(std::string_view folder, std::string_view path);

// A message's time: the first of `endedAt`, `startedAt` and `at` in RFC 3339 form. The text
// is the message's own, valid while the message is.
struct MessageTime {
  TimePoint at;
  std::string_view text;
};
std::optional<MessageTime> messageTime(const Value& message);

// An RFC 3339 text written again with as many fraction digits as needed (none for whole
// seconds, at most nine) and its own zone ("Z" for a zero offset); the zero time for none.
std::string rfc3339Text(const std::optional<MessageTime>& time);

// The other conversation's title as a quoted text: `"` and `\` escaped, control characters
// as backslash escapes.
std::string quoteTitle(std::string_view title);

// The note an agent gets about another conversation's edit of one of its files.
std::string sameFileNote(std::string_view otherTitle, bool live, std::string_view path);

// One conversation's newest edit of one file.
struct FileTouch {
  Value conversation;
  std::string path;  // as the tool message named it
  bool live = false;  // the conversation is working and the edit is still in progress
  std::optional<MessageTime> time;
};

class Overlaps : public ChangeWatcher {
 public:
  explicit Overlaps(App& app);
  // Closes and waits for the deliveries under way; must run without the lock held.
  ~Overlaps() override;

  // Recomputes every conversation's `fileOverlaps` and tells running agents.
  void watch(Locked& lock) override;
  // The same for the conversations the change touched, the ones whose edits left the 30
  // minutes since, and the ones that share a file whose edit changed with them.
  void watchChanges(Locked& lock, const Changes& changes) override;
  // Delivers no further note.
  void Close(Locked& lock) override;

  // The paths of the files a tool message edits.
  std::vector<std::string> editedPaths(const Value& message);
  // The newest touch of each file the conversation edited in the last 30 minutes, by key.
  std::map<std::string, FileTouch> touchedFiles(const Value& conversation, TimePoint now);

  // What the watcher keeps between passes (for tests): the note keys given in current runs
  // and the tool messages whose paths are kept.
  std::set<std::string> told(Locked& lock) const;
  size_t cachedMessages() const;
  // Deliveries whose task has not ended yet.
  size_t running() const { return tasks_.running(); }

  // The most notes one conversation gets in one run; later overlaps are listed untold.
  static constexpr size_t kMaxNotesPerRun = 20;

 private:
  struct CachedPath {
    std::string path;  // as written
    std::string folded;  // separators folded, lower-cased, one leading "./" dropped
    bool absolute = false;
    // The file key under the folder key it was last made for.
    std::string folder;
    std::string key;
  };
  // A tool message that edits files, with its paths as read at the text's length and its
  // time as parsed from its text.
  struct Edit {
    Value message;
    size_t length = 0;
    bool read = false;
    std::vector<CachedPath> paths;
    std::string timeText;
    TimePoint at;
  };
  // A conversation's newest recent edit of one file.
  struct Touch {
    std::string path;  // as the tool message named it
    bool live = false;
    bool timed = false;
    TimePoint at;
    std::string atText;
    bool operator==(const Touch&) const = default;
  };
  // What the watcher keeps of one conversation: how far its message list was read, its
  // file-editing tool messages of the last 30 minutes (and older ones still under way) in
  // message order, and the files they touch.
  struct Watched {
    Value record;
    Value messages;
    size_t read = 0;
    Value lastRead;
    std::vector<Edit> edits;
    std::map<std::string, Touch> files;  // by file key
    Value title;
    // What its own list depends on besides the touches: status, run, turn and provider.
    std::string state;
    bool listed = false;  // its list was written from these touches
    std::optional<TimePoint> expires;  // when its oldest timed touch leaves the window
  };
  struct RunNotes {
    std::string runId;
    std::set<std::string> keys;
  };
  struct Note {
    std::string key;
    std::string text;
  };

  // The key of a cached path under a folder key, made again only when the folder differs.
  static std::string_view keyOf(CachedPath& path, const std::string& folder);
  // Reads the messages appended since the last read (all recent ones when the list is new
  // or was cut), keeping the file-editing tool messages.
  static void readMessages(Watched& w, TimePoint now);
  // Calls fn(path, live, time) for each path of each recent successful edit, newest first;
  // drops the edits that are over and older than the window.
  template <typename Fn>
  static void eachTouch(Watched& w, TimePoint now, Fn&& fn);
  // Brings one stored conversation's touches up to date; adds to `affected` the ids whose
  // lists may differ.
  void refresh(const Value& conversation, TimePoint now, std::set<std::string>& affected);
  // Drops what is kept of a conversation gone from the store.
  void forget(const std::string& id, std::set<std::string>& affected);
  void setExpiry(const std::string& id, Watched& w, std::optional<TimePoint> expires);
  // Writes the conversation's `fileOverlaps` from the kept touches, telling its agent.
  void rebuild(Locked& lock, const std::string& id);
  bool tellAboutOverlap(Locked& lock, const Value& conversation, const std::string& pathKey,
                        const std::string& path, const Value& other, const Touch& theirs);
  void deliver(const std::string& conversationId);

  App& app_;
  bool closed_ = false;
  bool primed_ = false;  // a pass over every conversation has run
  // The notes given, by conversation id, for its current run only.
  std::map<std::string, RunNotes, std::less<>> told_;
  // The notes waiting for delivery, by conversation id; an entry exists while that
  // conversation's delivery task runs.
  std::map<std::string, std::deque<Note>, std::less<>> deliveries_;

  mutable std::mutex editPathsMu_;  // guards watched_ for cachedMessages; inside the App lock
  std::unordered_map<std::string, Watched> watched_;  // by conversation id
  // The conversations with a recent touch of each file key.
  std::unordered_map<std::string, std::set<std::string>> holders_;
  // When each conversation's oldest timed touch leaves the window, earliest first.
  std::set<std::pair<TimePoint, std::string>> expiries_;
  TaskGroup tasks_;
};

}  // namespace brevant
