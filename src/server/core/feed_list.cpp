// The list-first feed: a page that asked for it gets the conversations without their
// messages first, so that its list is usable before it has taken every message, and then
// the messages of each conversation it opens, on request. The agent's questions and their
// answers come with the list, since the desktop notices need them for every conversation.
#include "server/core/app.h"
#include "server/core/feed.h"
#include "server/core/provider.h"
#include "server/core/record_keys.h"

namespace brevant {

namespace {

// The messages the page needs before it opens the conversation: the agent's questions and
// the answers to them, from which the desktop notices and the unread count are made.
Value noticeMessages(const Value& messages) {
  Value kept = Value::array();
  if (!messages.isArray()) return kept;
  for (const Value& m : messages.asArray()) {
    const Value questions = m.get(key::questions);
    const Value clientId = m.get(key::clientId);
    if ((questions.isArray() && !questions.asArray().empty()) ||
        (clientId.isString() && clientId.asString().starts_with("question:"))) {
      kept.push(m);
    }
  }
  return kept;
}

}  // namespace

FeedText Feed::listStateText(Locked& lock) {
  Array list;
  list.reserve(app_.store().Sessions.size());
  for (const Value& c : app_.store().Sessions) {
    if (!c.isObject()) continue;
    Object details;
    for (const auto& [k, v] : c.asObject()) {
      if (k != key::messages) details.emplace_hint(details.end(), k, v);
    }
    // Only for an agent that asks them, and only when there are any, so a conversation
    // without questions carries no messages.
    if (capabilitiesOf(providerOf(c)).questionCards) {
      if (Value kept = noticeMessages(c.get(key::messages)); !kept.asArray().empty()) {
        details.insert_or_assign(key::messages, kept);
      }
    }
    list.emplace_back(std::move(details));
  }
  Value doc = Value::object({{"sessions", Value(std::move(list))}});
  doc.set("version", deltas.Version);
  addViews(lock, doc);
  if (!desktopPermission.isNull()) doc.set("desktopPermission", desktopPermission);
  doc.set("type", "state");
  doc.set("listFirst", true);
  return std::make_shared<const std::string>(stringify(doc));
}

void Feed::sendMessages(Locked&, FeedClient& client, std::string_view id) {
  Value messages = arr(app_.store().find(id), key::messages);
  if (!messages.isArray()) messages = Value::array();
  Value doc = Value::object({{"type", "messages"}, {"id", id}, {"messages", messages}});
  doc.set("version", deltas.Version);
  client.send(std::make_shared<const std::string>(stringify(doc)));
  // The page holds these texts now, which may be newer than the last delta told.
  wholeNext_ = true;
}

}  // namespace brevant
