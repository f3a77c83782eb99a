// Same-file overlap notes: when two active conversations edited the same file within the
// last 30 minutes, each lists the other in `fileOverlaps` (so that the page can warn), and a
// running conversation's agent is told once per run, in the middle of its turn, that the
// other conversation changed (or is changing) that file and that it must read the file
// again before changing it.
//
// `Overlaps` is a change watcher. Every pass recomputes the lists from the conversations'
// recent tool messages, writing a list only where it changed, so an unchanged overlap adds
// nothing to the next delta. Between passes it keeps only the notes given in the current
// runs and the paths read from the tool messages the latest pass looked at (under a small
// lock of its own). A note is delivered by one task per conversation at a time, which takes
// the application lock itself, so that `changed` never waits for an agent.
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
  // Delivers no further note.
  void Close(Locked& lock) override;

  // The paths of the files a tool message edits; read again only when its text's length
  // changed.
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
  struct PathsRead {
    size_t length = 0;
    std::vector<CachedPath> paths;
    uint64_t pass = 0;  // the latest pass that used the entry
  };
  struct Touch {
    size_t conversation;  // index in the pass's list
    const CachedPath* path;
    bool live;
    std::optional<MessageTime> time;
    size_t next;  // the file's next touch in the pass's list, or npos
  };
  struct RunNotes {
    std::string runId;
    std::set<std::string> keys;
    uint64_t pass = 0;  // the latest pass that saw the conversation
  };
  struct Note {
    std::string key;
    std::string text;
  };

  // The cached paths of a message of the conversation with the id `scope`.
  std::vector<CachedPath>& pathsOf(std::string_view scope, const Value& message);
  // The key of a cached path under a folder key, made again only when the folder differs.
  static std::string_view keyOf(CachedPath& path, const std::string& folder);
  template <typename Fn>
  void eachTouch(const Value& conversation, TimePoint now, Fn&& fn);
  bool tellAboutOverlap(Locked& lock, const Value& conversation, const CachedPath& path,
                        const Value& other, bool otherLive,
                        const std::optional<MessageTime>& otherTime);
  void deliver(const std::string& conversationId);

  App& app_;
  bool closed_ = false;
  uint64_t pass_ = 0;
  // The notes given, by conversation id, for its current run only.
  std::map<std::string, RunNotes, std::less<>> told_;
  // The notes waiting for delivery, by conversation id; an entry exists while that
  // conversation's delivery task runs.
  std::map<std::string, std::deque<Note>, std::less<>> deliveries_;

  mutable std::mutex editPathsMu_;  // guards editPathsRead_; taken inside the App lock
  std::unordered_map<std::string, PathsRead> editPathsRead_;
  std::deque<std::vector<CachedPath>> passPaths_;  // see pathsOf; emptied after each pass
  TaskGroup tasks_;
};

}  // namespace brevant
