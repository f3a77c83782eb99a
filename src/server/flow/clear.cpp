// Clear and the handoff request: the actions that replace a conversation by a fresh one.
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/handoff.h"
#include "server/flow/lifecycle.h"

namespace brevant {

bool ConversationFlow::clearCommand(const Value& body) { return brevant::clearCommand(body); }

Result<Value> ConversationFlow::clearConversation(Locked& lock, const Value& conversation,
                                                  const Check& check) {
  if (check) {
    if (auto r = check(); !r) return std::unexpected(r.error());
  }
  if (auto r = requireActive(conversation); !r) return std::unexpected(r.error());
  const std::string id = Conversation(conversation).id();
  if (!Conversation(conversation).idle() || app_.busyConversation(lock, id)) {
    return fail(std::string(kClearBusy));
  }
  if (Conversation(conversation).messages().empty()) return conversation;

  auto fresh = startFresh(app_, lock, conversation, Value::object({{key::clearedFrom, id}}));
  if (!fresh) return fresh;
  // The driver may have released the lock: the device may have been revoked and the old
  // conversation changed meanwhile. A clear that cannot finish leaves no fresh conversation.
  auto finished = [&]() -> Result<> {
    if (check) {
      if (auto r = check(); !r) return r;
    }
    if (!app_.store().find(id).sameObj(conversation)) {
      return fail(ErrorKind::NotFound, std::string(kConversationMissing));
    }
    return changeVisibility(lock, conversation, "archive", busyTest(app_, lock));
  }();
  if (!finished) {
    const std::string freshId = Conversation(*fresh).id();
    removeSession(app_, lock, *fresh);
    forget(app_, attachments_, lock, freshId);
    app_.changed(lock);
    return std::unexpected(finished.error());
  }
  app_.changed(lock);
  return fresh;
}

Result<> ConversationFlow::startHandoff(Locked& lock, const Value& conversation,
                                        const std::string& deviceId, const Check& check) {
  if (auto r = requireActive(conversation); !r) return r;
  if (Conversation(conversation).isAgent()) return fail(std::string(kHandoffHelper));
  if (!Conversation(conversation).idle()) return fail(std::string(kRemovedWorking));
  if (!Conversation(conversation).hasProviderId()) return fail(std::string(kHandoffNothing));
  const std::string id = Conversation(conversation).id();
  // A busy conversation refuses the memo request anyway; refusing before the record is
  // replaced keeps the record of a handoff that is still starting its fresh conversation.
  if (app_.busyConversation(lock, id)) return fail(ErrorKind::Conflict, std::string(kBusyMessage));

  const std::string clientId = "handoff:" + randomToken(9);
  handoffsWriting_ = true;
  Conversation(conversation)
      .setHandoff(Value::object({{key::status, enumText(HandoffStatus::Writing)},
                                 {key::clientId, clientId},
                                 {key::at, nowISO()}}));
  Value input = Value::object({{"text", kHandoffMemoRequest}, {"clientId", clientId}});
  Result<> sent = Submit(lock, conversation, input, deviceId, check);
  // Only this request's record goes: the lock may have been released meanwhile.
  if (!sent && HandoffRecord(Conversation(conversation).handoff()).clientId() == clientId) {
    Conversation(conversation).clearHandoff();
  }
  app_.changed(lock);
  return sent;
}

}  // namespace brevant
