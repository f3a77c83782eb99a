/*
 * Turns the loosely typed value of a sync into a request, then applies that request to the stored
 * state and the desktop. Reading checks the shape alone; the limits on list sizes and id lengths
 * are tested at the start of the sync, before anything changes. The sync then closes stale
 * notifications, replaces the unread set and the badge, asks for a redraw and finally walks the
 * popups. The desktop is called with none of the state's locks held, so its callbacks may read the
 * state back.
 */
#include "shell/badge/notification_sync.h"

#include <glib.h>

#include <algorithm>

#include "base/text.h"
#include "shell/badge/badge.h"
#include "shell/bridge/command.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

constexpr size_t kMaxEntries = 200;
constexpr int64_t kMaxIdChars = 300;
constexpr int64_t kTitleChars = 120, kFirstLineChars = 200, kRestChars = 120;

std::string mismatch(const Value& v, std::string_view expected) { return invalidType(v, expected); }

std::expected<std::vector<std::string>, std::string> texts(const Value& v) {
  if (!v.isArray()) return std::unexpected(mismatch(v, "a sequence"));
  std::vector<std::string> out;
  for (const Value& item : v.asArray()) {
    if (!item.isString()) return std::unexpected(mismatch(item, "a string"));
    out.push_back(item.asString());
  }
  return out;
}

// Two layers of absence: null succeeds with an empty optional, while the outer error is kept for
// values that are neither null nor text.
std::expected<std::optional<std::string>, std::string> optionalText(const Value& v) {
  if (v.isNull()) return std::nullopt;
  if (!v.isString()) return std::unexpected(mismatch(v, "a string"));
  return v.asString();
}

// The length counts characters, not bytes, and an empty id fails.
bool idLength(const std::string& id) {
  int64_t n = runeCount(id);
  return n >= 1 && n <= kMaxIdChars;
}

// The size is that of the list as sent, so 201 copies of one id are too many although they would
// make a single set entry.
bool idsWithinLimits(const std::vector<std::string>& ids) {
  return ids.size() <= kMaxEntries && std::ranges::all_of(ids, idLength);
}

}  // namespace

std::expected<SyncRequest, std::string> readSyncRequest(const Value& value) {
  // The order is the positional format too: index i here is element i of the array form, and the
  // code below addresses members by these indices.
  constexpr const char* kNames[] = {"unreadIds", "unreadSessions", "popups", "badge", "badgeLight"};
  Value members[5];
  if (value.isObject()) {
    // A member that is absent stays a null Value, so from here on absent and null are treated
    // alike. Names outside the list are ignored.
    for (int i = 0; i < 5; ++i) {
      if (value.contains(kNames[i])) members[i] = value.get(kNames[i]);
    }
    // unreadIds and popups must be present. This runs before the type checks, so a missing popups
    // is reported even when unreadIds has the wrong type.
    for (int required : {0, 2}) {
      if (!value.contains(kNames[required])) {
        return std::unexpected(missingField(kNames[required]));
      }
    }
  } else if (value.isArray()) {
    size_t n = value.size();
    if (n < 5) {
      return std::unexpected("invalid length " + std::to_string(n) +
                             ", expected struct SyncRequest with 5 elements");
    }
    if (n > 5) {
      return std::unexpected("invalid length " + std::to_string(n) +
                             ", expected fewer elements in array");
    }
    for (size_t i = 0; i < 5; ++i) members[i] = value.at(i);
  } else {
    return std::unexpected(mismatch(value, "struct SyncRequest"));
  }

  SyncRequest request;
  auto ids = texts(members[0]);
  if (!ids) return std::unexpected(ids.error());
  request.unreadIds = std::move(*ids);
  // Null leaves the optional unset, which closes nothing later; an empty array sets it to an empty
  // list, which keeps no conversation.
  if (!members[1].isNull()) {
    auto sessions = texts(members[1]);
    if (!sessions) return std::unexpected(sessions.error());
    request.unreadSessions = std::move(*sessions);
  }
  if (!members[2].isArray()) return std::unexpected(mismatch(members[2], "a sequence"));
  // The entries are taken unchecked; popupFrom judges them one by one during the sync, so one bad
  // entry doesn't fail the request.
  request.popups = members[2].asArray();
  for (auto [index, field] : {std::pair{3, &SyncRequest::badge}, {4, &SyncRequest::badgeLight}}) {
    auto text = optionalText(members[index]);
    if (!text) return std::unexpected(text.error());
    request.*field = std::move(*text);
  }
  return request;
}

std::optional<Popup> popupFrom(const Value& entry) {
  if (!entry.isObject()) return std::nullopt;
  Popup popup;
  for (auto [key, field] : {std::pair{"id", &Popup::id},
                            {"sessionId", &Popup::sessionId},
                            {"title", &Popup::title},
                            {"body", &Popup::body}}) {
    Value v = entry.get(key);
    if (!v.isString()) return std::nullopt;
    popup.*field = v.asString();
  }
  if (!idLength(popup.id) || !idLength(popup.sessionId)) return std::nullopt;
  return popup;
}

NotificationText notificationText(const Popup& popup, bool bodyMarkup) {
  std::string_view body = popup.body;
  // The split is at the first line feed alone. Without one, npos makes the first part the whole
  // body; later line feeds stay inside the rest, and a carriage return before the split stays in
  // the first part.
  size_t lf = body.find('\n');
  std::string_view first = body.substr(0, lf);
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
  auto part = [&](std::string_view text, int64_t limit) {
    // Cutting comes before escaping, so the limit counts the characters of the text and no entity
    // is cut in half: 201 "<" become 200 "&lt;".
    std::string cut(cutRunes(text, limit));
    if (!bodyMarkup) return cut;
    char* escaped = g_markup_escape_text(cut.data(), static_cast<gssize>(cut.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
  };
  NotificationText text;
  text.summary = std::string(cutRunes(popup.title, kTitleChars));
  text.body = part(first, kFirstLineChars);
  // A body that ends at its first line feed has an empty rest and is sent without the line feed.
  if (!rest.empty()) {
    text.body += '\n';
    text.body += part(rest, kRestChars);
  }
  return text;
}

Value SyncResult::json() const {
  Value out = Value::object({{"count", static_cast<double>(count)}});
  if (error) out.set("error", *error);
  return out;
}

std::expected<SyncResult, std::string> NotificationState::sync(const SyncRequest& request,
                                                               NotificationDesktop& desktop) {
  // All limits are tested before the first side effect, so a refused request leaves state and
  // desktop as they were.
  if (!idsWithinLimits(request.unreadIds) || request.popups.size() > kMaxEntries ||
      (request.unreadSessions && !idsWithinLimits(*request.unreadSessions))) {
    return std::unexpected(std::string(kNotifyRequestInvalid));
  }
  if (request.unreadSessions) {
    desktop.closeExcept({request.unreadSessions->begin(), request.unreadSessions->end()});
  }
  // The set drops duplicates: "a", "a", "b" count as 2. The local copy serves the rest of the sync
  // without taking the lock again.
  std::set<std::string> unread(request.unreadIds.begin(), request.unreadIds.end());
  {
    std::lock_guard lk(unreadMu_);
    unread_ = unread;
  }
  {
    // Both pictures are decoded before the lock is taken, so readers of the badge wait for no more
    // than the move.
    BadgeState state{decodePngDataUrl(request.badge), decodePngDataUrl(request.badgeLight),
                     unread.size()};
    std::lock_guard lk(badgeMu_);
    badge_ = std::move(state);
  }
  // Must follow both updates and the release of their locks: the desktop may call badge() from
  // here, which locks badgeMu_ again and should see the new state.
  desktop.badgeChanged();

  for (const Value& entry : request.popups) {
    auto popup = popupFrom(entry);
    // This test comes before the id is recorded as shown, so a popup that isn't unread yet can
    // still appear in a later sync.
    if (!popup || !unread.contains(popup->id)) continue;
    {
      // Shown once per run, whether or not the server takes it.
      std::lock_guard lk(shownMu_);
      if (!shown_.insert(popup->id).second) continue;
    }
    // The failed id stays in shown_, so it isn't tried again. A later success doesn't clear
    // error_.
    if (!desktop.show(*popup, runeCount(popup->sessionId) <= kTrackedSessionLimit)) {
      std::lock_guard lk(errorMu_);
      error_ = std::string(kNotifyFailed);
    }
  }

  SyncResult result{unread.size(), std::nullopt};
  std::lock_guard lk(errorMu_);
  result.error = error_;
  return result;
}

bool NotificationState::unread(const std::string& id) const {
  std::lock_guard lk(unreadMu_);
  return unread_.contains(id);
}

BadgeState NotificationState::badge() const {
  std::lock_guard lk(badgeMu_);
  return badge_;
}

}  // namespace brevant::shell
