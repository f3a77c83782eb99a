// Whether a driver's capabilities and its ability accessors (driver.h) say the same: the
// registry hands an ability out only where both do, so a capability named without its
// accessor, or an accessor without its capability, would leave callers and the page
// disagreeing about what the agent can do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/core/driver.h"

namespace brevant::testing {

// How strictly the accessors must follow the capabilities.
enum class AbilityMatch {
  // Every capability named has its accessor, and every accessor its capability: a real
  // driver, whose capabilities are fixed.
  Exact,
  // Every capability named has its accessor: a fake that switches an ability it implements
  // off through its capabilities, to stand in for a driver without it.
  Named,
};

template <typename A>
void checkAbility(Driver& driver, std::string_view name, AbilityMatch match,
                  std::vector<std::string>& out) {
  const bool named = driver.capabilities().*A::kCapability;
  const bool handed = (driver.*A::kAccessor)() != nullptr;
  if (named && !handed) out.push_back(std::string(name) + " named without its accessor");
  if (match == AbilityMatch::Exact && handed && !named) {
    out.push_back(std::string(name) + " handed out without its capability");
  }
}

// Every optional ability on which the driver's capabilities and accessors disagree; none
// when they agree.
inline std::vector<std::string> abilityMismatches(Driver& driver,
                                                  AbilityMatch match = AbilityMatch::Exact) {
  std::vector<std::string> out;
  checkAbility<Steering>(driver, "steer", match, out);
  checkAbility<FolderMover>(driver, "moveFolder", match, out);
  checkAbility<QuestionCards>(driver, "questionCards", match, out);
  checkAbility<SharedAgentServer>(driver, "sharedServer", match, out);
  checkAbility<BackgroundWork>(driver, "backgroundTasks", match, out);
  checkAbility<BackgroundTaskStop>(driver, "stopBackgroundTask", match, out);
  checkAbility<ConversationProcesses>(driver, "processPerConversation", match, out);
  checkAbility<AgentSignIn>(driver, "signIn", match, out);
  return out;
}

}  // namespace brevant::testing
