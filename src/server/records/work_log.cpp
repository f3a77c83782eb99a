#include "server/records/work_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/core/feed.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"
#include "server/records/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kRecordsFile = "records.jsonl";
constexpr std::string_view kNextSuffix = ".next";
// Reading records.jsonl: chunks of 1 MiB; a line longer than 64 MiB is skipped.
constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kLineLimit = 64u << 20;
constexpr int64_t kSummaryLimit = 1000;
constexpr int64_t kErrorLimit = 200;

std::unexpected<Problem> entryMissing() {
  return fail(ErrorKind::NotFound, std::string(kWorkLogEntryMissing));
}

// Builds the facts of an entry when its summary is written, not when it is queued.
using FactsBuilder = std::function<std::optional<WorkFacts>()>;

FactsBuilder factsOf(const Value& conversation, const std::string& day) {
  return [conversation, day] { return buildEntry(conversation, day); };
}

class FileWorkLog final : public WorkLog {
 public:
  FileWorkLog(App& app, std::string folder, WorkLogOptions options)
      : app_(app),
        folder_(std::move(folder)),
        file_(joinPath(folder_, kRecordsFile)),
        opts_(std::move(options)) {}

  ~FileWorkLog() override {
    // The worker takes the application lock to store an answer; this runs without it.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    {
      std::lock_guard held(writeMu_);
      writerStop_ = true;
    }
    writeCv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void start() {
    writer_ = std::thread([this] { writeLoop(); });
    worker_ = std::jthread([this](std::stop_token stop) { summaryLoop(stop); });
  }

  // Reads records.jsonl back, line by line. A line that is no JSON object is skipped; so is
  // a line longer than the limit, which is never held whole.
  void load() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    UniqueFd owned(fd);
    std::string chunk(kReadChunk, '\0');
    std::string line;
    bool skipping = false;
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view rest(chunk.data(), static_cast<size_t>(n));
      while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view piece = rest.substr(0, end);
        if (!skipping) {
          if (line.size() + piece.size() > kLineLimit) {
            std::string().swap(line);
            skipping = true;
          } else {
            line.append(piece);
          }
        }
        if (end == std::string_view::npos) break;
        if (!skipping) fileLine(line);
        line.clear();
        skipping = false;
        rest.remove_prefix(end + 1);
      }
    }
    if (!skipping && !line.empty()) fileLine(line);
  }

  bool Observe(Locked& lock, const Array& conversations) override {
    return Observe(lock, conversations, Changes::everything());
  }

  bool Observe(Locked& lock, const Array& conversations, const Changes& changes) override {
    ++pass_;
    std::string now;
    std::vector<std::pair<std::string, std::string>> ended;  // (conversation id, day)
    std::set<std::pair<std::string, std::string>> noted;
    // A run ends only by a change of its own conversation's record, so the conversations the
    // change did not touch have nothing newly ended.
    auto look = [&](const Value& c) {
      const Conversation conversation(c);
      if (!conversation.exists() || conversation.isAgent()) return;
      Value runs = conversation.workRunList();
      if (!runs.isArray()) return;
      const Array& list = runs.asArray();
      // The runs up to the first one not yet logged were all seen logged: a change hook
      // with nothing newly ended looks only at the runs after them. The cache holds the
      // records it names, so their identities cannot be reused meanwhile.
      Seen& seen = seen_[c.id()];
      size_t from = 0;
      if (seen.runs.sameObj(runs) && seen.logged <= list.size() &&
          (seen.logged == 0 || list[seen.logged - 1].sameObj(seen.lastLogged))) {
        from = seen.logged;
      }
      size_t logged = from;
      bool prefix = true;
      for (size_t i = from; i < list.size(); ++i) {
        const WorkRun run(list[i]);
        if (run.exists() && run.ended() && !run.logged()) {
          if (now.empty()) now = nowISO();
          run.setLoggedAt(now);
          auto key = std::make_pair(conversation.id(), localDay(run.endedAtText()));
          if (noted.insert(key).second) ended.push_back(std::move(key));
        }
        if (prefix && (!run.exists() || run.logged())) {
          logged = i + 1;
        } else {
          prefix = false;
        }
      }
      seen.conversation = c;
      seen.runs = runs;
      seen.logged = logged;
      seen.lastLogged = logged > 0 ? list[logged - 1] : Value();
      seen.pass = pass_;
    };
    if (changes.all()) {
      for (const Value& c : conversations) look(c);
      // Only a pass over every conversation tells which ones are gone.
      std::erase_if(seen_, [this](const auto& item) { return item.second.pass != pass_; });
    } else {
      const std::vector<Value> named = changes.named();
      for (const Value& c : named) look(c);
    }
    if (ended.empty()) return false;

    std::map<std::string, Value, std::less<>> byId;  // the last record of each id wins
    for (const Value& c : conversations) {
      if (c.isObject()) byId.insert_or_assign(Conversation(c).id(), c);
    }
    std::set<std::string> days;
    for (const auto& [conversationId, day] : ended) {
      auto c = byId.find(conversationId);
      if (c == byId.end()) continue;
      auto facts = buildEntry(c->second, day);
      if (!facts) continue;
      const std::string& id = str(facts->stored, "id");
      // The new record: the old one's keys, the facts over them, then the summary's own
      // keys carried over. Built as a plain map and wrapped once.
      Value old;
      if (auto it = entries_.find(id); it != entries_.end()) old = it->second;
      Object fields = old.isObject() ? old.asObject() : Object{};
      fields.try_emplace("shared", false);
      for (const auto& [key, value] : facts->stored.asObject()) fields.insert_or_assign(key, value);
      Value oldSummary = old.get("summary");
      Value oldEdited = old.get("summaryEdited");
      Value oldFor = old.get("summaryFor");
      fields.insert_or_assign("summary", truthy(oldSummary) ? oldSummary : Value(""));
      fields.insert_or_assign("summaryEdited", oldEdited.isBool() ? oldEdited : Value(false));
      fields.insert_or_assign("summaryFor", truthy(oldFor) ? oldFor : Value(nullptr));
      Value entry(std::move(fields));
      entries_.insert_or_assign(id, entry);
      listValid_ = false;
      days.insert(day);
      if (!boolean(old, "summaryEdited")) schedule(lock, id, factsOf(c->second, day), opts_.delay);
    }
    save(lock, days);
    return true;
  }

  void Close(Locked&) override {
    closed_ = true;
    timers_.clear();
    due_.clear();
    if (wake_ != 0) app_.timers().cancel(wake_);
    wake_ = 0;
    // Ends a summary run under way (its child is killed) and the worker with it.
    worker_.request_stop();
    flushWrites();
  }

  Array List(Locked&) override {
    // Kept sorted until an entry is added or replaced: edits never change `endedAt`.
    if (!listValid_) {
      listCache_.clear();
      listCache_.reserve(entries_.size());
      for (const auto& [id, entry] : entries_) listCache_.push_back(entry);
      // entries_ is ordered by id, so a stable sort leaves equal end times in id order.
      std::stable_sort(listCache_.begin(), listCache_.end(), [](const Value& a, const Value& b) {
        return str(a, "endedAt") > str(b, "endedAt");
      });
      listValid_ = true;
    }
    return listCache_;
  }

  std::string_view EncodedEntry(Locked&, const Value& entry) override {
    auto it = lines_.find(entry.id());
    if (it == lines_.end() || it->second.mark->raised() || entry.mark() != it->second.mark) {
      return {};
    }
    std::string_view line = it->second.line;
    line.remove_suffix(1);  // the line end
    return line;
  }

  const std::string& Folder() const override { return folder_; }

  Result<Value> Edit(Locked& lock, const std::string& id, const std::string& summary) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return entryMissing();
    cancelTimer(id);
    const Value& entry = it->second;
    // Masked before the cut, so that a cut inside a secret cannot leave its start unmasked.
    entry.set("summary", jsSlice(maskSecrets(summary), 0, kSummaryLimit));
    entry.set("summaryEdited", true);
    entry.set("summaryError", nullptr);
    save(lock, {str(entry, "day")});
    return entry.clone();
  }

  Result<Value> Rewrite(Locked& lock, const std::string& id, const Value& conversation) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return entryMissing();
    const Value& entry = it->second;
    entry.set("summaryEdited", false);
    entry.set("summaryFor", nullptr);
    schedule(lock, id, factsOf(conversation, str(entry, "day")), Duration::zero());
    return entry.clone();
  }

  Result<Value> TeamShare(Locked& lock, const std::string& id, bool on) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return entryMissing();
    const Value& entry = it->second;
    if (on) {
      entry.erase("teamOff");
    } else {
      entry.set("teamOff", true);
    }
    save(lock, {str(entry, "day")});
    return entry.clone();
  }

 private:
  struct Pending {
    uint64_t token = 0;
    FactsBuilder facts;
  };
  struct Job {
    std::string id;
    FactsBuilder facts;
  };
  // An entry's line of records.jsonl, valid while the entry's mark is not raised. Holding
  // the entry keeps its identity from being reused.
  struct Encoded {
    Value entry;
    std::shared_ptr<ChangeMark> mark;
    std::string line;
  };
  // What Observe last saw of a conversation: its runs list, how many leading runs were
  // logged, and the last of those.
  struct Seen {
    Value conversation;
    Value runs;
    size_t logged = 0;
    Value lastLogged;
    uint64_t pass = 0;
  };

  void fileLine(const std::string& line) {
    auto parsed = parse(line);
    if (!parsed || !parsed->isObject()) return;
    entries_.insert_or_assign(str(*parsed, "id"), *parsed);
    listValid_ = false;
  }

  // The entries' summary timers share one timer of the application's queue, armed for the
  // earliest deadline, so a log with thousands of pending summaries keeps that queue short.
  // A stopped or re-armed entry leaves its old deadline behind; it is skipped when due.
  void cancelTimer(const std::string& id) { timers_.erase(id); }

  // (Re)arms the entry's summary timer.
  void schedule(Locked&, const std::string& id, FactsBuilder facts, Duration delay) {
    if (closed_) return;
    uint64_t token = ++nextToken_;
    Deadline due = std::chrono::steady_clock::now() + delay;
    timers_.insert_or_assign(id, Pending{token, std::move(facts)});
    due_.emplace(due, std::make_pair(id, token));
    arm();
  }

  void arm() {
    if (due_.empty()) return;
    Deadline earliest = due_.begin()->first;
    if (wake_ != 0 && wakeAt_ <= earliest) return;
    if (wake_ != 0) app_.timers().cancel(wake_);
    wakeAt_ = earliest;
    auto wait = std::max(Duration::zero(), earliest - std::chrono::steady_clock::now());
    const uint64_t generation = ++wakeGeneration_;
    wake_ = app_.timers().after(wait, [this, generation] { fired(generation); });
  }

  // Due entries only queue themselves: the worker writes the summaries in deadline order,
  // so the timer thread never waits for an agent.
  void fired(uint64_t generation) {
    Locked lock = app_.lock();
    // A timer cancelled while it was already firing must not forget the newer one.
    if (generation == wakeGeneration_) wake_ = 0;
    if (closed_) return;
    Deadline now = std::chrono::steady_clock::now();
    bool queuedAny = false;
    while (!due_.empty() && due_.begin()->first <= now) {
      auto [id, token] = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      auto it = timers_.find(id);
      if (it == timers_.end() || it->second.token != token) continue;
      FactsBuilder facts = std::move(it->second.facts);
      timers_.erase(it);
      {
        std::lock_guard queued(queueMu_);
        queue_.push_back(Job{id, std::move(facts)});
      }
      queuedAny = true;
    }
    arm();
    if (queuedAny) queueCv_.notify_one();
  }

  void summaryLoop(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock queued(queueMu_);
        if (!queueCv_.wait(queued, stop, [this] { return !queue_.empty(); })) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Locked lock = app_.lock();
      if (closed_) return;
      writeSummary(lock, job.id, job.facts(), stop);
    }
  }

  void writeSummary(Locked& lock, const std::string& id, const std::optional<WorkFacts>& facts,
                    const std::stop_token& stop) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !facts) return;
    Value entry = it->second;
    if (boolean(entry, "summaryEdited")) return;
    // The summary already covers the latest run.
    if (facts->stored.get("lastRunId") == entry.get("summaryFor") && has(entry, "summary")) return;
    std::string prompt = summaryPrompt(*facts);
    Result<std::string> answer = app_.unlocked(lock, [&]() -> Result<std::string> {
      if (!opts_.summarize) return fail(std::string(kNotAvailable));
      return opts_.summarize(prompt, stop);
    });
    // Closed meanwhile: the run was ended and nothing is stored.
    if (closed_ || stop.stop_requested()) return;
    // A rebuild replaced the entry (and armed its own timer) or the user wrote the summary.
    auto now = entries_.find(id);
    if (now == entries_.end() || !now->second.sameObj(entry) || boolean(entry, "summaryEdited")) {
      return;
    }
    std::string summary;
    if (answer) {
      summary = cleanSummary(*answer);
      if (summary.empty()) answer = fail(std::string(kEmptySummary));
    }
    if (!answer) {
      entry.set("summaryError", jsSlice(answer.error().Message, 0, kErrorLimit));
    } else {
      entry.set("summary", summary);
      entry.set("summaryFor", facts->stored.get("lastRunId"));
      entry.set("summaryAt", nowISO());
      entry.set("summaryError", nullptr);
    }
    save(lock, {str(entry, "day")});
  }

  // Encodes the log and the reports of the days under the lock and hands them to the
  // writer; then tells the pages and team sharing.
  void save(Locked& lock, const std::set<std::string>& days) {
    Array list = List(lock);
    std::string records;
    records.reserve(encodedSize_);
    // Each entry's line is kept with a change mark of its own: only entries changed since
    // the last save are encoded again.
    std::unordered_map<std::uintptr_t, Encoded> lines;
    lines.reserve(list.size());
    for (const Value& entry : list) {
      Encoded encoded;
      if (auto it = lines_.find(entry.id());
          it != lines_.end() && !it->second.mark->raised() && entry.mark() == it->second.mark) {
        encoded = std::move(it->second);
      } else {
        encoded.entry = entry;
        encoded.mark = std::make_shared<ChangeMark>();
        entry.setMark(encoded.mark);
        encoded.line = stringify(entry);
        encoded.line += '\n';
      }
      records += encoded.line;
      lines.emplace(entry.id(), std::move(encoded));
    }
    lines_.swap(lines);
    encodedSize_ = records.size();
    std::map<std::string, std::string> reports;
    for (const std::string& day : days) {
      // Reports are named after their day: only a day of the form YYYY-MM-DD names a file.
      if (!dayName(day)) continue;
      std::vector<Value> ofDay;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (str(*it, "day") == day) ofDay.push_back(*it);
      }
      reports.emplace(day, workLogMarkdown(day, ofDay));
    }
    {
      std::lock_guard held(writeMu_);
      records_ = std::move(records);
      for (auto& [day, text] : reports) reports_.insert_or_assign(day, std::move(text));
      // A report that failed to be written goes again with this save, unless this save
      // brings a newer one.
      for (auto& [day, text] : retry_) reports_.try_emplace(day, std::move(text));
      retry_.clear();
    }
    writeCv_.notify_all();
    if (Feed* feed = feedOf(app_)) feed->broadcast(lock, Value::object({{"type", "worklog"}}));
    if (share_) share_->shareSoon(lock);
  }

  // The writer: writes the latest handed texts, each file replaced through a temporary one.
  // A failure is logged once until a write succeeds again.
  void writeLoop() {
    for (;;) {
      std::optional<std::string> records;
      std::map<std::string, std::string> reports;
      {
        std::unique_lock held(writeMu_);
        writeCv_.wait(held, [this] { return writerStop_ || records_ || !reports_.empty(); });
        if (!records_ && reports_.empty()) return;
        records.swap(records_);
        reports.swap(reports_);
        writing_ = true;
      }
      std::optional<Problem> failure;
      if (records) {
        // A temporary file left by a crash would refuse the exclusive create.
        (void)removeFile(file_ + std::string(kNextSuffix));
        if (auto r = replaceFile(file_, *records, kNextSuffix); !r) failure = r.error();
      }
      std::map<std::string, std::string> failed;
      for (auto& [day, text] : reports) {
        if (auto r = replaceFile(joinPath(folder_, day + ".md"), text); !r) {
          if (!failure) failure = r.error();
          failed.emplace(day, std::move(text));
        }
      }
      if (failure && !failing_) app_.logf("Work log: %s", failure->Message.c_str());
      failing_ = failure.has_value();
      {
        std::lock_guard held(writeMu_);
        for (auto& [day, text] : failed) retry_.try_emplace(day, std::move(text));
        writing_ = false;
      }
      writeCv_.notify_all();
    }
  }

  void flushWrites() {
    std::unique_lock held(writeMu_);
    writeCv_.wait(held, [this] { return !records_ && reports_.empty() && !writing_; });
  }

  App& app_;
  const std::string folder_;
  const std::string file_;
  const WorkLogOptions opts_;

  // Guarded by the application lock.
  std::map<std::string, Value, std::less<>> entries_;
  std::map<std::string, Pending, std::less<>> timers_;
  std::multimap<Deadline, std::pair<std::string, uint64_t>> due_;
  TimerQueue::Id wake_ = 0;
  uint64_t wakeGeneration_ = 0;  // which arming `wake_` belongs to
  Deadline wakeAt_{};
  Array listCache_;  // List's order
  bool listValid_ = false;
  std::unordered_map<std::uintptr_t, Encoded> lines_;
  size_t encodedSize_ = 0;
  uint64_t nextToken_ = 0;
  bool closed_ = false;
  std::unordered_map<std::uintptr_t, Seen> seen_;
  uint64_t pass_ = 0;

  // The summary queue. Taken after the application lock (by a fired timer) or alone (by
  // the worker), never before it.
  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<Job> queue_;

  // The writer's hand-over.
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::optional<std::string> records_;
  std::map<std::string, std::string> reports_;
  std::map<std::string, std::string> retry_;
  bool writing_ = false;
  bool writerStop_ = false;
  bool failing_ = false;  // the writer's own

  std::thread writer_;
  // Last: it starts after everything it uses and its destructor joins first.
  std::jthread worker_;
};

}  // namespace

Result<std::unique_ptr<WorkLog>> newWorkLog(App& app, const std::string& dataDir,
                                            WorkLogOptions options) {
  // The local zone (TZ, else /etc/localtime) is read once, before any day is computed.
  ::tzset();
  std::string folder = joinPath(dataDir, kWorkLogFolder);
  if (auto made = makeDirs(folder); !made) return std::unexpected(made.error());
  auto log = std::make_unique<FileWorkLog>(app, std::move(folder), std::move(options));
  log->load();
  log->start();
  return std::unique_ptr<WorkLog>(std::move(log));
}

namespace {

struct Screen {
  Value value;  // the log as the page shows it
  Array listed;  // the log's own entries
  Value entries;  // the copies of `listed`, in the same order
  // Carried by `entries` and every copy in it: still lowered when nothing changed them after
  // they were made.
  std::shared_ptr<ChangeMark> copiesChanged = std::make_shared<ChangeMark>();
};

Screen screenOf(WorkLog* log, TeamRecords* records, Locked& lock) {
  Screen screen;
  screen.entries = Value::array();
  std::string folder;
  if (log) {
    folder = log->Folder();
    screen.listed = log->List(lock);
    Array copies;
    copies.reserve(screen.listed.size());
    for (const Value& entry : screen.listed) {
      copies.emplace_back(entry.asObject()).setMark(screen.copiesChanged);
    }
    screen.entries = Value(std::move(copies));
  }
  screen.entries.setMark(screen.copiesChanged);
  screen.value =
      Value::object({{"folder", folder}, {"entries", screen.entries}, {"teams", Value::array()}});
  if (records) records->AddTeams(lock, screen.value);
  return screen;
}

// Whether two objects hold the same members: the same keys in the same order, the same
// texts, numbers (bit for bit) and booleans, and the very same objects and arrays. Such
// objects are written as the same JSON text.
bool sameMembers(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    const Value& x = i->second;
    const Value& y = j->second;
    if (x.type() != y.type()) return false;
    switch (x.type()) {
      case Value::Type::Null:
        break;
      case Value::Type::Bool:
        if (x.asBool() != y.asBool()) return false;
        break;
      case Value::Type::Number:
        if (std::bit_cast<uint64_t>(x.asNumber()) != std::bit_cast<uint64_t>(y.asNumber())) {
          return false;
        }
        break;
      case Value::Type::String:
        if (x.asString() != y.asString()) return false;
        break;
      case Value::Type::Object:
      case Value::Type::Array:
        if (!x.sameObj(y)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

Value workLogForScreen(WorkLog* log, TeamRecords* records, Locked& lock) {
  return screenOf(log, records, lock).value;
}

std::string workLogScreenJSON(WorkLog* log, TeamRecords* records, Locked& lock) {
  Screen screen = screenOf(log, records, lock);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : screen.value.asObject()) {
    if (!first) out += ',';
    first = false;
    out += stringify(Value(key));
    out += ':';
    if (key != "entries" || !value.isArray()) {
      out += stringify(value);
      continue;
    }
    // An item that still holds the members of its log entry is written from the text the
    // log's last save encoded for that entry; any other item is encoded here. While the
    // copies are as made, each item is the copy of the entry at its place.
    const Array& items = value.asArray();
    const bool asMade = !screen.copiesChanged->raised() && value.sameObj(screen.entries);
    std::vector<std::string> encoded(items.size());
    std::vector<std::string_view> texts(items.size());
    size_t size = 2 + items.size();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i < screen.listed.size() && items[i].isObject() &&
          (asMade || sameMembers(items[i].asObject(), screen.listed[i].asObject()))) {
        texts[i] = log->EncodedEntry(lock, screen.listed[i]);
      }
      if (texts[i].empty()) texts[i] = encoded[i] = stringify(items[i]);
      size += texts[i].size();
    }
    out.reserve(out.size() + size);
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<Value> workLogAction(App& app, WorkLog* workLog, Locked& lock, const std::string& id,
                            const Value& body) {
  if (!workLog) return std::unexpected(notAvailable());
  WorkLog& log = *workLog;
  const std::string& action = str(body, "action");
  if (action == "team-share") {
    Value on = body.get("on");
    return log.TeamShare(lock, id, on.isBool() && on.asBool());
  }
  if (action == "rewrite") {
    Value entry;
    for (const Value& e : log.List(lock)) {
      if (str(e, "id") == id) entry = e;
    }
    auto conversation = app.store().Session(str(entry, "sessionId"));
    if (!entry.isObject() || !conversation) {
      return fail(ErrorKind::NotFound, std::string(kConversationMissing));
    }
    return log.Rewrite(lock, id, *conversation);
  }
  Value summary = body.get("summary");
  if (!summary.isString() || blank(summary.asString()) ||
      jsLen(summary.asString()) > kSummaryLimit) {
    return fail(ErrorKind::Invalid, std::string(kCheckInput));
  }
  return log.Edit(lock, id, summary.asString());
}

}  // namespace brevant
