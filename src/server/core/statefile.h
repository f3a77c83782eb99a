// The crash-safe writer and reader of `state.json` (`stateFile`): every write
// goes to a new `state.json.pending-<uuid>` copy that is synced to disk and then renamed
// over `state.json`; a rename refused for a moment is retried every `retry` (100 ms) on the
// timer queue; at start the newest valid copy among `state.json`, `state.json.next` and the
// pending copies wins.
//
// "Newest" is decided by the save sequence the store writes into every document
// (kSaveSequenceKey), so a clock step cannot make an older copy win; documents written
// before the sequence existed are compared by modification time. Pending copies that lost,
// or that a killed save left half written, are removed at start; once per process, after
// the first successful rename, the folder is looked at again for copies that this
// process's saves have superseded.
//
// It has its own small lock, taken by `save`, `read` and the retry timer; none of them takes
// the application lock (the store calls `save` with it released).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "platform/mapped_file.h"
#include "server/core/texts.h"

namespace brevant {

// The file-system calls the state file makes, so tests can refuse a rename or a write.
class StateDisk {
 public:
  virtual ~StateDisk() = default;
  // Creates path exclusively with mode 0600, writes the pieces one after the other, syncs
  // the file to disk and closes it; on failure the half-written file is removed. written
  // (when set) is called with each piece's index once that piece is written, so that the
  // caller can let its pages go before the rest is written.
  virtual Result<> createSynced(const std::string& path,
                                const std::vector<std::string_view>& pieces,
                                const std::function<void(size_t piece)>& written);
  // rename(2): 0, or the errno of the failure.
  virtual int rename(const std::string& from, const std::string& to);
  // Syncs the folder so a finished rename survives a power loss; failures are ignored.
  virtual void syncDir(const std::string& dir);
  virtual void remove(const std::string& path);

  // The process's own disk.
  static StateDisk& real();
};

// A whole valid state document found by `read`: the file's bytes and the document built
// from them.
struct StateCandidate {
  std::string path;
  // The file's bytes, mapped read-only: their pages are given back as the load reads them
  // (MappedFile::release), so they do not stay in the process's memory. Null only for a file
  // the system would not map; its text is held instead.
  std::shared_ptr<const platform::MappedFile> file;
  std::shared_ptr<const std::string> held;
  Value doc;
  // The raw text of each item of the document's `sessions` list, in order: views into
  // text().
  std::vector<std::string_view> sessionTexts;

  std::string_view text() const { return file ? file->bytes() : std::string_view(*held); }
  // After a read of the part (a view into text()): its pages leave the process's memory.
  void release(std::string_view part) const {
    if (file) file->release(part);
  }
};

// The top-level key of every saved document that orders the documents: a whole number
// that rises with every save and continues from the loaded document after a restart.
// Servers that do not know it keep it as an unknown setting, so the file stays loadable.
inline constexpr std::string_view kSaveSequenceKey = "saveSequence";

// The document's save sequence; none when the key is missing or not a whole number of
// 0 up to 2^53.
std::optional<uint64_t> saveSequence(const Value& doc);

// The top-level members of a valid state document: the text parses as an object whose
// `version` is the number 1 and whose `sessions` and `devices` are both lists. Found by the
// strict scanner (which accepts exactly the texts parse accepts) without building the
// document; none when the text is no valid state document.
std::optional<std::vector<JsonMember>> stateDocumentMembers(std::string_view text);

// True when the text is a valid state document (stateDocumentMembers); on true the parsed
// object is put in *doc, built as `read` builds it.
bool validStateDocument(std::string_view text, Value* doc = nullptr);

class StateFile {
 public:
  struct Options {
    TimerQueue* timers = nullptr;  // runs the rename retry; required
    std::chrono::milliseconds retry{100};
    // Where "State save: ..." lines go; the process's standard logger when empty.
    std::function<void(std::string_view line)> log;
    StateDisk* disk = nullptr;  // the real disk when null
  };

  StateFile(std::string file, Options opts);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The newest valid document among state.json and its pending copies, or none. An invalid
  // state.json fails with kStateUnreadable and no copy is consulted (nor removed). Pending
  // copies that are invalid or lost to the chosen one are removed; state.json.next is
  // left alone unless chosen.
  //
  // The copies are mapped, not read into memory, and checked and ranked by the scanner
  // alone; only the chosen one is built, each top-level value and each conversation parsed
  // on its own, so that the load never holds the whole text in any form but the document
  // itself (a parse holds a padded copy of its text and buffers of about its size). The
  // pages read are given back as it goes. A copy another program cuts short in place while
  // it is read faults the reader (SIGBUS), as any read of a mapping does.
  Result<std::optional<StateCandidate>> read();

  // Writes the document, given as the pieces that make up its text, crash-safely. `seq`
  // orders documents and is the save sequence written in the text: a save whose seq is
  // lower than one already taken is dropped (succeeds without effect), so of two saves
  // that write their copies at the same time the one encoded later always wins.
  // written is handed to StateDisk::createSynced.
  Result<> save(const std::vector<std::string_view>& pieces, uint64_t seq,
                const std::function<void(size_t piece)>& written = {});
  Result<> save(std::string_view text, uint64_t seq) {
    return save(std::vector<std::string_view>{text}, seq);
  }

  // Stops the retry timer; a copy still waiting stays on disk for the next start.
  void close();

  const std::string& path() const { return file_; }
  // The copy waiting for its rename; empty when none.
  std::string pending() const;

 private:
  Result<> commitLocked();  // mu_ held
  void sweepLocked();  // mu_ held
  void logOnce(bool& flag, const std::string& message);

  const std::string file_;
  const std::string dir_;
  Options opts_;
  StateDisk& disk_;

  mutable std::mutex mu_;
  std::string pending_;
  OneShotTimer timer_;
  bool warned_ = false;  // a failed rename was logged since the last successful one
  bool writeWarned_ = false;  // a failed copy was logged since the last successful one
  uint64_t takenSeq_ = 0;  // the seq of the newest document taken for a rename
  bool closed_ = false;
  bool swept_ = false;  // the folder was looked at after the first successful rename
  // Pending copies found at start that were to be removed (invalid or lost); another
  // attempt is made after the first successful rename.
  std::set<std::string> leftAtStart_;
};

}  // namespace brevant
