// Fork: a new top-level conversation with copies of the source's messages up to the answers
// of a chosen message, whose agent session is forked from the source's at the same place.
#include <utility>

#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/children.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/lifecycle.h"
#include "server/flow/rewind.h"

namespace brevant {

Result<Value> ConversationFlow::forkSession(Locked& lock, const Value& source,
                                            const std::string& messageId, const Check& check) {
  if (auto r = requireActive(source); !r) return std::unexpected(r.error());
  if (Conversation(source).isAgent()) return fail(std::string(kForkHelperRefusal));
  if (!Conversation(source).idle()) return fail(std::string(kForkNotIdle));

  std::vector<Value> list = messages(source);
  size_t cut = list.size();
  if (!messageId.empty()) {
    std::optional<size_t> chosen;
    for (size_t i = list.size(); i-- > 0;) {
      if (Value id = Message(list[i]).idValue(); id.isString() && id.asString() == messageId) {
        chosen = i;
        break;
      }
    }
    if (!chosen) return fail(std::string(kForkMessageMissing));
    for (size_t i = *chosen + 1; i < list.size(); ++i) {
      if (Message(list[i]).role() == MessageRole::User) {
        cut = i;
        break;
      }
    }
  }
  if (!Conversation(source).hasProviderId() || cut == 0) {
    return fail(std::string(kForkNothing));
  }

  Value settings = Conversation(source).settings();
  Value fork = app_.store().Add(
      lock,
      Value::object({{key::provider, Conversation(source).providerValue()},
                     {key::cwd, Conversation(source).cwdValue()},
                     {key::title, Conversation(source).title() + std::string(kForkTitleSuffix)},
                     {key::settings, settings.isObject() ? settings.clone() : Value()}}));
  // The fork is in the store under the source's agent session until the driver gave it one
  // of its own: its busy mark, taken before anything lets go of the lock, keeps a send into
  // it out until then.
  auto made = app_.exclusive(lock, Conversation(fork).id(), [&]() -> Result<> {
    // The copies own their files, so deleting the source leaves the fork whole.
    copyMessages(app_, attachments_, lock, source, fork);
    if (Value off = Conversation(source).connectorsOff(); off.isArray()) {
      for (const Value& name : off.asArray()) {
        if (name.isString() && !name.asString().empty()) {
          setConnectorOff(fork, name.asString(), true);
        }
      }
    }
    if (Value section = Conversation(source).sectionIdValue();
        section.isString() && !section.asString().empty()) {
      Conversation(fork).setSectionId(section);
    }
    (void)app_.store().Flush(lock);  // a failed save is logged by the state file
    return app_.exclusive(lock, Conversation(source).id(),
                          [&]() -> Result<> { return forkAgent(lock, source, fork, cut, check); });
  });
  if (!made) {
    // The copied attachment files went into the fork's own upload folder: they go with it.
    removeSession(app_, lock, fork);
    forget(app_, attachments_, lock, Conversation(fork).id());
    app_.changed(lock);
    return std::unexpected(made.error());
  }
  Value copies = Conversation(fork).messageList();
  Array kept;
  if (copies.isArray()) {
    for (size_t i = 0; i < copies.size() && i < cut; ++i) kept.push_back(copies.asArray()[i]);
  }
  Conversation(fork).setMessages(std::move(kept));
  (void)app_.store().Flush(lock);
  app_.changed(lock);
  return Value::object({{"sessionId", Conversation(fork).idValue()}});
}

Result<> ConversationFlow::forkAgent(Locked& lock, const Value& source, const Value& fork,
                                     size_t cut, const Check& check) {
  if (check) {
    if (auto r = check(); !r) return r;
  }
  Driver* driver = app_.providerFor(lock, fork);
  if (driver == nullptr) return std::unexpected(notAvailable());
  if (cut == messages(fork).size()) return driver->Fork(lock, fork, source);
  Conversation(fork).setProviderId(Conversation(source).providerIdValue());
  return driver->Rewind(lock, fork, static_cast<int64_t>(cut));
}

}  // namespace brevant
