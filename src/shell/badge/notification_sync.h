// The page's unread notifications mirrored onto the desktop. Each sync hands over the whole
// current picture: the unread ids, the popups that may show, optionally the conversations
// whose notifications may stay, and two badge pictures. The shell keeps the unread set and
// the badge state of the last sync, the ids that already popped up in this run, and the
// first failure of the notification server, which every later answer carries.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/value.h"

namespace brevant::shell {

// The argument of a sync, as the page sends it.
struct SyncRequest {
  std::vector<std::string> unreadIds;
  std::optional<std::vector<std::string>> unreadSessions;
  std::vector<Value> popups;  // any JSON; entries that are no popup are skipped
  std::optional<std::string> badge;  // data addresses of PNG pictures
  std::optional<std::string> badgeLight;
};

// Reads the record from its JSON object (or its five values as an array); the fault's
// description otherwise, for the command's argument error.
std::expected<SyncRequest, std::string> readSyncRequest(const Value& value);

// One notification that may pop up.
struct Popup {
  std::string id;
  std::string sessionId;
  std::string title;
  std::string body;
};

// The entry as a popup: an object with the four texts, the ids 1 to 300 characters long.
std::optional<Popup> popupFrom(const Value& entry);

// What the notification server is sent for a popup: the title cut to 120 characters as the
// plain summary; the body's first line (200) and, after a line feed, its rest (120). Titles
// and bodies come from agents' output, so on a server that reads the body as markup the
// body is escaped after the cut.
struct NotificationText {
  std::string summary;
  std::string body;
};
NotificationText notificationText(const Popup& popup, bool bodyMarkup);

// Notifications longer than this many characters of conversation id are neither replaced
// nor closed by conversation.
inline constexpr int64_t kTrackedSessionLimit = 64;

// The desktop side of a sync.
class NotificationDesktop {
 public:
  virtual ~NotificationDesktop() = default;
  // Closes this run's notifications of the conversations that are not in the set.
  virtual void closeExcept(const std::set<std::string>& keep) = 0;
  // The badge state changed: redraw it.
  virtual void badgeChanged() = 0;
  // Shows the popup, replacing this run's notification of its conversation when `tracked`;
  // false when the notification server failed or is missing.
  virtual bool show(const Popup& popup, bool tracked) = 0;
};

struct BadgeState {
  std::optional<std::string> badge;  // PNG bytes for a dark desktop
  std::optional<std::string> badgeLight;  // and for a light one
  uint64_t unreadCount = 0;
};

struct SyncResult {
  uint64_t count = 0;
  std::optional<std::string> error;
  Value json() const;  // {"count": n, "error": text when set}
};

// The shell's notification state; each part has a lock of its own and no two are held at
// once.
class NotificationState {
 public:
  // Applies one sync (the caller has checked the caller); the failure text of a request
  // past its limits, which changes nothing.
  std::expected<SyncResult, std::string> sync(const SyncRequest& request,
                                              NotificationDesktop& desktop);
  // Whether the notification is unread as of the last sync.
  bool unread(const std::string& id) const;
  BadgeState badge() const;

 private:
  mutable std::mutex unreadMu_;
  std::set<std::string> unread_;
  std::mutex shownMu_;
  std::set<std::string> shown_;
  std::mutex errorMu_;
  std::optional<std::string> error_;
  mutable std::mutex badgeMu_;
  BadgeState badge_;
};

}  // namespace brevant::shell
