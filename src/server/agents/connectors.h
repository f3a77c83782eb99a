// Connectors: the tool servers the agent program loads for a work folder, listed per
// conversation with whether the user switched each off for it (`connectorsOff`, a sorted list
// of names). A switched-off server reaches the Claude agent as a deny rule (live and at every
// start) and the Codex agent as a disabled server in the thread's configuration.
//
// The Claude listing asks the conversation's running agent first, then takes the folder's
// listing of the last 10 minutes, and only then starts a one-off Claude run that reports its
// servers (`askClaudeConnectors`), with the application lock released.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/conversation.h"

namespace brevant {

class Claude;
class Codex;

// The connectors (tool servers) of a conversation's agent and which of them the user
// switched off for it (`connectorsOff`).
class ConnectorSettings {
 public:
  virtual ~ConnectorSettings() = default;
  // {"connectors": [{"name", "status", "on"}]}; may release the lock while the agent lists.
  virtual Result<Value> Connectors(Locked& lock, const Value& conversation) = 0;
  // Stores and publishes the choice, then tells a running Claude agent (its error is the
  // answer; the stored choice stands).
  virtual Result<> SetConnector(Locked& lock, const Value& conversation, const std::string& name,
                                bool on) = 0;
};

// The durations of the Claude listings; tests shorten them.
struct ConnectorTimes {
  std::chrono::milliseconds poll{500};  // between two status requests of the one-off run
  std::chrono::milliseconds settle{1500};  // the earliest a settled list is answered
  std::chrono::milliseconds giveUp{6000};  // the one-off run's limit
  std::chrono::milliseconds keep{600000};  // how long a folder's listing is reused
};

// The server entries {name, status} of a list the agent gave, without entries lacking a
// name and without the system's own tools server.
Value claudeServerEntries(const Value& servers);

// The one-off listing run: the Claude program in the folder with the MCP configuration,
// asked for its servers' status until none is pending (answered no earlier than
// times.settle) or times.giveUp passes (the last list, pending servers and all; none:
// Invalid "Claude 커넥터 목록을 불러오지 못했습니다. 다시 시도해 주세요."). Blocks: call it with
// the application lock released.
Result<Value> askClaudeConnectors(const std::string& program, const std::string& folder,
                                  const std::string& config, const ConnectorTimes& times);

// The connector settings over the two drivers.
std::unique_ptr<ConnectorSettings> newConnectorSettings(App& app, Claude& claude, Codex& codex);

}  // namespace brevant
