#include "server/core/statefile.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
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

}  // namespace

// ---- StateDisk ----

Result<> StateDisk::createSynced(const std::string& path,
                                 const std::vector<std::string_view>& pieces) {
  // The copy must be on the disk before the rename makes it state.json: otherwise a power
  // loss can leave an empty state.json, which refuses every later start.
  return createExclusive(path, pieces);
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
  Value v = doc.get(kSaveSequenceKey);
  if (!v.isNumber()) return std::nullopt;
  double n = v.asNumber();
  constexpr double kMax = 9007199254740992.0;  // 2^53: whole numbers above lose precision
  if (!(n >= 0 && n <= kMax) || n != std::floor(n)) return std::nullopt;
  return static_cast<uint64_t>(n);
}

bool validStateDocument(std::string_view text, Value* doc) {
  auto parsed = parse(text);
  if (!parsed || !parsed->isObject()) return false;
  const Value& v = *parsed;
  if (!v.get("version").isNumber() || v.get("version").asNumber() != 1) return false;
  if (!v.get("sessions").isArray() || !v.get("devices").isArray()) return false;
  if (doc) *doc = v;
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
  std::optional<StateCandidate> best;
  Rank bestRank;

  auto main = readFileWithTime(file_);
  if (!main) return std::unexpected(std::move(main.error()));
  if (*main) {
    Value doc;
    if (!validStateDocument((*main)->text, &doc)) {
      return std::unexpected(Problem{ErrorKind::Invalid, std::string(kStateUnreadable), {}});
    }
    bestRank = Rank{saveSequence(doc), (*main)->modified};
    best = StateCandidate{file_, std::move((*main)->text), doc};
  }

  auto names = candidateNames(dir_);
  if (!names) return std::unexpected(names.error());
  // Pending copies that will never be loaded: half-written ones a killed save left, and
  // older ones. state.json.next is not this server's file and is never removed here.
  std::vector<std::string> discard;
  for (const auto& name : *names) {
    std::string path = joinPath(dir_, name);
    auto copy = readFileWithTime(path);
    if (!copy || !*copy) continue;  // unreadable copies are skipped and left alone
    Value doc;
    if (!validStateDocument((*copy)->text, &doc)) {
      if (isPendingName(name)) discard.push_back(name);
      continue;
    }
    Rank rank{saveSequence(doc), (*copy)->modified};
    if (best && !outranks(rank, bestRank)) {
      if (isPendingName(name)) discard.push_back(name);
      continue;
    }
    if (best && isPendingName(baseName(best->path))) discard.push_back(baseName(best->path));
    bestRank = rank;
    best = StateCandidate{path, std::move((*copy)->text), doc};
  }
  for (const auto& name : discard) disk_.remove(joinPath(dir_, name));

  std::lock_guard lock(mu_);
  leftAtStart_.insert(discard.begin(), discard.end());
  if (best && best->path != file_) pending_ = best->path;
  return best;
}

Result<> StateFile::save(const std::vector<std::string_view>& pieces, uint64_t seq) {
  std::string path = file_ + ".pending-" + uuid();
  // The copy is written without the writer's lock, so saves write their copies side by
  // side and wait for each other only around the rename.
  Result<> written = disk_.createSynced(path, pieces);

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
    auto copy = readFileWithTime(path);
    if (!copy || !*copy) continue;
    Value doc;
    if (!validStateDocument((*copy)->text, &doc)) continue;
    if (auto seq = saveSequence(doc); seq && *seq < takenSeq_) disk_.remove(path);
  }
  leftAtStart_.clear();
}

void StateFile::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  timer_.stop();
}

}  // namespace brevant
