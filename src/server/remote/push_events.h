// Push notification events: after every publication, web push looks at all conversations
// for what needs the user (a finished or failed run, an approval or question waiting, a plan
// to review), announces each event once to every non-admin device with a subscription, and
// tells the phone app to clear a conversation's notifications once nothing of it needs the
// user any more.
//
// Observing runs under the application lock at every publication, so its cost follows what
// changed: each conversation's events are kept with the state feed's stamp of the record,
// and only the conversations whose stamp moved (or that the feed cannot vouch for) are read
// again. The sends run on tracked tasks of their own holding copies of what they use; Close
// aborts them and waits for them with the lock released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/remote/push.h"

namespace brevant {

// One event of a conversation, built afresh from the record.
struct NotedEvent {
  std::string id;  // conversation id, ":", then "run:", "approval:", "plan:" or "question:" + id
  std::string sessionID;
  std::string_view label;
  std::string title;
  std::string provider;
  bool hidden = false;  // archived or deleted
  std::string finishedAt;  // the run's `endedAt`; empty for the other kinds
  Value session;
  Value run;  // the run record of a completed run; null otherwise
};

// The events of the conversations in store order; sub-agent conversations are skipped.
std::vector<NotedEvent> notificationEvents(const Array& conversations);
// The events of one conversation, in the order runs, approvals, plan, Codex questions.
std::vector<NotedEvent> conversationEvents(const Value& conversation);
// Whether the user looked at the conversation at or after the run ended.
bool seen(const NotedEvent& event);
PushNote note(const NotedEvent& event);
// The first line of the last assistant answer within the run; empty when none.
std::string runSummary(const Value& conversation, const Value& run);
// The first sentence of a Markdown text's first line, plain, at most 80 characters.
std::string oneLine(std::string_view text);

// Removes a device's subscription, but only while it still is the one for that endpoint: a
// late "gone" for an old endpoint leaves a renewed subscription alone. Takes the lock.
void dropPushSubscription(App& app, const std::string& deviceId, const std::string& endpoint);

// The key of push-key.pem in the data folder as a sender that reaches public addresses
// (and loopback ones where the configuration allows); null (logged "Push key: %v") when it
// cannot be loaded or made, which leaves push off for the run.
std::shared_ptr<const PushSender> newPushSender(App& app, const std::string& subject);

struct WebPushOptions {
  std::shared_ptr<const PushSender> sender;  // null: push is off
  // Called on a send task (the lock not held) when the service said the subscription is gone.
  std::function<void(const std::string& deviceId, const std::string& endpoint)> gone;
  // The state feed's stamp of a conversation record (see StateFeed::stamp); none: read it.
  std::function<std::optional<uint64_t>(const Value& conversation)> stamp;
};

class WebPush : public Push {
 public:
  WebPush(App& app, WebPushOptions options);
  ~WebPush() override;

  std::string PublicKey(Locked& lock) const override;
  void SendTest(Locked& lock, const Value& subscription) override;
  void Observe(Locked& lock, const Array& conversations, const Array& devices) override;
  void Close(Locked& lock) override;

  // The conversations with an outstanding notification (for tests).
  const std::set<std::string, std::less<>>& told() const { return told_; }

 private:
  struct Kept {
    Value object;
    std::optional<uint64_t> stamp;
    bool attention = false;
    uint64_t observation = 0;  // the last observation that found the conversation
  };
  void spawnSends(const Value& device, std::vector<PushNote> notes);

  App& app_;
  WebPushOptions options_;
  std::unordered_set<std::string> known_;
  std::set<std::string, std::less<>> told_;
  bool ready_ = false;
  std::unordered_map<std::string, Kept> kept_;
  uint64_t observations_ = 0;
  std::stop_source stop_;
  TaskGroup sends_;
};

}  // namespace brevant
