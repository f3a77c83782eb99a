#include "server/core/store.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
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

}  // namespace

Array dropExpired(const Array& devices, int64_t nowMs) {
  Array kept;
  kept.reserve(devices.size());
  for (const Value& d : devices) {
    if (num(d, "expires") > static_cast<double>(nowMs)) kept.push_back(d);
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
  if (*found) {
    // read() accepts only valid documents: an object, version 1, two lists.
    Value doc = (*found)->doc;
    s->Sessions = objectItems(doc.get("sessions"));
    Array devices = objectItems(doc.get("devices"));
    // The save sequence belongs to the file, not to the settings: it continues from here.
    s->seq_ = saveSequence(doc).value_or(0);
    doc.erase("sessions");
    doc.erase("devices");
    doc.erase(kSaveSequenceKey);
    s->Data = doc;
    if (s->opts_.repairs.tidyDevices) devices = s->opts_.repairs.tidyDevices(std::move(devices));
    s->Devices = dropExpired(devices, nowMillis());
  }
  for (const Value& conversation : s->Sessions) s->normalise(conversation);

  if (auto flushed = s->flushNow(); !flushed) return std::unexpected(flushed.error());
  return s;
}

// After a start nothing looks in progress: no conversation works, no approval is open, no
// turn is current, every non-empty queue waits for the user and no queued message is left
// half sent.
void Store::normalise(const Value& c) {
  if (opts_.repairs.archiveTrashed) opts_.repairs.archiveTrashed(c);
  if (opts_.repairs.recoverWorkProgress) opts_.repairs.recoverWorkProgress(c);

  Array queue = objectItems(c.get("queue"));
  if (!queue.empty()) {
    c.set("queuePaused", true);
    for (const Value& item : queue) {
      if (str(item, "status") == "dispatching") {
        item.set("status", "failed");
        item.set("error", kQueueInterrupted);
      }
    }
  }

  Value plan = c.get("plan");
  if (plan.isObject() && str(plan, "status") == "starting") {
    plan.set("status", truthy(plan.get("targetId")) ? "failed" : "ready");
    plan.set("error", kPlanInterrupted);
  }

  c.set("status", "idle");
  c.set("approvals", Value::array());
  c.set("turnId", nullptr);
}

namespace {

// Each conversation's text, encoded on a few worker threads that each take the next record.
// The workers only read the records, which nobody changes while the caller holds the
// application lock. A save of a large store is bound by the JSON writer, and the lock is
// held while it runs.
std::vector<std::string> encodeRecords(const Array& records) {
  std::vector<std::string> texts(records.size());
  size_t workers = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, records.size() / 16 + 1});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < records.size(); i = next++) texts[i] = stringifyState(records[i]);
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return texts;
}

}  // namespace

// The document as the writer would give it whole (keys sorted by bytes at every level), in
// pieces: the text up to the sessions list, one piece per conversation (with the comma or
// the closing bracket after it), and the rest. The pieces are written one after the other,
// so the whole text is never copied into one string.
std::vector<std::string> Store::encodePieces() const { return encodePieces(seq_); }

std::vector<std::string> Store::encodePieces(uint64_t seq) const {
  Object doc = Data.isObject() ? Data.asObject() : Object{};  // shallow: values are shared
  doc.insert_or_assign("sessions", Value());
  doc.insert_or_assign("devices", Value(Devices));
  doc.insert_or_assign(std::string(kSaveSequenceKey), Value(static_cast<double>(seq)));
  std::vector<std::string> conversations = encodeRecords(Sessions);

  std::vector<std::string> pieces;
  pieces.reserve(conversations.size() + 2);
  std::string head = "{";
  bool first = true;
  for (const auto& [key, value] : doc) {
    if (!first) head.push_back(',');
    first = false;
    head += stringifyState(Value(key));
    head.push_back(':');
    if (key != "sessions") {
      head += stringifyState(value);
      continue;
    }
    head.push_back('[');
    if (conversations.empty()) {
      head.push_back(']');
      continue;
    }
    pieces.push_back(std::move(head));
    head.clear();
    for (size_t i = 0; i < conversations.size(); ++i) {
      conversations[i].push_back(i + 1 < conversations.size() ? ',' : ']');
      pieces.push_back(std::move(conversations[i]));
    }
  }
  head.push_back('}');
  pieces.push_back(std::move(head));
  return pieces;
}

std::string Store::encode() const {
  std::vector<std::string> pieces = encodePieces();
  size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  std::string text;
  text.reserve(size);
  for (const auto& p : pieces) text += p;
  return text;
}

Result<> Store::flushNow() {
  dirty_ = false;
  flushTimer_.stop();
  uint64_t seq = ++seq_;
  return persist_->save(encodePieces(seq), seq);
}

Result<> Store::Flush(Locked& lock) {
  checkHeld(lock);
  dirty_ = false;
  flushTimer_.stop();
  // Encoding reads the shared records, so it runs with the lock; writing, syncing and
  // renaming the copy do not, and the application is not held up by the disk. A save
  // encoded later carries a higher sequence number, so an earlier one that reaches the
  // rename after it is dropped (StateFile::save).
  uint64_t seq = ++seq_;
  std::vector<std::string> pieces = encodePieces(seq);
  lock.unlock();
  struct Relock {
    Locked& held;
    ~Relock() { held.lock(); }
  } relock{lock};
  return persist_->save(pieces, seq);
}

void Store::flushSoon(Locked& lock) {
  checkHeld(lock);
  if (dirty_) return;
  dirty_ = true;
  flushTimer_.reset(opts_.saveDelay, [this](uint64_t token) {
    Locked held = opts_.lock();
    if (!flushTimer_.current(token) || !dirty_) return;
    dirty_ = false;
    // Encoding reads the shared records, so it needs the lock; the disk work (write, sync,
    // rename) does not, and the application is not held up by it. The sequence number
    // keeps a newer Flush from being overtaken by this older document.
    uint64_t seq = ++seq_;
    std::vector<std::string> pieces = encodePieces(seq);
    held.unlock();
    (void)persist_->save(pieces, seq);  // the state file logs its own failures
  });
}

void Store::Close() {
  flushTimer_.stop();
  persist_->close();
}

Value Store::find(std::string_view id) const {
  for (const Value& c : Sessions) {
    const Value v = c.get("id");
    if (v.isString() && v.asString() == id) return c;
  }
  return {};
}

Result<Value> Store::Session(std::string_view id) const {
  Value c = find(id);
  if (c.isNull()) return failStatus(404, std::string(kConversationMissing));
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
  Value record = Value::object({
      {"id", uuid()},
      {"title", kNewConversationTitle},
      {"messages", Value::array()},
      {"approvals", Value::array()},
      {"status", "idle"},
      {"createdAt", now},
      {"updatedAt", now},
      {"kind", "conversation"},
  });
  assign(record, input);

  const std::string& parentId = str(record, "parentId");
  if (!parentId.empty()) {
    if (Value parent = find(parentId); parent.isObject()) {
      for (std::string_view key : {"deletedAt", "trashBatch", "archivedAt", "archiveBatch"}) {
        if (Value v = parent.get(key); truthy(v)) record.set(key, v);
      }
    }
  }
  Sessions.push_back(record);
  return record;
}

Value Store::Message(Locked& lock, const Value& conversation, const Value& message) {
  Value stored;
  const std::string& id = str(message, "id");
  if (!id.empty()) stored = messageByID(conversation, id);
  if (stored.isObject()) {
    assign(stored, message);  // the object keeps its identity, so the feed resends it
  } else {
    stored = Value::object({{"id", uuid()}, {"at", nowISO()}});
    assign(stored, message);
    Value list = conversation.get("messages");
    if (!list.isArray()) {
      list = Value::array();
      conversation.set("messages", list);
    }
    list.push(stored);
  }
  conversation.set("updatedAt", nowISO());
  flushSoon(lock);
  return stored;
}

Value Store::Snapshot() const { return Value::object({{"sessions", Value(Sessions)}}); }

}  // namespace brevant
