/*
 * Turns the stored conversations into one small document per team, seals it with the team's key
 * and uploads it, and reads the members' uploads back into a board. A change goes through Soon,
 * whose timer starts a task that runs sendPresence; the sync's pass calls sendPresence directly.
 * presenceBoard takes the opposite path and opens what sendPresence sealed, so both must build the
 * same associated data. The shared state is used under the application lock, and the signed-in
 * record is compared again after a server call because it may have changed meanwhile.
 */
#include "server/records/presence.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/core/record_views.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/team.h"
#include "server/records/work_entries.h"

namespace brevant {
namespace {

constexpr auto kDoneWindow = std::chrono::hours(3);
constexpr auto kResendAfter = std::chrono::seconds(120);

// Gives none for a fraction, an infinity or a size over 9e15. That bound lies below 2^53, so the
// numbers let through are exact as doubles and the cast cannot overflow.
std::optional<int64_t> whole(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  double d = v.asNumber();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The last non-empty part of a folder split at "/" and "\"; the whole text when none.
std::string projectName(const std::string& folder) {
  // Walks back over separators at the end: for "/p/a/" the first pass finds an empty part after
  // the last slash, the second returns "a". A text of separators alone falls through to the return
  // of the whole.
  size_t end = folder.size();
  while (end > 0) {
    size_t start = folder.find_last_of("/\\", end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    if (from < end) return folder.substr(from, end - from);
    if (start == std::string::npos) break;
    end = start;
  }
  return folder;
}

// The sort keys beside the value to publish: rank 0 is working, 1 waiting, 2 done, and since
// orders items of equal rank.
struct Item {
  int rank;
  std::string since;
  Value value;
};

}  // namespace

// Builds for example "brevant-pres/v01|team-a|acct-1|1". A document sealed for one team, author or
// key version therefore does not open as that of another.
std::string presenceData(std::string_view team, std::string_view author, int64_t version) {
  std::string data(kPresenceDataLabel);
  data += '|';
  data += team;
  data += '|';
  data += author;
  data += '|';
  data += std::to_string(version);
  return data;
}

// Other teams' conversations stay in the document without their details, so the team sees that the
// member is busy but not with what.
Value presenceFor(const Array& conversations, const Value& sharing, const Value& teams,
                  std::string_view team, TimePoint now) {
  std::vector<Item> items;
  const std::string nowText = isoTime(now);
  for (const Value& conversation : conversations) {
    const Conversation c(conversation);
    if (c.isAgent()) continue;
    if (c.inactive()) continue;
    const WorkRun run = c.lastWorkRun();
    const ConversationStatus status = c.status();
    Item item{0, "", Value::object()};
    if (status == ConversationStatus::Running || status == ConversationStatus::Stopping) {
      item.rank = 0;
      item.since = run.startedAtText();
      item.value.set("state", "working");
    } else if (status == ConversationStatus::Approval) {
      item.rank = 1;
      item.since = run.startedAtText();
      item.value.set("state", "waiting");
    } else {
      // Without a readable end time there is nothing to show as done. The window excludes its own
      // end: 179 minutes ago is kept, 180 is not.
      std::optional<TimePoint> ended = parseISO(run.endedAtText());
      if (!ended || now - *ended >= kDoneWindow) continue;
      item.rank = 2;
      item.since = run.endedAtText();
      item.value.set("state", "done");
    }
    if (item.since.empty()) item.since = nowText;
    item.value.set("since", item.since);

    // Work in a separate copy counts for the project it was copied from, so sharing is looked up
    // by the origin and by the working folder only when there is none.
    std::string folder = str(c.worktree(), "origin");
    if (folder.empty()) folder = c.cwd();
    TeamChoice choice = entryTeam(sharing, teams, folder);
    if (choice.team.isObject() && str(choice.team, "id") == team) {
      Value title = c.titleValue();
      // Titles go to other people: secrets in them are masked as in the summaries.
      item.value.set("title", title.isString() ? Value(maskSecrets(title.asString())) : title);
      item.value.set("project", projectName(folder));
      item.value.set("provider", c.providerValue());
    } else {
      // State and since are already set; title, project and provider must stay out of this branch
      // because the document is readable by the whole team.
      item.value.set("private", true);
    }
    items.push_back(std::move(item));
  }
  // Newest first within a rank, by comparing the ISO texts; conversations with equal keys keep
  // their stored order, so the same input gives the same document and hash.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.since > b.since;
  });
  Array kept;
  // Cut after sorting, so what falls away is the oldest of the lowest ranks.
  for (size_t i = 0; i < items.size() && i < kPresenceItemsMax; ++i) {
    kept.push_back(std::move(items[i].value));
  }
  return Value::object({{"items", Value(std::move(kept))}});
}

TeamPresence::TeamPresence(App& app, TeamSync& teams, PresenceOptions opts)
    : app_(app), teams_(teams), opts_(opts), timer_(app.timers()) {}

// The timer goes first because its firing spawns tasks; the join then waits for uploads that still
// use this object. Do not destroy it with the application lock held: the tasks need that lock to
// finish.
TeamPresence::~TeamPresence() {
  timer_.stop();
  tasks_.join();
}

TimePoint TeamPresence::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

// Does nothing when signed out or without a team. Further changes while the timer is armed are
// covered by the same upload, which reads the conversations when it runs.
void TeamPresence::Soon(Locked& lock) {
  if (!app_.brevantAccount() || teams_.state(lock).list.size() == 0) return;
  timer_.armIfIdle(opts_.delay, [this](uint64_t token) {
    Locked held = app_.lock();
    // The timer may have been stopped while this firing waited for the lock; its token is then no
    // longer current.
    if (!timer_.current(token)) return;
    // The upload waits for the account server: it runs on a task of its own, never on the
    // timer thread that also publishes, saves and schedules.
    tasks_.spawn([this] {
      Locked task = app_.lock();
      sendPresence(task);
    });
  });
}

void TeamPresence::forget(Locked& lock) {
  (void)lock;
  timer_.stop();
  // With the hashes gone, the next upload goes out at once even if its document is unchanged.
  sent_.clear();
}

void TeamPresence::sendPresence(Locked& lock) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  // A second caller can arrive while an upload waits for the server; it leaves at once rather than
  // sending the same documents twice.
  if (!record || sending_) return;
  sending_ = true;
  // Resets the flag on every way out, including the early return after a change of account.
  struct Clear {
    bool& sending;
    ~Clear() { sending = false; }
  } clear{sending_};
  const std::string me = str(record->Account, "id");
  Value teams = teams_.state(lock).list;
  for (const Value& team : teams.asArray()) {
    const std::string id = str(team, "id");
    std::optional<ReadyKey> key = readyKey(teams_.state(lock), team);
    if (!key) continue;
    std::string document =
        stringify(presenceFor(app_.store().Sessions, teamSharing(app_), teams, id, now()));
    // Hashed before sealing, so the comparison below depends on the content alone.
    std::string hash = base64(sha256(document));
    if (auto sent = sent_.find(id); sent != sent_.end() && sent->second.hash == hash &&
                                    now() - sent->second.at < kResendAfter) {
      continue;
    }
    auto sealed = lockRecord(*key->key, document, presenceData(id, me, key->version));
    if (!sealed) continue;
    Value body = Value::object({{"version", key->version}, {"sealed", *sealed}});
    CompanyReply reply =
        companyRequest(app_, lock, "POST", teamPath(id) + "/presence", record->Token, &body);
    // The token, the member id and the team list belong to the former sign-in: stop here, and do
    // not write into sent_ what forget may just have cleared.
    if (app_.brevantAccount() != record) return;
    // Remembered only on a 200, so a failed upload is tried again at the next call without waiting
    // out the 120 seconds.
    if (!reply.error && reply.status == 200) sent_[id] = Sent{std::move(hash), now()};
  }
}

std::optional<Value> TeamPresence::presenceBoard(Locked& lock, const std::string& team) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return std::nullopt;
  Value answer;
  CompanyOutcome out =
      companyCall(app_, lock, "GET", teamPath(team) + "/presence", record->Token, nullptr, &answer);
  if (app_.brevantAccount() != record || out.error || out.status != 200) return std::nullopt;
  const std::string me = str(record->Account, "id");
  // Ages are measured against the server's own time, so a wrong clock on this PC does not make
  // members look offline.
  const int64_t serverNow = whole(answer.get("now")).value_or(0);

  Value listed;
  for (const Value& t : teams_.state(lock).list.asArray()) {
    if (str(t, "id") == team) listed = t;
  }
  // Rows come from the member list, not from the uploads: a member without a document still gets
  // an offline row, and a document of a non-member finds no row.
  std::map<std::string, Value, std::less<>> rows;  // by member id
  for (const Value& member : objs(listed, "members")) {
    const std::string& id = str(member, "id");
    Value name = truthy(member.get("name")) ? member.get("name") : member.get("email");
    rows.emplace(id, Value::object({{"id", id},
                                    {"name", name},
                                    {"me", id == me},
                                    {"online", false},
                                    {"items", Value::array()}}));
  }
  const TeamState& state = teams_.state(lock);
  auto keys = state.keys.find(team);
  std::map<std::string, int64_t, std::less<>> heard;
  for (const Value& element : objs(answer, "presence")) {
    const std::string& author = str(element, "author");
    auto row = rows.find(author);
    if (row == rows.end()) continue;
    int64_t updated = whole(element.get("updatedAt")).value_or(0);
    // Noted before the document is opened, so a member whose document cannot be read still shows
    // when they were heard. With several PCs the latest time counts.
    if (updated > 0) {
      auto [at, fresh] = heard.emplace(author, updated);
      if (!fresh) at->second = std::max(at->second, updated);
    }
    // An age of exactly 300 seconds is still online, 301 is not.
    if (serverNow - updated > kPresenceOnlineSeconds) continue;
    std::optional<int64_t> version = whole(element.get("version"));
    const std::string& sealed = str(element, "sealed");
    if (!version || keys == state.keys.end() || sealed.size() > kSealedTextMax) continue;
    auto key = keys->second.find(*version);
    if (key == keys->second.end()) continue;
    auto plain = openRecord(key->second, sealed, presenceData(team, author, *version));
    if (!plain) continue;
    Value document = parseObj(*plain);
    Value items = document.get("items");
    if (!items.isArray()) continue;
    row->second.set("online", true);
    // This value shares its array with the row, so the pushes below land in the row. The limit
    // counts per document: a member with two PCs can show more than twelve items.
    Value shown = row->second.get("items");
    size_t taken = 0;
    for (const Value& item : items.asArray()) {
      if (taken++ == kPresenceItemsMax) break;
      shown.push(item);
    }
  }
  Array board;
  // The map is sorted by id; walking the member list again restores its order.
  for (const Value& member : objs(listed, "members")) {
    auto row = rows.find(str(member, "id"));
    if (row == rows.end()) continue;
    if (auto h = heard.find(row->first); h != heard.end()) {
      row->second.set("heardAgo", serverNow - h->second);
    }
    board.push_back(row->second);
    rows.erase(row);  // a member listed twice gets one row
  }
  return Value(std::move(board));
}

}  // namespace brevant
