// The server's stored state: every conversation record, every paired device
// and the free top-level settings, held as dynamic JSON values and written as one document,
// `state.json`, in the data folder. Loaded and normalised once at start (`NewStore`), then
// written at once after structural changes (`Flush`) or within a second (`flushSoon`).
//
// Every operation runs with the application lock held; the store has no lock of its own.
// Operations that write or arm the delayed save take the held lock (`Locked&`). A save
// takes the document's pieces with the lock held and writes them to the disk without it.
//
// Each conversation's encoded text is kept with the stamp it was encoded at (`recordStamp`,
// given by the state feed, which knows through its change marks whether a record changed),
// so a save encodes only the conversations that changed since the last one and shares the
// rest. Without a stamp a conversation is encoded at every save. The load checks each
// conversation's text in the state file against its encoding, one conversation at a time,
// and keeps the texts as views into the file (see releaseLoaded), so after a start the
// first save encodes only what changed since. Before a save takes its pieces, the stamped
// conversations that have no current text yet are encoded in holds of about `encodeBudget`
// bytes with the lock released between them, so that the save's own hold encodes only what
// changed since the feed compared it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "platform/mapped_file.h"
#include "server/core/lock.h"
#include "server/core/statefile.h"
#include "server/core/texts.h"

namespace brevant {

// The load-time repairs that belong to other Parts, wired by the server's main so that
// core does not depend on them. Each may be empty (skipped).
struct LoadRepairs {
  std::function<void(const Value& conversation)> archiveTrashed;
  std::function<void(const Value& conversation)> recoverWorkProgress;
  std::function<Array(Array devices)> tidyDevices;
};

struct StoreOptions {
  TimerQueue* timers = nullptr;  // runs the delayed save and the rename retry; required
  std::chrono::milliseconds saveDelay{1000};
  std::chrono::milliseconds renameRetry{100};
  std::function<void(std::string_view line)> log;  // "State save: ..." (standard error when empty)
  StateDisk* disk = nullptr;  // the real disk when null
  LoadRepairs repairs;
  // Takes the application lock (`App::lock`); the delayed save encodes with it held.
  std::function<Locked()> lock;
  // The bytes of conversation text a save encodes ahead in one hold of the lock before it
  // lets others in (at least one conversation per hold).
  size_t encodeBudget = 256 << 10;
};

// The devices whose `expires` (Unix milliseconds) is later than now (`dropExpired`).
Array dropExpired(const Array& devices, int64_t nowMs);

// A conversation's encoded text, shared between saves and the feed: immutable once made.
// Held in memory, or, for a text the load found as it is in the state file, a view into
// that file mapped read-only (see Store): its pages are the system's file cache, which the
// process gives back once it has read them.
struct RecordText {
  RecordText() = default;
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  std::string_view text;  // the state file's form (stringifyState)
  size_t pageBytes = 0;  // the length of the same value written by stringify
  std::string held;  // the text, when it is held in memory
  std::shared_ptr<const platform::MappedFile> file;  // the file that holds it otherwise

  // After a read of a mapped text: its pages leave the process's memory (a later read
  // brings them back). Nothing for a text held in memory.
  void releasePages() const {
    if (file) file->release(text);
  }
};
using SharedRecordText = std::shared_ptr<const RecordText>;

// A document as the pieces written one after the other: the text before the conversation
// list's items, each conversation's text (shared with the store's cache) and the text after
// the items. Safe to read without the lock: nothing in it changes.
struct DocumentPieces {
  std::string head;  // ends with the list's "["
  std::vector<SharedRecordText> records;
  std::string tail;  // begins with the list's "]"

  // The pieces with the commas between the records, viewing into this object.
  std::vector<std::string_view> views() const;
  size_t size() const;
  // Once the piece of views() at that index was read (written to the disk): the pages of
  // its mapped text leave the process's memory.
  void releasePages(size_t view) const;
  // The same for every piece of views() from that index on: those a write that stopped
  // there did not reach.
  void releasePagesFrom(size_t view) const;
  // Whether every state file a text views is as it was mapped: a program that wrote into
  // one in place changed bytes the pieces were read from.
  bool sourcesIntact() const;
};

// The text of a value written by stringify, given its stringifyState text: the escapes of
// `<`, `>` and `&` written back as the characters.
std::string pageForm(std::string_view stateText);
// The same text appended to out.
void appendPageForm(std::string& out, std::string_view stateText);
// The length pageForm would give.
size_t pageFormSize(std::string_view stateText);

// The object's text split around the value of one key (which the object must hold): the
// text up to that value, and the text after it. stateForm picks stringifyState's escapes.
std::pair<std::string, std::string> encodeAround(const Object& doc, std::string_view key,
                                                 bool stateForm);

class Store {
 public:
  // Creates the data folder (0700), loads the newest valid state document, normalises it
  // and writes it back once. The store must not outlive opts.timers, and the timer queue
  // must be stopped before the store is destroyed.
  static Result<std::unique_ptr<Store>> NewStore(const std::string& dataDir, StoreOptions opts);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Every top-level key of the document except `sessions` and `devices`; holds `version`.
  Value Data;
  Array Sessions;  // conversation records, in document order
  Array Devices;  // device records

  // Writes the whole document now and cancels a pending delayed save. The document is
  // encoded with the lock held; the lock is released between the holds that encode ahead
  // and while the copy is written, synced and renamed, and held again on return. Another
  // thread may change or remove any record meanwhile, so the caller either saves after its
  // last change or looks its records up again by id afterwards, and holds no reference into
  // a record across the call.
  Result<> Flush(Locked& lock);
  // Schedules one save saveDelay from now unless one is pending. The save takes the
  // application lock (opts.lock) to encode, in holds as Flush does, then writes without it.
  void flushSoon(Locked& lock);
  // Stops the state file's retry timer (and a pending delayed save).
  void Close();

  // The record whose `id` equals id, or NotFound "대화를 찾을 수 없습니다.".
  Result<Value> Session(std::string_view id) const;
  // The same lookup; null when there is none. Answered from an index of the ids, so that
  // the lookup every agent line makes does not walk the list (see ids_).
  Value find(std::string_view id) const;
  // A new conversation record from the input, appended and saved at once (`Flush`, so the
  // lock is released while the document is written).
  Value Create(Locked& lock, const Value& input);
  // The same record, appended without saving: for a caller that goes on changing it and
  // saves once after its last change.
  Value Add(Locked& lock, const Value& input);
  // Merges the message into the record's messages by id, or appends it; schedules a save.
  // Returns the stored message object.
  Value Message(Locked& lock, const Value& conversation, const Value& message);
  // {"sessions": the records themselves (not copies)}.
  Value Snapshot() const;
  // The document text (compact, sorted keys, `<` `>` `&` escaped), carrying the save
  // sequence of the last save; every conversation encoded afresh.
  std::string encode() const;
  // The same text as the pieces the state file writes one after the other.
  DocumentPieces encodePieces() const;
  // The same pieces, with the conversations unchanged since they were last encoded taken
  // from the cache; what a save writes.
  DocumentPieces takePieces(Locked& lock);
  // Every conversation's text, in store order, for the feed's whole state.
  std::vector<SharedRecordText> recordTexts(Locked& lock);

  // The texts encoded at the load (when the loaded document needed no repair) are kept, each
  // current while a mark the store put on its conversation at the load stays low. The state
  // feed puts marks of its own on the records, which a live mark of the store's would keep
  // off: before its first walk it takes the store's marks away (releaseLoaded: the records
  // unchanged since the load), and after it stamps their texts (stampLoaded), all in one
  // hold of the lock. Later calls find nothing to release.
  std::vector<Value> releaseLoaded(Locked& lock);
  void stampLoaded(Locked& lock, const std::vector<Value>& unchanged);

  // The stamp of a conversation record: equal stamps at two moments mean the record did not
  // change between them; none when that cannot be told. Set by the state feed, which names
  // itself as the owner so that only it takes the function away again.
  std::function<std::optional<uint64_t>(const Value& conversation)> recordStamp;
  const void* recordStampOwner = nullptr;

  // Called at the end of every hold of the lock in which the store takes a document's
  // pieces, and of every hold of a save's encoding ahead that encoded anything, with how
  // many conversations it encoded in that hold and how long the hold has lasted so far (a
  // take: since it began). For tests and measurements.
  std::function<void(size_t records, std::chrono::steady_clock::duration held)> encodedInHold;

  StateFile& stateFile() { return *persist_; }
  bool dirty() const { return dirty_; }
  // Bytes of conversation text encoded since the store was made (cached texts not counted).
  uint64_t encodedBytes() const { return encodedBytes_; }
  // Bytes of cached conversation text held in memory rather than viewed in the state file
  // (for tests and measurements).
  size_t heldTextBytes() const;
  // Whether the last start wrote the loaded document back (it had to be repaired).
  bool savedAtStart() const { return savedAtStart_; }
  // How many lookups walked the list because the index could not answer them (for tests
  // and measurements).
  uint64_t lookupWalks() const { return walks_; }

 private:
  struct Cached {
    Value record;  // held, so that its address names no other record meanwhile
    std::optional<uint64_t> stamp;
    SharedRecordText text;
    // The conversation's mark of the load, until the feed takes over (releaseLoaded).
    std::shared_ptr<ChangeMark> loaded;

    // Whether the text still holds the record c, whose stamp is now: the same record, and
    // unchanged since the load, or else since the stamp the text was encoded at.
    bool current(const Value& c, const std::optional<uint64_t>& now) const;
  };

  Store(std::string dataDir, StoreOptions opts);
  // Normalises the record; true when that changed it.
  bool normalise(const Value& conversation);
  // When the loaded document's text is exactly what this writer writes for the store as
  // loaded, caches each conversation's text in the file with its load mark (taken from
  // loadedMarks) and says true; false (nothing cached, the marks left) for a text in any
  // other form.
  bool keepLoaded(const StateCandidate& found,
                  std::vector<std::shared_ptr<ChangeMark>>& loadedMarks);
  // After the start wrote the loaded document back: gives each text that write cached its
  // conversation's load mark, as keepLoaded does, so that the first save reuses them too. A
  // conversation the load's repairs changed has its mark raised, and is encoded again.
  void keepWritten(std::vector<std::shared_ptr<ChangeMark>> loadedMarks);
  Result<> flushNow();
  // The document's pieces around the records, carrying the save sequence seq.
  DocumentPieces frame(uint64_t seq) const;
  DocumentPieces takePieces(uint64_t seq);
  // Drops the cached texts that view a state file another program wrote into in place:
  // they no longer hold what their conversations were, which are then encoded again.
  void dropChangedTexts();
  // Encodes the texts of the stamped conversations whose cached text is missing or stale,
  // a budget's worth per hold, releasing and taking the lock again between holds (so
  // another thread may change anything meanwhile). Holds the lock on return.
  void encodeAhead(Locked& lock);

  // What a save of the pieces gave: its result, and the file it wrote, mapped, for the
  // cache to view its texts there; null when the save failed, when state.json holds
  // another save's copy by now, or when a file a text was read from was written into in
  // place meanwhile (`sourcesChanged`: the copy may hold that program's bytes).
  struct Written {
    Result<> saved;
    std::shared_ptr<const platform::MappedFile> file;
    bool sourcesChanged = false;
  };
  // Writes, syncs and renames the pieces as state.json (the state file logs its own
  // failures) and lets their mapped pages go. Without the lock.
  Written write(const DocumentPieces& pieces, uint64_t seq) const;
  // The state file as this save wrote it (the pieces), mapped; null when state.json holds
  // anything else by now. Without the lock.
  std::shared_ptr<const platform::MappedFile> mapSaved(const DocumentPieces& pieces) const;
  // Points each cached text among the pieces at its bytes in the file, which holds the
  // document the pieces make; gives back the texts it replaced, for the caller to let go
  // of without the lock. With the lock.
  std::vector<SharedRecordText> adopt(const DocumentPieces& pieces,
                                      const std::shared_ptr<const platform::MappedFile>& file);

  // Indexes every conversation's id with its position in Sessions.
  void reindex() const;
  // Notes the record just appended to Sessions.
  void indexLast();

  // Each id with the position in Sessions where its record was last seen. Sessions is a
  // plain list that callers also change directly (a removal shifts the records after it),
  // so an entry is a hint: find takes it only when the record at that position still holds
  // the id, and indexes the list afresh when a walk finds a record the index placed wrong
  // or did not know. Kept with the application lock held, like everything in the store.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, size_t, IdHash, std::equal_to<>> ids_;
  mutable uint64_t walks_ = 0;

  StoreOptions opts_;
  std::unique_ptr<StateFile> persist_;
  bool dirty_ = false;
  OneShotTimer flushTimer_;
  // The delayed saves' disk work (write, sync, rename), off the timer thread, which also
  // publishes: a sync of a large document would hold every timer back. Joined by Close.
  TaskGroup writers_;
  // The save sequence of the last encoded document (kSaveSequenceKey); continues from the
  // loaded document's, and orders the saves (see StateFile::save).
  uint64_t seq_ = 0;
  // Each conversation's last encoded text, by record identity (mapID).
  std::unordered_map<std::uintptr_t, Cached> cache_;
  uint64_t encodedBytes_ = 0;
  bool savedAtStart_ = false;
  bool holdsLoaded_ = false;  // some cached texts may still carry a load mark
};

}  // namespace brevant
