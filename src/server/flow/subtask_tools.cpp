/*
 * Describes the system's tools to an agent: their names, the texts that tell a model when to use
 * them, and the JSON schemas of their input. subtaskTools puts the list together for one
 * conversation from small builders, and modelChoices supplies the text of model names that goes
 * into the offer tool. subtaskInstruction adds the words that tell a child conversation what it is
 * for. Nothing is carried out here; the names must match those that callSubtaskTool compares with.
 */
#include "server/flow/subtask_tools.h"

#include "server/core/app.h"
#include "server/core/record_views.h"
#include "server/flow/children.h"
#include "server/flow/work_habits.h"

namespace brevant {
namespace {

// Read by the model, not by the user. It says that the new conversation can't see this one,
// because the child gets just the prompt and an agent would otherwise refer to things said here.
constexpr std::string_view kSuggestDescription =
    "Offer the user to do a separable piece of work in a new sub-conversation instead of here. "
    "Use it when a task is large and independent enough that a fresh conversation keeps this "
    "one focused (a side investigation, a separate feature, a long fix). The user decides: "
    "nothing starts until they press the button shown with your offer. The new conversation "
    "does not see this one, so the prompt must stand on its own. When it is finished, its "
    "report arrives in this conversation as a message for you to act on. Choose the model, "
    "effort and permission to fit the work; the user sees them on the offer and can change "
    "them.";
// Ends as a full sentence, because suggestTool may append the list of models to it.
constexpr std::string_view kModelDescription =
    "The model for the new conversation, chosen for the work: a smaller, faster one for simple, "
    "mechanical or look-up work; the strongest for hard debugging, design or large changes. "
    "Leave it out to use this conversation's.";
// Asks for a report even when the task can't be done, so that the conversation waiting for it
// hears of a failure too.
constexpr std::string_view kReportDescription =
    "Send the result of this conversation's task to the conversation it was started from. Call "
    "it once the task is done (or cannot be done), with what was done or found, what changed, "
    "and anything left open. The other conversation receives it as a message and continues "
    "from it.";
constexpr std::string_view kReadParentDescription =
    "Read the latest messages of the conversation this one was started from, when the task "
    "refers to something said there.";
// Says that the answer comes as a message later: sending returns without it, and an agent that
// polled would wait for nothing.
constexpr std::string_view kPCToolDescription =
    "Send a message to the AI working on another of the user's own computers (their other PCs "
    "in 내 컴퓨터, signed in to the same account), for work that has to happen there — "
    "building or publishing on that computer, checking something on it — or to answer a "
    "message that came from there. It goes to the conversation paired with this one on that "
    "computer (made the first time, in the folder of the same name) and that AI starts on it "
    "at once. If the computer is off, it is kept and delivered as soon as it is on. Its answer "
    "arrives in this conversation as a message. The other AI does not see this conversation, so "
    "the message must stand on its own: the goal, what changed (commits, files), exact steps, "
    "and what to send back. After sending, end your turn; do not wait or poll for the answer.";
// One entry of a schema's properties: a JSON type with the text that explains it to the model.
Value property(std::string_view type, std::string_view description) {
  return Value::object({{"type", type}, {"description", description}});
}

// Closes the object to undeclared names. The required list is left out when it is empty, as for
// read_parent, rather than written as an empty array.
Value schema(Value properties, std::initializer_list<Value> required) {
  Value out = Value::object(
      {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}});
  if (required.size() > 0) out.set("required", Value::array(required));
  return out;
}

Value tool(std::string_view name, std::string_view description, Value inputSchema) {
  return Value::object(
      {{"name", name}, {"description", description}, {"inputSchema", std::move(inputSchema)}});
}

// The choices are one ready-made text. "m1 (One), m2 (Two)" makes the description end in "One of:
// m1 (One), m2 (Two)."; an empty text adds nothing, and the model then gets only the general
// advice.
Value suggestTool(std::string_view choices) {
  std::string model(kModelDescription);
  if (!choices.empty()) {
    model += " One of: ";
    model += choices;
    model += ".";
  }
  Value permission = property(
      "string",
      "How much it may do without asking the user: ask = asks before any change or command (for "
      "looking into something); edit = changes files in the work folder, asks for other "
      "commands; full = no approvals. Never more than this conversation may: a higher one is "
      "lowered to this conversation's.");
  // The same three words as kSteps in the dispatcher. A word added only here would be offered to
  // the model and then dropped by stepOf.
  permission.set("enum", Value::array({"ask", "edit", "full"}));
  // The title's text asks for less than 40 characters, which is stricter than the 60 units the
  // dispatcher accepts, so a slightly long title still passes.
  Value properties = Value::object(
      {{"title", property("string",
                          "A short name for the new conversation, in the user's language (under "
                          "40 characters).")},
       {"prompt", property("string",
                           "The complete instruction the new conversation starts with: the goal, "
                           "the files and decisions involved, constraints, and what to report "
                           "back.")},
       {"reason", property("string",
                           "One sentence for the user, in their language, on why this is better "
                           "done separately.")},
       {"model", property("string", model)},
       {"effort", property("string",
                           "The reasoning effort, one the model offers (such as low, medium, "
                           "high): low for simple work, high for hard work. Leave it out to use "
                           "the model's usual one.")},
       {"permission", permission}});
  // Only these two are required, matching suggestSubtask, which refuses a call for a bad title or
  // prompt but not for the other arguments.
  return tool("suggest_subtask", kSuggestDescription, schema(properties, {"title", "prompt"}));
}

// Stands in where no computers are paired. The tool is still listed, with the usual description,
// and a call to it is answered with a refusal the agent can read.
class UnpairedPCs : public PCMessages {
 public:
  Value tool() const override { return pcMessageTool(); }
  Result<std::string> send(Locked&, const Value&, const std::string&, const std::string&) override {
    return fail(std::string(kNoOtherComputer));
  }
};

}  // namespace

std::unique_ptr<PCMessages> newUnpairedPCs() { return std::make_unique<UnpairedPCs>(); }

// Shared by the implementations of PCMessages, so that the tool looks the same whether or not a
// computer is paired. The computer may be left out; the message may not.
Value pcMessageTool() {
  Value properties = Value::object(
      {{"computer", property("string",
                             "The other computer's name as listed in 내 컴퓨터. Leave it out when "
                             "there is only one, or to answer the computer a message came from.")},
       {"message", property("string", "The complete message, in the user's language.")}});
  return tool("send_to_my_computer", kPCToolDescription, schema(properties, {"message"}));
}

// Three tools for any conversation, five for a child. The list only decides what an agent is
// shown: the handlers check again whether the caller is a child.
Array subtaskTools(const Value& conversation, std::string_view choices, const PCMessages& pcs) {
  Array out = {suggestTool(choices), planTool(), pcs.tool()};
  if (isChild(conversation)) {
    out.push_back(
        tool("report_to_parent", kReportDescription,
             schema(Value::object({{"summary", property("string",
                                                        "The report: outcome, changed files, "
                                                        "decisions, open questions. Plain text in "
                                                        "the user's language.")}}),
                    {"summary"})));
    // Takes no arguments, hence the empty properties and no required list.
    out.push_back(tool("read_parent", kReadParentDescription, schema(Value::object(), {})));
  }
  return out;
}

// Uses a catalog only if it is already there and never waits for one. The unnamed Locked parameter
// makes the caller hold the lock while the catalogs are read.
std::string modelChoices(App& app, Locked&, std::string_view provider) {
  auto it = app.catalogs().find(provider);
  // The order counts: the entry must exist and be non-null before its state is read, and the
  // result is touched only once loading is done and has left no error. In the other cases the text
  // is empty, which suggestTool takes as no list.
  if (it == app.catalogs().end() || !it->second || !it->second->done.fired() || it->second->err) {
    return {};
  }
  std::string out;
  for (const Value& model : objs(it->second->result, "models")) {
    if (!out.empty()) out += ", ";
    // Puts the value first, as that is what the agent has to send back; the label in brackets only
    // explains it.
    out += str(model, "value") + " (" + str(model, "label") + ")";
  }
  return out;
}

// Empty for a conversation that is no child. It uses the same test as subtaskTools, so the two
// tools named in the text are also in that conversation's list.
std::string subtaskInstruction(App& app, Locked&, const Value& conversation) {
  if (!isChild(conversation)) return {};
  Value parent = app.store().find(Conversation(conversation).parentId());
  return "This conversation was started from another conversation (\"" +
         Conversation(parent).title() +
         "\") to carry out one task. Use the read_parent tool if you need what was said there. "
         "When the task is done, call report_to_parent with the result.";
}

}  // namespace brevant
