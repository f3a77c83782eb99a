// The system's own tools for the coding agents: one list of definitions and one dispatcher
// serve both agents. An agent can offer the user a sub-conversation (`suggest_subtask`), put
// a plan card in front of the user (`propose_plan`), send a message to the agent on another
// of the user's PCs (`send_to_my_computer`), and, in a conversation started from another one,
// report its result back (`report_to_parent`) or read what was said there (`read_parent`).
// The Claude driver offers the list through its tools server, where the agent sees every
// name under the prefix "mcp__brevant__"; the Codex driver declares it as the dynamic tools
// of a new thread.
//
// Tool input comes from the agent and is untrusted: arguments that are no object read as
// {}, an oversized input is refused before anything else looks at it, and the cards an agent
// may add per work run are bounded, so an agent in a loop cannot grow the state without end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

class App;
class ConversationFlow;

// The agents' texts: every refusal is an Invalid Problem whose English message the agent reads.
inline constexpr std::string_view kAppToolPrefix = "mcp__brevant__";
inline constexpr std::string_view kUnknownAppTool = "Unknown tool: ";
inline constexpr std::string_view kToolInputTooLarge = "Tool input is too large.";
inline constexpr std::string_view kTooManyOffers =
    "Too many offers in one turn; wait for the user.";
inline constexpr std::string_view kNotAChild =
    "This conversation was not started from another one.";
inline constexpr std::string_view kParentGone =
    "The conversation this one came from is no longer available.";
inline constexpr std::string_view kParentQueueFull =
    "The conversation this one came from has too many waiting messages; try again later.";
inline constexpr std::string_view kTitleRequired = "title is required (under 60 characters).";
inline constexpr std::string_view kPromptRequired = "prompt is required (under 15000 characters).";
inline constexpr std::string_view kSummaryRequired =
    "summary is required (under 15000 characters).";
inline constexpr std::string_view kComputerMessageRequired =
    "message is required (under 15000 characters).";

// The bounds of one tool call and of one work run.
inline constexpr size_t kToolInputMaxBytes = 256 * 1024;  // the arguments as JSON text
inline constexpr size_t kToolNameMaxBytes = 200;
inline constexpr size_t kCardsPerRun = 10;  // offers, and separately plan proposals

// Messages to the agents on the user's other PCs, as the tools reach them.
class PCMessages {
 public:
  virtual ~PCMessages() = default;
  // The definition of `send_to_my_computer`.
  virtual Value tool() const = 0;
  // Sends the message (already checked and trimmed) from the conversation to a known paired
  // PC: the one whose name equals `computer` (trimmed; empty when the agent named none), or
  // the one the conversation's links and the known PCs single out. The target is never taken
  // from the input itself. The reply text, or the refusal the agent reads.
  virtual Result<std::string> send(Locked& lock, const Value& conversation,
                                   const std::string& message, const std::string& computer) = 0;
};

// The messages of a server that knows no paired PC: the tool is offered, every send is
// refused with kNoOtherComputer.
std::unique_ptr<PCMessages> newUnpairedPCs();

// The definition of `send_to_my_computer`.
Value pcMessageTool();

// What the dispatcher works with.
struct AppTools {
  App& app;
  ConversationFlow& flow;
  PCMessages& pcs;
};

// The tool definitions {name, description, inputSchema} for the conversation, in this
// order: suggest_subtask (its model description lists `choices` when not empty),
// propose_plan, send_to_my_computer, and for a child conversation report_to_parent and
// read_parent.
Array subtaskTools(const Value& conversation, std::string_view choices, const PCMessages& pcs);

// The provider's models as "value (label)" joined by ", ", from the kept model catalog; the
// empty text while none has finished loading. Never waits.
std::string modelChoices(App& app, Locked& lock, std::string_view provider);

// The standing-instruction paragraph of a child conversation (naming its parent's title);
// the empty text for any other conversation.
std::string subtaskInstruction(App& app, Locked& lock, const Value& conversation);

// Runs one tool for the conversation: the name as the agent sent it (with or without the
// prefix), the arguments as given. The reply text or a refusal the agent reads. Lock held;
// `suggest_subtask` may release it while the provider's model catalog loads, so the drivers
// call this off their output readers.
Result<std::string> callSubtaskTool(const AppTools& tools, Locked& lock, const Value& conversation,
                                    const std::string& name, const Value& arguments);

}  // namespace brevant
