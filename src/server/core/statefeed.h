// The delta computer of the state feed (`StateFeed`): after every publication it tells the
// pages only the conversations, record details and messages that changed since the last
// delta, and the message fingerprint by which it notices a message changed in place.
//
// Its cost follows what changed, not the size of the store. Every conversation, its
// message list and each of its messages carry a change mark (ChangeMark, base/value.h)
// that any change through the Value interface raises, so a conversation whose mark is low
// is passed over without reading it, and in a raised one only the messages whose own mark
// is raised (or whose object was replaced) are fingerprinted again. Where a mark cannot be
// relied on (an object shared with another conversation or message), that conversation is
// compared in full at every delta instead. The conversations of the last delta are kept in
// store order with their records, so a delta finds each unchanged conversation by its
// position without reading its id; the order's text is made again, and conversations that
// are gone are forgotten, only when the list of conversations changed.
//
// Used with the application lock held, which also guards `Version` and `sent`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/value.h"

namespace brevant {

// The fingerprint text of a message: for each key in sorted order, the key, "=", the
// value's text and a zero byte. A text of at most 96 bytes is itself; a longer one is its
// byte length, ":", its first 48 bytes, "…" and its last 48 bytes. Any other value is its
// JSON text after the byte 0xFF, which no UTF-8 text holds, so that a value changing
// between `true` and "true" (or [] and "[]") is still noticed.
std::string messageFingerprint(const Value& message);

class StateFeed {
 public:
  // Version starts at the current time in Unix milliseconds.
  StateFeed();
  explicit StateFeed(double version) : Version(version) {}
  StateFeed(const StateFeed&) = delete;
  StateFeed& operator=(const StateFeed&) = delete;

  // The version of the last delta; each delta adds 1.
  double Version;

  // The version, order and change part of a delta document, given the conversation records
  // in store order: {"version", "order": every id, "sessions": one change object per
  // conversation that changed}. A change object has `id` and, when they changed, `details`
  // (the record without `messages`), `messages` (the new or changed message objects, in
  // list order) and `ids` (every message id, only when the old list is not a prefix of the
  // new one). Advances Version and remembers what it told. withOrder false leaves `order`
  // out of the document, for a caller that writes orderText() in its place.
  Value Delta(const Array& conversations, bool withOrder = true);
  // What Delta does to what the feed remembers and to Version, without building the
  // document: for a publication that no page receives.
  void Advance(const Array& conversations);
  // The JSON text of the order of the last delta (or Advance): every conversation id in
  // store order, as stringify writes the list of them.
  const std::string& orderText() const { return orderText_; }
  // Whether the list of conversations of the last delta (or Advance) differs from the one
  // before it: another length, or another conversation in some place.
  bool orderChanged() const { return moved_; }

  // The number of the last delta that compared the conversation, while nothing in it has
  // changed since and its change marks can be relied on; none otherwise. Equal stamps at
  // two moments mean the record did not change between them.
  std::optional<uint64_t> stamp(const Value& conversation) const;

  // How many conversations the feed remembers, and how many it compares in full at every
  // delta because a change mark cannot be relied on (for tests and diagnostics).
  size_t remembered() const { return sent.size(); }
  size_t comparedInFull() const;

 private:
  // What was told about one message.
  // The message and record objects themselves are held, not only their addresses, so that
  // no object the feed remembers can be freed and a new one take its address unnoticed.
  struct MessageMark {
    Value object;  // the message object (its identity, `mapID`)
    // A 64-bit hash of its fingerprint: a few hundred bytes of fingerprint text for each
    // message of the store would cost a good part of the messages' own memory, and a
    // change that leaves the hash as it was is vanishingly unlikely.
    size_t content = 0;
    // Raised by changes of the message; null once this mark was handed on.
    std::shared_ptr<ChangeMark> watch;
  };
  // What was told about one conversation. The message marks are kept in message order
  // beside the ids, so an unchanged message is found by its position.
  struct FeedRecord {
    std::string details;  // the JSON text of the keys other than `messages`
    // The message ids, in order, each as a 64-bit hash: the texts themselves are in the
    // message objects, and a hash tells a changed id as surely at a sixth of the memory.
    std::vector<size_t> ids;
    std::vector<MessageMark> marks;  // one per id, same order
    Value object;  // the conversation record itself
    std::shared_ptr<ChangeMark> watch;  // raised by changes of the record and its messages
    bool inFull = false;  // its marks cannot be relied on: compare all
    uint64_t seen = 0;  // the last delta that found the conversation
    uint64_t compared = 0;  // the last delta that compared it
  };
  // An object or array whose mark could not be set because another live mark holds it.
  struct Contested;

  // Put the mark on the object or array alone (markOne) or on it and everything inside it
  // (markTree), noting each one that another live mark holds.
  static void markOne(const Value& v, const std::shared_ptr<ChangeMark>& m,
                      std::vector<Contested>& contested);
  static void markTree(const Value& v, const std::shared_ptr<ChangeMark>& m,
                       std::vector<Contested>& contested);
  // Computes the conversation's new record against its previous one (null when none) and
  // appends its change object to changes when anything changed.
  // build false leaves changes alone and builds no change object.
  FeedRecord compare(const Value& conversation, const std::string& id, FeedRecord* prev,
                     Array& changes, std::vector<Contested>& contested, bool build);
  // Delta's walk; changes are filled only when build is true.
  void walk(const Array& conversations, Array& changes, bool build);
  // After a walk that found the list of conversations changed: forgets the conversations
  // that are gone and notes the new list and its order text.
  void renewPlaces(const Array& conversations, uint64_t stamp);

  std::unordered_map<std::string, FeedRecord> sent;
  // One per conversation of the last walk, in store order: its id (the key in sent) and its
  // record there. Map entries keep their addresses until they are erased, which happens
  // only where this list is made again.
  struct Place {
    const std::string* id;
    FeedRecord* record;
  };
  std::vector<Place> places_;
  std::string orderText_ = "[]";
  bool moved_ = true;
  uint64_t deltas_ = 0;
};

}  // namespace brevant
