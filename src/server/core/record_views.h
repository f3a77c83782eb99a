// Typed views of the stored records: a conversation, one of its messages, queue entries and
// work runs, and a paired device. A view holds the record's Value (copying a Value aliases
// the same object, so a view is cheap and every change it makes lands in the stored record)
// and reads and writes its fields by name, through the keys of record_keys.h. The Value
// stays the storage: the state file and the feed write it as before, so a view adds no key
// and changes no text it is not asked to.
//
// Statuses, roles, phases and outcomes read as enums. A text this build does not know (a
// newer or hand-edited state file) reads as Unknown and stays stored as it is: its text is
// still there through the *Text() getter, and setting Unknown back leaves it untouched.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "server/core/record_keys.h"

namespace brevant {

enum class ConversationStatus { Unknown, Idle, Running, Connecting, Approval, Stopping };
enum class ConversationKind { Unknown, Conversation, Agent };
enum class MessageRole { Unknown, User, Assistant, Tool, System, Progress };
enum class QueueStatus { Unknown, Waiting, Dispatching, Failed };
enum class WorkPhase {
  Unknown,
  Working,
  Thinking,
  Responding,
  Tool,
  Approval,
  Connecting,
  Stopping
};
enum class WorkOutcome { Unknown, Completed, Interrupted, Failed };
enum class PlanStatus { Unknown, Ready, Starting, Started, Failed, Dismissed };
enum class OfferStatus { Unknown, Open, Dismissed, Started, Reported };
enum class CompareState { Unknown, Open, Dropped };
enum class HandoffStatus { Unknown, Writing, Starting, Failed, Done };

// The stored text of each known value of an enum; Unknown has none.
template <typename E>
struct EnumTexts;

#define BREVANT_ENUM_TEXTS(E, N, ...)                                                    \
  template <>                                                                            \
  struct EnumTexts<E> {                                                                  \
    static constexpr std::array<std::pair<E, std::string_view>, N> items{{__VA_ARGS__}}; \
  }

BREVANT_ENUM_TEXTS(ConversationStatus, 5, {ConversationStatus::Idle, "idle"},
                   {ConversationStatus::Running, "running"},
                   {ConversationStatus::Connecting, "connecting"},
                   {ConversationStatus::Approval, "approval"},
                   {ConversationStatus::Stopping, "stopping"});
BREVANT_ENUM_TEXTS(ConversationKind, 2, {ConversationKind::Conversation, "conversation"},
                   {ConversationKind::Agent, "agent"});
BREVANT_ENUM_TEXTS(MessageRole, 5, {MessageRole::User, "user"},
                   {MessageRole::Assistant, "assistant"}, {MessageRole::Tool, "tool"},
                   {MessageRole::System, "system"}, {MessageRole::Progress, "progress"});
BREVANT_ENUM_TEXTS(QueueStatus, 3, {QueueStatus::Waiting, "waiting"},
                   {QueueStatus::Dispatching, "dispatching"}, {QueueStatus::Failed, "failed"});
BREVANT_ENUM_TEXTS(WorkPhase, 7, {WorkPhase::Working, "working"}, {WorkPhase::Thinking, "thinking"},
                   {WorkPhase::Responding, "responding"}, {WorkPhase::Tool, "tool"},
                   {WorkPhase::Approval, "approval"}, {WorkPhase::Connecting, "connecting"},
                   {WorkPhase::Stopping, "stopping"});
BREVANT_ENUM_TEXTS(WorkOutcome, 3, {WorkOutcome::Completed, "completed"},
                   {WorkOutcome::Interrupted, "interrupted"}, {WorkOutcome::Failed, "failed"});
BREVANT_ENUM_TEXTS(PlanStatus, 5, {PlanStatus::Ready, "ready"}, {PlanStatus::Starting, "starting"},
                   {PlanStatus::Started, "started"}, {PlanStatus::Failed, "failed"},
                   {PlanStatus::Dismissed, "dismissed"});
BREVANT_ENUM_TEXTS(OfferStatus, 4, {OfferStatus::Open, "open"},
                   {OfferStatus::Dismissed, "dismissed"}, {OfferStatus::Started, "started"},
                   {OfferStatus::Reported, "reported"});
BREVANT_ENUM_TEXTS(CompareState, 2, {CompareState::Open, "open"},
                   {CompareState::Dropped, "dropped"});
BREVANT_ENUM_TEXTS(HandoffStatus, 4, {HandoffStatus::Writing, "writing"},
                   {HandoffStatus::Starting, "starting"}, {HandoffStatus::Failed, "failed"},
                   {HandoffStatus::Done, "done"});

#undef BREVANT_ENUM_TEXTS

// The stored text of a value; empty for Unknown.
template <typename E>
constexpr std::string_view enumText(E value) {
  for (const auto& [e, text] : EnumTexts<E>::items) {
    if (e == value) return text;
  }
  return {};
}

// The value a stored text names; Unknown for any other text, the empty one included.
template <typename E>
constexpr E enumFrom(std::string_view text) {
  for (const auto& [e, t] : EnumTexts<E>::items) {
    if (t == text) return e;
  }
  return E::Unknown;
}

// What every view shares: the record itself and its id.
class RecordView {
 public:
  explicit RecordView(Value record) : v_(std::move(record)) {}

  // The record (the stored object itself, not a copy).
  const Value& value() const { return v_; }
  // Whether the view holds a record at all (an absent one reads as empty everywhere).
  bool exists() const { return v_.isObject(); }
  const std::string& id() const { return str(v_, key::id); }
  Value idValue() const { return v_.get(key::id); }

 protected:
  // The enum read from a text key, and the write that leaves an Unknown text as it is.
  template <typename E>
  E readEnum(std::string_view k) const {
    return enumFrom<E>(str(v_, k));
  }
  template <typename E>
  void writeEnum(std::string_view k, E value) const {
    if (value != E::Unknown) v_.set(k, enumText(value));
  }

  Value v_;
};

// A message of a conversation.
class Message : public RecordView {
 public:
  using RecordView::RecordView;

  MessageRole role() const { return readEnum<MessageRole>(key::role); }
  const std::string& roleText() const { return str(v_, key::role); }
  // Messages of tools and agents carry many statuses of their own; kept as text. The status
  // and the text are stored as given: a text, or whatever else the agent reported.
  const std::string& status() const { return str(v_, key::status); }
  void setStatus(const Value& s) const { v_.set(key::status, s); }
  Value statusValue() const { return v_.get(key::status); }
  const std::string& text() const { return str(v_, key::text); }
  Value textValue() const { return v_.get(key::text); }
  void setText(const Value& t) const { v_.set(key::text, t); }
  const std::string& output() const { return str(v_, key::output); }
  Value outputValue() const { return v_.get(key::output); }
  void setOutput(std::string_view o) const { v_.set(key::output, o); }
  // The connector server a tool message's call went to.
  void setServer(std::string_view name) const { v_.set(key::server, name); }
  // A tool message's one-line description of the call (the tool and its target).
  const std::string& label() const { return str(v_, key::label); }
  void setStreaming(bool streaming) const { v_.set(key::streaming, streaming); }
  // The files the message came with, as stored.
  Value attachments() const { return v_.get(key::attachments); }
  void setAttachments(const Value& records) const { v_.set(key::attachments, records); }
  std::vector<Value> attachmentRecords() const { return objs(v_, key::attachments); }
  // The id the page gave the message it sent, so that a repeated post is told apart.
  const std::string& clientId() const { return str(v_, key::clientId); }
  Value clientIdValue() const { return v_.get(key::clientId); }
  Value endedAt() const { return v_.get(key::endedAt); }
  const std::string& endedAtText() const { return str(v_, key::endedAt); }
  void setEndedAt(const Value& at) const { v_.set(key::endedAt, at); }
  // When the message was written.
  Value at() const { return v_.get(key::at); }
  const std::string& atText() const { return str(v_, key::at); }
  // When a tool message's call started.
  Value startedAt() const { return v_.get(key::startedAt); }
  const std::string& startedAtText() const { return str(v_, key::startedAt); }
  // The question cards an answer asks the user to fill in: their object items, whether it
  // asks any (a list that is not empty), and their replacement.
  std::vector<Value> questions() const { return objs(v_, key::questions); }
  bool hasQuestions() const;
  void setQuestions(const Value& cards) const { v_.set(key::questions, cards); }
  // An answer's Korean translation, once one was asked for.
  const std::string& korean() const { return str(v_, key::korean); }
  void setKorean(std::string_view text) const { v_.set(key::korean, text); }
  // The agent's ids of the helper conversations a tool call started, as stored.
  Value agents() const { return v_.get(key::agents); }
  void setAgents(const Value& threadIds) const { v_.set(key::agents, threadIds); }
  // The pieces of a reasoning summary the agent streams by index, as stored; the message's
  // text is their join.
  Value summaryParts() const { return v_.get(key::summaryParts); }

  // A tool message still at work: role tool and status running, preparing or inProgress.
  bool runningTool() const;
};

// An entry of a conversation's queue: a message waiting to be sent.
class QueueEntry : public RecordView {
 public:
  using RecordView::RecordView;

  QueueStatus status() const { return readEnum<QueueStatus>(key::status); }
  const std::string& statusText() const { return str(v_, key::status); }
  void setStatus(QueueStatus s) const { writeEnum(key::status, s); }
  void setError(std::string_view message) const { v_.set(key::error, message); }
  // Whether the system itself queued it (a truthy `from`), rather than a device.
  bool fromSystem() const { return has(v_, key::from); }
  const std::string& deviceId() const { return str(v_, key::deviceId); }
  void setText(const Value& text) const { v_.set(key::text, text); }
  // The ids of the entry's attachments, as stored.
  Value attachments() const { return v_.get(key::attachments); }
  void setAttachments(const Value& ids) const { v_.set(key::attachments, ids); }
};

// One stretch of work of a conversation, from the start of a turn to its end.
class WorkRun : public RecordView {
 public:
  using RecordView::RecordView;

  Value startedAt() const { return v_.get(key::startedAt); }
  const std::string& startedAtText() const { return str(v_, key::startedAt); }
  Value endedAt() const { return v_.get(key::endedAt); }
  const std::string& endedAtText() const { return str(v_, key::endedAt); }
  bool ended() const { return truthy(endedAt()); }
  void setEndedAt(const Value& at) const { v_.set(key::endedAt, at); }
  Value lastObservedAt() const { return v_.get(key::lastObservedAt); }
  void setLastObservedAt(const Value& at) const { v_.set(key::lastObservedAt, at); }
  Value afterMessageId() const { return v_.get(key::afterMessageId); }
  void setAfterMessageId(const Value& id) const { v_.set(key::afterMessageId, id); }
  Value userMessageId() const { return v_.get(key::userMessageId); }
  void setUserMessageId(const Value& id) const { v_.set(key::userMessageId, id); }
  // How many message objects preceded the run when it opened; 0 when it is no number.
  double messageIndex() const { return num(v_, key::messageIndex); }
  WorkPhase phase() const { return readEnum<WorkPhase>(key::phase); }
  // The phase as stored (copied from the conversation's `workPhase`, whatever it holds).
  void setPhase(const Value& phase) const { v_.set(key::phase, phase); }
  WorkOutcome outcome() const { return readEnum<WorkOutcome>(key::outcome); }
  const std::string& outcomeText() const { return str(v_, key::outcome); }
  Value outcomeValue() const { return v_.get(key::outcome); }
  void setOutcome(const Value& outcome) const { v_.set(key::outcome, outcome); }
  void setOutcome(WorkOutcome o) const { writeEnum(key::outcome, o); }
  // True only for a stored `true`.
  bool stopRequested() const { return boolean(v_, key::stopRequested); }
  void setStopRequested() const { v_.set(key::stopRequested, true); }
  void setTimingIncomplete() const { v_.set(key::timingIncomplete, true); }
  // Whether the work log has taken the run in (a truthy `loggedAt`), and the marking.
  bool logged() const { return has(v_, key::loggedAt); }
  void setLoggedAt(std::string_view at) const { v_.set(key::loggedAt, at); }
};

// The plan an agent laid out for the user to approve, kept as its conversation's `plan`:
// ready until the user runs it here or in a child (starting, then started, with the
// conversation that runs it as `targetId`) or sets it aside.
class PlanCard : public RecordView {
 public:
  using RecordView::RecordView;

  PlanStatus status() const { return readEnum<PlanStatus>(key::status); }
  void setStatus(PlanStatus s) const { writeEnum(key::status, s); }
  const std::string& text() const { return str(v_, key::text); }
  Value targetId() const { return v_.get(key::targetId); }
  void setTargetId(std::string_view id) const { v_.set(key::targetId, id); }
  // Where the user chose to run it: "here" or "child".
  void setDestination(std::string_view where) const { v_.set(key::destination, where); }
  void setError(std::string_view message) const { v_.set(key::error, message); }
  void setStartedAt(std::string_view at) const { v_.set(key::startedAt, at); }
};

// A card of a conversation's `approvals`: leave to act, questions for the user, or the plan
// waiting for the user's go (kind "plan").
class ApprovalCard : public RecordView {
 public:
  using RecordView::RecordView;

  static constexpr std::string_view kPlanKind = "plan";
  const std::string& kind() const { return str(v_, key::kind); }
  bool isPlan() const { return kind() == kPlanKind; }
  // Whether the card holds questions for the user (a list that is not empty).
  bool hasQuestions() const;
};

// A conversation's git work copy, kept as its `worktree`: "active" while the conversation
// works in it, with the first of the ports it may use.
class WorkCopyRecord : public RecordView {
 public:
  using RecordView::RecordView;

  static constexpr std::string_view kActive = "active";
  bool active() const { return str(v_, key::state) == kActive; }
  // The first port; 0 when none is stored.
  int port() const;
};

// A subtask the agent offered to start in a child conversation: open until the user starts
// it (the child's id kept), dismisses it, or the child reports back.
class SubtaskOffer : public RecordView {
 public:
  using RecordView::RecordView;

  OfferStatus status() const { return readEnum<OfferStatus>(key::status); }
  void setStatus(OfferStatus s) const { writeEnum(key::status, s); }
  const std::string& title() const { return str(v_, key::title); }
  const std::string& prompt() const { return str(v_, key::prompt); }
  // The permission step the agent asked for, as stored.
  Value permission() const { return v_.get(key::permission); }
  void setPermission(std::string_view step) const { v_.set(key::permission, step); }
  void setSettings(const Value& settings) const { v_.set(key::settings, settings); }
  const std::string& childId() const { return str(v_, key::childId); }
  void setChildId(std::string_view id) const { v_.set(key::childId, id); }
  void setAfterMessageId(const Value& id) const { v_.set(key::afterMessageId, id); }
};

// One side of a compare, kept as its conversation's `compare`: the compare's id, its mode,
// the other side's conversation (`with`), and whether the side is still open or dropped.
class CompareRecord : public RecordView {
 public:
  using RecordView::RecordView;

  const std::string& mode() const { return str(v_, key::mode); }
  // A compare that builds in work copies, rather than one that only answers.
  bool builds() const { return mode() == "build"; }
  const std::string& with() const { return str(v_, key::with); }
  CompareState state() const { return readEnum<CompareState>(key::state); }
  bool open() const { return state() == CompareState::Open; }
  void setState(CompareState s) const { writeEnum(key::state, s); }
  // Marked for deletion once its family is no longer at work (true only for a stored true).
  bool toRemove() const { return boolean(v_, key::remove); }
  void markToRemove() const { v_.set(key::remove, true); }
  // The judge's verdict of the two sides, once asked (null when none).
  Value verdict() const { return obj(v_, key::verdict); }
  void setVerdict(const Value& verdict) const { v_.set(key::verdict, verdict); }
};

// A handoff of a conversation to a fresh one, kept as the old one's `handoff`: writing
// while the agent writes the memo (asked with `clientId`), starting while the fresh
// conversation is made, then failed or done (the fresh one's id kept as `to`).
class HandoffRecord : public RecordView {
 public:
  using RecordView::RecordView;

  HandoffStatus status() const { return readEnum<HandoffStatus>(key::status); }
  void setStatus(HandoffStatus s) const { writeEnum(key::status, s); }
  const std::string& clientId() const { return str(v_, key::clientId); }
  void setError(std::string_view message) const { v_.set(key::error, message); }
  void setTo(std::string_view id) const { v_.set(key::to, id); }
  void setDoneAt(std::string_view at) const { v_.set(key::doneAt, at); }
  void setArchiveError(std::string_view message) const { v_.set(key::archiveError, message); }
};

// A conversation record of the store.
class Conversation : public RecordView {
 public:
  using RecordView::RecordView;

  ConversationStatus status() const { return readEnum<ConversationStatus>(key::status); }
  const std::string& statusText() const { return str(v_, key::status); }
  bool idle() const { return status() == ConversationStatus::Idle; }
  void setStatus(ConversationStatus s) const { writeEnum(key::status, s); }
  ConversationKind kind() const { return readEnum<ConversationKind>(key::kind); }
  // A helper conversation an agent started for itself (kind "agent").
  bool isAgent() const { return kind() == ConversationKind::Agent; }
  const std::string& title() const { return str(v_, key::title); }
  Value titleValue() const { return v_.get(key::title); }
  void setTitle(std::string_view t) const { v_.set(key::title, t); }
  const std::string& provider() const { return str(v_, key::provider); }
  Value providerValue() const { return v_.get(key::provider); }
  // The agent's own id of the conversation (its thread or session), once it has one.
  const std::string& providerId() const { return str(v_, key::providerId); }
  Value providerIdValue() const { return v_.get(key::providerId); }
  bool hasProviderId() const { return has(v_, key::providerId); }
  void setProviderId(const Value& id) const { v_.set(key::providerId, id); }
  void setCwd(std::string_view folder) const { v_.set(key::cwd, folder); }
  const std::string& cwd() const { return str(v_, key::cwd); }
  Value cwdValue() const { return v_.get(key::cwd); }
  const std::string& parentId() const { return str(v_, key::parentId); }
  bool hasParent() const { return has(v_, key::parentId); }
  void setParentId(std::string_view id) const { v_.set(key::parentId, id); }
  void clearParentId() const { v_.erase(key::parentId); }
  const std::string& sectionId() const { return str(v_, key::sectionId); }
  Value sectionIdValue() const { return v_.get(key::sectionId); }
  void setSectionId(const Value& id) const { v_.set(key::sectionId, id); }
  void clearSectionId() const { v_.erase(key::sectionId); }
  Value settings() const { return obj(v_, key::settings); }
  Value settingsValue() const { return v_.get(key::settings); }
  void setSettings(const Value& settings) const { v_.set(key::settings, settings); }
  // The work copy record of a conversation that works in a git work copy.
  Value worktree() const { return obj(v_, key::worktree); }
  void setWorktree(const Value& record) const { v_.set(key::worktree, record); }
  Value plan() const { return obj(v_, key::plan); }
  void setPlan(const Value& card) const { v_.set(key::plan, card); }
  Value compare() const { return obj(v_, key::compare); }
  void setCompare(const Value& record) const { v_.set(key::compare, record); }
  Value handoff() const { return obj(v_, key::handoff); }
  void setHandoff(const Value& record) const { v_.set(key::handoff, record); }
  // The messages and work runs a rewind took out, one record per rewind.
  Value rewindList() const { return v_.get(key::rewinds); }
  void setRewinds(Array rewinds) const { v_.set(key::rewinds, Value(std::move(rewinds))); }
  // What a conversation made by restarting another from an edited message came from.
  Value restartOf() const { return v_.get(key::restartOf); }
  // The id of the conversation a handoff continued into this one.
  const std::string& continuedFrom() const { return str(v_, key::continuedFrom); }
  bool hasHandoffKey() const { return v_.contains(key::handoff); }
  void clearHandoff() const { v_.erase(key::handoff); }
  void clearCompare() const { v_.erase(key::compare); }

  // Archived or in the trash: a truthy `archivedAt` or `deletedAt`.
  bool archived() const { return has(v_, key::archivedAt); }
  bool deleted() const { return has(v_, key::deletedAt); }
  bool inactive() const { return deleted() || archived(); }
  Value deletedAt() const { return v_.get(key::deletedAt); }
  Value trashBatch() const { return v_.get(key::trashBatch); }
  Value archivedAt() const { return v_.get(key::archivedAt); }
  Value archiveBatch() const { return v_.get(key::archiveBatch); }
  void setArchived(const Value& at, const Value& batch) const {
    v_.set(key::archivedAt, at);
    v_.set(key::archiveBatch, batch);
  }
  // Takes the conversation out of the old trash (its `deletedAt` and `trashBatch`).
  void clearTrash() const {
    v_.erase(key::deletedAt);
    v_.erase(key::trashBatch);
  }
  Value seenAt() const { return v_.get(key::seenAt); }
  void setSeenAt(std::string_view at) const { v_.set(key::seenAt, at); }
  void touch(std::string_view now) const { v_.set(key::updatedAt, now); }
  const std::string& updatedAt() const { return str(v_, key::updatedAt); }
  const std::string& createdAt() const { return str(v_, key::createdAt); }

  // The message list as stored (null when absent), its object items, and the list made
  // and stored when absent.
  Value messageList() const { return v_.get(key::messages); }
  std::vector<Value> messages() const { return objs(v_, key::messages); }
  // The first message object whose id equals the value (same JSON type and content); null
  // when none.
  Value messageWithId(const Value& id) const;
  Value ensureMessages() const { return ensureList(key::messages); }
  void setMessages(Array messages) const { v_.set(key::messages, Value(std::move(messages))); }

  // The queue: its object items, the list made and stored when absent, and its
  // replacement.
  std::vector<Value> queue() const { return objs(v_, key::queue); }
  Value queueList() const { return v_.get(key::queue); }
  Value ensureQueue() const { return ensureList(key::queue); }
  void setQueue(Array entries) const { v_.set(key::queue, Value(std::move(entries))); }
  bool queuePaused() const { return boolean(v_, key::queuePaused); }
  void setQueuePaused(bool paused) const { v_.set(key::queuePaused, paused); }

  // The work runs as stored, their object items, the last object item (null when none),
  // and the list made and stored when absent.
  Value workRunList() const { return v_.get(key::workRuns); }
  std::vector<Value> workRuns() const { return objs(v_, key::workRuns); }
  WorkRun lastWorkRun() const;
  Value ensureWorkRuns() const { return ensureList(key::workRuns); }
  void setWorkRuns(Array runs) const { v_.set(key::workRuns, Value(std::move(runs))); }
  Value workPhase() const { return v_.get(key::workPhase); }
  void setWorkPhase(WorkPhase p) const { writeEnum(key::workPhase, p); }
  WorkPhase workPhaseKind() const { return readEnum<WorkPhase>(key::workPhase); }
  void clearWorkPhase() const { v_.erase(key::workPhase); }
  Value workOutcome() const { return v_.get(key::workOutcome); }
  void setWorkOutcome(WorkOutcome o) const { writeEnum(key::workOutcome, o); }
  void clearWorkOutcome() const { v_.erase(key::workOutcome); }

  // The files this conversation and others edit at once, as last written.
  Value fileOverlaps() const { return v_.get(key::fileOverlaps); }
  bool hasFileOverlaps() const { return v_.contains(key::fileOverlaps); }
  void setFileOverlaps(const Value& list) const { v_.set(key::fileOverlaps, list); }
  void clearFileOverlaps() const { v_.erase(key::fileOverlaps); }
  // The open approval cards: as stored, their object items, the list made and stored when
  // absent, and their replacement.
  Value approvalList() const { return v_.get(key::approvals); }
  std::vector<Value> approvals() const { return objs(v_, key::approvals); }
  Value ensureApprovals() const { return ensureList(key::approvals); }
  void setApprovals(const Value& cards) const { v_.set(key::approvals, cards); }
  bool hasTurn() const { return has(v_, key::turnId); }
  // The agent's id of the turn at work, as stored (null once the turn ended).
  Value turnId() const { return v_.get(key::turnId); }
  void setTurnId(const Value& id) const { v_.set(key::turnId, id); }
  Value connectorsOff() const { return v_.get(key::connectorsOff); }
  void setConnectorsOff(const Value& names) const { v_.set(key::connectorsOff, names); }
  void clearConnectorsOff() const { v_.erase(key::connectorsOff); }
  // The subtasks the agent offered to start, and the time a subtask reported to its parent.
  std::vector<Value> subtaskOffers() const { return objs(v_, key::subtaskOffers); }
  Value ensureSubtaskOffers() const { return ensureList(key::subtaskOffers); }
  void setReportedAt(std::string_view at) const { v_.set(key::reportedAt, at); }
  // The plans the agent proposed, each shown as a card: their object items, and the list
  // made and stored when absent.
  std::vector<Value> planProposals() const { return objs(v_, key::planProposals); }
  Value ensurePlanProposals() const { return ensureList(key::planProposals); }
  // The guess of the user's next request offered after an answer ({text, after}, `after`
  // the answer's id): the object as stored (null when none), and its replacement.
  Value suggestion() const { return obj(v_, key::suggestion); }
  void setSuggestion(const Value& record) const { v_.set(key::suggestion, record); }
  std::vector<Value> backgroundTasks() const { return objs(v_, key::backgroundTasks); }
  Value backgroundTaskList() const { return v_.get(key::backgroundTasks); }
  void setBackgroundTasks(const Value& tasks) const { v_.set(key::backgroundTasks, tasks); }
  // The conversations on the user's other PCs this one talks with, by host: as stored, and
  // the object made and stored when absent.
  Value pcLinks() const { return v_.get(key::pcLinks); }
  Value ensurePcLinks() const;
  // The pull requests the conversation's agent opened: their object items, and the list
  // made and stored when absent.
  std::vector<Value> pullRequests() const { return objs(v_, key::pullRequests); }
  Value ensurePullRequests() const { return ensureList(key::pullRequests); }
  // The model, effort and permission the agent last reported it works with, and how much of
  // its context window the conversation fills.
  Value runtime() const { return v_.get(key::runtime); }
  void setRuntime(const Value& runtime) const { v_.set(key::runtime, runtime); }
  Value context() const { return v_.get(key::context); }
  void setContext(const Value& context) const { v_.set(key::context, context); }
  // The agent session a new session forks from, and the point of it the fork starts after.
  const std::string& forkFrom() const { return str(v_, key::forkFrom); }
  bool hasForkFrom() const { return has(v_, key::forkFrom); }
  void setForkFrom(const Value& session) const { v_.set(key::forkFrom, session); }
  const std::string& forkAt() const { return str(v_, key::forkAt); }
  bool hasForkAt() const { return has(v_, key::forkAt); }
  void setForkAt(const Value& point) const { v_.set(key::forkAt, point); }
  void clearForkFrom() const { v_.erase(key::forkFrom); }
  void clearForkAt() const { v_.erase(key::forkAt); }
  // Whether the agent already wrote the session's transcript, so a start resumes it; true
  // only for a stored `true`.
  bool claudeStarted() const { return boolean(v_, key::claudeStarted); }
  void setClaudeStarted(bool started) const { v_.set(key::claudeStarted, started); }
  // The id of the tool call that started a helper conversation.
  Value spawnedBy() const { return v_.get(key::spawnedBy); }
  void setSpawnedBy(const Value& callId) const { v_.set(key::spawnedBy, callId); }
  // The model a helper conversation's agent was started with, as its agent reported it.
  bool hasAgentModel() const { return has(v_, key::agentModel); }
  void setAgentModel(std::string_view model) const { v_.set(key::agentModel, model); }
  // The agent's ids of the helper conversations the user deleted, so a later report of them
  // makes no new one: as stored, and the list made and stored when absent.
  Value droppedHelpers() const { return v_.get(key::droppedHelpers); }
  Value ensureDroppedHelpers() const { return ensureList(key::droppedHelpers); }
  // The files attached in the conversation: their object items, and the list made and
  // stored when absent.
  std::vector<Value> attachments() const { return objs(v_, key::attachments); }
  Value attachmentList() const { return v_.get(key::attachments); }
  Value ensureAttachments() const { return ensureList(key::attachments); }

 private:
  Value ensureList(std::string_view k) const;
};

// A paired device.
class Device : public RecordView {
 public:
  using RecordView::RecordView;

  // The digest of the device's login token.
  const std::string& hash() const { return str(v_, key::hash); }
  const std::string& label() const { return str(v_, key::label); }
  void setLabel(std::string_view l) const { v_.set(key::label, l); }
  // True only for a stored `true`, like every flag of a device.
  bool admin() const { return boolean(v_, key::admin); }
  Value adminValue() const { return v_.get(key::admin); }
  // Named by the user: a later report of the phone's model keeps the name.
  bool named() const { return boolean(v_, key::named); }
  void setNamed() const { v_.set(key::named, true); }
  // Another PC of the user's, rather than a phone or browser.
  bool computer() const { return boolean(v_, key::computer); }
  void setComputer() const { v_.set(key::computer, true); }
  // The end of the pairing in Unix milliseconds; 0 when it is no number.
  double expires() const { return num(v_, key::expires); }
  Value expiresValue() const { return v_.get(key::expires); }
  void setExpires(double ms) const { v_.set(key::expires, ms); }
  // Whether the pairing still holds at nowMs: a stored number later than it.
  bool validAt(double nowMs) const;
  void setUsedAt(std::string_view at) const { v_.set(key::usedAt, at); }
  // The device's web push subscription (null when it has none), and its removal.
  Value push() const { return obj(v_, key::push); }
  // Whether anything but null is stored as the subscription (what the device list shows as
  // notifications turned on).
  bool hasPush() const { return !v_.get(key::push).isNull(); }
  void setPush(const Value& subscription) const { v_.set(key::push, subscription); }
  void clearPush() const { v_.erase(key::push); }
};

}  // namespace brevant
