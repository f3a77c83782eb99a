// The server's own tools server for the Claude agent. The agent reaches it as the SDK
// server "brevant" announced in the initialize request: every JSON-RPC message of the
// Model Context Protocol arrives inside an `mcp_message` control request and its reply goes
// back inside the `mcp_response` of a success control response. The tools themselves
// belong to the conversation flow and are reached through ClaudeToolHooks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/flow/subtask_tools.h"

namespace brevant {

inline constexpr std::string_view kToolServerName = "brevant";
inline constexpr std::string_view kToolServerVersion = "1";
inline constexpr std::string_view kToolPrefix = kAppToolPrefix;
inline constexpr std::string_view kUnknownTool = kUnknownAppTool;
inline constexpr int kMethodNotFoundCode = -32601;
inline constexpr std::string_view kMethodNotFound = "Method not found";

// The system's tools as the tools server offers them. Both are called with the application
// lock held; `call` runs on a task of its own, never on the run's output reader, so a tool
// may release the lock and wait for the agent's own control channel.
struct ClaudeToolHooks {
  // The tool definitions {name, description, inputSchema} for the conversation. Unset: none.
  std::function<Array(Locked& lock, const Value& conversation)> list;
  // Runs the tool (name as the agent sent it) with its arguments object: the reply text or
  // an error whose message the agent reads. Unset: every tool fails with "Unknown tool: ".
  std::function<Result<std::string>(Locked& lock, const Value& conversation,
                                    const std::string& name, const Value& arguments)>
      call;
};

// Whether the JSON-RPC message (null when the request carried none) asks to run a tool.
bool isToolCall(const Value& message);

// The JSON-RPC 2.0 reply of the tools server to one message: "initialize", "tools/list",
// "tools/call" (a failed tool is an `isError` result), notifications ({} as result), and
// the error -32601 for everything else. The reply's id is the message's own, or 0 when it
// has none.
Value toolServerReply(Locked& lock, const ClaudeToolHooks& hooks, const Value& conversation,
                      const Value& message);

// The control response line that carries a tools server reply back to the agent.
Value toolServerAnswer(const Value& requestId, const Value& reply);

}  // namespace brevant
