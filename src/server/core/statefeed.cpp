#include "server/core/statefeed.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

constexpr size_t kWholeText = 96;  // texts up to this many bytes enter a fingerprint whole
constexpr size_t kTextEnd = 48;  // of a longer text, this many bytes of each end
constexpr std::string_view kEllipsis = "…";
// Begins the rendering of every value that is no text; 0xFF never begins UTF-8 text.
constexpr char kNotText = '\xFF';

void appendValueText(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::String: {
      const std::string& s = v.asString();
      if (s.size() <= kWholeText) {
        out += s;
      } else {
        out += std::to_string(s.size());
        out += ':';
        out.append(s, 0, kTextEnd);
        out += kEllipsis;
        out.append(s, s.size() - kTextEnd, kTextEnd);
      }
      return;
    }
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Number:
    case Value::Type::Object:
    case Value::Type::Array:
      out += kNotText;
      out += stringify(v);
      return;
  }
}

// The hash a message id is remembered by.
size_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The fingerprint appended to out.
void appendFingerprint(std::string& out, const Value& message) {
  if (!message.isObject()) return;
  for (const auto& [key, value] : message.asObject()) {
    out += key;
    out += '=';
    appendValueText(out, value);
    out += '\0';
  }
}

}  // namespace

std::string messageFingerprint(const Value& message) {
  std::string out;
  appendFingerprint(out, message);
  return out;
}

struct StateFeed::Contested {
  Value value;
  std::shared_ptr<ChangeMark> want;
  std::weak_ptr<ChangeMark> holder;
};

// One that carries another mark still alive is left as it is and noted, since taking it
// over would blind that mark's owner.
void StateFeed::markOne(const Value& v, const std::shared_ptr<ChangeMark>& m,
                        std::vector<Contested>& contested) {
  if (!v.isObject() && !v.isArray()) return;
  std::shared_ptr<ChangeMark> held = v.mark();
  if (held == m) return;
  if (held) {
    contested.push_back({v, m, held});
  } else {
    v.setMark(m);
  }
}

// The whole tree is walked even where the mark is already set, since an object put in since
// then carries none.
void StateFeed::markTree(const Value& v, const std::shared_ptr<ChangeMark>& m,
                         std::vector<Contested>& contested) {
  if (v.isObject()) {
    markOne(v, m, contested);
    for (const auto& [key, item] : v.asObject()) markTree(item, m, contested);
  } else if (v.isArray()) {
    markOne(v, m, contested);
    for (const Value& item : v.asArray()) markTree(item, m, contested);
  }
}

StateFeed::StateFeed() : Version(static_cast<double>(nowMillis())) {}

size_t StateFeed::comparedInFull() const {
  return static_cast<size_t>(
      std::ranges::count_if(sent, [](const auto& entry) { return entry.second.inFull; }));
}

Value StateFeed::Delta(const Array& conversations, bool withOrder) {
  Array changes;
  walk(conversations, changes, true);
  Value doc = Value::object({
      {"version", Version},
      {"sessions", Value(std::move(changes))},
  });
  if (withOrder) {
    Array order;
    order.reserve(places_.size());
    for (const Place& p : places_) order.emplace_back(*p.id);
    doc.set("order", Value(std::move(order)));
  }
  return doc;
}

void StateFeed::Advance(const Array& conversations) {
  Array changes;
  walk(conversations, changes, false);
}

std::optional<uint64_t> StateFeed::stamp(const Value& conversation) const {
  auto it = sent.find(Conversation(conversation).id());
  if (it == sent.end()) return std::nullopt;
  const FeedRecord& rec = it->second;
  if (!rec.object.sameObj(conversation) || rec.inFull || !rec.watch || rec.watch->raised()) {
    return std::nullopt;
  }
  return rec.compared;
}

void StateFeed::walk(const Array& conversations, Array& changes, bool build) {
  Version += 1;
  const uint64_t stamp = ++deltas_;
  std::vector<Contested> contested;
  // Whether the list differs from the last walk's: another length, or another conversation
  // (by id) in some place.
  bool moved = conversations.size() != places_.size();

  for (size_t i = 0; i < conversations.size(); ++i) {
    const Value& conversation = conversations[i];
    const Place* at = i < places_.size() ? &places_[i] : nullptr;

    // The same record in the same place, nothing in it changed since: nothing to tell,
    // nothing to read, not even its id. A record found twice in one walk is told whole
    // the second time, below.
    if (at != nullptr) {
      FeedRecord& rec = *at->record;
      if (rec.seen != stamp && rec.object.sameObj(conversation) && !rec.inFull && rec.watch &&
          !rec.watch->raised()) {
        rec.seen = stamp;
        continue;
      }
    }

    const std::string& id = Conversation(conversation).id();
    auto [it, inserted] = sent.try_emplace(id);
    FeedRecord& slot = it->second;
    if (at == nullptr || at->record != &slot) moved = true;
    // A second record with an id already seen in this delta has no previous record of its
    // own: it is told whole.
    FeedRecord* prev = inserted || slot.seen == stamp ? nullptr : &slot;

    // The same record, nothing in it changed since: nothing to tell, nothing to read.
    if (prev != nullptr && prev->object.sameObj(conversation) && !prev->inFull && prev->watch &&
        !prev->watch->raised()) {
      slot.seen = stamp;
      continue;
    }

    contested.clear();
    FeedRecord next = compare(conversation, id, prev, changes, contested, build);
    next.seen = stamp;
    next.compared = stamp;
    // The previous record goes now, and with it the marks no longer in use, so an object
    // that only an old mark held is free to take its new one.
    slot = std::move(next);
    for (const Contested& c : contested) {
      if (c.holder.expired()) {
        c.value.setMark(c.want);
      } else {
        slot.inFull = true;
      }
    }
  }

  moved_ = moved;
  if (moved) renewPlaces(conversations, stamp);
}

// Every id of the list has its record in sent after the walk, so each place is found.
void StateFeed::renewPlaces(const Array& conversations, uint64_t stamp) {
  // Conversations that no longer exist are forgotten.
  std::erase_if(sent, [stamp](const auto& entry) { return entry.second.seen != stamp; });
  places_.clear();
  places_.reserve(conversations.size());
  Array order;
  order.reserve(conversations.size());
  for (const Value& conversation : conversations) {
    auto it = sent.find(Conversation(conversation).id());
    places_.push_back({&it->first, &it->second});
    order.emplace_back(it->first);
  }
  orderText_ = stringify(Value(std::move(order)));
}

StateFeed::FeedRecord StateFeed::compare(const Value& conversation, const std::string& id,
                                         FeedRecord* prev, Array& changes,
                                         std::vector<Contested>& contested, bool build) {
  FeedRecord rec;
  rec.object = conversation;
  // The marks of the previous record serve only for the very same record object: a new
  // record (even one sharing its messages) gets marks of its own.
  const bool sameRecord =
      prev != nullptr && prev->object.sameObj(conversation) && prev->watch != nullptr;
  const bool trustMarks = sameRecord && !prev->inFull;
  rec.watch = sameRecord ? prev->watch : std::make_shared<ChangeMark>();
  rec.watch->lower();

  // The details: every key but `messages`, the values themselves.
  Object detailsMap;
  const Value* list = nullptr;
  if (conversation.isObject()) {
    markOne(conversation, rec.watch, contested);
    for (const auto& [key, value] : conversation.asObject()) {
      if (key == key::messages) {
        if (value.isArray()) list = &value;
        continue;
      }
      detailsMap.emplace_hint(detailsMap.end(), key, value);
      markTree(value, rec.watch, contested);
    }
  }
  Value details(std::move(detailsMap));
  rec.details = stringify(details);
  if (list != nullptr) markOne(*list, rec.watch, contested);

  Array changed;
  bool prefix = prev != nullptr;  // the previous id list is a prefix of the new one
  std::unordered_map<size_t, size_t> byId;  // previous ids still unused, on first need
  bool indexed = false;
  size_t k = 0;  // position among the object items
  std::string print;  // a message's fingerprint, its buffer kept from one to the next
  if (list != nullptr) {
    const Array& items = list->asArray();
    rec.ids.reserve(items.size());
    rec.marks.reserve(items.size());
    for (const Value& item : items) {
      if (!item.isObject()) continue;
      MessageMark* at = prev != nullptr && k < prev->marks.size() ? &prev->marks[k] : nullptr;

      // The same object in the same place, unchanged since: its id and fingerprint stand.
      if (trustMarks && at != nullptr && at->watch && at->object.sameObj(item) &&
          !at->watch->raised()) {
        rec.ids.push_back(prev->ids[k]);
        rec.marks.push_back(std::move(*at));
        ++k;
        continue;
      }

      const size_t mid = idHash(Message(item).id());
      const bool samePlace = at != nullptr && prev->ids[k] == mid;
      // Another id where the old list had one: no longer a prefix (past its end: appended).
      if (at != nullptr && !samePlace) prefix = false;
      // The previous mark under this id: in the same place, or else (a message moved or
      // one removed before it) wherever the previous list had the id last. A mark handed
      // on already (watch null) counts as none.
      MessageMark* pm = nullptr;
      if (samePlace) {
        pm = at;
      } else if (prev != nullptr) {
        if (!indexed) {
          // Marks handed on already are left out (their ids were moved out with them).
          for (size_t j = 0; j < prev->ids.size(); ++j) {
            if (prev->marks[j].watch) byId.insert_or_assign(prev->ids[j], j);
          }
          indexed = true;
        }
        if (auto f = byId.find(mid); f != byId.end()) pm = &prev->marks[f->second];
      }
      if (pm != nullptr && !pm->watch) pm = nullptr;

      print.clear();
      appendFingerprint(print, item);
      const size_t fingerprint = std::hash<std::string_view>{}(print);
      const bool sameObject = pm != nullptr && pm->object.sameObj(item);
      if (build && (!sameObject || pm->content != fingerprint)) changed.push_back(item);
      MessageMark mark{item, fingerprint, nullptr};
      if (sameObject && sameRecord) {
        mark.watch = std::move(pm->watch);
      } else {
        if (pm != nullptr) pm->watch.reset();  // the old object's mark ends here
        mark.watch = std::make_shared<ChangeMark>(rec.watch);
      }
      mark.watch->lower();
      markTree(item, mark.watch, contested);
      rec.ids.push_back(mid);
      rec.marks.push_back(std::move(mark));
      ++k;
    }
  }
  if (prev != nullptr && k < prev->ids.size()) prefix = false;
  if (!build) return rec;

  Value change = Value::object({{"id", id}});
  if (prev == nullptr || prev->details != rec.details) change.set("details", details);
  if (!changed.empty()) change.set("messages", Value(std::move(changed)));
  if (!prefix) {
    Array ids;
    ids.reserve(rec.ids.size());
    for (const MessageMark& m : rec.marks) ids.emplace_back(Message(m.object).id());
    change.set("ids", Value(std::move(ids)));
  }
  if (change.size() > 1) changes.push_back(std::move(change));
  return rec;
}

}  // namespace brevant
