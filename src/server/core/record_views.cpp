/*
 * Holds the view methods that take more than a plain field read: type checks, list searches, and
 * containers made on first use, which const methods can store because a view aliases its record.
 */
#include "server/core/record_views.h"

namespace brevant {

bool Message::runningTool() const {
  if (role() != MessageRole::Tool) return false;
  const std::string& s = status();
  return s == "running" || s == "preparing" || s == "inProgress";
}

bool Message::hasQuestions() const {
  Value cards = v_.get(key::questions);
  return cards.isArray() && cards.size() > 0;
}

bool ApprovalCard::hasQuestions() const {
  Value questions = v_.get(key::questions);
  return questions.isArray() && !questions.asArray().empty();
}

int WorkCopyRecord::port() const {
  Value port = v_.get(key::port);
  return port.isNumber() ? static_cast<int>(port.asNumber()) : 0;
}

Value Conversation::messageWithId(const Value& id) const {
  for (const Value& m : messages()) {
    if (m.get(key::id) == id) return m;
  }
  return nullptr;
}

WorkRun Conversation::lastWorkRun() const {
  Value last;
  if (Value runs = workRunList(); runs.isArray()) {
    for (const Value& run : runs.asArray()) {
      // Other items are skipped: a list ending in null gives the run before it.
      if (run.isObject()) last = run;
    }
  }
  return WorkRun(last);
}

Value Conversation::ensureList(std::string_view k) const {
  Value list = v_.get(k);
  // A value of another type is replaced too, and its content is lost.
  if (!list.isArray()) {
    list = Value::array();
    v_.set(k, list);
  }
  return list;
}

Value Conversation::ensurePcLinks() const {
  Value links = v_.get(key::pcLinks);
  if (!links.isObject()) {
    links = Value::object();
    v_.set(key::pcLinks, links);
  }
  return links;
}

bool Device::validAt(double nowMs) const {
  Value at = expiresValue();
  // A missing expiry counts as expired, and so does the exact moment of expiry.
  return at.isNumber() && nowMs < at.asNumber();
}

}  // namespace brevant
