// The agents a conversation can run on (`Provider`), their names as records and the page
// write them, and what each agent can do (`Capabilities`). Callers branch on a capability,
// never on a provider's name; the name is written here once.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/value.h"

namespace brevant {

enum class Provider { Claude, Codex };

inline constexpr std::array<Provider, 2> kProviders{Provider::Claude, Provider::Codex};

// The provider's name in records, requests and the state file: "claude", "codex".
constexpr std::string_view providerName(Provider p) {
  return p == Provider::Codex ? "codex" : "claude";
}
// The provider's name as the user reads it: "Claude", "Codex".
constexpr std::string_view providerLabel(Provider p) {
  return p == Provider::Codex ? "Codex" : "Claude";
}
// The provider a name stands for; nothing for any other text (names are case-sensitive).
constexpr std::optional<Provider> parseProvider(std::string_view name) {
  for (Provider p : kProviders) {
    if (providerName(p) == name) return p;
  }
  return std::nullopt;
}
// The provider a conversation record runs on: the one its `provider` names, Claude when it
// names none or an unknown one (the driver such a record is handed to).
Provider providerOf(const Value& conversation);

// What an agent can do, as the callers that branch on it ask. The abilities that come with
// operations of their own name the optional interface of driver.h the driver then has.
struct Capabilities {
  // Takes a message into a running turn (`Steering`).
  bool steer = false;
  // ... but only while the running turn has an id (`turnId`); otherwise between any steps.
  bool steerNeedsTurnId = false;
  // Carries a conversation's agent session over to another folder (`FolderMover`).
  bool moveFolder = false;
  // Asks "question:" cards that are answered by a message of the user (`QuestionCards`).
  bool questionCards = false;
  // A message may name one of the agent's skills to use.
  bool messageSkills = false;
  // Proposes plans whose execution the flow starts from the plan card.
  bool plans = false;
  // Runs one agent server shared by every conversation (`SharedAgentServer`).
  bool sharedServer = false;
  // Runs a process per conversation (`ConversationProcesses`).
  bool processPerConversation = false;
  // Reports a conversation's background work itself (`BackgroundWork`); without it the
  // tasks are the output files the agent leaves.
  bool backgroundTasks = false;
  // Stops one background task of a conversation (`BackgroundTaskStop`).
  bool stopBackgroundTask = false;
  // Checks its sign-in for a folder and refreshes its account view (`AgentSignIn`).
  bool signIn = false;
  // The user signs in to it from the page (`PageSignIn`).
  bool pageSignIn = false;
  // Its new conversations start with this permission step.
  std::string_view defaultPermission = "manual";
};

// The capabilities of the real agents.
constexpr Capabilities capabilitiesOf(Provider p) {
  if (p == Provider::Codex) {
    return Capabilities{.steer = true,
                        .steerNeedsTurnId = true,
                        .moveFolder = true,
                        .questionCards = true,
                        .messageSkills = true,
                        .sharedServer = true,
                        .backgroundTasks = true,
                        .stopBackgroundTask = true,
                        .pageSignIn = true,
                        .defaultPermission = "workspace"};
  }
  return Capabilities{.steer = true,
                      .moveFolder = true,
                      .plans = true,
                      .processPerConversation = true,
                      .stopBackgroundTask = true,
                      .signIn = true,
                      .pageSignIn = true};
}

}  // namespace brevant
