#include "server/core/store.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "platform/free_memory.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

// The object items of a list value, in order (items that are no objects are dropped).
Array objectItems(const Value& list) {
  Array out;
  if (!list.isArray()) return out;
  out.reserve(list.size());
  for (const Value& item : list.asArray()) {
    if (item.isObject()) out.push_back(item);
  }
  return out;
}

// Puts the mark on every object and list of the tree.
void markTree(const Value& v, const std::shared_ptr<ChangeMark>& m) {
  if (v.isObject()) {
    v.setMark(m);
    for (const auto& [key, item] : v.asObject()) markTree(item, m);
  } else if (v.isArray()) {
    v.setMark(m);
    for (const Value& item : v.asArray()) markTree(item, m);
  }
}

}  // namespace

Array dropExpired(const Array& devices, int64_t nowMs) {
  Array kept;
  kept.reserve(devices.size());
  for (const Value& d : devices) {
    if (Device(d).expires() > static_cast<double>(nowMs)) kept.push_back(d);
  }
  return kept;
}

Store::Store(std::string dataDir, StoreOptions opts)
    : opts_(std::move(opts)), flushTimer_(*opts_.timers) {
  StateFile::Options fileOpts;
  fileOpts.timers = opts_.timers;
  fileOpts.retry = opts_.renameRetry;
  fileOpts.log = opts_.log;
  fileOpts.disk = opts_.disk;
  persist_ = std::make_unique<StateFile>(joinPath(dataDir, "state.json"), std::move(fileOpts));
  Data = Value::object({{"version", 1}});
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::NewStore(const std::string& dataDir, StoreOptions opts) {
  assert(opts.timers != nullptr);
  if (auto made = makeDirs(dataDir); !made) return std::unexpected(made.error());
  std::unique_ptr<Store> s(new Store(dataDir, std::move(opts)));

  auto found = s->persist_->read();
  if (!found) return std::unexpected(found.error());
  // Whether the document on disk must be written back: it is not state.json itself, or
  // loading repaired something in it.
  bool repaired = !*found || (*found)->path != s->persist_->path();
  // Every object and list of the loaded records carries this mark while the repairs run, so
  // that any change they make shows.
  auto loadMark = std::make_shared<ChangeMark>();
  std::vector<std::shared_ptr<ChangeMark>> loadedMarks;
  if (*found) {
    // read() accepts only valid documents: an object, version 1, two lists.
    Value doc = (*found)->doc;
    s->Sessions = objectItems(doc.get("sessions"));
    Array devices = objectItems(doc.get("devices"));
    if (s->Sessions.size() != doc.get("sessions").size() ||
        devices.size() != doc.get("devices").size()) {
      repaired = true;
    }
    // The save sequence belongs to the file, not to the settings: it continues from here.
    s->seq_ = saveSequence(doc).value_or(0);
    doc.erase("sessions");
    doc.erase("devices");
    doc.erase(kSaveSequenceKey);
    s->Data = doc;
    for (const Value& d : devices) markTree(d, loadMark);
    // Each conversation has a mark of its own, raising the load's with it, so that after the
    // load it still tells whether that conversation changed.
    loadedMarks.reserve(s->Sessions.size());
    for (const Value& c : s->Sessions) {
      loadedMarks.push_back(std::make_shared<ChangeMark>(loadMark));
      markTree(c, loadedMarks.back());
    }
    s->reindex();
    size_t count = devices.size();
    if (s->opts_.repairs.tidyDevices) devices = s->opts_.repairs.tidyDevices(std::move(devices));
    s->Devices = dropExpired(devices, nowMillis());
    if (s->Devices.size() != count) repaired = true;
  }
  for (const Value& conversation : s->Sessions) {
    if (s->normalise(conversation)) repaired = true;
  }
  if (loadMark->raised()) repaired = true;

  // A document this server wrote comes back as the same text; any other (written by hand
  // or by another writer) is written back in this writer's form. No feed has stamped the
  // records yet: each text the load checked, or the write-back wrote, stays current while
  // its conversation's load mark is low, until the feed takes over (releaseLoaded). The
  // first save then writes the unchanged conversations without encoding them again.
  if (!repaired) repaired = !s->keepLoaded(**found, loadedMarks);
  if (repaired) {
    s->savedAtStart_ = true;
    if (auto flushed = s->flushNow(); !flushed) return std::unexpected(flushed.error());
    s->keepWritten(std::move(loadedMarks));
  }
  // The load read the file part by part and let each part's pages go; a page it read
  // twice (one two parts share) may have come back.
  if (*found) (*found)->release((*found)->text());
  // Parsing and checking the document freed the parsers' buffers and the encodings: hand
  // that memory back rather than keep it for the whole run.
  platform::returnFreeMemory();
  return s;
}

namespace {

// Runs work on the caller and, for more than a few items, on up to seven threads of its own
// as well, and returns when every one has returned; each run of work takes items until none
// is left. The threads are dedicated rather than pooled: a caller that holds the
// application lock must never wait for pooled tasks that may be waiting for that lock.
void onFewThreads(size_t items, const std::function<void()>& work) {
  const size_t workers =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, items / 16 + 1});
  TaskGroup helpers;
  for (size_t w = 1; w < workers; ++w) (void)helpers.spawnDedicated(work);
  work();
  helpers.join();
}

// What checking one loaded conversation against its text in the file found.
struct Checked {
  bool same = false;  // the record encodes to exactly its text
  size_t pageBytes = 0;  // the length of the record written by stringify
  size_t encoded = 0;  // the bytes encoded
};

// Encodes each record and compares it with its text, on a few threads that each take the
// next one (onFewThreads), so that only a few conversations' encodings are held at once;
// release is called with each text once it was read. The workers only read the records,
// which nobody changes during the load. Stops early after a difference (the rest then stay
// unchecked).
template <typename Release>
std::vector<Checked> checkRecords(const Array& records, const std::vector<std::string_view>& texts,
                                  Release&& release) {
  std::vector<Checked> out(records.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> differs{false};
  auto work = [&] {
    for (size_t i = next++; i < records.size() && !differs; i = next++) {
      std::string text = stringifyState(records[i]);
      out[i] = Checked{text == texts[i], pageFormSize(text), text.size()};
      release(texts[i]);
      if (!out[i].same) differs = true;
    }
  };
  onFewThreads(records.size(), work);
  return out;
}

}  // namespace

bool Store::keepLoaded(const StateCandidate& found,
                       std::vector<std::shared_ptr<ChangeMark>>& loadedMarks) {
  const std::string_view text = found.text();
  const std::vector<std::string_view>& items = found.sessionTexts;
  // Nothing was repaired, so every item is a conversation record, in order.
  if (items.size() != Sessions.size()) return false;
  // The text must be the writer's frame around the items, with a comma between two.
  DocumentPieces frame = this->frame(seq_);
  if (!text.starts_with(frame.head)) return false;
  size_t at = frame.head.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      ++at;
    }
    if (items[i].data() != text.data() + at) return false;
    at += items[i].size();
  }
  if (text.substr(at) != frame.tail) return false;
  found.release(text.substr(0, frame.head.size()));
  found.release(text.substr(at));

  // Each conversation is encoded on its own and compared with its text, rather than the
  // whole document at once, so the encoding of the whole is never held.
  std::vector<Checked> checked =
      checkRecords(Sessions, items, [&found](std::string_view part) { found.release(part); });
  for (const Checked& c : checked) encodedBytes_ += c.encoded;
  for (const Checked& c : checked) {
    if (!c.same) return false;
  }
  // The texts are the file's own bytes: they are kept as views into the file, mapped,
  // rather than in the server's memory (held only when the file could not be mapped).
  for (size_t i = 0; i < Sessions.size(); ++i) {
    auto record = std::make_shared<RecordText>();
    if (found.file) {
      record->text = items[i];
      record->file = found.file;
    } else {
      record->held = std::string(items[i]);
      record->text = record->held;
    }
    record->pageBytes = checked[i].pageBytes;
    cache_.insert_or_assign(mapID(Sessions[i]), Cached{Sessions[i], std::nullopt, std::move(record),
                                                       std::move(loadedMarks[i])});
  }
  holdsLoaded_ = !Sessions.empty();
  return true;
}

void Store::keepWritten(std::vector<std::shared_ptr<ChangeMark>> loadedMarks) {
  if (loadedMarks.size() != Sessions.size()) {
    cache_.clear();
    return;
  }
  // The write-back's take cached a text for every conversation.
  for (size_t i = 0; i < Sessions.size(); ++i) {
    auto it = cache_.find(mapID(Sessions[i]));
    if (it != cache_.end() && it->second.record.sameObj(Sessions[i])) {
      it->second.loaded = std::move(loadedMarks[i]);
    }
  }
  holdsLoaded_ = !Sessions.empty();
}

// After a start nothing looks in progress: no conversation works, no approval is open, no
// turn is current, every non-empty queue waits for the user and no queued message is left
// half sent.
bool Store::normalise(const Value& c) {
  bool changed = false;
  // Sets the key unless it holds that value already, so that a record that needs no repair
  // is left untouched.
  auto put = [&changed](const Value& o, std::string_view key, Value v) {
    if (o.contains(key) && o.get(key) == v) return;
    o.set(key, std::move(v));
    changed = true;
  };
  if (opts_.repairs.archiveTrashed) opts_.repairs.archiveTrashed(c);
  if (opts_.repairs.recoverWorkProgress) opts_.repairs.recoverWorkProgress(c);

  Conversation conversation(c);
  std::vector<Value> queue = conversation.queue();
  if (!queue.empty()) {
    put(c, key::queuePaused, true);
    for (const Value& item : queue) {
      QueueEntry entry(item);
      if (entry.status() == QueueStatus::Dispatching) {
        entry.setStatus(QueueStatus::Failed);
        entry.setError(kQueueInterrupted);
        changed = true;
      }
    }
  }

  const PlanCard plan(conversation.plan());
  if (plan.exists() && plan.status() == PlanStatus::Starting) {
    plan.setStatus(truthy(plan.targetId()) ? PlanStatus::Failed : PlanStatus::Ready);
    plan.setError(kPlanInterrupted);
    changed = true;
  }

  put(c, key::status, enumText(ConversationStatus::Idle));
  put(c, key::approvals, Value::array());
  put(c, key::turnId, nullptr);
  return changed;
}

namespace {

// Takes the released lock again when it goes, also on an early return.
struct Relock {
  Locked& held;
  ~Relock() { held.lock(); }
};

// How many conversations one hold of encodeAhead looks at, whether it encodes them or not,
// so that a long list of unchanged ones is not walked in one hold either.
constexpr size_t kLookedAtPerHold = 4096;
// The bytes of cached text a save must move out of memory before it hands the freed
// memory back to the system: below this, the next saves reuse it.
constexpr size_t kTrimAfterBytes = 16 << 20;
// How long encodeAhead leaves the lock to others between two holds.
constexpr std::chrono::microseconds kBetweenHolds{100};

std::shared_ptr<RecordText> encodeRecord(const Value& record) {
  auto text = std::make_shared<RecordText>();
  text->held = stringifyState(record);
  text->text = text->held;
  text->pageBytes = pageFormSize(text->text);
  return text;
}

// Each value's text, encoded on a few worker threads that each take the next one. The
// workers only read the values, which nobody changes while the caller holds the
// application lock.
std::vector<std::shared_ptr<RecordText>> encodeRecords(const std::vector<Value>& records) {
  std::vector<std::shared_ptr<RecordText>> texts(records.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < records.size(); i = next++) texts[i] = encodeRecord(records[i]);
  };
  onFewThreads(records.size(), work);
  return texts;
}

constexpr std::string_view kComma = ",";

// The six-byte escape stringifyState writes for `<`, `>` or `&` at text[i] (a backslash),
// or 0 when text[i] begins another escape.
char escapedChar(std::string_view text, size_t i) {
  std::string_view rest = text.substr(i);
  if (rest.starts_with("\\u003c")) return '<';
  if (rest.starts_with("\\u003e")) return '>';
  if (rest.starts_with("\\u0026")) return '&';
  return 0;
}

}  // namespace

std::string pageForm(std::string_view stateText) {
  std::string out;
  out.reserve(stateText.size());
  appendPageForm(out, stateText);
  return out;
}

void appendPageForm(std::string& out, std::string_view stateText) {
  size_t run = 0;
  for (size_t i = stateText.find('\\'); i != std::string_view::npos; i = stateText.find('\\', i)) {
    if (char c = escapedChar(stateText, i); c != 0) {
      out.append(stateText, run, i - run);
      out.push_back(c);
      i += 6;
      run = i;
    } else {
      i += 2;  // an escape of its own (\\ included): its second byte starts nothing
    }
  }
  out.append(stateText, run, std::string_view::npos);
}

size_t pageFormSize(std::string_view stateText) {
  size_t size = stateText.size();
  for (size_t i = stateText.find('\\'); i != std::string_view::npos; i = stateText.find('\\', i)) {
    if (escapedChar(stateText, i) != 0) {
      size -= 5;
      i += 6;
    } else {
      i += 2;
    }
  }
  return size;
}

std::pair<std::string, std::string> encodeAround(const Object& doc, std::string_view key,
                                                 bool stateForm) {
  auto write = [stateForm](const Value& v) { return stateForm ? stringifyState(v) : stringify(v); };
  std::string before = "{";
  std::string after;
  std::string* out = &before;
  bool first = true;
  for (const auto& [k, value] : doc) {
    if (!first) out->push_back(',');
    first = false;
    *out += write(Value(k));
    out->push_back(':');
    if (k == key) {
      out = &after;
      continue;
    }
    *out += write(value);
  }
  out->push_back('}');
  return {std::move(before), std::move(after)};
}

std::vector<std::string_view> DocumentPieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(records.size() * 2 + 2);
  out.emplace_back(head);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.emplace_back(kComma);
    out.emplace_back(records[i]->text);
  }
  out.emplace_back(tail);
  return out;
}

// views(): the head, then each record with a comma before all but the first, then the tail;
// record k is at place 2k + 1.
void DocumentPieces::releasePages(size_t view) const {
  if (view % 2 == 1 && view / 2 < records.size()) records[view / 2]->releasePages();
}

void DocumentPieces::releasePagesFrom(size_t view) const {
  for (size_t k = view / 2; k < records.size(); ++k) records[k]->releasePages();
}

bool DocumentPieces::sourcesIntact() const {
  const platform::MappedFile* checked = nullptr;  // the texts of one file mostly come together
  for (const auto& r : records) {
    if (!r->file || r->file.get() == checked) continue;
    if (!r->file->intact()) return false;
    checked = r->file.get();
  }
  return true;
}

size_t DocumentPieces::size() const {
  size_t n = head.size() + tail.size() + (records.empty() ? 0 : records.size() - 1);
  for (const auto& r : records) n += r->text.size();
  return n;
}

// The document as the writer would give it whole (keys sorted by bytes at every level),
// framed around the conversation list's items: the pieces are written one after the other,
// so the whole text is never copied into one string.
DocumentPieces Store::frame(uint64_t seq) const {
  Object doc = Data.isObject() ? Data.asObject() : Object{};  // shallow: values are shared
  doc.insert_or_assign("sessions", Value());
  doc.insert_or_assign("devices", Value(Devices));
  doc.insert_or_assign(std::string(kSaveSequenceKey), Value(static_cast<double>(seq)));
  auto [before, after] = encodeAround(doc, "sessions", true);
  DocumentPieces pieces;
  pieces.head = std::move(before);
  pieces.head.push_back('[');
  pieces.tail = "]" + after;
  return pieces;
}

DocumentPieces Store::encodePieces() const {
  DocumentPieces pieces = frame(seq_);
  for (auto& text : encodeRecords(Sessions)) pieces.records.push_back(std::move(text));
  return pieces;
}

DocumentPieces Store::takePieces(Locked& lock) {
  checkHeld(lock);
  return takePieces(seq_);
}

std::vector<SharedRecordText> Store::recordTexts(Locked& lock) {
  checkHeld(lock);
  return std::move(takePieces(seq_).records);
}

bool Store::Cached::current(const Value& c, const std::optional<uint64_t>& now) const {
  if (!record.sameObj(c)) return false;
  if (loaded) return !loaded->raised();
  return now && stamp == now;
}

std::vector<Value> Store::releaseLoaded(Locked& lock) {
  checkHeld(lock);
  std::vector<Value> unchanged;
  if (!holdsLoaded_) return unchanged;
  holdsLoaded_ = false;
  for (auto& [address, entry] : cache_) {
    if (!entry.loaded) continue;
    if (!entry.loaded->raised()) unchanged.push_back(entry.record);
    // The values hold their marks weakly: with this last reference gone they carry none.
    entry.loaded.reset();
  }
  return unchanged;
}

void Store::stampLoaded(Locked& lock, const std::vector<Value>& unchanged) {
  checkHeld(lock);
  if (!recordStamp) return;
  for (const Value& c : unchanged) {
    auto it = cache_.find(mapID(c));
    if (it != cache_.end() && it->second.record.sameObj(c)) it->second.stamp = recordStamp(c);
  }
}

// A conversation whose stamp equals the one its cached text was encoded at is unchanged
// since: its text is shared. The others are encoded now, with the lock held, since they
// read the shared records; the cache then holds what this document holds.
void Store::dropChangedTexts() {
  std::unordered_map<const platform::MappedFile*, bool> intact;
  std::erase_if(cache_, [&](const auto& item) {
    const std::shared_ptr<const platform::MappedFile>& file = item.second.text->file;
    if (!file) return false;
    auto [it, fresh] = intact.try_emplace(file.get(), true);
    if (fresh) it->second = file->intact();
    return !it->second;
  });
}

DocumentPieces Store::takePieces(uint64_t seq) {
  dropChangedTexts();
  const auto began = std::chrono::steady_clock::now();
  DocumentPieces pieces = frame(seq);
  pieces.records.resize(Sessions.size());
  std::vector<std::optional<uint64_t>> stamps(Sessions.size());
  std::vector<Value> stale;
  std::vector<size_t> where;
  std::vector<std::shared_ptr<ChangeMark>> loaded(Sessions.size());
  for (size_t i = 0; i < Sessions.size(); ++i) {
    const Value& c = Sessions[i];
    if (recordStamp) stamps[i] = recordStamp(c);
    auto it = cache_.find(mapID(c));
    if (it != cache_.end() && it->second.current(c, stamps[i])) {
      pieces.records[i] = it->second.text;
      loaded[i] = it->second.loaded;
    } else {
      stale.push_back(c);
      where.push_back(i);
    }
  }
  std::vector<std::shared_ptr<RecordText>> fresh = encodeRecords(stale);
  for (size_t k = 0; k < fresh.size(); ++k) {
    encodedBytes_ += fresh[k]->text.size();
    pieces.records[where[k]] = std::move(fresh[k]);
  }
  if (encodedInHold) encodedInHold(fresh.size(), std::chrono::steady_clock::now() - began);
  std::unordered_map<std::uintptr_t, Cached> kept;
  kept.reserve(Sessions.size());
  for (size_t i = 0; i < Sessions.size(); ++i) {
    kept.insert_or_assign(mapID(Sessions[i]),
                          Cached{Sessions[i], stamps[i], pieces.records[i], std::move(loaded[i])});
  }
  cache_ = std::move(kept);
  return pieces;
}

// The conversations are visited in list order from where the last hold stopped; one that
// moved meanwhile may be missed or visited twice, which costs only time: the save's own
// take encodes whatever has no current text, and a text kept here is used only while the
// conversation's stamp still equals the one it was encoded at.
void Store::encodeAhead(Locked& lock) {
  size_t next = 0;
  while (recordStamp && next < Sessions.size()) {
    const auto began = std::chrono::steady_clock::now();  // the lock is held from here
    size_t bytes = 0;
    size_t encoded = 0;
    for (size_t looked = 0;
         next < Sessions.size() && bytes < opts_.encodeBudget && looked < kLookedAtPerHold;
         ++next, ++looked) {
      const Value& c = Sessions[next];
      std::optional<uint64_t> stamp = recordStamp(c);
      auto it = cache_.find(mapID(c));
      if (it != cache_.end() && it->second.current(c, stamp)) continue;
      // Changed since the feed last compared it: the save's take encodes it.
      if (!stamp) continue;
      std::shared_ptr<RecordText> text = encodeRecord(c);
      bytes += text->text.size();
      ++encoded;
      encodedBytes_ += text->text.size();
      cache_.insert_or_assign(mapID(c), Cached{c, stamp, std::move(text), nullptr});
    }
    if (encodedInHold && encoded > 0) {
      encodedInHold(encoded, std::chrono::steady_clock::now() - began);
    }
    // After the last hold that encoded, too: the save's take begins a hold of its own.
    if (next >= Sessions.size() && encoded == 0) break;
    lock.unlock();
    Relock relock{lock};
    // A thread woken by the release needs a moment to take the lock; re-taking it at once
    // would win it back nearly every time (the mutex is not fair) and starve that thread.
    std::this_thread::sleep_for(kBetweenHolds);
  }
}

// The server never rewrites state.json in place (each save renames a new copy over it),
// so a mapping of the file keeps the bytes a text views for as long as it is mapped.
std::shared_ptr<const platform::MappedFile> Store::mapSaved(const DocumentPieces& pieces) const {
  std::shared_ptr<const platform::MappedFile> file =
      platform::MappedFile::Open(persist_->path(), pieces.size());
  if (!file) return nullptr;
  // The file is this save's copy when its head (which holds the save sequence, new with
  // every save) and its tail are: another save's copy renamed over it since differs there.
  std::string_view bytes = file->bytes();
  bool ours = bytes.starts_with(pieces.head) && bytes.ends_with(pieces.tail);
  file->release(bytes.substr(0, pieces.head.size()));
  file->release(bytes.substr(bytes.size() - pieces.tail.size()));
  return ours ? file : nullptr;
}

std::vector<SharedRecordText> Store::adopt(
    const DocumentPieces& pieces, const std::shared_ptr<const platform::MappedFile>& file) {
  // Each record's text in the file: the head, then the records with a comma between two.
  std::unordered_map<const RecordText*, SharedRecordText> mapped;
  mapped.reserve(pieces.records.size());
  size_t at = pieces.head.size();
  for (const SharedRecordText& r : pieces.records) {
    if (r->file != file) {
      auto text = std::make_shared<RecordText>();
      text->text = file->bytes().substr(at, r->text.size());
      text->pageBytes = r->pageBytes;
      text->file = file;
      mapped.try_emplace(r.get(), std::move(text));
    }
    at += r->text.size() + 1;
  }
  std::vector<SharedRecordText> replaced;
  for (auto& [address, entry] : cache_) {
    auto it = mapped.find(entry.text.get());
    if (it == mapped.end()) continue;
    replaced.push_back(std::exchange(entry.text, it->second));
  }
  return replaced;
}

namespace {

// Saves the pieces. Each text's pages go as soon as it is written, so that a save does not
// bring the whole mapped file into memory; those of a save that stopped part way go once it
// has stopped.
Result<> saveReleasing(StateFile& file, const DocumentPieces& pieces, uint64_t seq) {
  size_t read = 0;  // the pieces before this place were written and gave back their pages
  Result<> saved = file.save(pieces.views(), seq, [&pieces, &read](size_t i) {
    pieces.releasePages(i);
    read = i + 1;
  });
  pieces.releasePagesFrom(read);
  return saved;
}

// Bytes of text the texts hold in memory.
size_t heldBytes(const std::vector<SharedRecordText>& texts) {
  size_t n = 0;
  for (const SharedRecordText& t : texts) n += t->held.size();
  return n;
}

}  // namespace

size_t Store::heldTextBytes() const {
  size_t n = 0;
  for (const auto& [address, entry] : cache_) n += entry.text->held.size();
  return n;
}

std::string Store::encode() const {
  DocumentPieces pieces = encodePieces();
  std::string text;
  text.reserve(pieces.size());
  for (std::string_view p : pieces.views()) text += p;
  return text;
}

Store::Written Store::write(const DocumentPieces& pieces, uint64_t seq) const {
  Written w;
  w.saved = saveReleasing(*persist_, pieces, seq);
  if (!w.saved) return w;
  w.sourcesChanged = !pieces.sourcesIntact();
  if (!w.sourcesChanged) w.file = mapSaved(pieces);
  return w;
}

Result<> Store::flushNow() {
  dirty_ = false;
  flushTimer_.stop();
  uint64_t seq = ++seq_;
  DocumentPieces pieces = takePieces(seq);
  Written w = write(pieces, seq);
  if (w.file) adopt(pieces, w.file);
  return w.saved;
}

Result<> Store::Flush(Locked& lock) {
  checkHeld(lock);
  encodeAhead(lock);
  dirty_ = false;
  flushTimer_.stop();
  // Taking the pieces reads the shared records, so it runs with the lock; writing, syncing
  // and renaming the copy do not, and the application is not held up by the disk. A save
  // taken later carries a higher sequence number, so an earlier one that reaches the
  // rename after it is dropped (StateFile::save).
  uint64_t seq = ++seq_;
  DocumentPieces pieces = takePieces(seq);
  Written w;
  {
    lock.unlock();
    Relock relock{lock};
    w = write(pieces, seq);
  }
  // Another program wrote into a state file this save copied texts from while it ran: the
  // copy may hold its bytes. The next save encodes those conversations again.
  if (w.sourcesChanged) flushSoon(lock);
  if (!w.file) return w.saved;
  // The texts just written are in the file now: the cache views them there. The memory
  // that held them (and the mapping of an older file) is let go without the lock.
  std::vector<SharedRecordText> replaced = adopt(pieces, w.file);
  lock.unlock();
  Relock relock{lock};
  const size_t freed = heldBytes(replaced);
  replaced.clear();
  pieces = DocumentPieces{};
  if (freed >= kTrimAfterBytes) platform::returnFreeMemory();
  return w.saved;
}

void Store::flushSoon(Locked& lock) {
  checkHeld(lock);
  if (dirty_) return;
  dirty_ = true;
  flushTimer_.reset(opts_.saveDelay, [this](uint64_t token) {
    Locked held = opts_.lock();
    if (!flushTimer_.current(token) || !dirty_) return;
    encodeAhead(held);
    // A Flush that ran while the lock was released saved everything and ended this save.
    if (!dirty_) return;
    dirty_ = false;
    // Taking the pieces reads the shared records, so it needs the lock; the disk work
    // (write, sync, rename) does not, and the application is not held up by it. The
    // sequence number keeps a newer Flush from being overtaken by this older document.
    uint64_t seq = ++seq_;
    auto pieces = std::make_shared<DocumentPieces>(takePieces(seq));
    held.unlock();
    // The state file logs its own failures. Once the server is stopping no task starts, and
    // the disk work runs here. The texts this save wrote stay in memory rather than being
    // pointed at the new file: that needs the lock, which the server's stop holds while it
    // waits for this work (Close). A text another program changed in the file under this
    // save is dropped by the next one (dropChangedTexts), which encodes it again.
    auto write = [this, pieces, seq] { (void)saveReleasing(*persist_, *pieces, seq); };
    if (!writers_.spawnDedicated(write)) write();
  });
}

void Store::Close() {
  flushTimer_.stop();
  writers_.join();
  persist_->close();
}

namespace {

// The record's id text; null when it has none.
const std::string* idText(const Value& record) {
  if (!record.isObject()) return nullptr;
  const Object& o = record.asObject();
  auto it = o.find("id");
  return it != o.end() && it->second.isString() ? &it->second.asString() : nullptr;
}

}  // namespace

void Store::reindex() const {
  ids_.clear();
  ids_.reserve(Sessions.size());
  // The first record of an id wins, as in a walk from the front.
  for (size_t i = 0; i < Sessions.size(); ++i) {
    if (const std::string* id = idText(Sessions[i])) ids_.try_emplace(*id, i);
  }
}

void Store::indexLast() {
  if (Sessions.empty()) return;
  const std::string* id = idText(Sessions.back());
  if (id == nullptr) return;
  auto [entry, fresh] = ids_.try_emplace(*id, Sessions.size() - 1);
  if (fresh) return;
  // An earlier record of the same id still in its place stays the one found; a hint left
  // by a record that went points to the new one.
  const std::string* before =
      entry->second < Sessions.size() - 1 ? idText(Sessions[entry->second]) : nullptr;
  if (before == nullptr || *before != *id) entry->second = Sessions.size() - 1;
}

Value Store::find(std::string_view id) const {
  if (auto hint = ids_.find(id); hint != ids_.end() && hint->second < Sessions.size()) {
    const Value& c = Sessions[hint->second];
    if (const std::string* at = idText(c); at != nullptr && *at == id) return c;
  }
  // The list changed behind the index, or the id is not in it: a walk tells which. An id
  // that is missing costs the walk it always cost; a record found means the index is
  // stale, and it is built again once for the lookups that follow.
  ++walks_;
  for (const Value& c : Sessions) {
    if (const std::string* at = idText(c); at != nullptr && *at == id) {
      reindex();
      return c;
    }
  }
  return {};
}

Result<Value> Store::Session(std::string_view id) const {
  Value c = find(id);
  if (c.isNull()) return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  return c;
}

Value Store::Create(Locked& lock, const Value& input) {
  Value record = Add(lock, input);
  (void)Flush(lock);  // not reported to the caller; the state file logs it
  return record;
}

Value Store::Add(Locked& lock, const Value& input) {
  checkHeld(lock);
  std::string now = nowISO();
  Value record = merged(Value::object({
                            {key::id, uuid()},
                            {key::title, kNewConversationTitle},
                            {key::messages, Value::array()},
                            {key::approvals, Value::array()},
                            {key::status, enumText(ConversationStatus::Idle)},
                            {key::createdAt, now},
                            {key::updatedAt, now},
                            {key::kind, enumText(ConversationKind::Conversation)},
                        }),
                        input);

  const std::string& parentId = Conversation(record).parentId();
  if (!parentId.empty()) {
    if (Value parent = find(parentId); parent.isObject()) {
      for (std::string_view k :
           {key::deletedAt, key::trashBatch, key::archivedAt, key::archiveBatch}) {
        if (Value v = parent.get(k); truthy(v)) record.set(k, v);
      }
    }
  }
  Sessions.push_back(record);
  indexLast();
  return record;
}

Value Store::Message(Locked& lock, const Value& conversation, const Value& message) {
  Value stored;
  const std::string& id = brevant::Message(message).id();
  if (!id.empty()) stored = messageByID(conversation, id);
  if (stored.isObject()) {
    assign(stored, message);  // the object keeps its identity, so the feed resends it
  } else {
    // Built whole with the message's own members, so that none of them lands in the
    // overflow a key added to a built object goes to.
    stored = merged(Value::object({{key::id, uuid()}, {key::at, nowISO()}}), message);
    Conversation(conversation).ensureMessages().push(stored);
  }
  Conversation(conversation).touch(nowISO());
  flushSoon(lock);
  return stored;
}

Value Store::Snapshot() const { return Value::object({{"sessions", Value(Sessions)}}); }

}  // namespace brevant
