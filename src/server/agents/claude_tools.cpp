// The JSON-RPC side of the tools server: one reply per message, notifications included.
#include "server/agents/claude_tools.h"

namespace brevant {
namespace {

// Turns one JSON-RPC message into one reply object, while the tools themselves come from the
// caller's hooks. toolServerReply picks a branch by method name and goes through callTool for
// tools/call; toolServerAnswer then wraps a finished reply in the control envelope. No state is
// kept between messages, and the caller's lock is handed on to the hooks.
Value methodOf(const Value& message) { return message.get("method"); }

Result<std::string> callTool(Locked& lock, const ClaudeToolHooks& hooks, const Value& conversation,
                             const std::string& name, const Value& arguments) {
  if (hooks.call) return hooks.call(lock, conversation, name, arguments);
  std::string bare = name;
  // The hook gets the name as it arrived; only the error text drops the prefix.
  if (bare.starts_with(kToolPrefix)) bare.erase(0, kToolPrefix.size());
  return fail(std::string(kUnknownTool) + bare);
}

}  // namespace

bool isToolCall(const Value& message) { return methodOf(message) == Value("tools/call"); }

Value toolServerReply(Locked& lock, const ClaudeToolHooks& hooks, const Value& conversation,
                      const Value& message) {
  Value id = message.get("id");
  // A message without an id, such as a notification, is answered under id 0.
  Value reply = Value::object({{"jsonrpc", "2.0"}, {"id", id.isNull() ? Value(0) : id}});
  Value methodValue = methodOf(message);
  const std::string& method = methodValue.asString();
  Value params = message.get("params");

  if (method == "initialize") {
    // The protocol version is echoed from the request, not negotiated.
    reply.set("result",
              Value::object(
                  {{"protocolVersion", params.get("protocolVersion")},
                   {"capabilities", Value::object({{"tools", Value::object()}})},
                   {"serverInfo", Value::object({{"name", std::string(kToolServerName)},
                                                 {"version", std::string(kToolServerVersion)}})}}));
  } else if (method == "tools/list") {
    Array tools = hooks.list ? hooks.list(lock, conversation) : Array{};
    reply.set("result", Value::object({{"tools", Value(std::move(tools))}}));
  } else if (method == "tools/call") {
    Value arguments = params.get("arguments");
    // Missing or non-object arguments become {}, so the call hook can rely on an object.
    if (!arguments.isObject()) arguments = Value::object();
    auto outcome = callTool(lock, hooks, conversation, str(params, "name"), arguments);
    std::string text = outcome ? *outcome : outcome.error().Message;
    Value result = Value::object(
        {{"content", Value::array({Value::object({{"type", "text"}, {"text", text}})})}});
    // A failed tool is still a JSON-RPC result: its message is the text and isError marks it. Only
    // an unknown method yields "error".
    if (!outcome) result.set("isError", true);
    reply.set("result", result);
  } else if (method.starts_with("notifications/")) {
    reply.set("result", Value::object());
  } else {
    reply.set("error", Value::object({{"code", kMethodNotFoundCode},
                                      {"message", std::string(kMethodNotFound)}}));
  }
  return reply;
}

// requestId names the control request, separate from the JSON-RPC id inside reply. The subtype is
// "success" even when reply carries an error.
Value toolServerAnswer(const Value& requestId, const Value& reply) {
  return Value::object(
      {{"type", "control_response"},
       {"response", Value::object({{"subtype", "success"},
                                   {"request_id", requestId},
                                   {"response", Value::object({{"mcp_response", reply}})}})}});
}

}  // namespace brevant
