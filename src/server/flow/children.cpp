/*
 * Creates sub-conversations under a parent, sends their results back to it, and renders or copies
 * a parent's messages. An offer stored in the parent moves from Open to Dismissed, or to Started
 * and later Reported. startOffer goes through createChild and childSettings to make the child,
 * then submits the offer's prompt to it; sendReport brings the answer back as a message to the
 * parent. The application lock may be released while a child is being made, so records read
 * earlier are looked up again before they are relied on.
 */
#include "server/flow/children.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/settings.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/lifecycle.h"
#include "server/flow/pipeline.h"
#include "server/flow/texts.h"
#include "server/workspace/attachments.h"

namespace brevant {

namespace {

constexpr int64_t kDigestBudget = 12000;  // UTF-16 units, passed by at most one part
constexpr int64_t kDigestPartMax = 4000;  // UTF-16 units of one message's text
// An offer's client id is built from the offer's own id, so it is the same at every attempt; a
// report's ends in a fresh uuid, so two reports of one child differ.
constexpr std::string_view kOfferClientPrefix = "offer:";
constexpr std::string_view kReportClientPrefix = "report:";

// The record's provider; a record without one is Claude's.
std::string recordProvider(const Value& conversation) {
  const std::string& provider = Conversation(conversation).provider();
  return provider.empty() ? std::string(providerName(Provider::Claude)) : provider;
}

bool knownProvider(std::string_view provider) { return parseProvider(provider).has_value(); }

// The place of a step name ("ask", "edit", "full"), or -1.
int stepIndex(std::string_view step) {
  // The index is on the same scale as a position in a provider's permission ladder, which lets
  // childSettings compare the two with std::min.
  for (size_t i = 0; i < std::size(permissionSteps); ++i) {
    if (permissionSteps[i] == step) return static_cast<int>(i);
  }
  return -1;
}

bool isTrue(const Value& v) { return v.isBool() && v.asBool(); }

// A model without an effort list offers none, so a requested effort is then dropped.
bool offersEffort(const Value& model, const Value& effort) {
  Value efforts = model.get("efforts");
  if (!efforts.isArray()) return false;
  return std::ranges::any_of(efforts.asArray(), [&](const Value& e) { return e == effort; });
}

// Answers null when no offer has the id. Callers set the status through the returned value, so it
// must stay a handle on the stored record and not become a clone.
Value findOffer(const Value& conversation, std::string_view offerId) {
  for (const Value& offer : Conversation(conversation).subtaskOffers()) {
    if (SubtaskOffer(offer).id() == offerId) return offer;
  }
  return Value();
}

// Whether the record is still the one the store holds under its id.
bool stillStored(App& app, const Value& conversation) {
  // Compares object identity, not just the id: a record that was replaced under the same id also
  // counts as gone.
  return app.store().find(Conversation(conversation).id()).sameObj(conversation);
}

// The values of `from` under model, effort and permission that are texts.
Value chosenTexts(const Value& from, Value into) {
  // Other keys are left behind, byPerson among them, so that flag has to come from the caller's
  // `into` and cannot slip in from `from`.
  for (std::string_view key : {"model", "effort", "permission"}) {
    if (Value v = from.get(key); v.isString()) into.set(key, v);
  }
  return into;
}

}  // namespace

// Helper conversations can have a parent too, but they do not count as children here and cannot
// report by hand.
bool isChild(const Value& conversation) {
  return !Conversation(conversation).parentId().empty() && !Conversation(conversation).isAgent();
}

// Gives the parent's permission as a ladder position, the limit for a child that no person
// configured. Plan mode is not taken as a position itself: the provider's remembered permission
// stands in for it, then the provider's default.
int parentReach(App& app, Locked& /*lock*/, const Value& conversation) {
  const std::string provider = recordProvider(conversation);
  std::string permission = str(Conversation(conversation).settings(), "permission");
  if (permission == "plan") {
    Value remembered = obj(obj(app.store().Data, "modelPreferences"), provider).get("permission");
    permission = carriedPermission(provider, remembered) ? remembered.asString() : "";
  }
  if (permission.empty()) {
    permission =
        capabilitiesOf(parseProvider(provider).value_or(Provider::Claude)).defaultPermission;
  }
  const auto& ladder = permissionLadder(provider);
  auto at = std::ranges::find(ladder, permission);
  // A permission that is not on the ladder counts as position 0, so an unknown value never widens
  // what a child may do.
  return at == ladder.end() ? 0 : static_cast<int>(at - ladder.begin());
}

// Builds the settings in layers: the parent's or fresh ones, then the permission, the model, and
// last the effort. Loading the catalog may release the lock, so a caller must check its records
// again afterwards.
Result<Value> childSettings(App& app, Locked& lock, const Value& parent, std::string_view provider,
                            const Value& chosen) {
  const bool same =
      provider == recordProvider(parent) && Conversation(parent).settings().isObject();
  const bool byPerson = isTrue(chosen.get("byPerson"));
  const std::string model = str(chosen, "model");
  const std::string effort = str(chosen, "effort");
  const std::string permission = str(chosen, "permission");

  Value models;  // null: the catalog was not needed
  // A child of the same provider with no model or effort chosen copies its parent and needs no
  // catalog.
  if (!same || !model.empty() || !effort.empty()) {
    auto loaded = catalog(app, lock, std::string(provider));
    if (!loaded) return loaded;
    models = *loaded;
  }
  Value settings;
  if (same) {
    // The clone keeps the changes below out of the parent's own settings.
    settings = cloneObj(Conversation(parent).settings());
  } else {
    auto fresh = newSessionSettings(app.store().Data, app.store().Sessions, provider, models);
    if (!fresh) return fresh;
    settings = *fresh;
  }

  int step = parentReach(app, lock, parent);
  // A step asked for without a person can lower the reach but not raise it. With the parent at 1
  // (edit), asking for full gives min(1, 2) = 1, and asking for ask gives min(1, 0) = 0. An
  // unknown step is -1 and leaves the parent's reach.
  if (int asked = stepIndex(permission); asked >= 0 && !byPerson) step = std::min(step, asked);
  const auto& ladder = permissionLadder(provider);
  if (static_cast<size_t>(step) < ladder.size()) {
    settings.set("permission", std::string(ladder[static_cast<size_t>(step)]));
  }
  // A person's choice may go beyond the parent's reach. It is a permission name of the provider,
  // not a step name; one the provider does not know leaves the ladder's result in place.
  if (byPerson &&
      (permission == "plan" || containsValue(permissions(provider), Value(permission)))) {
    settings.set("permission", permission);
  }
  if (models.isNull()) return settings;

  // An unknown model is ignored and the earlier one stays. A new model clears the effort, which
  // was chosen for the previous model.
  if (!model.empty() && findModel(models, Value(model)).isObject()) {
    settings.set("model", model);
    settings.set("effort", "");
  }
  if (!effort.empty()) {
    // Runs after the model is set, so the effort is checked against the model the child will
    // really use; with no model named, that is the catalog's default.
    Value named = settings.get("model");
    Value current = findModel(models, truthy(named) ? named : models.get("defaultModel"));
    if (offersEffort(current, Value(effort))) settings.set("effort", effort);
  }
  return validateSettings(provider, settings, models);
}

Result<Value> createChild(App& app, Locked& lock, const Value& parent, const std::string& provider,
                          const std::string& title, const Value& chosen) {
  if (Conversation(parent).isAgent()) return fail(std::string(kNoChildOfHelper));
  // Checked here so an archived parent is refused before any catalog work, and again below because
  // it may be archived while the lock is released.
  if (auto active = requireActive(parent); !active) return std::unexpected(active.error());
  auto settings = childSettings(app, lock, parent, provider, chosen);
  if (!settings) return settings;
  // The catalog may have been fetched with the lock released.
  if (!stillStored(app, parent))
    return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  if (auto active = requireActive(parent); !active) return std::unexpected(active.error());

  Value input = Value::object({{key::provider, provider},
                               {key::cwd, Conversation(parent).cwdValue()},
                               {key::title, title},
                               {key::parentId, Conversation(parent).id()},
                               {key::settings, *settings},
                               {key::messages, Value::array()}});
  return addConversation(app, lock, input);
}

// Dismisses an open offer or turns it into a child that starts on the offer's prompt. Once the
// child exists, the answer carries its id even if sending the prompt fails.
Result<Value> startOffer(ConversationFlow& flow, Locked& lock, const Value& conversation,
                         const Value& body, const std::string& deviceId, const Check& check) {
  App& app = flow.app();
  const std::string offerId = str(body, "offerId");
  Value offer = findOffer(conversation, offerId);
  if (!offer.isObject() || SubtaskOffer(offer).status() != OfferStatus::Open) {
    return fail(std::string(kOfferHandled));
  }
  if (str(body, "action") == "dismiss") {
    SubtaskOffer(offer).setStatus(OfferStatus::Dismissed);
    app.changed(lock);
    return Value::object({{"ok", true}});
  }

  std::string provider = recordProvider(conversation);
  Value chosen = chosenTexts(offer, Value::object());
  if (Value asked = body.get("provider");
      asked.isString() && !asked.asString().empty() && asked.asString() != provider) {
    if (!knownProvider(asked.asString())) return fail(std::string(kChooseAgentAgain));
    provider = asked.asString();
    // The offer's model and effort belong to the parent's provider and are dropped. Its permission
    // is kept because childSettings reads it as a step name, which maps onto the other provider's
    // ladder.
    chosen = Value::object();
    if (Value permission = SubtaskOffer(offer).permission(); permission.isString()) {
      chosen.set("permission", permission);
    }
  }
  if (Value picked = body.get("settings"); picked.isObject()) {
    // The person's settings replace the offer's choices instead of merging with them, and byPerson
    // lifts the limit of the parent's reach.
    chosen = chosenTexts(picked, Value::object({{"byPerson", true}}));
  }
  // Title and prompt are copied now, since the offer may change or vanish while createChild has
  // the lock released.
  const std::string title = SubtaskOffer(offer).title();
  const std::string prompt = SubtaskOffer(offer).prompt();
  auto child = createChild(app, lock, conversation, provider, title, chosen);
  if (!child) return child;

  // Making the child may have let go of the lock (the catalog, the save): another start or a
  // dismissal of the same offer may have been accepted meanwhile. Only one child is kept.
  Value current = stillStored(app, conversation) ? findOffer(conversation, offerId) : Value();
  const std::string childId = Conversation(*child).id();
  if (!current.isObject() || SubtaskOffer(current).status() != OfferStatus::Open) {
    // This request lost the race, so it removes the child it just made and leaves the offer as the
    // other request set it.
    removeSession(app, lock, *child);
    forget(app, flow.attachments(), lock, childId);
    app.changed(lock);
    return fail(std::string(kOfferHandled));
  }
  // The status goes on the offer found again, not the one read at the start, and before the prompt
  // is sent, so a later start of this offer meets the Open check and is refused.
  SubtaskOffer(current).setStatus(OfferStatus::Started);
  SubtaskOffer(current).setChildId(childId);
  app.changed(lock);

  Value input = Value::object({{"text", prompt},
                               {"clientId", std::string(kOfferClientPrefix) + offerId},
                               {"mode", "send"}});
  if (auto sent = flow.Submit(lock, *child, input, deviceId, check); !sent) {
    app.logf("Sub-conversation: %s", sent.error().Message.c_str());
  }
  return Value::object({{"sessionId", childId}});
}

Result<> sendReport(ConversationFlow& flow, Locked& lock, const Value& parent, const Value& child,
                    const std::string& summary) {
  App& app = flow.app();
  // Comes before any change, so a full queue leaves the offer and the child's report time
  // untouched.
  if (Conversation(parent).queue().size() >= kQueueLimit) {
    return std::unexpected(
        Problem{ErrorKind::Invalid, std::string(kQueueFull), std::string(kQueueFullCode)});
  }
  const std::string childId = Conversation(child).id();
  for (const Value& offer : Conversation(parent).subtaskOffers()) {
    // A child that was not started from an offer matches nothing here and is still reported.
    if (SubtaskOffer(offer).childId() == childId) {
      SubtaskOffer(offer).setStatus(OfferStatus::Reported);
    }
  }
  Conversation(child).setReportedAt(nowISO());
  app.changed(lock);
  const std::string title = Conversation(child).title();
  std::string text = std::string(kReportLead) + title + std::string(kReportTail) + "\n\n" + summary;
  Value from = Value::object({{"sessionId", childId}, {"title", title}});
  return flow.deliverFromApp(lock, parent, text, std::string(kReportClientPrefix) + uuid(), from);
}

Result<> reportByHand(ConversationFlow& flow, Locked& lock, const Value& child) {
  App& app = flow.app();
  if (!isChild(child)) return fail(std::string(kNotFromAnother));
  Value parent = app.store().find(Conversation(child).parentId());
  if (!parent.isObject()) return fail(std::string(kParentMissing));
  if (auto active = requireActive(parent); !active) return active;
  std::string answer;
  std::vector<Value> list = messages(child);
  // Walks from the newest message back and takes the first assistant text that is not blank, so an
  // empty last reply does not hide an earlier answer.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (Message(*it).role() != MessageRole::Assistant) continue;
    std::string_view text = trim(Message(*it).text());
    if (text.empty()) continue;
    answer = std::string(text);
    break;
  }
  if (answer.empty()) return fail(std::string(kNoAnswerToReport));
  return sendReport(flow, lock, parent, child, jsSlice(answer, 0, kReportMax));
}

std::string parentDigest(const Value& parent) {
  const std::string title = Conversation(parent).title();
  std::vector<std::string> parts;
  int64_t size = 0;
  std::vector<Value> list = messages(parent);
  // The size is tested before a part is added. Three messages cut to 4000 units, each with its 6
  // or 11 unit label, pass 12000, so a fourth is not read. The heading and the blank lines between
  // parts are not counted.
  for (auto it = list.rbegin(); it != list.rend() && size < kDigestBudget; ++it) {
    const MessageRole role = Message(*it).role();
    const std::string& text = Message(*it).text();
    if ((role != MessageRole::User && role != MessageRole::Assistant) || blank(text)) continue;
    std::string part = role == MessageRole::User ? "User:\n" : "Assistant:\n";
    part += jsSlice(text, 0, kDigestPartMax);
    size += jsLen(part);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return "The conversation \"" + title + "\" has no messages yet.";
  std::string out = "Latest messages of \"" + title + "\":\n\n";
  // Parts were gathered newest first; going backwards puts them in reading order again.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) out += "\n\n";
    out += *it;
  }
  return out;
}

// The copy gets attachments of its own in `to`, so it does not depend on files owned by `from`. An
// attachment that cannot be copied is logged and left out, and the message is still copied.
Value copyMessage(App& app, Attachments& files, Locked& lock, const Value& from,
                  const Value& message, const Value& to) {
  Value copy = message.clone();
  Value records = Message(copy).attachments();
  if (records.isArray() && records.size() > 0) {
    Array owned;
    for (const Value& record : records.asArray()) {
      if (!record.isObject()) continue;
      // A record without its owner's id belongs to the conversation it is shown in.
      Value source = record;
      if (Attachment(record).ownerId().empty()) {
        // The owner is filled in on a clone, which leaves the source message unchanged.
        source = record.clone();
        Attachment(source).setOwnerId(Conversation(from).id());
      }
      auto made = files.CopyInto(lock, to, source);
      if (!made) {
        app.logf("Attachment copy: %s", made.error().Message.c_str());
        continue;
      }
      Value shown = made->clone();
      // The path is taken out of the record kept in the message; the clone leaves the record from
      // CopyInto whole.
      shown.erase("path");
      owned.push_back(std::move(shown));
    }
    Message(copy).setAttachments(Value(std::move(owned)));
  }
  return copy;
}

// Copies the oldest `count` messages and replaces whatever `to` held. With 10 messages, a count of
// 3 takes the first three, 0 empties `to`, and 20 takes all ten.
void copyMessages(App& app, Attachments& files, Locked& lock, const Value& from, const Value& to,
                  size_t count) {
  Array copied;
  for (const Value& message : messages(from)) {
    if (copied.size() >= count) break;
    copied.push_back(copyMessage(app, files, lock, from, message, to));
  }
  Conversation(to).setMessages(std::move(copied));
}

}  // namespace brevant
