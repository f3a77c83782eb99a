/*
 * Maps a conversation's stored provider name to a Provider; "Codex" with a capital, for one, gives
 * Claude.
 */
#include "server/core/provider.h"

#include "server/core/record_views.h"

namespace brevant {

Provider providerOf(const Value& conversation) {
  return parseProvider(Conversation(conversation).provider()).value_or(Provider::Claude);
}

}  // namespace brevant
