// The presence board: every member PC publishes per team a small sealed document of its
// conversations that are working, waiting for the user or finished within three hours;
// those of projects not shared with that team appear only as private items. The team-log
// answer reads every member's documents back into one row per member.
//
// A change only arms a 10-second timer; its firing starts the upload on a task of its own,
// so an account server that is slow to answer never holds up the timer thread. An
// unchanged document is sent again at most every 120 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/records/team.h"
#include "server/records/team_log.h"

namespace brevant {

// The label at the start of a presence document's associated data.
inline constexpr std::string_view kPresenceDataLabel = "brevant-pres/v01";
static_assert(kPresenceDataLabel.size() == 16);
static_assert(kPresenceDataLabel != kTeamRecordDataLabel &&
              kPresenceDataLabel != kTeamRecordIDLabel &&
              kTeamRecordDataLabel != kTeamRecordIDLabel);

// The most items of one document, and how long a member counts as online after its last
// upload (by the account server's clock).
inline constexpr size_t kPresenceItemsMax = 12;
inline constexpr int64_t kPresenceOnlineSeconds = 300;

// The associated data of a presence document.
std::string presenceData(std::string_view team, std::string_view author, int64_t version);

// `presenceFor`: the document {items} of the team over the conversations, in stored order;
// sharing and teams as for `entryTeam`.
Value presenceFor(const Array& conversations, const Value& sharing, const Value& teams,
                  std::string_view team, TimePoint now);

struct PresenceOptions {
  const Clock* clock = nullptr;  // the process clock when null
  Duration delay = std::chrono::seconds(10);
};

class TeamPresence final : public Presence, public TeamPart {
 public:
  TeamPresence(App& app, TeamSync& teams, PresenceOptions opts = {});
  ~TeamPresence() override;

  // Arms the upload on every change; never sends.
  void Soon(Locked& lock) override;
  // `sendPresence`: uploads this member's document to every ready team.
  void sendPresence(Locked& lock);
  // `presenceBoard`: the rows of the team's board; none when the documents cannot be read.
  std::optional<Value> presenceBoard(Locked& lock, const std::string& team);
  // Part of forgetting the teams: stops the timer and drops what was sent.
  void forget(Locked& lock) override;

  // ---- TeamPart: the sync's pass uploads the document ----
  bool afterPass(Locked& lock) override {
    sendPresence(lock);
    return false;
  }

  // Waits for the tasks this component started (for tests).
  void joinTasks() { tasks_.join(); }

 private:
  struct Sent {
    std::string hash;
    TimePoint at;
  };
  TimePoint now() const;

  App& app_;
  TeamSync& teams_;
  PresenceOptions opts_;
  std::map<std::string, Sent, std::less<>> sent_;
  // Kept across a forget: an upload under way clears it when it ends.
  bool sending_ = false;
  OneShotTimer timer_;
  TaskGroup tasks_;
};

}  // namespace brevant
