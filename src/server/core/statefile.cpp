#include "server/core/statefile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"

namespace brevant {
namespace {

constexpr std::string_view kNextName = "state.json.next";
constexpr std::string_view kPendingPrefix = "state.json.pending-";

// Windows refuses a rename for a moment while another program holds the file (access
// denied, sharing or lock violation). Here the same kind is a permission error; nothing
// else counts as such a refusal.
bool refusedForAMoment(int e) { return e == EACCES || e == EPERM; }

bool laterThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// How a valid document ranks among the candidates at start.
struct Rank {
  std::optional<uint64_t> seq;
  timespec mtime{};
};

// Whether a outranks b: by save sequence when both documents carry different ones, else
// (older documents, or the same sequence) by a strictly later modification time.
bool outranks(const Rank& a, const Rank& b) {
  if (a.seq && b.seq && *a.seq != *b.seq) return *a.seq > *b.seq;
  return laterThan(a.mtime, b.mtime);
}

bool isPendingName(std::string_view name) { return name.starts_with(kPendingPrefix); }

// The names of the folder's candidate copies (state.json.next and the pending copies),
// sorted.
Result<std::vector<std::string>> candidateNames(const std::string& dir) {
  auto listed = listFolder(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  for (const FolderEntry& e : *listed) {
    if (e.name == kNextName || isPendingName(e.name)) names.push_back(e.name);
  }
  return names;
}

Logger& standardLogger() {
  static Logger* log = new Logger(2);  // never destroyed: timers may log at exit
  return *log;
}

// A candidate copy's bytes and when it was last modified: the file mapped, or, for a file
// the system would not map (an empty one), its text held.
struct CandidateBytes {
  std::shared_ptr<const platform::MappedFile> file;
  std::shared_ptr<const std::string> held;
  timespec modified{};

  std::string_view text() const { return file ? file->bytes() : std::string_view(*held); }
  void release(std::string_view part) const {
    if (file) file->release(part);
  }
};

// The regular file at path mapped whole; nullopt when nothing is at path, a failure for
// anything else (a folder included), with the texts a read of the file gives.
Result<std::optional<CandidateBytes>> mapCandidate(const std::string& path) {
  // O_NONBLOCK keeps a named pipe at path from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd >= 0) {
    if (auto file = platform::MappedFile::Adopt(fd)) {
      return CandidateBytes{file, nullptr, file->modified()};
    }
  }
  // An empty file, or one that is no regular file or cannot be opened or mapped: read as
  // any file is, which fails with the same texts.
  auto read = readFileWithTime(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return CandidateBytes{nullptr, std::make_shared<const std::string>(std::move((*read)->text)),
                        (*read)->modified};
}

// The save sequence a value holds (see saveSequence).
std::optional<uint64_t> sequenceOf(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  double n = v.asNumber();
  constexpr double kMax = 9007199254740992.0;  // 2^53: whole numbers above lose precision
  if (!(n >= 0 && n <= kMax) || n != std::floor(n)) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// The save sequence of the document with these members.
std::optional<uint64_t> sequenceOf(const std::vector<JsonMember>& members) {
  auto raw = jsonMember(members, kSaveSequenceKey);
  if (!raw) return std::nullopt;
  auto v = parse(*raw);
  return v ? sequenceOf(*v) : std::nullopt;
}

// The members of the valid state document the bytes hold; their pages are given back
// after the scan read them.
std::optional<std::vector<JsonMember>> scanCandidate(const CandidateBytes& bytes) {
  auto members = stateDocumentMembers(bytes.text());
  bytes.release(bytes.text());
  return members;
}

// The document the members make, as parse builds the whole text: each top-level value is
// parsed on its own and the conversations one at a time, so that a parse holds one
// conversation's text at most; release is called with each part once it is read. The raw
// items of `sessions` go to *sessionTexts. None only if a part the scanner accepted fails
// to parse, which the scanner's promise rules out.
template <typename Release>
std::optional<Value> buildDocument(const std::vector<JsonMember>& members,
                                   std::vector<std::string_view>* sessionTexts, Release&& release) {
  // Of a repeated key, the last value is the one a parse keeps.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < members.size(); ++i) last.insert_or_assign(members[i].key, i);
  Value doc = Value::object();
  for (size_t i = 0; i < members.size(); ++i) {
    const JsonMember& m = members[i];
    if (last.at(m.key) != i) continue;
    if (m.key == "sessions") {
      auto items = jsonItems(m.value);
      release(m.value);
      if (!items) return std::nullopt;
      Array list;
      list.reserve(items->size());
      for (std::string_view item : *items) {
        auto v = parse(item);
        release(item);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      *sessionTexts = std::move(*items);
      doc.set(m.key, Value(std::move(list)));
      continue;
    }
    auto v = parse(m.value);
    release(m.value);
    if (!v) return std::nullopt;
    doc.set(m.key, std::move(*v));
  }
  return doc;
}

}  // namespace

// ---- StateDisk ----

Result<> StateDisk::createSynced(const std::string& path,
                                 const std::vector<std::string_view>& pieces,
                                 const std::function<void(size_t piece)>& written) {
  // The copy must be on the disk before the rename makes it state.json: otherwise a power
  // loss can leave an empty state.json, which refuses every later start.
  if (!written) return createExclusive(path, pieces);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A refused create fails as createExclusive fails, with its texts.
  if (fd < 0) return createExclusive(path, pieces);
  int e = 0;
  for (size_t i = 0; i < pieces.size() && e == 0; ++i) {
    for (std::string_view rest = pieces[i]; !rest.empty() && e == 0;) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EINTR) {
        e = errno;
      }
    }
    if (e == 0) written(i);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  if (e == 0) return {};
  ::unlink(path.c_str());
  return sysFail("write file", path, e);
}

int StateDisk::rename(const std::string& from, const std::string& to) {
  return renameErrno(from, to);
}

void StateDisk::syncDir(const std::string& dir) { (void)syncPath(dir); }

void StateDisk::remove(const std::string& path) { (void)removeFile(path); }

StateDisk& StateDisk::real() {
  static StateDisk disk;
  return disk;
}

// ---- documents ----

std::optional<uint64_t> saveSequence(const Value& doc) {
  return sequenceOf(doc.get(kSaveSequenceKey));
}

std::optional<std::vector<JsonMember>> stateDocumentMembers(std::string_view text) {
  auto members = jsonMembers(text);
  if (!members) return std::nullopt;
  auto version = jsonMember(*members, "version");
  if (!version) return std::nullopt;
  auto v = parse(*version);
  if (!v || !v->isNumber() || v->asNumber() != 1) return std::nullopt;
  // A raw value the scanner gives is one whole value: a list when it opens with a bracket.
  for (std::string_view list : {"sessions", "devices"}) {
    auto raw = jsonMember(*members, list);
    if (!raw || !raw->starts_with('[')) return std::nullopt;
  }
  return members;
}

bool validStateDocument(std::string_view text, Value* doc) {
  auto members = stateDocumentMembers(text);
  if (!members) return false;
  if (!doc) return true;
  std::vector<std::string_view> sessionTexts;
  auto built = buildDocument(*members, &sessionTexts, [](std::string_view) {});
  if (!built) return false;
  *doc = std::move(*built);
  return true;
}

// ---- StateFile ----

StateFile::StateFile(std::string file, Options opts)
    : file_(std::move(file)),
      dir_(dirName(file_)),
      opts_(std::move(opts)),
      disk_(opts_.disk ? *opts_.disk : StateDisk::real()),
      timer_(*opts_.timers) {}

StateFile::~StateFile() { close(); }

std::string StateFile::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void StateFile::logOnce(bool& flag, const std::string& message) {
  if (flag) return;
  flag = true;
  std::string line = "State save: " + message;
  if (opts_.log) {
    opts_.log(line);
  } else {
    standardLogger().line(line);
  }
}

Result<std::optional<StateCandidate>> StateFile::read() {
  // A valid copy, scanned but not yet built.
  struct Scanned {
    std::string path;
    CandidateBytes bytes;
    std::vector<JsonMember> members;
    Rank rank;
  };
  std::optional<Scanned> best;
  auto unreadable = [] {
    return std::unexpected(Problem{ErrorKind::Invalid, std::string(kStateUnreadable), {}});
  };

  auto main = mapCandidate(file_);
  if (!main) return std::unexpected(std::move(main.error()));
  if (*main) {
    auto members = scanCandidate(**main);
    if (!members) return unreadable();
    Rank rank{sequenceOf(*members), (*main)->modified};
    best = Scanned{file_, std::move(**main), std::move(*members), rank};
  }

  auto names = candidateNames(dir_);
  if (!names) return std::unexpected(names.error());
  // Pending copies that will never be loaded: half-written ones a killed save left, and
  // older ones. state.json.next is not this server's file and is never removed here.
  std::vector<std::string> discard;
  for (const auto& name : *names) {
    std::string path = joinPath(dir_, name);
    auto copy = mapCandidate(path);
    if (!copy || !*copy) continue;  // unreadable copies are skipped and left alone
    auto members = scanCandidate(**copy);
    if (!members) {
      if (isPendingName(name)) discard.push_back(name);
      continue;
    }
    Rank rank{sequenceOf(*members), (*copy)->modified};
    if (best && !outranks(rank, best->rank)) {
      if (isPendingName(name)) discard.push_back(name);
      continue;
    }
    if (best && isPendingName(baseName(best->path))) discard.push_back(baseName(best->path));
    best = Scanned{path, std::move(**copy), std::move(*members), rank};
  }
  for (const auto& name : discard) disk_.remove(joinPath(dir_, name));

  std::optional<StateCandidate> chosen;
  if (best) {
    chosen = StateCandidate{best->path, best->bytes.file, best->bytes.held, {}, {}};
    const CandidateBytes& bytes = best->bytes;
    auto doc = buildDocument(best->members, &chosen->sessionTexts,
                             [&bytes](std::string_view part) { bytes.release(part); });
    if (!doc) return unreadable();
    chosen->doc = std::move(*doc);
  }

  std::lock_guard lock(mu_);
  leftAtStart_.insert(discard.begin(), discard.end());
  if (chosen && chosen->path != file_) pending_ = chosen->path;
  return chosen;
}

Result<> StateFile::save(const std::vector<std::string_view>& pieces, uint64_t seq,
                         const std::function<void(size_t piece)>& wrote) {
  std::string path = file_ + ".pending-" + uuid();
  // The copy is written without the writer's lock, so saves write their copies side by
  // side and wait for each other only around the rename.
  Result<> written = disk_.createSynced(path, pieces, wrote);

  std::lock_guard lock(mu_);
  if (!written) {
    // A failed copy is logged once per streak of failures, not on every save.
    logOnce(writeWarned_, written.error().Message);
    return written;
  }
  writeWarned_ = false;
  if (seq < takenSeq_) {  // a newer document is already in place or waiting
    disk_.remove(path);
    return {};
  }
  takenSeq_ = seq;
  std::string previous = std::exchange(pending_, path);
  if (!previous.empty() && previous != path) disk_.remove(previous);
  return commitLocked();
}

Result<> StateFile::commitLocked() {
  if (pending_.empty()) return {};
  int err = disk_.rename(pending_, file_);
  if (err == 0) {
    pending_.clear();
    timer_.stop();
    warned_ = false;
    disk_.syncDir(dir_);
    if (!swept_) sweepLocked();
    return {};
  }
  std::string message = "rename " + pending_ + " " + file_ + ": " + errnoText(err);
  logOnce(warned_, message);
  if (!closed_) {
    timer_.armIfIdle(opts_.retry, [this](uint64_t token) {
      std::lock_guard retry(mu_);
      if (!timer_.current(token)) return;
      (void)commitLocked();
    });
  }
  if (refusedForAMoment(err)) return {};
  return std::unexpected(Problem{ErrorKind::Invalid, std::move(message), {}});
}

// Once per process, after the first successful rename: removes the pending copies found
// at start that are still there, and valid copies older than the document just renamed.
// A copy that is invalid but was not there at start may be a save of this process being
// written outside this lock, and one with a higher sequence a save not yet renamed: both
// stay.
void StateFile::sweepLocked() {
  swept_ = true;
  auto names = candidateNames(dir_);
  if (!names) return;
  for (const auto& name : *names) {
    if (!isPendingName(name)) continue;
    std::string path = joinPath(dir_, name);
    if (leftAtStart_.contains(name)) {
      disk_.remove(path);
      continue;
    }
    auto copy = mapCandidate(path);
    if (!copy || !*copy) continue;
    auto members = scanCandidate(**copy);
    if (!members) continue;
    if (auto seq = sequenceOf(*members); seq && *seq < takenSeq_) disk_.remove(path);
  }
  leftAtStart_.clear();
}

void StateFile::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  timer_.stop();
}

}  // namespace brevant
