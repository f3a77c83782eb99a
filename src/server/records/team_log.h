// Shared team records: every member PC uploads the summarised work-log entries of the last
// year of each project folder shared with a team, sealed under the team's key, and reads
// the records of all members back for the page. The account server holds opaque sealed
// texts only.
//
// A record is XChaCha20-Poly1305 (IETF) under the 32-byte team key with a random 24-byte
// nonce; its associated data binds the team, the author, the record id and the key
// version, so the account server cannot move a record to another team, author or id.
// What was uploaded is remembered per record as the hash of its payload in
// team-log-sent.json, so an unchanged entry is never sealed or sent twice.
//
// Remote input is bounded: a sealed text over 64 KiB is not kept (the record counts as
// locked), a team's read cache holds at most 100,000 records, and an opened record is kept
// opened until its sealed text or the key of its version changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/records/team.h"

namespace brevant {

class TeamPresence;

// The labels every member PC shares: in front of an entry id for a record id, and at the
// start of a record's associated data.
inline constexpr std::string_view kTeamRecordIDLabel = "brevant-team-id/v001";
inline constexpr std::string_view kTeamRecordDataLabel = "brevant-rec/v01";
static_assert(kTeamRecordIDLabel.size() == 20);
static_assert(kTeamRecordDataLabel.size() == 15);

// The most bytes of sealed text a kept record may have.
inline constexpr size_t kSealedTextMax = size_t{64} << 10;
// The most records one team's read cache keeps.
inline constexpr size_t kTeamLogCacheMax = 100000;
// The most pages one read fetches, and the most records one upload request carries.
inline constexpr int kTeamLogPages = 40;
inline constexpr size_t kTeamLogBatch = 200;

// `projectKey`: the folder path cleaned lexically; "/" and letter case are kept, since
// another case names another folder here.
std::string projectKey(std::string_view path);

// `entryTeam`: the listed team a project folder's entries go to (null for none), and
// whether the user has to choose one. sharing: the `teamSharing` object; teams: the team
// list.
struct TeamChoice {
  Value team;
  bool choose = false;
};
TeamChoice entryTeam(const Value& sharing, const Value& teams, std::string_view cwd);

// `teamPayload`: what of a work-log entry leaves the PC. The title is masked like the
// summary.
Value teamPayload(const Value& entry);
// The JSON text of teamPayload(entry), as stringify writes it, written straight from the
// entry's fields without building the payload.
std::string teamPayloadText(const Value& entry);
// `teamRecordID`: 32 lower-case hex characters naming the record of an entry id.
std::string teamRecordID(std::string_view entryId);
// The associated data of a team record.
std::string teamRecordData(std::string_view team, std::string_view author,
                           std::string_view recordId, int64_t version);

// `lockRecord`: standard base64 of nonce, ciphertext and tag; fails only for a key that is
// not 32 bytes.
Result<std::string> lockRecord(std::string_view key, std::string_view plaintext,
                               std::string_view associated);
// `openRecord`: the plaintext; "not a record" for text that is not standard base64 or
// shorter than a nonce, another failure for a wrong key size or failed authentication.
Result<std::string> openRecord(std::string_view key, std::string_view sealed,
                               std::string_view associated);

// The current key of a listed team when this PC may publish to it: the key of its
// `keyVersion` is filed, the team is not asked to rotate and its keys were not held back
// after a rollback or swap. Points into the state: use it before the lock is released.
struct ReadyKey {
  const std::string* key = nullptr;
  int64_t version = 0;
};
std::optional<ReadyKey> readyKey(const TeamState& state, const Value& team);
// The signed-in account's `joinedAt` in the team (Unix seconds); none when not listed.
std::optional<int64_t> joinedAt(const Value& team, std::string_view me);
// The state key `teamSharing`, made an empty object when missing.
Value teamSharing(App& app);
// A team id as one URL path segment.
std::string teamPath(std::string_view team);

struct TeamLogOptions {
  const Clock* clock = nullptr;  // the process clock when null
  Duration shareDelay = std::chrono::seconds(5);
  size_t cacheMax = kTeamLogCacheMax;  // records per team's read cache
};

// Reads the work log it is made with and shares it from then on: every save of the log arms
// the share, until the team log goes. The presence board, when given, joins every team-log
// answer; it is made before the team log and outlives it.
class TeamLog final : public TeamRecords, public TeamPart, public WorkLogShare {
 public:
  TeamLog(App& app, TeamSync& teams, WorkLog& log, TeamPresence* board, TeamLogOptions opts = {});
  // Stops the share, with the lock, and waits for the tasks it started; not with the lock
  // held.
  ~TeamLog() override;

  // ---- TeamRecords ----
  Result<Value> Log(Locked& lock, const std::string& team) override;
  Result<> SetProjectTeam(Locked& lock, const std::string& folder,
                          const std::string& team) override;
  void AddTeams(Locked& lock, const Value& screen) override;

  // `shareWorkLog`: uploads changed records and deletions; whether a batch was accepted.
  bool shareWorkLog(Locked& lock);
  // `shareSoon`: arms the 5-second share timer; its firing starts a team sync on a task.
  void shareSoon(Locked& lock) override;
  // `projectSharing`: one row per project folder of the work log.
  Value projectSharing(Locked& lock);
  // Part of forgetting the teams: stops the timer, drops the upload marks and the caches.
  void forget(Locked& lock) override;

  // ---- TeamPart: the sync's pass shares the log, the view shows the projects ----
  bool afterPass(Locked& lock) override { return shareWorkLog(lock); }
  std::optional<Value> projects(Locked& lock) override { return projectSharing(lock); }
  // Runs a team sync; the teams' own when unset (tests replace it).
  std::function<void()> sync;

  // Waits for the tasks this component started (for tests).
  void joinTasks() { tasks_.join(); }
  // How many records were opened so far (for tests).
  size_t openings(Locked&) const { return openings_; }

 private:
  // What was uploaded for the account (team-log-sent.json): by team, each record's id with
  // the hash of its payload.
  struct Sent {
    std::string account;
    bool dirty = false;  // differs from what was last written
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> teams;
  };
  // One record of the read cache, and what opening it gave under which key.
  struct Cached {
    std::string author, id, sealed;
    int64_t version = 0;
    bool tooBig = false;
    std::string openedWith;  // the digest of the key it was opened with; empty: not yet
    std::optional<Value> opened;  // the parsed payload; none: it did not open
    // The entry as answered, built for the author's member record `shownFor`.
    Value shown, shownFor;
  };
  // What a pass needs of a work-log entry, kept while the entry is unchanged: the work log
  // marks the entries it saves, and every change of an entry raises its mark.
  struct EntryFacts {
    std::shared_ptr<ChangeMark> mark;
    Value entry;  // held, so that its identity is not reused
    bool shareable = false;  // not switched off, with a summary
    std::optional<TimePoint> ended;
    std::string key;  // the project key of its folder
    std::string recordId;
    std::string hash;  // of its payload
    std::string payload;  // its bytes, only during the pass that made them
  };
  const EntryFacts& factsOf(const Value& entry,
                            std::unordered_map<std::uintptr_t, EntryFacts>& next);
  // The read cache of one team's log: the records read so far and the sequence number
  // the next read asks from.
  struct Cache {
    int64_t seq = 0;
    std::map<std::string, Cached, std::less<>> records;  // by author + "/" + id
  };

  TimePoint now() const;
  std::shared_ptr<Sent> loadTeamSent(const std::string& me);
  void saveTeamSent();

  App& app_;
  TeamSync& teams_;
  WorkLog& log_;
  TeamPresence* board_;
  TeamLogOptions opts_;
  std::shared_ptr<Sent> sent_;
  std::map<std::string, std::shared_ptr<Cache>, std::less<>> logs_;
  std::unordered_map<std::uintptr_t, EntryFacts> facts_;  // by the entry's identity
  size_t openings_ = 0;
  OneShotTimer shareTimer_;
  TaskGroup tasks_;
};

}  // namespace brevant
