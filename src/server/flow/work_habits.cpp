/*
 * Turns preference values into instruction paragraphs, and an agent's raw tool arguments into a
 * plan record stored on the conversation. The two halves meet in their wording: the plan-first
 * paragraphs tell the agent to call `propose_plan`, and `planTool` declares what that call may
 * carry. When the call comes, `proposePlan` checks the plan with `toolText`, lets `planDecisions`
 * tidy the decisions, appends the record and then announces the change. A bad plan is refused
 * before anything is written, while bad decisions just fall away. The functions keep no state of
 * their own; the conversation changes under the caller's lock.
 */
#include "server/flow/work_habits.h"

#include <cmath>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/app.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

// Ends in a space because `workHabitInstructions` appends `kPlanFirstCommon` directly; without it
// the two sentences would run together. `kPlanFirstAlways` follows the same rule.
constexpr std::string_view kPlanFirstBig =
    "For a new feature, a new screen, a structural change or a change across several files, "
    "before changing anything first propose a plan with the propose_plan tool (if you do not "
    "have that tool, write the plan as your reply) and stop there until the user replies. "
    "Questions and small fixes go ahead directly. ";
constexpr std::string_view kPlanFirstAlways =
    "Before changing any file or running anything that changes state for a new request, first "
    "propose a plan with the propose_plan tool (if you do not have that tool, write the plan as "
    "your reply) and stop there until the user replies. ";
// The shared tail of both plan-first forms, so it has to read correctly after either opening. The
// button names must stay the same as in `kPlanToolDescription` and `kPlanProposed`, or the agent
// would tell the user about different buttons.
constexpr std::string_view kPlanFirstCommon =
    "Size the plan to the work. A small fix: three lines (the cause, the fix, how you will check "
    "it). Larger work: the goal in one line; the recommended approach and why, and how it "
    "differs from what was asked, if it does; one to three alternatives considered, each with "
    "its trade-off; reference cases behind the recommendation, with links, when the work is a "
    "new feature, a new screen or a structural decision (official engineering blogs, "
    "documentation or talks of established companies; never say what a company does without a "
    "source; for other work write one line on why research was skipped); how completion will "
    "be checked; and the decisions the user must make, each with your recommendation (with "
    "propose_plan, give them in its decisions field as short options, not in the plan text: the "
    "user picks them on the card). Ideas beyond the request go under later ideas and are not "
    "built unless the user picks them. When the work has two or more parts that barely touch "
    "the same files, add a decision to the plan: do them here one after another, or split them "
    "across separate agents working at the same time, with your recommendation and a one-line "
    "reason (parts sharing files are better done here: merging and re-checking costs more than "
    "it saves, and each agent adds usage). If the user picks separate agents, give each a part "
    "that does not overlap the others, check every agent's result yourself before reporting, "
    "and never let an agent commit or push. One part, or parts that overlap: do not ask. "
    "A plan card keeps its 진행 and 수정 buttons only until the user writes anything after it. "
    "Once they have, never tell them to press a button on that card: if the plan changed, "
    "propose it again with propose_plan; otherwise ask them to approve in words. "
    "Reading files and investigating to make the plan accurate is fine before approval. "
    "Questions need no plan. When the user says to go ahead directly, show the plan briefly and "
    "proceed without waiting. "
    "Corrections and follow-ups inside an approved plan need no new plan unless they change its "
    "approach or scope. "
    "An approval without a choice means your recommendations. In 계획 모드 (plan mode) present "
    "the plan the plan-mode way, with the same contents.";
constexpr std::string_view kWorkHabits =
    "Before saying something works or is done, check it by actually running it (tests, the app, "
    "a real request) and report only what you observed; say plainly what you could not check. "
    "Stop the test servers, browsers and background processes you started once they are no "
    "longer needed, or say why one stays. End finished work with a short report under these "
    "headings, in this order: 결론 (one line: done, partly done or blocked), 바뀐 것 (from the "
    "user's point of view), 확인한 방법 (only what was observed), 정해 주실 것 (numbered, each "
    "with a recommendation, or 없음), 남은 일 (risks and unfinished parts; leave this heading out "
    "when there is nothing).";
constexpr std::string_view kPlainWords =
    "Explain things for someone who does not read the code: say what something does and why, "
    "without file paths, function, class, table or variable names, unless the user asks for "
    "them. Give a technical term you cannot avoid a short plain explanation.";

constexpr std::string_view kPlanToolDescription =
    "Show the user your plan for the work as a card with 진행 (go ahead) and 수정 (change it) "
    "buttons, before changing anything. After calling it, end your reply in a sentence or two "
    "and wait: the user's 진행 comes back as a message. The buttons go away once the user writes "
    "anything after the card; then call it again or ask for approval in words, never point to "
    "the old card.";
// The agent reads this as the result of a successful call, so it says outright that a shown plan
// is not yet an approved one. The test compares it word for word.
constexpr std::string_view kPlanProposed =
    "The plan is shown to the user as a card with 진행 and 수정. Nothing has been approved yet. "
    "End your reply briefly and change nothing until the user replies.";

constexpr size_t kMaxDecisions = 6;
// Repeated in words ("2 to 4") in the schema descriptions of `planTool`; nothing ties the two
// together, so change them together.
constexpr size_t kMaxOptions = 4;
// Longer texts are cut to these UTF-16 lengths, not refused: an option of 130 units keeps its
// first 120.
constexpr int64_t kOptionUnits = 120;
// Limits the `why` of a decision as well as its question.
constexpr int64_t kQuestionUnits = 200;

Value property(std::string_view type, std::string_view description) {
  return Value::object({{"type", type}, {"description", description}});
}

// The trimmed text of a string value, else the empty text.
std::string trimmedText(const Value& v) {
  // A value of another type and a blank string both come out empty, so callers need one `empty()`
  // check for either.
  return v.isString() ? std::string(trim(v.asString())) : std::string();
}

// The index into `count` options that an element recommends: its integer part when the
// number lies inside the options, else 0. The range is checked on the double itself, so a
// huge or non-finite number never reaches the integer conversion.
int64_t recommendedIndex(const Value& v, size_t count) {
  if (!v.isNumber()) return 0;
  double d = v.asNumber();
  // Written as a negated range so that NaN, which fails both comparisons, also lands on 0. With
  // three options 2.9 passes and 3 does not.
  if (!(d >= 0 && d < static_cast<double>(count))) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// The length is measured before trimming, so surrounding spaces count towards `max` even though
// `proposePlan` stores the trimmed text.
bool toolText(const Value& value, int64_t max) {
  return value.isString() && !blank(value.asString()) && jsLen(value.asString()) <= max;
}

std::vector<std::string> workHabitInstructions(const Value& prefs) {
  std::vector<std::string> out;
  const std::string& planFirst = str(prefs, "planFirst");
  // Any other value adds no paragraph here. The fallback of an unknown stored value to "always"
  // has already happened in `preferences`, which makes the view the test passes in.
  if (planFirst == "always" || planFirst == "big") {
    std::string text(planFirst == "big" ? kPlanFirstBig : kPlanFirstAlways);
    text += kPlanFirstCommon;
    out.push_back(std::move(text));
  }
  if (boolean(prefs, "workHabits")) out.emplace_back(kWorkHabits);
  if (boolean(prefs, "plainWords")) out.emplace_back(kPlainWords);
  return out;
}

// The schema is built from the inside out: the options, one decision, the list of decisions, then
// the whole argument object.
Value planTool() {
  Value options = property("array", "2 to 4 short options, in the user's language.");
  options.set("items", Value::object({{"type", "string"}}));
  // `why` is not among the required keys, in line with `planDecisions`, which accepts a decision
  // without it. The schema is stricter than the reader: a missing `recommended` is still taken, as
  // 0.
  Value item = Value::object(
      {{"type", "object"},
       {"properties",
        Value::object(
            {{"question",
              property("string", "The decision as a short question, in the user's language.")},
             {"options", options},
             {"recommended",
              property("integer", "The index (from 0) of the option you recommend.")},
             {"why", property("string", "One short sentence on why you recommend it.")}})},
       {"required", Value::array({"question", "options", "recommended"})},
       {"additionalProperties", false}});
  Value decisions = property("array",
                             "The decisions the user must make, each with 2 to 4 short options "
                             "and the one you recommend. Leave it out when there are none.");
  decisions.set("items", item);
  // Just `plan` is required, since a plan may leave the user nothing to decide.
  Value schema = Value::object(
      {{"type", "object"},
       {"properties",
        Value::object({{"plan", property("string",
                                         "The plan in Markdown, in the user's language, without "
                                         "the decisions (they go in decisions).")},
                       {"decisions", decisions}})},
       {"required", Value::array({"plan"})},
       {"additionalProperties", false}});
  return Value::object(
      {{"name", "propose_plan"}, {"description", kPlanToolDescription}, {"inputSchema", schema}});
}

Array planDecisions(const Value& value) {
  Array out;
  if (!value.isArray()) return out;
  for (const Value& element : value.asArray()) {
    // Counts the decisions kept so far, not the elements read, so malformed elements do not use up
    // a place.
    if (out.size() >= kMaxDecisions) break;
    std::string question = trimmedText(element.get("question"));
    Value options = Value::array();
    if (Value given = element.get("options"); given.isArray()) {
      for (const Value& option : given.asArray()) {
        // Again counts usable options: blank or non-string entries are passed over, and
        // ["a","",7,"b"] gives "a" and "b".
        if (options.size() >= kMaxOptions) break;
        std::string text = trimmedText(option);
        if (!text.empty()) options.push(head(text, kOptionUnits));
      }
    }
    // Checked after the filtering, because one remaining option is no choice. It also guarantees
    // that the fallback index 0 points at an existing option.
    if (question.empty() || options.size() < 2) continue;
    Value decision = Value::object(
        {{"question", head(question, kQuestionUnits)},
         {"options", options},
         {"recommended", recommendedIndex(element.get("recommended"), options.size())}});
    // The key is set just when there is text, so a reader can test for its presence instead of for
    // an empty string.
    if (std::string why = trimmedText(element.get("why")); !why.empty()) {
      decision.set("why", head(why, kQuestionUnits));
    }
    out.push_back(decision);
  }
  return out;
}

Result<std::string> proposePlan(App& app, Locked& lock, const Value& conversation,
                                const Value& arguments) {
  Value plan = arguments.get("plan");
  // Returns before the record is built, so a refused call leaves the conversation as it was.
  if (!toolText(plan, kPlanMaxUnits)) return fail(std::string(kPlanRequired));
  Value record = Value::object(
      {{key::id, uuid()}, {key::at, nowISO()}, {key::plan, std::string(trim(plan.asString()))}});
  // An empty result, whether nothing was given or nothing was usable, leaves the key out; the plan
  // is still shown.
  if (Array decisions = planDecisions(arguments.get("decisions")); !decisions.empty()) {
    record.set(key::decisions, Value(std::move(decisions)));
  }
  // Records which message was last when the plan was proposed, so that later messages can be told
  // from earlier ones. A conversation without messages gets no such key.
  if (Value last = lastObj(messages(conversation)); last.isObject()) {
    record.set(key::afterMessageId, Message(last).idValue());
  }
  // Creates the list on the first proposal and appends to it afterwards, so earlier plans stay.
  // The write reaches the caller's conversation although the parameter is const, because the value
  // refers to a shared record.
  Conversation(conversation).ensurePlanProposals().push(record);
  // Comes after the push, so that whatever reacts to the change already finds the new proposal.
  app.changed(lock);
  return std::string(kPlanProposed);
}

}  // namespace brevant
