/*
 * Shares the finished entries of this PC's work log with the user's teams and shows what the
 * members shared. Sending compares the entries a team should have with the marks of what the
 * account server last accepted, then posts the differences as sealed uploads and deletions.
 * Reading pages new records into a per-team cache, opens them with the team keys of the sync and
 * keeps the openings for later calls. A save of the log or a changed project choice arms a timer,
 * whose task runs the sync that leads back to the sending pass. Requests to the account server can
 * let go of the app lock, so sign-in, marks and cache are compared by pointer after each one.
 */
#include "server/records/team_log.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/core/feed.h"
#include "server/core/texts.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/presence.h"
#include "server/records/team.h"
#include "server/records/texts.h"
#include "server/records/work_entries.h"

namespace brevant {
namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Entries that ended more than 8760 hours ago are no longer wanted by a sharing pass, so records
// already sent for them are deleted from the team as they age out.
constexpr auto kShareWindow = std::chrono::hours(24 * 365);
// The largest team-log-sent.json that is read back.
constexpr size_t kSentFileMax = size_t{64} << 20;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A whole number of a remote answer; none for anything else.
std::optional<int64_t> whole(const Value& v) {
  // The bound of 9e15 lies below 2^53, so the double holds the whole number exactly and the cast
  // cannot overflow. 3.0 gives 3; 3.5, infinity and text give none.
  if (!v.isNumber()) return std::nullopt;
  double d = v.asNumber();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

Value copied(const Value& o, std::string_view key) {
  return o.isObject() && o.contains(key) ? o.get(key) : Value();
}

// The listed team with the id; null when none.
Value listedTeam(const Value& teams, std::string_view id) {
  if (!teams.isArray()) return Value();
  for (const Value& team : teams.asArray()) {
    if (team.isObject() && str(team, "id") == id) return team;
  }
  return Value();
}

// Whether an RFC 3339 time lies before the Unix second `joined` (none: the earliest time).
bool before(const std::optional<TimePoint>& t, const std::optional<int64_t>& joined) {
  // With joined at 1000, an entry that ended at 1000 is not before and one that ended at 999 is.
  // An unknown join time excludes nothing, while an unreadable end counts as before a known one.
  if (!joined) return false;
  if (!t) return true;
  return *t < TimePoint(std::chrono::seconds(*joined));
}

std::string signedInId(const App& app) {
  return app.brevantAccount() ? str(app.brevantAccount()->Account, "id") : std::string();
}

}  // namespace

// ---- pure helpers ----

std::string projectKey(std::string_view path) { return cleanPath(path); }

namespace {

// entryTeam of a project key.
TeamChoice teamOfKey(const Value& sharing, const Value& teams, std::string_view key) {
  // An explicit "none" wins over the default. A chosen team that is no longer listed falls through
  // to it: with one team listed the entry goes there, with two or more it goes nowhere and the
  // user is asked to choose, with zero there is nothing to ask.
  Value choice = sharing.get(key);
  if (choice.isString()) {
    if (choice.asString() == "none") return {};
    if (Value team = listedTeam(teams, choice.asString()); team.isObject()) return {team, false};
  }
  size_t listed = teams.isArray() ? teams.size() : 0;
  if (listed == 1) return {teams.at(0), false};
  return {Value(), listed >= 2};
}

}  // namespace

TeamChoice entryTeam(const Value& sharing, const Value& teams, std::string_view cwd) {
  return teamOfKey(sharing, teams, projectKey(cwd));
}

// Decides what leaves this PC: ten fields as they are, the title with its secrets masked, and the
// number of files instead of their names. Missing fields become null, so the payload has the same
// twelve keys for any entry. Keep it in step with teamPayloadText, which writes the same payload
// straight to text.
Value teamPayload(const Value& entry) {
  // Built as a plain map with one look-up per field: every entry is made into a payload at
  // each sharing pass.
  static const Object kNoFields;
  const Object& fields = entry.isObject() ? entry.asObject() : kNoFields;
  auto field = [&](std::string_view key) -> const Value* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  Object payload;
  for (std::string_view key : {"day", "endedAt", "minutes", "outcomes", "project", "provider",
                               "requests", "spans", "startedAt", "summary"}) {
    // The keys are listed in ascending order, which makes the end of the map the right hint for
    // each insertion.
    const Value* value = field(key);
    payload.emplace_hint(payload.end(), key, value ? *value : Value());
  }
  const Value* title = field("title");
  payload.emplace("title", !title              ? Value()
                           : title->isString() ? Value(maskSecrets(title->asString()))
                                               : *title);
  const Value* files = field("files");
  payload.emplace("files", files && files->isArray() ? static_cast<double>(files->size()) : 0.0);
  return Value(std::move(payload));
}

// Writes the payload without building an object first. The digest of this text is the mark that
// tells whether an entry changed, so a different key order, number format or field set makes
// shared entries look changed and sends them again.
std::string teamPayloadText(const Value& entry) {
  static const Object kNoFields;
  const Object& fields = entry.isObject() ? entry.asObject() : kNoFields;
  auto field = [&](std::string_view key) -> const Value* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  const Value* summary = field("summary");
  std::string out;
  // Room for the fixed fields plus an eighth more than the summary for escapes: a summary of 800
  // bytes reserves 512 + 900 = 1412 bytes. It is a guess at the size, not a limit.
  out.reserve(512 + (summary && summary->isString() ? summary->asString().size() * 9 / 8 : 0));
  out.push_back('{');
  auto put = [&out](std::string_view key, const Value* value) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    if (value) {
      appendJSON(out, *value);
    } else {
      out.append("null");
    }
  };
  // The payload's keys in byte order, as its object writes them.
  put("day", field("day"));
  put("endedAt", field("endedAt"));
  const Value* files = field("files");
  Value count(files && files->isArray() ? static_cast<double>(files->size()) : 0.0);
  put("files", &count);
  for (std::string_view key :
       {"minutes", "outcomes", "project", "provider", "requests", "spans", "startedAt"}) {
    put(key, field(key));
  }
  put("summary", summary);
  const Value* title = field("title");
  if (title && title->isString()) {
    Value masked(maskSecrets(title->asString()));
    put("title", &masked);
  } else {
    put("title", title);
  }
  out.push_back('}');
  return out;
}

// Derived from the entry id alone, so each pass finds the same record for an entry and can match
// it with its mark. The account server sees this digest prefix in place of the entry's own id.
std::string teamRecordID(std::string_view entryId) {
  std::string labelled(kTeamRecordIDLabel);
  labelled += entryId;
  return digest(labelled).substr(0, 32);
}

// The associated data ties a sealed record to its team, author, id and key version: a record moved
// to another place does not open there. Writer and reader must build it byte for byte alike, as in
// label|t1|acct-1|id|3.
std::string teamRecordData(std::string_view team, std::string_view author,
                           std::string_view recordId, int64_t version) {
  std::string data(kTeamRecordDataLabel);
  data += '|';
  data += team;
  data += '|';
  data += author;
  data += '|';
  data += recordId;
  data += '|';
  data += std::to_string(version);
  return data;
}

// The result is base64 of the 24-byte nonce, the ciphertext and the 16-byte tag: 100 bytes of text
// become 140 bytes, or 188 characters. The nonce is drawn anew for each call, so sealing the same
// text twice gives different results; changes are therefore detected on the payload and not on the
// sealed text.
Result<std::string> lockRecord(std::string_view key, std::string_view plaintext,
                               std::string_view associated) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sodium_init() < 0) {
    return fail("the team key is not 32 bytes");
  }
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, bytes(plaintext),
                                             plaintext.size(), bytes(associated), associated.size(),
                                             nullptr, nonce, bytes(key));
  out.resize(kNonceBytes + written);
  return base64(out);
}

Result<std::string> openRecord(std::string_view key, std::string_view sealed,
                               std::string_view associated) {
  auto raw = decodeBase64(sealed);
  if (!raw || raw->size() < kNonceBytes) return fail("not a record");
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sodium_init() < 0) {
    return fail("the team key is not 32 bytes");
  }
  // Without this check the subtraction below would wrap around for input that holds a nonce but no
  // full tag.
  if (raw->size() < kNonceBytes + kTagBytes) return fail("the record does not open");
  std::string plain(raw->size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long length = 0;
  const unsigned char* nonce = bytes(*raw);
  // Decryption also checks the tag, so a wrong key, altered bytes or other associated data all end
  // in the same failure.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &length, nullptr, nonce + kNonceBytes,
                                                 raw->size() - kNonceBytes, bytes(associated),
                                                 associated.size(), nonce, bytes(key)) != 0) {
    return fail("the record does not open");
  }
  plain.resize(length);
  return plain;
}

std::optional<ReadyKey> readyKey(const TeamState& state, const Value& team) {
  const std::string& id = str(team, "id");
  std::optional<int64_t> version = whole(team.get("keyVersion"));
  // A team whose key is due for replacement, or whose listing was held back by the sync, gets
  // nothing new sealed, even when an opened key is at hand.
  if (!version || boolean(team, "rotate") || state.held.contains(id)) return std::nullopt;
  auto keys = state.keys.find(id);
  if (keys == state.keys.end()) return std::nullopt;
  auto key = keys->second.find(*version);
  if (key == keys->second.end()) return std::nullopt;
  // The pointer leads into the key map of the state, so it must be used before the lock is let go.
  // shareWorkLog seals its whole batch before the first request for this reason.
  return ReadyKey{&key->second, *version};
}

// None when the account is not among the members or its time is no finite number; before() then
// sets no lower limit. Fractions are cut off, so 1000.9 becomes 1000.
std::optional<int64_t> joinedAt(const Value& team, std::string_view me) {
  for (const Value& member : objs(team, "members")) {
    if (str(member, "id") != me) continue;
    Value at = member.get("joinedAt");
    if (!at.isNumber() || !std::isfinite(at.asNumber())) return std::nullopt;
    return static_cast<int64_t>(std::trunc(at.asNumber()));
  }
  return std::nullopt;
}

// Returns the stored object itself, created at the first use. SetProjectTeam changes it in place
// and then only has to report the change.
Value teamSharing(App& app) {
  Value sharing = app.store().Data.get("teamSharing");
  if (sharing.isObject()) return sharing;
  sharing = Value::object();
  app.store().Data.set("teamSharing", sharing);
  return sharing;
}

// Encoding keeps an id within one path segment: a slash in it becomes %2F. Dots stay as they are.
std::string teamPath(std::string_view team) { return "/teams/" + percentEncode(team, "-._~"); }

// ---- the component ----

TeamLog::TeamLog(App& app, TeamSync& teams, WorkLog& log, TeamPresence* board, TeamLogOptions opts)
    : app_(app), teams_(teams), log_(log), board_(board), opts_(opts), shareTimer_(app.timers()) {
  sync = [this] { teams_.Sync(); };
  // Registered last, when the sync function is set, because a save of the log may arm the timer
  // from here on.
  Locked lock = app_.lock();
  log_.shareTo(lock, this);
}

TeamLog::~TeamLog() {
  {
    // A save of the log from now on arms nothing here.
    Locked lock = app_.lock();
    log_.shareTo(lock, nullptr);
  }
  // The lock is released before this point: a running timer callback or sync needs it to finish,
  // and joining while holding it would wait forever. The timer stops before the join so that it
  // does not go on starting tasks.
  shareTimer_.stop();
  tasks_.join();
}

TimePoint TeamLog::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

// Marks filed for another account are ignored, as are entries of the wrong type. Without usable
// marks every wanted entry counts as unsent and goes up again. The new object starts dirty so that
// the next save replaces whatever the file held. Callers keep the pointer to notice when the marks
// were replaced while they waited.
std::shared_ptr<TeamLog::Sent> TeamLog::loadTeamSent(const std::string& me) {
  if (sent_ && sent_->account == me) return sent_;
  auto loaded = std::make_shared<Sent>();
  loaded->account = me;
  loaded->dirty = true;
  std::string path = joinPath(app_.cfg().DataDir, kTeamLogSentFile);
  if (auto text = readFile(path, kSentFileMax, true)) {
    Value file = parseObj(*text);
    Value teams = file.get("teams");
    if (str(file, "account") == me && teams.isObject()) {
      for (const auto& [team, records] : teams.asObject()) {
        if (!records.isObject()) continue;
        auto& marks = loaded->teams[team];
        for (const auto& [id, hash] : records.asObject()) {
          if (hash.isString()) marks.emplace(id, hash.asString());
        }
      }
    }
  }
  sent_ = std::move(loaded);
  return sent_;
}

void TeamLog::saveTeamSent() {
  // Unchanged marks are not written again.
  if (!sent_ || !sent_->dirty) return;
  Value teams = Value::object();
  for (const auto& [team, records] : sent_->teams) {
    Object marks;
    for (const auto& [id, hash] : records) marks.emplace(id, hash);
    teams.set(team, Value(std::move(marks)));
  }
  std::string text = stringify(Value::object({{"account", sent_->account}, {"teams", teams}}));
  std::string path = joinPath(app_.cfg().DataDir, kTeamLogSentFile);
  // A ".next" that a crash left behind would refuse the exclusive create.
  (void)removeFile(path + ".next");
  // A failed write is tried again at the next pass.
  sent_->dirty = !replaceFile(path, text, ".next");
}

// For each team with a ready key, an entry without a mark or with another hash is uploaded, and a
// mark without a wanted entry becomes a deletion. With marks A:h1 and B:h2 and only A wanted, now
// at h3, the pass uploads A and deletes B. The result is false when the sign-in or the marks
// changed midway.
bool TeamLog::shareWorkLog(Locked& lock) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return false;
  const std::string me = str(record->Account, "id");
  if (me.empty()) return false;
  std::shared_ptr<Sent> sent = loadTeamSent(me);
  const TimePoint cutoff = now() - kShareWindow;
  Value teams = teams_.state(lock).list;
  Value sharing = teamSharing(app_);
  Array entries = log_.List(lock);
  bool accepted = false;
  // The facts of this pass's entries; kept for the next pass.
  std::unordered_map<std::uintptr_t, EntryFacts> next;
  next.reserve(entries.size());
  // Runs on each way out, also when a pass ends early, because factsOf has moved facts out of the
  // old map. Payload texts are dropped to save memory while the hashes stay. A pass in which no
  // team had a ready key leaves the earlier facts in place.
  struct Keep {
    std::unordered_map<std::uintptr_t, EntryFacts>& facts;
    std::unordered_map<std::uintptr_t, EntryFacts>& next;
    ~Keep() {
      for (auto& [id, made] : next) std::string().swap(made.payload);
      if (!next.empty()) facts.swap(next);
    }
  } keep{facts_, next};

  for (const Value& team : teams.asArray()) {
    const std::string& id = str(team, "id");
    std::optional<ReadyKey> key = readyKey(teams_.state(lock), team);
    // Skipping the team also skips its deletions; its marks stay as they are until a key is ready.
    if (!key) continue;
    std::optional<int64_t> joined = joinedAt(team, me);

    // (record id, the entry's facts) by record id; a sorted list rather than a map, as
    // every pass gathers all entries anew.
    std::vector<std::pair<std::string_view, const EntryFacts*>> wanted;
    wanted.reserve(entries.size());
    for (const Value& entry : entries) {
      // The list below points into this map. That holds while it grows, since an unordered_map
      // does not move its elements on a rehash.
      const EntryFacts& facts = factsOf(entry, next);
      if (!facts.shareable || !facts.ended || before(facts.ended, joined) ||
          *facts.ended < cutoff) {
        continue;
      }
      // An entry belongs to one team at most. When its project moves from t1 to t2, t1 no longer
      // wants it and gets a deletion, while t2 gets an upload.
      TeamChoice choice = teamOfKey(sharing, teams, facts.key);
      if (!choice.team.isObject() || str(choice.team, "id") != id) continue;
      wanted.emplace_back(facts.recordId, &facts);
    }
    auto byId = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The first entry of a record id wins.
    std::stable_sort(wanted.begin(), wanted.end(), byId);
    wanted.erase(std::unique(wanted.begin(), wanted.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 wanted.end());
    auto isWanted = [&](std::string_view rid) {
      return std::binary_search(wanted.begin(), wanted.end(),
                                std::pair<std::string_view, const EntryFacts*>(rid, nullptr), byId);
    };

    auto& already = sent->teams[id];
    Array batch;
    // Runs parallel to the batch: note i tells what to do with the marks once item i is accepted,
    // with a hash for an upload and none for a deletion. Anything added to one list must be added
    // to the other.
    std::vector<std::pair<std::string, std::optional<std::string>>> notes;
    for (const auto& [rid, facts] : wanted) {
      // The hash covers the payload and not the key, so a new key version alone sends nothing
      // again. Older records stay sealed under their version, which is why Log looks up the key by
      // version.
      if (auto it = already.find(rid); it != already.end() && it->second == facts->hash) continue;
      // The text is empty for facts kept from an earlier pass and is then built again; their hash
      // still fits because the entry has not changed.
      std::string payload = facts->payload.empty() ? teamPayloadText(facts->entry) : facts->payload;
      auto sealed =
          lockRecord(*key->key, payload, teamRecordData(id, me, facts->recordId, key->version));
      if (!sealed) continue;
      // The sealed text moves into the record: an initializer list would copy it.
      Object item{{"id", facts->recordId}, {"version", key->version}};
      item.emplace("sealed", std::move(*sealed));
      batch.push_back(Value(std::move(item)));
      notes.emplace_back(facts->recordId, facts->hash);
    }
    for (const auto& [rid, hash] : already) {
      if (isWanted(rid)) continue;
      batch.push_back(Value::object({{"id", rid}, {"deleted", true}}));
      notes.emplace_back(rid, std::nullopt);
    }

    const std::string path = teamPath(id) + "/records";
    for (size_t start = 0; start < batch.size(); start += kTeamLogBatch) {
      size_t end = std::min(batch.size(), start + kTeamLogBatch);
      Value body = Value::object(
          {{"records", Value(Array(batch.begin() + static_cast<std::ptrdiff_t>(start),
                                   batch.begin() + static_cast<std::ptrdiff_t>(end)))}});
      CompanyReply reply = companyRequest(app_, lock, "POST", path, record->Token, &body);
      // The user may have signed out or switched accounts during the request. The marks at hand
      // then belong to the past sign-in and must not be changed or saved.
      if (app_.brevantAccount() != record || sent_ != sent) return false;
      if (reply.error || reply.status != 200) {
        app_.logf("Team log: %d %s", reply.status, reply.error ? reply.error->Message.c_str() : "");
        // Later batches of this team wait for the next pass, which finds them again because marks
        // change only after a 200. The other teams still get their turn.
        break;
      }
      auto& marks = sent->teams[id];
      sent->dirty = true;
      for (size_t i = start; i < end; ++i) {
        if (notes[i].second) {
          marks.insert_or_assign(notes[i].first, *notes[i].second);
        } else {
          marks.erase(notes[i].first);
        }
      }
      accepted = true;
    }
  }

  // Marks of teams that are no longer listed are dropped. If such a team comes back, its entries
  // count as unsent.
  for (auto it = sent->teams.begin(); it != sent->teams.end();) {
    if (listedTeam(teams, it->first).isObject()) {
      ++it;
    } else {
      it = sent->teams.erase(it);
      sent->dirty = true;
    }
  }
  saveTeamSent();
  return accepted;
}

const TeamLog::EntryFacts& TeamLog::factsOf(const Value& entry,
                                            std::unordered_map<std::uintptr_t, EntryFacts>& next) {
  if (auto made = next.find(entry.id()); made != next.end()) return made->second;
  std::shared_ptr<ChangeMark> mark = entry.mark();
  // Facts are reused only for the same object with an unraised mark; the id alone is not enough to
  // tell that. They are moved out of the old map, which is harmless because later look-ups in this
  // pass are answered from the new one.
  if (auto kept = facts_.find(entry.id()); kept != facts_.end() && mark &&
                                           kept->second.mark == mark && !mark->raised() &&
                                           kept->second.entry.sameObj(entry)) {
    return next.emplace(entry.id(), std::move(kept->second)).first->second;
  }
  EntryFacts facts;
  facts.mark = std::move(mark);
  facts.entry = entry;
  Value summary = entry.get("summary");
  // Only a teamOff of exactly true holds an entry back, and an entry without summary text is not
  // shared. A record already sent is deleted once this turns false.
  facts.shareable =
      entry.get("teamOff") != Value(true) && summary.isString() && !summary.asString().empty();
  facts.ended = parseISO(str(entry, "endedAt"));
  facts.key = projectKey(str(entry, "cwd"));
  facts.recordId = teamRecordID(str(entry, "id"));
  facts.payload = teamPayloadText(entry);
  facts.hash = digest(facts.payload);
  return next.insert_or_assign(entry.id(), std::move(facts)).first->second;
}

void TeamLog::shareSoon(Locked& lock) {
  if (!app_.brevantAccount()) return;
  (void)lock;
  shareTimer_.armIfIdle(opts_.shareDelay, [this](uint64_t token) {
    Locked held = app_.lock();
    // The timer may have been stopped or armed anew while this callback waited for the lock.
    if (!shareTimer_.current(token)) return;
    // The sync waits for the account server: it runs on a task of its own, never on the
    // timer thread that also publishes, saves and schedules.
    tasks_.spawn([this] { sync(); });
  });
}

// Dropping the marks and caches also ends work in progress: a sharing pass or a read that waits
// for the account server finds its pointer replaced and stops. The facts of the entries stay, as
// they do not depend on the account.
void TeamLog::forget(Locked& lock) {
  (void)lock;
  shareTimer_.stop();
  sent_.reset();
  logs_.clear();
}

Result<Value> TeamLog::Log(Locked& lock, const std::string& team) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return fail(ErrorKind::Invalid, std::string(kSignInFirst));
  if (!listedTeam(teams_.state(lock).list, team).isObject()) {
    return fail(ErrorKind::NotFound, std::string(kTeamMissing));
  }
  std::shared_ptr<Cache>& filed = logs_[team];
  if (!filed) filed = std::make_shared<Cache>();
  // The own reference keeps the cache alive through the requests, even when forget clears the map
  // meanwhile.
  std::shared_ptr<Cache> cache = filed;

  const std::string path = teamPath(team) + "/records?since=";
  // Reading resumes from the position the cache has reached, so a long history that exceeds the
  // page limit is completed by later calls.
  for (int page = 0; page < kTeamLogPages; ++page) {
    Value answer;
    CompanyOutcome out = companyCall(app_, lock, "GET", path + std::to_string(cache->seq),
                                     record->Token, nullptr, &answer);
    auto current = logs_.find(team);
    if (app_.brevantAccount() != record || current == logs_.end() || current->second != cache) {
      return fail(ErrorKind::Conflict, std::string(kSignInChanged));
    }
    // Once something is cached, a failed request is not an error: the reply shows what is known so
    // far.
    if (out.error || out.status != 200) {
      if (cache->records.empty())
        return fail(ErrorKind::Upstream, std::string(kCompanyUnreachable));
      break;
    }
    bool full = false;
    Value records = answer.get("records");
    if (records.isArray()) {
      for (const Value& element : records.asArray()) {
        if (!element.isObject()) continue;
        const std::string& author = str(element, "author");
        const std::string& id = str(element, "id");
        // Records are filed under author and id together, so equal ids of two authors do not
        // collide. The same name becomes the id of the shown entry.
        std::string name = author + "/" + id;
        if (boolean(element, "deleted")) {
          cache->records.erase(name);
          continue;
        }
        auto at = cache->records.find(name);
        if (at == cache->records.end()) {
          // A full cache takes nothing more: the read ends as after a failed page.
          if (cache->records.size() >= opts_.cacheMax) {
            full = true;
            break;
          }
          at = cache->records.emplace(name, Cached{}).first;
          at->second.author = author;
          at->second.id = id;
        }
        Cached& kept = at->second;
        const std::string& sealed = str(element, "sealed");
        int64_t version = whole(element.get("version")).value_or(-1);
        bool tooBig = sealed.size() > kSealedTextMax;
        // A record that arrives again unchanged keeps its opening. A changed one loses it, and
        // clearing openedWith makes the next step open it anew. Oversized text is not stored; the
        // record just counts as locked.
        if (kept.version != version || kept.tooBig != tooBig || kept.sealed != sealed) {
          kept.version = version;
          kept.tooBig = tooBig;
          kept.sealed = tooBig ? std::string() : sealed;
          kept.openedWith.clear();
          kept.opened.reset();
        }
      }
    }
    // The position is not advanced, so the next call reads this page again; records already taken
    // from it compare equal and stay as they are.
    if (full) break;
    if (std::optional<int64_t> seq = whole(answer.get("seq"))) cache->seq = *seq;
    if (!boolean(answer, "more")) break;
  }

  const std::string me = str(record->Account, "id");
  Value listed = listedTeam(teams_.state(lock).list, team);
  std::map<std::string, Value, std::less<>> members;
  for (const Value& member : objs(listed, "members")) members.emplace(str(member, "id"), member);
  // The key of each version this PC holds, with its digest, which tells a kept opening
  // made under another key.
  std::map<int64_t, std::pair<std::string_view, std::string>> keys;
  // The views below point into the state's keys. No request follows that could let the lock go
  // while they are in use.
  const TeamState& state = teams_.state(lock);
  if (auto held = state.keys.find(team); held != state.keys.end()) {
    for (const auto& [version, key] : held->second) {
      keys.emplace(version, std::pair<std::string_view, std::string>(key, digest(key)));
    }
  }

  // Built entries are kept with their record until it opens anew or its author's member
  // record changes; a call only gathers and sorts them.
  struct Shown {
    const std::string* ended;
    const std::string* name;
    Value entry;
  };
  std::vector<Shown> shown;
  size_t locked = 0;
  for (auto& [name, kept] : cache->records) {
    auto key = keys.find(kept.version);
    if (kept.tooBig || key == keys.end()) {
      ++locked;
      continue;
    }
    // The digest is noted before the attempt, so a record that fails to open is not tried again at
    // each call, but only after the record or the key of its version changes.
    if (kept.openedWith != key->second.second) {
      kept.openedWith = key->second.second;
      kept.opened.reset();
      kept.shown = Value();
      ++openings_;
      auto plain = openRecord(key->second.first, kept.sealed,
                              teamRecordData(team, kept.author, kept.id, kept.version));
      if (plain) {
        Value parsed = parseObj(*plain);
        if (parsed.isObject()) kept.opened = parsed;
      }
    }
    if (!kept.opened) {
      ++locked;
      continue;
    }
    Value member;
    if (auto m = members.find(kept.author); m != members.end()) member = m->second;
    bool sameMember = kept.shownFor.isNull() ? member.isNull() : kept.shownFor.sameObj(member);
    if (kept.shown.isNull() || !sameMember) {
      // A copy, because the opened payload is needed unchanged when the author's member record
      // changes and the entry is built again. Id and author are set over whatever the payload
      // says: they come from the record it was opened as.
      Value entry(Object(kept.opened->asObject()));
      entry.set("id", name);
      Value shownName = kFormerMember;
      // The name comes first, then the email; an author who is no longer a member, or has neither,
      // is shown as a former member.
      for (std::string_view field : {"name", "email"}) {
        if (truthy(member.get(field))) {
          shownName = member.get(field);
          break;
        }
      }
      entry.set("author", Value::object({{"id", kept.author},
                                         {"name", shownName},
                                         {"email", copied(member, "email")},
                                         {"me", kept.author == me}}));
      kept.shown = entry;
      kept.shownFor = member;
    }
    const Object& fields = kept.shown.asObject();
    auto ended = fields.find("endedAt");
    const std::string* endedText =
        ended != fields.end() && ended->second.isString() ? &ended->second.asString() : nullptr;
    shown.push_back(Shown{endedText, &name, kept.shown});
  }
  static const std::string kNone;
  // Latest end first, compared as text. Entries without an end have the empty text and come last;
  // the record name settles ties, so the order is stable between calls.
  std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    const std::string& ea = a.ended ? *a.ended : kNone;
    const std::string& eb = b.ended ? *b.ended : kNone;
    if (ea != eb) return ea > eb;
    return *a.name < *b.name;
  });
  Array entries;
  entries.reserve(shown.size());
  for (Shown& one : shown) entries.push_back(std::move(one.entry));
  Value reply = Value::object(
      {{"entries", Value(std::move(entries))}, {"locked", static_cast<double>(locked)}});
  if (board_) {
    if (std::optional<Value> rows = board_->presenceBoard(lock, team)) reply.set("board", *rows);
  }
  return reply;
}

// An empty team removes the choice and brings back the default, "none" shares the project with
// nobody, and anything else must be a listed team. Records already sent to the earlier team are
// deleted by the sharing pass that follows, not here.
Result<> TeamLog::SetProjectTeam(Locked& lock, const std::string& folder, const std::string& team) {
  if (blank(folder)) return fail(ErrorKind::Invalid, std::string(kCheckProject));
  if (!team.empty() && team != "none" && !listedTeam(teams_.state(lock).list, team).isObject()) {
    return fail(ErrorKind::NotFound, std::string(kTeamMissing));
  }
  Value sharing = teamSharing(app_);
  if (team.empty()) {
    sharing.erase(projectKey(folder));
  } else {
    sharing.set(projectKey(folder), team);
  }
  app_.changed(lock);
  shareSoon(lock);
  if (Feed* feed = feedOf(app_)) feed->broadcast(lock, Value::object({{"type", "worklog"}}));
  return {};
}

// Adds the team fields to the screen's entries in place. teamBefore marks an entry that has a team
// but is not shared because it ended before the user joined; an entry without a readable end
// counts as such when the join time is known.
void TeamLog::AddTeams(Locked& lock, const Value& screen) {
  if (!app_.brevantAccount()) return;
  const std::string me = signedInId(app_);
  Value teams = teams_.state(lock).list;
  Value sharing = teamSharing(app_);
  for (const Value& entry : screen.get("entries").asArray()) {
    Value cwd = entry.get("cwd");
    TeamChoice choice = entryTeam(sharing, teams, cwd.isString() ? cwd.asString() : "");
    entry.set("teamChoose", choice.choose);
    if (!choice.team.isObject()) continue;
    entry.set("team", Value::object(
                          {{"id", str(choice.team, "id")}, {"name", copied(choice.team, "name")}}));
    entry.set("teamBefore", before(parseISO(str(entry, "endedAt")), joinedAt(choice.team, me)));
  }
  Array listed;
  for (const Value& team : teams.asArray()) {
    listed.push_back(Value::object({{"id", str(team, "id")}, {"name", copied(team, "name")}}));
  }
  screen.set("teams", Value(std::move(listed)));
}

// Gives one row per project key, taken from the first entry that has it; entries without a folder
// are left out. The stored choice and the team in effect can differ: with "t9" chosen but only t1
// listed, chosen is "t9" and team is "t1".
Value TeamLog::projectSharing(Locked& lock) {
  Array rows;
  Value teams = teams_.state(lock).list;
  Value sharing = teamSharing(app_);
  std::set<std::string, std::less<>> seen;
  for (const Value& entry : log_.List(lock)) {
    Value cwd = entry.get("cwd");
    if (!cwd.isString() || cwd.asString().empty()) continue;
    std::string key = projectKey(cwd.asString());
    if (!seen.insert(key).second) continue;
    Value chosen = sharing.get(key);
    TeamChoice choice = entryTeam(sharing, teams, cwd.asString());
    Value row = Value::object({{"cwd", cwd},
                               {"project", copied(entry, "project")},
                               {"chosen", chosen.isString() ? chosen.asString() : std::string()},
                               {"choose", choice.choose}});
    if (choice.team.isObject()) row.set("team", str(choice.team, "id"));
    rows.push_back(std::move(row));
  }
  return Value(rows);
}

}  // namespace brevant
