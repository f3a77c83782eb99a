/*
 * Turns stored conversation records into push notes and sends them. Observe passes changed records
 * through conversationEvents, skips events whose id it already knows, makes notes of the others
 * that still need the user and starts one task per subscribed device. Its bookkeeping is updated
 * with the application lock held, while the send tasks work on copies and outlive the call. An
 * answer that a subscription is gone returns through the gone callback, where dropPushSubscription
 * takes the lock itself.
 */
#include "server/remote/push_events.h"

#include <re2/re2.h>

#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"
#include "server/remote/texts.h"

namespace brevant {
namespace {

// The text of a value that names a time or an id: a string as it is, anything else as its
// JSON text (which no time parser accepts).
std::string textOf(const Value& v) { return v.isString() ? v.asString() : valueText(v); }

// The id, such as "c1:run:r1", is both the key by which Observe tells new events from known ones
// and the note's tag, so it must come out the same each time the record is read. The event keeps
// only a view of the label, whose text must outlive it.
NotedEvent baseEvent(const Conversation& conversation, const std::string& id,
                     std::string_view label, std::string suffix) {
  NotedEvent e;
  e.id = id + ":" + std::move(suffix);
  e.sessionID = id;
  e.label = label;
  const std::string& title = conversation.title();
  e.title = title.empty() ? std::string(kNewConversationTitle) : title;
  e.provider = conversation.provider();
  e.hidden = conversation.inactive();
  e.session = conversation.value();
  return e;
}

// The sentence pattern of oneLine takes in the blank after the full stop, and a cut can end on a
// blank; both are removed here.
std::string_view stripRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<NotedEvent> conversationEvents(const Value& conversation) {
  std::vector<NotedEvent> out;
  const Conversation c(conversation);
  if (c.isAgent()) return out;
  const std::string& id = c.id();
  for (const Value& item : c.workRuns()) {
    const WorkRun run(item);
    if (!run.ended()) continue;
    const WorkOutcome outcome = run.outcome();
    // Only these two outcomes are news: an interrupted run gives no event.
    if (outcome != WorkOutcome::Completed && outcome != WorkOutcome::Failed) continue;
    bool done = outcome == WorkOutcome::Completed;
    NotedEvent e =
        baseEvent(c, id, done ? kPushRunDone : kPushRunFailed, "run:" + textOf(run.idValue()));
    e.finishedAt = textOf(run.endedAt());
    // Only a completed run is handed on, and that is what makes note look for a summary.
    if (done) e.run = run.value();
    out.push_back(std::move(e));
  }
  for (const Value& item : c.approvals()) {
    const ApprovalCard approval(item);
    // A plan is announced from its plan card below, so its approval would be a second event for
    // the same thing.
    if (approval.isPlan()) continue;
    out.push_back(baseEvent(c, id, approval.hasQuestions() ? kPushQuestion : kPushApproval,
                            "approval:" + textOf(approval.idValue())));
  }
  if (const PlanCard plan(c.plan()); plan.status() == PlanStatus::Ready) {
    out.push_back(baseEvent(c, id, kPushPlan, "plan:" + textOf(plan.idValue())));
  }
  Value list = c.messageList();
  if (capabilitiesOf(providerOf(conversation)).questionCards && list.isArray()) {
    // One pass collects the answers and the questions, so a long conversation is read once.
    std::unordered_set<std::string_view> answered;
    // These are pointers into the array, and the set holds views of message texts, so list must
    // stay alive and unchanged until the second loop ends.
    std::vector<const Value*> asking;
    for (const Value& m : list.asArray()) {
      if (!m.isObject()) continue;
      std::string_view client = Message(m).clientId();
      // The prefix has 9 characters: "question:m1" marks message m1 as answered. Answers come
      // after their questions, hence the second loop.
      if (client.starts_with("question:")) answered.insert(client.substr(9));
      if (Message(m).hasQuestions()) asking.push_back(&m);
    }
    for (const Value* m : asking) {
      std::string questionId = textOf(Message(*m).idValue());
      if (answered.contains(questionId)) continue;
      out.push_back(baseEvent(c, id, kPushQuestion, "question:" + questionId));
    }
  }
  return out;
}

std::vector<NotedEvent> notificationEvents(const Array& conversations) {
  std::vector<NotedEvent> out;
  for (const Value& c : conversations) {
    if (!c.isObject()) continue;
    for (NotedEvent& e : conversationEvents(c)) out.push_back(std::move(e));
  }
  return out;
}

// Only runs have an end time. Approvals, questions and plans therefore count as unseen however
// often the user looks, until the record stops giving the event. An unreadable time also counts as
// unseen.
bool seen(const NotedEvent& event) {
  if (event.finishedAt.empty()) return false;
  auto finished = parseISO(event.finishedAt);
  auto looked = parseISO(textOf(Conversation(event.session).seenAt()));
  return finished && looked && *looked >= *finished;
}

PushNote note(const NotedEvent& event) {
  PushNote n;
  // A provider name that does not parse gets the Codex label.
  n.title = std::string(providerLabel(parseProvider(event.provider).value_or(Provider::Codex))) +
            " · " + std::string(event.label);
  n.body = event.title;
  if (!event.run.isNull()) {
    if (std::string summary = runSummary(event.session, event.run); !summary.empty()) {
      n.body = summary + "\n" + event.title;
    }
  }
  n.tag = event.id;
  n.sessionId = event.sessionID;
  return n;
}

// Walks back from the newest message, passes over those later than the run's end, and gives up at
// the first assistant text older than its start. That relies on messages lying in time order. A
// time that cannot be read sets no bound.
std::string runSummary(const Value& conversation, const Value& stored) {
  const WorkRun run(stored);
  auto started = parseISO(textOf(run.startedAt()));
  auto ended = parseISO(textOf(run.endedAt()));
  Value list = Conversation(conversation).messageList();
  if (!list.isArray()) return {};
  const Array& messages = list.asArray();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Message m(*it);
    if (!m.exists() || m.role() != MessageRole::Assistant || m.text().empty()) continue;
    auto at = parseISO(textOf(m.at()));
    if (ended && at && *at > *ended) continue;
    if (started && at && *at < *started) return {};
    return oneLine(m.text());
  }
  return {};
}

std::string oneLine(std::string_view text) {
  static const RE2 fence("(?s)```.*?```");
  static const RE2 link(R"(\[([^\]]*)\]\([^)]*\))");
  static const RE2 marks("[*_`#>|]+");
  static const RE2 listMark(R"(^\s*[-•\d.)]+\s+)");
  static const RE2 sentence(R"(^.*?[.!?。](\s|$))");
  std::string s(text);
  // Fences go before the marks, because removing the backticks first would leave the code behind
  // as text.
  RE2::GlobalReplace(&s, fence, " ");
  RE2::GlobalReplace(&s, link, "\\1");
  RE2::GlobalReplace(&s, marks, "");
  std::string line;
  size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop; an empty text gets one pass.
  while (pos <= s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string candidate = s.substr(pos, end - pos);
    RE2::Replace(&candidate, listMark, "");
    if (std::string_view t = trim(candidate); !t.empty()) {
      line = std::string(t);
      break;
    }
    pos = end + 1;
  }
  if (line.empty()) return {};
  re2::StringPiece input(line);
  re2::StringPiece match;
  // The end mark counts only before a blank or the end of the line, so "version 1.2 is out" stays
  // whole. match points into line, so its text is copied before line is overwritten.
  if (sentence.Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1)) {
    line = std::string(stripRight(std::string_view(match.data(), match.size())));
  }
  if (runeCount(line) <= 80) return line;
  // 79 characters and the ellipsis make 80.
  return std::string(stripRight(cutRunes(line, 79))) + "…";
}

void dropPushSubscription(App& app, const std::string& deviceId, const std::string& endpoint) {
  Locked lock = app.lock();
  bool dropped = false;
  for (const Value& device : app.store().Devices) {
    const Device d(device);
    if (d.id() != deviceId) continue;
    Value push = d.push();
    if (push.isNull() || str(push, "endpoint") != endpoint) continue;
    // Values share their object, so this clears the field in the stored record.
    d.clearPush();
    dropped = true;
  }
  if (!dropped) return;
  (void)app.store().Flush(lock);  // a failed save is logged and retried by the state file
  app.changed(lock);
}

std::shared_ptr<const PushSender> newPushSender(App& app, const std::string& subject) {
  auto key = loadPushKey(joinPath(app.cfg().DataDir, kPushKeyFile));
  if (!key) {
    app.logf("Push key: %s", key.error().Message.c_str());
    return nullptr;
  }
  return std::make_shared<const PushSender>(std::move(*key), subject, kPushLimit,
                                            PushReach{.loopback = app.cfg().PushLoopback});
}

WebPush::WebPush(App& app, WebPushOptions options) : app_(app), options_(std::move(options)) {}

// The tasks use this object and app_, so they must end before the members go. Stopping first makes
// the join wait for aborted requests, not for full time limits.
WebPush::~WebPush() {
  stop_.request_stop();
  sends_.join();
}

std::string WebPush::PublicKey(Locked&) const {
  return options_.sender ? options_.sender->PublicKey() : std::string();
}

// A test note bypasses known_ and told_, so it is never followed by a clear, and a failure is only
// logged.
void WebPush::SendTest(Locked&, const Value& subscription) {
  if (!options_.sender) return;
  PushNote n;
  n.title = std::string(kPushTestTitle);
  n.body = std::string(kPushTestBody);
  n.tag = "push-on";
  sends_.spawn([this, sender = options_.sender, sub = subscriptionOf(subscription), n,
                stop = stop_.get_token()] {
    if (auto r = sender->Send(sub, n, stop); !r) app_.logf("Push: %s", r.error().Message.c_str());
  });
}

void WebPush::Observe(Locked&, const Array& conversations, const Array& devices) {
  uint64_t now = ++observations_;
  std::vector<PushNote> notes;
  for (const Value& c : conversations) {
    if (!c.isObject()) continue;
    const std::string& id = Conversation(c).id();
    std::optional<uint64_t> stamp = options_.stamp ? options_.stamp(c) : std::nullopt;
    auto [it, fresh] = kept_.try_emplace(id);
    Kept& k = it->second;
    k.observation = now;
    // A record is skipped only if it has a stamp, the stamp is unchanged and it is the same
    // object; its attention then stays as last computed. Without a stamp function each record is
    // read every time.
    if (!fresh && stamp && k.stamp == stamp && k.object.sameObj(c)) continue;
    k.object = c;
    k.stamp = stamp;
    k.attention = false;
    for (NotedEvent& e : conversationEvents(c)) {
      bool needs = !e.hidden && !seen(e);
      // Worked out before the known_ check, since an event announced long ago still keeps its
      // notification standing.
      k.attention = k.attention || needs;
      if (!known_.insert(e.id).second) continue;
      // The first observation only learns ids, so a restart does not repeat what was already
      // waiting. An event that is hidden or seen when first met is known from then on and is not
      // announced later.
      if (ready_ && needs) {
        notes.push_back(note(e));
        told_.insert(e.sessionID);
      }
    }
  }
  ready_ = true;
  if (kept_.size() > conversations.size()) {
    // Entries of conversations that left the list carry an older number. They must go before the
    // loop below, which takes a missing entry as the sign to clear.
    std::erase_if(kept_, [now](const auto& entry) { return entry.second.observation != now; });
  }
  std::vector<PushNote> clears;
  for (auto it = told_.begin(); it != told_.end();) {
    auto k = kept_.find(*it);
    if (k != kept_.end() && k->second.attention) {
      ++it;
      continue;
    }
    PushNote clear;
    clear.clear = *it;
    clears.push_back(std::move(clear));
    it = told_.erase(it);
  }
  // Checked only here, so told_ is kept up even while push is off.
  if ((notes.empty() && clears.empty()) || !options_.sender) return;
  for (const Value& device : devices) {
    const Device d(device);
    Value push = d.push();
    if (push.isNull() || d.admin()) continue;
    std::vector<PushNote> messages = notes;
    if (phoneApp(subscriptionOf(push)))
      messages.insert(messages.end(), clears.begin(), clears.end());
    if (!messages.empty()) spawnSends(device, std::move(messages));
  }
}

void WebPush::spawnSends(const Value& device, std::vector<PushNote> notes) {
  // Everything is copied now, under the lock, because the task runs after it is released. One task
  // per device keeps that device's notes in order.
  sends_.spawn([this, sender = options_.sender, gone = options_.gone,
                sub = subscriptionOf(Device(device).push()), deviceId = Device(device).id(),
                notes = std::move(notes), stop = stop_.get_token()] {
    for (const PushNote& n : notes) {
      if (stop.stop_requested()) return;
      auto r = sender->Send(sub, n, stop);
      if (r) continue;
      app_.logf("Push: %s", r.error().Message.c_str());
      if (r.error().Code == kSubscriptionGone) {
        if (gone) gone(deviceId, sub.endpoint);
        // The remaining notes would go to the same dead endpoint; after other failures the next
        // note is still tried.
        return;
      }
    }
  });
}

void WebPush::Close(Locked& lock) {
  stop_.request_stop();
  // The gone callback takes the lock: the sends are waited for with it released.
  app_.unlocked(lock, [this] { sends_.join(); });
}

}  // namespace brevant
